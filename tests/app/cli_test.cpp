// miru-cli settings and robot: the saved record as text, its reset, and the
// plug-in driven through the same host as the program.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/core/event_log.h"
#include "app/core/settings.h"
#include "app_test_env.h"
#include "kowdm_fixture.h"
#include "program_fixture.h"

using namespace miru;
namespace fs = std::filesystem;

// Saves a record with two changed fields, checks the printed text, then checks that the reset
// deletes both the record and the log.
TEST(CliSettings, PrintsEveryFieldAndResets) {
    test::PrivateHome home;
    // This is the folder that configDir() derives from the XDG_CONFIG_HOME set by PrivateHome. The
    // home must therefore come first, and the command inherits its environment.
    core::SettingsStore store(home.path("config/VelmarTechnology/Kiwa2"));
    core::SettingsRecord s;
    core::setDefaults(s);
    s.recordCacheMb = 99;
    std::strcpy(s.recentDocuments, "/a/one.kwd");
    ASSERT_TRUE(store.save(s));
    // The unnamed stream closes at the end of the statement, so the log is on disk before the
    // reset has to delete it.
    std::ofstream(store.logPath()) << "x";
    std::string out;
    ASSERT_EQ(test::runShell(std::string(MIRU_CLI_PATH) + " settings", &out), 0) << out;
    EXPECT_NE(out.find("(stored record)"), std::string::npos);
    // The newlines on both sides pin the whole line, so neither a longer field name nor a longer
    // value such as 990 would match.
    EXPECT_NE(out.find("\nrecordCacheMb = 99\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nrecentDocuments = [\"/a/one.kwd\"]\n"), std::string::npos);
    EXPECT_NE(out.find("\nsignature = 6969\n"), std::string::npos);
    ASSERT_EQ(test::runShell(std::string(MIRU_CLI_PATH) + " settings --reset", &out), 0) << out;
    EXPECT_FALSE(fs::exists(store.recordPath()));
    EXPECT_FALSE(fs::exists(store.logPath()));
}

// Runs the robot commands against a simulated drive service, with a pile of one disc, so that the
// first load succeeds and the second finds nothing.
TEST(CliRobot, InfoAndLoadThroughThePlugIn) {
    test::PrivateHome home;
    test::KowdmService svc;
    const std::string media = std::string(MIRU_TEST_DATA_DIR) + "/media/closed_cdr.json";
    std::ofstream(home.path("robot.json")) << nlohmann::json{{"input", {media}}, {"name", "Cli Robot"}}.dump();
    // These assignments stand in front of the command, so they apply to that one command and leave
    // the test's own environment alone.
    const std::string env = "KOWDM_DEVICE='" + svc.socketPath() + "' MIRU_SIM_ROBOT_CONFIG='" + home.path("robot.json") + "' ";
    const std::string cli = env + MIRU_CLI_PATH + " robot --plugin " + MIRU_SIM_ROBOT_PATH;
    std::string out;
    ASSERT_EQ(test::runShell(cli + " info", &out), 0) << out;
    EXPECT_NE(out.find("name: Cli Robot"), std::string::npos) << out;
    EXPECT_NE(out.find("Robot bay 0"), std::string::npos) << out;
    ASSERT_EQ(test::runShell(cli + " load 0", &out), 0) << out;
    EXPECT_NE(out.find("done"), std::string::npos) << out;
    // Asks the service itself whether drive 0 now has a disc with tracks, rather than relying on
    // the command's own "done".
    EXPECT_NE(svc.control({{"op", "status"}, {"drive", 0}}).dump().find("\"tracks\""), std::string::npos);
    // The pile position came back in the plug-in's block: the pile is now empty.
    EXPECT_EQ(test::runShell(cli + " load 0", &out), 1) << out;
    EXPECT_NE(out.find("input pile is empty"), std::string::npos) << out;
    // The command is put together afresh because cli already names a working plug-in; a path that
    // cannot be loaded must end with status 1.
    EXPECT_EQ(test::runShell(env + MIRU_CLI_PATH + " robot --plugin /nonexistent/Tavox.so info", &out), 1);
}

