// The recently used action documents: NUL-ended paths back to back in a
// 512-byte field of the settings, newest first, ended by an empty string.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace miru::core {

constexpr std::size_t kRecentMenuEntries = 10;
constexpr int kRecentCommandBase = 39901;

std::vector<std::string> recentEntries(const char* field, std::size_t size);
// Puts the path in front. Paths on Linux differ by case, so only an equal
// path is replaced; whole paths are dropped from the end to make room, and a
// path that cannot fit whole is not stored at all.
void addRecent(char* field, std::size_t size, const std::string& path);
// "&%d   %s" with the path shortened to at most maxChars characters.
std::string recentMenuText(std::size_t number, const std::string& path, std::size_t maxChars = 48);
std::string shortenPath(const std::string& path, std::size_t maxChars);

}  // namespace miru::core
