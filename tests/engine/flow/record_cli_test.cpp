// miru-cli record and erase as a user runs them against virtual recorders:
// an ISO on two drives with verify, usage errors, a CD-R that cannot be erased.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "flow_test_support.h"
#include "kowdm_fixture.h"
#include "shell.h"

using miru::test::shellExit;

namespace {

namespace fs = std::filesystem;
using miru::test::KowdmService;

// Each test gets its own service with two empty virtual recorders. The tests run the real
// command-line program against it and judge it by exit code, output and the discs' contents.
class RecordCli : public ::testing::Test {
protected:
    void SetUp() override {
        svc_ = std::make_unique<KowdmService>(nlohmann::json{
            {"drives", nlohmann::json::array({{{"personality", "dvd-burner"}}, {{"personality", "dvd-burner"}}})}});
    }
    // A reply without "ok" counts as a failure. The ASSERT leaves only this helper, so the test
    // itself continues.
    void insert(int i, const std::string& medium) {
        ASSERT_TRUE(svc_->control({{"op", "insert"}, {"drive", i}, {"medium", medium}}).value("ok", false));
    }
    // Exit code of miru-cli with these arguments (its output kept in out_).
    int cli(const std::string& args) {
        // The variable is set for this one command, which points the program at the test's
        // service. The arguments are passed unquoted so that the shell splits them; a path inside
        // them needs its own quotes.
        auto run = miru::test::shellRun("KOWDM_DEVICE='" + svc_->socketPath() + "' '" MIRU_CLI_PATH "' " + args);
        out_ = std::move(run.out);
        return run.exitCode;
    }
    std::unique_ptr<KowdmService> svc_;
    std::string out_;
};

TEST_F(RecordCli, AnIsoOnTwoDrivesWithVerifyExportsTheSameImage) {
    insert(0, "blank:dvd+rw");
    insert(1, "blank:dvd-r");
    const std::string root = svc_->folder() + "/root";
    fs::create_directories(root);
    flow_test::writeAll(root + "/notes.txt", std::vector<uint8_t>(70000, 'n'));
    const std::string iso = svc_->folder() + "/in.iso";
    ASSERT_EQ(shellExit("genisoimage -quiet -R -J -V CLIREC -o '" + iso + "' '" + root + "'"), 0);
    // One run records both discs. The message is built only after cli() has returned, so out_
    // holds this run's output.
    EXPECT_EQ(cli("record h100t0 h101t0 --image '" + iso + "' --mode sao --verify"), 0) << out_;
    EXPECT_NE(out_.find("h100t0: done"), std::string::npos) << out_;
    EXPECT_NE(out_.find("h101t0: done"), std::string::npos) << out_;
    const auto source = flow_test::readAll(iso);
    for (int i : {0, 1}) {
        const std::string out = svc_->folder() + "/out" + std::to_string(i) + ".iso";
        ASSERT_TRUE(svc_->control({{"op", "export"}, {"drive", i}, {"path", out}}).value("ok", false));
        auto burned = flow_test::readAll(out);
        // An exported disc may be longer than the image, so only the image's length is compared.
        // The check comes first because resizing a shorter export would pad it with zeros.
        ASSERT_GE(burned.size(), source.size()) << i;
        burned.resize(source.size());
        EXPECT_EQ(burned, source) << i;
    }
}

TEST_F(RecordCli, UsageAndRefusals) {
    insert(0, "blank:cd-r");
    struct Case {
        const char* args;
        // In these cases 2 stands for a command line that is refused as written, and 1 for a
        // well-formed request that cannot be carried out.
        int exit;
    };
    const Case cases[] = {
        {"record h100t0", 2},                                         // no source
        {"record h100t0 --image a.iso --audio b.wav", 2},             // two sources
        {"record h100t0 --image a.iso --mode fast", 2},               // no such mode
        {"record h100t0 --image a.iso --speed fast", 2},
        {"erase h100t0", 1},                                          // a CD-R cannot be erased
        {"record h199t0 --image /nonexistent.iso", 1},                // no such drive
    };
    for (const auto& c : cases) EXPECT_EQ(cli(c.args), c.exit) << c.args << "\n" << out_;
}

}  // namespace
