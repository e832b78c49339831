// Transport 11: the device service kowdmd over its Unix-domain socket.
//
// The service stands in for the engine's own driver: every exchange is one
// control request and one reply, framed by a 20-byte header. One connection
// carries all requests; a reader thread hands each reply to the request with
// its id, so commands to different drives overlap. A reply that comes after
// its request gave up is read and dropped.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "device/transports/module.h"
#include "miru/platform/device_service.h"
#include "miru/platform/drives.h"
#include "miru/platform/text.h"

namespace ko::device {
namespace {

// The socket's wire form (the service keeps its own copy; the two share no code).
constexpr uint32_t kMagic = 0x44574F4B;  // "KOWD"
constexpr uint32_t kListDevices = 0x222004;
constexpr uint32_t kDescribe = 0x222014;
constexpr uint32_t kExecute = 0x22200B;
constexpr uint32_t kGuardOn = 0x22200C;
constexpr uint32_t kGuardOff = 0x222010;
constexpr uint32_t kHeaderSize = 20;
constexpr uint32_t kRecordSize = 69;
constexpr uint32_t kDescribeSize = 523;
constexpr uint32_t kListSize = 99;
constexpr uint32_t kMaxData = 16u * 1024u * 1024u;

// Offsets in the driver request record.
constexpr int kRecBus = 0, kRecTarget = 1, kRecLun = 2, kRecTimeout = 3, kRecCdbLength = 7,
              kRecCdb = 8, kRecDirection = 24, kRecLength = 25, kRecStatus = 33, kRecSense = 37;
// The buffer address means nothing across a socket: in a reply the service
// puts the data-in bytes it could not deliver there (an older one leaves the 0
// we sent).
constexpr int kRecResidual = 29;
constexpr uint8_t kDirIn = 1, kDirOut = 0, kDirNone = 2;
constexpr uint32_t kStatusGood = 0, kStatusTimeout = 14;

// How long list and describe requests may stay pending, and the guard on.
constexpr uint32_t kControlWaitMs = 2000;

void putLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
uint32_t getLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// $KOWDM_DEVICE, the runtime folder, else /tmp/kowdm-<uid>: the rule kowdmd and kovirt
// follow too, so that all three meet at the same socket.
std::string socketPath() { return miru::platform::deviceServiceSocketPath(); }

// The outcome of one control request.
enum class Outcome { Replied, Pending, Broken };

class Connection {
  public:
    ~Connection() { close(); }

    bool open(const std::string& path) {
        // Commands (and the paths of media) go only to a service of this user's or root's,
        // in a folder nobody else may write to.
        std::string reason;
        int fd = miru::platform::connectDeviceService(path, reason);
        if (fd < 0) return false;
        fd_ = fd;
        broken_ = false;
        try {
            reader_ = std::thread([this] { readLoop(); });
        } catch (const std::system_error&) {
            ::close(fd_);
            fd_ = -1;
            broken_ = true;
            return false;
        }
        return true;
    }

