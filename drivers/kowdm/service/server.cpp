#include "server.h"

#include "miru/platform/device_service.h"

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
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

namespace kowdm::service {
namespace {

// Requests one client may have in flight before its reader waits.
constexpr size_t kInFlightLimit = 64u * 1024u * 1024u;
constexpr int kReaderSpinMicroseconds = 100;
// How long one reply may take to go out to a client that reads slowly or not at all.
constexpr int kReplyDeadlineSeconds = 30;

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

// Replies go out on a writer thread of the connection's own: the drive's worker only
// queues them, so a client that reads slowly, or not at all, holds nobody but itself.
// Each reply must be taken within a deadline, else the connection ends.
class Connection final : public Client, public std::enable_shared_from_this<Connection> {
public:
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection() override { ::close(fd_); }

    void send(uint32_t id, uint32_t code, uint32_t status, std::span<const uint8_t> out) override {
        auto buffer = takeBuffer(out.size());
        if (!out.empty()) std::memcpy(buffer->bytes.get(), out.data(), out.size());
        sendBuffer(id, code, status, std::move(buffer), out.size());
    }

    void sendBuffer(uint32_t id, uint32_t code, uint32_t status, std::unique_ptr<Buffer> buffer,
                    size_t length) override {
        Outgoing reply;
        putLe32(reply.header, wire::kMagic);
        putLe32(reply.header + 4, id);
        putLe32(reply.header + 8, code);
        putLe32(reply.header + 12, status);
        putLe32(reply.header + 16, uint32_t(length));
        reply.buffer = std::move(buffer);
        reply.length = length;
        {
            std::lock_guard lock(queueMutex_);
            if (!broken_ && !writerGone_) {
                queue_.push_back(std::move(reply));
                queued_.notify_one();
                return;
            }
        }
        giveBuffer(std::move(reply.buffer));  // nobody will read it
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
        {
            // Replies still owed are written once they come (a client may close its
            // sending side and wait for them).
            std::lock_guard lock(queueMutex_);
            readerDone_ = true;
            queued_.notify_all();
        }
        readerFinished_ = true;
    }

    void writeLoop() {
        for (;;) {
            Outgoing reply;
            {
                std::unique_lock lock(queueMutex_);
                for (;;) {
                    if (!queue_.empty() || stopNow_) break;
                    // After the reader ended, the writer stays while requests are still out.
                    if (readerDone_ && inFlightAfterUnlock(lock) == 0 && queue_.empty()) break;
                    queued_.wait_for(lock, readerDone_ ? std::chrono::milliseconds(50) : std::chrono::milliseconds(1000));
                }
                if (queue_.empty() || stopNow_) {
                    writerGone_ = true;
                    break;
                }
                reply = std::move(queue_.front());
                queue_.pop_front();
            }
            if (!broken_ && !writeReply(reply)) {
                // Gone, or not reading its reply within the deadline: the connection ends.
                std::lock_guard lock(queueMutex_);
                broken_ = true;
                ::shutdown(fd_, SHUT_RDWR);
            }
            giveBuffer(std::move(reply.buffer));
        }
        std::deque<Outgoing> left;
        {
            std::lock_guard lock(queueMutex_);
            left.swap(queue_);
        }
        for (auto& r : left) giveBuffer(std::move(r.buffer));
        writerFinished_ = true;
    }

    // Ends the conversation at once: reader and writer stop, whatever they wait for.
    void hangUp() {
        ::shutdown(fd_, SHUT_RDWR);
        stopWaiting();
        std::lock_guard lock(queueMutex_);
        stopNow_ = true;
        queued_.notify_all();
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
    bool done() const { return readerFinished_ && writerFinished_; }

    std::thread reader, writer;

private:
    struct Outgoing {
        uint8_t header[sizeof(wire::WireReply)];
        std::unique_ptr<Buffer> buffer;
        size_t length = 0;
    };

    size_t inFlightAfterUnlock(std::unique_lock<std::mutex>& lock) {
        lock.unlock();
        const size_t n = inFlight();
        lock.lock();
        return n;
    }

    // The whole reply within the deadline, or false.
    bool writeReply(Outgoing& reply) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kReplyDeadlineSeconds);
        iovec iov[2] = {{reply.header, sizeof reply.header}, {reply.buffer ? reply.buffer->bytes.get() : nullptr, reply.length}};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = reply.length == 0 ? 1 : 2;
        size_t left = sizeof reply.header + reply.length;
        while (left > 0) {
            const ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
                const auto now = std::chrono::steady_clock::now();
                if (now >= deadline) return false;
                pollfd p{fd_, POLLOUT, 0};
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
                if (::poll(&p, 1, int(std::min<int64_t>(wait + 1, 1000))) < 0 && errno != EINTR) return false;
                if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
                continue;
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
        return true;
    }

    int fd_;
    std::mutex queueMutex_;
    std::condition_variable queued_;
    std::deque<Outgoing> queue_;
    bool broken_ = false, readerDone_ = false, stopNow_ = false, writerGone_ = false;
    std::atomic<bool> readerFinished_{false}, writerFinished_{false};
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

}  // namespace

bool claimSocket(const std::string& path, Listener& listener, std::string& error) {
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        error = "socket path is empty or longer than " + std::to_string(sizeof addr.sun_path - 1) + " bytes: " + path;
        return false;
    }
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!makeParentFolders(folder, error)) return false;
    // Whoever may rename entries in the folder could put a socket of theirs in our place,
    // and clients would hand their drives' commands to it. Clients check the same.
    if (!miru::platform::deviceServiceFolderTrusted(path, error)) return false;

    // The lock decides which of two starting services owns the socket; it is held for life.
    const std::string lockPath = path + ".lock";
    const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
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
    listener = Listener{-1, lockFd, path};
    return true;
}

bool startListening(Listener& listener, std::string& error) {
    const std::string& path = listener.path;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = path + " exists and is not a socket";
            return false;
        }
        ::unlink(path.c_str());  // left behind by a service that did not end cleanly
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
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
        return false;
    }
    listener.fd = fd;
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
                (*it)->writer.join();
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
        std::string why;
        if (!miru::platform::deviceServicePeerTrusted(fd, why)) {
            ::close(fd);
            continue;
        }
        auto connection = std::make_shared<Connection>(fd);
        Connection* raw = connection.get();
        connections.push_back(connection);
        // Each thread keeps its connection alive while it runs.
        raw->writer = std::thread([self = connection] { self->writeLoop(); });
        raw->reader = std::thread([raw, &service] {
            auto self = raw->shared_from_this();
            self->readLoop(service);
        });
    }
    for (auto& c : connections) c->hangUp();
    for (auto& c : connections) {
        c->reader.join();
        c->writer.join();
    }
}

}  // namespace kowdm::service
