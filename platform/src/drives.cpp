/*
 * Turns the kernel's sr block devices into lettered drives and finds where a device is mounted.
 * Names from /sys/block are filtered, given letters and sorted into one list. Both lookups, letter
 * to device and device to letter, rebuild that list on each call, so nothing is cached. The mount
 * lookup is separate: it takes the device number from stat and passes the whole mountinfo text to
 * a parser.
 */
#include "miru/platform/drives.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <fstream>

namespace miru::platform {
namespace {

// This is 23, so indexes 0 to 22 get a letter: sr0 is D and sr22 is Z.
constexpr int kLetters = 'Z' - 'D' + 1;

// "srN" with N all digits; -1 otherwise.
int srIndex(std::string_view name) {
    // At most six characters leaves at most four digits, so n stays below 10000 and cannot
    // overflow.
    if (name.size() < 3 || name.substr(0, 2) != "sr" || name.size() > 6) return -1;
    int n = 0;
    for (char c : name.substr(2)) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

// The list still holds "." and ".." and every other block device; srIndex weeds them out later. A
// folder that cannot be opened gives an empty list.
std::vector<std::string> blockDeviceNames() {
    std::vector<std::string> names;
    DIR* d = opendir("/sys/block");
    if (!d) return names;
    while (dirent* e = readdir(d)) names.emplace_back(e->d_name);
    closedir(d);
    return names;
}

// mountinfo escapes space, tab, newline and backslash as three octal digits.
std::string unescapeMountField(std::string_view f) {
    std::string out;
    for (std::size_t i = 0; i < f.size(); ++i) {
        auto oct = [](char c) { return c >= '0' && c <= '7'; };
        // For "\040" this yields 0, 4 << 3 and 0, which is 32, a space. A backslash without three
        // octal digits after it is copied as it stands.
        if (f[i] == '\\' && i + 3 < f.size() && oct(f[i + 1]) && oct(f[i + 2]) && oct(f[i + 3])) {
            out += char(((f[i + 1] - '0') << 6) | ((f[i + 2] - '0') << 3) | (f[i + 3] - '0'));
            // Skips the three digits; the loop's own step then moves past the last of them.
            i += 3;
            continue;
        }
        out += f[i];
    }
    return out;
}

// The fields are views into the line, so the text behind it must outlive them. Runs of spaces
// produce no empty fields.
std::vector<std::string_view> splitSpaces(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

}  // namespace

std::vector<OpticalDrive> opticalDrivesFromNames(const std::vector<std::string>& names) {
    std::vector<OpticalDrive> drives;
    for (const std::string& name : names) {
        int n = srIndex(name);
        if (n < 0 || n >= kLetters) continue;
        // "sr1" and "sr01" both give index 1; the first one met keeps the letter, so no two drives
        // share one.
        if (std::any_of(drives.begin(), drives.end(), [n](const OpticalDrive& d) { return d.index == n; }))
            continue;
        drives.push_back({char('D' + n), "/dev/" + name, n});
    }
    // readdir promises no order, so the list is sorted to make it the same each time.
    std::sort(drives.begin(), drives.end(),
              [](const OpticalDrive& a, const OpticalDrive& b) { return a.index < b.index; });
    return drives;
}

std::vector<OpticalDrive> opticalDrives() { return opticalDrivesFromNames(blockDeviceNames()); }

std::optional<char> letterForDevice(const std::string& deviceNode) {
    for (const OpticalDrive& d : opticalDrives())
        if (d.deviceNode == deviceNode) return d.letter;
    return std::nullopt;
}

std::optional<std::string> deviceForLetter(char letter) {
    if (letter >= 'a' && letter <= 'z') letter = char(letter - 'a' + 'A');
    for (const OpticalDrive& d : opticalDrives())
        if (d.letter == letter) return d.deviceNode;
    return std::nullopt;
}

// A line matches by device number or by source name. A mount of the file system's own root wins at
// once; otherwise the first matching mount of a subfolder is returned, or an empty string if
// nothing matches.
std::string mountPointFromMountInfo(std::string_view text, const std::string& deviceNode,
                                    unsigned major, unsigned minor) {
    const std::string devNo = std::to_string(major) + ":" + std::to_string(minor);
    std::string fallback;
    while (!text.empty()) {
        std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::vector<std::string_view> f = splitSpaces(line);
        if (f.size() < 5) continue;
        // Optional fields start at index 6 and vary in number, so the dash has to be searched for.
        // With none of them the dash is at 6 and the source at 8.
        std::size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") ++dash;
        // Both numbers zero means the device number is unknown, so only the source name can match.
        bool byNumber = (major != 0 || minor != 0) && f[2] == devNo;
        bool bySource = dash + 2 < f.size() && unescapeMountField(f[dash + 2]) == deviceNode;
        if (!byNumber && !bySource) continue;
        std::string mountPoint = unescapeMountField(f[4]);
        if (f[3] == "/") return mountPoint;
        if (fallback.empty()) fallback = mountPoint;
    }
    return fallback;
}

std::string mountPointForDevice(const std::string& deviceNode) {
    unsigned maj = 0, min = 0;
    struct stat st{};
    if (stat(deviceNode.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
        maj = major(st.st_rdev);
        min = minor(st.st_rdev);
    }
    std::ifstream f("/proc/self/mountinfo", std::ios::binary);
    if (!f) return {};
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return mountPointFromMountInfo(text, deviceNode, maj, min);
}

}  // namespace miru::platform
