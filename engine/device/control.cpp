// Drive status and control: the thin fixed command sequences behind the Ko calls.
#include <array>
#include <cstring>

#include "device/cdb.h"
#include "device/drive_record.h"
#include "device/mode_pages.h"
#include "device/transport.h"
#include "frame/codes.h"
#include "frame/engine.h"
#include "frame/trace.h"
#include "kokit.h"

namespace ko::device {
namespace {

// TEST UNIT READY: an all-zero CDB with no data phase, so the whole answer is in the returned
// result and its sense.
int32_t testUnitReady(const DriveRecord& d) {
    uint8_t c[6] = {0x00, 0, 0, 0, 0, 0};
    return sendCommand(d.busName, c, sizeof c, kNoData, nullptr, 0, 15);
}

// PREVENT ALLOW MEDIUM REMOVAL; bit 0 of byte 4 set locks the medium in, clear releases it.
int32_t preventAllow(const DriveRecord& d, bool lock) {
    uint8_t c[6] = {0x1E, 0, 0, 0, uint8_t(lock ? 1 : 0), 0};
    return sendCommand(d.busName, c, sizeof c, kNoData, nullptr, 0, 10);
}

int32_t readyStatus(DriveRecord& d) {
    if (driveBusy(d)) return kDriveBusy;
    int32_t r = testUnitReady(d);
    // Sense 6/28 is a unit attention saying the medium may have changed. A drive reports it once
    // and then drops it, so the second try shows the real state. There is one retry only, and its
    // result is what the caller gets.
    if (isScsiError(r) && scsiSenseKey(r) == 6 && scsiAsc(r) == 0x28) r = testUnitReady(d);
    // Forgets what is known of the disc when the final result is still a SCSI error; other
    // failures leave it alone.
    if (isScsiError(r)) d.disc.forget();
    return r;
}

int32_t mediumStatus(DriveRecord& d, int32_t* present, int32_t* open) {
    if (driveBusy(d)) return kDriveBusy;
    // GET EVENT STATUS NOTIFICATION, polled (byte 1 bit 0), asking for the media class alone: 0x10
    // is bit 4, class 4. The 48 in byte 8 must match the reply buffer.
    uint8_t c[10] = {0x4A, 0x01, 0, 0, 0x10, 0, 0, 0, 48, 0};
    uint8_t reply[48] = {};
    int32_t r = sendCommand(d.busName, c, sizeof c, kDataIn, reply, sizeof reply, 10);
    // A media event reply counts 6 bytes after its length field: 2 of header and 4 of event. Any
    // other length or class, and any failed command, becomes kNotSupported with both outputs left
    // unwritten.
    if (r != kOk || cdb::get16(reply, 0) != 6 || (reply[2] & 0x07) != 4) return kNotSupported;
    if (present) *present = (reply[5] & 0x02) ? 1 : 0;
    if (open) *open = (reply[5] & 0x01) ? 1 : 0;
    return kOk;
}

// START STOP UNIT. Bit 0 of mode becomes the immediate bit, which returns before the tray has
// stopped moving. Mode 2 opens and waits, 3 opens at once; other values load, so 0 loads and
// waits, 1 loads at once.
int32_t eject(DriveRecord& d, int32_t mode) {
    if (driveBusy(d)) return kDriveBusy;
    bool opens = mode == 2 || mode == 3;
    uint8_t c[6] = {0x1B, uint8_t(mode & 1), 0, 0, uint8_t(opens ? 0x02 : 0x03), 0};
    return sendCommand(d.busName, c, sizeof c, kNoData, nullptr, 0, 25);
}

// Bits 0x1 and 0x2 lock and unlock the medium, 0x4 and 0x8 block and unblock drive activity; in
// each pair the lower bit wins. Flags 0x5 lock, then block, while 0xA undoes both. If the first
// step fails the second is not tried, and 0 sends nothing.
int32_t reserve(DriveRecord& d, uint32_t flags) {
    if (flags & 0x3) {
        int32_t r = preventAllow(d, (flags & 0x1) != 0);
        if (r != kOk) return r;
    }
    if (flags & 0xC) return blockDriveActivity(d.busName, (flags & 0x4) != 0);
    return kOk;
}

int32_t resetDrive(DriveRecord& d) {
    flushCacheAndWait(d);
    int32_t result = preventAllow(d, false);
    blockDriveActivity(d.busName, false);
    ModeSense page;
    // In a MODE SENSE page byte, 0x85 is page 5 (write parameters) with page control 2, the
    // default values; selecting them makes them current. The select's result then replaces that of
    // the unlock, which stands only when the page can't be read.
    if (page.read(d.busName, 0x85) == kOk) result = page.select(d.busName);
    return result;
}

// The common step of the calls on a drive handle, inside the traced-call frame
// (which has checked that the engine runs).
template <typename Work>
int32_t onDrive(int32_t handle, Work work) {
    DriveRecord* d = driveFromHandle(handle);
    // An unknown handle ends here, before any command is sent.
    if (!d) return kParameterError;
    return work(*d);
}

}  // namespace
}  // namespace ko::device

