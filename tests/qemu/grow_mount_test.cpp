// A DVD+RW grown in place twice by miru-cli record --continue on a virtual
// recorder, mounted by the guest's kernel as UDF (with and without hidden
// entries shown) and as ISO 9660: every file of every growth is there with
// its content.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "kowdm_fixture.h"
#include "mount_guest.h"
#include "shell.h"

namespace {

namespace stdfs = std::filesystem;
using miru::test::quote;
using qemu_test::md5;

TEST(QemuGrowMount, TheKernelReadsEveryFileOfADiscGrownTwice) {
    const stdfs::path work = stdfs::path(MIRU_QEMU_WORK) / "grow_mount";
    stdfs::remove_all(work);
    stdfs::create_directories(work);
    nlohmann::json d = {{"personality", "dvd-burner"}, {"loadMs", 50}, {"closeMs", 100}, {"formatMs", 200}};
    miru::test::KowdmService svc(nlohmann::json{{"drives", nlohmann::json::array({d})}});
    ASSERT_TRUE(svc.control({{"op", "insert"}, {"drive", 0}, {"medium", "blank:dvd+rw"}}).value("ok", false));

    // Each growth's files in a folder of their own, as a user adds them.
    const std::map<std::string, std::vector<std::pair<std::string, std::string>>> rounds = {
        {"1", {{"a.txt", "first"}, {"dir/b.bin", std::string(300000, 'b')}}},
        {"2", {{"c.txt", "second"}, {"dir/d.bin", std::string(70000, 'd')}}},
        {"3", {{"e/Привет.txt", "third"}}},
    };
    std::map<std::string, stdfs::path> sources;  // disc path -> its source
    for (const auto& [round, files] : rounds) {
        const stdfs::path src = work / ("src" + round);
        for (const auto& [p, content] : files) {
            stdfs::create_directories((src / p).parent_path());
            std::ofstream(src / p, std::ios::binary) << content;
            sources[p] = src / p;
        }
        const std::string options = round == "1" ? "--fs 0x1090" : "--continue";
        const std::string out = miru::test::shell("KOWDM_DEVICE=" + quote(svc.socketPath()) + " " + MIRU_CLI +
                                                  " record h100t0 --files " + quote(src.string()) + "=/ " + options +
                                                  " && echo RECORDED");
        ASSERT_NE(out.find("RECORDED"), std::string::npos) << round << "\n" << out;
    }
    const std::string iso = (work / "grown.iso").string();
    ASSERT_TRUE(svc.control({{"op", "export"}, {"drive", 0}, {"path", iso}, {"format", "iso"}}).value("ok", false));

    auto [rc, out, seen, done] = qemu_test::bootAndCollect(work, iso, qemu_test::kUdfMounts);
    if (rc == 77) GTEST_SKIP() << out;
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(done, (std::set<std::string>{"iso", "udf", "udf_unhide"}));
    for (const char* kind : {"udf_unhide", "udf", "iso"}) {
        EXPECT_EQ(seen[kind].size(), sources.size()) << kind;
        for (const auto& [p, src] : sources) {
            auto it = seen[kind].find(p);
            ASSERT_NE(it, seen[kind].end()) << kind << " " << p;
            EXPECT_EQ(it->second.first, md5(src)) << kind << " " << p;
        }
    }
}

}  // namespace
