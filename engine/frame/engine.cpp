// Start and stop of the engine and the state they own.
#include "frame/engine.h"

#include <miru/platform/clock.h>
#include <miru/platform/os.h>
#include <miru/platform/sync.h>
#include <miru/platform/thread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "device/drive_record.h"
#include "device/transport.h"
#include "frame/codes.h"
#include "frame/files.h"
#include "frame/trace.h"
#include "kokit.h"

namespace ko::frame {
namespace {

using miru::platform::NamedMutex;

// Brings the engine up and down and owns what lives between the two: the named locks, the sector
// reader blocks and the started flag that other code tests. KoInit opens the transport, prepares
// the tables and blocks, runs the start hooks and only then sets the flag. KoTerminate refuses
// while work is running; otherwise it closes the transport, frees the drives, runs the stop hooks
// and clears the flag last. One lifecycle mutex covers both calls and the text of the last start
// failure. Other modules join in through hooks and busy checks, so this code need not know them.
enum LockIndex { kPdp, kClo, kHf, kHe, kLockCount };
// The order must match LockIndex, which also indexes State::locks. The names are shared between
// processes, so changing one would stop it from excluding a process that uses the old name.
constexpr const char* kLockNames[kLockCount] = {"Ko pdp Mutex", "Ko clo Mutex", "Ko hf Mutex",
                                                "Ko he Mutex"};

// The limit applies separately to start hooks, stop hooks and busy checks.
constexpr int kMaxHooks = 16;

struct HookList {
    std::mutex m;
    std::array<LifecycleHook, kMaxHooks> hooks{};
    int count = 0;

    // Registering the same function again has no effect, so callers may do it on every use. A null
    // hook, or a new one when the list is full, is not stored.
    void add(LifecycleHook h) {
        std::lock_guard lk(m);
        for (int i = 0; i < count; ++i)
            if (hooks[std::size_t(i)] == h) return;
        if (h && count < kMaxHooks) hooks[std::size_t(count++)] = h;
    }
    void run() {
        // The hooks run from a copy with the lock released, so a hook may itself register hooks
        // without deadlock. One added during a run is first called in the next run.
        std::array<LifecycleHook, kMaxHooks> copy;
        int n;
        {
            std::lock_guard lk(m);
            copy = hooks;
            n = count;
        }
        for (int i = 0; i < n; ++i) copy[std::size_t(i)]();
    }
};

// A static inside a function is built on first use, so hooks can be registered even while other
// files' globals are still being initialised.
HookList& startHooks() {
    static HookList h;
    return h;
}
HookList& stopHooks() {
    static HookList h;
    return h;
}

struct BusyChecks {
    std::mutex m;
    std::array<BusyCheck, kMaxHooks> checks{};
    int count = 0;
    // The checks run with the lock held, so a check must not call addBusyCheck().
    bool any() {
        std::lock_guard lk(m);
        for (int i = 0; i < count; ++i)
            if (checks[std::size_t(i)]()) return true;
        return false;
    }
};

BusyChecks& busyChecks() {
    static BusyChecks b;
    return b;
}

int32_t startThread(ThreadProc proc, void* record, miru::platform::ThreadPriority priority) {
    return miru::platform::startThread(proc, record, kEngineThreadStack, priority) == 0 ? kOk : kInternalError;
}

// Lives for the whole process and is reused by each start. The atomics can be read without a lock;
// the lock pointers and reader blocks have none of their own and rely on the order of start and
// stop.
struct State {
    std::atomic<bool> started{false};
    // Why the last KoInit failed where its result code cannot say it (which
    // named lock, and the system's reason); empty otherwise. Written under the
    // lifecycle mutex.
    std::string initFailure;
    std::array<std::unique_ptr<NamedMutex>, kLockCount> locks;
    std::atomic<int32_t> osCode{0};
    std::atomic<int64_t> frequency{miru::platform::kCounterFrequency};
    std::vector<std::array<uint32_t, kSectorReaderWords>> readerBlocks;
};

State& state() {
    static State s;
    return s;
}

// KoInit and KoTerminate are rare; serialising them keeps two callers from
// both opening a transport.
std::mutex& lifecycleMutex() {
    static std::mutex m;
    return m;
}

// Builds the byte-wise table for the CD error detection code, a CRC that shifts right with the low
// bit first. Entry 0x80 shifts seven times down to 1, and the eighth step gives 0xD8018001; entry
// 0 stays 0. It is computed at compile time, so edcTable() works before KoInit.
constexpr std::array<uint32_t, 256> buildEdcTable() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i;
        for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ ((crc & 1) ? 0xD8018001u : 0u);
        t[i] = crc;
    }
    return t;
}

