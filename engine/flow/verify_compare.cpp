/*
 * Compares written sectors with those read back, either byte for byte or, for audio, allowing a
 * constant shift between the two. The audio comparison keeps the last shift that matched in
 * offset_, so later sectors and later calls try it first and search only when it no longer fits.
 */
#include "flow/verify_compare.h"

#include <cstring>

namespace ko::flow {
namespace {

// Differing bytes of two 2352-byte windows, stopping once `limit` is reached.
int32_t differences(const uint8_t* a, const uint8_t* b, int32_t limit) {
    // The result can pass the limit by up to 7, as whole 8-byte steps are counted; callers should
    // only test whether it is below.
    int32_t n = 0;
    for (int32_t i = 0; i < AudioCompare::kSector; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        uint64_t d = x ^ y;
        if (!d) continue;
        for (; d; d >>= 8) n += (d & 0xFF) != 0;
        if (n >= limit) return n;
    }
    return n;
}

}  // namespace

int32_t firstMismatch(const SectorRun& written, const SectorRun& read, int32_t count, size_t bytes) {
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t* w = written.data + size_t(i) * written.stride + written.offset;
        const uint8_t* r = read.data + size_t(i) * read.stride + read.offset;
        if (std::memcmp(w, r, bytes) != 0) return i;
    }
    // Also reached when count is zero or negative.
    return -1;
}

bool AudioCompare::compare(std::span<const uint8_t> written, std::span<const uint8_t> read, int32_t count) {
    if (count <= 4 || written.size() < size_t(count) * kSector || read.size() < size_t(count) * kSector) return true;
    // Sectors 2..count-3 leave two sectors on each side, more than the widest
    // offset, so every window stays inside both runs.
    for (int32_t s = 2; s <= count - 3; ++s) {
        const uint8_t* w = written.data() + size_t(s) * kSector;
        const uint8_t* r = read.data() + size_t(s) * kSector;
        if (differences(w, r + offset_, kKeepBelow) < kKeepBelow) continue;
        bool found = false;
        // The first shift under the threshold wins, not the best one.
        for (int32_t o = kSearchLow; o <= kSearchHigh && !found; o += 2)
            if (differences(w, r + o, kFindBelow) < kFindBelow) offset_ = o, found = true;
        // Moving the written window forward by o equals moving the read window back, hence the
        // negative offset.
        for (int32_t o = kSearchLow; o <= kSearchHigh && !found; o += 2)
            if (differences(w + o, r, kFindBelow) < kFindBelow) offset_ = -o, found = true;
        if (!found) return false;
    }
    return true;
}

}  // namespace ko::flow
