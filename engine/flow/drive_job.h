// What record and erase jobs share: the job's own copy of the drive record
// (KoReleaseDriveHandle may free the table's record while the job runs), the
// command helpers with the retries writing needs, and starting the thread.
#pragma once
#include <cstdint>
#include <memory>

#include "device/drive_record.h"
#include "flow/job.h"

namespace ko::flow {

struct DriveJob {
    std::shared_ptr<Job> job;
    std::unique_ptr<device::DriveRecord> drive;  // the job's copy; commands go by its bus name
    // The table's record, kept alive until the thread ends: a handle released
    // meanwhile frees it only then, and a new handle in the same slot is
    // another record the job never touches.
    std::shared_ptr<device::DriveRecord> live;
    int32_t handle = 0;
};

int32_t command(device::DriveRecord& d, const uint8_t* cdb, uint32_t cdbLength, int32_t direction, void* buffer,
                uint32_t length, uint32_t timeout);
// WRITE(10) of count sectors of `bytes` each from lba, cut into commands that
// stay within the kernel's 128 KiB per command; a not-ready answer is retried
// after `retryMs` for as long as the command's own time-out.
int32_t writeSectors(device::DriveRecord& d, int32_t lba, uint32_t count, uint32_t bytes, const uint8_t* data,
                     uint32_t retryMs, uint32_t maxPerCommand = 0xFFFFFFFFu);
bool isNotReady(int32_t r);
// READ DISC INFORMATION's background format status (byte 7, bits 0-1).
int32_t backgroundFormatStatus(device::DriveRecord& d, uint8_t* status);
bool isSense(int32_t r, uint8_t key, uint8_t asc, int ascq = -1);

// Validates the drive for a new job and builds the job's record: 23 engine,
// 22 unknown drive, 29 busy. Registers the job under the drive handle.
int32_t prepareDriveJob(int32_t handle, JobKind kind, DriveJob& out);
// Starts the thread and waits until the job left state 0; 21 when it cannot start.
int32_t launchDriveJob(std::unique_ptr<DriveJob> dj, void (*body)(DriveJob&));
// The table's record, for the few facts written back at the end (disc
// information forgotten, job state).
device::DriveRecord* liveDrive(DriveJob& dj);

}  // namespace ko::flow
