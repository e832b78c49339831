/*
 * Builds the display name of the system from the os-release text and the kernel release. The
 * parsers take text as arguments, and osDisplayName and kernelVersion feed them the live values.
 * Whatever cannot be read shows up as a missing distribution name or as zeros in the version.
 */
#include "miru/platform/os.h"

#include <sys/utsname.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace miru::platform {
namespace {

// The size is tested before each 4096-byte block, so the result stops at 65536 bytes.
std::string readSmallFile(const char* path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return {};
    std::string s;
    char buf[4096];
    while (s.size() < 65536 && f.read(buf, sizeof buf).gcount() > 0) s.append(buf, f.gcount());
    return s;
}

std::string kernelRelease() {
    utsname u{};
    if (uname(&u) != 0) return {};
    return u.release;
}

// One value of os-release: quotes removed, backslash escapes resolved; control
// characters dropped so that the name is always one printable line.
std::string unquote(std::string_view v) {
    std::string out;
    char quote = 0;
    if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
        quote = v.front();
        v.remove_prefix(1);
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
        char c = v[i];
        if (quote && c == quote) break;
        // Taking the next character here, after the test for the closing quote, lets an escaped
        // quote into the value without ending it.
        if (c == '\\' && quote == '"' && i + 1 < v.size()) c = v[++i];
        // The cast keeps bytes from 0x80 up, as in UTF-8 names, from counting as negative and
        // being dropped.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) continue;
        out += c;
    }
    return out;
}

}  // namespace

std::string distributionFromOsRelease(std::string_view text) {
    std::string name, pretty;
    while (!text.empty()) {
        std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // rfind with position 0 tests only the start of the line. If a key occurs twice, the later
        // line counts.
        if (line.rfind("PRETTY_NAME=", 0) == 0) pretty = unquote(line.substr(12));
        else if (line.rfind("NAME=", 0) == 0) name = unquote(line.substr(5));
    }
    std::string r = pretty.empty() ? name : pretty;
    if (r.size() > 100) r.resize(100);
    return r;
}

// Reads up to three numbers parted by dots and leaves the rest at zero: "6.8.0-45-generic" gives
// 6, 8, 0 and "6.1-rc2" gives 6, 1, 0.
void parseKernelRelease(std::string_view release, int& major, int& minor, int& patch) {
    int v[3] = {0, 0, 0};
    std::size_t i = 0;
    for (int part = 0; part < 3; ++part) {
        long n = 0;
        bool digits = false;
        while (i < release.size() && release[i] >= '0' && release[i] <= '9') {
            // Further digits are skipped once n reaches 100,000,000, so it stays at or below
            // 999,999,999 and fits an int.
            if (n < 100'000'000) n = n * 10 + (release[i] - '0');
            ++i;
            digits = true;
        }
        if (!digits) break;
        v[part] = int(n);
        if (i >= release.size() || release[i] != '.') break;
        ++i;
    }
    major = v[0];
    minor = v[1];
    patch = v[2];
}

std::string osDisplayNameFrom(std::string_view osRelease, std::string_view release) {
    std::string name = "Linux";
    std::string distro = distributionFromOsRelease(osRelease);
    if (!distro.empty()) name += " " + distro;
    int major, minor, patch;
    parseKernelRelease(release, major, minor, patch);
    char ver[64];
    // Only the low 16 bits of the patch number are shown, so 70000 would print as 4464.
    std::snprintf(ver, sizeof ver, " Ver. %d.%d.%d", major, minor, patch & 0xFFFF);
    return name + ver;
}

int32_t osCode() { return kOsCodeLinux; }

std::string osDisplayName() {
    std::string osRelease = readSmallFile("/etc/os-release");
    if (osRelease.empty()) osRelease = readSmallFile("/usr/lib/os-release");
    return osDisplayNameFrom(osRelease, kernelRelease());
}

void kernelVersion(int& major, int& minor, int& patch) {
    parseKernelRelease(kernelRelease(), major, minor, patch);
}

}  // namespace miru::platform
