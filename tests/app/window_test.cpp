// The main window over two virtual recorders under Xvfb: discs inserted and
// ejected change their rows within the refresh interval, keys reach the
// drives and the launcher, and the window keeps answering.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app_test_env.h"
#include "kowdm_fixture.h"
#include "program_fixture.h"

using namespace miru;
namespace fs = std::filesystem;

namespace {

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Waits until `what` has appeared at least `n` times on the program's standard error.
bool waitForCount(const test::Program& p, const std::string& what, std::size_t n, int waitMs) {
    for (int waited = 0; count(p.errorText(), what) < n && waited < waitMs; waited += 50) ::usleep(50000);
    return count(p.errorText(), what) >= n;
}

std::string windowId() {
    std::string wid;
    test::runShell("timeout 20 xdotool search --sync --onlyvisible --name '^MIRU$' | head -n 1", &wid);
    while (!wid.empty() && wid.back() == '\n') wid.pop_back();
    return wid;
}

void keys(const std::string& wid, const std::string& keys) {
    ASSERT_EQ(test::runShell("xdotool windowactivate --sync " + wid + " >/dev/null 2>&1; xdotool windowfocus --sync " + wid +
                             " && xdotool key --delay 100 " + keys),
              0);
}

}  // namespace

TEST(Window, RowsFollowTheDiscsAndKeysReachDrivesAndLauncher) {
    test::PrivateHome home;
    ::setenv("MIRU_LOCK_SCOPE", ("wintest-" + std::to_string(::getpid())).c_str(), 1);
    test::KowdmService svc;
    const std::vector<std::pair<std::string, std::string>> env = {{"KOWDM_DEVICE", svc.socketPath()}, {"TZ", "UTC"}};
    const std::string err = home.path("miru.err");
    auto miru = std::make_unique<test::Program>(test::miruPath(), std::vector<std::string>{}, home.root(), err, env);
    ASSERT_TRUE(miru->waitForText("miru: ready")) << miru->errorText();
    ASSERT_TRUE(miru->waitForText("miru: drive list: 2 drives")) << miru->errorText();
    ASSERT_TRUE(miru->waitForText("miru: drive row 0: No disc", 10000)) << miru->errorText();

    // A disc inserted shows within the 1 s tick, a second later at most.
    const std::string media = std::string(MIRU_TEST_DATA_DIR) + "/media/";
    auto reply = svc.control({{"op", "insert"}, {"drive", 1}, {"medium", media + "audio12_cdtext.json"}});
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    EXPECT_TRUE(miru->waitForText("miru: drive row 1: CD-ROM [Twelve Songs] | Audio CD | 12 Tracks", 8000)) << miru->errorText();
    // Swapped behind the window's back: the new disc's facts, not the old ones.
    reply = svc.control({{"op", "insert"}, {"drive", 1}, {"medium", media + "cd_extra.json"}});
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    EXPECT_TRUE(miru->waitForText("miru: drive row 1: CD-ROM | CD Extra | 3 Tracks", 8000)) << miru->errorText();

    const std::string wid = windowId();
    ASSERT_FALSE(wid.empty());
    const std::string shots = std::string(MIRU_TEST_OUTPUT_DIR) + "/window.png";
    test::runShell("import -window root '" + shots + "' 2>/dev/null");

    // F6 ejects the selected drive (the first row is selected after the scan).
    const auto trayOpen = [&svc] { return svc.control({{"op", "status"}, {"drive", 0}}).value("tray", "") == "open"; };
    ASSERT_FALSE(trayOpen());
    keys(wid, "F6");
    bool open = false;
    for (int i = 0; i < 100 && !open; ++i) {
        open = trayOpen();
        if (!open) ::usleep(50000);
    }
    EXPECT_TRUE(open) << svc.control({{"op", "status"}, {"drive", 0}}).dump();

    // F4 twice on one drive: one Disc Content window (a placeholder for now).
    keys(wid, "F4");
    ASSERT_TRUE(miru->waitForText("miru: opened window 12 in slot 0", 5000)) << miru->errorText();
    keys(wid, "F4");
    keys(wid, "ctrl+shift+a");
    ASSERT_TRUE(miru->waitForText("miru: opened window 1 in slot -1", 5000)) << miru->errorText();
    EXPECT_EQ(count(miru->errorText(), "miru: opened window 12 "), 1u) << miru->errorText();

    // Drive > Commands Log: the engine's command-log window, drawn by the program.
    keys(wid, "alt+d c c Return");
    EXPECT_TRUE(miru->waitForText("miru: command log window ", 5000)) << miru->errorText();

    // A recorder that answers every command after 3 s holds back neither the
    // other row nor the keys.
    reply = svc.control({{"op", "fault"}, {"drive", 0}, {"action", "set"}, {"kind", "slow"}, {"delayMs", 3000}});
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    reply = svc.control({{"op", "insert"}, {"drive", 1}, {"medium", media + "closed_cdr.json"}});
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    EXPECT_TRUE(miru->waitForText("miru: drive row 1: CD-ROM | Data", 6000)) << miru->errorText();
    keys(wid, "ctrl+w");
    EXPECT_TRUE(miru->waitForText("miru: opened window 30 in slot -1", 3000)) << miru->errorText();
    svc.control({{"op", "fault"}, {"drive", 0}, {"action", "clear"}});

    miru->signal(SIGTERM);
    EXPECT_EQ(miru->wait(), 0) << miru->errorText();
}

