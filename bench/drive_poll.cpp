// drive_poll: what the idle drive list costs. kowdmd hosts 32 virtual
// recorders (the engine knows 23 of them); first a bare loop in this process
// sends the list's polls itself through KoCommand (TEST UNIT READY, and GET
// EVENT STATUS NOTIFICATION where the unit is ready) to every known drive once
// per tick; then `miru` idles over the same service. Both at the 1000 ms tick
// and at the 1113 ms one of private tracking. CPU time per tick is read from
// /proc for miru and kowdmd, and from this process's clock for the bare loop.
// Run it under a display:
//   xvfb-run -a build/default/bench/drive_poll [seconds per phase, default 60]
// Goal: miru's CPU per tick within twice the bare loop's (with kowdmd's share
// counted on both sides), one command per drive per tick in either.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/core/settings.h"
#include "app_test_env.h"
#include "kokit.h"
#include "kowdm_fixture.h"
#include "program_fixture.h"

namespace {

constexpr int kRecorders = 32;

// CPU time of every thread of `pid` in nanosecond steps (the scheduler's own
// count; /proc/PID/stat has only clock ticks). Threads that end are lost from
// the sum, so the phases measure idle processes whose threads live on.
double cpuMsOf(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    double ns = 0;
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream in(t.path() / "schedstat");
        unsigned long long onCpu = 0;
        if (in >> onCpu) ns += double(onCpu);
    }
    return ns / 1e6;
}

double selfCpuMs() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

int64_t monoMs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void sleepUntilMs(int64_t at) {
    timespec t{time_t(at / 1000), long(at % 1000) * 1000000L};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

struct Phase {
    double ownMsPerTick = 0;      // the poller: this process or miru
    double serviceMsPerTick = 0;  // kowdmd over the same ticks
    double commandsPerDrive = 0;  // per tick, where counted
    int drives = 0;
};

// The same polls as the drive list's, from a plain loop.
Phase bareLoop(pid_t service, int intervalMs, int seconds) {
    Phase p;
    int32_t count = 0;
    std::vector<char> names(KO_DRIVE_NAME_LIST_SIZE, '\0');
    if (KoScanDrives(&count, names.data()) > 1) return p;
    std::vector<std::string> drives;
    for (std::size_t at = 0; at < names.size() && names[at];) {
        drives.emplace_back(&names[at]);
        at += drives.back().size() + 1;
    }
    p.drives = int(drives.size());
    const int ticks = std::max(1, seconds * 1000 / intervalMs);
    const uint8_t tur[6] = {};
    const uint8_t gesn[10] = {0x4A, 0x01, 0, 0, 0x10, 0, 0, 0, 8, 0};
    uint8_t reply[8];
    long commands = 0;
    const double own0 = selfCpuMs(), svc0 = cpuMsOf(service);
    int64_t next = monoMs();
    for (int t = 0; t < ticks; ++t) {
        for (const std::string& d : drives) {
            ++commands;
            if (KoCommand(d.c_str(), tur, 6, KO_DIR_NONE, nullptr, 0, 5) == 0) {
                ++commands;
                KoCommand(d.c_str(), gesn, 10, KO_DIR_IN, reply, sizeof reply, 5);
            }
        }
        next += intervalMs;
        sleepUntilMs(next);
    }
    p.ownMsPerTick = (selfCpuMs() - own0) / ticks;
    p.serviceMsPerTick = (cpuMsOf(service) - svc0) / ticks;
    p.commandsPerDrive = drives.empty() ? 0 : double(commands) / double(ticks) / double(drives.size());
    return p;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

Phase idleProgram(miru::test::KowdmService& service, bool privateTracking, int seconds) {
    Phase p;
    miru::test::PrivateHome home;
    miru::core::SettingsStore store(home.path("config/VelmarTechnology/Kiwa2"));
    miru::core::SettingsRecord record{};
    miru::core::setDefaults(record);
    record.privateTracking = privateTracking ? 1 : 0;
    record.trackingInterval = 1113;
    if (!store.save(record)) return p;
    const int intervalMs = privateTracking ? 1113 : 1000;
    ::setenv("MIRU_LOCK_SCOPE", ("drive-poll-" + std::to_string(::getpid())).c_str(), 1);
    miru::test::Program miru(MIRU_PROGRAM_PATH, {}, home.root(), home.path("miru.err"),
                             {{"KOWDM_DEVICE", service.socketPath()}});
    if (!miru.waitForText("miru: drive list: ", 30000)) return p;
    // Settled: every row read once, then a few quiet ticks.
    const std::string text = miru.errorText();
    const auto at = text.find("miru: drive list: ");
    p.drives = std::atoi(text.c_str() + at + 18);
    for (int i = 0; i < 300 && occurrences(miru.errorText(), "miru: drive row ") < std::size_t(p.drives); ++i) ::usleep(50000);
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * intervalMs));
    const int ticks = std::max(1, seconds * 1000 / intervalMs);
    const double own0 = cpuMsOf(miru.pid()), svc0 = cpuMsOf(service.pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(ticks) * intervalMs));
    p.ownMsPerTick = (cpuMsOf(miru.pid()) - own0) / ticks;
    p.serviceMsPerTick = (cpuMsOf(service.pid()) - svc0) / ticks;
    miru.signal(SIGTERM);
    miru.wait(30000);
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 60;
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "drive_poll: needs a display (run it under xvfb-run -a)\n");
        return 2;
    }
    nlohmann::json drives = nlohmann::json::array();
    for (int i = 0; i < kRecorders; ++i) drives.push_back(nlohmann::json::object());
    miru::test::KowdmService service(nlohmann::json{{"drives", drives}});
    ::setenv("KOWDM_DEVICE", service.socketPath().c_str(), 1);
    if (KoInit(KO_TRANSPORT_WDM, nullptr) != 0) {
        std::fprintf(stderr, "drive_poll: the engine did not start\n");
        return 1;
    }
    int failures = 0;
    std::printf("kowdmd with %d recorders, %d s per phase\n", kRecorders, seconds);
    for (const bool priv : {false, true}) {
        const int interval = priv ? 1113 : 1000;
        const Phase bare = bareLoop(service.pid(), interval, seconds);
        const Phase app = idleProgram(service, priv, seconds);
        if (bare.drives == 0 || app.drives == 0) {
            std::printf("%d ms: a phase found no drives (bare %d, miru %d)\n", interval, bare.drives, app.drives);
            ++failures;
            continue;
        }
        const double bareTotal = bare.ownMsPerTick + bare.serviceMsPerTick;
        const double appTotal = app.ownMsPerTick + app.serviceMsPerTick;
        std::printf("%d ms tick, %d drives listed (bare loop %d):\n", interval, app.drives, bare.drives);
        std::printf("  bare KoCommand loop: %.3f ms CPU/tick, kowdmd %.3f ms/tick, %.2f commands/drive/tick\n",
                    bare.ownMsPerTick, bare.serviceMsPerTick, bare.commandsPerDrive);
        std::printf("  miru idle:           %.3f ms CPU/tick, kowdmd %.3f ms/tick\n", app.ownMsPerTick,
                    app.serviceMsPerTick);
        std::printf("  ratio miru/bare: %.2f (with kowdmd: %.2f; goal <= 2.00)\n",
                    bare.ownMsPerTick > 0 ? app.ownMsPerTick / bare.ownMsPerTick : 0.0,
                    bareTotal > 0 ? appTotal / bareTotal : 0.0);
    }
    KoTerminate();
    return failures ? 1 : 0;
}
