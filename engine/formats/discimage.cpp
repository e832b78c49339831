// DiscImage descriptor model: reader, validator and writer.
#include "formats/discimage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <miru/platform/errors.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "formats/unique_fd.h"
#include "frame/codes.h"
#include "frame/files.h"
#include "frame/profile.h"
#include "frame/trace.h"

namespace ko::formats {
namespace {

// Reads, checks and writes the text descriptor of a disc image, and finds the data files beside
// it. Reading runs from loadDescriptor, which verifies the key and fetches the text, through
// parseDiscImage to checkDiscImage, which compares the track lengths with the sizes of the part
// files. Writing turns a description into text in discImageDescriptorText, puts it in place with
// replaceFile and signs it as a separate last step. Both directions share the key names and their
// numbering, so a change on one side needs the same on the other. The extern "C" calls at the end
// add tracing and output arguments.
constexpr std::size_t kLineMax = KO_PROFILE_LINE_MAX;  // with its CR LF
// Far above the largest descriptor the writer makes (99 tracks with long
// CD-Text, 372 TOC descriptors: well under 1 MiB); a bigger file is not one.
constexpr std::size_t kDescriptorMax = 4u << 20;
// A TOC data length of this value stands for no TOC; reader and writer both treat it like a
// missing one.
constexpr uint32_t kNoToc = 0xFFFF;

int32_t lastError() { return miru::platform::resultFromErrno(errno); }

// ---------------------------------------------------------------------------
// Reading: the text split into lines once, keys looked up as the profile
// reader does (first line that begins with the key), numbers validated.

class Descriptor {
public:
    // 30 for text the profile reader would refuse: a NUL or an overlong line.
    int32_t load(std::string_view text) {
        // lines_ holds views into text, so the string must outlive this object. Each view keeps
        // its line feed, since the limit counts the line end; a last line without one is taken as
        // well.
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t lf = text.find('\n', pos);
            std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
            std::string_view line = text.substr(pos, end - pos);
            if (line.size() > kLineMax || line.find('\0') != std::string_view::npos) return kFileFormatError;
            lines_.push_back(line);
            pos = end;
        }
        return kOk;
    }
    // The first matching line wins, so a repeat of the key further down has no effect.
    bool text(const char* key, std::string_view& value) const {
        for (std::string_view line : lines_)
            if (frame::profileMatchKey(line, key, value)) return true;
        return false;
    }
    // 91 missing, 30 not a number.
    int32_t number(const char* key, int32_t& value) const {
        std::string_view v;
        if (!text(key, v)) return kProfileNotFound;
        // The number parser gets a terminated copy, because a view into the text has no NUL of its
        // own.
        char buf[KO_PROFILE_VALUE_SIZE];
        copyCut(buf, sizeof buf, v);
        return frame::parseProfileNumber(buf, &value) ? kOk : kFileFormatError;
    }
    // A key the descriptor must have: missing or not a number is 30.
    int32_t required(const char* key, int32_t& value) const {
        int32_t r = number(key, value);
        return r == kOk ? kOk : kFileFormatError;
    }
    // A key that may be absent (value untouched then).
    int32_t optional(const char* key, int32_t& value) const {
        int32_t r = number(key, value);
        return r == kProfileNotFound ? kOk : r;
    }

private:
    std::vector<std::string_view> lines_;
};

// "%02X %02X ..." exactly: eleven two-digit hexadecimal bytes.
bool parseTocDescriptor(std::string_view v, uint8_t* out) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::size_t p = 0;
    for (int i = 0; i < 11; ++i) {
        if (i > 0) {
            if (p >= v.size() || v[p] != ' ') return false;
            ++p;
        }
        if (p + 2 > v.size()) return false;
        int hi = hex(v[p]), lo = hex(v[p + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = uint8_t(hi << 4 | lo);
        p += 2;
    }
    // Blanks and tabs may follow the eleventh byte, anything else is refused. The shortest valid
    // value has 32 characters: 22 digits and 10 spaces.
    return v.substr(p).find_first_not_of(" \t") == std::string_view::npos;
}

int32_t parseToc(const Descriptor& d, DiscImageDescription& out) {
    int32_t length = 0;
    if (int32_t r = d.optional("TOC Data Length", length); r != kOk) return r;
    std::string_view probe;
    // optional leaves length at 0 for a missing key, just as a written 0 would, so a second lookup
    // tells the two apart. A missing key is success without a TOC; a written 0 goes on to the
    // range check and is refused.
    if (!d.text("TOC Data Length", probe) || uint32_t(length) == kNoToc) return kOk;
    // A data length counts its two session bytes and whole descriptors, and the
    // whole TOC fits the 4096-byte area.
    if (length < 2 || length > int32_t(kDiscImageTocBytes) - 2 || (length - 2) % 11 != 0) return kFileFormatError;
    int32_t first = 0, last = 0;
    if (d.required("TOC First Sess", first) != kOk || d.required("TOC Last Sess", last) != kOk)
        return kFileFormatError;
    if (first < 0 || first > 255 || last < 0 || last > 255) return kFileFormatError;
    out.toc.fill(0);
    // The area holds a big-endian length, the two session numbers, then the descriptors from
    // offset 4. A length of 35 gives 0 and 35 in the first two bytes and (35 - 2) / 11 = 3
    // descriptors, at offsets 4, 15 and 26.
    out.toc[0] = uint8_t(length >> 8);
    out.toc[1] = uint8_t(length);
    out.toc[2] = uint8_t(first);
    out.toc[3] = uint8_t(last);
    const int count = (length - 2) / 11;
    for (int i = 0; i < count; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "TOC Descr %02d", i);
        std::string_view v;
        if (!d.text(key, v) || !parseTocDescriptor(v, &out.toc[4 + std::size_t(i) * 11])) return kFileFormatError;
    }
    out.hasToc = true;
    return kOk;
}

// Reads the whole descriptor through the engine file table, after checking
// its CheckKey. Every way of not being a signed descriptor is 30; running out
// of file handles or memory, or a read error, keeps its own code.
int32_t loadDescriptor(const char* path, std::string& text) {
    if (!path || !path[0]) return kParameterError;
    frame::EngineFile file;
    int fd = -1;
    // O_NONBLOCK keeps the open from waiting when the path names a FIFO; the S_ISREG test below
    // then refuses it.
    int32_t r = file.openRaw(path, O_RDONLY | O_NOCTTY | O_NONBLOCK, &fd);
    if (r == kTooManyFiles || r == kNoMemory) return r;
    if (r != kOk) return kFileFormatError;
    struct stat st{};
    if (fstat(fd, &st) != 0) return lastError();
    if (!S_ISREG(st.st_mode) || std::size_t(st.st_size) > kDescriptorMax) return kFileFormatError;
    // The key is checked on the same descriptor the text is read from, so both concern one file
    // even if the path is replaced meanwhile.
    r = frame::profileVerifyFd(fd);
    if (r == kDiskPhysicalError || r == kNoMemory) return r;
    if (r != kOk) return kFileFormatError;
    text.resize(std::size_t(st.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
        // pread takes its own offset, so it does not matter where the verification left the file
        // position.
        ssize_t n = ::pread(fd, text.data() + got, text.size() - got, off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return lastError();
        // An end before st_size means the file shrank after fstat; text is then cut to the bytes
        // read.
        if (n == 0) break;
        got += std::size_t(n);
    }
    text.resize(got);
    return kOk;
}

// ---------------------------------------------------------------------------
// Writing.

// A value as the reader will give it back: the first CD-Text block only, no
// line breaks, no leading characters the reader skips, cut so that the line
// keeps to the limit (and not inside a UTF-8 sequence).
std::string cleanValue(std::string_view key, std::string_view value) {
    value = value.substr(0, value.find('\0'));
    std::size_t skip = value.find_first_not_of(" \t=");
    value = skip == std::string_view::npos ? std::string_view{} : value.substr(skip);
    const std::size_t room = kLineMax - key.size() - 5;  // " = " and CR LF
    if (value.size() > room) {
        std::size_t n = room;
        // n moves back off continuation bytes, three at most, as a UTF-8 character has no more. If
        // a two-byte character C3 A9 starts at room - 1, value[room] is A9, n drops by one and the
        // whole character goes. Bytes that are not UTF-8 are cut at room.
        for (int back = 0; back < 3 && n > 0 && (uint8_t(value[n]) & 0xC0) == 0x80; ++back) --n;
        if ((uint8_t(value[n]) & 0xC0) != 0x80) value = value.substr(0, n);
        else value = value.substr(0, room);
    }
    std::string out(value);
    std::replace(out.begin(), out.end(), '\r', ' ');
    std::replace(out.begin(), out.end(), '\n', ' ');
    return out;
}

// Builds the descriptor line by line. Values, numbers included, pass through cleanValue, so a line
// break inside a title cannot start a new key.
class TextWriter {
public:
    void line(const char* key, std::string_view value) {
        std::string v = cleanValue(key, value);
        text_.append(key).append(" = ").append(v).append("\r\n");
    }
    void number(const char* key, int32_t value) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%d", value);
        line(key, buf);
    }
    void hex(const char* key, uint32_t value) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%08X", value);
        line(key, buf);
    }
    std::string& text() { return text_; }

private:
    std::string text_;
};

// Writes text into a new file beside path and renames it over path, so that
// the descriptor is always written anew and never half-replaced.
int32_t replaceFile(const char* path, std::string_view text) {
    if (!path || !path[0]) return kParameterError;
    struct stat st{};
    // A directory is refused before anything is written; the rename would find out only at the
    // end.
    if (::stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return kIsDirectory;
    // Created with the usual 0666 under the process's umask, which the kernel
    // applies: reading the umask would mean setting it, for every thread at
    // once. O_EXCL|O_NOFOLLOW keeps a planted name from being used.
    static std::atomic<uint32_t> serial{0};
    std::string temp;
    frame::EngineFile file;
    int raw = -1;
    // Only a name already taken is worth another try, with the next serial number. The suffix goes
    // onto the full path, so the new file lies in the target's folder and the rename stays within
    // one file system.
    for (int attempt = 0;; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".~ko%X.%X", unsigned(::getpid()), unsigned(serial.fetch_add(1)));
        temp = std::string(path) + suffix;
        const int32_t r = file.openRaw(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, &raw);
        if (r == kOk) break;
        if (r != kFileExists || attempt >= 100) return r;
    }
    int32_t r = kOk;
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(raw, p, left);
        if (n < 0 && errno == EINTR) continue;
        // A write that takes nothing is reported as a full disk, so the loop cannot run forever.
        if (n <= 0) {
            r = n < 0 ? lastError() : kDiskFull;
            break;
        }
        p += n;
        left -= std::size_t(n);
    }
    if (r == kOk && ::fsync(raw) != 0) r = lastError();
    // The file is closed whatever happened before, and a failure to close counts only when there
    // is no earlier error to report.
    if (int32_t c = file.close(); r == kOk && c != kOk) r = c;
    if (r == kOk && ::rename(temp.c_str(), path) != 0) r = lastError();
    if (r != kOk) {
        ::unlink(temp.c_str());
        return r;
    }
    // The new name reaches the disk with the folder.
    std::string folder(path);
    std::size_t slash = folder.rfind('/');
    // "/img/a" gives "/img", "/a" gives "/", and a bare "a" gives the current folder.
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The rename has already happened, so a folder that cannot be synced does not turn the result
    // into a failure.
    if (dir) ::fsync(dir.get());
    return kOk;
}

