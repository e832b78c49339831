// The drive facts the disc module reads, and the shared routines it calls.
#include "disc/drive_access.h"

namespace ko::disc {

uint32_t driveMediaBits(const DriveRecord& r) { return r.mediaBits; }
uint32_t driveCapabilities(const DriveRecord& r) { return r.capabilities; }
const char* driveDisplayName(const DriveRecord& r) { return r.displayName; }

int32_t setSpeeds(DriveRecord& r, int32_t readSpeed, int32_t writeSpeed) {
    return ko::device::setDriveSpeeds(r, readSpeed, writeSpeed);
}

int32_t nextWritableAddress(DriveRecord& r, uint32_t track, uint32_t* address) {
    return ko::device::getNextWritableAddress(r, track, address);
}

}  // namespace ko::disc
