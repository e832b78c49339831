// The program itself under Xvfb: it appears, runs once, takes texts from later
// starts, and ends with its settings and event log stored.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "app/core/event_log.h"
#include "app_test_env.h"
#include "kowdm_fixture.h"
#include "program_fixture.h"

using namespace miru;
using miru::test::Program;
namespace fs = std::filesystem;

namespace {

// Together with the process id this gives every test its own lock scope, even when one test
// process runs several tests in a row.
int scopeCounter = 0;

// Variables set here in the test process are inherited by each program it starts, so they need no
// entry in the env list. That list is for values meant for one child only.
struct ProgramTest : ::testing::Test {
    test::PrivateHome home;
    std::string settingsDir, errFile;
    void SetUp() override {
        // Each test has its own instance lock, so tests may run side by side.
        ::setenv("MIRU_LOCK_SCOPE", ("apptest-" + std::to_string(::getpid()) + "-" + std::to_string(++scopeCounter)).c_str(), 1);
        ::unsetenv("MIRU_CAPS_LOCK");
        ::unsetenv("MIRU_SHIFT_CTRL");
        ::setenv("KOWDM_DEVICE", home.path("run/no-service").c_str(), 1);
        settingsDir = home.path("config/VelmarTechnology/Kiwa2");
        errFile = home.path("first.err");
    }
    // An empty err means the shared errFile. A test that runs several programs side by side passes
    // separate files, so that it can tell whose text it reads.
    std::unique_ptr<Program> start(const std::vector<std::string>& args = {}, const std::string& err = {},
                                   const std::vector<std::pair<std::string, std::string>>& env = {},
                                   const std::string& program = test::miruPath()) {
        return std::make_unique<Program>(program, args, home.root(), err.empty() ? errFile : err, env);
    }
    std::vector<core::LogRecord> storedLog() {
        core::EventLog log;
        // A log that cannot be loaded comes back as an empty list, so the caller's size check is
        // what reports it.
        if (!log.load(settingsDir + "/Log")) return {};
        return log.records();
    }
    off_t recordSize() {
        struct stat st{};
        // -1 marks a missing file and stays distinct from an empty one.
        return ::stat((settingsDir + "/Persistent").c_str(), &st) == 0 ? st.st_size : -1;
    }
    // The Exit command through the menu, as a user closes the program.
    void exitThroughMenu() {
        std::string wid;
        // The search waits for a visible window titled exactly MIRU, for at most 20 seconds. The
        // line end is stripped from the id afterwards, because it would cut the next shell command
        // in two.
        ASSERT_EQ(test::runShell("timeout 20 xdotool search --sync --onlyvisible --name '^MIRU$' | head -n 1", &wid), 0);
        while (!wid.empty() && wid.back() == '\n') wid.pop_back();
        // Alt+F opens the menu and x picks the command; the short sleep gives the menu time to
        // open before the second key. A failed ASSERT leaves only this helper, and the test that
        // called it goes on.
        ASSERT_EQ(test::runShell("xdotool windowfocus --sync " + wid + " && xdotool key alt+f && sleep 0.3 && xdotool key x"), 0);
    }
};

// F_OK asks only whether the path exists, so a folder counts too.
bool isFile(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

}  // namespace

TEST_F(ProgramTest, AppearsAndEndsWithItsRecordAndLog) {
    struct Case {
        const char* name;
        bool service;
        bool bySignal;
        const char* via;
    } cases[] = {
        {"device service, ended by SIGTERM", true, true, "via KoWDM.sys"},
        {"no service, closed from the menu", false, false, "via SPTI"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases share one home. Without this the second would find the first one's log and
        // the count of two records below would not hold.
        fs::remove_all(settingsDir);
        // Declared before the program so that it is destroyed after it: the service outlives the
        // program that uses it.
        std::unique_ptr<test::KowdmService> svc;
        if (c.service) {
            svc = std::make_unique<test::KowdmService>();
            ::setenv("KOWDM_DEVICE", svc->socketPath().c_str(), 1);
        } else {
            ::setenv("KOWDM_DEVICE", home.path("run/no-service").c_str(), 1);
        }
        auto miru = start();
        ASSERT_TRUE(miru->waitForText("miru: ready")) << miru->errorText();
        std::string out;
        ASSERT_EQ(test::runShell("timeout 20 xdotool search --sync --onlyvisible --name '^MIRU$'", &out), 0) << out;
        // Only one case takes the picture, as both would write to the same file name.
        if (c.service) {
            const std::string shot = std::string(MIRU_TEST_OUTPUT_DIR) + "/miru-main-window.png";
            EXPECT_EQ(test::runShell("import -window root '" + shot + "'"), 0);
            EXPECT_TRUE(isFile(shot));
        }
        // Both ways of closing must end alike: exit code 0, the settings record stored and the
        // closing event logged.
        if (c.bySignal) miru->signal(SIGTERM);
        else exitThroughMenu();
        EXPECT_EQ(miru->wait(), 0) << miru->errorText();
        EXPECT_EQ(recordSize(), 7976);
        const auto log = storedLog();
        // Exactly one start event (1701) and one close event (1702) are expected, in that order.
        // The ASSERT also guards the indexing below. The second argument of the start event names
        // the route to the device, which differs between the cases.
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0].id, 1701);
        EXPECT_NE(log[0].args[1].find(c.via), std::string::npos) << log[0].args[1];
        EXPECT_EQ(log[1].id, 1702);
        EXPECT_FALSE(isFile(home.path("run/KiwaCancelAutoplay")));
    }
}