    void close() {
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    bool broken() {
        std::lock_guard lock(mutex_);
        return broken_;
    }

    // Sends `code` with input in1 + in2 and waits at most waitMs for the reply, whose
    // output fills outHead, then outTail. `status` receives the reply's status word.
    Outcome call(uint32_t code, std::span<const uint8_t> in1, std::span<const uint8_t> in2,
                 std::span<uint8_t> outHead, std::span<uint8_t> outTail, uint64_t waitMs,
                 uint32_t& status, uint32_t* received = nullptr, int headStatusAt = -1) {
        Pending pending;
        pending.head = outHead;
        pending.tail = outTail;
        pending.headStatusAt = headStatusAt;
        uint32_t id = nextId_.fetch_add(1, std::memory_order_relaxed);
        if (id == 0) id = nextId_.fetch_add(1, std::memory_order_relaxed);
        {
            std::lock_guard lock(mutex_);
            if (broken_) return Outcome::Broken;
            try {
                pending_.emplace(id, &pending);
            } catch (const std::bad_alloc&) {
                return Outcome::Broken;
            }
        }
        uint8_t header[kHeaderSize];
        putLe32(header, kMagic);
        putLe32(header + 4, id);
        putLe32(header + 8, code);
        putLe32(header + 12, uint32_t(in1.size() + in2.size()));
        putLe32(header + 16, uint32_t(outHead.size() + outTail.size()));
        bool sent;
        {
            std::lock_guard lock(writeMutex_);
            std::array<iovec, 3> iov{{{header, kHeaderSize},
                                      {const_cast<uint8_t*>(in1.data()), in1.size()},
                                      {const_cast<uint8_t*>(in2.data()), in2.size()}}};
            sent = sendAll(iov);
        }
        std::unique_lock lock(mutex_);
        if (!sent) {
            markBroken();
            pending_.erase(id);
            return Outcome::Broken;
        }
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (pending.state != State::Done) {
            if (pending.state == State::Waiting &&
                done_.wait_until(lock, until) == std::cv_status::timeout &&
                pending.state == State::Waiting) {
                // Given up: a reply that comes later finds no request and is dropped.
                pending_.erase(id);
                return Outcome::Pending;
            }
            // The reader is copying this reply into our buffers: that is bounded
            // by the reply's size, so wait for it whatever the limit.
            if (pending.state == State::Delivering) done_.wait(lock);
        }
        status = pending.status;
        if (received) *received = pending.received;
        return pending.broken ? Outcome::Broken : Outcome::Replied;
    }

  private:
    enum class State { Waiting, Delivering, Done };
    struct Pending {
        std::span<uint8_t> head, tail;
        State state = State::Waiting;
        uint32_t status = 0;
        uint32_t received = 0;  // bytes of output the reply carried
        bool broken = false;
        // Where the head holds a completion status: a tail that comes with a
        // non-zero one is dropped, so a failed command leaves its buffer alone.
        int headStatusAt = -1;
    };

    bool sendAll(std::array<iovec, 3>& iov) {
        std::size_t first = 0;
        while (first < iov.size()) {
            if (iov[first].iov_len == 0) {
                ++first;
                continue;
            }
            msghdr msg{};
            msg.msg_iov = &iov[first];
            msg.msg_iovlen = iov.size() - first;
            ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            auto left = std::size_t(n);
            while (first < iov.size() && left >= iov[first].iov_len) {
                left -= iov[first].iov_len;
                ++first;
            }
            if (first < iov.size()) {
                iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + left;
                iov[first].iov_len -= left;
            }
        }
        return true;
    }

    bool readAll(void* to, std::size_t n) {
        auto* p = static_cast<uint8_t*>(to);
        while (n > 0) {
            ssize_t r = ::recv(fd_, p, n, MSG_WAITALL);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            p += r;
            n -= std::size_t(r);
        }
        return true;
    }

    bool discard(std::size_t n) {
        std::array<uint8_t, 4096> sink;
        while (n > 0) {
            std::size_t part = std::min(n, sink.size());
            if (!readAll(sink.data(), part)) return false;
            n -= part;
        }
        return true;
    }

    void readLoop() {
        for (;;) {
            uint8_t header[kHeaderSize];
            if (!readAll(header, kHeaderSize) || getLe32(header) != kMagic) break;
            uint32_t id = getLe32(header + 4);
            uint32_t status = getLe32(header + 12);
            uint32_t length = getLe32(header + 16);
            if (length > kMaxData + 4096) break;
            Pending* p = nullptr;
            {
                std::lock_guard lock(mutex_);
                if (auto it = pending_.find(id); it != pending_.end()) {
                    p = it->second;
                    p->state = State::Delivering;
                }
            }
            bool ok = true;
            if (p) {
                std::size_t h = std::min<std::size_t>(length, p->head.size());
                std::size_t t = std::min<std::size_t>(length - h, p->tail.size());
                ok = readAll(p->head.data(), h);
                if (ok && p->headStatusAt >= 0 && h >= std::size_t(p->headStatusAt) + 4 &&
                    getLe32(p->head.data() + p->headStatusAt) != 0)
                    t = 0;
                ok = ok && readAll(p->tail.data(), t) && discard(length - h - t);
                std::lock_guard lock(mutex_);
                p->status = status;
                p->received = length;
                p->broken = !ok;
                p->state = State::Done;
                pending_.erase(id);
                done_.notify_all();
            } else {
                ok = discard(length);
            }
            if (!ok) break;
        }
        std::lock_guard lock(mutex_);
        markBroken();
    }

    // Caller holds mutex_.
    void markBroken() {
        broken_ = true;
        for (auto& [id, p] : pending_) {
            p->broken = true;
            p->state = State::Done;
        }
        pending_.clear();
        done_.notify_all();
    }

    int fd_ = -1;
    std::thread reader_;
    std::mutex writeMutex_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::unordered_map<uint32_t, Pending*> pending_;
    bool broken_ = true;
    std::atomic<uint32_t> nextId_{1};
};

class KowdmTransport final : public TransportModule {
  public:
    bool start() {
        path_ = socketPath();
        return reconnect();
    }

