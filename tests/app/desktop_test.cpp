// The program as the desktop meets it, under Xvfb on a private session bus:
// its drive rows read through the accessibility bus as a screen reader reads
// them, while virtual recorders take and lose discs.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "app/core/settings.h"
#include "app_test_env.h"
#include "kowdm_fixture.h"
#include "program_fixture.h"

using namespace miru;

namespace {

std::string probe(const std::string& args, int* code = nullptr) {
    std::string out;
    const int rc = test::runShell(std::string("/usr/bin/python3 ") + MIRU_ATSPI_PROBE + " " + args + " 2>&1", &out);
    if (code) *code = rc;
    return out;
}

std::string x(const std::string& args, int* code = nullptr) {
    std::string out;
    const int rc = test::runShell(std::string("/usr/bin/python3 ") + MIRU_X_HELPER + " " + args + " 2>&1", &out);
    if (code) *code = rc;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string shellLine(const std::string& command) {
    std::string out;
    test::runShell(command, &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out.substr(0, out.find('\n'));
}

// The visible main window's id, empty when there is none within waitMs.
std::string visibleWindow(int waitMs) {
    for (int waited = 0;; waited += 100) {
        const std::string wid = shellLine("xdotool search --onlyvisible --name '^MIRU$' 2>/dev/null");
        if (!wid.empty() || waited >= waitMs) return wid;
        ::usleep(100000);
    }
}

bool waitUntil(const std::function<bool()>& done, int waitMs) {
    for (int waited = 0; !done(); waited += 50) {
        if (waited >= waitMs) return false;
        ::usleep(50000);
    }
    return true;
}

// A click on the icon the program registered with sni_watcher.py, as a
// StatusNotifier host sends it.
int activateItem(const test::Program& watcher) {
    const std::string log = watcher.errorText();
    const std::size_t at = log.find("watcher: item ");
    if (at == std::string::npos) return -1;
    const std::size_t from = at + 14;
    const std::string service = log.substr(from, log.find(' ', from) - from);
    return test::runShell("dbus-send --session --print-reply --dest='" + service +
                          "' /StatusNotifierItem org.kde.StatusNotifierItem.Activate int32:0 int32:0 >/dev/null");
}

struct DesktopTest : ::testing::Test {
    test::PrivateHome home;
    // The program in this test's home, its standard error kept in miru.err.
    std::unique_ptr<test::Program> startMiru(std::vector<std::pair<std::string, std::string>> env,
                                             std::vector<std::string> args = {}) {
        return std::make_unique<test::Program>(test::miruPath(), std::move(args), home.root(), home.path("miru.err"),
                                               std::move(env));
    }
    void SetUp() override {
        ::setenv("MIRU_LOCK_SCOPE", ("desktop-" + std::to_string(::getpid()) + "-" +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name()).c_str(), 1);
    }
};

}  // namespace

TEST_F(DesktopTest, DriveRowsReadThroughAccessibilityFollowTheDiscs) {
    test::KowdmService svc;
    // The accessibility bus runs before the program looks for it, started here
    // with this test's runtime folder: started on demand by the session bus it
    // would take the bus daemon's, which other sessions on the machine share.
    test::Program bus("/usr/libexec/at-spi-bus-launcher", {"--launch-immediately"}, home.root(), home.path("atspi.err"));
    ASSERT_TRUE(waitUntil([] {
        return shellLine("dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
                         "org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null | grep -c 'boolean true'") == "1";
    }, 10000)) << bus.errorText();
    int rc = 0;
    probe("bus", &rc);
    ASSERT_EQ(rc, 0);
    const std::string media = std::string(MIRU_TEST_DATA_DIR) + "/media/";
    struct Case {
        const char* name;
        bool privateTracking;
    } cases[] = {{"1 s tick", false}, {"private tracking, 1113 ms", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core::SettingsRecord record{};
        core::setDefaults(record);
        record.privateTracking = c.privateTracking ? 1 : 0;
        record.trackingInterval = 1113;
        ASSERT_TRUE(core::SettingsStore(home.path("config/VelmarTechnology/Kiwa2")).save(record));
        ASSERT_TRUE(svc.control({{"op", "insert"}, {"drive", 1}, {"medium", "blank:cd-r"}}).value("ok", false));
        ASSERT_TRUE(svc.control({{"op", "eject"}, {"drive", 1}, {"remove", true}}).value("ok", false));
        auto miru = startMiru({{"KOWDM_DEVICE", svc.socketPath()}, {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}});
        ASSERT_TRUE(miru->waitForText("miru: ready")) << miru->errorText();
        std::string out = probe("row 1 'No disc' 10", &rc);
        ASSERT_EQ(rc, 0) << out << miru->errorText();
        EXPECT_NE(out.find("h101t0"), std::string::npos) << out;

        // Within the tick and a second more; the deadline leaves room for the reader itself.
        ASSERT_TRUE(svc.control({{"op", "insert"}, {"drive", 1}, {"medium", media + "cd_extra.json"}}).value("ok", false));
        out = probe("row 1 'CD-ROM | CD Extra | 3 Tracks' 6", &rc);
        EXPECT_EQ(rc, 0) << out << miru->errorText();
        test::runShell("import -window root '" + std::string(MIRU_TEST_OUTPUT_DIR) + "/desktop-cd-extra.png' 2>/dev/null");
        ASSERT_TRUE(svc.control({{"op", "eject"}, {"drive", 1}}).value("ok", false));
        out = probe("row 1 'No disc' 6", &rc);
        EXPECT_EQ(rc, 0) << out << miru->errorText();
        // The other row never changed.
        out = probe("row 0 'No disc' 2", &rc);
        EXPECT_EQ(rc, 0) << out;

        // Every control a reader lands on says what it is.
        out = probe("unnamed 5", &rc);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_EQ(out, "") << out;

        miru->signal(SIGTERM);
        EXPECT_EQ(miru->wait(), 0) << miru->errorText();
    }
    bus.signal(SIGTERM);
    bus.wait(5000);
}

TEST_F(DesktopTest, InANotificationAreaCloseHidesAndTheTraysExitEnds) {
    // An XEmbed notification area, as light panels have.
    test::Program trayer("/usr/bin/trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                                             "--heighttype", "pixel", "--height", "32"},
                         home.root(), home.path("trayer.err"));
    // Taskbar mode 2: the icon in the area, and closing hides the window.
    core::SettingsRecord record{};
    core::setDefaults(record);
    record.taskbarMode = 2;
    ASSERT_TRUE(core::SettingsStore(home.path("config/VelmarTechnology/Kiwa2")).save(record));
    int rc = 0;
    // The area must be up before the program asks for it.
    ASSERT_TRUE(waitUntil([] { return !shellLine("xdotool search --classname trayer 2>/dev/null").empty(); }, 10000));
    auto miru = startMiru({{"KOWDM_DEVICE", home.path("run/none")}});
    ASSERT_TRUE(miru->waitForText("miru: ready")) << miru->errorText();
    const std::string wid = visibleWindow(10000);
    ASSERT_FALSE(wid.empty());
    const std::string icon = x("tray-icon 10", &rc);
    ASSERT_EQ(rc, 0) << icon << miru->errorText();
    test::runShell("import -window root '" + std::string(MIRU_TEST_OUTPUT_DIR) + "/desktop-tray.png' 2>/dev/null");

    // The title bar's close: hidden, not ended.
    ASSERT_EQ(x("close " + wid, &rc), "");
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(waitUntil([] { return visibleWindow(0).empty(); }, 5000));
    EXPECT_EQ(miru->wait(300), -1) << miru->errorText();

    // The icon's menu (right button), then its Exit: the program ends cleanly.
    ASSERT_EQ(test::runShell("xdotool mousemove --window " + icon + " 4 4 click 3"), 0);
    ASSERT_TRUE(waitUntil([] { return !shellLine("xdotool search --onlyvisible --classname miru 2>/dev/null").empty(); }, 5000));
    ASSERT_EQ(test::runShell("xdotool key x"), 0);
    EXPECT_EQ(miru->wait(10000), 0) << miru->errorText();
    trayer.signal(SIGTERM);
    trayer.wait(5000);
}

TEST_F(DesktopTest, AStatusNotifierWatcherThatNeverAnswersLeavesTheWindowAnswering) {
    // A panel's watcher on the bus beside an XEmbed area. One that answers
    // gets the icon; a hung one is never waited for (a synchronous read of
    // it takes the bus's 25 s), and the program then keeps no tray at all.
    test::Program trayer("/usr/bin/trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                                             "--heighttype", "pixel", "--height", "32"},
                         home.root(), home.path("trayer.err"));
    ASSERT_TRUE(waitUntil([] { return !shellLine("xdotool search --classname trayer 2>/dev/null").empty(); }, 10000));
    struct Case {
        const char* mode;
        bool answers;
    } cases[] = {{"silent", false}, {"healthy", true}};
    int rc = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        test::Program watcher("/usr/bin/python3", {MIRU_SNI_WATCHER, c.mode}, home.root(),
                              home.path(std::string("watcher-") + c.mode + ".err"));
        ASSERT_TRUE(watcher.waitForText("watcher: owned", 10000)) << watcher.errorText();
        core::SettingsRecord record{};
        core::setDefaults(record);
        record.taskbarMode = 2;
        ASSERT_TRUE(core::SettingsStore(home.path("config/VelmarTechnology/Kiwa2")).save(record));
        ::unlink(home.path("miru.err").c_str());
        auto miru = startMiru({{"KOWDM_DEVICE", home.path("run/none")}});
        // Well inside the 25 s one synchronous read of a hung watcher would hold the window.
        ASSERT_TRUE(miru->waitForText("miru: ready", 15000)) << miru->errorText();
        const std::string wid = visibleWindow(10000);
        ASSERT_FALSE(wid.empty()) << miru->errorText();

        ASSERT_EQ(x("close " + wid, &rc), "");
        ASSERT_EQ(rc, 0);
        if (c.answers) {
            // The icon went to the watcher; close hides, and the icon's activation brings the window back.
            ASSERT_TRUE(watcher.waitForText("watcher: item ", 10000)) << watcher.errorText() << miru->errorText();
            EXPECT_TRUE(waitUntil([] { return visibleWindow(0).empty(); }, 5000));
            ASSERT_EQ(activateItem(watcher), 0);
            EXPECT_FALSE(visibleWindow(5000).empty()) << miru->errorText();
        } else {
            // No icon anywhere, so close keeps the window (minimised, as with no tray) and it still takes keys.
            EXPECT_TRUE(miru->waitForText("miru: no tray icon: ", 5000)) << miru->errorText();
            ASSERT_EQ(test::runShell("xdotool windowfocus --sync " + wid + " key ctrl+shift+a"), 0);
            EXPECT_TRUE(miru->waitForText("miru: opened window ", 5000)) << miru->errorText();
            EXPECT_FALSE(visibleWindow(0).empty());
            x("tray-icon 1", &rc);
            EXPECT_NE(rc, 0) << "an icon in the XEmbed area";
        }
        miru->signal(SIGTERM);
        EXPECT_EQ(miru->wait(10000), 0) << miru->errorText();
        watcher.signal(SIGTERM);
        watcher.wait(5000);
    }
    trayer.signal(SIGTERM);
    trayer.wait(5000);
}

TEST_F(DesktopTest, StartInTheTrayWithAWorkingWatcherKeepsTheWindowForTheIcon) {
    test::Program watcher("/usr/bin/python3", {MIRU_SNI_WATCHER, "healthy"}, home.root(), home.path("watcher.err"));
    ASSERT_TRUE(watcher.waitForText("watcher: owned", 10000)) << watcher.errorText();
    core::SettingsRecord record{};
    core::setDefaults(record);
    record.taskbarMode = 1;
    ASSERT_TRUE(core::SettingsStore(home.path("config/VelmarTechnology/Kiwa2")).save(record));
    auto miru = startMiru({{"KOWDM_DEVICE", home.path("run/none")}}, {"/IC"});
    ASSERT_TRUE(miru->waitForText("miru: ready")) << miru->errorText();
    ASSERT_TRUE(watcher.waitForText("watcher: item ", 10000)) << watcher.errorText() << miru->errorText();
    // Never mapped: a minimised window would be mapped (iconic) by now, with no window manager.
    EXPECT_TRUE(visibleWindow(0).empty());
    ASSERT_EQ(activateItem(watcher), 0);
    EXPECT_FALSE(visibleWindow(5000).empty()) << miru->errorText();
    miru->signal(SIGTERM);
    EXPECT_EQ(miru->wait(10000), 0) << miru->errorText();
    watcher.signal(SIGTERM);
    watcher.wait(5000);
}

TEST_F(DesktopTest, FilesDraggedFromAnotherProgramOpenTheirAction) {
    const std::string cue = home.path("album.cue");
    std::ofstream(cue) << "FILE \"album.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n";
    auto miru = startMiru({{"KOWDM_DEVICE", home.path("run/none")}});
    ASSERT_TRUE(miru->waitForText("miru: ready")) << miru->errorText();
    const std::string wid = visibleWindow(10000);
    ASSERT_FALSE(wid.empty());
    // Onto the status bar, which passes drops to the window (the launch pad keeps its own).
    const std::string geometry = shellLine("xdotool getwindowgeometry --shell " + wid + " | grep HEIGHT");
    const int height = std::atoi(geometry.c_str() + geometry.find('=') + 1);
    int rc = 0;
    const std::string out = x("drop " + wid + " 60 " + std::to_string(height - 8) + " '" + cue + "'", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_TRUE(miru->waitForText("miru: command text (cuesheet): " + cue, 5000)) << miru->errorText();
    EXPECT_TRUE(miru->waitForText("miru: opened window ", 5000)) << miru->errorText();
    miru->signal(SIGTERM);
    EXPECT_EQ(miru->wait(), 0) << miru->errorText();
}
