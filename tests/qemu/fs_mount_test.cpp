// The images of miru-cli image under a real kernel: a QEMU guest mounts one
// plain, without Joliet and with UTF-8 names, and reads every file; names,
// checksums and modification times must match the sources.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace stdfs = std::filesystem;

int shell(const std::string& command, std::string* output = nullptr) {
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::array<char, 4096> buf;
    std::string out;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    const int status = ::pclose(p);
    if (output) *output = out;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string md5(const stdfs::path& p) {
    std::string out;
    shell("md5sum " + quote(p.string()), &out);
    return out.substr(0, 32);
}

using Seen = std::map<std::string, std::map<std::string, std::pair<std::string, long>>>;  // kind -> path -> (md5, mtime)

// Boots the guest with the image in its first drive and collects what the
// guest script printed: every file per mount kind, and the kinds that ended.
// 77 when the guest cannot run here.
int bootAndCollect(const stdfs::path& work, const char* script, const std::string& iso, Seen& seen,
                   std::set<std::string>& done, std::string& out) {
    const int rc = shell("bash " + quote(MIRU_QEMU_SCRIPT) + " --work " + quote((work / "guest").string()) +
                             " --guest " + quote(script) + " --iso " + quote(iso) + " --mode ide",
                         &out);
    if (rc != 0) return rc;
    std::ifstream console(work / "guest" / "console.log");
    std::string line;
    while (std::getline(console, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t at = line.find("@@fs|");
        if (at == std::string::npos) continue;
        std::vector<std::string> f;
        std::stringstream ss(line.substr(at + 5));
        for (std::string part; std::getline(ss, part, '|');) f.push_back(part);
        if (f.size() == 2) {
            EXPECT_EQ(f[1], "DONE") << line;
            done.insert(f[0]);
        } else if (f.size() == 4) {
            seen[f[0]][f[1]] = {f[2], std::stol(f[3])};
        }
    }
    return 0;
}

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
    std::string out;
    ASSERT_EQ(shell(std::string(MIRU_CLI) + " image --add " + quote(src.string()) + "=/ --volume QEMUFS -o " +
                        quote(iso),
                    &out),
              0)
        << out;
    Seen seen;
    std::set<std::string> done;
    const int rc = bootAndCollect(work, MIRU_FS_GUEST, iso, seen, done, out);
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
    std::string out;
    ASSERT_EQ(shell("TZ=America/New_York " + std::string(MIRU_CLI) + " image --add " + quote(src.string()) +
                        "=/ --volume QEMUUDF --fs 0x1050 --hide-dotfiles -o " + quote(iso),
                    &out),
              0)
        << out;
    Seen seen;
    std::set<std::string> done;
    const int rc = bootAndCollect(work, MIRU_FS_UDF_GUEST, iso, seen, done, out);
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
