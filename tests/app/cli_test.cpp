// miru-cli settings and robot: the saved record as text, its reset, and the
// plug-in driven through the same host as the program.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/core/settings.h"
#include "app_test_env.h"
#include "kowdm_fixture.h"
#include "program_fixture.h"

using namespace miru;
namespace fs = std::filesystem;

TEST(CliSettings, PrintsEveryFieldAndResets) {
    test::PrivateHome home;
    core::SettingsStore store(home.path("config/VelmarTechnology/Kiwa2"));
    core::SettingsRecord s;
    core::setDefaults(s);
    s.recordCacheMb = 99;
    std::strcpy(s.recentDocuments, "/a/one.kwd");
    ASSERT_TRUE(store.save(s));
    std::ofstream(store.logPath()) << "x";
    std::string out;
    ASSERT_EQ(test::runShell(std::string(MIRU_CLI_PATH) + " settings", &out), 0) << out;
    EXPECT_NE(out.find("(stored record)"), std::string::npos);
    EXPECT_NE(out.find("\nrecordCacheMb = 99\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nrecentDocuments = [\"/a/one.kwd\"]\n"), std::string::npos);
    EXPECT_NE(out.find("\nsignature = 6969\n"), std::string::npos);
    ASSERT_EQ(test::runShell(std::string(MIRU_CLI_PATH) + " settings --reset", &out), 0) << out;
    EXPECT_FALSE(fs::exists(store.recordPath()));
    EXPECT_FALSE(fs::exists(store.logPath()));
}

TEST(CliRobot, InfoAndLoadThroughThePlugIn) {
    test::PrivateHome home;
    test::KowdmService svc;
    const std::string media = std::string(MIRU_TEST_DATA_DIR) + "/media/closed_cdr.json";
    std::ofstream(home.path("robot.json")) << nlohmann::json{{"input", {media}}, {"name", "Cli Robot"}}.dump();
    const std::string env = "KOWDM_DEVICE='" + svc.socketPath() + "' MIRU_SIM_ROBOT_CONFIG='" + home.path("robot.json") + "' ";
    const std::string cli = env + MIRU_CLI_PATH + " robot --plugin " + MIRU_SIM_ROBOT_PATH;
    std::string out;
    ASSERT_EQ(test::runShell(cli + " info", &out), 0) << out;
    EXPECT_NE(out.find("name: Cli Robot"), std::string::npos) << out;
    EXPECT_NE(out.find("Robot bay 0"), std::string::npos) << out;
    ASSERT_EQ(test::runShell(cli + " load 0", &out), 0) << out;
    EXPECT_NE(out.find("done"), std::string::npos) << out;
    EXPECT_NE(svc.control({{"op", "status"}, {"drive", 0}}).dump().find("\"tracks\""), std::string::npos);
    // The pile position came back in the plug-in's block: the pile is now empty.
    EXPECT_EQ(test::runShell(cli + " load 0", &out), 1) << out;
    EXPECT_NE(out.find("input pile is empty"), std::string::npos) << out;
    EXPECT_EQ(test::runShell(env + MIRU_CLI_PATH + " robot --plugin /nonexistent/Tavox.so info", &out), 1);
}