int32_t syncFile(const char* path) {
    // fsync works on the file, not just on what this descriptor wrote, so opening it for reading
    // is enough.
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return lastError();
    if (::fsync(fd.get()) != 0) return lastError();
    return kOk;
}

}  // namespace

// Track 3, letter b of /img/disc is /img/disc03b. A null descriptor leaves just the suffix.
std::string discImagePartPath(const char* descriptor, int track, char letter) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%02d%c", track, letter);
    return std::string(descriptor ? descriptor : "") + suffix;
}

// The accepted constants are themselves the sector sizes in bytes; 0 tells the caller that the
// value is none of them.
uint32_t discImageBlockingBytes(int32_t value) {
    switch (value) {
        case KO_SECTOR_MODE1:
        case KO_SECTOR_MODE2:
        case KO_SECTOR_AUDIO:
        case KO_SECTOR_RAW_PQ:
        case KO_SECTOR_RAW_PW: return uint32_t(value);
    }
    return 0;
}

// The CD write modes are tested first, so they win when both kinds of flags are set; with neither,
// the answer is CD-ROM too.
uint32_t discImageDefaultType(uint32_t session1Flags) {
    if (session1Flags & (KO_SES_TAO | KO_SES_SAO | KO_SES_RAW)) return KO_DISC_CDROM;
    if (session1Flags & (KO_SES_DVD_INCREMENTAL | KO_SES_DVD_AT_ONCE)) return KO_DISC_DVDROM;
    return KO_DISC_CDROM;
}

