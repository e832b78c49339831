// The service's Unix-domain socket: single-instance lock, listening socket,
// one reader thread per connection feeding the service core.
#pragma once
#include <string>

#include "service.h"

namespace kowdm::service {

struct Listener {
    int fd = -1;
    int lockFd = -1;
    std::string path;
};

// Takes the instance lock beside `path` (folder 0700 when created here; the folder must
// be this user's alone). False with `error` set when another instance owns the socket.
bool claimSocket(const std::string& path, Listener& listener, std::string& error);
// Listens on the claimed path (socket 0600). Called once everything the service needs
// exists, so that a socket that accepts means a service that is ready.
bool startListening(Listener& listener, std::string& error);
// Removes the socket and gives up the instance lock.
void closeListener(Listener& listener);

// Accepts connections until `stopFd` becomes readable; then closes every connection and
// waits for their readers to end.
void serve(Service& service, Listener& listener, int stopFd);

}  // namespace kowdm::service
