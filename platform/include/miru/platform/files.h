// File facts that Windows keeps and Linux spells differently.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace miru::platform {

// Hidden files are those whose name begins with ".".
bool isHiddenName(const std::string& name);
// The birth time from statx where the file system records one, else the
// modification time; seconds and nanoseconds since 1970. False when the file is missing.
bool creationTime(const std::string& path, int64_t& seconds, int32_t& nanoseconds);

// Replaces the file's content as one step: written to a temporary file beside it,
// flushed and renamed over it, so a reader sees the old or the new bytes, never a
// mix. The folder must exist. False (and the old file untouched) on any failure.
bool writeFileAtomic(const std::string& path, std::string_view bytes, unsigned mode = 0600);
// The whole content of a regular file of at most maxBytes; nothing when it is
// missing, not a regular file, larger, or unreadable.
std::optional<std::string> readWholeFile(const std::string& path, std::size_t maxBytes);

}  // namespace miru::platform
