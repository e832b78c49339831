#include "app/core/recent_list.h"

#include <algorithm>

namespace miru::core {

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
