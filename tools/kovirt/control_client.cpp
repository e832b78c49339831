/*
 * Carries JSON requests to the device service over a local socket and hands back the JSON object
 * it answers with. The one-shot control() and Connection::exchange() take the same two steps:
 * connectBounded() gives a socket with time limits, then roundTrip() frames the request, checks
 * the reply and parses it. The first closes its socket after one exchange, the second keeps it for
 * the next call. A failure at either step comes back as false with a sentence in `error`. A reply
 * whose own "ok" is false still counts as a success here.
 */
#include "control_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "miru/platform/device_service.h"
#include "wire.h"

namespace kowdm::client {

using nlohmann::json;

std::string defaultSocketPath() { return miru::platform::deviceServiceSocketPath(); }

namespace {

// Written byte by byte, so the order on the wire does not depend on the host: 0x01020304 is stored
// as 04 03 02 01.
void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t getLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Moves exactly n bytes or fails. One call may pass fewer than asked, so the loop advances by what
// went through. A closed peer (recv gives 0) and an expired time limit (-1) both end it with
// false. MSG_NOSIGNAL keeps a send to a closed peer from ending the process with SIGPIPE.
bool ioFull(int fd, uint8_t* p, size_t n, bool writing) {
    while (n > 0) {
        const ssize_t r = writing ? ::send(fd, p, n, MSG_NOSIGNAL) : ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// Sends one request on `fd` and reads its reply; false with `error` set.
bool roundTrip(int fd, uint32_t id, const json& request, json& reply, std::string& error) {
    const std::string text = request.dump();
    // The header is five 32-bit words: magic, id, request code, payload length and the largest
    // reply accepted. The JSON text follows at offset 20 without a terminator.
    std::vector<uint8_t> bytes(20 + text.size());
    putLe32(&bytes[0], kowdm::wire::kMagic);
    putLe32(&bytes[4], id);
    putLe32(&bytes[8], kowdm::wire::kVirtualControl);
    putLe32(&bytes[12], uint32_t(text.size()));
    putLe32(&bytes[16], kowdm::wire::kMaxOutput);
    std::memcpy(&bytes[20], text.data(), text.size());
    uint8_t header[20];
    bool ok = ioFull(fd, bytes.data(), bytes.size(), true) && ioFull(fd, header, sizeof header, false) &&
              getLe32(header) == kowdm::wire::kMagic && getLe32(header + 4) == id;
    std::vector<uint8_t> out;
    if (ok) {
        const uint32_t length = getLe32(header + 16);
        // The length comes from the other side, so it is bounded before the buffer is sized by it.
        ok = length <= kowdm::wire::kMaxOutput;
        if (ok) {
            out.resize(length);
            ok = ioFull(fd, out.data(), out.size(), false);
        }
    }
    if (!ok) {
        error = "the device service closed the connection";
        return false;
    }
    if (const uint32_t status = getLe32(header + 12); status != 0) {
        error = std::string("the device service refused the request: ") + std::strerror(int(status));
        return false;
    }
    // The last argument turns parse exceptions off; malformed text gives a discarded value, tested
    // next.
    reply = json::parse(out.begin(), out.end(), nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) {
        error = "the device service gave a reply that is not JSON";
        return false;
    }
    return true;
}

// The request may carry the paths of the user's files: it goes only to a service of
// the user's own (or root's), behind a folder nobody else may write to.
int connectBounded(const std::string& socketPath, uint32_t timeoutMs, std::string& error) {
    std::string reason;
    const int fd = miru::platform::connectDeviceService(socketPath, reason);
    if (fd < 0) {
        error = "cannot reach the device service at " + socketPath + ": " + reason;
        return -1;
    }
    // A service that stops answering must not hold the caller forever.
    timeval tv{time_t(timeoutMs / 1000), suseconds_t((timeoutMs % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

}  // namespace

bool control(const std::string& socketPath, const json& request, json& reply, std::string& error, uint32_t timeoutMs) {
    const int fd = connectBounded(socketPath, timeoutMs, error);
    if (fd < 0) return false;
    // The id can be fixed, as this connection carries a single request.
    const bool ok = roundTrip(fd, 1, request, reply, error);
    ::close(fd);
    return ok;
}

Connection::~Connection() { close(); }

void Connection::close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the socket as gone, so a second close() does nothing and the next exchange() connects
    // again.
    fd_ = -1;
}

bool Connection::exchange(const json& request, json& reply, std::string& error, uint32_t timeoutMs) {
    if (fd_ < 0) fd_ = connectBounded(path_, timeoutMs, error);
    if (fd_ < 0) return false;
    // A reply that came too late would answer the next request: the connection goes.
    if (!roundTrip(fd_, nextId_++, request, reply, error)) {
        close();
        return false;
    }
    return true;
}

}  // namespace kowdm::client
