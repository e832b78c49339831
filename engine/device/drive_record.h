// The record behind a drive handle.
#pragma once
#include <memory>
#include <cstddef>
#include <cstdint>

#include "disc/disc_info.h"
#include "kokit.h"

namespace ko::device {

struct DriveRecord {
    // -1 no job since the handle was opened, 0 starting, 1 running, 2 finished,
    // 3 stopped, 4 failed.
    int32_t jobState = -1;
    char busName[8] = {};
    ko::disc::DiscInfo disc;

    // Copies of the bus table entry (busType 0 when the transport gives none).
    uint8_t bus = 0xFF, target = 0xFF, lun = 0xFF;
    char busType = 0;
    // From the INQUIRY, NUL-terminated as the drive reports them (trailing spaces kept).
    char vendor[9] = {};
    char product[17] = {};
    char revision[5] = {};
    uint8_t deviceType = 0xFF;
    char displayName[64] = {};
    // Probed when the handle is opened.
    char mediaText[64] = {};
    uint32_t mediaBits = 0x1;
    uint32_t capabilities = 0;
    uint32_t bufferKB = 0xFFFFFFFFu;  // not known
    char serial[25] = {};

    // The running job's flags (bit 0x10: keep the buffer fill up to date while waiting)
    // and the drive's buffer fill in percent.
    uint32_t jobFlags = 0;
    int32_t bufferFill = 0;

    // The slot is held by a job that is no drive (a DiscImage job): drive
    // calls on its handle find nothing.
    bool jobOnly = false;
};

constexpr int32_t kFirstDriveHandle = KO_DRIVE_HANDLE_FIRST;
constexpr int kDriveHandleSlots = KO_DRIVE_HANDLE_SLOTS;

// Null for a handle outside the range or on an empty slot.
DriveRecord* driveFromHandle(int32_t handle);
// The table's record itself, shared: a job keeps it alive for its final
// write-back however the handle is released meanwhile.
std::shared_ptr<DriveRecord> sharedDriveFromHandle(int32_t handle);
// A slot of the drive-handle table for a job that is no drive, so that its
// handle has the drive form: 0, or 25 when every slot is used.
int32_t reserveJobHandle(int32_t* handle);
void releaseJobHandle(int32_t handle);
// The drive's bus name for traces, "(NULL)" for an unknown handle.
const char* driveTraceName(int32_t handle);
// KoTerminate refuses while any record has run a job (jobState > 0).
bool anyDriveHasRunJob();
void clearDriveTable();  // empties every slot (start)
void freeAllDrives();    // frees every record (stop)

// A job is starting or running on the drive (jobState 0 or 1): calls that need it answer 29.
inline bool driveBusy(const DriveRecord& d) {
    return d.jobState == 0 || d.jobState == 1;
}

// Builds the display name from the INQUIRY's vendor and product fields.
void makeDisplayName(const char* vendor, const char* product, char* out, std::size_t outSize);
// Probes media bits, media text, capabilities, serial and buffer size (the
// record's bus name must be set).
void probeDrive(DriveRecord& drive);
// The same over any way to the drive: a data-in command, its buffer and time-out.
using ProbeExchange = int32_t (*)(void* context, const uint8_t* cdb, uint32_t cdbLength,
                                  uint8_t* buffer, uint32_t length, uint32_t timeoutSeconds);
void probeDriveWith(DriveRecord& drive, ProbeExchange send, void* context);
// The media text for a set of media bits (at most 63 characters).
void mediaTextFor(uint32_t mediaBits, char* out, std::size_t outSize);

}  // namespace ko::device