// A CD with one session and 12 tracks gives " CD (Session:1 Track:12)", leading space included. A
// type not listed reads "Disc Image".
std::string discImageTypeText(uint32_t type, int32_t sessions, int32_t tracks) {
    const char* kind;
    switch (type) {
        case KO_DISC_CDROM:
        case KO_DISC_CDR:
        case KO_DISC_CDRW: kind = "CD"; break;
        case KO_DISC_DVDROM:
        case KO_DISC_DVDR:
        case KO_DISC_DVDRW:
        case KO_DISC_DVDPLUSR:
        case KO_DISC_DVDPLUSRW:
        case KO_DISC_DVDPLUSR_DL: kind = "DVD"; break;
        case KO_DISC_DVDRAM: kind = "DVD-RAM"; break;
        default: kind = "Disc Image"; break;
    }
    char text[KO_DI_DESCRIPTION_SIZE];
    std::snprintf(text, sizeof text, " %s (Session:%d Track:%d)", kind, sessions, tracks);
    return text;
}

// Works on the text alone and touches no file. out is reset first and may be partly filled after
// an error, so its content counts only with kOk.
int32_t parseDiscImage(std::string_view text, DiscImageDescription& out) {
    out = DiscImageDescription{};
    Descriptor d;
    if (int32_t r = d.load(text); r != kOk) return r;

    int32_t tracks = 0, sessions = 0;
    // Both counts come from number, so a missing one gives kProfileNotFound, where the required
    // keys further on give kFileFormatError.
    if (int32_t r = d.number("Num Of Tracks", tracks); r != kOk) return r;
    if (int32_t r = d.number("Num Of Sessions", sessions); r != kOk) return r;
    // Each session needs a track of its own, hence no more sessions than tracks. The upper bound
    // also limits the two resizes below.
    if (tracks < 1 || tracks > kDiscImageMaxTracks || sessions < 1 || sessions > tracks) return kFileFormatError;

    int32_t type = int32_t(KO_DISC_UNKNOWN);
    if (int32_t r = d.optional("Type", type); r != kOk) return r;
    out.type = uint32_t(type);
    if (d.required("Total Sectors", out.totalSectors) != kOk || out.totalSectors < 0) return kFileFormatError;
    if (int32_t r = d.optional("Length Of Layer 0", out.layer0); r != kOk) return r;
    if (out.layer0 < 0) return kFileFormatError;
    std::string_view v;
    if (d.text("UPC", v)) copyCut(out.upc, sizeof out.upc, v);
    // The two bytes held back are for the block's NUL and the empty string that KoGetDITrackInfo
    // puts after it.
    if (d.text("CDText", v)) out.cdText.assign(v.substr(0, KO_CDTEXT_TEXT_SIZE - 2));
    if (int32_t r = parseToc(d, out); r != kOk) return r;

    // The sessions must cut the track table into consecutive, non-empty runs.
    char key[48];
    // next is the track the coming session must start with, 0-based although the keys count from
    // 1. Twelve tracks in two sessions can be first 0, count 10, then first 10, count 2: next goes
    // 0, 10, 12. Comparing the count with tracks - next, before adding, keeps a huge one from
    // overflowing.
    int32_t next = 0;
    out.sessions.resize(std::size_t(sessions));
    for (int32_t s = 0; s < sessions; ++s) {
        DiscImageSession& ses = out.sessions[std::size_t(s)];
        int32_t flags = 0;
        std::snprintf(key, sizeof key, "Session %02d 1st Track", s + 1);
        if (d.required(key, ses.firstTrack) != kOk) return kFileFormatError;
        std::snprintf(key, sizeof key, "Session %02d Num of Tracks", s + 1);
        if (d.required(key, ses.trackCount) != kOk) return kFileFormatError;
        std::snprintf(key, sizeof key, "Session %02d Flags", s + 1);
        if (d.required(key, flags) != kOk) return kFileFormatError;
        ses.flags = uint32_t(flags);
        if (ses.firstTrack != next || ses.trackCount < 1 || ses.trackCount > tracks - next) return kFileFormatError;
        next += ses.trackCount;
    }
    // The loop has ruled out holes and overlaps; what remains to be caught is tracks after the
    // last session.
    if (next != tracks) return kFileFormatError;

    out.tracks.resize(std::size_t(tracks));
    int64_t sectors = 0;
    for (int32_t t = 0; t < tracks; ++t) {
        DiscImageTrack& trk = out.tracks[std::size_t(t)];
        int32_t flags = 0, blocking = 0;
        std::snprintf(key, sizeof key, "Track %02d Start", t + 1);
        if (d.required(key, trk.start) != kOk) return kFileFormatError;
        std::snprintf(key, sizeof key, "Track %02d Len", t + 1);
        if (d.required(key, trk.length) != kOk || trk.length < 0) return kFileFormatError;
        // Addresses and stream positions are 32-bit: no track may end past them,
        // nor the tracks together.
        sectors += trk.length;
        if (int64_t(trk.start) + trk.length > INT32_MAX || sectors > INT32_MAX) return kFileFormatError;
        std::snprintf(key, sizeof key, "Track %02d Flags", t + 1);
        if (d.required(key, flags) != kOk) return kFileFormatError;
        trk.flags = uint32_t(flags);
        std::snprintf(key, sizeof key, "Track %02d Pregap", t + 1);
        if (int32_t r = d.optional(key, trk.pregap); r != kOk) return r;
        std::snprintf(key, sizeof key, "Track %02d Blocking", t + 1);
        // A blocking divides part sizes and sizes the slots: only the five.
        if (d.required(key, blocking) != kOk || discImageBlockingBytes(blocking) == 0) return kFileFormatError;
        trk.blocking = uint32_t(blocking);
        std::snprintf(key, sizeof key, "Track %02d ISRC", t + 1);
        if (d.text(key, v)) copyCut(trk.isrc, sizeof trk.isrc, v);
        std::snprintf(key, sizeof key, "Track %02d CDText", t + 1);
        if (d.text(key, v)) trk.cdText.assign(v.substr(0, KO_CDTEXT_TEXT_SIZE - 2));
    }
    return kOk;
}

