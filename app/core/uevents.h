// Kernel uevents of optical drives (NETLINK_KOBJECT_UEVENT), read without any
// library: arrival and removal of /dev/srN and their media changes. Drives
// without a block device (virtual recorders) send none and are polled.
#pragma once
#include <cstddef>
#include <optional>
#include <string>

namespace miru::core {

struct DriveUevent {
    enum Kind { Arrival, Removal, MediaChange } kind;
    std::string device;  // "sr0"
};

// One datagram of the kernel ("action@devpath" then KEY=VALUE texts, each
// ended by NUL). Only block devices named srN count; anything else, or a
// datagram that is not of that form, is nothing.
std::optional<DriveUevent> parseUevent(const char* data, std::size_t size);

// A non-blocking socket bound to the kernel's uevent group; -1 when the
// system refuses one (the polls then carry everything).
int openUeventSocket();

}  // namespace miru::core
