// Table builders over drive replies. Nothing here talks to a drive.
#include "disc/tables.h"

#include <algorithm>
#include <cstring>

#include "frame/codes.h"

namespace ko::disc {

// Turns raw drive replies into the disc's session and track tables, by two routes. One decodes the
// full table of contents into TocTables, which mergeTocTables lays over DiscInfo. The other parses
// one track reply at a time, works out its length and appends it to DiscInfo through
// TrackInfoBuilder. DiscInfo keeps the lengths from both routes side by side, so
// applySessionWriteModes has to run after them: it compares the two, picks the write mode and
// settles the final lengths. The parsers check the reply size before reading, and kUnknown stands
// for a value that could not be found.
const char* discTypeName(uint32_t type) {
    struct Row {
        uint32_t bit;
        const char* name;
    };
    static constexpr Row kNames[] = {
        {kCdRom, "CD-ROM"},   {kCdR, "CD-R"},         {kCdRw, "CD-RW"},       {kDdcdRom, "DDCD-ROM"},
        {kDdcdR, "DDCD-R"},   {kDdcdRw, "DDCD-RW"},   {kDvdRom, "DVD-ROM"},   {kDvdR, "DVD-R"},
        {kDvdRw, "DVD-RW"},   {kDvdPlusR, "DVD+R"},   {kDvdPlusRw, "DVD+RW"}, {kDvdRam, "DVD-RAM"},
        {kDvdPlusRDl, "DVD+R DL"},
    };
    for (const Row& r : kNames)
        if (type == r.bit) return r.name;
    return "";
}

// ---- READ DISC INFORMATION -------------------------------------------------

bool parseDiscInformation(Bytes reply, DiscInfoReply& out) {
    // The last field read is the four bytes at 16, so 20 bytes is the least that can be parsed.
    if (reply.size() < 20) return false;
    out.status = reply[2] & 0x03;
    out.erasable = (reply[2] & 0x10) != 0;
    out.lastSessionState = (reply[2] >> 2) & 0x03;
    // Counts are split into a low byte and a distant high byte: 2 in byte 4 and 1 in byte 9 make
    // 258.
    out.sessions = reply[4] | uint32_t(reply[9]) << 8;
    out.firstTrackOfLast = reply[5] | uint32_t(reply[10]) << 8;
    out.lastTrackOfLast = reply[6] | uint32_t(reply[11]) << 8;
    out.leadInStart = be32(reply, 16) & 0x00FFFFFF;
    return true;
}

// Counts the frames from the lead-in start up to 100:00:00, which is 450000 frames. A start of
// 97:30:00 is 438750 frames, giving a lead-in of 11250.
uint32_t leadInLengthFrom(uint32_t leadInStart) {
    uint32_t m = (leadInStart >> 16) & 0xFF, s = (leadInStart >> 8) & 0xFF, f = leadInStart & 0xFF;
    // Also catches a field filled with 0xFF, as 255 is no valid second or frame.
    if (s >= 60 || f >= 75) return kUnknown;
    uint32_t frames = m * 4500 + s * 75 + f;
    return frames <= 450000 ? 450000 - frames : kUnknown;
}

// ---- Table of contents -----------------------------------------------------

bool tocLeadOut(Bytes reply, uint32_t& leadOut) {
    if (reply.size() < 4) return false;
    // The length field does not count its own two bytes, hence the 2. The smaller of the stated
    // and received sizes bounds the walk.
    size_t end = std::min(reply.size(), size_t(be16(reply, 0)) + 2);
    for (size_t at = 4; at + 8 <= end; at += 8) {
        uint8_t point = reply[at + 2];
        // This point ends the search at once, even if a lead-out entry would follow; leadOut is
        // left untouched.
        if (point == 0xCC) return false;
        if (point == 0xAA) {
            leadOut = be32(reply, at + 4);
            return true;
        }
    }
    return false;
}

namespace {

// Same value as kUnknown, so fields copied from the TOC tables into DiscInfo read as unknown there
// too.
constexpr uint32_t kNone = kUnknown;

// What the descriptor pass collects for one session. The defaults let the later session check tell
// a missing pointer from a stored one.
struct SessionMarks {
    uint32_t firstTrack = kNone;  // A0 PMin
    uint32_t format = kNone;      // A0 PSec as stored
    uint32_t lastTrack = kNone;   // A1 PMin
    int64_t leadOut = -1;         // A2 PMSF in frames
    bool hasB0 = false;
    // Kept as raw bytes, because the later test for 0xFF and 0xA5 has to see them before any BCD
    // conversion.
    uint8_t b0Time[3] = {};
};

uint32_t sessionFormat(uint32_t psec) {
    switch (psec) {
        case 0x00: return kSessionFormatCd;
        case 0x10: return kSessionFormatCdi;
        // 0x14 is 20, the value that BCD 0x20 has after conversion to binary, so both forms select
        // XA.
        case 0x14:
        case 0x20: return kSessionFormatXa;
        default: return 0;
    }
}

bool isData(uint32_t flags) { return (flags & (kTrackMode1 | kTrackMode2)) != 0; }

}  // namespace

// Works in passes: settle the number form, collect pointers and tracks, check that sessions cover
// the tracks without holes, derive lengths, add a placeholder for an appendable disc, then take
// the gaps out. A failure can leave the tables partly filled, so use them after kOk alone.
int32_t buildFromFullToc(Bytes toc, uint32_t leadOut, TocTables& out) {
    out = TocTables{};
    if (toc.size() < 4) return kInvalidDiscFormat;
    const size_t total = std::min(toc.size(), size_t(be16(toc, 0)) + 2);
    if (total < 4) return kInvalidDiscFormat;
    // Descriptors are 11 bytes after a 4-byte header; a cut-off one at the end is dropped by the
    // division.
    const size_t count = (total - 4) / 11;
    auto desc = [&](size_t i) { return toc.subspan(4 + i * 11, 11); };
    auto adrOf = [](Bytes d) { return d[1] >> 4; };
    auto trackDescriptor = [&](Bytes d) { return adrOf(d) <= 1; };

    // Number form: binary when the last lead-out pointer, read as binary, is the
    // lead-out address + 150, or when there is none.
    bool bcd = false;
    // Searched from the end because leadOut belongs to the last session, while earlier sessions
    // have lead-outs of their own.
    for (size_t i = count; i-- > 0;) {
        Bytes d = desc(i);
        if (trackDescriptor(d) && d[3] == 0xA2) {
            uint64_t frames = uint64_t(d[8]) * 4500 + uint64_t(d[9]) * 75 + d[10];
            // With leadOut 269850 the expected count is 270000, or 60:00:00. A stored minute byte
            // of 60 matches, so the form is binary; 0x60 reads as 96 minutes and means BCD.
            bcd = frames != uint64_t(leadOut) + 150;
            break;
        }
    }
    // Track numbers follow the time fields in BCD form only when every one of them is
    // valid BCD: drives that convert the times to binary also convert the numbers.
    bool bcdPoints = bcd;
    for (size_t i = 0; i < count && bcdPoints; ++i) {
        Bytes d = desc(i);
        // Track 10 stored as 0x0A is not valid BCD, which shows that the numbers are binary
        // although the times are not.
        if (trackDescriptor(d) && d[3] < 0xA0 && !validBcd(d[3])) bcdPoints = false;
    }
    auto num = [bcd](uint8_t v) -> uint32_t { return bcd ? bcdToBin(v) : v; };
    auto frames = [&](uint8_t m, uint8_t s, uint8_t f) -> int64_t {
        return int64_t(num(m)) * 4500 + int64_t(num(s)) * 75 + num(f);
    };

    // These arrays are indexed by the disc's own numbers, which start at 1, so slot 0 stays
    // unused. The output tables start at 0.
    SessionMarks marks[kMaxSessions + 1];
    int64_t trackFrames[kMaxTracks + 1];
    uint32_t trackSession[kMaxTracks + 1] = {};
    uint8_t trackControl[kMaxTracks + 1] = {};
    // Minus one marks a track that has not been seen; the duplicate check and the check for
    // missing tracks both depend on it.
    std::fill(std::begin(trackFrames), std::end(trackFrames), int64_t(-1));

    uint32_t sessions = 0, tracks = 0;
    for (size_t i = 0; i < count; ++i) {
        Bytes d = desc(i);
        const uint32_t s = d[0];
        // The session byte is used without BCD conversion, and it must be in range before it
        // indexes marks.
        if (s == 0 || s > uint32_t(kMaxSessions)) return kInvalidDiscFormat;
        sessions = std::max(sessions, s);
        SessionMarks& m = marks[s];
        const uint8_t point = d[3];
        // Handled ahead of the trackDescriptor test, which would discard these entries. The first
        // B0 entry of a session wins.
        if (adrOf(d) == 5) {
            if (point == 0xB0 && !m.hasB0) {
                m.hasB0 = true;
                std::memcpy(m.b0Time, &d[4], 3);
            }
            continue;
        }
        if (!trackDescriptor(d)) continue;
        if (point == 0xA0) {
            m.firstTrack = num(d[8]);
            // Not passed through num, since sessionFormat compares the stored byte.
            m.format = d[9];
        } else if (point == 0xA1) {
            m.lastTrack = num(d[8]);
        } else if (point == 0xA2) {
            m.leadOut = frames(d[8], d[9], d[10]);
        } else if (point < 0xA0) {
            // Uses bcdPoints rather than bcd, as track numbers may be binary on a disc whose times
            // are BCD.
            uint32_t t = bcdPoints ? bcdToBin(point) : point;
            if (t == 0 || t > uint32_t(kMaxTracks)) return kInvalidDiscFormat;
            if (trackFrames[t] >= 0) continue;  // a repeated descriptor
            trackFrames[t] = frames(d[8], d[9], d[10]);
            trackSession[t] = s;
            trackControl[t] = d[1] & 0x0F;
            tracks = std::max(tracks, t);
        }
    }
    if (sessions == 0 || tracks == 0) return kInvalidDiscFormat;
    // Rejects a hole in the numbering, still at -1, as well as a start before frame 150, which
    // would give a negative sector address.
    for (uint32_t t = 1; t <= tracks; ++t)
        if (trackFrames[t] < 150) return kInvalidDiscFormat;

    // Sessions: contiguous runs of tracks, each with its three pointers.
    uint32_t next = 0;
    for (uint32_t s = 1; s <= sessions; ++s) {
        const SessionMarks& m = marks[s];
        if (m.firstTrack == kNone || m.lastTrack == kNone || m.leadOut < 0) return kInvalidDiscFormat;
        // next is the number of tracks already assigned. If session 1 ends at track 3, session 2
        // must begin at track 4.
        if (m.firstTrack == 0 || m.firstTrack - 1 != next || m.lastTrack < m.firstTrack ||
            m.lastTrack > tracks)
            return kInvalidDiscFormat;
        SessionEntry& e = out.session[s - 1];
        // Turns to zero-based numbering: tracks 4 to 6 become firstTrack 3 and trackCount 3.
        e.firstTrack = m.firstTrack - 1;
        e.trackCount = m.lastTrack - e.firstTrack;
        e.flags = kSessionClosed | sessionFormat(m.format);
        // The track descriptors must agree with the range that the session's pointers claim.
        for (uint32_t t = m.firstTrack; t <= m.lastTrack; ++t)
            if (trackSession[t] != s) return kInvalidDiscFormat;
        next = m.lastTrack;
    }
    // Tracks past the last session's range would belong to no session.
    if (next != tracks) return kInvalidDiscFormat;

    for (uint32_t t = 1; t <= tracks; ++t) {
        TocTrack& tr = out.track[t - 1];
        const uint32_t s = trackSession[t];
        const SessionEntry& e = out.session[s - 1];
        // Time 00:02:00 is frame 150 and sector 0.
        const int64_t start = trackFrames[t] - 150;
        const bool lastOfSession = t - 1 == e.firstTrack + e.trackCount - 1;
        // The lead-out still includes the 150-frame offset, so a session's last track comes out
        // 150 too long here; the gap loop takes that off. A lead-out at frame 10150 and start 0
        // give 10150 now and 10000 later.
        const int64_t length = lastOfSession ? marks[s].leadOut - start : trackFrames[t + 1] - 150 - start;
        // Also catches tracks whose start times do not rise with their numbers.
        if (length <= 0) return kInvalidDiscFormat;
        tr.start = uint32_t(start);
        tr.length = uint32_t(length);
        tr.session = s;
        // Minus one means no pregap is known yet; mergeTocTables translates it to kPregapUnknown.
        tr.pregap = -1;
        const uint8_t control = trackControl[t];
        if (control & 0x4)
            tr.flags = (e.flags & kSessionFormatXa) ? kTrackMode2 : kTrackMode1;
        else
            tr.flags = kTrackAudio | ((control & 0x1) ? kTrackPreEmphasis : 0);
    }

    // Next-program-area pointers: an open session, or an appendable disc.
    for (uint32_t s = 1; s <= sessions; ++s) {
        const SessionMarks& m = marks[s];
        if (!m.hasB0) continue;
        SessionEntry& e = out.session[s - 1];
        // A pointer in an earlier session just marks that session open. The last session's pointer
        // alone can make the disc appendable.
        if (s < sessions) {
            e.flags = (e.flags & ~kSessionClosed) | kSessionOpen;
            continue;
        }
        const uint8_t* t = m.b0Time;
        bool zero = t[0] == 0 && t[1] == 0 && t[2] == 0;
        bool marked = std::any_of(t, t + 3, [](uint8_t b) { return b == 0xFF || b == 0xA5; });
        // An all-zero or marked time gives no usable address, so the session stays closed.
        if (zero || marked) continue;
        // No room for one more session or track: the disc cannot take more.
        if (sessions + 1 > uint32_t(kMaxSessions) || tracks + 1 > uint32_t(kMaxTracks)) continue;
        out.appendable = true;
        e.flags = (e.flags & ~kSessionClosed) | kSessionOpen;
    }
    // The gap loop must stop before the placeholder added below, whose length is unknown.
    uint32_t realTracks = tracks;
    if (out.appendable) {
        // The old counts serve as zero-based indexes of the new entries, so they are raised
        // afterwards. With three real tracks, the placeholder sits at index 3.
        out.session[sessions] = SessionEntry{tracks, 1, kSessionOpen};
        out.track[tracks] = TocTrack{kNone, kNone, kTrackInvisible, -1, sessions + 1};
        ++sessions;
        ++tracks;
    }

    // Gaps between tracks.
    out.track[0].pregap = int32_t(out.track[0].start + 150);
    for (uint32_t i = 0; i < realTracks; ++i) {
        TocTrack& a = out.track[i];
        uint32_t loss = 0;
        // Compares with the raised count, so on an appendable disc the last real track takes the
        // session-change branch instead. Both subtract 150.
        if (i + 1 == tracks) {
            loss = 150;
        } else {
            TocTrack& b = out.track[i + 1];
            if (b.session != a.session) {
                loss = 150;
                // The placeholder keeps its unknown pregap.
                if (!(b.flags & kTrackInvisible)) b.pregap = 150;
            } else if (!isData(a.flags) && isData(b.flags)) {
                // Going from audio to data takes 225 sectors off the audio track: 20000 becomes
                // 19775. Audio followed by audio loses nothing, and its pregap stays unknown.
                loss = 225;
                b.pregap = 225;
            } else if (isData(a.flags)) {
                loss = 150;
                b.pregap = 150;
            }
        }
        // Keeps the unsigned subtraction from wrapping and refuses a track that would end up
        // empty.
        if (a.length <= loss) return kInvalidDiscFormat;
        a.length -= loss;
    }
    out.sessions = sessions;
    out.tracks = tracks;
    out.bcd = bcd;
    return kOk;
}

// ---- Track information -----------------------------------------------------

bool parseTrackInformation(Bytes reply, uint32_t discType, TrackInfoFacts& out) {
    if (reply.size() < 32) return false;
    out = TrackInfoFacts{};
    // The high byte of the session number lies past the required 32 bytes, so a shorter reply
    // counts as having zero there.
    out.session = reply[3] | (reply.size() > 33 ? uint32_t(reply[33]) << 8 : 0);
    const bool rt = reply[6] & 0x80, blank = reply[6] & 0x40;
    out.incremental = (reply[6] & 0x20) != 0;
    out.start = be32(reply, 8);
    // Blank without the 0x40 and 0x80 bits together means an invisible track: just session, start
    // and the incremental bit are filled, and the rest keeps its defaults.
    if (blank && !rt) {
        out.invisible = true;
        out.flags = kTrackInvisible;
        return true;
    }
    out.nextWritable = be32(reply, 12);
    out.freeBlocks = be32(reply, 16);
    out.trackSize = be32(reply, 24);
    out.lastRecorded = be32(reply, 28);
    uint32_t flags = (rt && blank) ? kTrackReservedUnwritten : 0;
    // DVD tracks are taken as Mode 1 data whatever the control bits say.
    if (typeIn(discType, kDvdTypes)) {
        flags |= kTrackMode1;
    } else if (!(reply[5] & 0x04)) {
        flags |= kTrackAudio | ((reply[5] & 0x01) ? kTrackPreEmphasis : 0);
    } else {
        flags |= (reply[6] & 0x0F) == 1 ? kTrackMode1 : kTrackMode2;
        if (reply[5] & 0x20) flags |= kTrackDamaged;
    }
    out.flags = flags;
    return true;
}

// Chooses the best length source for the disc type; index is zero-based.
uint32_t trackInfoLength(const TrackInfoFacts& f, uint32_t discType, uint32_t index, uint32_t isoVolumeSize) {
    if (f.invisible) return kUnknown;
    if (discType == kDvdPlusRw || discType == kDvdRam) {
        if (isoVolumeSize != kUnknown) return isoVolumeSize;
        uint32_t length = f.nextWritable != 0 ? f.nextWritable : f.trackSize;
        // Goes to the next multiple of 16 above the value: 1000 becomes 1008, and an exact 1600
        // becomes 1616.
        return length - length % 16 + 16;
    }
    // lastRecorded is an address counted from 0, so one is added to get a length. Zero falls
    // through to the track size.
    if (index == 0 && discType == kDvdR && f.lastRecorded != 0) return f.lastRecorded + 1;
    return f.trackSize;
}

// Appends one track, so calls must come in track order, with the same builder for the whole disc.
// Both limits are tested before anything is written, so a failed call leaves DiscInfo unchanged.
int32_t TrackInfoBuilder::add(DiscInfo& d, const TrackInfoFacts& f, uint32_t length, uint32_t discType) {
    const uint32_t index = d.tracks == kUnknown ? 0 : d.tracks;
    uint32_t sessions = d.sessions == kUnknown ? 0 : d.sessions;
    if (index >= uint32_t(kMaxTracks)) return kInvalidDiscFormat;
    // A change in the reported number opens a new slot; the number itself is not the index.
    // Reported sessions 1, 1, 2 give slot 0 two tracks and slot 1 one.
    if (sessions == 0 || f.session != lastSessionNumber) {
        if (sessions >= uint32_t(kMaxSessions)) return kInvalidDiscFormat;
        if (sessions > 0) {
            SessionEntry& prev = d.sessionTable[sessions - 1];
            prev.flags = (prev.flags & ~kSessionClosed) | kSessionOpen;
        }
        uint32_t flags = kSessionClosed;
        if (discType == kDvdPlusRw)
            flags = kSessionOpen;
        else if (discType == kDvdRw)
            flags = f.incremental ? kSessionOpen : kSessionClosed;
        // The track count starts at 0 because the shared increment below counts this track.
        d.sessionTable[sessions] = SessionEntry{index, 0, flags | kSessionFormatCd};
        ++sessions;
        lastSessionNumber = f.session;
    }
    SessionEntry& s = d.sessionTable[sessions - 1];
    ++s.trackCount;
    if (f.invisible) s.flags = (s.flags & ~kSessionClosed) | kSessionOpen;
    TrackEntry& t = d.trackTable[index];
    t.start = f.start;
    t.length = length;
    t.flags = f.flags;
    // Audio pregaps stay unknown here, DVD tracks have none, and CD data tracks get the usual 150.
    if (f.invisible)
        t.pregap = kPregapUnknown;
    else if (typeIn(discType, kDvdTypes))
        t.pregap = 0;
    else
        t.pregap = (f.flags & kTrackAudio) ? kPregapUnknown : 150;
    d.tracks = index + 1;
    d.sessions = sessions;
    return kOk;
}

// Recognises an ISO 9660 primary volume descriptor by its type byte and CD001, then reads the
// volume size in blocks from the little-endian half of the field at 80.
uint32_t isoVolumeSize(Bytes sector) {
    static constexpr uint8_t kPvd[6] = {0x01, 'C', 'D', '0', '0', '1'};
    if (sector.size() < 88 || std::memcmp(sector.data(), kPvd, 6) != 0) return kUnknown;
    return uint32_t(sector[80]) | uint32_t(sector[81]) << 8 | uint32_t(sector[82]) << 16 |
           uint32_t(sector[83]) << 24;
}

// ---- DVD physical format ---------------------------------------------------

bool parsePhysicalFormat(Bytes reply, PhysicalFormat& out) {
    if (reply.size() < 20) return false;
    out.bookType = reply[4] >> 4;
    // The two-bit field holds the number of layers less one.
    out.twoLayers = ((reply[6] >> 5) & 0x03) == 1;
    out.startSector = be32(reply, 8) & 0x00FFFFFF;
    out.endSector = be32(reply, 12) & 0x00FFFFFF;
    out.endLayer0 = be32(reply, 16) & 0x00FFFFFF;
    return true;
}

// Unlisted book types fall back to DVD-ROM.
uint32_t dvdTypeOfBook(uint32_t bookType) {
    switch (bookType) {
        case 1: return kDvdRam;
        case 2: return kDvdR;
        case 3: return kDvdRw;
        case 8:
        case 10: return kDvdPlusR;
        case 9: return kDvdPlusRw;
        default: return kDvdRom;
    }
}

// Layer 0 begins at 0x30000, so subtracting 0x2FFFF from its last sector gives a count: an end of
// 0x3FFFF means 65536 sectors.
uint32_t layer0LengthOf(const PhysicalFormat& p) {
    // The end of layer 0 means something on two-layer discs only.
    return p.twoLayers && p.endLayer0 > 0x2FFFF ? p.endLayer0 - 0x2FFFF : kUnknown;
}

bool dataAreaTrack(const PhysicalFormat& p, uint32_t& start, uint32_t& length) {
    if (p.endSector < p.startSector) return false;
    // Physical sector numbers start at 0x30000; a drive that reports the data area
    // from 0 gives logical numbers already.
    start = p.startSector - (p.startSector >= 0x30000 ? 0x30000 : 0);
    // Both ends are included: 0x30000 to 0x300FF gives start 0 and length 256.
    length = p.endSector - p.startSector + 1;
    return true;
}

// ---- Merge and session write modes ----------------------------------------

void mergeTocTables(DiscInfo& d, const TocTables& toc) {
    const uint32_t oldSessions = d.sessions == kUnknown ? 0 : d.sessions;
    const uint32_t oldTracks = d.tracks == kUnknown ? 0 : d.tracks;
    for (uint32_t i = 0; i < toc.tracks; ++i) {
        TrackEntry& t = d.trackTable[i];
        const TocTrack& c = toc.track[i];
        if (i >= oldTracks) {
            // The slot was not filled by the track route, so its old contents must not enter the
            // comparisons below or in applySessionWriteModes.
            t.start = t.length = t.flags = kNone;
            t.pregap = kPregapUnknown;
        }
        t.tocStart = c.start;
        t.tocLength = c.length;
        t.tocFlags = c.flags;
        t.tocPregap = c.pregap == -1 ? kPregapUnknown : c.pregap;
        t.flags = c.flags;
        if (c.pregap != -1) t.pregap = c.pregap;
        // The later of the two starts wins. A placeholder has no TOC start, so one reported by the
        // drive survives.
        if (c.start != kNone && (t.start == kNone || c.start > t.start)) t.start = c.start;
    }
    for (uint32_t s = 0; s < toc.sessions; ++s) {
        SessionEntry& e = d.sessionTable[s];
        const SessionEntry& c = toc.session[s];
        // Must be computed before firstTrack is overwritten. It preserves the flags of a session
        // that begins with an invisible track, seen through the track flags merged above.
        const bool keep = s < oldSessions && e.firstTrack < oldTracks &&
                          (d.trackTable[e.firstTrack].flags & kTrackInvisible) && e.firstTrack == c.firstTrack;
        e.firstTrack = c.firstTrack;
        e.trackCount = c.trackCount;
        if (!keep) e.flags = c.flags;
    }
    d.tracks = toc.tracks;
    d.sessions = toc.sessions;
    d.writable = toc.appendable ? 1 : 0;
}

// Expects type, writable, lastSessionIncomplete and the merged tables to be filled in. DVDs get
// one mode for every session; CD sessions are judged one by one.
void applySessionWriteModes(DiscInfo& d, bool haveToc, const SectorProbe& probe) {
    (void)haveToc;
    const uint32_t sessions = d.sessions == kUnknown ? 0 : std::min<uint32_t>(d.sessions, kMaxSessions);
    const uint32_t tracks = d.tracks == kUnknown ? 0 : std::min<uint32_t>(d.tracks, kMaxTracks);
    const uint32_t type = d.type;
    if (typeIn(type, kDvdTypes)) {
        const bool single = sessions == 1;
        const bool writable = d.writable == 1;
        // Stands for the DVD types that the chain below does not name.
        uint32_t mode = kSessionDvdIncremental;
        if (type == kDvdRom)
            mode = writable || !single ? kSessionDvdIncremental : kSessionDvdAtOnce;
        else if (type == kDvdR)
            mode = single && !writable && sessions > 0 && d.sessionTable[0].trackCount == 1 ? kSessionDvdAtOnce
                                                                                               : kSessionDvdIncremental;
        else if (type == kDvdRw)
            mode = writable ? kSessionDvdIncremental : kSessionDvdAtOnce;
        else if (type == kDvdRam)
            mode = kSessionDvdAtOnce;
        for (uint32_t s = 0; s < sessions; ++s) d.sessionTable[s].flags |= mode;
        return;
    }
    for (uint32_t s = 0; s < sessions; ++s) {
        SessionEntry& e = d.sessionTable[s];
        if (e.trackCount == 0 || e.firstTrack >= tracks) continue;
        const uint32_t end = std::min(tracks, e.firstTrack + e.trackCount);
        // An incomplete last session keeps the lengths it has; the TOC lengths are not applied.
        if (s + 1 == sessions && d.lastSessionIncomplete == 1) {
            e.flags |= kSessionTao | kSessionIncompleteMark;
            continue;
        }
        const TrackEntry& last = d.trackTable[end - 1];
        auto sao = [&e] { e.flags = (e.flags | kSessionSao) & ~kSessionTao; };
        // The table of contents only knows where tracks start, so it takes the
        // gap after a data track to be the usual 150 sectors. In a Session At
        // Once session (no run-out blocks) a data track whose own size, as the
        // drive reports it, is shorter keeps that size, and the gap that was
        // counted to it goes to the next track's pregap (a mixed-mode disc
        // with a three-second pregap reads 75 sectors too long otherwise).
        // Audio tracks and Track At Once sessions keep the lengths of the table
        // of contents.
        auto takeTocLengths = [&](bool ownDataSizes) {
            for (uint32_t i = e.firstTrack; i < end; ++i) {
                TrackEntry& t = d.trackTable[i];
                if (t.tocLength == kNone) continue;
                // With a TOC length of 10000 and an own length of 9925, the track keeps 9925 and a
                // next pregap of 150 grows to 225.
                const bool own = ownDataSizes && isData(t.flags) && t.length != kNone && t.length > 0 &&
                                 t.length < t.tocLength;
                if (!own) {
                    t.length = t.tocLength;
                    continue;
                }
                if (i + 1 < end && d.trackTable[i + 1].pregap >= 0 &&
                    d.trackTable[i + 1].pregap != kPregapUnknown)
                    d.trackTable[i + 1].pregap += int32_t(t.tocLength - t.length);
            }
        };
        // Session At Once is the starting assumption when both lengths are known; a failed probe
        // below overturns it.
        if (last.length != kNone && last.tocLength != kNone) {
            sao();
            const TrackEntry& first = d.trackTable[e.firstTrack];
            const uint32_t blocking = first.flags & (kTrackMode1 | kTrackMode2);
            if (last.length != last.tocLength && blocking != 0 && first.start != kNone &&
                first.tocLength != kNone && probe) {
                // A difference of exactly 2 sectors narrows the probe to the last 20; otherwise
                // the last 170 are tried.
                const uint32_t n = last.tocLength == last.length + 2 ? 20 : 170;
                const uint64_t trackEnd = uint64_t(first.start) + first.tocLength;
                // Does not reach back before the track. Start 0, length 10000 and n 20 probe
                // sectors 9980 to 9999.
                const uint64_t from = trackEnd > first.start + uint64_t(n) ? trackEnd - n : first.start;
                for (uint64_t lba = from; lba < trackEnd; ++lba) {
                    if (!probe(uint32_t(lba), blocking)) {
                        e.flags = (e.flags | kSessionTao) & ~kSessionSao;
                        break;
                    }
                }
            }
            // Has to follow the probing, which settles the SAO flag read here; it also overwrites
            // the lengths compared above.
            takeTocLengths((e.flags & kSessionSao) != 0);
        } else {
            takeTocLengths(false);
            sao();
        }
    }
}

// ---- Sub-channel ---------------------------------------------------------

void isrcFromSubChannel(Bytes reply, char out[13]) {
    // Cleared first, so each early return leaves an empty string.
    out[0] = 0;
    if (reply.size() < 21 || be16(reply, 2) == 0 || reply[8] == 0) return;
    for (int i = 0; i < 12; ++i) {
        char c = char(reply[9 + i]);
        // One character outside digits and capitals rejects the whole code.
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return;
    }
    std::memcpy(out, &reply[9], 12);
    out[12] = 0;
}

// Same layout as the ISRC, but with 13 characters, digits alone, so the reply must hold 22 bytes.
void upcFromSubChannel(Bytes reply, char out[14]) {
    out[0] = 0;
    if (reply.size() < 22 || be16(reply, 2) == 0 || reply[8] == 0) return;
    for (int i = 0; i < 13; ++i)
        if (reply[9 + i] < '0' || reply[9 + i] > '9') return;
    std::memcpy(out, &reply[9], 13);
    out[13] = 0;
}

// ---- Speeds ----------------------------------------------------------------

int32_t speedFromKbps(uint32_t kbps, bool dvd, bool write) {
    // Widened to 64 bits before multiplying. For 8467 this gives 4799, which the snapping below
    // lifts to 4800, and the CD result is 480, meaning 48x in tenths.
    uint64_t s = uint64_t(kbps) * 1000 / 1764;  // hundredths of the CD 1x speed
    const uint32_t digit = uint32_t(s % 10);
    // Pulls a value within 3 of a multiple of ten onto it, undoing the drive's rounding; last
    // digits 4 to 6 stay.
    if (digit >= 1 && digit <= 3) s -= digit;
    else if (digit >= 7) s += 10 - digit;
    uint64_t v = dvd ? s / 78 : s / 10;
    if (write) {
        // Keeps DVD 2.4x, which rounding to whole speeds would turn into 20: 3324 gives 1884, then
        // 24.
        if (dvd && v >= 22 && v <= 26)
            v = 24;
        else
            v = (v + 5) / 10 * 10;
    }
    return int32_t(std::min<uint64_t>(v, 0x7FFFFFFF));
}

}  // namespace ko::disc
