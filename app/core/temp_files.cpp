/*
 * Clears leftover temporary files from a list of folders, going by name, file type and owner. It
 * makes a best effort: a folder that cannot be opened or a file that cannot be removed is passed
 * over without an error, and only successful deletions are counted.
 */
#include "app/core/temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace miru::core {

bool isLostTempName(const std::string& n) {
    // Seven is the prefix plus the suffix, so the two cannot overlap; "~Ko.tmp" is the shortest
    // name that matches.
    return n.size() >= 7 && n.compare(0, 3, "~Ko") == 0 && n.compare(n.size() - 4, 4, ".tmp") == 0;
}

int deleteLostTempFiles(const std::vector<std::string>& folders) {
    int deleted = 0;
    std::vector<std::string> seen;
    for (const std::string& folder : folders) {
        // Folders are compared by spelling alone. The same folder under two spellings is scanned
        // twice, which finds nothing left to count the second time.
        if (folder.empty() || std::find(seen.begin(), seen.end(), folder) != seen.end()) continue;
        seen.push_back(folder);
        const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0) continue;
        // On success the stream takes over the descriptor and closedir closes it, so it is closed
        // by hand only when this call fails.
        DIR* dir = ::fdopendir(dfd);
        if (!dir) {
            ::close(dfd);
            continue;
        }
        while (dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (!isLostTempName(name)) continue;
            // Looked at relative to the open folder and without following links,
            // so a link planted under a matching name never points the delete elsewhere.
            struct stat st{};
            if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid()) continue;
            if (::unlinkat(dfd, name.c_str(), 0) == 0) ++deleted;
        }
        ::closedir(dir);
    }
    return deleted;
}

}  // namespace miru::core
