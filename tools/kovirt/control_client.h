// The device service's virtual-control request from a client's side: one
// JSON request on a connection of its own, one JSON reply. Shared by kovirt,
// the application (the service's version) and the simulated robot plug-in.
#pragma once
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace kowdm::client {

// KOWDM_DEVICE, else $XDG_RUNTIME_DIR/kowdm/KoWDMDevice0, else /tmp/kowdm-<uid>/KoWDMDevice0.
std::string defaultSocketPath();

// One exchange; false with `error` set when the service cannot be reached, refuses
// the request, or does not answer within timeoutMs. `reply` is the service's object
// (its "ok" and "error" are the caller's to read).
bool control(const std::string& socketPath, const nlohmann::json& request, nlohmann::json& reply,
             std::string& error, uint32_t timeoutMs = 60000);

// A connection kept open for repeated small requests (a poll every second costs
// no connect and no threads of the service). A failed exchange closes it; the
// next one connects again. Not for use from several threads at once.
class Connection {
public:
    explicit Connection(std::string socketPath) : path_(std::move(socketPath)) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    bool exchange(const nlohmann::json& request, nlohmann::json& reply, std::string& error, uint32_t timeoutMs);
    void close();

private:
    std::string path_;
    int fd_ = -1;
    uint32_t nextId_ = 1;
};

}  // namespace kowdm::client