// Goes by the files alone, without the descriptor. The first letter that is missing or not a
// regular file ends the list, so a track with no parts gives an empty list and kOk.
int32_t listDiscImageParts(const char* descriptor, int track, std::vector<DiscImagePart>& out) {
    out.clear();
    if (!descriptor || !descriptor[0] || track < 1 || track > kDiscImageMaxTracks) return kParameterError;
    for (int i = 0; i < kDiscImageMaxParts; ++i) {
        DiscImagePart part{discImagePartPath(descriptor, track, char('a' + i)), 0};
        struct stat st{};
        if (::stat(part.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) break;
        part.bytes = uint64_t(st.st_size);
        out.push_back(std::move(part));
    }
    return kOk;
}

// check and out are both optional. The part files are opened and measured, not read. When a part
// is missing, check gets the file count alone; on other errors it stays as it was.
int32_t checkDiscImage(const char* path, DiscImageCheck* check, DiscImageDescription* out) {
    std::string text;
    if (int32_t r = loadDescriptor(path, text); r != kOk) return r;
    DiscImageDescription local;
    DiscImageDescription& desc = out ? *out : local;
    if (int32_t r = parseDiscImage(text, desc); r != kOk) return r;

    // Starts at 1 for the descriptor itself.
    int32_t files = 1;
    int64_t sizeKB = 0;
    const int count = int(desc.tracks.size());
    for (int t = 0; t < count; ++t) {
        const DiscImageTrack& trk = desc.tracks[std::size_t(t)];
        // An invisible track is the unwritten rest of an appendable disc: it
        // has no data, and its length is not the image's.
        if (trk.flags & KO_TRK_INVISIBLE) continue;
        // Rounded to the nearest KB track by track: 10 sectors of 2352 bytes are 23520, and (23520
        // + 512) / 1024 gives 23.
        sizeKB += (int64_t(trk.length) * trk.blocking + 512) / 1024;
        if (!trk.hasParts()) continue;
        uint64_t remaining = uint64_t(trk.length);
        // Takes parts a, b, c until they add up to the track's length. In an image of one
        // 1000-sector track, parts of 600 and 400 end the loop with files at 3; a second part of
        // 401 is refused. Past the last letter no file is opened, so empty parts cannot keep the
        // loop going.
        for (int i = 0; remaining > 0; ++i) {
            std::string part = discImagePartPath(path, t + 1, char('a' + i));
            UniqueFd fd(i < kDiscImageMaxParts ? ::open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)
                                               : -1);
            struct stat st{};
            if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
                if (check) {
                    // The data files still expected from here on, for the record.
                    int64_t expected = files + int64_t(remaining / kDiscImagePartSectors) + 1;
                    for (int u = t + 1; u < count; ++u)
                        if (desc.tracks[std::size_t(u)].hasParts())
                            expected += desc.tracks[std::size_t(u)].length / kDiscImagePartSectors + 1;
                    check->files = int32_t(std::min<int64_t>(expected, INT32_MAX));
                }
                return kInvalidDiscFormat;
            }
            const uint64_t bytes = uint64_t(st.st_size);
            // blocking is not 0 here, since parseDiscImage accepts only the sizes
            // discImageBlockingBytes knows. A part of the wrong size gives kFileFormatError, a
            // missing one kInvalidDiscFormat.
            if (bytes % trk.blocking != 0) return kFileFormatError;
            const uint64_t sectors = bytes / trk.blocking;
            if (sectors > remaining) return kFileFormatError;
            remaining -= sectors;
            ++files;
        }
    }
    if (check) {
        check->files = files;
        check->sizeKB = sizeKB;
        check->description = discImageTypeText(desc.type, int32_t(desc.sessions.size()), int32_t(desc.tracks.size()));
    }
    return kOk;
}

