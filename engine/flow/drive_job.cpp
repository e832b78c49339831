/*
 * Sends commands to a drive on behalf of a job and carries that job from validation to a running
 * thread. prepareDriveJob fills a DriveJob, the caller may then adjust it, and launchDriveJob
 * hands it to a new thread that runs the given body. Commands return result codes that the sense
 * helpers pick apart, which is how writeSectors tells a busy drive from a real failure.
 */
#include "flow/drive_job.h"

#include <miru/platform/clock.h>
#include <miru/platform/thread.h>

#include <algorithm>

#include "device/transport.h"
#include "frame/codes.h"
#include "frame/engine.h"

namespace ko::flow {
namespace {

// The kernel's per-command limit on ATAPI pass-through: 64 audio sectors
// would already be 147 KiB.
constexpr uint32_t kMaxCommandBytes = 128 * 1024;
// Seconds: writeSectors multiplies it by 1000000000 to compare it with the nanosecond counter.
constexpr uint32_t kWriteTimeout = 160;

struct ThreadRecord {
    std::unique_ptr<DriveJob> dj;
    void (*body)(DriveJob&);
};

// Takes ownership of the record, so the DriveJob and its hold on the live drive record go when
// body returns.
void threadMain(void* arg) {
    std::unique_ptr<ThreadRecord> rec(static_cast<ThreadRecord*>(arg));
    rec->body(*rec->dj);
}

}  // namespace

int32_t command(device::DriveRecord& d, const uint8_t* cdb, uint32_t cdbLength, int32_t direction, void* buffer,
                uint32_t length, uint32_t timeout) {
    return device::sendCommand(d.busName, cdb, cdbLength, direction, buffer, length, timeout);
}

// A negative ascq matches every qualifier.
bool isSense(int32_t r, uint8_t key, uint8_t asc, int ascq) {
    return isScsiError(r) && scsiSenseKey(r) == key && scsiAsc(r) == asc && (ascq < 0 || scsiAscq(r) == ascq);
}

bool isNotReady(int32_t r) { return isSense(r, 2, 0x04); }

// The status is stored even when the command fails; info starts zeroed, so without returned data
// it reads 0.
int32_t backgroundFormatStatus(device::DriveRecord& d, uint8_t* status) {
    uint8_t info[34] = {};
    const uint8_t c[10] = {0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0};
    const int32_t e = command(d, c, 10, device::kDataIn, info, 34, 35);
    *status = info[7] & 0x03;
    return e;
}

int32_t writeSectors(device::DriveRecord& d, int32_t lba, uint32_t count, uint32_t bytes, const uint8_t* data,
                     uint32_t retryMs, uint32_t maxPerCommand) {
    // For 2352-byte sectors 131072 / 2352 gives 55 per command. The inner max avoids dividing by
    // zero, the outer one keeps the loop advancing.
    const uint32_t per = std::max<uint32_t>(1, std::min(kMaxCommandBytes / std::max<uint32_t>(bytes, 1), maxPerCommand));
    while (count > 0) {
        const uint32_t n = std::min(count, per);
        const uint8_t c[10] = {0x2A, 0, uint8_t(uint32_t(lba) >> 24), uint8_t(uint32_t(lba) >> 16),
                               uint8_t(uint32_t(lba) >> 8), uint8_t(lba), 0, uint8_t(n >> 8), uint8_t(n), 0};
        // Taken anew for each command, so the retry limit doesn't cover the whole call.
        const int64_t start = miru::platform::counter();
        int32_t r;
        for (;;) {
            r = command(d, c, 10, device::kDataOut, const_cast<uint8_t*>(data), n * bytes, kWriteTimeout);
            if (!isNotReady(r)) break;
            // A long write still in progress: the same command again shortly,
            // but never past the time the command itself may take.
            if (miru::platform::counter() - start > int64_t(kWriteTimeout) * 1000000000) break;
            miru::platform::sleepMs(retryMs);
        }
        // Earlier commands have already been written by then, and the caller isn't told how many.
        if (r != kOk) return r;
        lba += int32_t(n);
        count -= n;
        data += size_t(n) * bytes;
    }
    return kOk;
}

device::DriveRecord* liveDrive(DriveJob& dj) { return dj.live.get(); }

// A refused drive leaves `out` untouched.
int32_t prepareDriveJob(int32_t handle, JobKind kind, DriveJob& out) {
    device::DriveRecord* d = device::driveFromHandle(handle);
    if (!d || d->jobOnly) return kParameterError;
    if (device::driveBusy(*d)) return kDriveBusy;
    if (auto old = findJob(handle); old && old->startingOrRunning()) return kDriveBusy;
    out.job = std::make_shared<Job>();
    out.job->kind = kind;
    out.job->handle = handle;
    out.job->discType = d->disc.type;
    out.job->driveBufferKB = d->bufferKB;
    out.drive = std::make_unique<device::DriveRecord>(*d);
    out.live = device::sharedDriveFromHandle(handle);
    out.handle = handle;
    return kOk;
}

// The body must move the job's state off kJobStarting, or this call never returns.
int32_t launchDriveJob(std::unique_ptr<DriveJob> dj, void (*body)(DriveJob&)) {
    // Both are fetched before dj is moved away. The raw pointer is used after that only if the
    // start fails, while rec still owns the DriveJob.
    std::shared_ptr<Job> job = dj->job;
    device::DriveRecord* live = liveDrive(*dj);
    if (device::DriveRecord* d = live) {
        d->jobState = kJobStarting;
        d->jobFlags = job->flags;
    }
    registerJob(job);
    auto rec = std::make_unique<ThreadRecord>();
    rec->dj = std::move(dj);
    rec->body = body;
    if (frame::startJobThread(threadMain, rec.get()) != kOk) {
        // Stored before the state, so whoever sees kJobFailed also finds the error.
        job->error.store(kInternalError, std::memory_order_release);
        job->state.store(kJobFailed, std::memory_order_release);
        if (live) live->jobState = kJobFailed;
        return kInternalError;
    }
    // The thread owns the record now; freeing it here too would be a double delete.
    rec.release();
    while (job->state.load(std::memory_order_acquire) == kJobStarting) miru::platform::sleepMs(1);
    return kOk;
}

}  // namespace ko::flow
