/*
 * Works out the folders for settings, state, caches and run-time files from the environment,
 * falling back to paths below the home folder. The state, cache and config functions only build
 * strings, while runtimeDir and besideProgram may also create folders. Both of those fall back on
 * stateDir, which in turn rests on homeDir.
 */
#include "miru/platform/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace miru::platform {
namespace {

// An XDG variable counts only when it holds an absolute path.
std::string xdg(const char* var, const char* fallbackBelowHome) {
    const char* v = std::getenv(var);
    if (v && v[0] == '/') return v;
    return homeDir() + fallbackBelowHome;
}

// A private folder of ours: not a link, owned by us, closed to others.
bool isPrivateDir(const std::string& path) {
    // lstat looks at the entry itself, so a link to a suitable folder is refused.
    struct stat st{};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 077) == 0;
}

}  // namespace

// A HOME that is unset or relative is passed over for the password database, and /tmp is the last
// resort.
std::string homeDir() {
    if (const char* h = std::getenv("HOME"); h && h[0] == '/') return h;
    passwd pw{};
    passwd* result = nullptr;
    char buf[4096];
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_dir)
        return result->pw_dir;
    return "/tmp";
}

std::string stateDir() { return xdg("XDG_STATE_HOME", "/.local/state") + "/miru"; }
std::string cacheDir() { return xdg("XDG_CACHE_HOME", "/.cache") + "/miru"; }
std::string configDir() { return xdg("XDG_CONFIG_HOME", "/.config") + "/VelmarTechnology/Kiwa2"; }

std::string runtimeDir() {
    if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && v[0] == '/') return v;
    // /tmp is shared: the fallback is used only when it is ours alone; else a
    // folder below our own state folder serves.
    std::string tmp = "/tmp/miru-" + std::to_string(geteuid());
    // EEXIST covers a folder left by an earlier run. Either way isPrivateDir decides, since
    // another user may have made it first.
    if (mkdir(tmp.c_str(), 0700) == 0 || errno == EEXIST) {
        if (isPrivateDir(tmp)) return tmp;
    }
    std::string own = stateDir() + "/run";
    makeDirs(own, 0700);
    return own;
}

std::vector<std::string> tempRoots() { return {cacheDir(), "/var/tmp"}; }

std::string executablePath() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, std::size_t(n));
}

// Creates each missing parent in turn: for "/a/b/c" the loop makes /a and /a/b, and the last mkdir
// makes the full path. An existing folder is accepted with its mode unchanged.
bool makeDirs(const std::string& path, unsigned mode) {
    if (path.empty()) return false;
    struct stat st{};
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    std::size_t pos = 0;
    // Searching from pos + 1 skips the leading slash, which would otherwise give an empty part.
    while ((pos = path.find('/', pos + 1)) != std::string::npos) {
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
    // EEXIST may also mean a plain file of that name, so the result is checked once more.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isWritableDir(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && access(path.c_str(), W_OK | X_OK) == 0;
}

std::string besideProgram(const std::string& fileName) {
    std::string exe = executablePath();
    std::size_t slash = exe.rfind('/');
    if (slash != std::string::npos) {
        // For a program in the root folder the slash is kept, since an empty string would not name
        // a folder.
        std::string dir = exe.substr(0, slash == 0 ? 1 : slash);
        if (isWritableDir(dir)) return (dir == "/" ? "" : dir) + "/" + fileName;
    }
    std::string state = stateDir();
    makeDirs(state, 0700);
    return state + "/" + fileName;
}

std::string programPathWithExtension(const std::string& extension) {
    std::string exe = executablePath();
    std::size_t slash = exe.rfind('/');
    std::string base = slash == std::string::npos ? exe : exe.substr(slash + 1);
    if (base.empty()) base = "miru";
    std::size_t dot = base.rfind('.');
    // A leading dot is no extension, so ".tool" stays whole, while "tool.bin" with ".log" becomes
    // "tool.log".
    if (dot != std::string::npos && dot > 0) base.resize(dot);
    return besideProgram(base + extension);
}

}  // namespace miru::platform