int32_t readDiscImage(const char* path, DiscImageDescription& out) { return checkDiscImage(path, nullptr, &out); }

std::string discImageDescriptorText(const DiscImageDescription& desc) {
    TextWriter w;
    char key[48];
    w.text().append(frame::profileBanner());
    w.line("Version", kDiscImageVersion);
    const uint32_t session1 = desc.sessions.empty() ? 0 : desc.sessions[0].flags;
    // An unknown type is replaced by one derived from the first session's flags, and the DVD test
    // further down uses the result.
    const uint32_t type = desc.type == KO_DISC_UNKNOWN ? discImageDefaultType(session1) : desc.type;
    w.number("Type", int32_t(type));
    w.number("Num Of Sessions", int32_t(desc.sessions.size()));
    w.number("Num Of Tracks", int32_t(desc.tracks.size()));
    // The bounded length covers a field filled to its last byte, with no NUL.
    if (desc.upc[0]) w.line("UPC", std::string_view(desc.upc, strnlen(desc.upc, sizeof desc.upc)));
    w.number("Total Sectors", desc.totalSectors);
    if (desc.layer0 > 0) w.number("Length Of Layer 0", desc.layer0);
    if (!desc.cdText.empty() && desc.cdText[0]) w.line("CDText", desc.cdText);
    const uint32_t tocLength = desc.tocDataLength();
    if (desc.hasToc && tocLength != kNoToc && tocLength >= 2) {
        // Only whole descriptors inside the TOC area are kept, and the data
        // length written says so: a reader refuses any other.
        const uint32_t count = std::min<uint32_t>((tocLength - 2) / 11, (kDiscImageTocBytes - 4) / 11);
        // A length of 37 holds (37 - 2) / 11 = 3 whole descriptors, so 2 + 3 * 11 = 35 is written.
        w.number("TOC Data Length", int32_t(2 + count * 11));
        w.number("TOC First Sess", desc.toc[2]);
        w.number("TOC Last Sess", desc.toc[3]);
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* b = &desc.toc[4 + i * 11];
            char value[40];
            std::snprintf(value, sizeof value, "%02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X", b[0], b[1],
                          b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10]);
            std::snprintf(key, sizeof key, "TOC Descr %02u", i);
            w.line(key, value);
        }
    }
    for (std::size_t s = 0; s < desc.sessions.size(); ++s) {
        const DiscImageSession& ses = desc.sessions[s];
        std::snprintf(key, sizeof key, "Session %02zu 1st Track", s + 1);
        w.number(key, ses.firstTrack);
        std::snprintf(key, sizeof key, "Session %02zu Num of Tracks", s + 1);
        w.number(key, ses.trackCount);
        std::snprintf(key, sizeof key, "Session %02zu Flags", s + 1);
        w.hex(key, ses.flags);
    }
    const bool dvd = (type & KO_DISC_DVD_MASK) != 0 && type != KO_DISC_UNKNOWN;
    for (std::size_t t = 0; t < desc.tracks.size(); ++t) {
        const DiscImageTrack& trk = desc.tracks[t];
        std::snprintf(key, sizeof key, "Track %02zu Start", t + 1);
        w.number(key, trk.start);
        std::snprintf(key, sizeof key, "Track %02zu Len", t + 1);
        w.number(key, trk.length);
        std::snprintf(key, sizeof key, "Track %02zu Flags", t + 1);
        w.hex(key, trk.flags);
        std::snprintf(key, sizeof key, "Track %02zu Pregap", t + 1);
        // A DVD track has no pregap, but a recorder of the image expects the
        // first track's 150 sectors.
        w.number(key, t == 0 && dvd && trk.pregap == 0 ? 150 : trk.pregap);
        if (trk.isrc[0]) {
            std::snprintf(key, sizeof key, "Track %02zu ISRC", t + 1);
            w.line(key, std::string_view(trk.isrc, strnlen(trk.isrc, sizeof trk.isrc)));
        }
        std::snprintf(key, sizeof key, "Track %02zu Blocking", t + 1);
        w.number(key, int32_t(trk.blocking));
        if (!trk.cdText.empty() && trk.cdText[0]) {
            std::snprintf(key, sizeof key, "Track %02zu CDText", t + 1);
            w.line(key, trk.cdText);
        }
    }
    // text() returns a reference, so without the move the whole string would be copied.
    return std::move(w.text());
}

