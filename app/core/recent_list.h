// The recently used action documents: NUL-ended paths back to back in a
// 512-byte field of the settings, newest first, ended by an empty string.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace miru::core {

constexpr std::size_t kRecentMenuEntries = 10;
constexpr int kRecentCommandBase = 39901;

// The list itself is the settings' double-NUL list (listEntries and
// listPushFront): exact paths, whole paths only, newest first.
// "&%d   %s" with the path shortened to at most maxChars characters.
std::string recentMenuText(std::size_t number, const std::string& path, std::size_t maxChars = 48);
std::string shortenPath(const std::string& path, std::size_t maxChars);

}  // namespace miru::core
