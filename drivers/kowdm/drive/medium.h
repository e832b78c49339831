// The medium model of a virtual recorder: what is on a disc (sessions, tracks,
// pregaps, sub-channel flags, CD-Text, ISRC, MCN), its recording state and its
// sectors, held in a sparse backing file in the drive's state folder.
//
// Media description JSON (what `kovirt insert FILE.json` takes and export writes):
//   {
//     "type": "cd-rom",            // a catalogue name: cd-rom, cd-r, cd-r74, cd-rw, dvd-rom,
//                                  // dvd-rom-dl, dvd-r, dvd-rw, dvd-rw-ro, dvd+r, dvd+r-dl,
//                                  // dvd+rw, dvd+rw-formatted, dvd+rw-formatting, dvd-ram
//     "finalized": true,           // no further session may be added (default true for ROM,
//                                  // false otherwise)
//     "mcn": "0123456789012",      // optional media catalogue number (13 digits)
//     "cdText": [                  // optional; one object per language block
//       {"language": 9, "title": ["Album", "Track 1", ...], "performer": [...],
//        "songwriter": [...], "composer": [...], "arranger": [...], "message": [...]}
//     ],
//                                  // a text that is not plain ASCII is {"hex": "436166E9"}: its
//                                  // bytes in the block's character code
//     "cdTextPacks": "hex",        // alternative (and preferred when both are given): the raw
//                                  // 18-byte packs as READ TOC 5 returns them
//     "sessions": [
//       {"format": 0,              // CD session format: 0 CD-DA/CD-ROM, 16 CD-I, 32 CD-ROM XA
//        "tracks": [
//          {"mode": "audio" | "mode1" | "mode2",
//           "pregap": 150,         // sectors of index 0 before index 1
//           "length": 4500,        // sectors from index 1
//           "isrc": "USABC0400001", "preemphasis": false, "copy": false,
//           "file": "track01.bin", // optional data, relative to the description's folder:
//           "offset": 0,           // byte offset; sectors of 2048 (mode1), 2336 (mode2)
//           "sectorSize": 2352}    // or 2352 bytes (audio, or raw data sectors)
//        ]}
//     ]
//   }
// Track starts follow from the layout: the first track's index 1 is at LBA 0, a
// later track of a session follows the previous one, a later session starts after
// the previous session's lead-out (6750 sectors for the first, 2250 after that) and
// the next lead-in (4500 sectors).
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kowdm {

enum class Profile : uint16_t {
    None = 0,
    CdRom = 0x08,
    CdR = 0x09,
    CdRw = 0x0A,
    DvdRom = 0x10,
    DvdR = 0x11,
    DvdRam = 0x12,
    DvdRwRo = 0x13,
    DvdRwSeq = 0x14,
    DvdPlusRw = 0x1A,
    DvdPlusR = 0x1B,
    DvdPlusRDl = 0x2B,
};

// One kind of medium as the catalogue knows it.
struct MediumKind {
    const char* name;
    Profile profile;
    bool cd;
    bool writeOnce;     // recordable once (CD-R, DVD±R)
    bool rewritable;
    int32_t capacity;   // user sectors of a blank disc (CD: the last possible lead-out LBA)
    int layers;
    uint8_t bookType;   // DVD physical format book type
    uint8_t atipStart[3];  // CD: ATIP lead-in start M:S:F
};

const MediumKind* findKind(const std::string& name);
const MediumKind& kindOf(Profile p, bool twoLayers = false);
std::vector<std::string> kindNames();

enum class TrackMode : uint8_t { Audio = 0, Mode1 = 1, Mode2 = 2 };

struct Track {
    int number = 1;
    int session = 1;
    TrackMode mode = TrackMode::Mode1;
    uint8_t control = 4;     // Q control nibble: 4 data, 1 pre-emphasis, 2 copy permitted
    int32_t pregap = 0;      // index 0 sectors before start
    int32_t start = 0;       // LBA of index 1
    int32_t length = 0;      // readable sectors from start
    int32_t runOut = 0;      // unreadable sectors after the data up to the next item (TAO link)
    int32_t reserved = 0;    // DVD-R/+R: reserved size, 0 when not reserved
    bool open = false;       // still being written (incremental / TAO)
    std::string isrc;
    int32_t end() const { return start + length + runOut; }
};

struct Session {
    int number = 1;
    uint8_t format = 0;      // 0x00 CD-DA/CD-ROM, 0x10 CD-I, 0x20 CD-ROM XA
    bool complete = false;   // lead-in and lead-out written
    int32_t leadOut = 0;     // LBA of the lead-out (valid once complete, and while writing the end so far)
};

class Medium {
public:
    explicit Medium(const MediumKind& kind);
    ~Medium();
    Medium(const Medium&) = delete;
    Medium& operator=(const Medium&) = delete;

    const MediumKind& kind() const { return *kind_; }
    Profile profile() const { return profile_; }
    void setProfile(Profile p) { profile_ = p; }
    bool isCd() const { return kind_->cd; }
    bool isDvd() const { return !kind_->cd; }
    bool writable() const;           // the medium type can be recorded at all
    bool randomWritable() const;     // DVD+RW, DVD-RAM, DVD-RW restricted overwrite

    // Sector store.
    bool openBacking(const std::string& path, bool truncate, std::string& error);
    int slotSize() const { return isCd() ? 2352 : 2048; }
    bool readSlots(int32_t lba, int count, int offsetInSlot, int bytesPerSlot, uint8_t* out) const;
    bool writeSlots(int32_t lba, int count, int offsetInSlot, int bytesPerSlot, const uint8_t* in);
    bool zeroRange(int32_t lba, int32_t count);  // punches holes: sectors read back as zeros
    bool flush();  // the sectors written so far reach the disk
    const std::string& backingPath() const { return backingPath_; }
    void backingRenamed(const std::string& path) { backingPath_ = path; }

    // Layout.
    std::vector<Session> sessions;
    std::vector<Track> tracks;
    bool finalized = false;          // no further session
    bool writeProtected = false;
    std::string mcn;
    std::vector<uint8_t> cdText;     // raw 18-byte packs
    int32_t capacity = 0;            // see MediumKind::capacity
    int32_t layer0Size = 0;          // DVD DL: sectors of layer 0 (the layer break)
    bool layerBreakSet = false;
    bool formatted = false;          // DVD+RW / DVD-RW restricted overwrite / DVD-RAM
    int32_t formattedSize = 0;
    int32_t highestWritten = -1;     // DVD random-access media: the last LBA written
    std::vector<uint8_t> timeStamp;  // DVD-R time stamp (SEND DVD STRUCTURE 0x0F)

    // CD sectors the host sent whole (raw writing, 2352-byte data blocks): kept byte for
    // byte, so that reads check them as a disc's would be checked instead of encoding
    // them afresh. Sorted runs [first, end) that never touch; one run per stretch
    // written, so the list stays as small as the number of tracks.
    std::vector<std::pair<int32_t, int32_t>> asWritten;
    void setAsWritten(int32_t lba, int32_t count, bool kept);
    bool keptAsWritten(int32_t lba) const;
    bool anyAsWritten(int32_t lba, int32_t count) const;

    bool blank() const { return randomWritable() ? highestWritten < 0 : tracks.empty(); }
    int bgFormat = 0;                // DVD+RW background format: 0 none, 1 incomplete, 2 running, 3 complete
    bool contentProtected = false;
    const Track* trackAt(int32_t lba) const;   // the track whose pregap..end holds lba
    const Track* trackByNumber(int n) const;
    Track* trackByNumber(int n);
    int lastTrackNumber() const { return tracks.empty() ? 0 : tracks.back().number; }
    int sessionCount() const { return static_cast<int>(sessions.size()); }
    bool lastSessionOpen() const { return !sessions.empty() && !sessions.back().complete; }
    // Where recording continues (CD: index 1 of the next track of the current or
    // the next session; DVD: the next unwritten sector), -1 when nothing more fits.
    int32_t nextWritableAddress(int32_t nextPregap = 150) const;
    int32_t freeBlocks() const;
    int32_t readableEnd() const;           // first LBA after the last readable sector
    int32_t leadInStartLba() const;        // CD: ATIP lead-in start as an LBA
    int32_t leadInLength() const;          // CD: sectors of the first lead-in
    // Closes the open session of a CD: lead-in and lead-out come into being.
    void completeSession(bool finalize);

    // Persistence in the description form (state and layout; the sectors stay in the backing file).
    nlohmann::json toJson() const;
    static std::unique_ptr<Medium> fromJson(const nlohmann::json& j, std::string& error);

private:
    const MediumKind* kind_;
    Profile profile_;
    int fd_ = -1;
    std::string backingPath_;
    int64_t fileOffset(int32_t lba) const;
};

// Session layout helpers.
int32_t cdLeadOutLength(int sessionNumber);  // 6750 for the first session, 2250 after that
constexpr int32_t kCdLeadInLength = 4500;    // lead-in of a later session
constexpr int32_t kCdLbaBase = 150;          // CD backing files start at LBA -150

// CD-Text packs: building them from texts and taking the texts back.
struct CdTextBlock {
    int language = 9;
    bool doubleByte = false;
    // per field (title, performer, songwriter, composer, arranger, message): item 0 the disc, then the tracks
    std::vector<std::string> fields[6];
};
std::vector<uint8_t> buildCdTextPacks(const std::vector<CdTextBlock>& blocks, int firstTrack, int lastTrack);
std::vector<CdTextBlock> parseCdTextPacks(std::span<const uint8_t> packs);
void sealCdTextPack(std::span<uint8_t, 18> pack);
bool cdTextPackOk(std::span<const uint8_t, 18> pack);

}  // namespace kowdm
