// The DiscImage container: a descriptor (a key-value profile file) that
// describes sessions, tracks, TOC and CD-Text, and raw part files beside it
// that hold each track's sectors in the track's blocking, with no header.
//
// Anyone can compute a descriptor's CheckKey, so a descriptor is hostile
// input: the reader validates every number before a caller sizes a buffer,
// divides by a blocking or walks a table with it. Part files are named from
// the descriptor path alone, never from anything inside the descriptor.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kokit.h"

namespace ko::formats {

// A part holds at most this many sectors unless the image was made unsplit.
inline constexpr uint32_t kDiscImagePartSectors = 524288;
inline constexpr int kDiscImageMaxTracks = 99;
inline constexpr int kDiscImageMaxParts = 26;  // letters a .. z
inline constexpr std::size_t kDiscImageTocBytes = 4096;
inline constexpr const char* kDiscImageVersion = "2.0.297";
// Job flag: one data file per track.
inline constexpr uint32_t kDiscImageNoSplit = 0x20;

struct DiscImageTrack {
    int32_t start = 0;      // LBA
    int32_t length = 0;     // sectors, data and zero fill
    uint32_t flags = 0;     // track flags; the blocking bits among them
    int32_t pregap = 0;     // sectors; lists may keep negative values
    uint32_t blocking = KO_SECTOR_MODE1;  // bytes per sector: 2048/2336/2352/2368/2448
    char isrc[KO_ISRC_SIZE] = {};         // empty: none
    std::string cdText;                   // one CD-Text block, no NUL; empty: none

    // Tracks with data files: not invisible, not reserved.
    bool hasParts() const { return (flags & (KO_TRK_INVISIBLE | KO_TRK_UNWRITTEN)) == 0; }
};

struct DiscImageSession {
    int32_t firstTrack = 0;  // index from 0 into tracks
    int32_t trackCount = 0;
    uint32_t flags = 0;      // written as given: a raw input adds KO_SES_RAW itself
};

struct DiscImageDescription {
    uint32_t type = KO_DISC_UNKNOWN;  // disc type code; unknown: all bits
    std::vector<DiscImageSession> sessions;
    std::vector<DiscImageTrack> tracks;
    int32_t totalSectors = 0;
    int32_t layer0 = 0;               // sectors of layer 0; 0 or less: one layer
    char upc[KO_UPC_SIZE] = {};       // empty: none
    std::string cdText;               // disc-level CD-Text block (the first, when a
                                      // whole CD-Text text is given); empty: none
    bool hasToc = false;
    // READ TOC format 2 data: big-endian data length, first and last session,
    // then 11-byte descriptors. The data length counts from byte 2.
    std::array<uint8_t, kDiscImageTocBytes> toc{};

    uint32_t tocDataLength() const { return hasToc ? (uint32_t(toc[0]) << 8) | toc[1] : 0; }
};

// "%s%02d%c": the part file `letter` ('a' ..) of track `track` (1-based).
std::string discImagePartPath(const char* descriptor, int track, char letter);

// Bytes per sector of a blocking value, 0 when it is not one of the five.
uint32_t discImageBlockingBytes(int32_t value);

// The Type written when the source does not know it, from session 1's flags:
// a CD write mode gives 1, else a DVD write mode 64, else 1.
uint32_t discImageDefaultType(uint32_t session1Flags);

// " CD (Session:%d Track:%d)" and its DVD, DVD-RAM and "Disc Image" variants.
std::string discImageTypeText(uint32_t type, int32_t sessions, int32_t tracks);

// Parses and validates a descriptor's text without looking at its CheckKey or
// its part files (checkDiscImage does both). 30 for anything that is not a sound descriptor, 91
// for a missing "Num Of Sessions" or "Num Of Tracks".
int32_t parseDiscImage(std::string_view text, DiscImageDescription& out);

// The part files present for a track, in letter order, up to the first
// missing letter.
struct DiscImagePart {
    std::string path;
    uint64_t bytes = 0;
};
int32_t listDiscImageParts(const char* descriptor, int track, std::vector<DiscImagePart>& out);

// What KoDICheck reports.
struct DiscImageCheck {
    int32_t files = 0;     // descriptor and part files
    int64_t sizeKB = 0;    // track data, rounded to the nearest KB per track
    std::string description;  // discImageTypeText
};

// Reads the descriptor, checks its CheckKey and contents, and checks that every
// track's parts are present (26 for a missing one) and whole sectors adding up
// to no more than the track (30). Either out may be null.
int32_t checkDiscImage(const char* path, DiscImageCheck* check, DiscImageDescription* out);

// checkDiscImage that only fills the description: the reader of KoInputDIOpen.
int32_t readDiscImage(const char* path, DiscImageDescription& out);

// The descriptor text up to and including the track keys, byte-exact in key
// order: banner, "Version", disc, TOC, session and track keys. Values from a
// disc never break a line: CR and LF become spaces, and a value is cut where
// its line would pass the profile line limit.
std::string discImageDescriptorText(const DiscImageDescription& desc);

// Removes any old image of the name, then writes banner and "Version" into a
// new file: what a job writes before its first sector arrives.
int32_t beginDiscImage(const char* path);
// Writes the descriptor text anew (truncating, never prepending to an old file)
// and flushes it to the disk.
int32_t writeDiscImageDescriptor(const char* path, const DiscImageDescription& desc);
// Appends the CheckKey once the descriptor and all part files are on the disk
// (the caller fsyncs its parts; this flushes the descriptor before and after).
int32_t signDiscImage(const char* path);
// writeDiscImageDescriptor then signDiscImage: a whole image's descriptor.
int32_t writeDiscImage(const char* path, const DiscImageDescription& desc);

// Deletes the part files of tracks 1 .. 99 (each track up to its first failed
// deletion) and then the descriptor. Never fails.
void deleteDiscImage(const char* path);

// Copies text into a buffer of `size` bytes, cut and always terminated.
void copyCut(char* out, std::size_t size, std::string_view text);

}  // namespace ko::formats
