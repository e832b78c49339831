// Output of the tools users trust, for tests that judge what the engine made.
// Header-only, so suites that do not link the service fixture can use it too.
#pragma once
#include <cstdio>
#include <string>

namespace miru::test {

// Runs a shell command (the image tools users trust) and keeps all it printed,
// standard error included.
inline std::string shell(const std::string& cmd) {
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace miru::test
