// The engine event table: manual-reset events addressed by 201 + slot.
#include "frame/events.h"

#include <miru/platform/sync.h>
#include <miru/platform/thread.h>

#include <new>

#include "frame/codes.h"
#include "frame/engine.h"
#include "frame/slot_table.h"
#include "frame/trace.h"
#include "kokit.h"

namespace ko::frame {
namespace {

using miru::platform::Event;
using miru::platform::NamedLockGuard;

// Gives callers events behind integer handles. Creation reserves a table slot under the named lock
// heMutex, fills it with a shared Event and returns the handle of that slot; setting and waiting
// look the handle up and work on their own reference without taking that lock. The extern "C"
// functions run the same calls through tracedCall and log arguments and result.
constexpr uint32_t kTableLockMs = 1000;

SlotTable<Event, kEventSlots>& table() {
    static SlotTable<Event, kEventSlots> t(kFirstEventHandle);
    return t;
}

}  // namespace

int32_t createEvent(int32_t* handle) {
    if (!handle) return kParameterError;
    if (!heMutex()) return kSequenceError;
    NamedLockGuard lock(heMutex(), kTableLockMs);
    if (!lock.owns()) return kInternalError;
    int slot = table().reserve();
    if (slot < 0) return kNoMoreHandles;
    try {
        table().fill(slot, std::make_shared<Event>(false));
    } catch (const std::bad_alloc&) {
        // Without this the slot would stay reserved with no event behind it.
        table().unreserve(slot);
        return kInternalError;
    }
    *handle = table().handleOf(slot);
    return kOk;
}

int32_t setEvent(int32_t handle, int32_t on) {
    auto e = table().get(handle);
    if (!e) return kParameterError;
    if (on) e->set();
    else e->reset();
    return kOk;
}

int32_t waitEvent(int32_t handle, uint32_t ms) {
    auto e = table().get(handle);
    if (!e) return kParameterError;
    // heMutex is not held during the wait, so other threads can still create, set or close events
    // meanwhile.
    return e->wait(ms) ? kOk : KO_WAIT_TIMEOUT;
}

int32_t closeEvent(int32_t handle) {
    if (!table().get(handle)) return kParameterError;
    NamedLockGuard lock(heMutex(), kTableLockMs);
    // Only remembered here, because the handle is taken out either way: kInternalError means that
    // the lock was missed, not that the event is still open.
    bool locked = lock.owns();
    table().take(handle);  // a waiter still holding it finishes its wait first
    return locked ? kOk : kInternalError;
}

}  // namespace ko::frame

using namespace ko;

extern "C" int32_t KoCreateEvent(int32_t* handle) {
    return frame::tracedCall(
        [&] { return frame::createEvent(handle); },
        [&](uint32_t seq, int32_t r) {
            // createEvent returns kOk only after its null check, so *handle is read only for a
            // valid result; failures log 0.
            frame::traceClose(seq, r, "KoCreateEvent ( *%d ) ", r == kOk ? *handle : 0);
        });
}

extern "C" int32_t KoSetEvent(int32_t handle, int32_t on) {
    return frame::tracedCall(
        [&] { return frame::setEvent(handle, on); },
        [&](uint32_t seq, int32_t r) {
            frame::traceClose(seq, r, "KoSetEvent ( %d, %d ) ", handle, on);
        });
}

extern "C" int32_t KoWaitEvent(int32_t handle, uint32_t milliseconds) {
    return frame::tracedCall(
        [&] { return frame::waitEvent(handle, milliseconds); },
        [&](uint32_t seq, int32_t r) {
            frame::traceClose(seq, r, "KoWaitEvent ( %d, %u ) ", handle, milliseconds);
        });
}

extern "C" int32_t KoCloseEvent(int32_t handle) {
    return frame::tracedCall(
        [&] { return frame::closeEvent(handle); },
        [&](uint32_t seq, int32_t r) {
            frame::traceClose(seq, r, "KoCloseEvent ( %d ) ", handle);
        });
}
