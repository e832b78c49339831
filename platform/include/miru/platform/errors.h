// errno to engine result codes, as file operations report them.
#pragma once
#include <cstdint>

namespace miru::platform {

// ENOENT, ENOTDIR, ENODEV, ENXIO -> 202; EACCES, EPERM, EROFS, EBUSY, ETXTBSY -> 203;
// EEXIST -> 205; ENOSPC, EDQUOT, EFBIG -> 206; EIO -> 209;
// ENAMETOOLONG, EINVAL, EILSEQ -> 22; EISDIR -> 210; others -> 21.
int32_t resultFromErrno(int err);

}  // namespace miru::platform
