// A private home for one test: HOME and the XDG folders point into a fresh
// temporary folder, so settings, logs and markers never touch the user's.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>

namespace miru::test {

class PrivateHome {
public:
    PrivateHome() {
        char tmpl[] = "/tmp/miru-app-test-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        for (const char* sub : {"config", "state", "cache", "run"}) std::filesystem::create_directories(root_ + "/" + sub);
        std::filesystem::permissions(root_ + "/run", std::filesystem::perms::owner_all);
        ::setenv("HOME", root_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (root_ + "/state").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root_ + "/cache").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
    }
    ~PrivateHome() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::string& root() const { return root_; }
    std::string path(const std::string& rel) const { return root_ + "/" + rel; }

private:
    std::string root_;
};

}  // namespace miru::test
