// Real optical drives: found in sysfs, reached through SG_IO on /dev/sgN.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "device.h"

namespace kowdm::service {

struct SgCandidate {
    std::string sgName;       // "sg3"
    std::string deviceNode;   // "/dev/sg3"
    std::string blockNode;    // "/dev/sr0", empty when the kernel has none
    int host = 0, channel = 0, target = 0, lun = 0;
    std::string enumerator;   // from the device's place in sysfs
};

// Every SCSI generic device of peripheral type 5 (CD/DVD) under `sysfsRoot`
// ("/sys" normally; tests point it at a prepared tree), in sg order. `devRoot`
// is where the device nodes live ("/dev").
std::vector<SgCandidate> findOpticalSgDevices(const std::string& sysfsRoot,
                                              const std::string& devRoot);

// The enumerator a device's sysfs path implies: USBSTOR below a USB device,
// IDE below an ATA port, SBP2 below a FireWire unit, SCSI otherwise.
std::string enumeratorForSysfsPath(const std::string& resolvedDevicePath);

// Opens the device for pass-through; null when the user may not open it.
std::unique_ptr<Device> openSgDevice(const SgCandidate& candidate);

}  // namespace kowdm::service
