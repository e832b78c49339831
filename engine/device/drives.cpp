// The drive scan that fills the bus table, and the drive handles.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "device/bus_table.h"
#include "device/command_log.h"
#include "device/drive_record.h"
#include "device/transport.h"
#include "device/transports/module.h"
#include "frame/codes.h"
#include "frame/engine.h"
#include "frame/trace.h"
#include "kokit.h"

namespace ko::device {
namespace {

// Finds CD-type drives and hands out numbered handles for them. A scan empties the shared bus
// table, puts each drive the transport reports into the next free slot, sends it INQUIRY, and
// keeps or clears the slot by the answer. Opening a handle looks up a bus name in that table,
// queries and probes the drive into a DriveRecord, and stores the record in a slot whose number
// gives the handle. The table lock is dropped before commands go out, and the mutex in Handles is
// held while slots are filled or emptied.
constexpr uint8_t kInquiry[6] = {0x12, 0, 0, 0, 0x24, 0};
constexpr uint32_t kInquiryBuffer = 40;
constexpr uint32_t kInquiryTimeout = 3;
// The first scan has no earlier sum to compare with, so it is measured against this start value.
constexpr uint8_t kChecksumBeforeFirstScan = 0x45;

struct Handles {
    std::mutex mutex;  // two threads opening handles at once must not share a slot
    // Shared: a running job holds its drive's record until its thread ends.
    std::array<std::shared_ptr<DriveRecord>, kDriveHandleSlots> slots;
    uint8_t checksum = kChecksumBeforeFirstScan;
};

Handles& handles() {
    static Handles h;
    return h;
}

// The 8-bit sum of name (17 bytes as the table stores it), bus, target and lun
// of the 23 usable entries.
uint8_t scanChecksum() {
    unsigned sum = 0;
    for (int i = 0; i < kMaxDrives; ++i) {
        const BusEntry& e = busEntry(i);
        // The cast keeps the sum independent of whether char is signed: a byte 0xE9 adds 233, not
        // -23.
        for (char ch : e.name) sum += uint8_t(ch);
        sum += e.bus + e.target + e.lun;
    }
    // Only the low 8 bits survive, so a total of 300 is stored as 44.
    return uint8_t(sum);
}

bool inquiryKeeps(const uint8_t* reply) {
    // The low five bits of byte 0 are the peripheral device type, and 5 means a CD/DVD device. The
    // vendor field starts at byte 8.
    return (reply[0] & 0x1F) == 5 && std::memcmp(reply + 8, "REVED", 5) != 0;
}

int32_t scan(int32_t* count, char* nameList) {
    // This shared reference keeps the module alive for the whole scan, even if the transport is
    // closed meanwhile.
    std::shared_ptr<TransportModule> m = currentTransport();
    if (!m) return kSequenceError;
    TableLock lock;
    if (!lock.held()) return kInternalError;
    for (int i = 0; i < kBusEntries; ++i) {
        // Handles must be released before the reset, which overwrites the fields that hold them.
        m->releaseEntry(busEntry(i));
        resetBusEntry(busEntry(i));
    }
    int kept = 0;
    bool lockLost = false;
    BusEntry candidate;
    int32_t r = m->collect(candidate, [&]() -> bool {
        BusEntry& slot = busEntry(kept);
        slot = candidate;
        candidate.commandFd = candidate.controlFd = -1;  // the table owns them now
        // sendToEntry takes the table lock itself and waits for the drive, so the scan gives up
        // its own hold for that time.
        lock.release();
        uint8_t reply[kInquiryBuffer] = {};
        int32_t ir =
            sendToEntry(kept, kInquiry, sizeof kInquiry, kDataIn, reply, 36, kInquiryTimeout);
        // Without the lock the table may not be touched, so the scan stops here and returns before
        // the cleanup below.
        if (!lock.retake()) {
            lockLost = true;
            return false;
        }
        if (ir == 0 && inquiryKeeps(reply)) {
            // A kept drive moves the fill position on. A rejected one leaves it, so the next
            // candidate reuses the same slot and the table has no gaps.
            ++kept;
        } else {
            m->releaseEntry(busEntry(kept));
            resetBusEntry(busEntry(kept));
        }
        return kept < kMaxDrives;
    });
    if (lockLost) return kInternalError;
    // Frees only what was not handed over, because the callback set the descriptors of stored
    // candidates to -1.
    m->releaseEntry(candidate);
    if (r != kOk) {
        for (int i = 0; i < kBusEntries; ++i) {
            m->releaseEntry(busEntry(i));
            resetBusEntry(busEntry(i));
        }
        return r;
    }
    for (int i = kept; i < kBusEntries; ++i) resetBusEntry(busEntry(i));
    if (kept > 1) {
        // Sorting by name makes the table order independent of the order of discovery. It needs
        // the entries to be contiguous, and it changes their indexes, so an index from before the
        // sort no longer names the same drive.
        std::sort(&busEntry(0), &busEntry(0) + kept, [](const BusEntry& a, const BusEntry& b) {
            return std::memcmp(a.name, b.name, sizeof a.name) < 0;
        });
    }
    uint8_t sum = scanChecksum();
    // The return value tells whether the drive list changed: 1 for a new checksum, 0 for the same
    // one. Failures return their own codes earlier.
    int32_t result = 1;
    Handles& h = handles();
    {
        std::lock_guard hl(h.mutex);
        if (sum == h.checksum) result = 0;
        h.checksum = sum;
    }
    if (count) *count = kept;
    // busEntryAt below takes the table lock for each name.
    lock.release();
    if (nameList) {
        // The names are read back one by one through the entry lookup.
        char* p = nameList;
        // Names are packed one after another, each with its terminator, and an extra zero ends the
        // list: two names of 3 characters take 4 + 4 + 1 = 9 bytes. No drives gives a single zero
        // byte.
        for (int i = 0; i < kept; ++i) {
            char name[8] = {};
            if (busEntryAt(i, name, nullptr, nullptr, nullptr, nullptr) != kOk) break;
            std::size_t n = std::strlen(name);
            std::memcpy(p, name, n + 1);
            p += n + 1;
        }
        *p = 0;
    }
    return result;
}

int32_t openHandle(const char* busName, KoDriveHandle* handle) {
    std::unique_ptr<DriveRecord> rec;
    try {
        rec = std::make_unique<DriveRecord>();
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
    int index;
    {
        // The lock lives only in this block. The entry is copied out, since a later scan may
        // rewrite it and sendCommand needs the lock itself.
        TableLock lock;
        if (!lock.held()) return kInternalError;
        index = findBusEntry(busName);
        if (index < 0) return kDriveNotFound;
        const BusEntry& e = busEntry(index);
        std::memcpy(rec->busName, e.name, sizeof rec->busName);
        rec->bus = e.bus;
        rec->target = e.target;
        rec->lun = e.lun;
        rec->busType = e.busType;
    }
    uint8_t reply[kInquiryBuffer] = {};
    int32_t r =
        sendCommand(rec->busName, kInquiry, sizeof kInquiry, kDataIn, reply, 36, kInquiryTimeout);
    if (r != kOk) return r;
    // Standard INQUIRY layout: vendor at 8, product at 16 and revision at 32, which ends exactly
    // at the 36 bytes asked for.
    std::memcpy(rec->vendor, reply + 8, 8);
    std::memcpy(rec->product, reply + 16, 16);
    std::memcpy(rec->revision, reply + 32, 4);
    rec->deviceType = reply[0] & 0x1F;
    makeDisplayName(rec->vendor, rec->product, rec->displayName, sizeof rec->displayName);
    // Probing sends many commands, so it runs before the handle mutex is taken and does not hold
    // up other threads.
    probeDrive(*rec);

    Handles& h = handles();
    std::lock_guard hl(h.mutex);
    for (int slot = 0; slot < kDriveHandleSlots; ++slot) {
        // The lowest free slot wins, so a released handle number is given out again. Opening the
        // same drive twice yields two handles with separate records.
        if (h.slots[std::size_t(slot)]) continue;
        h.slots[std::size_t(slot)] = std::move(rec);
        if (handle) *handle = kFirstDriveHandle + slot;
        return kOk;
    }
    return kNoMemory;
}

int slotOf(int32_t handle) {
    // The valid range is half open, and the result is a direct index into slots.
    if (handle < kFirstDriveHandle || handle >= kFirstDriveHandle + kDriveHandleSlots) return -1;
    return handle - kFirstDriveHandle;
}

// Appends src to out, dropping every space that another space or the end follows.
std::size_t appendSqueezed(const char* src, char* out, std::size_t at, std::size_t outSize) {
    std::size_t n = std::strlen(src);
    // Stopping at at + 1 leaves room for the terminator, so long text is cut, not overrun.
    for (std::size_t i = 0; i < n && at + 1 < outSize; ++i) {
        // "AB  CD " becomes "AB CD": the first of the two inner spaces and the last one are
        // dropped.
        if (src[i] == ' ' && (i + 1 == n || src[i + 1] == ' ')) continue;
        out[at++] = src[i];
    }
    out[at] = 0;
    return at;
}

}  // namespace

void makeDisplayName(const char* vendor, const char* product, char* out, std::size_t outSize) {
    if (outSize == 0) return;
    out[0] = 0;
    std::size_t at = appendSqueezed(vendor, out, 0, outSize);
    // Only a plain word of four or more characters is recased: "ABCDE" becomes "Abcde", while
    // "ABC" and "AB-CD" stay as they are.
    if (at >= 4 && std::strpbrk(out, "-_ ") == nullptr) {
        for (std::size_t i = 1; i < at; ++i)
            if (out[i] >= 'A' && out[i] <= 'Z') out[i] = char(out[i] - 'A' + 'a');
    }
    // A blank vendor adds no separator, so the product then starts the name.
    if (at > 0 && at + 1 < outSize) {
        out[at++] = ' ';
        out[at] = 0;
    }
    appendSqueezed(product, out, at, outSize);
}

// The pointer is borrowed from the slot and lasts only as long as something still holds the
// record. Code that must outlive a release uses sharedDriveFromHandle.
DriveRecord* driveFromHandle(int32_t handle) {
    int slot = slotOf(handle);
    if (slot < 0) return nullptr;
    DriveRecord* d = handles().slots[std::size_t(slot)].get();
    return d && !d->jobOnly ? d : nullptr;
}

// Copies the shared pointer under the mutex, so the record stays alive after its handle is
// released.
std::shared_ptr<DriveRecord> sharedDriveFromHandle(int32_t handle) {
    const int slot = slotOf(handle);
    if (slot < 0) return nullptr;
    Handles& h = handles();
    std::lock_guard hl(h.mutex);
    const std::shared_ptr<DriveRecord>& d = h.slots[std::size_t(slot)];
    return d && !d->jobOnly ? d : nullptr;
}

int32_t reserveJobHandle(int32_t* handle) {
    auto rec = std::unique_ptr<DriveRecord>(new (std::nothrow) DriveRecord);
    if (!rec) return kNoMemory;
    // Set before the record enters a slot, so lookups never take this placeholder for a drive.
    rec->jobOnly = true;
    Handles& h = handles();
    std::lock_guard hl(h.mutex);
    for (int slot = 0; slot < kDriveHandleSlots; ++slot) {
        if (h.slots[std::size_t(slot)]) continue;
        h.slots[std::size_t(slot)] = std::move(rec);
        *handle = kFirstDriveHandle + slot;
        return kOk;
    }
    return kNoMemory;
}

void releaseJobHandle(int32_t handle) {
    int slot = slotOf(handle);
    if (slot < 0) return;
    Handles& h = handles();
    std::lock_guard hl(h.mutex);
    auto& d = h.slots[std::size_t(slot)];
    // A handle that belongs to a real drive is left alone here.
    if (d && d->jobOnly) d.reset();
}

const char* driveTraceName(int32_t handle) {
    DriveRecord* d = driveFromHandle(handle);
    return d ? d->busName : "(NULL)";
}

bool anyDriveHasRunJob() {
    for (const auto& d : handles().slots)
        if (d && d->jobState > 0) return true;
    return false;
}

void clearDriveTable() {
    freeAllDrives();
}

void freeAllDrives() {
    Handles& h = handles();
    std::lock_guard hl(h.mutex);
    // Drops the table's references only. A record that a job still holds lives until the job lets
    // go.
    for (auto& d : h.slots) d.reset();
}

}  // namespace ko::device

using namespace ko;

extern "C" int32_t KoScanDrives(int32_t* count, char* nameList) {
    return frame::tracedCall(
        [&] { return device::scan(count, nameList); },
        [&](uint32_t seq, int32_t r) {
            frame::traceClose(seq, r, "KoScanDrives ( *%d, %s ) ", count ? *count : 0,
                              nameList ? nameList : "(NULL)");
        });
}

extern "C" int32_t KoGetDriveHandle(const char* busName, KoDriveHandle* handle) {
    return frame::tracedCall(
        [&] { return device::openHandle(busName, handle); },
        [&](uint32_t seq, int32_t r) {
            // The handle is read only after success, since openHandle writes it only then.
            frame::traceClose(seq, r, "KoGetDriveHandle ( %s, *%04X ) ", busName ? busName : "(NULL)",
                              handle && r == kOk ? unsigned(*handle) : 0u);
        });
}

extern "C" int32_t KoReleaseDriveHandle(KoDriveHandle handle) {
    return frame::tracedCall(
        [&] {
            device::Handles& h = device::handles();
            int slot = device::slotOf(handle);
            // Runs before the mutex is taken: std::mutex is not recursive, so a handle lookup
            // through sharedDriveFromHandle under it would deadlock.
            device::closeMonitorFor(handle);
            std::lock_guard hl(h.mutex);
            // The slot test must come first because it guards the indexing. Job handles are
            // refused and go through releaseJobHandle instead.
            if (slot < 0 || !h.slots[std::size_t(slot)] || h.slots[std::size_t(slot)]->jobOnly) return int32_t(kParameterError);
            h.slots[std::size_t(slot)].reset();
            return int32_t(kOk);
        },
        [&](uint32_t seq, int32_t r) {
            frame::traceClose(seq, r, "KoReleaseDriveHandle ( x%04X ) ", unsigned(handle));
        });
}
