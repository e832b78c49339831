// kowdmd's pass-through of real drives, in a QEMU guest whose kernel sees an
// emulated ATAPI or virtio-scsi CD-ROM (one loaded with an ISO, one empty).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "shell.h"

namespace {

namespace fs = std::filesystem;

// Keeps only the findings from the guest's console log, which also carries other output. A line
// counts if it starts with "KOWDM-" and holds an "="; it is split at the first one, so
// "KOWDM-DEV2=100:0:0\r" gives key "KOWDM-DEV2" and value "100:0:0". A repeated key keeps its last
// value.
std::map<std::string, std::string> parse(const std::string& console) {
    std::map<std::string, std::string> m;
    std::istringstream in(console);
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        const auto eq = line.find('=');
        if (line.rfind("KOWDM-", 0) == 0 && eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
}

// Must stay identical to the guest program's hash, XOR before multiply with 64-bit wraparound,
// because only the hash crosses the console, not the sector.
uint64_t fnv(const std::vector<uint8_t>& d) {
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : d) h = (h ^ b) * 1099511628211ull;
    return h;
}

class KowdmPassThrough : public ::testing::TestWithParam<const char*> {};

TEST_P(KowdmPassThrough, ServesTheGuestsDrives) {
    const std::string mode = GetParam();
    // Each mode has its own folder, so the two runs don't overwrite each other's image or console
    // log.
    const fs::path work = fs::path(MIRU_KOWDM_QEMU_WORK) / mode;
    fs::create_directories(work / "tree");
    std::ofstream(work / "tree" / "readme.txt") << "pass-through test\n";
    const std::string iso = (work / "disc.iso").string();
    const miru::test::ShellOutcome made = miru::test::shellRun("genisoimage -quiet -V PASSTHRU -o " + iso + " " + (work / "tree").string());
    ASSERT_EQ(made.exitCode, 0) << made.out;
    std::vector<uint8_t> pvd(2048);
    {
        std::ifstream in(iso, std::ios::binary);
        // Sector 16, byte 32768, holds the ISO 9660 primary volume descriptor; the guest reads the
        // same block with its READ(10).
        in.seekg(16 * 2048);
        in.read(reinterpret_cast<char*>(pvd.data()), 2048);
    }
    const miru::test::ShellOutcome run = miru::test::shellRun(std::string(MIRU_QEMU_RUN_GUEST) + " --work " + (work / "guest").string() +
                                   " --guest " + MIRU_KOWDM_GUEST + " --extra " + MIRU_KOWDMD_BINARY + " --iso " + iso +
                                   " --mode " + mode + " --timeout 240");
    // Exit code 77 means the guest could not be run here; it has to be tested before the assertion
    // below, which would turn the skip into a failure.
    if (run.exitCode == 77) GTEST_SKIP() << run.out;
    ASSERT_EQ(run.exitCode, 0) << run.out;
    std::ifstream console(work / "guest" / "console.log");
    std::stringstream text;
    text << console.rdbuf();
    // Looking up a finding the guest never printed yields an empty string, so it shows up as a
    // failed comparison.
    auto r = parse(text.str());
    ASSERT_EQ(r["KOWDM-START"], "ok") << text.str();
    EXPECT_EQ(r["KOWDM-SOCKET-MODE"], "600");
    ASSERT_EQ(r["KOWDM-DEVICES"], "3") << text.str();
    // The virtual recorder comes after the real drives, on its own bus.
    EXPECT_EQ(r["KOWDM-DEV2"], "100:0:0");
    EXPECT_EQ(r["KOWDM-DEV2-ENUM"], "SCSI");
    EXPECT_EQ(r["KOWDM-DEV2-KEY"], "KOWDM\\VIRTUAL\\0000");
    EXPECT_EQ(r["KOWDM-DEV2-TYPE"], "5");

    const std::string enumerator = mode == "ide" ? "IDE" : "SCSI";
    // Which of the two drives holds the disc is not assumed: each is sorted by its TEST UNIT READY
    // result, and the totals are checked after the loop.
    int loaded = 0, empty = 0;
    for (int i = 0; i < 2; ++i) {
        const std::string p = "KOWDM-DEV" + std::to_string(i);
        SCOPED_TRACE(p + " " + r[p]);
        EXPECT_EQ(r[p + "-ENUM"], enumerator);
        EXPECT_EQ(r[p + "-KEY"].rfind("/dev/sr", 0), 0u) << r[p + "-KEY"];
        EXPECT_EQ(r[p + "-INQUIRY"], "0/0/0/00/00");
        EXPECT_EQ(r[p + "-TYPE"], "5");
        EXPECT_EQ(r[p + "-VENDOR"].rfind("QEMU", 0), 0u) << r[p + "-VENDOR"];
        if (r[p + "-TUR"] == "0/0/0/00/00") {
            ++loaded;
            char expected[32];
            std::snprintf(expected, sizeof expected, "%016llx", static_cast<unsigned long long>(fnv(pvd)));
            EXPECT_EQ(r[p + "-READ16"], "0/0/0/00/00");
            EXPECT_EQ(r[p + "-READ16-FNV"], expected) << "the sector came through unchanged";
            // Check condition, ILLEGAL REQUEST, LOGICAL BLOCK ADDRESS OUT OF RANGE, in fixed format.
            EXPECT_EQ(r[p + "-READFAR"], "0/2/5/21/00");
            EXPECT_EQ(r[p + "-GUARD"], std::to_string(ETIMEDOUT) + "/0") << "guard on held, guard off answered";
        } else {
            ++empty;
            // Nine characters leave out the last field, the ASCQ, which varies with the tray's
            // state.
            EXPECT_EQ(r[p + "-TUR"].substr(0, 9), "0/2/2/3A/") << "no medium";
        }
    }
    EXPECT_EQ(loaded, 1);
    EXPECT_EQ(empty, 1);
    // The guest reports -1 here if the daemon died from the signal instead of exiting by itself.
    EXPECT_EQ(r["KOWDM-EXIT"], "0");
}

INSTANTIATE_TEST_SUITE_P(Drives, KowdmPassThrough, ::testing::Values("ide", "virtio"));

}  // namespace
