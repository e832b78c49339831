#include "app/ui/instance_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "app/core/command_text.h"

namespace miru::ui {
namespace {

// One sender: read until its message is whole, then the receipt. It goes
// away on the receipt, a refusal, the sender leaving, or the deadline.
class Connection : public QObject {
public:
    Connection(int fd, InstanceServer* server, std::function<void(const QByteArray&)> deliver)
        : QObject(server), fd_(fd), notifier_(fd, QSocketNotifier::Read), deliver_(std::move(deliver)) {
        connect(&notifier_, &QSocketNotifier::activated, this, [this] { readable(); });
        // A sender that stalls or never finishes is dropped after the same time a
        // sender waits for us.
        deadline_.setSingleShot(true);
        connect(&deadline_, &QTimer::timeout, this, [this] { finish(); });
        deadline_.start(int(core::kHandOverTimeoutMs));
    }
    ~Connection() override {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    void readable() {
        char buf[4096];
        while (decoder_.state() == core::HandOverDecoder::State::NeedMore) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) return finish();  // gone, or failed, before its message was whole
            decoder_.feed(buf, std::size_t(n));
        }
        if (decoder_.state() == core::HandOverDecoder::State::Complete) {
            // One byte into an empty socket buffer cannot block.
            [[maybe_unused]] const ssize_t w = ::send(fd_, "K", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            const QByteArray text = QByteArray::fromStdString(decoder_.text());
            auto deliver = deliver_;
            finish();
            deliver(text);
            return;
        }
        finish();  // too large
    }
    void finish() {
        notifier_.setEnabled(false);
        deadline_.stop();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        deleteLater();
    }

    int fd_;
    QSocketNotifier notifier_;
    QTimer deadline_;
    core::HandOverDecoder decoder_;
    std::function<void(const QByteArray&)> deliver_;
};

}  // namespace

InstanceServer::InstanceServer(QObject* parent) : QObject(parent) {}

InstanceServer::~InstanceServer() { close(); }

bool InstanceServer::listen(const QString& path, QString& error) {
    close();
    const std::string target = path.toStdString();
    sockaddr_un addr{};
    // Bound in a private folder beside the target first, made the user's
    // only, then renamed into place: the socket is never reachable by
    // others, not even for the moment between bind and chmod.
    const auto slash = target.rfind('/');
    std::string folder = (slash == std::string::npos ? std::string(".") : target.substr(0, slash)) + "/.miru-XXXXXX";
    if (target.empty() || target.size() >= sizeof addr.sun_path || folder.size() + 2 >= sizeof addr.sun_path) {
        error = "the socket path is too long: " + path;
        return false;
    }
    auto failed = [&](const char* what) {
        error = QString("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    };
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return failed("cannot create a socket");
    if (!::mkdtemp(folder.data())) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return failed("cannot create the socket's folder");
    }
    const std::string stagedPath = folder + "/s";
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, stagedPath.c_str(), stagedPath.size() + 1);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::chmod(stagedPath.c_str(), S_IRUSR | S_IWUSR) == 0 && ::listen(fd, SOMAXCONN) == 0 &&
              ::rename(stagedPath.c_str(), target.c_str()) == 0;  // replaces a stale socket of an ended instance
    const int e = errno;
    ::unlink(stagedPath.c_str());
    ::rmdir(folder.c_str());
    if (!ok) {
        ::close(fd);
        errno = e;
        return failed("cannot listen on the socket");
    }
    fd_ = fd;
    path_ = target;
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &InstanceServer::accept);
    return true;
}

void InstanceServer::close() {
    notifier_.reset();
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    // The socket file goes with the server; the instance lock, still held,
    // means no other instance listens there.
    ::unlink(path_.c_str());
    path_.clear();
}

void InstanceServer::accept() {
    while (true) {
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // none left (EAGAIN), or out of descriptors until one closes
        }
        new Connection(fd, this, [this](const QByteArray& text) { emit textReceived(text); });
    }
}

}  // namespace miru::ui
