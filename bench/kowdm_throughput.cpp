// Sustained data throughput through the device service's socket: WRITE(10)
// with 64 KiB commands to a virtual recorder and reading it back with READ(10)
// and READ(12), one command at a time as a recording job sends them. The
// client keeps its buffers across commands, so the figures are the service's.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kowdm_fixture.h"

namespace {

constexpr uint32_t kSectors = 32;  // 64 KiB of 2048-byte sectors
constexpr uint32_t kBytes = kSectors * 2048;
constexpr uint32_t kRegion = 512u * 1024u * 1024u / 2048u;  // the written area, cycled through

void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t getLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool full(int fd, uint8_t* p, size_t n, bool out) {
    while (n) {
        const ssize_t r = out ? ::send(fd, p, n, MSG_NOSIGNAL) : ::recv(fd, p, n, MSG_WAITALL);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// A lean client: one request in flight, buffers reused.
class Lane {
public:
    explicit Lane(const std::string& socket) : client_(socket), request_(20 + 69 + kBytes), reply_(20 + 69 + kBytes) {}

    // Sends one command with the CDB; data out from request_, data in into reply_. Returns
    // the record status (0 good) or -1 when the exchange failed.
    int command(std::span<const uint8_t> cdb, int direction, uint32_t length, uint8_t bus = 100) {
        uint8_t* h = request_.data();
        const uint32_t in = 69 + (direction == 0 ? length : 0);
        putLe32(h, 0x44574F4B);
        putLe32(h + 4, ++id_);
        putLe32(h + 8, 0x22200B);
        putLe32(h + 12, in);
        putLe32(h + 16, 69 + (direction == 1 ? length : 0));
        uint8_t* rec = h + 20;
        std::memset(rec, 0, 69);
        rec[0] = bus;
        putLe32(rec + 3, 30000);
        rec[7] = uint8_t(cdb.size());
        std::memcpy(rec + 8, cdb.data(), cdb.size());
        rec[24] = uint8_t(direction);
        putLe32(rec + 25, length);
        if (!full(client_.fd(), request_.data(), 20 + in, true)) return -1;
        if (!full(client_.fd(), reply_.data(), 20, false)) return -1;
        const uint32_t outLength = getLe32(reply_.data() + 16);
        if (getLe32(reply_.data() + 12) != 0 || outLength > reply_.size() - 20) return -1;
        if (!full(client_.fd(), reply_.data() + 20, outLength, false)) return -1;
        return int(getLe32(reply_.data() + 20 + 33));
    }
    uint8_t* dataOut() { return request_.data() + 20 + 69; }
    const uint8_t* sense() const { return reply_.data() + 20 + 37; }

private:
    miru::test::KowdmClient client_;
    std::vector<uint8_t> request_, reply_;
    uint32_t id_ = 0;
};

void cdb10(uint8_t* c, uint8_t op, uint32_t lba, uint16_t count) {
    std::memset(c, 0, 10);
    c[0] = op;
    c[2] = uint8_t(lba >> 24);
    c[3] = uint8_t(lba >> 16);
    c[4] = uint8_t(lba >> 8);
    c[5] = uint8_t(lba);
    c[7] = uint8_t(count >> 8);
    c[8] = uint8_t(count);
}

// One service with a random-access medium, shared by the benchmarks of this run.
struct Setup {
    miru::test::KowdmService service{nlohmann::json{
        {"drives", nlohmann::json::array({nlohmann::json::object(), nlohmann::json::object()})}}};
    std::string problem;
    Setup() {
        for (int drive = 0; drive < 2; ++drive) {
            auto reply = service.control({{"op", "insert"}, {"drive", drive}, {"medium", "blank:DVD-RAM"}});
            if (!reply.value("ok", false)) problem = "no DVD-RAM medium: " + reply.dump();
            // Wait through the becoming-ready time and the unit attention of the medium change.
            std::vector<uint8_t> none;
            for (int i = 0; i < 400; ++i) {
                if (service.execute(100 + drive, 0, 0, {0, 0, 0, 0, 0, 0}, miru::test::kNoData, none).good()) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void run(benchmark::State& state, uint8_t op, int direction) {
    Setup& s = setup();
    // With several benchmark threads each one streams to a recorder of its own.
    const uint8_t bus = uint8_t(100 + state.thread_index() % 2);
    Lane lane(s.service.socketPath());
    std::memset(lane.dataOut(), 0x5A, kBytes);
    uint32_t lba = 0;
    uint8_t cdb[12];
    int failures = 0;
    for (auto _ : state) {
        if (op == 0xA8) {
            std::memset(cdb, 0, 12);
            cdb[0] = op;
            cdb[2] = uint8_t(lba >> 24);
            cdb[3] = uint8_t(lba >> 16);
            cdb[4] = uint8_t(lba >> 8);
            cdb[5] = uint8_t(lba);
            cdb[9] = kSectors;
        } else {
            cdb10(cdb, op, lba, kSectors);
        }
        const int status = lane.command(std::span<const uint8_t>(cdb, op == 0xA8 ? 12 : 10), direction, kBytes, bus);
        if (status < 0) {
            state.SkipWithError("the service closed the connection");
            break;
        }
        if (status != 0) ++failures;
        lba = (lba + kSectors) % kRegion;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
    state.counters["refused"] = failures;
    if (!s.problem.empty()) state.SkipWithError(s.problem.c_str());
}

// Fills the region once so that the reads find recorded sectors.
void BM_Write10(benchmark::State& state) { run(state, 0x2A, 0); }
void BM_Read10(benchmark::State& state) { run(state, 0x28, 1); }
void BM_Read12(benchmark::State& state) { run(state, 0xA8, 1); }

// The socket path alone: 64 KiB out with an operation code the drive refuses at once.
void BM_TransportOnly(benchmark::State& state) { run(state, 0xFF, 0); }

BENCHMARK(BM_TransportOnly)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Write10)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Read10)->UseRealTime()->MinTime(2.0);
// Two recorders burning at once: the figure is the sum of both streams.
BENCHMARK(BM_Write10)->Name("BM_Write10TwoRecorders")->Threads(2)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Read12)->UseRealTime()->MinTime(2.0);

}  // namespace

// The console report, counting the runs that ended in an error: a benchmark that could
// not measure must not look like one that did.
class CountingReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) errors += run.error_occurred ? 1 : 0;
        ConsoleReporter::ReportRuns(runs);
    }
    int errors = 0;
};

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    CountingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.errors > 0) {
        std::fprintf(stderr, "kowdm_throughput: %d benchmark(s) ended in an error\n", reporter.errors);
        return 1;
    }
    return 0;
}
