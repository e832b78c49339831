#include "server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <list>

namespace kowdm::service {
namespace {

// Requests one client may have in flight before its reader waits.
constexpr size_t kInFlightLimit = 64u * 1024u * 1024u;
constexpr int kReaderSpinMicroseconds = 100;
// How long a reply may wait for a client that does not read.
constexpr int kSendTimeoutSeconds = 30;

bool readFull(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t got = ::recv(fd, p, n, 0);
        if (got > 0) {
            p += got;
            n -= size_t(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

class Connection final : public Client, public std::enable_shared_from_this<Connection> {
public:
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection() override { ::close(fd_); }

    void send(uint32_t id, uint32_t code, uint32_t status, std::span<const uint8_t> out) override {
        uint8_t header[sizeof(wire::WireReply)];
        putLe32(header, wire::kMagic);
        putLe32(header + 4, id);
        putLe32(header + 8, code);
        putLe32(header + 12, status);
        putLe32(header + 16, uint32_t(out.size()));
        iovec iov[2] = {{header, sizeof header}, {const_cast<uint8_t*>(out.data()), out.size()}};
        std::lock_guard lock(writeMutex_);
        if (broken_) return;
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = out.empty() ? 1 : 2;
        size_t left = sizeof header + out.size();
        while (left > 0) {
            const ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) continue;
                // Gone, or not reading its replies for so long that the send timed out: a
                // client must not hold a drive's worker, so the connection ends.
                broken_ = true;
                ::shutdown(fd_, SHUT_RDWR);
                return;
            }
            left -= size_t(sent);
            size_t skip = size_t(sent);
            while (skip > 0 && msg.msg_iovlen > 0) {
                if (skip >= msg.msg_iov[0].iov_len) {
                    skip -= msg.msg_iov[0].iov_len;
                    ++msg.msg_iov;
                    --msg.msg_iovlen;
                } else {
                    msg.msg_iov[0].iov_base = static_cast<uint8_t*>(msg.msg_iov[0].iov_base) + skip;
                    msg.msg_iov[0].iov_len -= skip;
                    skip = 0;
                }
            }
        }
    }

    void readLoop(Service& service) {
        for (;;) {
            uint8_t raw[sizeof(wire::WireRequest)];
            awaitBriefly();
            if (!readFull(fd_, raw, sizeof raw)) break;
            Header header;
            // A header that cannot be trusted leaves no way to find the next request.
            if (decodeHeader(raw, header) != HeaderCheck::kOk) break;
            if (!waitForRoom(kInFlightLimit)) break;
            auto input = takeBuffer(header.inLength);
            if (!readFull(fd_, input->bytes.get(), header.inLength)) {
                giveBuffer(std::move(input));
                break;
            }
            service.handle(shared_from_this(), header, std::move(input));
        }
        service.clientGone(this);
        ::shutdown(fd_, SHUT_RDWR);
        done_ = true;
    }

    // Ends the conversation: the reader stops waiting, whatever it waits for.
    void hangUp() {
        ::shutdown(fd_, SHUT_RDWR);
        stopWaiting();
    }

    // A client streaming commands sends the next one right after its reply; looking for it
    // for a moment keeps this thread from going to sleep and being woken for every command.
    void awaitBriefly() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kReaderSpinMicroseconds);
        uint8_t byte;
        while (std::chrono::steady_clock::now() < until) {
            const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n != 0 && !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return;  // data, end or error
            if (n == 0) return;
        }
    }
    bool done() const { return done_; }

    std::thread reader;

private:
    int fd_;
    std::mutex writeMutex_;
    bool broken_ = false;
    std::atomic<bool> done_{false};
};

bool makeParentFolders(const std::filesystem::path& dir, std::string& error) {
    if (dir.empty()) return true;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return true;
    if (!makeParentFolders(dir.parent_path(), error)) return false;
    // Folders made here hold only this user's socket.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + dir.string() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// The socket's mode already keeps other users out; the peer's credentials are checked as
// well, since a client reaches the user's real drives with raw commands.
bool peerIsTrusted(int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
    return cred.uid == ::geteuid() || cred.uid == 0;
}

}  // namespace

bool openListener(const std::string& path, Listener& listener, std::string& error) {
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        error = "socket path is empty or longer than " + std::to_string(sizeof addr.sun_path - 1) + " bytes: " + path;
        return false;
    }
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!makeParentFolders(folder, error)) return false;
    // Whoever may rename entries in the folder could put a socket of theirs in our place,
    // and clients would hand their drives' commands to it.
    {
        struct stat st {};
        const std::string dir = folder.empty() ? "." : folder.string();
        if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            error = "the socket folder " + dir + " is not a folder";
            return false;
        }
        const bool ownerOk = st.st_uid == ::geteuid() || st.st_uid == 0;
        const bool othersMayReplace = (st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0;
        if (!ownerOk || othersMayReplace) {
            error = "the socket folder " + dir + " belongs to another user or others may write to it";
            return false;
        }
    }

    // The lock decides which of two starting services owns the socket; it is held for life.
    const std::string lockPath = path + ".lock";
    const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0) {
        error = "cannot open " + lockPath + ": " + std::strerror(errno);
        return false;
    }
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        ::close(lockFd);
        error = "another kowdmd already serves " + path;
        return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    // A socket somebody still answers on (a service started without the lock) is not ours.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        const bool answered = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(probe);
        if (answered) {
            ::close(lockFd);
            error = "another kowdmd already serves " + path;
            return false;
        }
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            ::close(lockFd);
            error = path + " exists and is not a socket";
            return false;
        }
        ::unlink(path.c_str());  // left behind by a service that did not end cleanly
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ::close(lockFd);
        error = std::string("cannot create a socket: ") + std::strerror(errno);
        return false;
    }
    const mode_t old = ::umask(0177);
    const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int bindErrno = errno;
    ::umask(old);
    if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 64) != 0) {
        error = "cannot listen on " + path + ": " + std::strerror(bound != 0 ? bindErrno : errno);
        ::close(fd);
        ::close(lockFd);
        return false;
    }
    listener = Listener{fd, lockFd, path};
    return true;
}

void closeListener(Listener& listener) {
    if (listener.fd >= 0) {
        ::close(listener.fd);
        ::unlink(listener.path.c_str());
    }
    if (listener.lockFd >= 0) ::close(listener.lockFd);
    listener = Listener{};
}

void serve(Service& service, Listener& listener, int stopFd) {
    std::list<std::shared_ptr<Connection>> connections;
    auto reap = [&] {
        for (auto it = connections.begin(); it != connections.end();) {
            if ((*it)->done()) {
                (*it)->reader.join();
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    };
    for (;;) {
        pollfd fds[2] = {{listener.fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int n = ::poll(fds, 2, 1000);
        if (n < 0 && errno != EINTR) break;
        if (fds[1].revents) break;
        reap();
        if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
        const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors: let connections end before trying again.
            if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) ::poll(nullptr, 0, 100);
            continue;
        }
        const timeval sendLimit{kSendTimeoutSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
        if (!peerIsTrusted(fd)) {
            ::close(fd);
            continue;
        }
        auto connection = std::make_shared<Connection>(fd);
        Connection* raw = connection.get();
        connections.push_back(connection);
        raw->reader = std::thread([raw, &service] {
            // The reader keeps its connection alive while it reads.
            auto self = raw->shared_from_this();
            self->readLoop(service);
        });
    }
    for (auto& c : connections) c->hangUp();
    for (auto& c : connections) c->reader.join();
}

}  // namespace kowdm::service
