// Drives coming and going on the device service. Its virtual recorders have no
// block device, so the kernel says nothing about them; the service counts the
// changes of its device list instead, and the window compares that number at
// every tick. Listing or scanning at every tick would be far dearer, and a scan
// empties the engine's bus table while actions send commands by name.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/drive_tracker.h"

namespace kowdm::client {
class Connection;
}

namespace miru::core {

// Which readings of the counter are news.
class ServiceWatch {
public:
    // The reading taken just before a scan: what the scan saw.
    void scanned(std::optional<uint64_t> counter) { seen_ = counter; }
    // True when the counter differs from what the last scan saw. A service
    // that does not answer is no news; one that answers again after a restart
    // counts anew and so differs.
    bool moved(std::optional<uint64_t> counter) const { return counter && seen_ != counter; }

private:
    std::optional<uint64_t> seen_;
};

// The arrivals and removals between the names listed in the window and those
// the service lists now, in the service's order (removals first).
std::vector<DeviceChange> deviceListChanges(const std::vector<std::string>& listed, const std::vector<std::string>& now);

// The counter and the names through one connection kept open, each exchange
// bounded. After a failure the service is asked again only after retryMs, so a
// session without the service costs nothing per tick.
class ServiceChanges {
public:
    explicit ServiceChanges(const std::string& socketPath, uint32_t waitMs = 150, int64_t retryMs = 5000);
    ~ServiceChanges();
    std::optional<uint64_t> counter(int64_t nowMs);
    std::optional<std::vector<std::string>> names(int64_t nowMs);

private:
    bool exchange(int64_t nowMs, const char* op, nlohmann::json& reply);
    std::unique_ptr<kowdm::client::Connection> connection_;
    uint32_t waitMs_;
    int64_t retryMs_;
    std::optional<int64_t> failedAt_;
};

}  // namespace miru::core
