// The SG_IO call shared by the system pass-through and the built-in ASPI layer.
#pragma once
#include <cstdint>

#include "device/transports/module.h"

namespace ko::device {

// Carries the command on an open /dev/srN or /dev/sgN with `data` as the data
// buffer. A failed call or a command the kernel timed out gives the time-out
// value; a lost connection to the device the communication-failure value.
// A data-in phase that delivered less than asked sets the command's residual.
int32_t sgExecute(int fd, Command& command, void* data);

// "host:channel:target:lun" of an open SCSI device, false when the kernel tells none.
bool sgAddress(int fd, int& host, int& channel, int& target, int& lun);

}  // namespace ko::device
