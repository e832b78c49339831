// The images of miru-cli image under a real kernel: a QEMU guest mounts one
// plain, without Joliet and with UTF-8 names, and reads every file; names,
// checksums and modification times must match the sources.
#include <gtest/gtest.h>
#include <utime.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "mount_guest.h"
#include "shell.h"

namespace {

namespace stdfs = std::filesystem;
using miru::test::quote;
using miru::test::shellRun;
using qemu_test::md5;

TEST(QemuFsMount, TheKernelReadsEveryFileOfAnImage) {
    const stdfs::path work = stdfs::path(MIRU_QEMU_WORK) / "fs_mount";
    stdfs::remove_all(work);
    const stdfs::path src = work / "src";
    // Names a user has, a January and a July time, a file over several sectors.
    struct Entry {
        std::string path, content;
        time_t mtime;
    };
    const Entry entries[] = {
        {"docs/Привет мир.txt", "cyrillic", 1673784000},
        {"docs/日本語.txt", "cjk", 1689422400},
        {"emoji 😀.txt", "emoji", 1689422400},
        {"a.tar.gz", std::string(100000, 'z'), 1673784000},
        {".hidden", "dot", 1673784000},
        {"plain.txt", "plain", 1700000000},
    };
    for (const Entry& e : entries) {
        stdfs::create_directories((src / e.path).parent_path());
        std::ofstream(src / e.path, std::ios::binary) << e.content;
        utimbuf t{e.mtime, e.mtime};
        ASSERT_EQ(utime((src / e.path).c_str(), &t), 0);
    }
    const std::string iso = (work / "fs.iso").string();
    const auto made = shellRun(std::string(MIRU_CLI) + " image --add " + quote(src.string()) +
                               "=/ --volume QEMUFS -o " + quote(iso));
    ASSERT_EQ(made.exitCode, 0) << made.out;
    auto [rc, out, seen, done] = qemu_test::bootAndCollect(work, iso, qemu_test::kIsoMounts);
    if (rc == 77) GTEST_SKIP() << out;
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(done, (std::set<std::string>{"nojoliet", "plain", "utf8"}));
    // With UTF-8 names every path comes back as it was; plain (the kernel's
    // default character set) and without Joliet, every file is still there.
    for (const char* kind : {"utf8", "plain", "nojoliet"}) {
        EXPECT_EQ(seen[kind].size(), std::size(entries)) << kind;
        std::multiset<std::string> sums;
        for (const auto& [path, v] : seen[kind]) sums.insert(v.first);
        for (const Entry& e : entries) EXPECT_EQ(sums.count(md5(src / e.path)), 1u) << kind << " " << e.path;
    }
    for (const Entry& e : entries) {
        auto it = seen["utf8"].find(e.path);
        ASSERT_NE(it, seen["utf8"].end()) << e.path;
        EXPECT_EQ(it->second.first, md5(src / e.path)) << e.path;
        EXPECT_EQ(it->second.second, long(e.mtime)) << e.path;
    }
    // Without Joliet the kernel shows the Level 1 names in lower case.
    EXPECT_EQ(seen["nojoliet"].count("plain.txt"), 1u);
    EXPECT_EQ(seen["nojoliet"].count("a_ta0003.gz"), 1u);
    EXPECT_EQ(seen["nojoliet"]["plain.txt"].second, 1700000000);
}

// The UDF bridge under the kernel's udf driver: hidden entries only with
// unhide, names at the identifier limit, a folder whose identifiers span
// several blocks, times west of UTC; the ISO side of the same image as well.
TEST(QemuFsMount, TheKernelReadsTheUdfBridge) {
    const stdfs::path work = stdfs::path(MIRU_QEMU_WORK) / "fs_mount_udf";
    stdfs::remove_all(work);
    const stdfs::path src = work / "src";
    struct Entry {
        std::string path, content;
        time_t mtime;
        bool hidden;
    };
    std::string cyrillic;
    for (int k = 0; k < 127; ++k) cyrillic += "Ж";
    std::vector<Entry> entries = {
        {"docs/Привет мир.txt", "cyrillic", 1673784000, false},
        {"emoji 😀.txt", "emoji", 1689422400, false},
        {std::string(254, 'L'), "254 characters", 1673784000, false},
        {cyrillic, "127 Cyrillic characters", 1689422400, false},
        {"empty.bin", "", 1700000000, false},
        {"big.bin", std::string(300000, 'b'), 1700000000, false},
        {".secret", "hidden", 1700000000, true},
        {".hidden dir/inner.txt", "inside a hidden folder", 1700000000, true},
    };
    for (int k = 0; k < 60; ++k) {
        char name[64];
        std::snprintf(name, sizeof name, "many/file number %04d.txt", k);
        entries.push_back({name, "many " + std::to_string(k), 1673784000 + k, false});
    }
    for (const Entry& e : entries) {
        stdfs::create_directories((src / e.path).parent_path());
        std::ofstream(src / e.path, std::ios::binary) << e.content;
        utimbuf t{e.mtime, e.mtime};
        ASSERT_EQ(utime((src / e.path).c_str(), &t), 0);
    }
    const std::string iso = (work / "udf.iso").string();
    const auto made = shellRun("TZ=America/New_York " + std::string(MIRU_CLI) + " image --add " +
                               quote(src.string()) + "=/ --volume QEMUUDF --fs 0x1050 --hide-dotfiles -o " + quote(iso));
    ASSERT_EQ(made.exitCode, 0) << made.out;
    auto [rc, out, seen, done] = qemu_test::bootAndCollect(work, iso, qemu_test::kUdfMounts);
    if (rc == 77) GTEST_SKIP() << out;
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(done, (std::set<std::string>{"iso", "udf", "udf_unhide"}));
    std::size_t visible = 0;
    for (const Entry& e : entries) {
        visible += e.hidden ? 0 : 1;
        auto it = seen["udf_unhide"].find(e.path);
        ASSERT_NE(it, seen["udf_unhide"].end()) << e.path;
        EXPECT_EQ(it->second.first, md5(src / e.path)) << e.path;
        EXPECT_EQ(it->second.second, long(e.mtime)) << e.path;
        EXPECT_EQ(seen["udf"].count(e.path), e.hidden ? 0u : 1u) << e.path;
        std::multiset<std::string> isoSums;
        for (const auto& [path, v] : seen["iso"]) isoSums.insert(v.first);
        EXPECT_GE(isoSums.count(md5(src / e.path)), 1u) << e.path;
    }
    EXPECT_EQ(seen["udf_unhide"].size(), entries.size());
    EXPECT_EQ(seen["udf"].size(), visible);
    EXPECT_EQ(seen["iso"].size(), entries.size());
}

}  // namespace
