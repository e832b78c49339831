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

}  // namespace kowdm::client
