// Runs a program of the service family and keeps what it printed.
#pragma once
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

struct Outcome {
    int exitCode = -1;
    std::string out;  // stdout and stderr together
    int lines() const {
        int n = 0;
        for (char c : out) n += c == '\n';
        return n;
    }
};

inline Outcome runCommand(const std::string& command) {
    Outcome r;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    std::array<char, 512> buf;
    while (fgets(buf.data(), int(buf.size()), p)) r.out += buf.data();
    const int status = ::pclose(p);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}
