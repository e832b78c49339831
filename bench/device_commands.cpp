// Commands through the engine's own transport 11 client: WRITE(10) and READ(10)
// of 64 KiB to a virtual recorder, one at a time and from four threads at once
// (to four recorders), and a command without data for the bare round trip.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kokit.h"
#include "kowdm_fixture.h"

namespace {

constexpr uint32_t kSectors = 32;
constexpr uint32_t kBytes = kSectors * 2048;
// 256 MiB in 2048-byte sectors is 131072, a multiple of kSectors, so run() wraps to exactly 0
// after 4096 commands and no transfer crosses the end of the region.
constexpr uint32_t kRegion = 256u * 1024u * 1024u / 2048u;
constexpr int kDrives = 4;

struct Setup {
    miru::test::KowdmService service{nlohmann::json{
        {"drives", nlohmann::json::array({nlohmann::json::object(), nlohmann::json::object(),
                                          nlohmann::json::object(), nlohmann::json::object()})}}};
    // Empty means the set-up reported no failure. The benchmarks test it before sending anything
    // and skip with this text otherwise.
    std::string problem;
    Setup() {
        // The service member is built before this body runs, so its socket path exists here. The
        // variable has to be set before KoInit starts the engine.
        setenv("KOWDM_DEVICE", service.socketPath().c_str(), 1);
        if (KoInit(KO_TRANSPORT_WDM, nullptr) != 0) problem = "the engine did not start";
        for (int d = 0; d < kDrives; ++d) {
            auto reply =
                service.control({{"op", "insert"}, {"drive", d}, {"medium", "blank:DVD-RAM"}});
            if (!reply.value("ok", false)) problem = "no DVD-RAM medium: " + reply.dump();
            std::string name = "@" + std::to_string(100 + d) + ":0:0";
            const uint8_t tur[6] = {};
            // Polls the drive with an all-zero command until it returns 0: at most 400 tries with
            // 10 ms pauses, about 4 s plus the commands' own time.
            for (int i = 0; i < 400; ++i) {
                if (KoCommand(name.c_str(), tur, 6, KO_DIR_NONE, nullptr, 0, 5) == 0) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
};

Setup& setup() {
    // Built on first use and shared by all benchmarks. Threads arriving together wait until the
    // one construction is finished.
    static Setup s;
    return s;
}

// The address goes in big-endian: lba 0x00012340 gives bytes 2 to 5 as 00 01 23 40. The sector
// count fills only the low length byte, so kSectors must stay below 256.
void cdb10(uint8_t* c, uint8_t op, uint32_t lba) {
    std::memset(c, 0, 10);
    c[0] = op;
    c[2] = uint8_t(lba >> 24);
    c[3] = uint8_t(lba >> 16);
    c[4] = uint8_t(lba >> 8);
    c[5] = uint8_t(lba);
    c[8] = kSectors;
}

void run(benchmark::State& state, uint8_t op, int32_t direction) {
    Setup& s = setup();
    if (!s.problem.empty()) {
        state.SkipWithError(s.problem.c_str());
        return;
    }
    // With kDrives threads each one gets its own recorder, so they don't compete for a drive.
    int drive = state.thread_index() % kDrives;
    std::string name = "@" + std::to_string(100 + drive) + ":0:0";
    std::vector<uint8_t> buffer(kBytes, 0x5A);
    uint32_t lba = 0;
    int failures = 0;
    uint8_t c[10];
    for (auto _ : state) {
        cdb10(c, op, lba);
        if (KoCommand(name.c_str(), c, 10, direction, buffer.data(), kBytes, 30) != 0) ++failures;
        lba = (lba + kSectors) % kRegion;
    }
    // Refused commands count here too, so read the rate together with the "refused" counter.
    state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
    state.counters["refused"] = failures;
}

void BM_KoCommandWrite10(benchmark::State& state) {
    run(state, 0x2A, KO_DIR_OUT);
}
void BM_KoCommandRead10(benchmark::State& state) {
    run(state, 0x28, KO_DIR_IN);
}

void BM_KoCommandTestUnitReady(benchmark::State& state) {
    Setup& s = setup();
    if (!s.problem.empty()) {
        state.SkipWithError(s.problem.c_str());
        return;
    }
    const uint8_t tur[6] = {};
    for (auto _ : state) KoCommand("@100:0:0", tur, 6, KO_DIR_NONE, nullptr, 0, 5);
}

// Wall time is used because the calling thread spends much of a command waiting for the reply,
// which CPU time would leave out.
BENCHMARK(BM_KoCommandTestUnitReady)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_KoCommandWrite10)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_KoCommandRead10)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_KoCommandWrite10)->UseRealTime()->MinTime(2.0)->Threads(kDrives);
BENCHMARK(BM_KoCommandRead10)->UseRealTime()->MinTime(2.0)->Threads(kDrives);

}  // namespace

BENCHMARK_MAIN();
