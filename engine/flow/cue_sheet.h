// Session At Once: the cue sheet sent before a session's first track, its
// retry form, and the plan of the zero-filled pregap sectors the host sends
// before each track. Also the write block size every CD write mode uses.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ko::flow {

// The track and session bits these builders look at.
namespace bits {
constexpr uint32_t kTrackAudio = 0x2000u;
constexpr uint32_t kTrackMode1 = 0x4000u;
constexpr uint32_t kTrackMode2 = 0x8000u;
constexpr uint32_t kTrackPreEmphasis = 0x20000u;
constexpr uint32_t kTrackRawPq = 0x100000u;
constexpr uint32_t kTrackRawPw = 0x200000u;
constexpr uint32_t kTrackPadding = 0x400000u;
constexpr uint32_t kSessionTao = 0x1u;
constexpr uint32_t kSessionRaw = 0x4u;
constexpr uint32_t kSessionXa = 0x2000u;
}  // namespace bits

// Bytes sent per sector of a track in a session of these flags.
int32_t writeBlockBytes(uint32_t trackFlags, uint32_t sessionFlags);

struct CueTrack {
    uint32_t flags = 0;
    int32_t length = 0;  // sectors of data
    int32_t pregap = 0;  // may be negative: the pregap then overlaps the previous track's end
    std::string_view isrc;
};

struct CueSession {
    std::span<const CueTrack> tracks;
    int32_t startAddress = 0;      // next writable address (0 on a blank disc); writing starts 150 before it
    int firstTrackNumber = 1;      // disc track number of the session's first track
    std::string_view upc;          // only in the input's first session
    bool cdText = false;           // packs exist and this session gets them (the disc's first)
};

// 0 and the entries, 21 for a data track opening the session with a pregap
// above 225 sectors, 22 for tracks whose times leave 0..99:59:74 or number
// past 99.
int32_t buildCueSheet(const CueSession& session, std::vector<uint8_t>& sheet);

// The form sent again after a refusal: the lead-in (when it asked for
// CD-Text) and the lead-out take the data form of the last track. Returns
// whether the lead-in lost its CD-Text, so that no R-W lead-in is sent.
bool demoteCueSheet(std::vector<uint8_t>& sheet, uint32_t lastTrackFlags);

// One WRITE(10) of zero-filled pregap sectors.
struct PregapWrite {
    int32_t count = 0;
    int32_t blockBytes = 0;
    bool xaSubheader = false;  // each sector starts with the Form 2 subheader pattern
};

// The writes of a track's pregap in Session At Once. `previous` is the track
// before it in the session (null for the first): a data pregap above 225
// sectors after a track of another kind starts with 75 sectors in that
// track's block size, as the cue sheet gives that region its form.
std::vector<PregapWrite> planSaoPregap(const CueTrack& track, const CueTrack* previous, uint32_t sessionFlags);

// Zero sectors with the CD-ROM XA subheader pattern (file = track index,
// submode 0x60 in both copies) for a pregap write.
void fillPregapSectors(std::span<uint8_t> buffer, const PregapWrite& w, uint8_t trackIndex);

}  // namespace ko::flow
