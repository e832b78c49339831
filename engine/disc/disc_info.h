// The disc information kept in each drive record.
//
// Every field is "unknown" (all bits set) until the disc has been analysed and
// again after the information is forgotten, so a record filled with 0xFF bytes
// is a valid "nothing known" record. The tables are fixed arrays: the record
// holds no pointers and may be copied or byte-filled freely.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ko::disc {

constexpr uint32_t kUnknown = 0xFFFFFFFFu;

// Disc type bits.
constexpr uint32_t kCdRom = 0x1;
constexpr uint32_t kCdR = 0x2;
constexpr uint32_t kCdRw = 0x4;
constexpr uint32_t kDdcdRom = 0x8;
constexpr uint32_t kDdcdR = 0x10;
constexpr uint32_t kDdcdRw = 0x20;
constexpr uint32_t kDvdRom = 0x40;
constexpr uint32_t kDvdR = 0x80;
constexpr uint32_t kDvdRw = 0x100;
constexpr uint32_t kDvdPlusR = 0x200;
constexpr uint32_t kDvdPlusRw = 0x400;
constexpr uint32_t kDvdRam = 0x800;
constexpr uint32_t kDvdPlusRDl = 0x1000;
constexpr uint32_t kCdTypes = 0x7;
constexpr uint32_t kDvdTypes = 0x1FC0;
constexpr uint32_t kRecordableDvdTypes = 0x1F80;
constexpr uint32_t kRewritableTypes = 0xD24;

// True for a known type that lies within `mask`.
constexpr bool typeIn(uint32_t type, uint32_t mask) { return type != kUnknown && (type & mask) != 0; }

// Track flags (shared with inputs, DiscImage descriptors and recording).
constexpr uint32_t kTrackInvisible = 0x1000;
constexpr uint32_t kTrackAudio = 0x2000;
constexpr uint32_t kTrackMode1 = 0x4000;
constexpr uint32_t kTrackMode2 = 0x8000;
constexpr uint32_t kTrackDamaged = 0x10000;
constexpr uint32_t kTrackPreEmphasis = 0x20000;
constexpr uint32_t kTrackReservedUnwritten = 0x80000;
constexpr uint32_t kTrackRawPq = 0x100000;
constexpr uint32_t kTrackRawPw = 0x200000;

// Session flags.
constexpr uint32_t kSessionTao = 0x1;
constexpr uint32_t kSessionSao = 0x2;
constexpr uint32_t kSessionRaw = 0x4;
constexpr uint32_t kSessionDvdIncremental = 0x10;
constexpr uint32_t kSessionDvdAtOnce = 0x20;
constexpr uint32_t kSessionOpen = 0x100;
constexpr uint32_t kSessionClosed = 0x200;
constexpr uint32_t kSessionFormatCd = 0x1000;
constexpr uint32_t kSessionFormatXa = 0x2000;
constexpr uint32_t kSessionFormatCdi = 0x4000;
constexpr uint32_t kSessionIncompleteMark = 0x8000;

// A measured pregap is stored negated, so -1 is a real value; unknown is this.
constexpr int32_t kPregapUnknown = INT32_MIN;

constexpr int kMaxSessions = 150;
constexpr int kMaxTracks = 99;
constexpr size_t kTocCopyMax = 4096;
constexpr size_t kCdTextCacheMax = 36864;
constexpr size_t kCdTextPadding = 18;
constexpr int kSpeedListMax = 17;  // entries, ended by 0

struct SessionEntry {
    uint32_t firstTrack;
    uint32_t trackCount;
    uint32_t flags;
};

struct TrackEntry {
    uint32_t start;
    uint32_t length;
    uint32_t flags;
    int32_t pregap;   // kPregapUnknown until known; negative when measured from the sub-channel
    char isrc[13];    // first byte 0xFF while not read
    // The same facts as the table of contents gives them (merged at the end).
    uint32_t tocStart;
    uint32_t tocLength;
    uint32_t tocFlags;
    int32_t tocPregap;
};

struct SpeedCache {
    uint32_t type;  // disc type the list was worked out for
    int32_t speeds[kSpeedListMax + 1];
};

struct DiscInfo {
    uint32_t complete;
    uint32_t type;
    uint32_t blank;
    uint32_t writable;
    uint32_t lastSessionIncomplete;
    uint32_t freeSectors;
    uint32_t nextWritable;
    uint32_t layer0Length;
    uint32_t leadInStart;   // 0x00MMSSFF
    uint32_t leadInLength;
    uint32_t dvdrTestWrite;
    uint32_t contentProtected;
    char upc[14];           // first byte 0xFF while not worked out
    SpeedCache readSpeeds;
    SpeedCache writeSpeeds;
    uint32_t sessions;
    uint32_t tracks;
    SessionEntry sessionTable[kMaxSessions];
    TrackEntry trackTable[kMaxTracks];
    // READ DISC INFORMATION facts used by the table builders.
    uint32_t rdiSessions;
    uint32_t rdiLastTrack;
    uint32_t tocCopyLength;  // bytes held in tocCopy
    uint8_t tocCopy[kTocCopyMax];
    uint32_t cdTextLength;   // bytes of packs and header held in cdText (kUnknown: not read)
    uint8_t cdText[kCdTextCacheMax + kCdTextPadding];

    DiscInfo() { forget(); }
    // Sets every field, both speed caches, the tables and the caches to all bits set.
    void forget() {
        std::memset(static_cast<void*>(this), 0xFF, sizeof(*this));
        for (TrackEntry& t : trackTable) t.pregap = t.tocPregap = kPregapUnknown;
    }
    bool typeKnown() const { return type != kUnknown; }
};

// The name text of a disc type ("CD-ROM" ... "DVD+R DL"), "" for none or several bits.
const char* discTypeName(uint32_t type);

}  // namespace ko::disc
