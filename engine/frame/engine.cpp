// Start and stop of the engine and the state they own.
#include "frame/engine.h"

#include <miru/platform/clock.h>
#include <miru/platform/os.h>
#include <miru/platform/sync.h>
#include <miru/platform/thread.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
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

enum LockIndex { kPdp, kClo, kHf, kHe, kLockCount };
constexpr const char* kLockNames[kLockCount] = {"Ko pdp Mutex", "Ko clo Mutex", "Ko hf Mutex",
                                                "Ko he Mutex"};

constexpr int kMaxHooks = 16;

struct HookList {
    std::mutex m;
    std::array<LifecycleHook, kMaxHooks> hooks{};
    int count = 0;

    void add(LifecycleHook h) {
        std::lock_guard lk(m);
        for (int i = 0; i < count; ++i)
            if (hooks[std::size_t(i)] == h) return;
        if (h && count < kMaxHooks) hooks[std::size_t(count++)] = h;
    }
    void run() {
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

struct State {
    std::atomic<bool> started{false};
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

bool engineStarted() { return state().started.load(std::memory_order_acquire); }

int32_t onTransportOpened() {
    State& s = state();
    for (int i = 0; i < kLockCount; ++i) {
        if (s.locks[i]) continue;
        s.locks[i] = NamedMutex::open(kLockNames[i]);
        if (!s.locks[i]) {
            onTransportClosed();
            return kInternalError;
        }
    }
    clearFileTable();
    s.frequency = miru::platform::counterFrequency();
    s.osCode = miru::platform::osCode();
    return kOk;
}

void onTransportClosed() {
    for (auto& lock : state().locks) lock.reset();
}

NamedMutex* pdpMutex() { return state().locks[kPdp].get(); }
NamedMutex* cloMutex() { return state().locks[kClo].get(); }
NamedMutex* hfMutex() { return state().locks[kHf].get(); }
NamedMutex* heMutex() { return state().locks[kHe].get(); }

int32_t osCode() { return state().osCode; }
int64_t counterFrequency() { return state().frequency; }

uint32_t* sectorReaderBlock(int slot) {
    State& s = state();
    if (!engineStarted() || slot < 0 || slot >= kSectorReaderSlots ||
        s.readerBlocks.size() != std::size_t(kSectorReaderSlots))
        return nullptr;
    return s.readerBlocks[std::size_t(slot)].data();
}

const uint32_t* edcTable() { return kEdcTable.data(); }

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
    if (s.started) return kSequenceError;
    if (int32_t r = device::openTransport(transportType); r != kOk) {
        // A transport that is already open keeps its locks; any other failure
        // leaves nothing behind, so another transport can be tried.
        if (r != kSequenceError) frame::onTransportClosed();
        return r;
    }
    device::clearDriveTable();
    try {
        s.readerBlocks.assign(frame::kSectorReaderSlots, {});
        for (auto& block : s.readerBlocks) block.fill(0xFFFFFFFFu);
    } catch (const std::bad_alloc&) {
        s.readerBlocks = {};
        device::closeTransport();
        return kNoMemory;
    }
    frame::startHooks().run();
    if (buildText) std::memcpy(buildText, frame::kBuildText, std::strlen(frame::kBuildText) + 1);
    s.started.store(true, std::memory_order_release);
    return kOk;
}

extern "C" int32_t KoTerminate(void) {
    uint32_t seq = 0;
    if (frame::traceOn()) seq = frame::traceOpen();
    int32_t result;
    {
        std::lock_guard lk(frame::lifecycleMutex());
        frame::State& s = frame::state();
        if (!s.started) {
            result = kSequenceError;
        } else if (device::anyDriveHasRunJob() || frame::busyChecks().any()) {
            result = kSequenceError;
        } else {
            result = device::closeTransport();
            device::freeAllDrives();
            frame::stopHooks().run();
            s.readerBlocks = {};
            s.started.store(false, std::memory_order_release);
        }
    }
    if (frame::traceOn()) frame::traceClose(seq, result, "KoTerminate ( ) ");
    return result;
}
