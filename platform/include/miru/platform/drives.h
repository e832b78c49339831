// Optical drives keep letter names: D: is /dev/sr0, E: /dev/sr1 ... Z:.
#pragma once
#include <optional>
#include <string>
#include <string_view>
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

// The parsers behind the above, on text so that they can be fed any input.
// Letters follow the device number (srN is 'D' + N); numbers past Z: get no letter.
std::vector<OpticalDrive> opticalDrivesFromNames(const std::vector<std::string>& blockDeviceNames);
// The first mount of this device in mountinfo text, found by its device number
// (major:minor) or by its source path; a whole-device mount (root "/") is preferred.
std::string mountPointFromMountInfo(std::string_view mountInfo, const std::string& deviceNode,
                                    unsigned major, unsigned minor);

}  // namespace miru::platform
