// app_startup: time from exec to the main window being mapped, for `miru` (less
// its fixed 1000 ms start-up dialog wait) and for a bare Qt Widgets window
// started the same way in the same run. Run it under a display:
//   xvfb-run -a build/default/bench/app_startup [rounds]
// Goal: miru within 1.5 times the bare window.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool windowMapped() {
    return std::system("xdotool search --onlyvisible --name '^MIRU$' >/dev/null 2>&1") == 0;
}

// Milliseconds from exec until a visible window titled MIRU exists; -1 on failure.
double timeToWindow(const std::string& program, const std::string& home) {
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("HOME", home.c_str(), 1);
        for (const char* v : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
            ::setenv(v, (home + "/" + v).c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
        ::setenv("MIRU_LOCK_SCOPE", ("bench-" + std::to_string(::getppid())).c_str(), 1);
        std::freopen("/dev/null", "w", stderr);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    double ms = -1;
    while (Clock::now() - start < std::chrono::seconds(30)) {
        if (windowMapped()) {
            ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            break;
        }
        ::usleep(5000);
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    // Wait until the window is gone before the next round.
    for (int i = 0; i < 400 && windowMapped(); ++i) ::usleep(5000);
    return ms;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    char tmpl[] = "/tmp/miru-bench-XXXXXX";
    const std::string home = ::mkdtemp(tmpl);
    std::filesystem::create_directories(home + "/run");
    std::filesystem::permissions(home + "/run", std::filesystem::perms::owner_all);
    std::vector<double> miru, bare;
    for (int i = 0; i < rounds; ++i) {
        bare.push_back(timeToWindow(MIRU_BARE_WINDOW_PATH, home));
        const double m = timeToWindow(MIRU_PROGRAM_PATH, home);
        miru.push_back(m < 0 ? m : m - 1000.0);  // the start-up dialog's fixed wait is by design
    }
    std::filesystem::remove_all(home);
    const double m = median(miru), b = median(bare);
    std::printf("bare Qt window: %.1f ms (median of %d)\n", b, rounds);
    std::printf("miru less 1000 ms: %.1f ms (median of %d)\n", m, rounds);
    if (m < 0 || b <= 0) {
        std::printf("a window did not appear\n");
        return 1;
    }
    std::printf("ratio: %.2f (goal <= 1.50)\n", m / b);
    return 0;
}
