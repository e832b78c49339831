// The SCSI command transport: one of four ways to carry a command block to a drive.
#pragma once
#include <cstdint>

namespace ko::device {

enum TransportKind : int32_t { kNone = 0, kWdm = 1, kSpti = 2, kVxd = 3, kAspi = 4 };
enum Direction : int32_t { kDataIn = 1, kDataOut = 2, kNoData = 3 };

// Open and close, called by KoInit and KoTerminate.
int32_t openTransport(int32_t typeCode);
int32_t closeTransport();
int32_t transportKind();

// Carries one command to the drive named by its bus name or "@bus:target:lun".
int32_t sendCommand(const char* drive, const uint8_t* cdb, uint32_t cdbLength, int32_t direction,
                    void* buffer, uint32_t length, uint32_t timeoutSeconds);

int32_t blockDriveActivity(const char* drive, bool on);

}  // namespace ko::device