TEST(Window, RecordersUnpluggedAndPluggedLeaveAndRejoinTheList) {
    test::PrivateHome home;
    ::setenv("MIRU_LOCK_SCOPE", ("wintest-plug-" + std::to_string(::getpid())).c_str(), 1);
    test::KowdmService svc;
    const std::vector<std::pair<std::string, std::string>> env = {{"KOWDM_DEVICE", svc.socketPath()}, {"TZ", "UTC"}};
    auto miru = std::make_unique<test::Program>(test::miruPath(), std::vector<std::string>{}, home.root(),
                                                home.path("miru.err"), env);
    ASSERT_TRUE(miru->waitForText("miru: drive list: 2 drives")) << miru->errorText();
    const std::string media = std::string(MIRU_TEST_DATA_DIR) + "/media/";
    ASSERT_TRUE(svc.control({{"op", "insert"}, {"drive", 1}, {"medium", media + "cd_extra.json"}}).value("ok", false));
    ASSERT_TRUE(miru->waitForText("miru: drive row 1: CD-ROM | CD Extra", 8000)) << miru->errorText();

    // Unplugged: noticed through the service's change counter at the next tick, then re-scanned.
    ASSERT_EQ(test::runShell(test::kovirtToolPath() + " --socket " + svc.socketPath() + " unplug 1"), 0);
    ASSERT_TRUE(miru->waitForText("miru: drive list: 1 drives", 8000)) << miru->errorText();
    const std::string shots = std::string(MIRU_TEST_OUTPUT_DIR) + "/window-unplugged.png";
    test::runShell("import -window root '" + shots + "' 2>/dev/null");
    // Back with its disc: the row shows it again.
    const std::size_t before = count(miru->errorText(), "miru: drive row 1: CD-ROM | CD Extra");
    ASSERT_EQ(test::runShell(test::kovirtToolPath() + " --socket " + svc.socketPath() + " plug 1"), 0);
    ASSERT_TRUE(waitForCount(*miru, "miru: drive list: 2 drives", 2, 8000)) << miru->errorText();
    EXPECT_TRUE(waitForCount(*miru, "miru: drive row 1: CD-ROM | CD Extra", before + 1, 8000)) << miru->errorText();
    // A quiet service costs no scan: exactly the three lists so far.
    EXPECT_EQ(count(miru->errorText(), "miru: drive list: "), 3u) << miru->errorText();

    miru->signal(SIGTERM);
    EXPECT_EQ(miru->wait(), 0) << miru->errorText();
}
