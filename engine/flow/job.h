// The job record and the consumer side of the ring, shared by every kind of
// job that drains an input (DiscImage jobs here; record and verify jobs reuse
// the same record and operations). A job is found by its handle, which has the
// form of a drive handle: a record job uses its drive's handle, a DiscImage
// job a slot of the drive-handle table of its own.
#pragma once
#include <miru/platform/sync.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace ko::flow {

struct Input;
struct Slot;

// Job states and phases.
enum JobState : int32_t { kJobNone = -1, kJobStarting = 0, kJobRunning = 1, kJobFinished = 2, kJobStopped = 3, kJobFailed = 4 };
constexpr int32_t kPhaseInitializing = 1001;
constexpr int32_t kPhaseTerminating = 1006;

enum class JobKind : int32_t { kDiscImage = 1, kRecord = 2, kErase = 3 };

struct Job {
    JobKind kind = JobKind::kDiscImage;
    int32_t handle = 0;
    std::string path;              // DiscImage: the descriptor path
    std::shared_ptr<Input> input;  // null for an erase job
    uint32_t discType = 0xFFFFFFFFu;
    uint32_t flags = 0;
    int32_t writeSpeed = 0;
    // Read by other threads without locks: single values, release/acquire.
    std::atomic<int32_t> state{kJobStarting};
    std::atomic<int32_t> phase{kPhaseInitializing};
    std::atomic<uint32_t> trackDone{0};
    std::atomic<uint32_t> totalDone{0};  // also the stream index of the next sector to take
    std::atomic<int32_t> stopRequest{-1};
    std::atomic<int32_t> error{0};
    std::atomic<int32_t> bufferFill{-1};
    std::atomic<uint32_t> currentSession{0};
    std::atomic<uint32_t> currentTrack{0};
    miru::platform::Event data;  // set by the producer after each refill
    // KoComoVa's speed measurement (one caller polls a job at a time).
    int64_t speedStartUs = 0;
    int64_t lastSpeedUs = 0;
    int32_t lastSpeed = 0;
    uint32_t driveBufferKB = 0xFFFFFFFFu;  // for the speed threshold; unknown for images
    uint32_t slotHint = 0;                 // consumer only: where the next slot likely is
    uint32_t layer0 = 0xFFFFFFFFu;         // record: the layer-0 size the image chose, or unset

    bool stopRequested() const { return stopRequest.load(std::memory_order_acquire) == 1; }
    bool running() const { return state.load(std::memory_order_acquire) == kJobRunning; }
    bool startingOrRunning() const {
        const int32_t s = state.load(std::memory_order_acquire);
        return s == kJobStarting || s == kJobRunning;
    }
};

// The registry of jobs by handle (KoComoVa, KoStop). A record job registers
// under its drive handle; registering again replaces the drive's last job.
void registerJob(const std::shared_ptr<Job>& job);
std::shared_ptr<Job> findJob(int32_t handle);
void unregisterJob(int32_t handle);
// Any job starting or running (the engine does not stop under it).
bool anyJobBusy();

// Consumer operations. A job is attached to its input when it is created and
// counts as a consumer while it is running.
void attachJob(Input& input, const std::shared_ptr<Job>& job);

// Waits for the input's first fill, checking the job's stop request. 0 when
// data may be taken; 28 when the job was stopped meanwhile; 1 when the input
// thread failed or never ran (nothing to take, the input reports why).
int32_t waitFirstFill(Input& input, Job& job);

// Takes the slot that starts at `index` into dest (count x bytesPerSector
// bytes at most; dest holds slotSectors x 2448 bytes). `taken` is the slot's
// own count, which may be less than asked. 0 with taken 0 when the data will
// never come (job stopped, input failed or ended); 21 when the slot is gone.
int32_t take(Input& input, Job& job, uint32_t index, uint8_t* dest, uint32_t count, uint32_t bytesPerSector,
             uint32_t* taken);
// The slot that starts at `index`, lent in place: `data` points into the ring
// and holds `count` sectors at the input's sector stride (at most the count
// asked). The producer leaves the slot alone until consumed() moves the job
// past it, so a job writes straight from the ring, with no copy of its own.
struct LentSlot {
    const uint8_t* data = nullptr;
    uint32_t count = 0;
    const Slot* slot = nullptr;
    uint32_t first = 0;
    // Whether the slot still held these sectors at the end of their use: false
    // only when it was refilled under a job that no longer counted as a
    // consumer, and then what was read from it is not to be trusted.
    bool intact() const;
};
// Results as for take: 0 with count 0 when the data will never come.
int32_t lend(Input& input, Job& job, uint32_t index, uint32_t count, LentSlot* lent);
// After a take, or once lent data is used: progress by count and wake the producer.
void consumed(Input& input, Job& job, uint32_t count);
// Frees a DiscImage job's record and handle (when its input is closed).
void releaseDiscImageJob(int32_t handle);

// The job's final state; the producer is woken so that it notices.
void finishJob(Job& job, int32_t state, int32_t error);

}  // namespace ko::flow
