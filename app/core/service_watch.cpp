/*
 * Compares device name lists and asks the device service for its change counter and its drive
 * names. Both questions pass through one exchange on a shared connection, so a failure of either
 * silences both until the retry time has passed.
 */
#include "app/core/service_watch.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "control_client.h"

namespace miru::core {

// Listed {A, B} against now {B, C} gives the removal of A, then the arrival of C.
std::vector<DeviceChange> deviceListChanges(const std::vector<std::string>& listed, const std::vector<std::string>& now) {
    std::vector<DeviceChange> out;
    for (const std::string& name : listed)
        if (std::find(now.begin(), now.end(), name) == now.end()) out.push_back({false, name, true});
    for (const std::string& name : now)
        if (std::find(listed.begin(), listed.end(), name) == listed.end()) out.push_back({true, name, true});
    return out;
}

ServiceChanges::ServiceChanges(const std::string& socketPath, uint32_t waitMs, int64_t retryMs)
    : connection_(std::make_unique<kowdm::client::Connection>(socketPath)), waitMs_(waitMs), retryMs_(retryMs) {}

// Defined here because the header only forward-declares Connection, and unique_ptr needs the
// complete type to delete it.
ServiceChanges::~ServiceChanges() = default;

bool ServiceChanges::exchange(int64_t nowMs, const char* op, nlohmann::json& reply) {
    // With retryMs 5000, a failure at 10000 blocks calls up to 14999; the one at 15000 asks again.
    if (failedAt_ && nowMs - *failedAt_ < retryMs_) return false;
    std::string error;
    if (!connection_->exchange({{"op", op}}, reply, error, waitMs_) || !reply.value("ok", false)) {
        failedAt_ = nowMs;
        return false;
    }
    failedAt_.reset();
    return true;
}

std::optional<uint64_t> ServiceChanges::counter(int64_t nowMs) {
    nlohmann::json reply;
    if (!exchange(nowMs, "changes", reply)) return std::nullopt;
    const auto it = reply.find("changes");
    // A malformed counter yields nothing but starts no retry wait, since the exchange itself
    // succeeded.
    if (it == reply.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<uint64_t>();
}

std::optional<std::vector<std::string>> ServiceChanges::names(int64_t nowMs) {
    nlohmann::json reply;
    if (!exchange(nowMs, "list", reply)) return std::nullopt;
    const auto drives = reply.find("drives");
    if (drives == reply.end() || !drives->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& d : *drives) {
        if (!d.is_object()) continue;
        const auto name = d.find("name");
        if (name != d.end() && name->is_string()) out.push_back(name->get<std::string>());
    }
    // An empty list means the service has no drives, unlike nullopt, which means no usable answer.
    return out;
}

}  // namespace miru::core