constexpr std::array<uint32_t, 256> kEdcTable = buildEdcTable();

}  // namespace

// The acquire pairs with the release store in KoInit: a thread that sees true also sees the tables
// and blocks prepared before it.
bool engineStarted() { return state().started.load(std::memory_order_acquire); }

// Either all four locks are open afterwards or none is, and a failure leaves its reason in
// initFailure for KoInit to trace and KoGetInitFailure to return.
int32_t onTransportOpened() {
    State& s = state();
    for (int i = 0; i < kLockCount; ++i) {
        // Locks that are already open are kept, so a repeated call opens only the missing ones.
        if (s.locks[i]) continue;
        // Cleared first so that a failure which sets no errno can be told apart; it gets the
        // message about the owner below.
        errno = 0;
        s.locks[i] = NamedMutex::open(kLockNames[i]);
        if (!s.locks[i]) {
            // Saved at once, because building the message may change errno.
            const int err = errno;
            // A bare 21 leaves the user guessing; the locks live in shared
            // memory (/dev/shm), which a container or a chroot may lack.
            s.initFailure = std::string("the named lock \"") + kLockNames[i] +
                            "\" cannot be made in shared memory (/dev/shm): " +
                            (err != 0 ? std::strerror(err) : "the object there is not this user's own");
            onTransportClosed();
            return kInternalError;
        }
    }
    clearFileTable();
    s.frequency = miru::platform::counterFrequency();
    s.osCode = miru::platform::osCode();
    return kOk;
}

// Afterwards the four accessors below return null, and pointers taken from them earlier are dead.
void onTransportClosed() {
    for (auto& lock : state().locks) lock.reset();
}

NamedMutex* pdpMutex() { return state().locks[kPdp].get(); }
NamedMutex* cloMutex() { return state().locks[kClo].get(); }
NamedMutex* hfMutex() { return state().locks[kHf].get(); }
NamedMutex* heMutex() { return state().locks[kHe].get(); }

int32_t osCode() { return state().osCode; }
int64_t counterFrequency() { return state().frequency; }

// Returns null unless the engine is started and the slot is in range. The pointer leads into
// storage that KoTerminate frees, so it must not be kept past the stop.
uint32_t* sectorReaderBlock(int slot) {
    State& s = state();
    if (!engineStarted() || slot < 0 || slot >= kSectorReaderSlots ||
        s.readerBlocks.size() != std::size_t(kSectorReaderSlots))
        return nullptr;
    return s.readerBlocks[std::size_t(slot)].data();
}

const uint32_t* edcTable() { return kEdcTable.data(); }

// Job threads run at the highest priority, while input and log threads run at normal priority.
int32_t startJobThread(ThreadProc proc, void* record) {
    return startThread(proc, record, miru::platform::ThreadPriority::Highest);
}
int32_t startInputThread(ThreadProc proc, void* record) {
    return startThread(proc, record, miru::platform::ThreadPriority::Normal);
}
int32_t startLogThread(ThreadProc proc, void* record) {
    return startThread(proc, record, miru::platform::ThreadPriority::Normal);
}

void addStartHook(LifecycleHook hook) { startHooks().add(hook); }
void addStopHook(LifecycleHook hook) { stopHooks().add(hook); }
void addBusyCheck(BusyCheck check) {
    BusyChecks& b = busyChecks();
    std::lock_guard lk(b.m);
    for (int i = 0; i < b.count; ++i)
        if (b.checks[std::size_t(i)] == check) return;
    if (check && b.count < kMaxHooks) b.checks[std::size_t(b.count++)] = check;
}

}  // namespace ko::frame