TEST_F(ProgramTest, LaterStartsHandTheirTextsToTheFirst) {
    auto first = start();
    ASSERT_TRUE(first->waitForText("miru: ready")) << first->errorText();

    // A relative path from another working folder arrives absolute.
    fs::create_directories(home.path("elsewhere"));
    // The first program runs in the home folder, so the expected path can only come out right if
    // it is resolved against the second program's own working folder. The document itself is never
    // created; only its text is handed over.
    Program second(test::miruPath(), {"rel/doc.kwd"}, home.path("elsewhere"), home.path("second.err"));
    EXPECT_EQ(second.wait(), 0) << second.errorText();
    EXPECT_TRUE(first->waitForText("miru: command text (document): " + home.path("elsewhere/rel/doc.kwd")))
        << first->errorText();

    // A sender that stops half-way and one that announces too much hold nothing
    // up: the next start is still heard.
    auto rawConnect = [&] {
        // A bare client socket, so the test can send bytes that a real later start would not. The
        // lambda returns a value, which rules out ASSERT inside it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = home.path("run/miru-JJAPPMAIN");
        // The extra byte copies the terminator; the whole path has to fit in sun_path.
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        return fd;
    };
    const int partial = rawConnect();
    // The first four bytes announce 0x20 = 32 bytes, but only the 5 of "/half" follow. The length
    // 9 is given by hand because a string function would stop at the first zero byte.
    ASSERT_EQ(::send(partial, "\x20\x00\x00\x00/half", 9, MSG_NOSIGNAL), 9);
    const int oversized = rawConnect();
    // Four 0xFF bytes announce the largest 32-bit length, 4294967295.
    ASSERT_EQ(::send(oversized, "\xFF\xFF\xFF\xFF", 4, MSG_NOSIGNAL), 4);
    char byte = 0;
    // recv blocks until the other side acts: 0 means it closed the connection, whereas a receipt
    // byte would give 1.
    EXPECT_EQ(::recv(oversized, &byte, 1, 0), 0);  // dropped at once, no receipt
    // The half-sent connection is still open here, which is the point: it must not keep the third
    // program waiting.
    Program third(test::miruPath(), {"/after/partial.kwd"}, home.root(), home.path("third.err"));
    EXPECT_EQ(third.wait(), 0) << third.errorText();
    EXPECT_TRUE(first->waitForText("/after/partial.kwd"));
    ::close(partial);
    ::close(oversized);

    // Five at once: every one arrives.
    std::vector<std::unique_ptr<Program>> many;
    // All five are started before any is waited for, so their handovers can overlap.
    for (int i = 0; i < 5; ++i)
        many.push_back(start({"/piles/doc" + std::to_string(i) + ".kwd"}, home.path("many" + std::to_string(i) + ".err")));
    for (auto& p : many) EXPECT_EQ(p->wait(), 0) << p->errorText();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(first->waitForText("/piles/doc" + std::to_string(i) + ".kwd")) << i;

    // After the first dies without cleaning up, a new start becomes first.
    first->signal(SIGKILL);
    // Reaping makes sure the killed process is really gone before the next one starts.
    first->wait();
    // The first program's file already contains the ready line, so the new one needs its own file
    // for the wait to mean anything.
    auto next = start({}, home.path("next.err"));
    EXPECT_TRUE(next->waitForText("miru: ready")) << next->errorText();
    next->signal(SIGTERM);
    EXPECT_EQ(next->wait(), 0);
}

