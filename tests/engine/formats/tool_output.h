// What a command-line tool prints, for the tests that check our files with
// the tools users trust.
#pragma once
#include <cstdio>
#include <string>

namespace miru::test {

// Standard output of a shell command (add 2>&1 for its errors too).
inline std::string capture(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

}  // namespace miru::test
