// The job registry and the consumer side of the ring.
#include "flow/job.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "flow/input.h"
#include "frame/codes.h"

namespace ko::flow {
namespace {

struct Registry {
    std::mutex m;
    std::map<int32_t, std::shared_ptr<Job>> jobs;
};

Registry& registry() {
    static Registry r;
    return r;
}

// How long a consumer sleeps between looks at its stop request and the
// input's state while it waits for data.
constexpr uint32_t kDataWaitMs = 5000;
constexpr uint32_t kFirstFillStepMs = 100;

// The slot holding `index` as its first sector, or null.
Slot* findSlot(Ring& ring, Job& job, uint32_t index) {
    const uint32_t n = ring.slotCount;
    for (uint32_t k = 0; k < n; ++k) {
        const uint32_t i = (job.slotHint + k) % n;
        Slot& s = ring.slots[i];
        if (s.count.load(std::memory_order_acquire) != 0 && s.first.load(std::memory_order_acquire) == index) {
            job.slotHint = (i + 1) % n;
            return &s;
        }
    }
    return nullptr;
}

}  // namespace

void registerJob(const std::shared_ptr<Job>& job) {
    Registry& r = registry();
    std::lock_guard lk(r.m);
    r.jobs[job->handle] = job;
}

std::shared_ptr<Job> findJob(int32_t handle) {
    Registry& r = registry();
    std::lock_guard lk(r.m);
    auto it = r.jobs.find(handle);
    return it == r.jobs.end() ? nullptr : it->second;
}

void unregisterJob(int32_t handle) {
    std::shared_ptr<Job> old;
    Registry& r = registry();
    std::lock_guard lk(r.m);
    auto it = r.jobs.find(handle);
    if (it == r.jobs.end()) return;
    old = std::move(it->second);
    r.jobs.erase(it);
}

bool anyJobBusy() {
    Registry& r = registry();
    std::lock_guard lk(r.m);
    for (auto& [h, j] : r.jobs)
        if (j->startingOrRunning()) return true;
    return false;
}

void attachJob(Input& input, const std::shared_ptr<Job>& job) {
    std::lock_guard lk(input.jobsMutex);
    input.jobs.push_back(job);
}

int32_t waitFirstFill(Input& input, Job& job) {
    for (;;) {
        if (job.stopRequested()) return kAborted;
        if (input.ring.firstFill.wait(kFirstFillStepMs)) break;
    }
    const int32_t s = input.state.load(std::memory_order_acquire);
    return (s == kProducing || s == kFinished) ? 0 : 1;
}

namespace {

// Waits until the sector at `index` is in the ring and finds its slot. Null
// with 0 when the data will never come (job stopped, input failed or ended),
// null with 21 when the slot is gone.
Slot* awaitSlot(Input& input, Job& job, uint32_t index, int32_t* result) {
    *result = 0;
    Ring& ring = input.ring;
    if (!ring.slots) return nullptr;
    for (;;) {
        if (index < ring.oldest.load(std::memory_order_acquire)) {
            *result = kInternalError;
            return nullptr;
        }
        if (index < ring.produced.load(std::memory_order_acquire)) break;
        // The data is not there yet: it never comes when the job stops or the
        // input thread has ended (finished with less, or failed).
        const int32_t s = input.state.load(std::memory_order_acquire);
        if (job.stopRequested() || s != kProducing) {
            if (index < ring.produced.load(std::memory_order_acquire)) break;
            return nullptr;
        }
        job.data.wait(kDataWaitMs);
        job.data.reset();
    }
    Slot* slot = findSlot(ring, job, index);
    if (!slot) *result = kInternalError;
    return slot;
}

// The producer empties a slot's count before it writes into it and publishes
// the new first sector after, so both are looked at.
bool holds(const Slot& slot, uint32_t index) {
    return slot.count.load(std::memory_order_acquire) != 0 && slot.first.load(std::memory_order_acquire) == index;
}

}  // namespace

bool LentSlot::intact() const { return slot && holds(*slot, first); }

int32_t lend(Input& input, Job& job, uint32_t index, uint32_t count, LentSlot* lent) {
    *lent = LentSlot{};
    int32_t r = 0;
    Slot* slot = awaitSlot(input, job, index, &r);
    if (!slot) return r;
    const uint32_t n = slot->count.load(std::memory_order_acquire);
    lent->data = slot->data.get();
    lent->count = std::min(n, count);
    lent->slot = slot;
    lent->first = index;
    if (!lent->intact()) {
        *lent = LentSlot{};
        return kInternalError;
    }
    return 0;
}

int32_t take(Input& input, Job& job, uint32_t index, uint8_t* dest, uint32_t count, uint32_t bytesPerSector,
             uint32_t* taken) {
    *taken = 0;
    LentSlot lent;
    if (int32_t r = lend(input, job, index, count, &lent); r != 0 || lent.count == 0) return r;
    std::memcpy(dest, lent.data, size_t(lent.count) * std::min(bytesPerSector, kMaxSectorBytes));
    // The producer never refills a slot a running consumer still needs, so the
    // copy is whole unless the slot was taken from under a lagging job.
    if (!lent.intact()) return kInternalError;
    *taken = lent.count;
    return 0;
}

void consumed(Input& input, Job& job, uint32_t count) {
    job.totalDone.fetch_add(count, std::memory_order_acq_rel);
    job.trackDone.fetch_add(count, std::memory_order_acq_rel);
    input.ring.consumed.set();
}

void finishJob(Job& job, int32_t state, int32_t error) {
    job.error.store(error, std::memory_order_release);
    job.phase.store(kPhaseTerminating, std::memory_order_release);
    job.state.store(state, std::memory_order_release);
    if (job.input) job.input->ring.consumed.set();
}

}  // namespace ko::flow
