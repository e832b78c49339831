// The record behind a drive handle.
#pragma once
#include <cstdint>

#include "disc/disc_info.h"

namespace ko::device {

struct DriveRecord {
    // -1 no job since the handle was opened, 0 starting, 1 running, 2 finished,
    // 3 stopped, 4 failed.
    int32_t jobState = -1;
    char busName[8] = {};
    ko::disc::DiscInfo disc;
};

constexpr int32_t kFirstDriveHandle = 0x6969;
constexpr int kDriveHandleSlots = 128;

// Null for a handle outside the range or on an empty slot.
DriveRecord* driveFromHandle(int32_t handle);
// The drive's bus name for traces, "(NULL)" for an unknown handle.
const char* driveTraceName(int32_t handle);
// KoTerminate refuses while any record has run a job (jobState > 0).
bool anyDriveHasRunJob();
void clearDriveTable();  // empties every slot (start)
void freeAllDrives();    // frees every record (stop)

}  // namespace ko::device
