// DVD-Video and DVD-Audio placement: players find the files of VIDEO_TS and
// AUDIO_TS through the sector addresses inside the IFO files, not through the
// file system, so those files must lie exactly where the IFOs say. Also the
// layer break of a two-layer disc at a cell boundary of the video.
//
// Every number read from an IFO is outside input: addresses are checked
// against the file sizes, each other and the largest DVD before anything is
// placed, and a table is only read inside the bytes that were read.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ko::fs {

struct Volume;

// No DVD holds more sectors than a DVD+R DL: a placement reaching past them
// comes from a broken IFO.
constexpr uint64_t kDvdMaxSectors = 4173824;
// The largest IFO the layer break reads whole; real ones are far smaller.
constexpr uint64_t kMaxIfoBytes = 8u << 20;

enum class DvdZone : uint8_t { kVideo, kAudio };

// What the placement sees of a tree: the files of VIDEO_TS and AUDIO_TS by
// name, looked up without regard to case.
class DvdFiles {
public:
    virtual ~DvdFiles() = default;
    // The file's size in bytes; false when the folder holds no such file the
    // placement may use.
    virtual bool find(DvdZone zone, std::string_view name, uint64_t* bytes) = 0;
    // Up to `count` bytes at `offset` into p; *got is short at the file's end.
    // 0, or the failure of opening or reading.
    virtual int32_t read(DvdZone zone, std::string_view name, uint64_t offset, uint8_t* p, std::size_t count,
                         std::size_t* got) = 0;
};

struct DvdPlacement {
    DvdZone zone;
    std::string name;
    uint64_t lba;      // relative to the data area
    uint64_t sectors;
};

// Where every file of the sets must lie, shifted by padSectors: 0 with the
// plan in address order, or 202 (a required file missing, no title set) or 30
// (an IFO that cannot be read or whose numbers do not fit together), the plan
// then empty.
int32_t planDvdPlacement(DvdFiles& files, uint32_t padSectors, std::vector<DvdPlacement>& plan);

// The cell of one title set's IFO that holds the target sector. ifoLba is the
// IFO's absolute address; half is half the image's end. 0 with *found false
// when the title set lies beyond the target or no cell holds it, with *found
// true and *brk the break (0 when it would come before half); 30 when the
// IFO's tables lie outside its bytes.
int32_t cellBreak(std::span<const uint8_t> ifo, uint64_t ifoLba, uint64_t target, uint64_t half, uint64_t* brk,
                  bool* found);

// The layer break of an image ending at `end` (an absolute address) on a disc
// of `capacity` sectors whose drive takes no layer 0 below `minimum`.
// ifoLba[n] is the absolute address of title set n's IFO (0: none). 0 with
// *brk, 202 when there is no valid break, 30 when an IFO cannot be read.
int32_t findLayerBreak(DvdFiles& files, const std::array<uint64_t, 100>& ifoLba, uint64_t capacity, uint64_t end,
                       uint64_t minimum, uint32_t* brk);

// On a volume: forgets the previous placement, then places the sets (all or
// nothing) by marking the nodes placed at their relative addresses. The
// result is what KoFSCompute reports through dvdOrdered.
int32_t placeDvdVideo(Volume& v, uint32_t padSectors);
void clearDvdPlacement(Volume& v);

// The layer break of a computed volume (placed by placeDvdVideo): 0 with
// *brk, else 202 or 30.
int32_t volumeLayerBreak(Volume& v, uint64_t capacity, uint64_t minimum, uint32_t* brk);

}  // namespace ko::fs
