// kowdmd: the device service. Serves virtual recorders and the user's real
// optical drives on a Unix-domain socket (see protocol/wire.h).
#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <CLI/CLI.hpp>

#include "json_limits.h"
#include "miru/platform/device_service.h"
#include "miru/platform/files.h"
#include "server.h"
#include "service.h"

namespace {

std::string defaultStateDir() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state) return std::string(state) + "/kowdm";
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/state/kowdm";
    return "/tmp/kowdm-state-" + std::to_string(::getuid());
}

int fail(const std::string& message) {
    std::fprintf(stderr, "kowdmd: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"kowdmd: the device service with virtual CD/DVD recorders"};
    std::string socketPath = miru::platform::deviceServiceSocketPath();
    std::string stateDir = defaultStateDir();
    std::string configPath;
    std::string pidFile;
    bool daemonize = false;
    app.add_option("--socket", socketPath, "socket path (default $KOWDM_DEVICE, else $XDG_RUNTIME_DIR/kowdm/KoWDMDevice0, else /tmp/kowdm-UID/KoWDMDevice0)");
    app.add_option("--state", stateDir, "folder where the virtual media persist");
    app.add_option("--config", configPath, "JSON configuration: {\"drives\": [{...}, ...]}");
    app.add_flag("--daemon,-d", daemonize, "run in the background");
    app.add_option("--pid-file", pidFile, "write the service's process id here while it runs");
    CLI11_PARSE(app, argc, argv);

    // The daemon leaves its starting folder, so every path is fixed now.
    {
        std::error_code ec;
        for (std::string* path : {&socketPath, &stateDir, &pidFile}) {
            if (!path->empty()) *path = std::filesystem::absolute(*path, ec).lexically_normal().string();
        }
    }

    nlohmann::json config = nlohmann::json::object();
    if (!configPath.empty()) {
        const auto text = miru::platform::readWholeFile(configPath, kowdm::wire::kMaxDescriptionBytes);
        if (!text) return fail("cannot read the configuration " + configPath + " (a regular file is needed)");
        if (!kowdm::wire::jsonDepthWithin(text->data(), text->size()))
            return fail("the configuration " + configPath + " is nested too deeply");
        config = nlohmann::json::parse(*text, nullptr, false);
        if (config.is_discarded() || !config.is_object()) return fail("the configuration " + configPath + " is not a JSON object");
    }

    // Signals arrive through a descriptor, so no thread is ever interrupted by one.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    kowdm::service::Listener listener;
    std::string error;
    // The socket is claimed now (a second instance stops here, before it touches the
    // state folder) and listened on only once the drives and their media are ready.
    if (!kowdm::service::claimSocket(socketPath, listener, error)) return fail(error);

    int readyPipe[2] = {-1, -1};
    if (daemonize) {
        if (::pipe2(readyPipe, O_CLOEXEC) != 0) return fail("cannot create a pipe");
        const pid_t pid = ::fork();
        if (pid < 0) return fail("cannot fork");
        if (pid > 0) {
            // The parent ends once the service is up, so a script may use it right away.
            ::close(readyPipe[1]);
            char ok = 0;
            const bool ready = ::read(readyPipe[0], &ok, 1) == 1 && ok == 'R';
            ::_exit(ready ? 0 : 1);
        }
        ::close(readyPipe[0]);
        ::setsid();
        if (::chdir("/") != 0) return fail("cannot change to the root folder");
    }

    kowdm::service::Service::Options options;
    options.config = config;
    options.stateDir = stateDir;
    auto service = kowdm::service::Service::create(options, error);
    if (!service) {
        closeListener(listener);
        return fail(error);
    }
    if (!kowdm::service::startListening(listener, error)) {
        closeListener(listener);
        return fail(error);
    }
    const int stopFd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    if (stopFd < 0) {
        closeListener(listener);
        return fail("cannot watch for signals");
    }
    if (!pidFile.empty()) {
        // Replaced, never written through: the file may lie in a shared folder.
        if (!miru::platform::writeFileAtomic(pidFile, std::to_string(::getpid()) + "\n", 0644)) {
            closeListener(listener);
            return fail("cannot write the process id to " + pidFile);
        }
    }
    if (daemonize) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (null > 2) ::close(null);
        }
        const char ready = 'R';
        if (::write(readyPipe[1], &ready, 1) != 1) return 1;
        ::close(readyPipe[1]);
    } else {
        std::fprintf(stderr, "kowdmd: serving %zu drives on %s\n", service->deviceCount(), socketPath.c_str());
    }

    kowdm::service::serve(*service, listener, stopFd);
    // Clients see the socket go before the media are written, so nothing changes them meanwhile.
    closeListener(listener);
    service->stop();
    service->saveAll();
    ::close(stopFd);
    if (!pidFile.empty()) ::unlink(pidFile.c_str());
    return 0;
}
