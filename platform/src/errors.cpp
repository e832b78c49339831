/*
 * Folds errno values into a few result numbers, so several causes share one: a missing file and an
 * absent device both give 202. A value without a case, zero included, gives 21.
 */
#include "miru/platform/errors.h"

#include <cerrno>

namespace miru::platform {

int32_t resultFromErrno(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
        case ENODEV:
        case ENXIO:
            return 202;
        case EACCES:
        case EPERM:
        case EROFS:
        case EBUSY:
        case ETXTBSY:
            return 203;
        case EEXIST:
            return 205;
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return 206;
        case EIO:
            return 209;
        case ENAMETOOLONG:
        case EINVAL:
        case EILSEQ:
            return 22;
        case EISDIR:
            return 210;
        default:
            return 21;
    }
}

}  // namespace miru::platform