// Puts a different disc into each of two drives and checks the tab-separated table, one line for
// the header and one for each drive.
TEST(CliWindow, DriveViewShowsTheWindowsCellsOfRealRecorders) {
    test::PrivateHome home;
    test::KowdmService svc;
    const std::string data = std::string(MIRU_TEST_DATA_DIR) + "/media/";
    for (const auto& [drive, medium] : {std::pair{0, "audio12_cdtext.json"}, std::pair{1, "cd_extra.json"}}) {
        const auto reply = svc.control({{"op", "insert"}, {"drive", drive}, {"medium", data + medium}});
        // A reply without "ok" counts as false, so a failed insert stops the test here and not at
        // a puzzling cell later.
        ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    }
    // The settings' toggles decide the columns, as in the window.
    core::SettingsStore store(home.path("config/VelmarTechnology/Kiwa2"));
    core::SettingsRecord s;
    core::setDefaults(s);
    s.showCapabilities = 1;
    s.showFirmware = 1;
    ASSERT_TRUE(store.save(s));
    const std::string env = "KOWDM_DEVICE='" + svc.socketPath() + "' ";
    std::string out;
    ASSERT_EQ(test::runShell(env + MIRU_CLI_PATH + " drives --view", &out), 0) << out;
    std::vector<std::string> lines;
    // Only text ended by a newline becomes a line; a remainder after the last one is dropped.
    for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(out.substr(at, nl - at));
    ASSERT_GE(lines.size(), 3u) << out;
    // Showing the firmware adds no column of its own: it appears inside the name cell, while the
    // capabilities do get one.
    EXPECT_EQ(lines[0], "Drive\tName\tSupported media\tDisc Content / Status\tCapabilities");
    EXPECT_EQ(lines[1].rfind("(h100t0)\t", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(" VR-5016 {1.00}\t"), std::string::npos) << lines[1];  // the firmware in braces
    EXPECT_NE(lines[1].find("\tCD-ROM [Twelve Songs] | Audio CD | 12 Tracks, "), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(" | CD Extra | "), std::string::npos) << lines[2];
}

// Checks that the log is printed and saved with the same bytes, including the carriage returns and
// the blank lines around the entries.
TEST(CliWindow, LogInTheSavedLayout) {
    test::PrivateHome home;
    core::SettingsStore store(home.path("config/VelmarTechnology/Kiwa2"));
    // No settings record is saved in this test, so it makes the folder for the log itself.
    fs::create_directories(store.folder());
    core::EventLog log;
    log.append(1702, {}, 1);
    // The "%s%d" must come out unchanged, which shows that an entry's arguments are not taken as a
    // format. The last argument is the time in seconds, so 2 prints as 00:00:02.
    log.append(1902, {"Copy", "%s%d"}, 2);
    ASSERT_TRUE(log.save(store.logPath()));
    std::string out;
    // The expected times are in UTC; without TZ they would shift with the zone of the machine.
    ASSERT_EQ(test::runShell("TZ=UTC " + std::string(MIRU_CLI_PATH) + " log", &out), 0) << out;
    const std::string expected = "\r\n Log Panel - MIRU\r\n\r\n"
                                 "   Info   1702   1970-01-01  00:00:01   Application closed\r\n"
                                 "  Error   1902   1970-01-01  00:00:02   Action Copy drive error %s%d\r\n\r\n";
    EXPECT_EQ(out, expected);
    ASSERT_EQ(test::runShell("TZ=UTC " + std::string(MIRU_CLI_PATH) + " log --save " + home.path("out.log"), &out), 0) << out;
    std::ifstream in(home.path("out.log"), std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), expected);
    // The folder "none" does not exist, so saving must fail. The error stream is joined to the
    // output because the message is looked for there.
    EXPECT_EQ(test::runShell(std::string(MIRU_CLI_PATH) + " log --save " + home.path("none/out.log") + " 2>&1", &out), 1);
    EXPECT_NE(out.find(home.path("none/out.log") + ": "), std::string::npos) << out;
}
