// The tree side of data discs: inserting many entries and laying them out.
// Goals: KoFSCompute for 200,000 files in 1,000 folders under a second, and
// one folder of 100,000 files built without quadratic insertion.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "kokit.h"

namespace {

struct Engine {
    Engine() {
        if (KoInit(KO_TRANSPORT_SPTI, nullptr) != 0) KoInit(KO_TRANSPORT_ASPI, nullptr);
    }
    ~Engine() { KoTerminate(); }
};

void fill(KoFSHandle fs, int folders, int perFolder) {
    char path[96];
    for (int d = 0; d < folders; ++d)
        for (int f = 0; f < perFolder; ++f) {
            std::snprintf(path, sizeof path, "\\folder %04d\\file number %06d.dat", d, f);
            KoFSNewFile(fs, path, "/nonexistent/source", 1700000000, 1700000000, 0, 100, 0, 0, nullptr);
        }
}

void BM_ComputeTree2(benchmark::State& state) {
    Engine engine;
    KoFSHandle fs = 0;
    KoFSInit(&fs);
    fill(fs, 1000, 200);
    for (auto _ : state) {
        int32_t r = KoFSCompute(fs, 0, KO_FS_ISO_LEVEL1 | KO_FS_JOLIET_LONG | KO_FS_PAD_END, nullptr, 0);
        if (r != 0) state.SkipWithError("compute failed");
    }
    KoFSEnd(fs);
}
BENCHMARK(BM_ComputeTree2)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BuildOneFolder100k(benchmark::State& state) {
    Engine engine;
    for (auto _ : state) {
        KoFSHandle fs = 0;
        KoFSInit(&fs);
        fill(fs, 1, 100000);
        state.PauseTiming();
        KoFSEnd(fs);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BuildOneFolder100k)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
