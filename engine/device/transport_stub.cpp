// Temporary: replaced by the transport modules.
#include "device/drive_record.h"
#include "device/transport.h"
#include "frame/engine.h"

namespace ko::device {
namespace {
// Doubles as the open flag: openTransport sets it for types 12 and 14, closeTransport clears it,
// and sendCommand tells "no transport" from "drive not found" by it.
int32_t g_kind = kNone;
}
int32_t openTransport(int32_t typeCode) {
    if (g_kind != kNone) return 23;
    if (int32_t r = ko::frame::onTransportOpened(); r != 0) return r;
    switch (typeCode) {
        // Type 11 is known but fails with 21, unlike the 22 for unknown types; g_kind stays kNone.
        case 11: return 21;
        case 12: g_kind = kSpti; return 0;
        case 14: g_kind = kAspi; return 0;
        default: return 22;
    }
}
int32_t closeTransport() {
    g_kind = kNone;
    ko::frame::onTransportClosed();
    return 0;
}
int32_t transportKind() { return g_kind; }
int32_t sendCommand(const char*, const uint8_t*, uint32_t, int32_t, void*, uint32_t, uint32_t) {
    return g_kind == kNone ? 23 : 24;
}
int32_t blockDriveActivity(const char*, bool) { return 24; }
// No handle ever yields a record here.
DriveRecord* driveFromHandle(int32_t) { return nullptr; }
const char* driveTraceName(int32_t) { return "(NULL)"; }
bool anyDriveHasRunJob() { return false; }
void clearDriveTable() {}
void freeAllDrives() {}
}  // namespace ko::device
