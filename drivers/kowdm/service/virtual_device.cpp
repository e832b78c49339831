/*
 * Adapts a VirtualDrive to the Device interface by forwarding calls to the drive it owns;
 * makeVirtualDevice builds one and gives it its address and driver key.
 */
#include <cstdio>

#include "device.h"

namespace kowdm::service {
namespace {

class VirtualDevice final : public Device {
public:
    explicit VirtualDevice(std::unique_ptr<VirtualDrive> drive) : drive_(std::move(drive)) {}

    CommandResult execute(std::span<const uint8_t> cdb, int direction, std::span<uint8_t> data,
                          uint32_t timeoutMs) override {
        return drive_->execute(cdb, direction, data, timeoutMs);
    }
    VirtualDrive* virtualDrive() override { return drive_.get(); }
    nlohmann::json describe() const override { return drive_->describe(); }
    void save() override { drive_->save(); }

private:
    std::unique_ptr<VirtualDrive> drive_;
};

}  // namespace

std::unique_ptr<Device> makeVirtualDevice(std::unique_ptr<VirtualDrive> drive, int index) {
    auto device = std::make_unique<VirtualDevice>(std::move(drive));
    // Each index gets a bus of its own, counted up from the base; the sum has to fit in one byte.
    device->address = Address{uint8_t(kVirtualBusBase + index), 0, 0};
    device->enumerator = "SCSI";
    char key[32];
    // Index 1 gives the key KOWDM\VIRTUAL\0001.
    std::snprintf(key, sizeof key, "KOWDM\\VIRTUAL\\%04d", index);
    device->driverKey = key;
    return device;
}

}  // namespace kowdm::service