// Clears away an earlier image of the same name and leaves a stub of banner and version. The stub
// has no track count, so parseDiscImage refuses it until the full text takes its place.
int32_t beginDiscImage(const char* path) {
    if (!path || !path[0]) return kParameterError;
    deleteDiscImage(path);
    TextWriter w;
    w.text().append(frame::profileBanner());
    w.line("Version", kDiscImageVersion);
    return replaceFile(path, w.text());
}

// Leaves the file unsigned; signDiscImage has to follow before loadDescriptor takes it. The bounds
// on the counts follow those parseDiscImage sets.
int32_t writeDiscImageDescriptor(const char* path, const DiscImageDescription& desc) {
    if (!path || !path[0] || desc.tracks.empty() || desc.tracks.size() > std::size_t(kDiscImageMaxTracks) ||
        desc.sessions.empty())
        return kParameterError;
    return replaceFile(path, discImageDescriptorText(desc));
}

// Signing changes the file after replaceFile has synced it, so the second sync is what brings the
// key to the disk.
int32_t signDiscImage(const char* path) {
    if (!path || !path[0]) return kParameterError;
    if (int32_t r = syncFile(path); r != kOk) return r;
    if (int32_t r = frame::profileSign(path); r != kOk) return r;
    return syncFile(path);
}

