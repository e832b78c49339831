/*
 * Runs a service process in a temporary folder of its own and talks to it over a Unix socket in
 * framed messages. KowdmService writes the configuration, forks the program, probes the socket
 * until a connection succeeds and then holds one KowdmClient, to which its execute and control
 * forward. In the client, execute, control and list each build an input for request, which numbers
 * it, sends it and reads replies until the id matches. The client exists only after a successful
 * start, and it is dropped before the process is signalled.
 */
#include "kowdm_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace miru::test {
namespace {

// Both directions open a 20-byte little-endian header with kMagic: requests follow it with id,
// code, input length and output capacity, replies with id, code, status and payload length.
constexpr uint32_t kMagic = 0x44574F4B;
constexpr uint32_t kExecute = 0x22200B, kList = 0x222004, kControl = 0x22F001;

// Low byte first whatever the host's byte order: 0x0022200B is stored as 0B 20 22 00.
void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t getLe32(const uint8_t* p) {
    // Each byte is widened to unsigned before its shift; a plain byte promotes to int, where 0x80
    // << 24 would reach the sign bit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Returns a descriptor the caller must close, or -1 without throwing, which lets start() call it
// repeatedly while the service comes up.
int connectTo(const std::string& path) {
    sockaddr_un addr{};
    // The terminating zero is copied too, so a path as long as sun_path is already too long.
    if (path.size() >= sizeof addr.sun_path) return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Close-on-exec keeps this socket out of service processes forked later, which would otherwise
    // hold the connection open.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

using Clock = std::chrono::steady_clock;

// Reads exactly n bytes before the deadline.
bool readUntil(int fd, uint8_t* p, size_t n, Clock::time_point deadline) {
    while (n > 0) {
        // Worked out anew on each pass, so partial reads share one time budget. Less than a whole
        // millisecond counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd pfd{fd, POLLIN, 0};
        const int r = ::poll(&pfd, 1, int(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        const ssize_t got = ::recv(fd, p, n, 0);
        // Zero means the peer closed the connection before all n bytes came.
        if (got <= 0) {
            if (got < 0 && errno == EINTR) continue;
            return false;
        }
        p += got;
        n -= size_t(got);
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- client

KowdmClient::KowdmClient(const std::string& socketPath) {
    fd_ = connectTo(socketPath);
    if (fd_ < 0) throw std::runtime_error("cannot connect to the device service at " + socketPath);
}

KowdmClient::~KowdmClient() {
    if (fd_ >= 0) ::close(fd_);
}

// Takes no lock itself: request calls it while holding mutex_, which cannot be locked twice by one
// thread.
bool KowdmClient::sendRaw(std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

bool KowdmClient::readReply(uint32_t& id, uint32_t& code, uint32_t& status, std::vector<uint8_t>& out,
                            uint32_t waitMs) {
    // Only the wait for a reply to begin is limited; once it has begun it is read whole,
    // so the stream never loses its framing.
    pollfd pfd{fd_, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&pfd, 1, int(waitMs));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
        lastError_ = ETIMEDOUT;
        return false;
    }
    lastError_ = ECONNRESET;  // from here on a failure means the stream broke
    // Header and payload share these 30 seconds, whatever waitMs was.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    uint8_t header[20];
    if (!readUntil(fd_, header, sizeof header, deadline)) return false;
    if (getLe32(header) != kMagic) return false;
    id = getLe32(header + 4);
    code = getLe32(header + 8);
    status = getLe32(header + 12);
    out.resize(getLe32(header + 16));
    return readUntil(fd_, out.data(), out.size(), deadline);
}

// The lock is held from sending to the matching reply, so two threads never read each other's
// answers.
WireAnswer KowdmClient::request(uint32_t code, std::span<const uint8_t> input, uint32_t outCapacity, uint32_t waitMs) {
    std::lock_guard lock(mutex_);
    const uint32_t id = ++lastId_;
    std::vector<uint8_t> bytes(20 + input.size());
    putLe32(bytes.data(), kMagic);
    putLe32(bytes.data() + 4, id);
    putLe32(bytes.data() + 8, code);
    putLe32(bytes.data() + 12, uint32_t(input.size()));
    putLe32(bytes.data() + 16, outCapacity);
    if (!input.empty()) std::memcpy(bytes.data() + 20, input.data(), input.size());
    WireAnswer answer;
    if (!sendRaw(bytes)) {
        answer.wireStatus = ECONNRESET;
        return answer;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        uint32_t gotId, gotCode, status;
        // The test of left comes first, so a negative remainder is never cast to a huge unsigned
        // wait.
        if (left <= 0 || !readReply(gotId, gotCode, status, answer.out, uint32_t(left))) {
            // A reply that comes later answers a call that gave up; the loop above skips it.
            answer.wireStatus = left <= 0 ? ETIMEDOUT : lastError_;
            // May still hold the payload of a skipped reply or part of a broken one.
            answer.out.clear();
            return answer;
        }
        // If call 7 gave up and call 8 is waiting, reply 7 arrives first, fails this test and the
        // loop reads on.
        if (gotId == id) {
            answer.wireStatus = int(status);
            return answer;
        }
        // A late reply to a call that gave up: discarded.
    }
}

// Request and reply both start with a 69-byte record, with the data behind it. Reading 36 bytes
// sends 69 and allows 105 back; writing 2048 sends 2117 and allows 69.
ScsiReply KowdmClient::execute(int bus, int target, int lun, std::span<const uint8_t> cdb, int direction,
                               std::vector<uint8_t>& data, uint32_t timeoutMs) {
    std::vector<uint8_t> input(69 + (direction == kDataOut ? data.size() : 0), 0);
    input[0] = uint8_t(bus);
    input[1] = uint8_t(target);
    input[2] = uint8_t(lun);
    putLe32(&input[3], timeoutMs);
    input[7] = uint8_t(cdb.size());
    std::memcpy(&input[8], cdb.data(), std::min<size_t>(cdb.size(), 16));
    // A transfer without a buffer goes out as kDataOut with length 0. The parameter itself stays
    // unchanged for the branches below.
    input[24] = uint8_t(data.empty() && direction != kNoData ? kDataOut : direction);
    putLe32(&input[25], direction == kNoData ? 0 : uint32_t(data.size()));
    if (direction == kDataOut && !data.empty()) std::memcpy(&input[69], data.data(), data.size());
    const uint32_t capacity = 69 + (direction == kDataIn ? uint32_t(data.size()) : 0);
    // Waits five seconds beyond the timeout in the record, so the service has time to report its
    // own time-out.
    WireAnswer a = request(kExecute, input, capacity, timeoutMs + 5000);
    ScsiReply reply;
    reply.wireStatus = a.wireStatus;
    // The status at 33 and the 32 sense bytes at 37 end exactly at 69, so a shorter answer cannot
    // be decoded and becomes EPROTO.
    if (a.wireStatus != 0 || a.out.size() < 69) {
        if (reply.wireStatus == 0) reply.wireStatus = EPROTO;
        return reply;
    }
    reply.status = getLe32(&a.out[33]);
    std::memcpy(reply.sense.data(), &a.out[37], 32);
    reply.data.assign(a.out.begin() + 69, a.out.end());
    if (direction == kDataIn) {
        // A short answer leaves the tail of the caller's buffer as it was; reply.data.size() tells
        // how much came.
        std::memcpy(data.data(), reply.data.data(), std::min(data.size(), reply.data.size()));
    }
    return reply;
}

nlohmann::json KowdmClient::control(const nlohmann::json& request) {
    const std::string text = request.dump();
    // Needs this-> because the parameter hides the method of the same name.
    WireAnswer a = this->request(kControl, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                                 16u * 1024u * 1024u, 600000);
    if (a.wireStatus != 0) return {{"ok", false}, {"error", "wire status " + std::to_string(a.wireStatus)}};
    // The last argument turns parse exceptions off; bad text gives a discarded value, reported as
    // an ok:false object like the wire errors.
    auto reply = nlohmann::json::parse(a.out.begin(), a.out.end(), nullptr, false);
    if (reply.is_discarded()) return {{"ok", false}, {"error", "reply is not JSON"}};
    return reply;
}

std::vector<std::array<uint8_t, 3>> KowdmClient::list() {
    WireAnswer a = request(kList, {}, 99);
    std::vector<std::array<uint8_t, 3>> devices;
    // Room was asked for 33 triples. A first byte of 0xFF ends the list early, and an incomplete
    // last triple is ignored. A request that timed out also gives an empty list.
    for (size_t i = 0; i + 3 <= a.out.size() && a.out[i] != 0xFF; i += 3) {
        devices.push_back({a.out[i], a.out[i + 1], a.out[i + 2]});
    }
    return devices;
}

// ---------------------------------------------------------------- service

std::string KowdmService::kowdmdPath() { return MIRU_KOWDMD_PATH; }
std::string KowdmService::kovirtPath() { return MIRU_KOVIRT_PATH; }

KowdmService::KowdmService(nlohmann::json config) : config_(std::move(config)) {
    if (config_.is_null()) config_ = nlohmann::json::object();
    if (!config_.is_object()) throw std::invalid_argument("the kowdmd configuration must be a JSON object: " + config_.dump());
    if (!config_.contains("realDrives")) config_["realDrives"] = false;
    std::string base = "/tmp";
    // The length limit keeps the socket path within sun_path: 59 characters plus 18 for the folder
    // and 17 for the socket make 94.
    if (const char* t = std::getenv("TMPDIR"); t && *t && std::strlen(t) < 60) base = t;
    std::string pattern = base + "/kowdm-test-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the real folder name.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
    folder_ = pattern;
    socketPath_ = folder_ + "/run/KoWDMDevice0";
    stateDir_ = folder_ + "/state";
    configPath_ = folder_ + "/kowdmd.json";
    logPath_ = folder_ + "/kowdmd.log";
    std::ofstream(configPath_) << config_.dump(2);
    try {
        start();
    } catch (...) {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
        throw;
    }
}

KowdmService::~KowdmService() {
    client_.reset();
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        int status = 0;
        // Zero means still running. After ten seconds SIGKILL ends the wait, and the blocking
        // waitpid reaps the process.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

// Does nothing while a process is recorded. A later start reuses the same configuration, state
// folder and socket path.
void KowdmService::start() {
    if (pid_ > 0) return;
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot fork");
    if (pid == 0) {
        // A test that dies must not leave its service behind.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Appending keeps the output of earlier runs across a restart.
        const int log = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (log >= 0) {
            ::dup2(log, 2);
            ::dup2(log, 1);
        }
        const std::string exe = kowdmdPath();
        ::execl(exe.c_str(), exe.c_str(), "--socket", socketPath_.c_str(), "--state", stateDir_.c_str(),
                "--config", configPath_.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    pid_ = pid;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    for (;;) {
        const int fd = connectTo(socketPath_);
        if (fd >= 0) {
            ::close(fd);
            break;
        }
        int status = 0;
        // A process that died early is noticed here without waiting out the 20 seconds. It is
        // already reaped, so pid_ is cleared to keep the destructor from signalling that number.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("kowdmd ended at start: " + log());
        }
        if (Clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            throw std::runtime_error("kowdmd did not come up: " + log());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    client_ = std::make_unique<KowdmClient>(socketPath_);
}

// Returns the raw waitpid status, so exit code 1 comes back as 256, or -1 if nothing was running.
// Unlike the destructor, it waits without a limit.
int KowdmService::stop() {
    client_.reset();
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
}

// The reference dies with stop() or restart(), which destroy the client, so fetch it again
// afterwards.
KowdmClient& KowdmService::client() {
    if (!client_) throw std::runtime_error("the device service is not running");
    return *client_;
}

ScsiReply KowdmService::execute(int bus, int target, int lun, std::span<const uint8_t> cdb, int direction,
                                std::vector<uint8_t>& data, uint32_t timeoutMs) {
    return client().execute(bus, target, lun, cdb, direction, data, timeoutMs);
}

nlohmann::json KowdmService::control(const nlohmann::json& request) { return client().control(request); }

// Holds standard output as well as standard error; a log that cannot be opened gives an empty
// string.
std::string KowdmService::log() const {
    std::ifstream in(logPath_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace miru::test
