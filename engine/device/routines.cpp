// The command routines several parts of the engine share: waiting for a drive,
// flushing its cache, the next writable address and the speeds.
#include <miru/platform/clock.h>
#include <miru/platform/thread.h>

#include <algorithm>
#include <array>

#include "device/cdb.h"
#include "device/drive_record.h"
#include "device/mode_pages.h"
#include "device/transport.h"
#include "disc/disc_info.h"
#include "frame/codes.h"

namespace ko::device {
namespace {

using ko::disc::typeIn;

// Whole seconds from an arbitrary origin; only differences between two calls mean anything.
int64_t nowSeconds() {
    return miru::platform::counter() / miru::platform::counterFrequency();
}

// Reasons to keep waiting: becoming ready or operation in progress (not ready,
// ASC 0x04), ASC 0x64/0x00 and 0x09/0x03 with any key, the condition coded as
// 0x06/0x28, and the unit attention of a medium change (ASC 0x28): a drive
// reports that once when a long operation has loaded the medium anew, and the
// operation itself succeeded.
bool keepsWaiting(int32_t r) {
    // Errors that are not SCSI sense codes, such as transport failures, end the wait.
    if (!isScsiError(r)) return false;
    uint8_t key = scsiSenseKey(r), asc = scsiAsc(r), ascq = scsiAscq(r);
    if (key == 2 && asc == 0x04) return true;
    if (asc == 0x64 && ascq == 0x00) return true;
    if (asc == 0x09 && ascq == 0x03) return true;
    if (asc == 0x06 && ascq == 0x28) return true;
    if (key == 6 && asc == 0x28) return true;
    return false;
}

int32_t readTrackInformation(const DriveRecord& d, uint32_t track, uint32_t timeout,
                             std::array<uint8_t, 36>& reply) {
    reply.fill(0);
    // The 0x01 in byte 1 makes bytes 2 to 5 a track number, not a block address. The reply is
    // zeroed first, so fields a short answer omits read as 0.
    uint8_t c[10] = {0x52, 0x01, 0, 0, 0, 0, 0, 0, 36, 0};
    cdb::put32(c, 2, track);
    return sendCommand(d.busName, c, sizeof c, kDataIn, reply.data(), 36, timeout);
}

// Speeds come in tenths of a multiple: 80 gives 80 * 179 / 10 = 1432. Zero and negative values
// give 179, except the lowest int32, which asks for the maximum. The CDB field has 16 bits, so
// 4000 (71600) is cut to 65535.
uint32_t cdSpeed(int32_t v) {
    if (v == int32_t(0x80000000)) return 0xFFFF;
    if (v == -1 || v <= 0) return 179;
    return std::min<uint32_t>(uint32_t(int64_t(v) * 179 / 10), 0xFFFF);
}
// Same scheme with 1385 per multiple and a 32-bit field: 80 gives 11080.
uint32_t dvdSpeed(int32_t v) {
    if (v == int32_t(0x80000000)) return 0xFFFFFFFFu;
    if (v == -1 || v <= 0) return 1385;
    return uint32_t(int64_t(v) * 1385 / 10);
}

}  // namespace

void readBufferFill(DriveRecord& d) {
    uint8_t c[10] = {0x5C, 0, 0, 0, 0, 0, 0, 0, 12, 0};
    std::array<uint8_t, 12> reply{};
    if (sendCommand(d.busName, c, sizeof c, kDataIn, reply.data(), 12, 10) != kOk) {
        d.bufferFill = 0;
        return;
    }
    uint32_t length = cdb::get32(reply, 4), available = cdb::get32(reply, 8);
    // A length of 1000 with 250 available gives 75 percent. The product is 64-bit because
    // available * 100 can exceed 32 bits. A zero length counts as empty, and the clamp catches a
    // drive reporting more space available than its buffer holds.
    int64_t fill = length ? 100 - int64_t(available) * 100 / length : 0;
    d.bufferFill = int32_t(std::clamp<int64_t>(fill, 0, 100));
}

int32_t waitForDrive(DriveRecord& d, uint32_t limitSeconds, uint32_t jobFlags) {
    int64_t start = nowSeconds();
    // Eight pauses of 500 ms give the drive four seconds before the first poll; they count towards
    // the limit.
    for (int i = 0; i < 8; ++i) {
        if (jobFlags & 0x10) readBufferFill(d);
        miru::platform::sleepMs(500);
    }
    for (;;) {
        uint8_t tur[6] = {0x00, 0, 0, 0, 0, 0};
        int32_t r = sendCommand(d.busName, tur, sizeof tur, kNoData, nullptr, 0, 15);
        if (r == kOk) {
            // TEST UNIT READY alone does not end the wait: READ DISC INFORMATION must succeed too,
            // and its error is judged by the same rules.
            uint8_t rdi[10] = {0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0};
            std::array<uint8_t, 34> info{};
            r = sendCommand(d.busName, rdi, sizeof rdi, kDataIn, info.data(), 34, 35);
            if (r == kOk) break;
        }
        if (!keepsWaiting(r)) return r;
        // Checked only after a failed poll, so the drive is asked at least once. With a limit of
        // 180 the wait ends when the difference reaches 181, and a slow command can stretch it
        // further.
        if (nowSeconds() - start > int64_t(limitSeconds)) return kDriveBusy;
        if (jobFlags & 0x10) readBufferFill(d);
        miru::platform::sleepMs(500);
    }
    // A further five seconds pass after the drive is ready, so success takes at least nine seconds
    // in all.
    miru::platform::sleepMs(5000);
    return kOk;
}

int32_t flushCacheAndWait(DriveRecord& d) {
    // The 0x02 is the immediate bit: the drive answers before the flush is done, and waitForDrive
    // polls for its end.
    uint8_t c[10] = {0x35, 0x02, 0, 0, 0, 0, 0, 0, 0, 0};
    int32_t r = sendCommand(d.busName, c, sizeof c, kNoData, nullptr, 0, 150);
    // Captures r by reference, so after the second command it tests the new result. A negative
    // ascq matches any qualifier.
    auto is = [&](uint8_t key, uint8_t asc, int ascq) {
        return isScsiError(r) && scsiSenseKey(r) == key && scsiAsc(r) == asc &&
               (ascq < 0 || scsiAscq(r) == ascq);
    };
    // These sense codes do not stop the routine. Not ready with ASC 0x04, for one, is a state the
    // wait itself polls through.
    bool carryOn = r == kOk || is(5, 0x2C, 0) || is(3, 0x0C, 0x09) || is(2, 0x04, -1);
    if (!carryOn) {
        // Sense 5/0x24/0x00 is an invalid field in the CDB; any other error goes back to the
        // caller.
        if (!is(5, 0x24, 0)) return r;
        // The drive refuses the immediate bit: flush and wait in one command.
        c[1] = 0;
        r = sendCommand(d.busName, c, sizeof c, kNoData, nullptr, 0, 180);
        return is(3, 0x0C, 0x09) ? kOk : r;
    }
    uint32_t limit = typeIn(d.disc.type, 0x1F80) ? 4200 : 180;
    return waitForDrive(d, limit, d.jobFlags);
}

// The disc type selects the method. *address stays untouched for a type no branch handles and for
// a 0x400 disc with blank equal to 1, although kOk is returned, so callers should preset it.
int32_t getNextWritableAddress(DriveRecord& d, uint32_t track, uint32_t* address) {
    uint32_t type = d.disc.type;
    std::array<uint8_t, 36> info{};
    int32_t r;
    if (typeIn(type, 0x2 | 0x4)) {
        // The answer depends on the write parameters page (0x05), so a copy is changed for the
        // query and the saved page is sent back afterwards.
        ModeSense saved;
        saved.read(d.busName, 0x05);
        ModeSense test = saved;
        // Without block descriptors the page starts at byte 8, so p[4] is byte 12 and at least 13
        // bytes are needed.
        if (uint8_t* p = test.page(); p && test.length() >= 8u + 5) {
            p[2] = 0x11;  // test write, Track At Once
            p[3] = 0x04;  // data track
            p[4] = 0x08;  // Mode 1
        }
        test.select(d.busName);
        r = readTrackInformation(d, track, 60, info);
        if (r != kOk) return r;
        // Bytes 12 to 15 of the reply hold the next writable address.
        if (address) *address = cdb::get32(info, 12);
        // A page that could not be read is not sent back either.
        return saved.valid() ? saved.select(d.busName) : kOk;
    }
    if (typeIn(type, 0x80 | 0x100)) {
        r = readTrackInformation(d, track, 30, info);
        // With job flag 0x1, a track that cannot be queried is replaced by track 1.
        if (r != kOk && (d.jobFlags & 0x1)) r = readTrackInformation(d, 1, 30, info);
        if (r != kOk) return r;
        if (address) *address = cdb::get32(info, 12);
        return kOk;
    }
    if (typeIn(type, 0x200 | 0x1000)) {
        r = readTrackInformation(d, track, 30, info);
        if (r != kOk) return r;
        if (address) *address = cdb::get32(info, 12);
        return kOk;
    }
    if (typeIn(type, 0x400)) {
        if (d.disc.blank == 1) return kOk;
        r = readTrackInformation(d, track, 30, info);
        if (r != kOk) return r;
        // Offset 24 is the track size field, not the next writable address used by the other
        // branches.
        if (address) *address = cdb::get32(info, 24);
        return kOk;
    }
    if (typeIn(type, 0x800)) {
        if (address) *address = 0;
        return kOk;
    }
    return kOk;
}

// Speed setting is best effort: the command results are dropped and kOk is returned even if the
// drive refuses.
int32_t setDriveSpeeds(DriveRecord& d, int32_t readSpeed, int32_t writeSpeed) {
    if (typeIn(d.disc.type, 0x7)) {
        uint8_t c[12] = {0xBB};
        cdb::put16(c, 2, cdSpeed(readSpeed));
        cdb::put16(c, 4, cdSpeed(writeSpeed));
        sendCommand(d.busName, c, sizeof c, kNoData, nullptr, 0, 65);
        return kOk;
    }
    uint8_t c[12] = {0xB6};
    // Bytes 9 and 10 carry the parameter list length, which must match the 28 bytes sent.
    cdb::put16(c, 9, 28);
    std::array<uint8_t, 28> p{};
    cdb::put32(p, 4, 0);
    // Start and end block of the range the speeds apply to, followed by read size, read time,
    // write size and write time. Times are in milliseconds, so 1000 makes each size a rate per
    // second.
    cdb::put32(p, 8, 2295103);
    cdb::put32(p, 12, dvdSpeed(readSpeed));
    cdb::put32(p, 16, 1000);
    cdb::put32(p, 20, dvdSpeed(writeSpeed));
    cdb::put32(p, 24, 1000);
    sendCommand(d.busName, c, sizeof c, kDataOut, p.data(), 28, 8);
    return kOk;
}

}  // namespace ko::device
