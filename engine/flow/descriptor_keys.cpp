// DiscImage descriptor keys through the profile functions. Anyone can compute
// a CheckKey, so every count and size read here is checked before it sizes
// anything.
#include "flow/descriptor_keys.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "flow/input.h"
#include "frame/codes.h"
#include "frame/profile.h"
#include "kokit.h"

namespace ko::flow {
namespace {

using frame::profileAppend;
using frame::profileAppendHex;
using frame::profileAppendInt;

// The %02u in the formats sets a minimum width, not a maximum: 3 gives "Track 03 Len" and 100
// gives "Track 100 Len". The reader and the writer below both build their numbered names here, so
// the two sides agree on the spelling.
std::string key(const char* fmt, uint32_t n) {
    char k[64];
    std::snprintf(k, sizeof k, fmt, n);
    return k;
}

// A missing key leaves the value as it was; a present one must be a number.
int32_t getInt(const char* path, const std::string& k, int32_t& v, bool& present) {
    present = false;
    int32_t r = frame::profileGetInt(path, k.c_str(), &v);
    if (r == kProfileNotFound) return kOk;
    if (r != kOk) return r;
    present = true;
    return kOk;
}

// A missing key is not an error: it returns kOk with `present` false and leaves `out` as it was.
// Callers that reuse one string must therefore test `present` before using the text. `max` caps
// the length taken from the value.
int32_t getText(const char* path, const std::string& k, std::string& out, bool& present, size_t max) {
    char value[KO_PROFILE_VALUE_SIZE] = {};
    present = false;
    int32_t r = frame::profileGet(path, k.c_str(), value);
    if (r == kProfileNotFound) return kOk;
    if (r != kOk) return r;
    present = true;
    out.assign(value, strnlen(value, max));
    return kOk;
}

// Accepts 2048 bytes of user data, 2336 of Mode 2 data, a raw 2352-byte sector, or a raw sector
// with 16 or 96 bytes of subchannel data. Zero is refused too, which the division by the sector
// size in readDescriptor depends on.
bool validBlocking(int32_t b) { return b == 2048 || b == 2336 || b == 2352 || b == 2368 || b == 2448; }

// Reads exactly two hex digits of either case, high digit first: "4F" gives 4 * 16 + 15 = 79.
// `out` is written only when both digits are good.
int32_t hexByte(const char* p, uint8_t& out) {
    unsigned v = 0;
    for (int i = 0; i < 2; ++i) {
        char c = p[i];
        unsigned d;
        if (c >= '0' && c <= '9') d = unsigned(c - '0');
        else if (c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
        else return kFileFormatError;
        v = v * 16 + d;
    }
    out = uint8_t(v);
    return kOk;
}

// A stored CD-Text block: one block, kept to the exchange buffer's size.
std::string cdTextBlock(const std::string& v) {
    // Leaves room for the NUL pushed next, so the block with its NUL is at most
    // KO_CDTEXT_TEXT_SIZE - 1 bytes long.
    std::string s = v.substr(0, KO_CDTEXT_TEXT_SIZE - 2);
    s.push_back('\0');
    return s;
}

}  // namespace

// Track 3, part 1 of "img" is "img03b". The suffix goes after the whole descriptor name, extension
// included.
std::string partPath(const std::string& descriptor, uint32_t track, uint32_t part) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "%02u%c", track, char('a' + part));
    return descriptor + suffix;
}

