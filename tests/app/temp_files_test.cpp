// Lost temporary files: only this user's regular files of the pattern, in the
// folder itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/core/temp_files.h"
#include "app_test_env.h"

using namespace miru::core;
namespace fs = std::filesystem;

// Fills one folder with near misses of the pattern, a link and a subfolder, then checks what is
// left after a single sweep.
TEST(TempFiles, DeletesOnlyOwnRegularMatchingFiles) {
    miru::test::PrivateHome home;
    const std::string dir = home.path("cache/miru"), other = home.path("elsewhere");
    fs::create_directories(dir);
    fs::create_directories(other);
    // The link below points at this file, whose own name matches the pattern, so following the
    // link would destroy it.
    std::ofstream(other + "/~Kovictim.tmp") << "precious";
    enum Kind { File, Link, Folder };
    struct {
        const char* name;
        Kind kind;
        bool deleted;
    } cases[] = {
        {"~Ko1234.tmp", File, true},
        {"~Ko.tmp.tmp", File, true},
        {"~Kox.TMP", File, false},
        {"Ko1234.tmp", File, false},
        {"~Ko1234.tmpx", File, false},
        {"~Kolink.tmp", Link, false},
        {"~Kofolder.tmp", Folder, false},
    };
    for (const auto& c : cases) {
        const std::string p = dir + "/" + c.name;
        if (c.kind == File) std::ofstream(p) << "x";
        if (c.kind == Link) fs::create_symlink(other + "/~Kovictim.tmp", p);
        if (c.kind == Folder) {
            fs::create_directories(p);
            // A matching file inside a matching folder shows any descent into subfolders.
            std::ofstream(p + "/~Koinner.tmp") << "x";
        }
    }
    // Listing the folder twice must not count its two files twice, and a folder that does not
    // exist adds nothing.
    EXPECT_EQ(deleteLostTempFiles({dir, dir, home.path("missing")}), 2);
    // symlink_status looks at the link itself, so a link still counts as present whatever its
    // target.
    for (const auto& c : cases) EXPECT_EQ(!fs::exists(fs::symlink_status(dir + "/" + c.name)), c.deleted) << c.name;
    EXPECT_TRUE(fs::exists(other + "/~Kovictim.tmp"));
    EXPECT_TRUE(fs::exists(dir + "/~Kofolder.tmp/~Koinner.tmp"));
}
