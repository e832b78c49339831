// Operating-system identification.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace miru::platform {

constexpr int32_t kOsCodeLinux = 2100;  // reported as the NT family

int32_t osCode();
// "Linux" + " <distribution>" when known + " Ver. <major>.<minor>.<patch>".
std::string osDisplayName();
void kernelVersion(int& major, int& minor, int& patch);

// The parsers behind the above, on the texts of /etc/os-release and uname's release.
// The distribution is PRETTY_NAME, else NAME; empty when neither is given.
std::string distributionFromOsRelease(std::string_view osRelease);
void parseKernelRelease(std::string_view release, int& major, int& minor, int& patch);
std::string osDisplayNameFrom(std::string_view osRelease, std::string_view kernelRelease);

}  // namespace miru::platform
