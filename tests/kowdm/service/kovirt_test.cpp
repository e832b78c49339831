// kovirt against a running service: what it sends and how it reports errors.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "kowdm_fixture.h"
#include "shell.h"

namespace {

using miru::test::KowdmService;

// The arguments go to the shell unquoted, so it splits them at spaces; a path containing a space
// would arrive as two arguments.
miru::test::ShellOutcome kovirt(const KowdmService& svc, const std::string& args) {
    return miru::test::shellRun(KowdmService::kovirtPath() + " --socket " + svc.socketPath() + " " + args);
}

TEST(Kovirt, ListsTheRecorders) {
    KowdmService svc;
    const miru::test::ShellOutcome r = kovirt(svc, "list");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.lines(), 2);
    EXPECT_NE(r.out.find("h100t0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("h101t0"), std::string::npos) << r.out;
    const miru::test::ShellOutcome j = kovirt(svc, "--json list");
    // With exceptions off, text that is not pure JSON gives a discarded value, which the next
    // check reports together with the output.
    auto parsed = nlohmann::json::parse(j.out, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << j.out;
    EXPECT_EQ(parsed["drives"].size(), 2u);
    EXPECT_EQ(parsed["drives"][1]["index"], 1);
}

TEST(Kovirt, EveryErrorIsOneLineAndANonZeroExit) {
    KowdmService svc;
    std::ofstream(svc.folder() + "/x.iso") << "";
    struct Case {
        std::string args;
        const char* says;
    };
    // Several entries sit just outside what is accepted: 3/11 lacks its third part, 20-10 runs
    // backwards, and 0x100 is one more than a byte can hold.
    const Case cases[] = {
        {"insert h9t0 blank:CD-R", "no virtual recorder"},
        {"insert 7 blank:CD-R", "no virtual recorder"},
        {"insert bogus blank:CD-R", "is not a drive"},
        {"insert 0 blank:", "needs a medium type"},
        {"insert 0 " + svc.folder() + "/missing.iso", "no such file"},
        {"fault 0 nonsense", "is not one of"},
        {"fault 0 sense --sense 3/11", "is not KEY/ASC/ASCQ"},
        {"fault 0 unreadable --lba 20-10", "is not an address or a range"},
        {"fault 0 sense --opcode 0x100", "is not an operation code"},
        {"eject", "DRIVE"},
    };
    for (const Case& k : cases) {
        const miru::test::ShellOutcome r = kovirt(svc, k.args);
        EXPECT_NE(r.exitCode, 0) << k.args;
        // Exactly one line means that neither a usage text nor a second message may accompany the
        // error.
        EXPECT_EQ(r.lines(), 1) << k.args << ": " << r.out;
        EXPECT_NE(r.out.find(k.says), std::string::npos) << k.args << ": " << r.out;
    }
    // No service at all.
    const miru::test::ShellOutcome r = miru::test::shellRun(KowdmService::kovirtPath() + " --socket " + svc.folder() + "/none list");
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.lines(), 1);
    EXPECT_NE(r.out.find("cannot reach the device service"), std::string::npos) << r.out;
}

}  // namespace