int32_t writeDiscImage(const char* path, const DiscImageDescription& desc) {
    if (int32_t r = writeDiscImageDescriptor(path, desc); r != kOk) return r;
    return signDiscImage(path);
}

// Tries each track number without reading the descriptor, so it also works when that is missing or
// damaged. The first letter that cannot be removed ends the track's run, and failures are not
// reported.
void deleteDiscImage(const char* path) {
    if (!path || !path[0]) return;
    for (int t = 1; t <= kDiscImageMaxTracks; ++t)
        for (int i = 0; i < kDiscImageMaxParts; ++i)
            if (::unlink(discImagePartPath(path, t, char('a' + i)).c_str()) != 0) break;
    ::unlink(path);
}

// Copies what fits and terminates it: with size 4, "ABCDE" becomes "ABC". The cut counts bytes,
// not characters.
void copyCut(char* out, std::size_t size, std::string_view text) {
    if (!out || size == 0) return;
    std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

}  // namespace ko::formats

// ---------------------------------------------------------------------------
// The public calls.

using namespace ko;

namespace {

// A CD-Text block on one trace line: separators as '|'.
std::string traceBlock(const char* text) {
    if (!text) return "(NULL)";
    // The copy stops at the first NUL, so one block is shown.
    std::string out(text);
    std::replace(out.begin(), out.end(), char(0x1E), '|');
    return out;
}

}  // namespace

