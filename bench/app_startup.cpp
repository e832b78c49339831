// app_startup: time from exec to the main window being mapped, and to its
// drive list filled (every row read once), for `miru` over kowdmd with 2 and
// with 32 recorders (the engine lists 23), against a bare Qt Widgets window
// started the same way in the same run. miru's times are less its fixed
// 1000 ms start-up dialog wait, which is by design. Run it under a display:
//   xvfb-run -a build/default/bench/app_startup [rounds, default 5]
// Goal: mapped within 1.5 times the bare window.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app_test_env.h"
#include "kowdm_fixture.h"
#include "program_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

bool windowMapped() {
    return std::system("xdotool search --onlyvisible --name '^MIRU$' >/dev/null 2>&1") == 0;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct Times {
    double mapped = -1, filled = -1;  // ms from exec; -1: not seen
};

double since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// One start: until the window is mapped and, with `drives` > 0, until the
// drive list shows that many rows read.
Times startOnce(const std::string& program, const std::string& socket, int drives) {
    miru::test::PrivateHome home;
    ::setenv("MIRU_LOCK_SCOPE", ("bench-" + std::to_string(::getpid())).c_str(), 1);
    Times t;
    const auto start = Clock::now();
    miru::test::Program p(program, {}, home.root(), home.path("err"), {{"KOWDM_DEVICE", socket}});
    while (since(start) < 30000 && (t.mapped < 0 || (drives > 0 && t.filled < 0))) {
        if (t.mapped < 0 && windowMapped()) t.mapped = since(start);
        if (drives > 0 && t.filled < 0) {
            const std::string err = p.errorText();
            const std::string list = "miru: drive list: " + std::to_string(drives) + " drives";
            const auto at = err.find(list);
            if (at != std::string::npos && occurrences(err.substr(at), "miru: drive row ") >= std::size_t(drives))
                t.filled = since(start);
        }
        ::usleep(5000);
    }
    if (std::getenv("APP_STARTUP_DEBUG")) std::fprintf(stderr, "mapped %.1f filled %.1f\n", t.mapped, t.filled);
    p.signal(SIGTERM);
    p.wait(30000);
    // The window is gone before the next round.
    for (int i = 0; i < 400 && windowMapped(); ++i) ::usleep(5000);
    return t;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() || v[v.size() / 2] < 0 ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "app_startup: needs a display (run it under xvfb-run -a)\n");
        return 2;
    }
    nlohmann::json many = nlohmann::json::array();
    for (int i = 0; i < 32; ++i) many.push_back(nlohmann::json::object());
    miru::test::KowdmService two;
    miru::test::KowdmService full(nlohmann::json{{"drives", many}});
    struct Series {
        const char* name;
        const miru::test::KowdmService* service;
        int drives;
        std::vector<double> mapped, filled;
    } series[] = {{"bare Qt window", nullptr, 0, {}, {}},
                  {"miru, 2 recorders", &two, 2, {}, {}},
                  {"miru, 32 recorders (23 listed)", &full, 23, {}, {}}};
    for (int r = 0; r < rounds; ++r) {
        for (Series& s : series) {
            const Times t = startOnce(s.service ? MIRU_PROGRAM_PATH : MIRU_BARE_WINDOW_PATH,
                                      s.service ? s.service->socketPath() : two.socketPath(), s.drives);
            const double fixed = s.service ? 1000.0 : 0.0;
            s.mapped.push_back(t.mapped < 0 ? -1 : t.mapped - fixed);
            // The list may be read before the window shows: filled is when both are done.
            if (s.service) s.filled.push_back(t.filled < 0 || t.mapped < 0 ? -1 : std::max(t.filled, t.mapped) - fixed);
        }
    }
    const double bare = median(series[0].mapped);
    std::printf("bare Qt window: mapped %.1f ms (median of %d)\n", bare, rounds);
    int failures = bare <= 0;
    for (std::size_t i = 1; i < std::size(series); ++i) {
        const double m = median(series[i].mapped), f = median(series[i].filled);
        std::printf("%s, less 1000 ms: mapped %.1f ms, list filled %.1f ms; mapped ratio %.2f (goal <= 1.50)\n",
                    series[i].name, m, f, bare > 0 && m > 0 ? m / bare : 0.0);
        if (m < 0 || f < 0) ++failures;
    }
    if (failures) std::printf("a window or a filled list did not appear\n");
    return failures ? 1 : 0;
}
