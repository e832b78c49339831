// A virtual recorder: a software CD/DVD drive that answers SCSI Multimedia
// Commands as a real recorder does. The service owns one per configured drive
// and hands it every command addressed to it.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace kowdm {

struct CommandResult {
    uint32_t status = 0;       // 0 good, 2 check condition, 14 time-out (as the driver record says)
    uint8_t sense[32] = {};    // fixed-format sense data (key in byte 2, ASC 12, ASCQ 13)
    uint32_t dataInLength = 0; // bytes of data-in produced (the rest of the buffer is zero)
    bool neverComplete = false;  // injected fault: the service must never answer this command
};

class VirtualDrive {
public:
    // `config` is this drive's object of the service configuration (personality, vendor,
    // product, revision, buffer size, speeds ...; an empty object takes the defaults);
    // `stateDir` is the drive's own folder, where its media and state persist.
    static std::unique_ptr<VirtualDrive> create(const nlohmann::json& config,
                                                const std::string& stateDir, int index);
    virtual ~VirtualDrive() = default;

    // One SCSI command. Thread-safe: commands to one drive are serialised as a
    // real drive serialises them. `data` is the data-out buffer (direction 0) or
    // the data-in buffer to fill (direction 1, zeroed by the caller); direction 2 no data.
    virtual CommandResult execute(std::span<const uint8_t> cdb, int direction,
                                  std::span<uint8_t> data, uint32_t timeoutMs) = 0;

    // kovirt's requests ({"op": "insert" | "eject" | "close" | "export" | "fault" | "status", ...});
    // the reply is {"ok": true, ...} or {"ok": false, "error": "one clear line"}.
    virtual nlohmann::json control(const nlohmann::json& request) = 0;

    // What `kovirt list` shows of this drive (vendor, product, revision, personality, medium).
    virtual nlohmann::json describe() const = 0;

    // Persists the media and state (called on SIGTERM and after changes as the drive sees fit).
    virtual void save() = 0;

    virtual std::string vendor() const = 0;
    virtual std::string product() const = 0;
};

}  // namespace kowdm
