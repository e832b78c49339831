// The mount guest as the kernel tests boot it: the image in the guest's first
// drive, mounted once for every kind asked for, and every file the kernel
// showed, with its checksum and modification time, read back from the console.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "shell.h"

namespace qemu_test {

// A way to mount the image: the name the results go under, the file-system
// type and the options, as mount takes them.
struct MountKind {
    std::string kind, type, options;
};

// The three ways a Linux user meets an ISO 9660 image.
inline const std::vector<MountKind> kIsoMounts = {
    {"plain", "iso9660", "ro"},
    {"nojoliet", "iso9660", "ro,nojoliet"},
    {"utf8", "iso9660", "ro,iocharset=utf8"},
};

// A UDF bridge image: UDF with and without hidden entries shown, and its ISO side.
inline const std::vector<MountKind> kUdfMounts = {
    {"udf_unhide", "udf", "ro,unhide"},
    {"udf", "udf", "ro"},
    {"iso", "iso9660", "ro,iocharset=utf8"},
};

struct Mounted {
    int rc = -1;      // the guest runner's exit code; 77 when the guest cannot run here
    std::string out;  // what the runner printed
    // kind -> path -> (md5, mtime)
    std::map<std::string, std::map<std::string, std::pair<std::string, long>>> seen;
    std::set<std::string> done;  // the kinds whose mount was read to its end
};

// Boots the guest with `iso` in its first drive, its work in `work`/guest.
inline Mounted bootAndCollect(const std::filesystem::path& work, const std::string& iso,
                              const std::vector<MountKind>& kinds) {
    using miru::test::quote;
    std::string cmd = "bash " + quote(MIRU_QEMU_SCRIPT) + " --work " + quote((work / "guest").string()) +
                      " --guest " + quote(MIRU_FS_GUEST) + " --iso " + quote(iso) + " --mode ide";
    for (const MountKind& k : kinds) cmd += " --arg " + quote(k.kind + ":" + k.type + ":" + k.options);
    const miru::test::ShellOutcome run = miru::test::shellRun(cmd);
    Mounted m;
    m.rc = run.exitCode;
    m.out = run.out;
    if (m.rc != 0) return m;
    std::ifstream console(work / "guest" / "console.log");
    for (std::string line; std::getline(console, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t at = line.find("@@fs|");
        if (at == std::string::npos) continue;
        std::vector<std::string> f;
        std::stringstream ss(line.substr(at + 5));
        for (std::string part; std::getline(ss, part, '|');) f.push_back(part);
        if (f.size() == 2) {
            EXPECT_EQ(f[1], "DONE") << line;
            if (f[1] == "DONE") m.done.insert(f[0]);
        } else if (f.size() == 4) {
            m.seen[f[0]][f[1]] = {f[2], std::stol(f[3])};
        }
    }
    return m;
}

// A host file's md5, as md5sum prints it.
inline std::string md5(const std::filesystem::path& p) {
    return miru::test::shell("md5sum " + miru::test::quote(p.string())).substr(0, 32);
}

}  // namespace qemu_test
