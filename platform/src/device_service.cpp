/*
 * Picks a socket path from the environment and opens a connection to it, with a test on either
 * side of the connect. The folder is examined by its path before a socket exists, and the process
 * at the other end by its credentials once connect has succeeded. As owner, both tests accept only
 * the effective user or root. A refusal puts its cause in reason; success leaves reason as it was.
 */
#include "miru/platform/device_service.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace miru::platform {

std::string deviceServiceSocketPath() {
    // A variable set to an empty string counts as unset, so the choice falls through to the next
    // one.
    if (const char* device = std::getenv("KOWDM_DEVICE"); device && *device) return device;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) return std::string(run) + "/kowdm/KoWDMDevice0";
    return "/tmp/kowdm-" + std::to_string(::geteuid()) + "/KoWDMDevice0";
}

bool deviceServiceFolderTrusted(const std::string& socketPath, std::string& reason) {
    const auto slash = socketPath.rfind('/');
    // "sock" gives ".", "/sock" gives "/", and "/a/b/sock" gives "/a/b".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : socketPath.substr(0, slash);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        reason = "the socket folder " + folder + " cannot be examined: " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        reason = folder + " is not a folder";
        return false;
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        reason = "the socket folder " + folder + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        return false;
    }
    // A sticky folder (like /tmp) lets nobody remove or rename what is ours; a name
    // taken there first by someone else is caught by the peer check.
    if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) {
        reason = "the socket folder " + folder + " is not safe: others may write to it";
        return false;
    }
    return true;
}

bool deviceServicePeerTrusted(int fd, std::string& reason) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
        reason = std::string("the peer's credentials cannot be read: ") + std::strerror(errno);
        return false;
    }
    if (cred.uid != ::geteuid() && cred.uid != 0) {
        reason = "the socket is served by another user (uid " + std::to_string(cred.uid) + ")";
        return false;
    }
    return true;
}

int connectDeviceService(const std::string& socketPath, std::string& reason) {
    sockaddr_un addr{};
    // The path needs room for its NUL: with Linux's 108-byte sun_path, 107 bytes pass and 108 are
    // refused. This also bounds the memcpy below.
    if (socketPath.empty() || socketPath.size() >= sizeof addr.sun_path) {
        reason = "the socket path is empty or longer than " + std::to_string(sizeof addr.sun_path - 1) + " bytes";
        return -1;
    }
    if (!deviceServiceFolderTrusted(socketPath, reason)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        reason = std::string("cannot create a socket: ") + std::strerror(errno);
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // The text is built before close, which could overwrite errno.
        reason = "cannot connect to " + socketPath + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    if (!deviceServicePeerTrusted(fd, reason)) {
        ::close(fd);
        return -1;
    }
    // From here on the caller has to close the descriptor; the failing paths above have closed it
    // themselves.
    return fd;
}

}  // namespace miru::platform