    int32_t execute(const Address& a, BusEntry*, Command& c) override {
        uint8_t op = c.opcode();
        // The service drops a connection whose request is larger than it takes.
        if (c.direction != 3 && c.length > kMaxData) return 21;
        for (int attempt = 0; attempt < 2; ++attempt) {
            uint8_t record[kRecordSize] = {};
            record[kRecBus] = a.bus;
            record[kRecTarget] = a.target;
            record[kRecLun] = a.lun;
            putLe32(record + kRecTimeout,
                    uint32_t(std::min<uint64_t>(uint64_t(c.timeoutSeconds) * 1000, UINT32_MAX)));
            record[kRecCdbLength] = uint8_t(c.cdbLength);
            std::memcpy(record + kRecCdb, c.cdb, c.cdbLength);
            uint32_t length = c.direction == 3 ? 0 : c.length;
            uint8_t dir = kDirNone;
            if (c.direction == 1) dir = kDirIn;
            if (c.direction == 2) dir = kDirOut;
            if (length == 0) dir = kDirOut;  // the driver's convention for an empty phase
            record[kRecDirection] = dir;
            putLe32(record + kRecLength, length);

            std::span<const uint8_t> out;
            std::span<uint8_t> in;
            if (dir == kDirOut && length > 0) out = {static_cast<const uint8_t*>(c.buffer), length};
            if (dir == kDirIn) in = {static_cast<uint8_t*>(c.buffer), length};
            uint32_t status = 0, received = 0;
            uint64_t waitMs = uint64_t(c.timeoutSeconds) * 1000 + 5000;
            Outcome o =
                callReconnecting(kExecute, {record, kRecordSize}, out, {record, kRecordSize}, in,
                                 waitMs, status, &received, kRecStatus);
            if (o == Outcome::Pending) return timeoutValue(op);
            // A reply without the whole record says nothing about the command.
            if (o == Outcome::Broken || status != 0 || received < kRecordSize) return 21;
            uint32_t completion = getLe32(record + kRecStatus);
            std::memcpy(c.sense, record + kRecSense, sizeof c.sense);
            if (completion == kStatusGood) {
                if (dir == kDirIn) c.residual = std::min(getLe32(record + kRecResidual), length);
                return 0;
            }
            if (completion == kStatusTimeout) return timeoutValue(op);
            if (record[kRecSense + 2] != 0) return scsiErrorFromSense(c.sense, op);
            // An error without sense data: the whole command once more.
        }
        return communicationFailure(op);
    }

    int32_t guard(BusEntry& e, bool on) override {
        uint8_t in[3] = {e.bus, e.target, e.lun};
        uint32_t status = 0;
        Outcome o =
            callReconnecting(on ? kGuardOn : kGuardOff, in, {}, {}, {}, kControlWaitMs, status);
        // The service holds the reply to guard on while the guard is in force.
        if (o == Outcome::Pending) return 0;
        if (o == Outcome::Replied && status == 0) return 0;
        return 21;
    }

