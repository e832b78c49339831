// The drive facts the disc module reads, and the shared speed and address routines.
#include "disc/drive_access.h"

#include <algorithm>

#include "disc/tables.h"
#include "frame/codes.h"

namespace ko::disc {

uint32_t driveMediaBits(const DriveRecord&) { return 0x1FC7; }
uint32_t driveCapabilities(const DriveRecord&) { return 0; }
const char* driveDisplayName(const DriveRecord& r) { return r.busName; }

int32_t setSpeeds(DriveRecord& r, int32_t readSpeed, int32_t writeSpeed) {
    if (typeIn(r.disc.type, kCdTypes) || !r.disc.typeKnown()) {
        auto kbps = [](int32_t v) -> uint32_t {
            if (v == kSpeedMax) return 0xFFFF;
            if (v == -1) return 179;
            return uint32_t(int64_t(v) * 179 / 10) & 0xFFFF;
        };
        noData(r, Cdb(0xBB, 12).be16(2, kbps(readSpeed)).be16(4, kbps(writeSpeed)), 65);
        return kOk;
    }
    auto kbps = [](int32_t v) -> uint32_t {
        if (v == kSpeedMax) return 0xFFFFFFFF;
        if (v == -1) return 1385;
        return uint32_t(int64_t(v) * 1385 / 10);
    };
    uint8_t d[28] = {};
    putBe32(d + 8, 2295103);
    putBe32(d + 12, kbps(readSpeed));
    putBe32(d + 16, 1000);
    putBe32(d + 20, kbps(writeSpeed));
    putBe32(d + 24, 1000);
    dataOut(r, Cdb(0xB6, 12).be16(9, 28), d, sizeof(d), 8);
    return kOk;
}

int32_t nextWritableAddress(DriveRecord& r, uint32_t track, uint32_t* address) {
    const uint32_t type = r.disc.type;
    uint8_t ti[36] = {};
    auto rti = [&](uint32_t t, uint32_t timeout) {
        return dataIn(r, Cdb(0x52, 10).set(1, 0x01).be32(2, t).be16(7, 36), ti, 36, timeout);
    };
    if (type == kCdR || type == kCdRw) {
        uint8_t page[254], copy[254];
        std::memset(page, 0, sizeof(page));
        dataIn(r, Cdb(0x5A, 10).set(2, 0x05).be16(7, 254), page, 254, 8);
        std::memcpy(copy, page, sizeof(copy));
        const uint32_t bdl = be16(Bytes(page), 6);
        const uint32_t at = 8 + bdl;
        uint32_t length = 254;
        if (at + 10 <= 254) {
            page[at + 2] = 0x11;
            page[at + 3] = 0x04;
            page[at + 4] = 0x08;
            length = std::min<uint32_t>(254, at + 2 + page[at + 1]);
            page[0] = page[1] = 0;
            dataOut(r, Cdb(0x55, 10).set(1, 0x10).be16(7, length), page, length, 25);
        }
        if (int32_t e = rti(track, 60); e != 0) return e;
        *address = be32(Bytes(ti), 12);
        copy[0] = copy[1] = 0;
        return dataOut(r, Cdb(0x55, 10).set(1, 0x10).be16(7, length), copy, length, 25);
    }
    if (type == kDvdR || type == kDvdRw || type == kDvdPlusR || type == kDvdPlusRDl) {
        if (int32_t e = rti(track, 30); e != 0) return e;
        *address = be32(Bytes(ti), 12);
        return kOk;
    }
    if (type == kDvdPlusRw) {
        if (r.disc.blank == 1) return kOk;
        if (int32_t e = rti(track, 30); e != 0) return e;
        *address = be32(Bytes(ti), 24);
        return kOk;
    }
    if (type == kDvdRam) *address = 0;
    return kOk;
}

}  // namespace ko::disc
