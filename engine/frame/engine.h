// Process-wide engine state shared by the modules.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kokit.h"

namespace miru::platform {
class NamedMutex;
}

namespace ko::frame {

// The build text lives in the public header, where callers size their buffers by it.
constexpr const char* kBuildText = KO_BUILD_TEXT;

bool engineStarted();

// The frame's share of opening and closing the transport: the named locks, the
// engine file table, the counter frequency and the operating-system code.
// openTransport calls the first before it applies the operating-system rule,
// closeTransport the second when it has closed the transport. The first returns
// 21 when a lock cannot be created (nothing is left open then); both may be
// called again safely.
int32_t onTransportOpened();
void onTransportClosed();

// The four named locks; null while no transport is open.
miru::platform::NamedMutex* pdpMutex();  // drive bus table and command dispatch, 10000 ms
miru::platform::NamedMutex* cloMutex();  // command-log rings, 1000 ms
miru::platform::NamedMutex* hfMutex();   // engine file table, 1000 ms
miru::platform::NamedMutex* heMutex();   // engine event table, 1000 ms

// Recorded when the transport is opened.
int32_t osCode();
int64_t counterFrequency();

// Sector-reader blocks: 24 blocks of six 32-bit words, filled with 0xFF at start.
constexpr int kSectorReaderSlots = 24;
constexpr int kSectorReaderWords = 6;
// Null when the engine is not started or the slot is outside 0..23.
uint32_t* sectorReaderBlock(int slot);

// Threads the engine starts, each with a stack of 128 KiB; the procedure gets the
// record, which holds what to run. 0, or 21 when the thread cannot be started.
// Job threads (record, erase, DiscImage) run at the highest priority the
// process may use, input and command-log window threads at normal priority.
using ThreadProc = void (*)(void* record);
constexpr std::size_t kEngineThreadStack = 0x20000;
int32_t startJobThread(ThreadProc proc, void* record);
int32_t startInputThread(ThreadProc proc, void* record);
int32_t startLogThread(ThreadProc proc, void* record);

// Tables of other modules that start and stop with the engine (the file-system
// sessions, the list of open inputs, ...). KoInit runs the start hooks before it
// marks the engine started, KoTerminate the stop hooks after the transport is
// closed. A module registers when it first hands out an object; registering the
// same function again changes nothing. At most 16 of each.
using LifecycleHook = void (*)();
void addStartHook(LifecycleHook hook);
void addStopHook(LifecycleHook hook);
// Modules whose threads still use engine state (an input thread, a job) say
// so here; KoTerminate answers 23 while any does. At most 16.
using BusyCheck = bool (*)();
void addBusyCheck(BusyCheck check);

// The CD EDC lookup table (CRC-32, x^32+x^31+x^16+x^15+x^4+x^3+x+1, reflected):
// 256 entries, always available.
const uint32_t* edcTable();

}  // namespace ko::frame
