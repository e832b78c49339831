// The verify pass's comparisons: data sectors byte for byte over their user
// data, audio sectors allowing the constant sample offset many drives read
// audio with.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace ko::flow {

// A run of sectors laid out `stride` bytes apart; `offset` is where the
// compared bytes start in each.
struct SectorRun {
    const uint8_t* data = nullptr;
    size_t stride = 0;
    size_t offset = 0;
};

// Index of the first of `count` sectors whose `bytes` differ, or -1.
int32_t firstMismatch(const SectorRun& written, const SectorRun& read, int32_t count, size_t bytes);

// Audio runs of 2352-byte sectors. Sectors 2..count-3 are compared at the
// offset kept from earlier runs (in bytes, added to the read position); a
// sector with 150 or more differing bytes starts a search of offsets from
// -4696 to +4650 bytes in steps of a sample pair's half (2 bytes) for one
// with fewer than 50, first moving the read side, then the written side.
class AudioCompare {
public:
    static constexpr int32_t kSector = 2352;
    static constexpr int32_t kSearchLow = -4696;
    static constexpr int32_t kSearchHigh = 4650;
    static constexpr int32_t kKeepBelow = 150;
    static constexpr int32_t kFindBelow = 50;

    // True when every compared sector matches; runs of 4 sectors or fewer
    // are not compared. Both spans hold count * 2352 bytes.
    bool compare(std::span<const uint8_t> written, std::span<const uint8_t> read, int32_t count);
    int32_t offset() const { return offset_; }

private:
    int32_t offset_ = 0;
};

}  // namespace ko::flow
