// KoComoVa and KoStop: the state, progress and speed of a job, and the request
// that stops it.
#include <miru/platform/clock.h>

#include <algorithm>
#include <cstdint>

#include "device/drive_record.h"
#include "disc/disc_info.h"
#include "flow/input.h"
#include "flow/job.h"
#include "frame/codes.h"
#include "frame/trace.h"

namespace ko::flow {
namespace {

// The 1x rates speeds are counted in: CD 75 sectors a second; DVD
// 1 385 000 bytes a second, which is 1385000 / 2048 sectors.
constexpr int64_t kCdSectorsPerSecond = 75;
constexpr int64_t kDvdBytesPerSecond = 1385000;

int64_t nowUs() { return miru::platform::counter() / 1000; }

// finishJob stores the error before it publishes the state with release, so the acquire load that
// sees kJobFailed here also sees that job's error.
int32_t resultOf(const Job& j) {
    switch (j.state.load(std::memory_order_acquire)) {
        case kJobStarting:
        case kJobRunning: return kRunning;
        case kJobFinished: return kOk;
        case kJobStopped: return kAborted;
        case kJobFailed: return j.error.load(std::memory_order_acquire);
        default: return kSequenceError;
    }
}

// Tenths of the medium's 1x speed, measured from the moment more than half
// the drive's buffer was passed (the drive takes that much at once).
int32_t measureSpeed(Job& j) {
    // While a track is processed the phase holds its number. The phases from 1001 up (calibration,
    // lead-in, sync, closing) move no track data, so the last speed is repeated.
    const int32_t phase = j.phase.load(std::memory_order_acquire);
    if (phase < 1 || phase > 99) return j.lastSpeed;
    // The result is compared with a sector count: 8192 KB gives 4096 sectors, an unknown buffer
    // 2048.
    const uint32_t threshold = j.driveBufferKB == 0xFFFFFFFFu ? 2048 : j.driveBufferKB / 2;
    const int64_t done = j.totalDone.load(std::memory_order_acquire);
    const int64_t now = nowUs();
    // Zero means the clock has not started. It starts at the first poll that finds the threshold
    // passed, and that poll still reports 0.
    if (j.speedStartUs == 0) {
        if (done > int64_t(threshold)) j.speedStartUs = now;
        j.lastSpeed = 0;
        return 0;
    }
    // Tenths of a second. Under 100 ms this is 0, which must not reach the divisions below.
    const int64_t tenths = (now - j.speedStartUs) / 100000;
    if (tenths <= 0) return j.lastSpeed;
    // The factor 100 is 10 for tenths of a second times 10 for tenths of 1x. With 9548 done,
    // threshold 2048 and 10 s: 7500 * 100 / (100 * 75) = 100, or 10.0x; on DVD it gives 11, or
    // 1.1x.
    const int64_t sectors = std::max<int64_t>(done - int64_t(threshold), 0);
    int64_t speed = sectors * 100 / (tenths * kCdSectorsPerSecond);
    if (disc::typeIn(j.discType, disc::kDvdTypes))
        speed = sectors * 2048 * 100 / (tenths * kDvdBytesPerSecond);
    j.lastSpeed = int32_t(std::min<int64_t>(speed, INT32_MAX));
    return j.lastSpeed;
}

// Null outputs are skipped. A job without an input fills in only `fill` and leaves the caller's
// other values untouched.
int32_t status(int32_t handle, int32_t* phase, int32_t* done, int32_t* total, int32_t* speed, int32_t* fill) {
    std::shared_ptr<Job> j = findJob(handle);
    if (!j) return device::driveFromHandle(handle) ? kSequenceError : kParameterError;
    const int32_t r = resultOf(*j);
    if (j->input) {
        if (phase) *phase = j->phase.load(std::memory_order_acquire);
        if (done) *done = int32_t(j->totalDone.load(std::memory_order_acquire));
        if (total) *total = int32_t(j->input->ring.total.load(std::memory_order_acquire));
        // Measured even when the caller passes no `speed`, since this call also starts the clock.
        const int32_t s = measureSpeed(*j);
        if (speed) *speed = s;
    }
    if (fill) *fill = j->bufferFill.load(std::memory_order_acquire);
    return r;
}

// Only leaves a request: the job ends when its own thread next checks it, so kOk does not mean it
// has stopped.
int32_t stop(int32_t handle) {
    std::shared_ptr<Job> j = findJob(handle);
    if (!j) return device::driveFromHandle(handle) ? kSequenceError : kParameterError;
    if (!j->startingOrRunning()) return kSequenceError;
    j->stopRequest.store(1, std::memory_order_release);
    return kOk;
}

const char* traceName(int32_t handle) {
    if (device::driveFromHandle(handle)) return device::driveTraceName(handle);
    // Keeps the returned pointer valid after the job is released, until this thread's next call.
    static thread_local std::string name;
    std::shared_ptr<Job> j = findJob(handle);
    name = j ? j->path : std::string("(NULL)");
    return name.c_str();
}

}  // namespace
}  // namespace ko::flow

using namespace ko;

extern "C" int32_t KoComoVa(KoDriveHandle job, int32_t* phase, int32_t* done, int32_t* total, int32_t* speed,
                            int32_t* bufferFill) {
    return frame::tracedCall([&] { return flow::status(job, phase, done, total, speed, bufferFill); },
                             [&](uint32_t seq, int32_t r) {
                                 frame::traceClose(seq, r, "KoComoVa ( x%04X %s, %d, %d, %d, %d, %d ) ",
                                                   uint32_t(job), flow::traceName(job), phase ? *phase : 0,
                                                   done ? *done : 0, total ? *total : 0, speed ? *speed : 0,
                                                   bufferFill ? *bufferFill : 0);
                             });
}

extern "C" int32_t KoStop(KoDriveHandle job) {
    return frame::tracedCall([&] { return flow::stop(job); },
                             [&](uint32_t seq, int32_t r) {
                                 frame::traceClose(seq, r, "KoStop ( x%04X %s ) ", uint32_t(job), flow::traceName(job));
                             });
}
