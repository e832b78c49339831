// The common part of the transport: opening and closing, the bus table, and
// sending one command to a drive named by the last scan.
#include "device/transport.h"

#include <miru/platform/clock.h>
#include <miru/platform/os.h>
#include <miru/platform/sync.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "device/bus_table.h"
#include "device/command_log.h"
#include "device/transports/module.h"
#include "frame/codes.h"
#include "frame/engine.h"

namespace ko::device {
namespace {

// Holds the one open transport and the bus table, and sends commands to drives through them.
// Opening picks a module by type code; sendCommand and sendToEntry then both run through dispatch,
// which finds the drive under the table lock, lets the module execute the command with the lock
// released, and logs the outcome if asked. Callers work on their own shared reference to the
// module, so a close can happen while a command is still running. The transport must be opened
// before commands are sent and closed before another type is opened.
struct TransportState {
    std::mutex moduleMutex;  // guards the module pointer, not the commands
    std::shared_ptr<TransportModule> module;
    // Atomic because transportKind and openTransport read it without taking moduleMutex.
    std::atomic<int32_t> kind{kNone};
    std::array<BusEntry, kBusEntries> table;
};

TransportState& state() {
    static TransportState s;
    return s;
}

std::shared_ptr<TransportModule> currentModule() {
    TransportState& s = state();
    std::lock_guard lock(s.moduleMutex);
    return s.module;
}

// "@bus:target:lun" with three decimal numbers below 256.
bool parseExplicitAddress(const char* text, Address& a) {
    unsigned b = 0, t = 0, l = 0;
    int used = 0;
    // sscanf does not count %n in its result, so a full match returns 3. "@1:2:3x" sets used to 6,
    // where the x is found, and is refused.
    if (std::sscanf(text, "@%u:%u:%u%n", &b, &t, &l, &used) != 3 || text[used] != 0) return false;
    // Checked before the narrowing casts, which would turn 256 into 0.
    if (b > 255 || t > 255 || l > 255) return false;
    a = {uint8_t(b), uint8_t(t), uint8_t(l)};
    return true;
}

// Either a bus name or a table index selects the drive.
int32_t dispatch(const char* name, int index, const uint8_t* cdb, uint32_t cdbLength,
                 int32_t direction, void* buffer, uint32_t length, uint32_t timeoutSeconds,
                 uint32_t* transferred) {
    // Cleared first, so every error return leaves a count of zero.
    if (transferred) *transferred = 0;
    std::shared_ptr<TransportModule> m = currentModule();
    if (!m) return kSequenceError;
    if (!cdb || cdbLength == 0 || cdbLength > 16 || direction < kDataIn || direction > kNoData)
        return kParameterError;
    // A null buffer is accepted when no data can move.
    if (direction != kNoData && length > 0 && !buffer) return kParameterError;

    TableLock lock;
    if (!lock.held()) return kInternalError;
    Address address;
    BusEntry* entry = nullptr;
    if (index < 0) {
        if (!name) return kDriveNotFound;
        // An explicit address bypasses the table: index stays -1 and entry stays null, so the
        // command is neither bound to an entry nor logged.
        if (name[0] == '@') {
            if (!parseExplicitAddress(name, address)) return kDriveNotFound;
        } else {
            index = findBusEntry(name);
            if (index < 0) return kDriveNotFound;
        }
    }
    if (index >= 0) {
        // An empty name marks a free slot.
        if (index >= kBusEntries || busEntry(index).name[0] == 0) return kDriveNotFound;
        entry = &busEntry(index);
        // The address is copied because the entry may be rewritten once the lock is released.
        address = {entry->bus, entry->target, entry->lun};
    }

    bool logged = index >= 0 && commandLogActive(index);
    int64_t start = logged ? miru::platform::counter() : 0;
    Command c;
    c.cdb = cdb;
    c.cdbLength = cdbLength;
    c.direction = direction;
    // A command without data reaches the module with a null buffer and zero length, whatever the
    // caller passed.
    c.buffer = direction == kNoData ? nullptr : buffer;
    c.length = direction == kNoData ? 0 : length;
    c.timeoutSeconds = timeoutSeconds;
    int32_t result;
    if (m->usesEntryHandles()) {
        // The command runs on a private copy of the entry. bind prepares that copy while the lock
        // still keeps the table steady, and unbind follows only a successful bind, whether or not
        // execute succeeded.
        BusEntry bound = entry ? *entry : BusEntry{};
        result = entry ? m->bind(bound) : kOk;
        lock.release();
        if (result == kOk) {
            result = m->execute(address, entry ? &bound : nullptr, c);
            if (entry) m->unbind(bound);
        }
    } else {
        // These modules need only the address, so nothing from the table is used after this point
        // and other drives' commands can proceed.
        lock.release();
        result = m->execute(address, nullptr, c);
    }
    if (result == kOk) {
        // Capping at the request length keeps the subtraction below from wrapping. With 36 bytes
        // asked for and a residual of 4, bytes 32 to 35 are zeroed and 32 are reported. For
        // data-out the residual is ignored and the full length counts.
        const uint32_t residual = direction == kDataIn ? std::min(c.residual, c.length) : 0;
        // What the drive did not deliver must not pass for data: a caller that
        // ignores the count still sees zeros, not what its buffer held before.
        if (residual > 0) std::memset(static_cast<uint8_t*>(buffer) + (c.length - residual), 0, residual);
        if (transferred) *transferred = c.length - residual;
    }
    if (logged) {
        CommandTrace t;
        t.start = start;
        t.cdb = cdb;
        t.cdbLength = cdbLength;
        t.direction = direction;
        t.data = c.buffer;
        t.length = length;
        t.timeoutSeconds = timeoutSeconds;
        // Failed commands are recorded as well, with their result and sense data.
        t.result = result;
        t.sense = c.sense;
        recordCommand(index, t);
    }
    return result;
}

}  // namespace

// Returns the table's own entry without a range check: index must lie in 0 to kBusEntries - 1.
// Hold the table lock while using the reference, as a scan may overwrite the entry.
BusEntry& busEntry(int index) {
    return state().table[std::size_t(index)];
}

// Counts up to the first free slot, which is the full count only because scan packs the entries
// without gaps.
int busEntryCount() {
    int n = 0;
    while (n < kBusEntries && state().table[std::size_t(n)].name[0] != 0) ++n;
    return n;
}

int findBusEntry(const char* name) {
    if (!name) return -1;
    for (int i = 0; i < kBusEntries; ++i) {
        const BusEntry& e = state().table[std::size_t(i)];
        // The first free slot ends the search, for the same reason: entries are packed from index
        // 0.
        if (e.name[0] == 0) return -1;
        // The length test refuses a longer name that merely agrees in the first sizeof e.name
        // bytes.
        if (std::strncmp(e.name, name, sizeof e.name) == 0 && std::strlen(name) < sizeof e.name)
            return i;
    }
    return -1;
}

// Only overwrites the fields. An entry that owns handles must go through the module's releaseEntry
// first, as scan and closeTransport do.
void resetBusEntry(BusEntry& entry) {
    entry = BusEntry{};
}

// A missing mutex and a timeout both give false. Pair each success with one unlockTable.
bool lockTable(uint32_t timeoutMs) {
    miru::platform::NamedMutex* m = ko::frame::pdpMutex();
    return m && m->lock(timeoutMs);
}
void unlockTable() {
    if (miru::platform::NamedMutex* m = ko::frame::pdpMutex()) m->unlock();
}
bool lockLog(uint32_t timeoutMs) {
    miru::platform::NamedMutex* m = ko::frame::cloMutex();
    return m && m->lock(timeoutMs);
}
void unlockLog() {
    if (miru::platform::NamedMutex* m = ko::frame::cloMutex()) m->unlock();
}

std::shared_ptr<TransportModule> currentTransport() {
    return currentModule();
}

int32_t openTransport(int32_t typeCode) {
    TransportState& s = state();
    // A second open is refused until closeTransport has set the kind back to kNone.
    if (s.kind != kNone) return kSequenceError;
    if (int32_t r = ko::frame::onTransportOpened(); r != kOk) return r;
    for (BusEntry& e : s.table) resetBusEntry(e);
    // The chosen opener receives this variable for its error code, which is returned when it
    // yields no module.
    int32_t result = kParameterError;
    std::unique_ptr<TransportModule> m;
    int32_t kind = kNone;
    try {
        switch (typeCode) {
            case 11:
                m = openKowdmTransport(result);
                kind = kWdm;
                break;
            case 12:
                // Type 12 is refused when the OS code is below 2000.
                if (ko::frame::osCode() < 2000) return kParameterError;
                m = openSgIoTransport(result);
                kind = kSpti;
                break;
            case 13:
                m = openVxdTransport(result);
                kind = kVxd;
                break;
            case 14:
                m = openAspiTransport(result);
                kind = kAspi;
                break;
            default:
                return kParameterError;
        }
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
    if (!m) return result;
    // Module and kind change under one lock. A thread that sees the new kind and then asks for the
    // module waits here until both are set.
    std::lock_guard lock(s.moduleMutex);
    s.module = std::move(m);
    s.kind = kind;
    return kOk;
}

int32_t closeTransport() {
    TransportState& s = state();
    std::shared_ptr<TransportModule> m;
    {
        std::lock_guard lock(s.moduleMutex);
        // Taking the module out first makes new commands fail with kSequenceError while the
        // cleanup runs.
        m = std::move(s.module);
        s.kind = kNone;
    }
    // Entries are released while the module is still at hand, and reset only afterwards. With
    // nothing open this step is skipped and the call still returns kOk.
    if (m)
        for (BusEntry& e : s.table) m->releaseEntry(e);
    for (BusEntry& e : s.table) resetBusEntry(e);
    // Drops this reference. The module itself is destroyed once the last running command has let
    // go of its own.
    m.reset();
    closeAllCommandLogs();
    ko::frame::onTransportClosed();
    return kOk;
}

int32_t transportKind() {
    return state().kind;
}

int32_t sendCommand(const char* drive, const uint8_t* cdb, uint32_t cdbLength, int32_t direction,
                    void* buffer, uint32_t length, uint32_t timeoutSeconds, uint32_t* transferred) {
    return dispatch(drive, -1, cdb, cdbLength, direction, buffer, length, timeoutSeconds, transferred);
}

int32_t sendToEntry(int index, const uint8_t* cdb, uint32_t cdbLength, int32_t direction,
                    void* buffer, uint32_t length, uint32_t timeoutSeconds) {
    return dispatch(nullptr, index, cdb, cdbLength, direction, buffer, length, timeoutSeconds, nullptr);
}

int32_t busEntryAt(int index, char* name, uint8_t* bus, uint8_t* target, uint8_t* lun,
                   char* busType) {
    if (transportKind() == kNone) return kSequenceError;
    TableLock lock;
    if (!lock.held()) return kInternalError;
    // The limit is kMaxDrives, the same bound at which scan stops adding drives.
    if (index < 0 || index >= kMaxDrives || busEntry(index).name[0] == 0) return kDriveNotFound;
    const BusEntry& e = busEntry(index);
    if (name) std::memcpy(name, e.name, sizeof e.name);
    if (bus) *bus = e.bus;
    if (target) *target = e.target;
    if (lun) *lun = e.lun;
    if (busType) *busType = e.busType;
    return kOk;
}

int32_t blockDriveActivity(const char* drive, bool on) {
    std::shared_ptr<TransportModule> m = currentModule();
    if (!m) return kSequenceError;
    TableLock lock;
    if (!lock.held()) return kInternalError;
    int index = findBusEntry(drive);
    if (index < 0) return kDriveNotFound;
    // The module works on the table's own entry here, so the lock stays held for the call and a
    // scan cannot release the entry's handles meanwhile.
    if (m->usesEntryHandles()) return m->guard(busEntry(index), on);
    // The device service may hold the guard request for up to two seconds:
    // other drives' commands must not wait for it.
    BusEntry copy = busEntry(index);
    lock.release();
    return m->guard(copy, on);
}

}  // namespace ko::device
