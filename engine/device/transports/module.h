// What every transport module offers the common transport code.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "device/bus_table.h"

namespace ko::device {

struct Address {
    uint8_t bus = 0, target = 0, lun = 0;
};

// One command in flight; each has its own sense area, so commands never share state.
struct Command {
    const uint8_t* cdb = nullptr;
    uint32_t cdbLength = 0;
    int32_t direction = 3;  // 1 in, 2 out, 3 none
    void* buffer = nullptr;
    uint32_t length = 0;
    uint32_t timeoutSeconds = 0;
    uint8_t sense[32] = {};
    // Bytes of a data-in phase the device did not deliver (the transport's
    // residual count); 0 for other directions and where nothing was missing.
    uint32_t residual = 0;
    uint8_t opcode() const { return cdb[0]; }
};

class TransportModule {
  public:
    virtual ~TransportModule() = default;
    // The system pass-through sends by the table entry's own device handle.
    // It binds a private copy of the entry under the table lock (duplicating
    // the handle, so that a guard or a rescan closing the entry's cannot pull
    // it from a command in flight) and the command runs without the lock:
    // one drive's long write never holds up the others.
    virtual bool usesEntryHandles() const { return false; }
    virtual int32_t bind(BusEntry&) { return 0; }
    virtual void unbind(BusEntry&) {}
    // entry is null for an explicit "@" address.
    virtual int32_t execute(const Address& address, BusEntry* entry, Command& command) = 0;
    // Called with the table lock held.
    virtual int32_t guard(BusEntry& entry, bool on) = 0;
    // Collects scan candidates, called with the table lock held. For each candidate
    // the module fills `candidate` and calls `offer`, which runs the INQUIRY test
    // (releasing and retaking the lock) and returns false when the scan must stop.
    // Returns 0, or 21 when the device list cannot be had.
    virtual int32_t collect(BusEntry& candidate, const std::function<bool()>& offer) = 0;
    // Closes whatever the entry holds (pass-through handles).
    virtual void releaseEntry(BusEntry&) {}
};

// The open transport, null when none is open.
std::shared_ptr<TransportModule> currentTransport();

// Each returns null and sets result (21, 22) when the transport cannot be opened.
std::unique_ptr<TransportModule> openKowdmTransport(int32_t& result);
std::unique_ptr<TransportModule> openSgIoTransport(int32_t& result);
std::unique_ptr<TransportModule> openVxdTransport(int32_t& result);
std::unique_ptr<TransportModule> openAspiTransport(int32_t& result);

// "h%dt%d" with bus and target; false when it would not fit the 7 characters of a name.
inline bool addressName(uint8_t bus, uint8_t target, char (&name)[8]) {
    char text[16];
    int n = std::snprintf(text, sizeof text, "h%dt%d", bus, target);
    if (n <= 0 || n > 7) return false;
    std::memcpy(name, text, std::size_t(n) + 1);
    return true;
}

// The SCSI error value made from fixed-format sense data and the operation code.
inline int32_t scsiErrorFromSense(const uint8_t* sense, uint8_t opcode) {
    return static_cast<int32_t>(0x80000000u | (uint32_t(sense[2] & 0x0F) << 24) |
                                (uint32_t(sense[12]) << 16) | (uint32_t(sense[13]) << 8) | opcode);
}
inline int32_t timeoutValue(uint8_t opcode) {
    return static_cast<int32_t>(0x8D000000u | opcode);
}
inline int32_t communicationFailure(uint8_t opcode) {
    return static_cast<int32_t>(0x8C000000u | opcode);
}

}  // namespace ko::device