using namespace ko;

// Addresses the drive by name instead of handle, so no drive record or busy check is involved.
extern "C" int32_t KoCommand(const char* drive, const uint8_t* cdb, uint32_t cdbLength,
                             int32_t direction, void* buffer, uint32_t length,
                             uint32_t timeoutSeconds) {
    return frame::tracedCallWithoutGate(
        [&] { return device::sendCommand(drive, cdb, cdbLength, direction, buffer, length, timeoutSeconds); },
        [&](uint32_t seq, int32_t r) {
            frame::traceClose(seq, r, "KoCommand ( %s, x%X, %d, %d, <data>, %d, %d ) ",
                              drive ? drive : "(NULL)", cdb && cdbLength ? unsigned(cdb[0]) : 0u,
                              int(cdbLength), int(direction), int(length), int(timeoutSeconds));
        });
}

extern "C" int32_t KoGetReadyStatus(KoDriveHandle handle) {
    return frame::tracedCall(
        [&] { return device::onDrive(handle, [](device::DriveRecord& d) { return device::readyStatus(d); }); },
        [&](uint32_t seq, int32_t r) {
            frame::traceClose(seq, r, "KoGetReadyStatus ( x%04X %s ) ", unsigned(handle),
                              device::driveTraceName(handle));
        });
}

extern "C" int32_t KoGetMediumStatus(KoDriveHandle handle, int32_t* mediumPresent,
                                     int32_t* trayOpen) {
    return frame::tracedCall(
        [&] {
            return device::onDrive(handle, [&](device::DriveRecord& d) {
                return device::mediumStatus(d, mediumPresent, trayOpen);
            });
        },
        [&](uint32_t seq, int32_t r) {
            // The outputs are read only on success, since a failed call may leave the caller's
            // variables unset.
            frame::traceClose(seq, r, "KoGetMediumStatus ( x%04X %s, *%d, *%d ) ", unsigned(handle),
                              device::driveTraceName(handle),
                              r == kOk && mediumPresent ? *mediumPresent : 0,
                              r == kOk && trayOpen ? *trayOpen : 0);
        });
}

extern "C" int32_t KoEject(KoDriveHandle handle, int32_t mode) {
    return frame::tracedCall(
        [&] { return device::onDrive(handle, [&](device::DriveRecord& d) { return device::eject(d, mode); }); },
        [&](uint32_t seq, int32_t r) {
            frame::traceClose(seq, r, "KoEject ( x%04X %s, x%X ) ", unsigned(handle),
                              device::driveTraceName(handle), unsigned(mode));
        });
}

extern "C" int32_t KoReserve(KoDriveHandle handle, uint32_t flags) {
    return frame::tracedCall(
        [&] { return device::onDrive(handle, [&](device::DriveRecord& d) { return device::reserve(d, flags); }); },
        [&](uint32_t seq, int32_t r) {
            frame::traceClose(seq, r, "KoReserve ( x%04X %s, x%X ) ", unsigned(handle),
                              device::driveTraceName(handle), flags);
        });
}

extern "C" int32_t KoResetDrive(KoDriveHandle handle, uint32_t value) {
    return frame::tracedCall(
        [&] { return device::onDrive(handle, [](device::DriveRecord& d) { return device::resetDrive(d); }); },
        [&](uint32_t seq, int32_t r) {
            frame::traceClose(seq, r, "KoResetDrive ( x%04X %s, x%X ) ", unsigned(handle),
                              device::driveTraceName(handle), value);
        });
}
