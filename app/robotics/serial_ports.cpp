/*
 * Serves serial requests on POSIX terminal devices, keeping one open descriptor per port number.
 * Requests enter through handle, which takes the mutex; open finds the device through devicePath
 * and sets it to raw mode, and transfer moves bytes against a deadline and passes a hex dump to
 * log. A port has to be opened before it can be read or written. The private methods take no lock
 * and rely on handle holding it.
 */
#include "app/robotics/serial_ports.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace miru::robotics {

namespace {

// B0 stands for a rate outside the list; open refuses it before touching the device.
speed_t speedOf(int32_t baud) {
    switch (baud) {
        case 1200: return B1200;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        case 230400: return B230400;
    }
    return B0;
}

// Never below 0, because poll takes a negative time-out as waiting without end. Fractions are cut
// off: 0.9 ms left gives 0.
int remaining(std::chrono::steady_clock::time_point deadline) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return ms > 0 ? int(ms) : 0;
}

}  // namespace

SerialPorts::SerialPorts(std::string mappingFile) : mappingFile_(std::move(mappingFile)) {}

SerialPorts::~SerialPorts() {
    for (auto& [n, p] : ports_)
        if (p.fd >= 0) ::close(p.fd);
}

std::string SerialPorts::devicePath(int port) const {
    if (!mappingFile_.empty()) {
        std::ifstream in(mappingFile_);
        std::string line;
        // The equals sign belongs to the key so that COM1 does not match a line for COM10. A
        // matching line whose value does not begin with a slash is passed over.
        const std::string key = "COM" + std::to_string(port) + "=";
        while (std::getline(in, line)) {
            if (line.rfind(key, 0) == 0 && line.size() > key.size() && line[key.size()] == '/')
                return line.substr(key.size());
        }
    }
    // Port 3 falls back to /dev/ttyS2; a port below 1 gives an empty path, which open refuses.
    return port >= 1 ? "/dev/ttyS" + std::to_string(port - 1) : std::string();
}

void SerialPorts::log(int port, const std::string& text) {
    auto it = ports_.find(port);
    if (it == ports_.end() || !it->second.logged || !logSink) return;
    char title[96];
    std::snprintf(title, sizeof title, "COM%d - Log - %s", port, it->second.title.c_str());
    // The sink runs while handle holds the mutex, so it must not call handle on this object.
    logSink(port, title, text);
}

int32_t SerialPorts::open(const TavoxSerial& r) {
    const std::string path = devicePath(r.port);
    if (path.empty()) return -1;
    const speed_t speed = speedOf(r.baud);
    if (speed == B0 || r.byteSize < 5 || r.byteSize > 8 || r.parity < 0 || r.parity > 2) return -1;
    // O_NONBLOCK keeps the open from waiting for a carrier and leaves the waiting in transfer to
    // poll.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    termios t{};
    if (::tcgetattr(fd, &t) != 0) {
        ::close(fd);
        return -1;
    }
    ::cfmakeraw(&t);
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag |= r.byteSize == 5 ? CS5 : r.byteSize == 6 ? CS6 : r.byteSize == 7 ? CS7 : CS8;
    if (r.parity == 1) t.c_cflag |= PARENB | PARODD;
    if (r.parity == 2) t.c_cflag |= PARENB;
    if (r.stopBits == 2) t.c_cflag |= CSTOPB;
    if (::tcsetattr(fd, TCSANOW, &t) != 0) {
        ::close(fd);
        return -1;
    }
    // The earlier descriptor is closed only now, so a failed reopen leaves it in use.
    Port& p = ports_[r.port];
    if (p.fd >= 0) ::close(p.fd);
    p.fd = fd;
    p.logged = r.showLog != 0;
    p.title.assign(r.logTitle, strnlen(r.logTitle, sizeof r.logTitle));
    return 1;
}

int32_t SerialPorts::transfer(TavoxSerial& r, bool writing) {
    auto it = ports_.find(r.port);
    if (it == ports_.end() || it->second.fd < 0 || r.length < 0 || (r.length > 0 && !r.data)) return -1;
    const int fd = it->second.fd;
    // One deadline covers the whole request, so partial transfers and interrupted waits do not
    // restart the time. With a time-out of 0 poll still looks, and bytes already waiting are read.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, r.timeoutMs));
    int32_t moved = 0;
    while (moved < r.length) {
        pollfd p{fd, short(writing ? POLLOUT : POLLIN), 0};
        const int ready = ::poll(&p, 1, remaining(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = writing ? ::write(fd, r.data + moved, std::size_t(r.length - moved))
                                  : ::read(fd, r.data + moved, std::size_t(r.length - moved));
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;
        moved += int32_t(n);
    }
    char head[48];
    std::snprintf(head, sizeof head, "%s %02d (%02d): ", writing ? "Out" : " In", int(r.length), int(moved));
    std::string line = head;
    for (int32_t i = 0; i < moved; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X ", r.data[i]);
        line += hex;
    }
    line += "\r\n";
    if (moved < r.length) line += "Time-out\r\n";
    log(r.port, line);
    if (moved == 0 && r.length > 0) return -2;
    return moved;
}

int32_t SerialPorts::handle(TavoxSerial& r) {
    std::lock_guard lock(mutex_);
    switch (r.operation) {
        case TAVOX_SERIAL_OPEN: return open(r);
        case TAVOX_SERIAL_CLOSE: {
            auto it = ports_.find(r.port);
            if (it == ports_.end()) return -1;
            if (it->second.fd >= 0) ::close(it->second.fd);
            ports_.erase(it);
            return 1;
        }
        case TAVOX_SERIAL_READ: return transfer(r, false);
        case TAVOX_SERIAL_WRITE: return transfer(r, true);
    }
    return -1;
}

}  // namespace miru::robotics
