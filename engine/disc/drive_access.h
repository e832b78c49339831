// What the disc information and the sector reader need from a drive record and
// the transport, in one place: the command helper and the drive's probed facts.
#pragma once
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "device/drive_record.h"
#include "device/transport.h"

namespace ko::disc {

using ko::device::DriveRecord;

// A command block of up to 12 bytes, built from the bytes that are not zero.
struct Cdb {
    uint8_t b[12] = {};
    uint32_t length = 10;
    Cdb(uint8_t opcode, uint32_t len) : length(len) { b[0] = opcode; }
    Cdb& set(uint32_t at, uint8_t v) {
        b[at] = v;
        return *this;
    }
    Cdb& be16(uint32_t at, uint32_t v) {
        b[at] = uint8_t(v >> 8);
        b[at + 1] = uint8_t(v);
        return *this;
    }
    Cdb& be24(uint32_t at, uint32_t v) {
        b[at] = uint8_t(v >> 16);
        b[at + 1] = uint8_t(v >> 8);
        b[at + 2] = uint8_t(v);
        return *this;
    }
    Cdb& be32(uint32_t at, uint32_t v) {
        b[at] = uint8_t(v >> 24);
        b[at + 1] = uint8_t(v >> 16);
        b[at + 2] = uint8_t(v >> 8);
        b[at + 3] = uint8_t(v);
        return *this;
    }
};

// `transferred`, when given, receives the bytes the drive delivered; the rest
// of the buffer is zero then.
inline int32_t dataIn(DriveRecord& r, const Cdb& c, void* buffer, uint32_t length, uint32_t timeout,
                      uint32_t* transferred = nullptr) {
    return ko::device::sendCommand(r.busName, c.b, c.length, ko::device::kDataIn, buffer, length, timeout,
                                   transferred);
}
inline int32_t dataOut(DriveRecord& r, const Cdb& c, void* buffer, uint32_t length, uint32_t timeout) {
    return ko::device::sendCommand(r.busName, c.b, c.length, ko::device::kDataOut, buffer, length, timeout);
}
inline int32_t noData(DriveRecord& r, const Cdb& c, uint32_t timeout) {
    return ko::device::sendCommand(r.busName, c.b, c.length, ko::device::kNoData, nullptr, 0, timeout);
}

// The drive's probed media bits, capability flags and display name.
uint32_t driveMediaBits(const DriveRecord& r);
uint32_t driveCapabilities(const DriveRecord& r);
const char* driveDisplayName(const DriveRecord& r);
inline bool readerOnly(const DriveRecord& r) {
    uint32_t m = driveMediaBits(r);
    return m == 0x1 || m == 0x41;
}

// The shared speed and next-writable-address routines on a drive record.
int32_t setSpeeds(DriveRecord& r, int32_t readSpeed, int32_t writeSpeed);
int32_t nextWritableAddress(DriveRecord& r, uint32_t track, uint32_t* address);

constexpr int32_t kSpeedMax = int32_t(0x80000000u);

}  // namespace ko::disc
