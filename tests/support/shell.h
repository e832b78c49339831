// Running a command and keeping its output: the one way the suites run the
// tools users trust and our own programs. Header-only, so suites that do not
// link the service fixture can use it too.
#pragma once
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace miru::test {

// What a command printed and how it ended.
struct ShellOutcome {
    bool started = false;  // the shell could be started at all
    int exitCode = -1;     // -1 when it could not start or did not exit on its own
    std::string out;
    int lines() const {
        int n = 0;
        for (char c : out) n += c == '\n';
        return n;
    }
};

// Runs a shell command and keeps everything it printed on the given streams
// ("2>&1" for standard error too, "" for standard output alone).
inline ShellOutcome shellRun(const std::string& cmd, const char* redirect = " 2>&1") {
    ShellOutcome r;
    FILE* p = ::popen((cmd + redirect).c_str(), "r");
    if (!p) return r;
    r.started = true;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int status = ::pclose(p);
    r.exitCode = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// All a command printed, standard error included.
inline std::string shell(const std::string& cmd) { return shellRun(cmd).out; }

// Standard output alone, for output that is read as data.
inline std::string shellStdout(const std::string& cmd) { return shellRun(cmd, "").out; }

// A command's exit code, its output going where the test's own goes (into the
// test log), for tools whose output is not read. -1 as in ShellOutcome.
inline int shellExit(const std::string& cmd) {
    const int status = std::system(cmd.c_str());
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `s` as one word of a shell command, whatever it holds.
inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace miru::test
