// Pure builders over drive replies: each takes the reply bytes with their exact
// length and never reads outside them. Every length, count and offset inside a
// reply is treated as untrusted; a reply that does not make sense gives 26.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "disc/disc_info.h"

namespace ko::disc {

using Bytes = std::span<const uint8_t>;

inline uint16_t be16(Bytes b, size_t at) {
    return at + 2 <= b.size() ? uint16_t(b[at] << 8 | b[at + 1]) : 0;
}
inline uint32_t be32(Bytes b, size_t at) {
    return at + 4 <= b.size()
               ? uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3]
               : 0;
}
inline void putBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline void putBe16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
constexpr uint8_t bcdToBin(uint8_t v) { return uint8_t((v >> 4) * 10 + (v & 0x0F)); }
constexpr bool validBcd(uint8_t v) { return (v >> 4) <= 9 && (v & 0x0F) <= 9; }

// ---- READ DISC INFORMATION -------------------------------------------------

struct DiscInfoReply {
    uint32_t status;            // bits 0-1 of byte 2: 0 empty, 1 incomplete, 2 complete, 3 other
    bool erasable;              // byte 2 bit 4
    uint32_t lastSessionState;  // bits 2-3 of byte 2
    uint32_t firstTrackOfLast;  // byte 5 (+ byte 9 high)
    uint32_t lastTrackOfLast;   // byte 6 (+ byte 10 high)
    uint32_t sessions;          // byte 4 (+ byte 9 high)
    uint32_t leadInStart;       // bytes 16-19 as 0x00MMSSFF
};
// False when the reply is too short to hold the fields used.
bool parseDiscInformation(Bytes reply, DiscInfoReply& out);
// 450000 minus the lead-in start in frames; kUnknown when that start is not a time.
uint32_t leadInLengthFrom(uint32_t leadInStart);

// ---- Table of contents -----------------------------------------------------

// READ TOC format 0 (LBA form): the lead-out address, when its descriptor comes
// before the descriptors end (a POINT byte 0xCC, the reply's end, or its data length).
bool tocLeadOut(Bytes reply, uint32_t& leadOut);

struct TocTrack {
    uint32_t start;
    uint32_t length;
    uint32_t flags;
    int32_t pregap;  // -1 unknown
    uint32_t session;  // 1-based
};
struct TocTables {
    uint32_t sessions = 0;
    uint32_t tracks = 0;
    bool appendable = false;
    bool bcd = false;
    SessionEntry session[kMaxSessions];
    TocTrack track[kMaxTracks];
};
// The session and track tables from a full table of contents (READ TOC format 2
// reply with its 4-byte header) and the lead-out address of format 0.
int32_t buildFromFullToc(Bytes toc, uint32_t leadOut, TocTables& out);

// ---- Track information -----------------------------------------------------

struct TrackInfoFacts {
    bool invisible = false;
    uint32_t session = 0;
    uint32_t start = 0;
    uint32_t nextWritable = 0;
    uint32_t freeBlocks = 0;
    uint32_t trackSize = 0;
    uint32_t lastRecorded = 0;
    uint32_t flags = 0;
    bool incremental = false;
};
// One READ TRACK INFORMATION reply (at least 32 bytes) on a disc of `discType`.
bool parseTrackInformation(Bytes reply, uint32_t discType, TrackInfoFacts& out);
// The track length from its facts. `isoVolumeSize` is the volume space size of an
// ISO 9660 primary descriptor found 16 sectors into a DVD+RW or DVD-RAM track
// (kUnknown when none).
uint32_t trackInfoLength(const TrackInfoFacts& f, uint32_t discType, uint32_t index, uint32_t isoVolumeSize);
// Enters tracks from track information into the tables one by one (index =
// d.tracks), opening a new session when the reply's session number changes.
struct TrackInfoBuilder {
    uint32_t lastSessionNumber = kUnknown;
    // 26 past the table sizes.
    int32_t add(DiscInfo& d, const TrackInfoFacts& f, uint32_t length, uint32_t discType);
};
// The ISO 9660 volume space size of a sector holding a primary volume descriptor.
uint32_t isoVolumeSize(Bytes sector);

// ---- DVD physical format ---------------------------------------------------

struct PhysicalFormat {
    uint32_t bookType;   // high four bits of byte 4
    bool twoLayers;      // number of layers (byte 6 bits 5-6) is 1
    uint32_t startSector, endSector, endLayer0;
};
// READ DVD STRUCTURE format 0; false when the reply is too short.
bool parsePhysicalFormat(Bytes reply, PhysicalFormat& out);
// The disc type a book type names (DVD-ROM for every unnamed one).
uint32_t dvdTypeOfBook(uint32_t bookType);
// Layer 0 of a pressed two-layer disc; kUnknown for one layer.
uint32_t layer0LengthOf(const PhysicalFormat& p);
// The data area as one track (logical start and length); false when it is empty.
bool dataAreaTrack(const PhysicalFormat& p, uint32_t& start, uint32_t& length);

// ---- Merge and session write modes ----------------------------------------

// Merges the table-of-contents tables into the drive record's tables.
void mergeTocTables(DiscInfo& d, const TocTables& toc);
// Whether a sector can be read in the given blocking (Track At Once run-out probe).
using SectorProbe = std::function<bool(uint32_t lba, uint32_t blocking)>;
// Sets the session write modes and final lengths; `haveToc` when step 3 ran.
void applySessionWriteModes(DiscInfo& d, bool haveToc, const SectorProbe& probe);

// ---- Sub-channel ---------------------------------------------------------

// ISRC (12 characters) from a READ SUB-CHANNEL format 3 reply; "" when not valid.
void isrcFromSubChannel(Bytes reply, char out[13]);
// UPC (13 characters) from a READ SUB-CHANNEL format 2 reply; "" when not valid.
void upcFromSubChannel(Bytes reply, char out[14]);

// ---- Speeds ----------------------------------------------------------------

// A speed in kB/s as the speed lists hold it: tenths of the medium's 1x speed.
int32_t speedFromKbps(uint32_t kbps, bool dvd, bool write);

}  // namespace ko::disc
