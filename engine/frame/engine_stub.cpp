// Temporary: replaced by the frame modules.
#include "kokit.h"
#include "device/drive_record.h"
#include "device/transport.h"
#include "frame/engine.h"
#include "frame/trace.h"
#include <cstring>

namespace ko::frame {
namespace {
// Keeps the started flag that pairs KoInit with KoTerminate: each answers 23 in the wrong state,
// and the flag changes only after the other steps have run.
bool g_started = false;
}
bool engineStarted() { return g_started; }
int32_t onTransportOpened() { return 0; }
void onTransportClosed() {}
bool traceOn() { return false; }
uint32_t traceOpen() { return 0; }
void traceClose(uint32_t, int32_t, const char*, ...) {}
}  // namespace ko::frame

extern "C" int32_t KoInit(int32_t transportType, char* buildText) {
    if (ko::frame::g_started) return 23;
    // A failed open returns its code with the flag still clear, so KoInit can be called again.
    int32_t r = ko::device::openTransport(transportType);
    if (r != 0) return r;
    ko::device::clearDriveTable();
    if (buildText) std::strcpy(buildText, ko::frame::kBuildText);
    ko::frame::g_started = true;
    return 0;
}
extern "C" int32_t KoTerminate(void) {
    if (!ko::frame::g_started) return 23;
    // Asked before anything is closed, so a refusal leaves the engine as it was.
    if (ko::device::anyDriveHasRunJob()) return 23;
    ko::device::closeTransport();
    ko::device::freeAllDrives();
    ko::frame::g_started = false;
    return 0;
}
extern "C" void KoSetTrace(int32_t, const char*) {}
