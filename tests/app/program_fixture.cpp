/*
 * Starts a program in a forked child and lets a test watch its output, signal it and collect its
 * exit code. The child sets up its folder, environment and output file before execv, so the test's
 * own process is not changed. Output is followed by reading that file again and again. Once wait
 * has collected the child, reaped_ keeps signal and the destructor away from the pid, which the
 * system may give to another process; until then the destructor kills and collects it.
 */
#include "program_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace miru::test {

namespace {
using Clock = std::chrono::steady_clock;
}

Program::Program(const std::string& path, const std::vector<std::string>& args, const std::string& cwd,
                 const std::string& errFile, const std::vector<std::pair<std::string, std::string>>& env)
    : errFile_(errFile) {
    pid_ = ::fork();
    if (pid_ == 0) {
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        for (const auto& [k, v] : env) {
            if (v == "<unset>") ::unsetenv(k.c_str());
            else ::setenv(k.c_str(), v.c_str(), 1);
        }
        // Opened after chdir, so errFile should be absolute, or parent and child may mean
        // different files. Standard output goes there too.
        const int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            ::dup2(fd, 2);
            ::dup2(fd, 1);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
}

Program::~Program() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string Program::errorText() const {
    std::ifstream in(errFile_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Program::waitForText(const std::string& text, int waitMs) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    while (Clock::now() < deadline) {
        if (errorText().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last look finds text that arrived during the final sleep, and makes a waitMs of 0 a
    // single check.
    return errorText().find(text) != std::string::npos;
}

int Program::wait(int waitMs) {
    if (!reaped_) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
        while (true) {
            const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                break;
            }
            if (Clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    // A child ended by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
    return -1;
}

void Program::signal(int sig) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

std::string miruPath() { return MIRU_PROGRAM_PATH; }
std::string simRobotPath() { return MIRU_SIM_ROBOT_PATH; }
std::string kovirtToolPath() { return MIRU_KOVIRT_TOOL_PATH; }

}  // namespace miru::test
