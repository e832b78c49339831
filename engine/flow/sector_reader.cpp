// The sector reader. Entries live in the frame's 24 reader blocks (six words
// each, all bits set while free), so they are free again at every engine start.
#include "flow/sector_reader.h"

#include <cstring>
#include <mutex>

#include "device/drive_record.h"
#include "disc/drive_access.h"
#include "disc/tables.h"
#include "frame/codes.h"
#include "frame/engine.h"
#include "frame/trace.h"
#include "kokit.h"

namespace ko::flow {
namespace {

using ko::disc::Cdb;
using ko::device::DriveRecord;

// Words of a reader block.
enum Word { kDrive = 0, kFallbackAllowed = 1, kBlocking = 2, kFlags = 3, kSavedLength = 4, kSelectedLength = 5 };
constexpr uint32_t kFree = 0xFFFFFFFFu;
constexpr uint32_t kNotSaved = 0xFFFFFFFFu;
constexpr uint32_t kRawPq = 0x100000, kRawPw = 0x200000;
constexpr uint32_t kAudio = 0x2000, kMode1 = 0x4000, kMode2 = 0x8000;
constexpr uint32_t kStartBlockLength = 2048;
// A run is one command: keep it within what any transport carries at once.
constexpr uint64_t kMaxRunBytes = 16u << 20;

std::mutex& tableMutex() {
    static std::mutex m;
    return m;
}

uint32_t* entry(int32_t handle) {
    if (handle < kFirstReaderHandle || handle >= kFirstReaderHandle + kReaderSlots) return nullptr;
    uint32_t* b = ko::frame::sectorReaderBlock(handle - kFirstReaderHandle);
    if (!b || b[kDrive] == kFree) return nullptr;
    return b;
}

uint32_t rawBits(uint32_t blocking, uint32_t flags) { return (blocking | flags) & (kRawPq | kRawPw); }

// The block length a drive without READ CD is switched to for a blocking.
uint32_t modeLength(uint32_t blocking) {
    if (blocking & kAudio) return 2352;
    if (blocking & kMode1) return 2048;
    if (blocking & kMode2) return 2336;
    return 0;
}

// MODE SENSE(6) of page 1, then MODE SELECT(6) with `length` in the block
// descriptor. `previous` receives the length the drive had. A reply without a
// block descriptor gets one, so the length can be set at all; such a drive
// (and one whose descriptor says 0) is given back 2048 on close, the length
// every drive starts with, rather than nothing (it would keep the length set
// here) or a length of 0.
int32_t switchBlockLength(DriveRecord& r, uint32_t length, uint32_t* previous) {
    uint8_t sense[128] = {};
    int32_t e = ko::disc::dataIn(r, Cdb(0x1A, 6).set(2, 0x01).set(4, 128), sense, sizeof(sense), 8);
    if (e != 0) return e;
    uint8_t out[140] = {};
    const uint32_t total = std::min<uint32_t>(uint32_t(sense[0]) + 1, sizeof(sense));
    const uint32_t bdl = std::min<uint32_t>(sense[3], total > 4 ? total - 4 : 0);
    uint32_t n = 0;
    if (bdl >= 8) {
        std::memcpy(out, sense, total);
        n = total;
    } else {
        std::memcpy(out, sense, 4);
        out[3] = 8;
        const uint32_t pages = total - 4 - bdl;
        std::memcpy(out + 12, sense + 4 + bdl, pages);
        n = 12 + pages;
    }
    if (previous) {
        const uint32_t had = bdl >= 8 ? ko::disc::be32(ko::disc::Bytes(out, n), 8) & 0x00FFFFFF : 0;
        *previous = had != 0 ? had : kStartBlockLength;
    }
    ko::disc::putBe32(out + 8, length);
    out[0] = 0;  // the mode data length is reserved in MODE SELECT
    if (n > 12) out[12] &= 0x7F;  // the page's PS bit likewise
    ko::disc::dataOut(r, Cdb(0x15, 6).set(1, 0x10).set(4, uint8_t(n)), out, n, 25);
    return kOk;
}

// One run of sectors. A drive that delivered fewer bytes than the run fills
// has not read it, whatever its status said (a drive that ignores the selected
// block length does so): that is the transport's communication failure, and
// the caller never takes the zeros for data.
int32_t readRun(DriveRecord& r, const Cdb& c, void* buffer, uint32_t bytes, uint32_t timeout) {
    uint32_t delivered = 0;
    const int32_t e = ko::disc::dataIn(r, c, buffer, bytes, timeout, &delivered);
    if (e == kOk && delivered < bytes) return scsiError(0x0C, 0, 0, c.b[0]);
    return e;
}

}  // namespace

uint32_t sectorSize(uint32_t blocking, uint32_t flags, bool dvd) {
    if (dvd) return 2048;  // whatever the bits say
    const uint32_t raw = rawBits(blocking, flags);
    if (raw & kRawPq) return 2368;
    if (raw & kRawPw) return 2448;
    return modeLength(blocking);
}

int32_t readerOpen(int32_t* handle, int32_t drive, uint32_t blocking, int32_t readSpeed, uint32_t flags) {
    if (!ko::frame::engineStarted()) return kSequenceError;
    DriveRecord* r = ko::device::driveFromHandle(drive);
    if (!r) return kParameterError;
    if (!r->disc.typeKnown()) return kSequenceError;
    if (!handle) return kParameterError;
    int slot = -1;
    {
        std::lock_guard lock(tableMutex());
        for (int i = 0; i < kReaderSlots; ++i) {
            uint32_t* b = ko::frame::sectorReaderBlock(i);
            if (b && b[kDrive] == kFree) {
                b[kDrive] = uint32_t(drive);
                b[kFallbackAllowed] = 1;
                b[kBlocking] = blocking;
                b[kFlags] = flags;
                b[kSavedLength] = kNotSaved;
                b[kSelectedLength] = 0;
                slot = i;
                break;
            }
        }
    }
    if (slot < 0) return kNoMoreHandles;
    ko::disc::setSpeeds(*r, readSpeed, ko::disc::kSpeedMax);
    *handle = kFirstReaderHandle + slot;
    return kOk;
}

uint32_t readerSectorSize(int32_t handle) {
    uint32_t* b = entry(handle);
    if (!b) return 0;
    DriveRecord* r = ko::device::driveFromHandle(int32_t(b[kDrive]));
    if (!r) return 0;
    return sectorSize(b[kBlocking], b[kFlags], ko::disc::typeIn(r->disc.type, ko::disc::kDvdTypes));
}

int32_t readerRead(int32_t handle, void* buffer, int32_t lba, int32_t count) {
    uint32_t* b = entry(handle);
    if (!b) return kParameterError;
    DriveRecord* r = ko::device::driveFromHandle(int32_t(b[kDrive]));
    if (!r || !buffer || count <= 0) return kParameterError;
    const uint32_t blocking = b[kBlocking], flags = b[kFlags];
    const bool dvd = ko::disc::typeIn(r->disc.type, ko::disc::kDvdTypes);
    const uint32_t raw = dvd ? 0 : rawBits(blocking, flags);
    const uint32_t size = sectorSize(blocking, flags, dvd);
    if (size == 0) return kParameterError;  // no sector format named for a CD
    if (uint64_t(count) * size > kMaxRunBytes) return kParameterError;
    const uint32_t bytes = uint32_t(count) * size;
    const int attempts = (flags & kReadSingleTry) ? 1 : 3;
    const uint32_t first = uint32_t(lba);
    int32_t result = kOk;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const bool fallbackUsed = b[kSavedLength] != kNotSaved || b[kSelectedLength] != 0;
        if (dvd || fallbackUsed) {
            // After the block-length switch the drive delivers its selected length.
            const uint32_t unit = dvd ? 2048 : b[kSelectedLength];
            result = readRun(*r, Cdb(0xA8, 12).be32(2, first).be32(6, uint32_t(count)), buffer,
                             uint32_t(count) * unit, 10);
        } else {
            Cdb c(0xBE, 12);
            c.be32(2, first).be24(6, uint32_t(count));
            if (raw & kRawPq) {
                c.set(9, 0xF8).set(10, 0x02);
            } else if (raw & kRawPw) {
                c.set(9, 0xF8).set(10, 0x01);
            } else if (blocking & kAudio) {
                c.set(9, 0x10);
            } else if (blocking & kMode1) {
                c.set(9, 0x10);
            } else {
                c.set(9, 0x58);
            }
            result = readRun(*r, c, buffer, bytes, 60);
            if (result != 0 && !raw && b[kFallbackAllowed] == 1 && isScsiError(result) &&
                scsiSenseKey(result) == 5 && scsiAsc(result) == 0x20) {
                // The drive lacks READ CD: switch its block length once and read with READ(10).
                b[kFallbackAllowed] = 0;
                const uint32_t length = modeLength(blocking);
                uint32_t previous = 0;
                if (int32_t e = switchBlockLength(*r, length, &previous); e != 0) return e;
                b[kSavedLength] = previous;
                b[kSelectedLength] = length;
                result = readRun(*r, Cdb(0x28, 10).be32(2, first).be16(7, uint32_t(count)), buffer,
                                 uint32_t(count) * length, 10);
            }
        }
        if (result == 0) {
            if (raw & kRawPq) {
                auto* p = static_cast<uint8_t*>(buffer);
                for (int32_t i = 0; i < count; ++i) std::memset(p + size_t(i) * 2368 + 2364, 0, 4);
            }
            return kOk;
        }
    }
    if (flags & kReadZeroOnError) {
        if (!raw) std::memset(buffer, 0, bytes);
        return kOk;
    }
    return result;
}

