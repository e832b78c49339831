// One rule for where the device service listens and whom its clients trust, as the
// engine, kowdmd and kovirt follow it: the socket path from the environment, a
// folder that is the user's alone, and a peer that is the user or root.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "kowdm_fixture.h"
#include "miru/platform/device_service.h"
#include "shell.h"

namespace {

namespace fs = std::filesystem;
using miru::test::KowdmService;

// Sets or clears environment variables for one scope.
class Env {
public:
    void set(const char* name, std::optional<std::string> value) {
        const char* old = std::getenv(name);
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        apply(name, value);
    }
    ~Env() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
    }

private:
    static void apply(const char* name, const std::optional<std::string>& value) {
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(DeviceServiceSocket, PathComesFromTheEnvironmentElseAFolderOfTheUsersOwn) {
    const std::string uid = std::to_string(::geteuid());
    const struct {
        std::optional<std::string> device, runtime;
        std::string expected;
    } cases[] = {
        {"/x/Dev0", "/run/user/5", "/x/Dev0"},
        {std::nullopt, "/run/user/5", "/run/user/5/kowdm/KoWDMDevice0"},
        {"", "", "/tmp/kowdm-" + uid + "/KoWDMDevice0"},
        {std::nullopt, std::nullopt, "/tmp/kowdm-" + uid + "/KoWDMDevice0"},
    };
    for (const auto& c : cases) {
        Env env;
        env.set("KOWDM_DEVICE", c.device);
        env.set("XDG_RUNTIME_DIR", c.runtime);
        EXPECT_EQ(miru::platform::deviceServiceSocketPath(), c.expected);
    }
}

TEST(DeviceServiceSocket, OnlyAFolderNobodyElseMayChangeIsTrusted) {
    KowdmService svc;  // for its scratch folder
    const struct {
        const char* name;
        mode_t mode;
        bool otherOwner;
        bool trusted;
    } cases[] = {
        {"private", 0700, false, true},
        {"readable", 0755, false, true},
        {"group-writable", 0770, false, false},
        {"world-writable", 0777, false, false},
        {"sticky", 01777, false, true},
        {"another-users", 0700, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherOwner && ::geteuid() != 0) continue;  // only root can make a folder another user's
        const std::string dir = svc.folder() + "/" + c.name;
        fs::create_directories(dir);
        ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
        if (c.otherOwner) {
            ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        }
        std::string reason;
        EXPECT_EQ(miru::platform::deviceServiceFolderTrusted(dir + "/KoWDMDevice0", reason), c.trusted) << reason;
        if (!c.trusted) {
            EXPECT_FALSE(reason.empty());
        }
    }
}

// A server of another user: it counts the bytes each connection brings and reports
// them through a pipe, so the test sees whether a request ever reached it.
struct FakeServer {
    static constexpr uint64_t kReady = ~uint64_t(0);
    pid_t pid = -1;
    int counts = -1;
    std::string socket;

    FakeServer(const std::string& path, bool folderIsTheirs) : socket(path) {
        const std::string folder = fs::path(path).parent_path();
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
        if (folderIsTheirs) ::chown(folder.c_str(), 65534, 65534);
        int fds[2];
        if (::pipe(fds) != 0) return;
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        ::chmod(path.c_str(), 0666);
        pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            // The credentials a client sees are those in force when listen() is called.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(listener, 8) != 0) ::_exit(3);
            // Listening: a client started now reaches this server, not a refused connect.
            const uint64_t ready = kReady;
            if (::write(fds[1], &ready, sizeof ready) != sizeof ready) ::_exit(5);
            for (;;) {
                const int c = ::accept(listener, nullptr, nullptr);
                if (c < 0) ::_exit(4);
                uint64_t n = 0;
                char buf[4096];
                ssize_t got;
                while ((got = ::read(c, buf, sizeof buf)) > 0) n += uint64_t(got);
                ::close(c);
                if (::write(fds[1], &n, sizeof n) != sizeof n) ::_exit(5);
            }
        }
        ::close(listener);
        ::close(fds[1]);
        counts = fds[0];
        pollfd p{counts, POLLIN, 0};
        uint64_t first = 0;
        if (pid > 0 && (::poll(&p, 1, 10000) != 1 || ::read(counts, &first, sizeof first) != sizeof first || first != kReady)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~FakeServer() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (counts >= 0) ::close(counts);
    }
    // Bytes each connection brought, up to a last one of our own that sends one byte.
    std::vector<uint64_t> bytesPerConnection() {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
        std::vector<uint64_t> seen;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::write(fd, "S", 1) != 1) {
            ::close(fd);
            return seen;
        }
        ::close(fd);
        for (;;) {
            pollfd p{counts, POLLIN, 0};
            uint64_t n = 0;
            if (::poll(&p, 1, 10000) != 1 || ::read(counts, &n, sizeof n) != sizeof n) break;
            if (n == 1) break;  // our own
            seen.push_back(n);
        }
        return seen;
    }
};

// Another user who made the socket's folder first, or who answers on the socket, gets
// nothing: kovirt and the engine refuse with the reason before sending a byte. (The
// fake server never answers, so a client that trusted it would wait: the time limit
// turns that into a failure.)
TEST(DeviceServiceSocket, AFakeServerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    KowdmService svc;  // for its scratch folder
    const struct {
        const char* what;
        bool folderIsTheirs;
        const char* reason;
    } cases[] = {
        {"their folder", true, "belongs to another user"},
        {"their server", false, "served by another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string socket = svc.folder() + "/" + (c.folderIsTheirs ? "theirs" : "ours") + "/KoWDMDevice0";
        FakeServer fake(socket, c.folderIsTheirs);
        ASSERT_GT(fake.pid, 0);
        std::ofstream(svc.folder() + "/disc.iso") << std::string(2048 * 20, 'x');
        const miru::test::ShellOutcome insert =
            miru::test::shellRun("timeout 20 " + KowdmService::kovirtPath() + " --socket " + socket + " insert 0 " + svc.folder() + "/disc.iso");
        EXPECT_NE(insert.exitCode, 0) << insert.out;
        EXPECT_NE(insert.out.find(c.reason), std::string::npos) << insert.out;
        const miru::test::ShellOutcome info = miru::test::shellRun("KOWDM_DEVICE=" + socket + " timeout 20 " + MIRU_CLI_PATH + " --transport 11 info");
        EXPECT_EQ(info.exitCode, 1) << info.out;
        EXPECT_NE(info.out.find(c.reason), std::string::npos) << info.out;
        EXPECT_EQ(info.out.find("transport: "), std::string::npos) << "an explicit transport 11 never falls back";
        for (uint64_t n : fake.bytesPerConnection()) EXPECT_EQ(n, 0u) << "a request reached the fake server";
    }
}

// Without --transport the command line falls back to the system pass-through when the
// device service is not there; asked for transport 11, it says why it cannot have it.
TEST(DeviceServiceSocket, OnlyTheDefaultTransportFallsBack) {
    KowdmService svc;  // for its scratch folder
    const std::string missing = "KOWDM_DEVICE=" + svc.folder() + "/none/KoWDMDevice0 ";
    const miru::test::ShellOutcome fallback = miru::test::shellRun(missing + MIRU_CLI_PATH + " info");
    EXPECT_EQ(fallback.exitCode, 0) << fallback.out;
    EXPECT_NE(fallback.out.find("transport: system SCSI pass-through (12)"), std::string::npos) << fallback.out;
    const miru::test::ShellOutcome asked = miru::test::shellRun(missing + MIRU_CLI_PATH + " --transport 11 info");
    EXPECT_EQ(asked.exitCode, 1) << asked.out;
    EXPECT_NE(asked.out.find("No such file or directory"), std::string::npos) << asked.out;
    const miru::test::ShellOutcome served = miru::test::shellRun("KOWDM_DEVICE=" + svc.socketPath() + " " + MIRU_CLI_PATH + " --transport 11 info");
    EXPECT_EQ(served.exitCode, 0) << served.out;
    EXPECT_NE(served.out.find("transport: device service (11)"), std::string::npos) << served.out;
}

// The README's session with neither KOWDM_DEVICE nor XDG_RUNTIME_DIR: kowdmd, kovirt
// and the engine meet in /tmp/kowdm-<uid>. It runs with a private /tmp, so that it
// meets no other service of the same user.
TEST(DeviceServiceSocket, TheSessionWorksWithoutARuntimeFolder) {
    if (::geteuid() != 0 || miru::test::shellRun("unshare -m true").exitCode != 0) GTEST_SKIP() << "needs a private mount namespace";
    // The private /tmp would hide the programs themselves when the build lies in /tmp.
    if (KowdmService::kowdmdPath().rfind("/tmp/", 0) == 0) GTEST_SKIP() << "the build lies in /tmp";
    const std::string script = "mount -t tmpfs tmpfs /tmp && echo \"{\\\"realDrives\\\": false}\" >/tmp/c.json && " +
                               KowdmService::kowdmdPath() +
                               " --daemon --state /tmp/state --config /tmp/c.json --pid-file /tmp/pid && " +
                               KowdmService::kovirtPath() + " insert 0 blank:cd-r && " + KowdmService::kovirtPath() +
                               " list && " + MIRU_CLI_PATH + " --transport 11 info; ls -ld /tmp/kowdm-$(id -u); " +
                               "kill $(cat /tmp/pid)";
    const miru::test::ShellOutcome r = miru::test::shellRun("env -u XDG_RUNTIME_DIR -u KOWDM_DEVICE -u TMPDIR unshare -m sh -c '" + script + "'");
    EXPECT_NE(r.out.find("cd-r"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("transport: device service (11)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("drwx------"), std::string::npos) << "the folder made is private: " << r.out;
}

}  // namespace