// Neither start is given a head start, so the test may not assume which one wins and has to find
// out from the ready line.
TEST_F(ProgramTest, TwoStartedAtOnceGiveOneProgram) {
    auto a = start({"/x/a.kwd"}, home.path("a.err"));
    auto b = start({"/x/b.kwd"}, home.path("b.err"));
    // One of them hands over and ends with 0; the other runs and receives both texts.
    Program* runner = nullptr;
    // Each round gives both programs about 50 ms, so the loop gives up after roughly a minute (600
    // * 2 * 50 ms).
    for (int i = 0; i < 600 && !runner; ++i) {
        if (a->waitForText("miru: ready", 50)) runner = a.get();
        else if (b->waitForText("miru: ready", 50)) runner = b.get();
    }
    ASSERT_NE(runner, nullptr) << a->errorText() << b->errorText();
    Program* other = runner == a.get() ? b.get() : a.get();
    EXPECT_EQ(other->wait(), 0) << other->errorText();
    // The runner must report its own text as well as the one handed over, so both are looked for
    // in the same file.
    EXPECT_TRUE(runner->waitForText("/x/a.kwd"));
    EXPECT_TRUE(runner->waitForText("/x/b.kwd"));
    runner->signal(SIGTERM);
    EXPECT_EQ(runner->wait(), 0);
}

