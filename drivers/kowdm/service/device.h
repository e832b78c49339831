// A drive the service offers on its socket: a virtual recorder or a real
// optical device reached through SG_IO.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "request.h"
#include "virtual_drive.h"

namespace kowdm::service {

class Device {
public:
    virtual ~Device() = default;

    // One SCSI command; see VirtualDrive::execute. Safe to call from one thread at a time
    // (the service gives every device its own worker).
    virtual CommandResult execute(std::span<const uint8_t> cdb, int direction,
                                  std::span<uint8_t> data, uint32_t timeoutMs) = 0;
    // Guard on/off: while on, the system leaves the drive's medium alone.
    virtual void guard(bool /*on*/) {}
    virtual VirtualDrive* virtualDrive() { return nullptr; }
    virtual nlohmann::json describe() const = 0;
    virtual void save() {}

    Address address;
    std::string enumerator;  // "SCSI", "IDE", "USBSTOR", "SBP2"
    std::string driverKey;   // stable name of the device within the service
    std::string name() const;  // "h%dt%d"
};

// The virtual recorder `index` of the configuration, on bus kVirtualBusBase + index.
constexpr int kVirtualBusBase = 100;
std::unique_ptr<Device> makeVirtualDevice(std::unique_ptr<VirtualDrive> drive, int index);

}  // namespace kowdm::service
