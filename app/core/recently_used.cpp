/*
 * Adds a document to the desktop's recently-used list by editing the XML as text, without parsing
 * it into a tree. addRecentlyUsed reads the file, has mergeRecentlyUsed build the new content in
 * memory, and writes that back in one atomic step. An empty string has two meanings on the way: as
 * input to the merge it asks for a new list, and as its result it means the list must not be
 * touched. That is why the caller has to tell a missing file from an empty one before merging.
 */
#include "app/core/recently_used.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "miru/platform/files.h"
#include "miru/platform/folders.h"

namespace miru::core {

namespace {

constexpr std::size_t kMaxListBytes = 8 * 1024 * 1024;
constexpr const char* kBookmarkNs = "http://www.freedesktop.org/standards/desktop-bookmarks";
constexpr const char* kMimeNs = "http://www.freedesktop.org/standards/shared-mime-info";

// Works character by character on the input, so the ampersands it writes are not escaped a second
// time.
std::string xmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

// now goes in unescaped, so it must be free of XML special characters, as the digits and
// punctuation of the time text are. The quotes in the exec attribute are already written as
// entities.
std::string bookmark(const std::string& uri, const std::string& mimeType, const std::string& now) {
    return "  <bookmark href=\"" + xmlEscape(uri) + "\" added=\"" + now + "\" modified=\"" + now + "\" visited=\"" + now +
           "\">\n"
           "    <info>\n"
           "      <metadata owner=\"http://freedesktop.org\">\n"
           "        <mime:mime-type type=\"" + xmlEscape(mimeType) + "\"/>\n"
           "        <bookmark:applications>\n"
           "          <bookmark:application name=\"MIRU\" exec=\"&apos;miru %u&apos;\" modified=\"" + now +
           "\" count=\"1\"/>\n"
           "        </bookmark:applications>\n"
           "      </metadata>\n"
           "    </info>\n"
           "  </bookmark>\n";
}

}  // namespace

std::string recentlyUsedPath() {
    const char* data = std::getenv("XDG_DATA_HOME");
    // A value that is empty or relative counts as unset, as the base directory specification asks
    // for absolute paths.
    const std::string base = data && data[0] == '/' ? std::string(data) : platform::homeDir() + "/.local/share";
    return base + "/recently-used.xbel";
}

std::string fileUri(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : path) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) out += char(c);
        else out += std::string{'%', hex[c >> 4], hex[c & 15]};
    }
    return out;
}

std::string mergeRecentlyUsed(const std::string& existing, const std::string& path, const std::string& mimeType,
                              const std::string& now) {
    const std::string entry = bookmark(fileUri(path), mimeType, now);
    if (existing.empty())
        return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xbel version=\"1.0\"\n      xmlns:bookmark=\"") +
               kBookmarkNs + "\"\n      xmlns:mime=\"" + kMimeNs + "\"\n>\n" + entry + "</xbel>\n";
    // Only a list of the known form is changed: its root with both name
    // spaces our entry uses, and its end tag.
    const std::size_t root = existing.find("<xbel");
    const std::size_t rootEnd = root == std::string::npos ? root : existing.find('>', root);
    const std::size_t end = existing.rfind("</xbel>");
    // The last check refuses text whose only end tag stands before the end of the root's start
    // tag, where the cut below would fall inside or ahead of the root.
    if (root == std::string::npos || rootEnd == std::string::npos || end == std::string::npos || end < rootEnd) return {};
    const std::string head = existing.substr(root, rootEnd - root);
    // bookmark() writes the prefixes bookmark: and mime:, which would be unbound in a root without
    // these declarations. The match is on exact text, so a list that binds other prefixes or uses
    // single quotes is refused too.
    if (head.find(std::string("xmlns:bookmark=\"") + kBookmarkNs + "\"") == std::string::npos ||
        head.find(std::string("xmlns:mime=\"") + kMimeNs + "\"") == std::string::npos)
        return {};
    std::string body = existing.substr(0, end);
    // Our earlier entry for the same document goes; everything else stays as it is.
    const std::string href = "<bookmark href=\"" + xmlEscape(fileUri(path)) + "\"";
    // The search text includes the closing quote, so "/a/b.iso" does not match the entry of
    // "/a/b.iso2".
    const std::size_t old = body.find(href);
    if (old != std::string::npos) {
        const std::size_t close = body.find("</bookmark>", old);
        if (close == std::string::npos) return {};
        // 11 is the length of "</bookmark>". The leading indent and one line end go with the
        // entry, so repeated opens do not pile up blank lines.
        std::size_t from = old, to = close + 11;
        while (from > 0 && (body[from - 1] == ' ' || body[from - 1] == '\t')) --from;
        if (to < body.size() && body[to] == '\n') ++to;
        body.erase(from, to - from);
    }
    return body + entry + existing.substr(end);
}

bool addRecentlyUsed(const std::string& path, const std::string& mimeType, int64_t unixTime) {
    const std::string file = recentlyUsedPath();
    std::string existing;
    if (const auto content = platform::readWholeFile(file, kMaxListBytes)) {
        existing = *content;
        if (existing.empty()) return false;  // an empty file is not ours to fill
    } else if (FILE* f = std::fopen(file.c_str(), "rb")) {
        std::fclose(f);  // there but unreadable as a list (too large, not a regular file)
        return false;
    }
    // The time text takes 20 characters and a NUL; time 0 gives "1970-01-01T00:00:00Z". The Z
    // stands for UTC, hence gmtime_r and not local time.
    char now[32];
    const std::time_t t = std::time_t(unixTime);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(now, sizeof now, "%Y-%m-%dT%H:%M:%SZ", &tm);
    const std::string merged = mergeRecentlyUsed(existing, path, mimeType, now);
    // An empty result is a refusal; writing it would wipe the user's list.
    if (merged.empty()) return false;
    return platform::writeFileAtomic(file, merged, 0600);
}

}  // namespace miru::core