TEST_F(ProgramTest, NoDisplayNoInstanceAndCancelledDebugSettings) {
    // Without a display: one line and 1, not an abort.
    for (const char* display : {"<unset>", ":987"}) {
        SCOPED_TRACE(display);
        // Output is appended, so without this the second case would count the first one's line as
        // well.
        fs::remove(errFile);
        auto p = start({}, {}, {{"DISPLAY", display}, {"WAYLAND_DISPLAY", "<unset>"}, {"QT_QPA_PLATFORM", "<unset>"}});
        EXPECT_EQ(p->wait(), 1);
        const std::string err = p->errorText();
        // Counting line ends proves that exactly one complete line was written.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }

    // A later start with nobody listening within 5 s: one line and 1. The lock
    // is held by a process of the same scope that never listens.
    {
        auto holder = start({}, home.path("holder.err"), {{"MIRU_CAPS_LOCK", "1"}});  // waits in the debug dialog
        // The dialog on screen shows that the holder is up and waiting before the later start is
        // made. The socket path is then removed, so there is nothing to connect to.
        ASSERT_EQ(test::runShell("timeout 20 xdotool search --sync --onlyvisible --name 'Debug Mode Settings'"), 0);
        ::unlink(home.path("run/miru-JJAPPMAIN").c_str());
        auto later = start({"/x.kwd"}, home.path("later.err"));
        EXPECT_EQ(later->wait(), 1);
        EXPECT_NE(later->errorText().find("no running instance"), std::string::npos) << later->errorText();
        // The holder shares this test's lock scope, so it must be gone before the next program
        // starts.
        holder->signal(SIGKILL);
        holder->wait();
    }

    // Debug Mode Settings with Caps Lock; Cancel ends before the engine starts.
    fs::remove_all(settingsDir);
    auto p = start({}, home.path("caps.err"), {{"MIRU_CAPS_LOCK", "1"}});
    std::string wid;
    ASSERT_EQ(test::runShell("timeout 20 xdotool search --sync --onlyvisible --name '^Debug Mode Settings - MIRU$' | head -n 1", &wid), 0);
    while (!wid.empty() && wid.back() == '\n') wid.pop_back();
    // Escape cancels the dialog, and cancelling counts as a normal end with exit code 0.
    ASSERT_EQ(test::runShell("xdotool windowfocus --sync " + wid + " && xdotool key Escape"), 0);
    EXPECT_EQ(p->wait(), 0) << p->errorText();
    EXPECT_EQ(p->errorText().find("ready"), std::string::npos);
    EXPECT_FALSE(isFile(settingsDir + "/Log"));  // no start event: the engine never ran
}

TEST_F(ProgramTest, SimulatedRobotBesideACopyOfTheProgram) {
    const std::string dir = home.path("bin");
    fs::create_directories(dir);
    // The program is copied so that the plug-in and its settings file can lie beside it without
    // touching the folder of the built program.
    fs::copy_file(test::miruPath(), dir + "/miru");
    fs::copy_file(test::simRobotPath(), dir + "/Tavox.so");
    test::KowdmService svc;
    ::setenv("KOWDM_DEVICE", svc.socketPath().c_str(), 1);
    // A robot that refuses to start ends the program with 1, and neither the settings record nor
    // the log may be written.
    struct Case {
        const char* config;
        int exitCode;
        bool saved;
    } cases[] = {
        {R"({"name": "Sim Robot"})", 0, true},
        {R"({"name": "Sim Robot", "refuseStart": true})", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        fs::remove_all(settingsDir);
        // The temporary stream closes at the end of this statement, so the settings are on disk
        // before the program starts.
        std::ofstream(dir + "/Tavox.json") << c.config;
        // Text left from the previous case would satisfy the wait for the ready line.
        fs::remove(errFile);
        auto miru = start({}, {}, {}, dir + "/miru");
        // Only the accepted case needs a signal; after a refusal the program has to end by itself.
        if (c.saved) {
            ASSERT_TRUE(miru->waitForText("miru: ready")) << miru->errorText();
            EXPECT_NE(miru->errorText().find("robotics plug-in \"Sim Robot\" ready: Stream and the robot menu"),
                      std::string::npos)
                << miru->errorText();
            miru->signal(SIGTERM);
        }
        EXPECT_EQ(miru->wait(), c.exitCode) << miru->errorText();
        EXPECT_EQ(isFile(settingsDir + "/Persistent"), c.saved);
        EXPECT_EQ(isFile(settingsDir + "/Log"), c.saved);
    }
}

TEST_F(ProgramTest, TrayStartWithoutANotificationAreaLeavesAReachableWindow) {
    // Xvfb has no notification area: "/IC" must not hide the only window.
    auto miru = start({"/IC"});
    ASSERT_TRUE(miru->waitForText("miru: ready")) << miru->errorText();
    std::string wid;
    // The search finds mapped windows only, so a program hidden entirely in the tray would fail
    // here.
    ASSERT_EQ(test::runShell("timeout 20 xdotool search --sync --onlyvisible --name '^MIRU$' | head -n 1", &wid), 0);
    while (!wid.empty() && wid.back() == '\n') wid.pop_back();
    std::string hints;
    ASSERT_EQ(test::runShell("xprop -id " + wid + " WM_HINTS", &hints), 0);
    // The window has to exist and also ask, through its WM_HINTS property, to begin as an icon.
    EXPECT_NE(hints.find("Iconic"), std::string::npos) << hints;  // shown minimised
    miru->signal(SIGTERM);
    EXPECT_EQ(miru->wait(), 0);
}
