// Opened documents also go into the desktop's recently-used list
// (recently-used.xbel, the desktop bookmark format), so file choosers and
// docks offer them. Others' entries are kept byte for byte; a file that is
// not a readable list of that format is left alone.
#pragma once
#include <cstdint>
#include <string>

namespace miru::core {

// $XDG_DATA_HOME/recently-used.xbel (default ~/.local/share/recently-used.xbel).
std::string recentlyUsedPath();
// The file:// URI of an absolute path, percent-encoded.
std::string fileUri(const std::string& path);
// The list with the document put (or moved) to its end; empty when `existing`
// is not a list we may change. `now` is the ISO 8601 UTC time text.
std::string mergeRecentlyUsed(const std::string& existing, const std::string& path, const std::string& mimeType,
                              const std::string& now);
// Reads, merges and writes back through a temporary file. False when the
// file was left alone.
bool addRecentlyUsed(const std::string& path, const std::string& mimeType, int64_t unixTime);

}  // namespace miru::core
