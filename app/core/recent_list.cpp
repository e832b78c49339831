#include "app/core/recent_list.h"

#include <algorithm>
#include <cstring>

namespace miru::core {

std::vector<std::string> recentEntries(const char* field, std::size_t size) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < size && field[at]) {
        const std::size_t len = strnlen(field + at, size - at);
        if (at + len >= size) break;  // runs past the field: not a whole path
        out.emplace_back(field + at, len);
        at += len + 1;
    }
    return out;
}

void addRecent(char* field, std::size_t size, const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos || path.size() + 2 > size) return;
    std::vector<std::string> list = recentEntries(field, size);
    list.erase(std::remove(list.begin(), list.end(), path), list.end());
    list.insert(list.begin(), path);
    std::size_t used = 1;  // the closing empty string
    std::size_t keep = 0;
    while (keep < list.size() && used + list[keep].size() + 1 <= size) used += list[keep++].size() + 1;
    list.resize(keep);
    std::memset(field, 0, size);
    std::size_t at = 0;
    for (const std::string& p : list) {
        std::memcpy(field + at, p.data(), p.size());
        at += p.size() + 1;
    }
}

std::string shortenPath(const std::string& path, std::size_t maxChars) {
    if (path.size() <= maxChars) return path;
    // Keep the file name whole and as much of the start as fits.
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash);
    if (name.size() + 3 >= maxChars) return "..." + name.substr(name.size() - std::min(name.size(), maxChars - 3));
    std::size_t head = maxChars - name.size() - 3;
    // Never split a UTF-8 sequence.
    while (head > 0 && (static_cast<unsigned char>(path[head]) & 0xC0) == 0x80) --head;
    return path.substr(0, head) + "..." + name;
}

std::string recentMenuText(std::size_t number, const std::string& path, std::size_t maxChars) {
    // An ampersand in the path is text, not a mnemonic mark.
    std::string shown;
    for (char c : shortenPath(path, maxChars)) shown += c == '&' ? std::string("&&") : std::string(1, c);
    return "&" + std::to_string(number) + "   " + shown;
}

}  // namespace miru::core