extern "C" int32_t KoDICheck(const char* path, int32_t* files, int32_t* sizeKB, char* description) {
    formats::DiscImageCheck check;
    return frame::tracedCall(
        [&]() -> int32_t {
            int32_t r = formats::checkDiscImage(path, &check, nullptr);
            // Set before the result is looked at: with a part missing, this is the number of files
            // expected.
            if (files) *files = check.files;
            if (r != kOk) return r;
            if (sizeKB) *sizeKB = int32_t(std::min<int64_t>(check.sizeKB, INT32_MAX));
            if (description) formats::copyCut(description, KO_DI_DESCRIPTION_SIZE, check.description);
            return kOk;
        },
        [&](uint32_t seq, int32_t result) {
            // The size and the description are filled on success only, so after a failure the
            // trace shows 0 and an empty text, not what the caller's variables held before.
            frame::traceClose(seq, result, "KoDICheck ( %s, *%d, *%d, %s ) ", frame::traceText(path),
                              files ? *files : 0, result == kOk && sizeKB ? *sizeKB : 0,
                              result == kOk ? check.description.c_str() : "");
        });
}

// track is 0-based here, unlike the part names and keys. The whole image is checked first, so a
// missing part of another track fails the call too. When given, isrc must hold KO_ISRC_SIZE bytes
// and cdText KO_CDTEXT_TEXT_SIZE.
extern "C" int32_t KoGetDITrackInfo(const char* path, int32_t track, int32_t* start, int32_t* length,
                                    int32_t* blocking, int32_t* pregap, char* isrc, char* cdText, uint32_t* flags) {
    return frame::tracedCall(
        [&]() -> int32_t {
            // Cleared first, so a bad path or track leaves zeros and empty strings. cdText gets
            // two NULs, because its text ends with an empty string after the last block.
            if (start) *start = 0;
            if (length) *length = 0;
            if (blocking) *blocking = 0;
            if (pregap) *pregap = 0;
            if (isrc) isrc[0] = '\0';
            if (cdText) std::memset(cdText, 0, 2);
            if (flags) *flags = 0;
            formats::DiscImageDescription desc;
            if (int32_t r = formats::checkDiscImage(path, nullptr, &desc); r != kOk) return r;
            if (track < 0 || std::size_t(track) >= desc.tracks.size()) return kParameterError;
            const formats::DiscImageTrack& t = desc.tracks[std::size_t(track)];
            if (start) *start = t.start;
            if (length) *length = t.length;
            if (blocking) *blocking = int32_t(t.blocking);
            if (pregap) *pregap = t.pregap;
            if (isrc) formats::copyCut(isrc, KO_ISRC_SIZE, t.isrc);
            if (cdText) {
                // A CD-Text text of one block: the block, its NUL, and the
                // empty string that ends the text.
                if (!t.cdText.empty()) {
                    // One byte less than the buffer: the longest block takes KO_CDTEXT_TEXT_SIZE -
                    // 2 characters and its NUL, and the second NUL lands on the last byte.
                    formats::copyCut(cdText, KO_CDTEXT_TEXT_SIZE - 1, t.cdText);
                    cdText[std::strlen(cdText) + 1] = '\0';
                }
            }
            if (flags) *flags = t.flags;
            return kOk;
        },
        [&](uint32_t seq, int32_t result) {
            const bool ok = result == kOk;
            frame::traceClose(seq, result, "KoGetDITrackInfo ( %s, %d, *%d, *%d, *%d, *%d, %s, %s, *x%X ) ",
                              frame::traceText(path), track, ok && start ? *start : 0, ok && length ? *length : 0,
                              ok && blocking ? *blocking : 0, ok && pregap ? *pregap : 0, ok && isrc ? isrc : "",
                              ok && cdText ? traceBlock(cdText).c_str() : "", ok && flags ? *flags : 0u);
        });
}

// Removing files needs nothing of the engine, and a caller cleaning up after a
// failed run must not be told anything but success.
extern "C" int32_t KoDIDelete(const char* path) {
    return frame::tracedCallWithoutGate(
        [&]() -> int32_t {
            formats::deleteDiscImage(path);
            // deleteDiscImage returns nothing, so a null path or an image that does not exist
            // gives kOk as well.
            return kOk;
        },
        [&](uint32_t seq, int32_t result) {
            frame::traceClose(seq, result, "KoDIDelete ( %s ) ", frame::traceText(path));
        });
}
