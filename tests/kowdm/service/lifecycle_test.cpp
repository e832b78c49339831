// kowdmd as a process: start, single instance, permissions, daemon mode, SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kowdm_fixture.h"
#include "shell.h"

namespace {

using miru::test::KowdmService;
namespace fs = std::filesystem;

std::string kowdmd() { return KowdmService::kowdmdPath(); }

// True only if something is listening: a socket file left without a listener refuses the
// connection. snprintf cuts a path too long for sun_path and still terminates it, so such a path
// would name another file.
bool connects(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

TEST(KowdmLifecycle, SocketIsPrivateAndASecondInstanceIsRefused) {
    KowdmService svc;
    struct stat st {};
    ASSERT_EQ(::stat(svc.socketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask drops the file type bits and leaves the permissions. On Linux connecting needs
    // write permission on the socket, so 0600 keeps other ordinary users out.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(fs::path(svc.socketPath()).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(svc.stateDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A state folder that already exists keeps its mode; the drives' folders inside are private.
    {
        const std::string existing = svc.folder() + "/existing-state";
        // The mode is set by a separate chmod after creation, since the mode given at creation is
        // reduced by the umask.
        fs::create_directories(existing);
        ::chmod(existing.c_str(), 0755);
        const std::string config = svc.folder() + "/x.json";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the daemon reads it.
        std::ofstream(config) << R"({"realDrives": false})";
        const std::string pidFile = svc.folder() + "/x.pid";
        // In daemon mode the command returns while the service keeps running, so the test has to
        // end it through the pid file.
        const miru::test::ShellOutcome r = miru::test::shellRun(kowdmd() + " --daemon --socket " + svc.folder() + "/x.sock --state " + existing +
                                     " --config " + config + " --pid-file " + pidFile);
        ASSERT_EQ(r.exitCode, 0) << r.out;
        ASSERT_EQ(::stat(existing.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        ASSERT_EQ(::stat((existing + "/drive0").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        pid_t pid = 0;
        std::ifstream(pidFile) >> pid;
        // pid stays 0 if the file could not be read, and kill with 0 would signal the whole
        // process group, the test included.
        if (pid > 0) ::kill(pid, SIGTERM);
        // The socket disappearing is the sign that the daemon has ended; the wait gives up after
        // about 30 seconds.
        for (int i = 0; i < 3000 && fs::exists(svc.folder() + "/x.sock"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // Only the socket is shared with the first instance. The state folder differs, so the refusal
    // comes from the socket alone.
    const miru::test::ShellOutcome second = miru::test::shellRun(kowdmd() + " --socket " + svc.socketPath() + " --state " + svc.folder() + "/other");
    EXPECT_NE(second.exitCode, 0);
    EXPECT_NE(second.out.find("another kowdmd already serves"), std::string::npos) << second.out;
    EXPECT_EQ(svc.client().list().size(), 2u) << "the first instance kept serving";
}

TEST(KowdmLifecycle, ClientsOfAnotherUserAreTurnedAway) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    KowdmService svc;
    // Even with the socket opened up, the service checks who is calling.
    ASSERT_EQ(::chmod(svc.socketPath().c_str(), 0666), 0);
    // The folders above the socket need search permission too. Without these changes the kernel
    // would stop the other user before the service could check who is calling.
    ASSERT_EQ(::chmod(fs::path(svc.socketPath()).parent_path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(svc.folder().c_str(), 0755), 0);
    const pid_t child = ::fork();
    // The child is a copy of the test process and owns a copy of svc, so each of its paths ends in
    // _exit, which runs no destructors and no further tests.
    if (child == 0) {
        // The group is changed first, because a process that has given up root may no longer
        // change it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        try {
            miru::test::KowdmClient c(svc.socketPath());
            // The child exits with 0 only if the connection was reset; 1 is any other result, 2 an
            // exception and 3 a failed change of user.
            auto a = c.request(0x222004, {}, 99, 3000);
            ::_exit(a.wireStatus == ECONNRESET ? 0 : 1);
        } catch (...) {
            ::_exit(2);
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // WIFEXITED comes first because the exit code means something only when the child was not
    // ended by a signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(svc.client().list().size(), 2u) << "the owner is still served";
}

TEST(KowdmLifecycle, SigtermEndsCleanlyAndAStaleSocketIsReplaced) {
    KowdmService svc;
    const int status = svc.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(fs::exists(svc.socketPath())) << "socket removed at the end";

    // A socket file left behind by a killed service does not keep a new one from starting.
    {
        // bind creates the socket file and close does not remove it, which leaves the same trace
        // as a killed service. Nothing listens on it afterwards.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", svc.socketPath().c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    // Uses the path that was just bound; a plain bind there would fail with "address in use"
    // unless the old file is removed first.
    svc.start();
    EXPECT_EQ(svc.client().list().size(), 2u);
}

TEST(KowdmLifecycle, RefusesToReplaceSomethingThatIsNotASocket) {
    KowdmService svc;
    const std::string path = svc.folder() + "/plain";
    std::ofstream(path) << "keep me";
    const miru::test::ShellOutcome r = miru::test::shellRun(kowdmd() + " --socket " + path + " --state " + svc.folder() + "/s2");
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.out.find("is not a socket"), std::string::npos) << r.out;
    // Reads the file back, because an error message alone would not show that the contents
    // survived the refused start.
    std::ifstream in(path);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "keep me");
}

TEST(KowdmLifecycle, RefusesASocketFolderOthersMayWriteTo) {
    KowdmService svc;  // for its scratch folder
    // Both folders end up writable by everyone and differ only in the sticky bit, so that bit
    // decides between refusal and start.
    const std::string open = svc.folder() + "/open", sticky = svc.folder() + "/sticky";
    fs::create_directories(open);
    fs::create_directories(sticky);
    ::chmod(open.c_str(), 0777);
    ::chmod(sticky.c_str(), 01777);  // like /tmp: others cannot remove what is ours
    const std::string config = svc.folder() + "/f.json";
    std::ofstream(config) << R"({"realDrives": false})";
    // Runs in the foreground, so shellRun comes back only because the service refuses and exits.
    const miru::test::ShellOutcome refused = miru::test::shellRun(kowdmd() + " --socket " + open + "/s --state " + svc.folder() + "/fs --config " + config);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.out.find("others may write to it"), std::string::npos) << refused.out;
    EXPECT_FALSE(fs::exists(open + "/s"));

    const std::string pidFile = svc.folder() + "/f.pid";
    // Takes the same state folder and configuration as the refused start, so neither of them can
    // have been the reason for it.
    const miru::test::ShellOutcome ok = miru::test::shellRun(kowdmd() + " --daemon --socket " + sticky + "/s --state " + svc.folder() +
                                  "/fs --config " + config + " --pid-file " + pidFile);
    ASSERT_EQ(ok.exitCode, 0) << ok.out;
    pid_t pid = 0;
    std::ifstream(pidFile) >> pid;
    // Must stop the test here: kill with 0 or a negative number would signal a group of processes
    // instead of the daemon.
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 3000 && fs::exists(sticky + "/s"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(KowdmLifecycle, BadConfigurationsFailAtStartWithAClearMessage) {
    KowdmService svc;  // for its scratch folder
    // Begins with one recorder and the loop adds 32 more, giving 33, the smallest number over the
    // limit of 32.
    std::string manyRecorders = "{\"drives\": [{}";
    for (int i = 1; i < 33; ++i) manyRecorders += ", {}";
    manyRecorders += "]}";
    struct Case {
        const char* what;
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {"not JSON", "{drives", "is not a JSON object"},
        {"drives not an array", "{\"drives\": 3}", "\"drives\" must be an array"},
        {"a drive not an object", "{\"drives\": [1]}", "is not a JSON object"},
        {"realDrives not a flag", "{\"realDrives\": \"yes\"}", "\"realDrives\" must be true or false"},
        {"too many recorders", manyRecorders, "at most 32 virtual recorders"},
    };
    int n = 0;
    for (const Case& k : cases) {
        const std::string config = svc.folder() + "/bad" + std::to_string(n) + ".json";
        std::ofstream(config) << k.text;
        // n is raised here, after the configuration name was built, so both files of a case carry
        // the same number and no case reuses the socket path of another.
        const std::string sock = svc.folder() + "/bad" + std::to_string(n++) + ".sock";
        const miru::test::ShellOutcome r = miru::test::shellRun(kowdmd() + " --socket " + sock + " --state " + svc.folder() + "/st --config " + config);
        // The exact code 1 also rules out a crash, which a check for any non-zero code would let
        // through.
        EXPECT_EQ(r.exitCode, 1) << k.what;
        EXPECT_NE(r.out.find(k.message), std::string::npos) << k.what << ": " << r.out;
        EXPECT_FALSE(fs::exists(sock)) << k.what << ": no socket left behind";
    }
}

TEST(KowdmLifecycle, DaemonModeReturnsOnceServing) {
    KowdmService svc;  // for its scratch folder
    // The full path of the relative name passed to the daemon below, so the checks do not depend
    // on the working folder of the test.
    const std::string sock = svc.folder() + "/daemon/KoWDMDevice0";
    const std::string config = svc.folder() + "/d.json";
    std::ofstream(config) << R"({"realDrives": false})";
    const std::string pidFile = svc.folder() + "/kowdmd.pid";
    // Relative paths name the same places although the daemon leaves its folder.
    const miru::test::ShellOutcome r = miru::test::shellRun("cd " + svc.folder() + " && " + kowdmd() +
                                 " --daemon --socket daemon/KoWDMDevice0 --state dstate --config d.json --pid-file kowdmd.pid");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // Tried once, without waiting: the starting command may return only after the socket accepts
    // connections.
    EXPECT_TRUE(connects(sock)) << "serving as soon as the start returned";
    {
        // The inner scope ends this client before the daemon is told to stop.
        miru::test::KowdmClient c(sock);
        // The configuration lists no drives, so these two are the recorders the service provides
        // by default.
        EXPECT_EQ(c.list().size(), 2u);
    }
    pid_t daemonPid = 0;
    std::ifstream(pidFile) >> daemonPid;
    ASSERT_GT(daemonPid, 0);
    EXPECT_NE(daemonPid, ::getpid());
    ASSERT_EQ(::kill(daemonPid, SIGTERM), 0);
    // Waits for both files, since they need not vanish at the same moment; the checks below would
    // otherwise depend on timing.
    for (int i = 0; i < 3000 && (fs::exists(sock) || fs::exists(pidFile)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fs::exists(sock));
    EXPECT_FALSE(fs::exists(pidFile));
    EXPECT_TRUE(fs::is_directory(svc.folder() + "/dstate/drive0")) << "the state folder as given";
}

// Without --socket the service and kovirt meet at KOWDM_DEVICE, else below XDG_RUNTIME_DIR.
TEST(KowdmLifecycle, DefaultSocketComesFromTheEnvironment) {
    KowdmService svc;  // for its scratch folder
    const std::string dir = svc.folder();
    std::ofstream(dir + "/e.json") << R"({"realDrives": false})";
    struct Case {
        const char* what;
        std::string env;
        std::string socket;
    };
    // Each case unsets the other variable with env -u, so a value inherited from the user's
    // session cannot decide which socket is used.
    const Case cases[] = {
        {"KOWDM_DEVICE", "env -u XDG_RUNTIME_DIR KOWDM_DEVICE=" + dir + "/env/Dev0", dir + "/env/Dev0"},
        {"XDG_RUNTIME_DIR", "env -u KOWDM_DEVICE XDG_RUNTIME_DIR=" + dir + "/xdg", dir + "/xdg/kowdm/KoWDMDevice0"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string pidFile = dir + "/" + k.what + ".pid";
        const miru::test::ShellOutcome r = miru::test::shellRun(k.env + " " + kowdmd() + " --daemon --state " + dir + "/estate --config " + dir +
                                     "/e.json --pid-file " + pidFile);
        ASSERT_EQ(r.exitCode, 0) << r.out;
        EXPECT_TRUE(connects(k.socket));
        struct stat st {};
        ASSERT_EQ(::stat(fs::path(k.socket).parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // kovirt gets the same environment and no --socket, so it reaches the daemon only if both
        // programs derive the same path.
        const miru::test::ShellOutcome list = miru::test::shellRun(k.env + " " + KowdmService::kovirtPath() + " list");
        EXPECT_EQ(list.exitCode, 0) << list.out;
        EXPECT_EQ(list.lines(), 2) << list.out;
        pid_t pid = 0;
        std::ifstream(pidFile) >> pid;
        ASSERT_GT(pid, 0);
        ::kill(pid, SIGTERM);
        // Both cases use the state folder estate, so the first daemon is given time to end before
        // the second one starts on it.
        for (int i = 0; i < 3000 && fs::exists(k.socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(fs::exists(k.socket));
    }
}

}  // namespace
