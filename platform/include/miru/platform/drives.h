// Optical drives keep letter names: D: is /dev/sr0, E: /dev/sr1 ... Z:.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace miru::platform {

struct OpticalDrive {
    char letter;             // 'D'..'Z'
    std::string deviceNode;  // /dev/srN
    int index;               // N
};

// The optical block devices present, in letter order (at most 23).
std::vector<OpticalDrive> opticalDrives();
std::optional<char> letterForDevice(const std::string& deviceNode);
std::optional<std::string> deviceForLetter(char letter);
// The mount point of the drive's medium, from /proc/self/mountinfo; empty when not mounted.
std::string mountPointForDevice(const std::string& deviceNode);

}  // namespace miru::platform
