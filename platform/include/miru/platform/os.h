// Operating-system identification.
#pragma once
#include <cstdint>
#include <string>

namespace miru::platform {

constexpr int32_t kOsCodeLinux = 2100;  // reported as the NT family

int32_t osCode();
// "Linux" + " <distribution>" when known + " Ver. <major>.<minor>.<patch>".
std::string osDisplayName();
void kernelVersion(int& major, int& minor, int& patch);

}  // namespace miru::platform