int32_t readerClose(int32_t handle) {
    uint32_t* b = entry(handle);
    if (!b) return kParameterError;
    int32_t result = kOk;
    if (DriveRecord* r = ko::device::driveFromHandle(int32_t(b[kDrive]))) {
        if (b[kSavedLength] != kNotSaved) switchBlockLength(*r, b[kSavedLength], nullptr);
        result = ko::disc::setSpeeds(*r, ko::disc::kSpeedMax, ko::disc::kSpeedMax);
    }
    std::lock_guard lock(tableMutex());
    std::memset(b, 0xFF, sizeof(uint32_t) * ko::frame::kSectorReaderWords);
    return result;
}

}  // namespace ko::flow

using namespace ko;

extern "C" int32_t KoGetSectorsOpen(int32_t* reader, KoDriveHandle drive, uint32_t blocking, int32_t readSpeed,
                                    uint32_t flags) {
    return frame::tracedCall(
        [&] { return flow::readerOpen(reader, drive, blocking, readSpeed, flags); },
        [&](uint32_t seq, int32_t r) {
            frame::traceClose(seq, r, "KoGetSectorsOpen ( *x%X, x%04X, %d, %d, *x%08X ) ",
                              reader && r == 0 ? uint32_t(*reader) : 0u, uint32_t(drive), int32_t(blocking), readSpeed,
                              flags);
        });
}

extern "C" int32_t KoGetSectors(int32_t reader, void* buffer, int32_t lba, int32_t count) {
    return frame::tracedCall(
        [&] { return flow::readerRead(reader, buffer, lba, count); },
        [&](uint32_t seq, int32_t r) {
            frame::traceClose(seq, r, "KoGetSectors ( %X, ..., %d, %d ) ", uint32_t(reader), lba, count);
        });
}

extern "C" int32_t KoGetSectorsClose(int32_t reader) {
    return frame::tracedCall(
        [&] { return flow::readerClose(reader); },
        [&](uint32_t seq, int32_t r) {
            frame::traceClose(seq, r, "KoGetSectorsClose ( %X ) ", uint32_t(reader));
        });
}
