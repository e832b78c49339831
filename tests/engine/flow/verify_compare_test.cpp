// The verify comparisons: data runs of different sector layouts, and audio read
// back with a constant sample offset.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "flow/verify_compare.h"

namespace {

using namespace ko::flow;

TEST(VerifyCompare, DataRunsAcrossLayouts) {
    // Written as 2048-byte Mode 1 blocks, read back as 2352-byte raw sectors.
    std::vector<uint8_t> written(8 * 2048), read(8 * 2352);
    std::mt19937 rng(4);
    for (auto& b : written) b = uint8_t(rng());
    for (int i = 0; i < 8; ++i) std::copy_n(written.begin() + i * 2048, 2048, read.begin() + i * 2352 + 16);
    const SectorRun w{written.data(), 2048, 0}, r{read.data(), 2352, 16};
    EXPECT_EQ(firstMismatch(w, r, 8, 2048), -1);
    struct Case {
        size_t at;  // byte of the read run changed
        int32_t first;
    };
    const Case cases[] = {{5 * 2352 + 16, 5}, {5 * 2352 + 15, -1}, {7 * 2352 + 16 + 2047, 7}, {16, 0}};
    for (const auto& c : cases) {
        auto changed = read;
        changed[c.at] ^= 1;
        EXPECT_EQ(firstMismatch(w, SectorRun{changed.data(), 2352, 16}, 8, 2048), c.first) << c.at;
    }
    // Mode 2 written in Track At Once blocks (2332), read as 2336: 2048 bytes from byte 8.
    std::vector<uint8_t> w2(3 * 2332, 7), r2(3 * 2336, 7);
    r2[2 * 2336 + 2100] = 9;  // past the compared bytes
    EXPECT_EQ(firstMismatch(SectorRun{w2.data(), 2332, 8}, SectorRun{r2.data(), 2336, 8}, 3, 2048), -1);
    r2[1 * 2336 + 8] = 9;
    EXPECT_EQ(firstMismatch(SectorRun{w2.data(), 2332, 8}, SectorRun{r2.data(), 2336, 8}, 3, 2048), 1);
}

// A read run that is the written audio moved by `shift` bytes (the drive's
// sample offset), with its own audio around it.
std::vector<uint8_t> shifted(const std::vector<uint8_t>& stream, size_t from, int32_t count, int32_t shift) {
    return {stream.begin() + int64_t(from) + shift, stream.begin() + int64_t(from) + shift + count * 2352};
}

TEST(VerifyCompare, AudioWithASampleOffset) {
    std::mt19937 rng(8);
    std::vector<uint8_t> stream(60 * 2352);
    for (auto& b : stream) b = uint8_t(rng());
    const size_t from = 20 * 2352;
    const std::vector<uint8_t> written(stream.begin() + from, stream.begin() + from + 10 * 2352);
    struct Case {
        const char* name;
        int32_t shift;
        bool match;
    };
    const Case cases[] = {{"exact", 0, true},          {"one sample late", 4, true},  {"a few samples early", -24, true},
                          {"a sector late", 2352, true}, {"widest early", -4696, true}, {"widest late", 4696, true},
                          {"far off", 6000, false},     {"odd byte", 1, false}};
    for (const auto& c : cases) {
        AudioCompare cmp;
        EXPECT_EQ(cmp.compare(written, shifted(stream, from, 10, c.shift), 10), c.match) << c.name;
        if (c.match) {
            EXPECT_EQ(cmp.offset(), -c.shift) << c.name << ": the written byte i is read at i - shift";
        }
    }
}

TEST(VerifyCompare, AudioOffsetIsKeptAndNoiseIsTolerated) {
    std::mt19937 rng(6);
    std::vector<uint8_t> stream(40 * 2352);
    for (auto& b : stream) b = uint8_t(rng());
    AudioCompare cmp;
    const std::vector<uint8_t> w1(stream.begin() + 10 * 2352, stream.begin() + 20 * 2352);
    ASSERT_TRUE(cmp.compare(w1, shifted(stream, 10 * 2352, 10, 40), 10));
    // A later run with a few damaged bytes per sector still matches at the kept offset.
    const std::vector<uint8_t> w2(stream.begin() + 20 * 2352, stream.begin() + 30 * 2352);
    auto r2 = shifted(stream, 20 * 2352, 10, 40);
    for (int s = 0; s < 10; ++s)
        for (int k = 0; k < 100; ++k) r2[size_t(s) * 2352 + size_t(k) * 20] ^= 0x55;
    EXPECT_TRUE(cmp.compare(w2, r2, 10));
    EXPECT_EQ(cmp.offset(), -40);
    // Short runs are not compared; unrelated audio fails.
    std::vector<uint8_t> other(10 * 2352);
    for (auto& b : other) b = uint8_t(rng());
    EXPECT_TRUE(cmp.compare({w2.data(), 4 * 2352}, {other.data(), 4 * 2352}, 4));
    EXPECT_FALSE(cmp.compare(w2, other, 10));
}

}  // namespace