using namespace ko;

extern "C" int32_t KoInit(int32_t transportType, char* buildText) {
    std::lock_guard lk(frame::lifecycleMutex());
    frame::State& s = frame::state();
    // A second start without a stop is refused before initFailure is cleared, so it changes
    // nothing.
    if (s.started) return kSequenceError;
    s.initFailure.clear();
    if (int32_t r = device::openTransport(transportType); r != kOk) {
        // A transport that is already open keeps its locks; any other failure
        // leaves nothing behind, so another transport can be tried.
        if (r != kSequenceError) frame::onTransportClosed();
        // The start writes no trace lines, except to tell a reason that its
        // result code cannot.
        if (!s.initFailure.empty() && frame::traceOn()) {
            const uint32_t seq = frame::traceOpen();
            frame::traceClose(seq, r, "KoInit ( %d ) - %s ", transportType, s.initFailure.c_str());
        }
        return r;
    }
    device::clearDriveTable();
    try {
        // Every start gives each slot a fresh block with all words set to 0xFFFFFFFF, so no values
        // survive from an earlier run.
        s.readerBlocks.assign(frame::kSectorReaderSlots, {});
        for (auto& block : s.readerBlocks) block.fill(0xFFFFFFFFu);
    } catch (const std::bad_alloc&) {
        s.readerBlocks = {};
        // The transport is closed again so that a later KoInit can open it; no start hook has run
        // yet, so there is none to undo.
        device::closeTransport();
        return kNoMemory;
    }
    // engineStarted() is still false while the start hooks run, so a hook cannot use calls that
    // test it.
    frame::startHooks().run();
    // The copy includes the closing zero and is not bounded, so the caller's buffer must hold all
    // of kBuildText.
    if (buildText) std::memcpy(buildText, frame::kBuildText, std::strlen(frame::kBuildText) + 1);
    s.started.store(true, std::memory_order_release);
    return kOk;
}

// Works whether or not the engine is started, since it is wanted after a failed start. It gives an
// empty text when the last KoInit left no reason.
extern "C" int32_t KoGetInitFailure(char* text) {
    return frame::tracedCallWithoutGate(
        [&] {
            if (!text) return int32_t(kParameterError);
            std::lock_guard lk(frame::lifecycleMutex());
            const std::string& why = frame::state().initFailure;
            // A longer reason is cut so that the closing zero still fits in KO_INIT_FAILURE_SIZE
            // bytes.
            const std::size_t n = std::min<std::size_t>(why.size(), KO_INIT_FAILURE_SIZE - 1);
            std::memcpy(text, why.data(), n);
            text[n] = '\0';
            return int32_t(kOk);
        },
        [&](uint32_t seq, int32_t r) {
            // The text is traced only on success, because otherwise the pointer is null.
            frame::traceClose(seq, r, "KoGetInitFailure ( *%s ) ", r == kOk ? text : "");
        });
}

// The started test belongs under the lifecycle lock with the stop itself, so
// this call keeps its gate inside the frame.
extern "C" int32_t KoTerminate(void) {
    return frame::tracedCallWithoutGate(
        [&] {
            std::lock_guard lk(frame::lifecycleMutex());
            frame::State& s = frame::state();
            // A refusal changes nothing, so the caller can end its jobs and try again.
            if (!s.started || device::anyDriveHasRunJob() || frame::busyChecks().any()) return int32_t(kSequenceError);
            // The result is kept and returned at the end; a failure here does not cut the stop
            // short.
            const int32_t result = device::closeTransport();
            device::freeAllDrives();
            // The hooks run while the lifecycle mutex is held, so a stop hook must not call
            // KoInit, KoTerminate or KoGetInitFailure. It still sees engineStarted() as true.
            frame::stopHooks().run();
            s.readerBlocks = {};
            s.started.store(false, std::memory_order_release);
            return result;
        },
        [&](uint32_t seq, int32_t result) { frame::traceClose(seq, result, "KoTerminate ( ) "); });
}
