// The SCSI command transport: one of four ways to carry a command block to a drive.
#pragma once
#include <cstdint>

namespace ko::device {

struct DriveRecord;

enum TransportKind : int32_t { kNone = 0, kWdm = 1, kSpti = 2, kVxd = 3, kAspi = 4 };
enum Direction : int32_t { kDataIn = 1, kDataOut = 2, kNoData = 3 };

// Open and close, called by KoInit and KoTerminate.
int32_t openTransport(int32_t typeCode);
int32_t closeTransport();
int32_t transportKind();

// Carries one command to the drive named by its bus name or "@bus:target:lun".
// 0, a SCSI error value, 21 (lock, memory or transport failure), 22 (bad
// arguments), 23 (no transport) or 24 (name not in the bus table).
// A data-in command that succeeded with fewer bytes than asked for has the
// rest of the buffer zeroed (never stale bytes); `transferred`, when given,
// receives the bytes the drive delivered (the length for other directions,
// 0 when the command failed).
int32_t sendCommand(const char* drive, const uint8_t* cdb, uint32_t cdbLength, int32_t direction,
                    void* buffer, uint32_t length, uint32_t timeoutSeconds,
                    uint32_t* transferred = nullptr);
// The same to the bus table entry with this index (the scan's INQUIRY test).
int32_t sendToEntry(int index, const uint8_t* cdb, uint32_t cdbLength, int32_t direction,
                    void* buffer, uint32_t length, uint32_t timeoutSeconds);

// The bus table entry with this index (0..22): 0, 24 beyond the last entry,
// 23 no transport, 21 the table lock not obtained. busType is 0 where the
// transport gives none; name receives up to 8 bytes with its NUL.
int32_t busEntryAt(int index, char* name, uint8_t* bus, uint8_t* target, uint8_t* lun,
                   char* busType);

// While on, the system leaves the drive's media changes alone.
int32_t blockDriveActivity(const char* drive, bool on);

// Shared command routines on a drive record.
// Waits until the drive is ready after a long operation: 0, 29 past the limit,
// or the SCSI error value that ended the wait. Job flag 0x10 keeps the
// record's buffer fill up to date meanwhile.
int32_t waitForDrive(DriveRecord& drive, uint32_t limitSeconds, uint32_t jobFlags);
// SYNCHRONIZE CACHE (immediate where the drive allows) and the wait that follows.
int32_t flushCacheAndWait(DriveRecord& drive);
// The next writable address for the record's disc type; `address` is left
// unchanged where the type has none.
int32_t getNextWritableAddress(DriveRecord& drive, uint32_t track, uint32_t* address);
// Speeds in tenths of the medium's 1x speed; 0x80000000 highest, -1 lowest. Always 0.
int32_t setDriveSpeeds(DriveRecord& drive, int32_t readSpeed, int32_t writeSpeed);
// READ BUFFER CAPACITY into the record's fill percentage (0 when it fails).
void readBufferFill(DriveRecord& drive);

}  // namespace ko::device