// Fills `in` as it goes and rolls nothing back. Sessions and tracks are appended, so pass a fresh
// Input and discard it when the result is not kOk.
int32_t readDescriptor(const char* path, Input& in) {
    int32_t r = frame::profileVerify(path);
    if (r == kProfileNotFound) return kFileFormatError;
    if (r != kOk) return r;
    bool has = false;
    int32_t sessions = 0, tracks = 0, v = 0;
    if ((r = frame::profileGetInt(path, "Num Of Sessions", &sessions)) != kOk) return r == kProfileNotFound ? kFileFormatError : r;
    if ((r = frame::profileGetInt(path, "Num Of Tracks", &tracks)) != kOk) return r == kProfileNotFound ? kFileFormatError : r;
    // Each session needs at least one track, so there can't be more sessions than tracks. This
    // check also bounds the loops below.
    if (tracks < 1 || tracks > kMaxInputTracks || sessions < 1 || sessions > tracks) return kFileFormatError;
    if ((r = getInt(path, "Type", v, has)) != kOk) return r;
    if (has) in.type = uint32_t(v);
    if ((r = getInt(path, "Length Of Layer 0", v, has)) != kOk) return r;
    if (has && v > 0) in.layer0 = uint32_t(v);
    if ((r = getText(path, "UPC", in.upc, in.hasUpc, KO_UPC_SIZE - 1)) != kOk) return r;
    std::string text;
    if ((r = getText(path, "CDText", text, has, KO_CDTEXT_TEXT_SIZE)) != kOk) return r;
    if (has) {
        in.cdText = cdTextBlock(text);
        in.hasCdText = true;
    }
    int32_t tocLength = 0;
    if ((r = getInt(path, "TOC Data Length", tocLength, has)) != kOk) return r;
    // A length of 0xFFFF is treated like a missing key: the input's TOC and hasToc stay untouched.
    if (has && uint32_t(tocLength) != 0xFFFF) {
        // The length covers the two session numbers and 11 bytes per descriptor, but not its own
        // two bytes. 35 is valid, as 2 + 3 * 11; 36 is not. The maximum, 4094, means 372
        // descriptors, the last of which ends at index 4095.
        if (tocLength < 2 || tocLength > 4094 || (tocLength - 2) % 11 != 0) return kFileFormatError;
        int32_t firstSession = 0, lastSession = 0;
        bool h1 = false, h2 = false;
        if ((r = getInt(path, "TOC First Sess", firstSession, h1)) != kOk) return r;
        if ((r = getInt(path, "TOC Last Sess", lastSession, h2)) != kOk) return r;
        if (!h1 || !h2) return kFileFormatError;
        in.toc.fill(0);
        // The length is stored high byte first, so 35 becomes 00 23. Descriptors follow the four
        // header bytes.
        in.toc[0] = uint8_t(tocLength >> 8);
        in.toc[1] = uint8_t(tocLength);
        in.toc[2] = uint8_t(firstSession);
        in.toc[3] = uint8_t(lastSession);
        for (int32_t i = 0; i < (tocLength - 2) / 11; ++i) {
            std::string d;
            // TOC descriptors are numbered from 00, while session and track keys start at 01.
            if ((r = getText(path, key("TOC Descr %02u", uint32_t(i)), d, has, 64)) != kOk) return r;
            // Eleven two-digit bytes with ten separators take 32 characters. Text after them is
            // ignored.
            if (!has || d.size() < 32) return kFileFormatError;
            for (int b = 0; b < 11; ++b) {
                // Byte b starts at character 3 * b, so its separator is just before it: for b =
                // 10, the space is at 29 and the digits at 30 and 31.
                if (b > 0 && d[size_t(b) * 3 - 1] != ' ') return kFileFormatError;
                if (hexByte(d.c_str() + b * 3, in.toc[size_t(4 + 11 * i + b)]) != kOk) return kFileFormatError;
            }
        }
        in.hasToc = true;
    }
    // Sessions must partition the tracks in order.
    uint32_t expect = 0;
    for (int32_t s = 0; s < sessions; ++s) {
        Session ses;
        int32_t first = 0, count = 0, flags = 0;
        bool h1 = false, h2 = false, h3 = false;
        if ((r = getInt(path, key("Session %02u 1st Track", uint32_t(s + 1)), first, h1)) != kOk) return r;
        if ((r = getInt(path, key("Session %02u Num of Tracks", uint32_t(s + 1)), count, h2)) != kOk) return r;
        if ((r = getInt(path, key("Session %02u Flags", uint32_t(s + 1)), flags, h3)) != kOk) return r;
        // `first` is a 0-based track index and must continue where the previous session stopped.
        // With three tracks, sessions of 0+2 and 2+1 pass; a gap or an overlap fails.
        if (!h1 || !h2 || first != int32_t(expect) || count < 1 || first + count > tracks) return kFileFormatError;
        ses.firstTrack = uint32_t(first);
        ses.trackCount = uint32_t(count);
        ses.flags = h3 ? uint32_t(flags) : 0;
        expect += uint32_t(count);
        in.sessions.push_back(ses);
    }
    // Catches tracks left over after the last session.
    if (expect != uint32_t(tracks)) return kFileFormatError;
    for (int32_t t = 0; t < tracks; ++t) {
        Track tr;
        const uint32_t n = uint32_t(t + 1);
        int32_t start = 0, length = -1, flags = 0, pregap = 0, blocking = 0;
        bool hs = false, hl = false, hf = false, hp = false, hb = false;
        if ((r = getInt(path, key("Track %02u Start", n), start, hs)) != kOk) return r;
        if ((r = getInt(path, key("Track %02u Len", n), length, hl)) != kOk) return r;
        if ((r = getInt(path, key("Track %02u Flags", n), flags, hf)) != kOk) return r;
        if ((r = getInt(path, key("Track %02u Pregap", n), pregap, hp)) != kOk) return r;
        if ((r = getInt(path, key("Track %02u Blocking", n), blocking, hb)) != kOk) return r;
        // Only the length and the sector size are mandatory. A missing start, flags or pregap key
        // leaves the 0 set above, and a negative pregap is accepted.
        if (!hl || !hb || length < 0 || !validBlocking(blocking)) return kFileFormatError;
        tr.start = uint32_t(start);
        tr.length = uint32_t(length);
        tr.flags = uint32_t(flags);
        tr.pregap = pregap;
        tr.bytesPerSector = uint32_t(blocking);
        if ((r = getText(path, key("Track %02u ISRC", n), tr.isrc, tr.hasIsrc, KO_ISRC_SIZE - 1)) != kOk) return r;
        if ((r = getText(path, key("Track %02u CDText", n), text, has, KO_CDTEXT_TEXT_SIZE)) != kOk) return r;
        if (has) {
            tr.cdText = cdTextBlock(text);
            tr.hasCdText = true;
        }
        // Every part a track needs must be there and hold whole sectors.
        if (!(tr.flags & (kTrackInvisible | kTrackReserved))) {
            // Counts down the sectors still owed by the data files. A track of 600000 sectors is
            // satisfied by part a with 524288 and part b with 75712. Smaller parts are accepted as
            // well, and a track of length 0 needs no file.
            uint64_t left = tr.length;
            for (uint32_t part = 0; left > 0; ++part) {
                // Stops after part z, before partPath would go past the alphabet.
                if (part >= uint32_t(kMaxParts)) return kFileFormatError;
                struct stat st {};
                if (::stat(partPath(path, n, part).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return kInvalidDiscFormat;
                if (uint64_t(st.st_size) % tr.bytesPerSector != 0) return kFileFormatError;
                const uint64_t sectors = uint64_t(st.st_size) / tr.bytesPerSector;
                // A part may not hold more than the track still needs, which also keeps the
                // unsigned subtraction from wrapping.
                if (sectors > left) return kFileFormatError;
                left -= sectors;
                if (sectors == 0 && left > 0) return kInvalidDiscFormat;
            }
        }
        in.tracks.push_back(std::move(tr));
    }
    return kOk;
}

// Keys are appended in order and the first failure ends the call, leaving the keys already written
// in place.
int32_t writeDescriptorKeys(const char* path, const Input& in, uint32_t type, uint32_t total) {
    int32_t r;
// Expands to a bare `if` that returns from the function, so never put an `else` after a use of it:
// it would bind to the macro's own `if`.
#define KO_PUT(expr) \
    if ((r = (expr)) != kOk) return r
    KO_PUT(profileAppendInt(path, "Type", int32_t(type)));
    KO_PUT(profileAppendInt(path, "Num Of Sessions", int32_t(in.sessions.size())));
    KO_PUT(profileAppendInt(path, "Num Of Tracks", int32_t(in.tracks.size())));
    if (in.hasUpc) KO_PUT(profileAppend(path, "UPC", in.upc.c_str()));
    KO_PUT(profileAppendInt(path, "Total Sectors", int32_t(total)));
    // Left out when unset or not positive as a signed number; readDescriptor ignores such values
    // as well.
    if (in.layer0 != kUnset && int32_t(in.layer0) > 0) KO_PUT(profileAppendInt(path, "Length Of Layer 0", int32_t(in.layer0)));
    // One block per value: the first language block.
    if (in.hasCdText) KO_PUT(profileAppend(path, "CDText", in.cdText.c_str()));
    if (in.hasToc) {
        const uint32_t length = std::min<uint32_t>(uint32_t(in.toc[0]) << 8 | in.toc[1], kTocBytes - 2);
        KO_PUT(profileAppendInt(path, "TOC Data Length", int32_t(length)));
        KO_PUT(profileAppendInt(path, "TOC First Sess", in.toc[2]));
        KO_PUT(profileAppendInt(path, "TOC Last Sess", in.toc[3]));
        // Testing length >= 2 first keeps length - 2 from wrapping. For a length of 35, the
        // offsets 0, 11 and 22 are written and 33 ends the loop.
        for (uint32_t off = 0, i = 0; length >= 2 && off + 11 <= length - 2; off += 11, ++i) {
            const uint8_t* d = in.toc.data() + 4 + off;
            char v[40];
            // Keep this fixed layout: readDescriptor finds each byte by its position. The text
            // takes 32 characters and a NUL.
            std::snprintf(v, sizeof v, "%02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X", d[0], d[1], d[2],
                          d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10]);
            KO_PUT(profileAppend(path, key("TOC Descr %02u", i).c_str(), v));
        }
    }
    const uint32_t raw = in.flags & (kTrackRawPq | kTrackRawPw);
    for (size_t s = 0; s < in.sessions.size(); ++s) {
        const Session& ses = in.sessions[s];
        const uint32_t n = uint32_t(s + 1);
        KO_PUT(profileAppendInt(path, key("Session %02u 1st Track", n).c_str(), int32_t(ses.firstTrack)));
        KO_PUT(profileAppendInt(path, key("Session %02u Num of Tracks", n).c_str(), int32_t(ses.trackCount)));
        // When the input is read raw, every session is marked raw, whatever its own flags say; the
        // track flags below are written unchanged.
        KO_PUT(profileAppendHex(path, key("Session %02u Flags", n).c_str(), ses.flags | (raw ? kSessionRaw : 0)));
    }
    // kUnset is ruled out first, so that its bits are not tested against the mask.
    const bool dvd = type != kUnset && (type & 0x1FC0);
    for (size_t t = 0; t < in.tracks.size(); ++t) {
        const Track& tr = in.tracks[t];
        const uint32_t n = uint32_t(t + 1);
        KO_PUT(profileAppendInt(path, key("Track %02u Start", n).c_str(), int32_t(tr.start)));
        KO_PUT(profileAppendInt(path, key("Track %02u Len", n).c_str(), int32_t(tr.length)));
        KO_PUT(profileAppendHex(path, key("Track %02u Flags", n).c_str(), tr.flags));
        // Only a zero pregap on the first track is replaced by 150, and only when `dvd` holds.
        // Other values are written as they are, negative ones included.
        KO_PUT(profileAppendInt(path, key("Track %02u Pregap", n).c_str(), (n == 1 && dvd && tr.pregap == 0) ? 150 : tr.pregap));
        if (tr.hasIsrc) KO_PUT(profileAppend(path, key("Track %02u ISRC", n).c_str(), tr.isrc.c_str()));
        KO_PUT(profileAppendInt(path, key("Track %02u Blocking", n).c_str(), int32_t(tr.bytesPerSector)));
        if (tr.hasCdText) KO_PUT(profileAppend(path, key("Track %02u CDText", n).c_str(), tr.cdText.c_str()));
    }
#undef KO_PUT
    return kOk;
}

}  // namespace ko::flow
