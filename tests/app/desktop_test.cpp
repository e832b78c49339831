// The program as the desktop meets it, under Xvfb on a private session bus:
// its drive rows read through the accessibility bus as a screen reader reads
// them, while virtual recorders take and lose discs.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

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

struct DesktopTest : ::testing::Test {
    test::PrivateHome home;
    void SetUp() override {
        ::setenv("MIRU_LOCK_SCOPE", ("desktop-" + std::to_string(::getpid()) + "-" +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name()).c_str(), 1);
    }
};

}  // namespace

TEST_F(DesktopTest, DriveRowsReadThroughAccessibilityFollowTheDiscs) {
    test::KowdmService svc;
    // The accessibility bus runs before the program looks for it.
    int rc = 0;
    probe("bus", &rc);
    ASSERT_EQ(rc, 0);
    auto miru = std::make_unique<test::Program>(
        test::miruPath(), std::vector<std::string>{}, home.root(), home.path("miru.err"),
        std::vector<std::pair<std::string, std::string>>{{"KOWDM_DEVICE", svc.socketPath()},
                                                         {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}});
    ASSERT_TRUE(miru->waitForText("miru: ready")) << miru->errorText();
    std::string out = probe("row 1 'No disc' 10", &rc);
    ASSERT_EQ(rc, 0) << out << miru->errorText();
    EXPECT_NE(out.find("h101t0"), std::string::npos) << out;

    // Within the 1 s tick and a second more, whatever the reader's own delay.
    const std::string media = std::string(MIRU_TEST_DATA_DIR) + "/media/";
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
