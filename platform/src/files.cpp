#include "miru/platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace miru::platform {

bool isHiddenName(const std::string& name) { return !name.empty() && name[0] == '.'; }

bool creationTime(const std::string& path, int64_t& seconds, int32_t& nanoseconds) {
    struct statx stx{};
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &stx) != 0) return false;
    if (stx.stx_mask & STATX_BTIME) {
        seconds = stx.stx_btime.tv_sec;
        nanoseconds = int32_t(stx.stx_btime.tv_nsec);
    } else {
        seconds = stx.stx_mtime.tv_sec;
        nanoseconds = int32_t(stx.stx_mtime.tv_nsec);
    }
    return true;
}

}  // namespace miru::platform
