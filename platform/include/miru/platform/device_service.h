// Where the device service kowdmd listens, and whether what answers there may be
// trusted. The engine, kowdmd and kovirt all follow this one rule.
#pragma once
#include <string>

namespace miru::platform {

// $KOWDM_DEVICE; else $XDG_RUNTIME_DIR/kowdm/KoWDMDevice0; else, where there is no
// runtime folder, /tmp/kowdm-<uid>/KoWDMDevice0.
std::string deviceServiceSocketPath();

// The folder holding the socket must belong to this user (or root) and be writable by
// nobody else, or be sticky (like /tmp): whoever may rename entries there could put a
// server of their own in the service's place. False with `reason` set otherwise.
bool deviceServiceFolderTrusted(const std::string& socketPath, std::string& reason);

// The peer of a connected Unix-domain socket is this user or root (SO_PEERCRED).
bool deviceServicePeerTrusted(int fd, std::string& reason);

// Connects to the service: the folder check, the connection, then the peer check.
// The connected descriptor (close-on-exec), or -1 with `reason` saying why not.
int connectDeviceService(const std::string& socketPath, std::string& reason);

}  // namespace miru::platform
