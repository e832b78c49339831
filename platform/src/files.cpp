/*
 * Holds small file helpers: a creation time with a fallback, an all-or-nothing write and a
 * size-limited read. The write fills a temporary file and renames it over the target, so a reader
 * opening the path gets the old content or the new.
 */
#include "miru/platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace miru::platform {

bool isHiddenName(const std::string& name) { return !name.empty() && name[0] == '.'; }

bool creationTime(const std::string& path, int64_t& seconds, int32_t& nanoseconds) {
    struct statx stx{};
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &stx) != 0) return false;
    // A file system without birth times leaves this bit clear; the modification time then stands
    // in.
    if (stx.stx_mask & STATX_BTIME) {
        seconds = stx.stx_btime.tv_sec;
        nanoseconds = int32_t(stx.stx_btime.tv_nsec);
    } else {
        seconds = stx.stx_mtime.tv_sec;
        nanoseconds = int32_t(stx.stx_mtime.tv_nsec);
    }
    return true;
}

bool writeFileAtomic(const std::string& path, std::string_view bytes, unsigned mode) {
    // Being in the target's folder keeps the rename within one file system.
    std::string temp = path + ".~miruXXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fchmod(fd, mode_t(mode)) == 0;
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (ok && left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= std::size_t(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the new name on
    // incomplete content.
    ok = ok && fsync(fd) == 0;
    // close stands first so that it runs even after an earlier failure.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(temp.c_str());
    return ok;
}

std::optional<std::string> readWholeFile(const std::string& path, std::size_t maxBytes) {
    // O_NONBLOCK keeps a FIFO without a writer from blocking here, before the type check rejects
    // it.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || std::size_t(st.st_size) > maxBytes) {
        close(fd);
        return std::nullopt;
    }
    std::string out;
    out.resize(std::size_t(st.st_size));
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        got += std::size_t(n);
    }
    close(fd);
    out.resize(got);
    return out;
}

}  // namespace miru::platform
