// File facts that Windows keeps and Linux spells differently.
#pragma once
#include <cstdint>
#include <string>

namespace miru::platform {

// Hidden files are those whose name begins with ".".
bool isHiddenName(const std::string& name);
// The birth time from statx where the file system records one, else the
// modification time; seconds and nanoseconds since 1970. False when the file is missing.
bool creationTime(const std::string& path, int64_t& seconds, int32_t& nanoseconds);

}  // namespace miru::platform
