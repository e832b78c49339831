// Encoding throughput in bytes of finished 2352-byte sectors per second. Goal:
// 1 GB/s for Mode 1 and Mode 2 Form 1 with scrambling on one core; the device
// service's encoder runs the same work as the floor.
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <vector>

#include "cd_codec.h"
#include "flow/cd_encoder.h"

namespace {

constexpr int kSectors = 64;  // one slot's worth, reused: the encoder works in place

std::vector<std::array<uint8_t, 2352>> sectors() {
    std::vector<std::array<uint8_t, 2352>> v(kSectors);
    std::mt19937 rng(1);
    for (auto& s : v)
        for (auto& b : s) b = uint8_t(rng());
    for (auto& s : v) s[18] = s[22] = 0x08;
    return v;
}

void engineEncode(benchmark::State& state, ko::flow::cd::SectorMode mode) {
    auto v = sectors();
    int32_t lba = 0;
    for (auto _ : state) {
        for (auto& s : v) {
            ko::flow::cd::encodeSector(s, lba++, mode);
            ko::flow::cd::scramble(s);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSectors * 2352);
}

void serviceEncode(benchmark::State& state, kowdm::cd::SectorMode mode) {
    auto v = sectors();
    int32_t lba = 0;
    for (auto _ : state) {
        for (auto& s : v) {
            kowdm::cd::encodeSector(s, lba++, mode);
            kowdm::cd::scramble(s);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSectors * 2352);
}

BENCHMARK_CAPTURE(engineEncode, mode1, ko::flow::cd::SectorMode::Mode1);
BENCHMARK_CAPTURE(engineEncode, mode2form1, ko::flow::cd::SectorMode::Mode2Form1);
BENCHMARK_CAPTURE(serviceEncode, mode1, kowdm::cd::SectorMode::Mode1);
BENCHMARK_CAPTURE(serviceEncode, mode2form1, kowdm::cd::SectorMode::Mode2Form1);

}  // namespace

BENCHMARK_MAIN();