    int32_t collect(BusEntry& candidate, const std::function<bool()>& offer) override {
        std::array<uint8_t, kListSize> list;
        list.fill(0xFF);
        uint32_t status = 0;
        if (callReconnecting(kListDevices, {}, {}, list, {}, kControlWaitMs, status) !=
                Outcome::Replied ||
            status != 0)
            return 21;
        for (std::size_t i = 0; i + 2 < list.size() && list[i] != 0xFF; i += 3) {
            uint8_t bus = list[i], target = list[i + 1], lun = list[i + 2];
            std::array<uint8_t, kDescribeSize> d{};
            d[0] = bus;
            d[1] = target;
            d[2] = lun;
            if (callReconnecting(kDescribe, {d.data(), 3}, {}, d, {}, kControlWaitMs, status) !=
                    Outcome::Replied ||
                status != 0)
                continue;
            std::string enumerator = utf16Text(d.data() + 3);
            std::string driverKey = utf16Text(d.data() + 263);
            if (enumerator.empty() || driverKey.empty()) continue;
            char busType = busTypeFor(enumerator);
            if (busType == 0) continue;
            resetBusEntry(candidate);
            candidate.bus = bus;
            candidate.target = target;
            candidate.lun = lun;
            candidate.busType = busType;
            if (!letterName(driverKey, candidate.name) && !addressName(bus, target, candidate.name))
                continue;
            if (!offer()) break;
        }
        return 0;
    }

  private:
    Outcome callReconnecting(uint32_t code, std::span<const uint8_t> in1,
                             std::span<const uint8_t> in2, std::span<uint8_t> outHead,
                             std::span<uint8_t> outTail, uint64_t waitMs, uint32_t& status,
                             uint32_t* received = nullptr, int headStatusAt = -1) {
        std::shared_ptr<Connection> c = connection();
        if (!c) return Outcome::Broken;
        return c->call(code, in1, in2, outHead, outTail, waitMs, status, received, headStatusAt);
    }

    // The connection, opened again once when the service went away and came back.
    std::shared_ptr<Connection> connection() {
        std::lock_guard lock(connectMutex_);
        if (conn_ && !conn_->broken()) return conn_;
        reconnectLocked();
        return conn_ && !conn_->broken() ? conn_ : nullptr;
    }
    bool reconnect() {
        std::lock_guard lock(connectMutex_);
        return reconnectLocked();
    }
    bool reconnectLocked() {
        std::shared_ptr<Connection> c;
        try {
            c = std::make_shared<Connection>();
        } catch (const std::bad_alloc&) {
            return false;
        }
        if (!c->open(path_)) return false;
        // Callers still holding the old connection see it broken and give up.
        conn_ = std::move(c);
        return true;
    }

    static std::string utf16Text(const uint8_t* p) {
        std::u16string u;
        for (int i = 0; i < 130; ++i) {
            char16_t ch = char16_t(p[2 * i] | p[2 * i + 1] << 8);
            if (ch == 0) break;
            u.push_back(ch);
        }
        std::string s;
        miru::platform::utf16ToUtf8(u, s);
        for (char& ch : s)
            if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
        return s;
    }

    static char busTypeFor(const std::string& e) {
        static constexpr struct {
            const char* name;
            char type;
        } kRows[] = {{"SCSI", 's'}, {"IDE", 'a'}, {"USBSTOR", 'u'}, {"SBP2", 'f'}, {"DVDRAM", 'x'}};
        for (const auto& r : kRows)
            if (e == r.name) return r.type;
        return 0;
    }

    // A real drive passed through by the service names its device node in the driver
    // key; it keeps the drive letter of that node unless a drive kept earlier has it.
    static bool letterName(const std::string& driverKey, char* name) {
        for (const auto& d : miru::platform::opticalDrives()) {
            std::string node = d.deviceNode;
            for (char& ch : node)
                if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
            std::size_t at = driverKey.find(node);
            if (at == std::string::npos) continue;
            std::size_t end = at + node.size();
            if (end < driverKey.size() && driverKey[end] >= '0' && driverKey[end] <= '9')
                continue;  // /dev/sr1 is not /dev/sr10
            char letterName[8];
            std::snprintf(letterName, sizeof letterName, "%c:", d.letter);
            if (findBusEntry(letterName) >= 0) return false;
            std::memcpy(name, letterName, 3);
            return true;
        }
        return false;
    }

    std::string path_;
    std::mutex connectMutex_;
    std::shared_ptr<Connection> conn_;
};

}  // namespace

std::unique_ptr<TransportModule> openKowdmTransport(int32_t& result) {
    auto t = std::make_unique<KowdmTransport>();
    if (!t->start()) {
        result = 21;
        return nullptr;
    }
    result = 0;
    return t;
}

}  // namespace ko::device
