/*
 * Turns the kernel's device messages into drive arrivals, removals and media changes, and opens
 * the socket they come from. The caller reads one datagram at a time from the socket and hands its
 * bytes to the parser, which keeps nothing between calls. Messages that are not about an optical
 * drive give an empty result, which is the ordinary case and not an error.
 */
#include "app/core/uevents.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

namespace miru::core {

std::optional<DriveUevent> parseUevent(const char* data, std::size_t size) {
    std::string_view all(data, size);
    const std::size_t first = all.find('\0');
    const std::string_view header = all.substr(0, first);
    // udev's own re-broadcasts start with "libudev": only the kernel's form.
    if (header.find('@') == std::string_view::npos || first == std::string_view::npos) return std::nullopt;
    std::string_view action, subsystem, devname, devtype;
    bool media = false;
    for (std::size_t at = first + 1; at < all.size();) {
        const std::size_t end = all.find('\0', at);
        const std::string_view kv = all.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        // Matches the whole key with its equals sign, so a longer key that merely starts the same
        // is not taken for it. The views point into the caller's buffer and nothing is copied
        // until the result is built.
        const auto value = [&kv](std::string_view key) -> std::optional<std::string_view> {
            if (kv.size() > key.size() && kv.substr(0, key.size()) == key && kv[key.size()] == '=') return kv.substr(key.size() + 1);
            return std::nullopt;
        };
        if (auto v = value("ACTION")) action = *v;
        else if (auto v = value("SUBSYSTEM")) subsystem = *v;
        else if (auto v = value("DEVNAME")) devname = *v;
        else if (auto v = value("DEVTYPE")) devtype = *v;
        else if (auto v = value("DISK_MEDIA_CHANGE")) media = *v == "1";
        // A last text without its ending NUL has already been evaluated by now; only the step past
        // the NUL is skipped.
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    if (subsystem != "block" || devtype != "disk") return std::nullopt;
    if (devname.substr(0, 5) == "/dev/") devname.remove_prefix(5);
    // Accepts "sr" with one to three digits, sr0 to sr999. The length test also guarantees that
    // the digit loop below has something to check.
    if (devname.size() < 3 || devname.size() > 5 || devname.substr(0, 2) != "sr") return std::nullopt;
    for (char c : devname.substr(2))
        if (c < '0' || c > '9') return std::nullopt;
    DriveUevent e{DriveUevent::MediaChange, std::string(devname)};
    // A plain "change" is not enough: it counts only with DISK_MEDIA_CHANGE=1, so other changes on
    // the drive are not reported as a new disc.
    if (action == "add") e.kind = DriveUevent::Arrival;
    else if (action == "remove") e.kind = DriveUevent::Removal;
    else if (action == "change" && media) e.kind = DriveUevent::MediaChange;
    else return std::nullopt;
    return e;
}

int openUeventSocket() {
    // Being non-blocking, a read with no message waiting returns at once, and close-on-exec keeps
    // the socket out of programs started later.
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) return -1;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = 1;  // the kernel's broadcasts
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace miru::core
