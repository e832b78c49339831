// Runs the program `miru` as a user would: its own process with a private
// HOME and XDG folders, its standard error in a file the test reads, and the
// display the suite runs under (xvfb-run).
#pragma once
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "shell.h"

namespace miru::test {

class Program {
public:
    // Starts `path` with `args` in `cwd`; `env` entries are set for the child only.
    Program(const std::string& path, const std::vector<std::string>& args, const std::string& cwd,
            const std::string& errFile, const std::vector<std::pair<std::string, std::string>>& env = {});
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    // True when a line containing `text` appeared on standard error within waitMs.
    bool waitForText(const std::string& text, int waitMs = 30000) const;
    std::string errorText() const;
    // The exit code (or 128 + signal); -1 when it did not end within waitMs.
    int wait(int waitMs = 30000);
    void signal(int sig);

private:
    pid_t pid_ = -1;
    std::string errFile_;
    int status_ = -1;
    bool reaped_ = false;
};

// The suites' short form of shellRun: the exit code, and in `output` all the
// command printed, standard error included.
inline int runShell(const std::string& command, std::string* output = nullptr) {
    ShellOutcome r = shellRun(command);
    if (output) *output = std::move(r.out);
    return r.exitCode;
}

std::string miruPath();
std::string simRobotPath();
std::string kovirtToolPath();

}  // namespace miru::test
