// The erase job: blanks a CD-RW or DVD-RW, formats a DVD+RW, overwrites a
// DVD-RAM with zeros. Where the erase is a run of writes a stop request ends
// it between two writes.
#include <miru/platform/thread.h>

#include <algorithm>
#include <array>
#include <vector>

#include "device/cdb.h"
#include "device/transport.h"
#include "disc/disc_info.h"
#include "disc/drive_access.h"
#include "flow/drive_job.h"
#include "frame/codes.h"
#include "frame/engine.h"
#include "frame/trace.h"
#include "kokit.h"

namespace ko::flow {
namespace {

using device::DriveRecord;

// Runs an erase in the background: the exported call checks that the inserted disc is known and
// rewritable, then hands a DriveJob to a thread. The thread picks the method by disc type and by
// the full flag, and turns the result code into the job's final state. Progress, phase and state
// reach the caller through atomics in the shared Job, while the drive record's own state is set
// only if the drive is still live.
constexpr uint32_t kEraseFull = 0x1;
constexpr int32_t kPhaseErasing = 1007;
constexpr uint32_t kZeroRun = 16;  // sectors per WRITE of the zero passes

// Zeros over `sectors` sectors from LBA 0, 16 at a time; 28 once stopped.
int32_t zeros(Job& job, DriveRecord& d, uint32_t sectors) {
    static const std::vector<uint8_t> empty(size_t(kZeroRun) * 2048, 0);
    for (uint32_t at = 0; at < sectors; at += kZeroRun) {
        if (job.stopRequested()) return kAborted;
        // The last run may be shorter: 40 sectors go out as 16, 16 and 8, all from the same 32 KiB
        // of zeros.
        const int32_t e = writeSectors(d, int32_t(at), std::min(kZeroRun, sectors - at), 2048, empty.data(), 10);
        if (e != kOk) return e;
        job.totalDone.store(at + kZeroRun, std::memory_order_release);
    }
    return kOk;
}


int32_t syncCache(DriveRecord& d) {
    const uint8_t c[10] = {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    return command(d, c, 10, device::kNoData, nullptr, 0, 150);
}

int32_t eraseDvdPlusRw(Job& job, DriveRecord& d, bool full) {
    uint8_t list[12] = {0x00, 0x82, 0, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0x98, 0, 0, 0};
    const uint8_t fu[6] = {0x04, 0x11, 0, 0, 0, 0};
    int32_t e = command(d, fu, 6, device::kDataOut, list, sizeof list, 50);
    if (e == kOk) e = device::waitForDrive(d, 180, d.jobFlags);
    if (e != kOk) return e;
    if (full) {
        // A full erase polls every 3 seconds for as long as the status stays 2, and writes its
        // zeros only afterwards.
        for (;;) {
            uint8_t status = 0;
            if ((e = backgroundFormatStatus(d, &status)) != kOk) return e;
            if (status != 2) break;
            miru::platform::sleepMs(3000);
        }
        if ((e = zeros(job, d, 1024)) != kOk) return e;
        return syncCache(d);
    }
    // The quick path does not wait for the background format. It overwrites the first 1024 sectors
    // (2 MiB), flushes them out of the drive's cache, and only then sends the close command.
    if ((e = zeros(job, d, 1024)) != kOk) return e;
    if ((e = syncCache(d)) != kOk) return e;
    const uint8_t close[10] = {0x5B, 0x01, 0x03, 0, 0, 0, 0, 0, 0, 0};
    if ((e = command(d, close, 10, device::kNoData, nullptr, 0, 60)) != kOk) return e;
    return device::waitForDrive(d, 180, d.jobFlags);
}

int32_t eraseBody(Job& job, DriveRecord& d) {
    const bool full = job.flags & kEraseFull;
    const uint32_t type = d.disc.type;
    device::setDriveSpeeds(d, disc::kSpeedMax, job.writeSpeed);
    if (disc::typeIn(type, disc::kDvdRam)) {
        uint32_t used = d.disc.blank == 1 ? d.disc.freeSectors : d.disc.trackTable[0].length;
        if (used == disc::kUnknown) used = 0;
        // Whole runs of 16: a remainder would stay unerased.
        const uint32_t sectors = full ? (used + kZeroRun - 1) / kZeroRun * kZeroRun : 64 * kZeroRun;
        // With 1000 used sectors a full erase writes 1008; a quick one writes 1024 whatever is in
        // use.
        return zeros(job, d, sectors);
    }
    if (disc::typeIn(type, disc::kDvdPlusRw)) return eraseDvdPlusRw(job, d, full);
    // Given the check in startErase, only CD-RW and DVD-RW get here. The second byte is 0x10 for a
    // full blank and 0x11 for a quick one; the 0x10 bit makes the drive answer at once, so the
    // real wait follows below.
    const uint8_t blank[12] = {0xA1, uint8_t(0x10 | (full ? 0 : 1)), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    int32_t e = command(d, blank, 12, device::kNoData, nullptr, 0, 180);
    if (e != kOk) return e;
    const uint32_t limit = !full ? 180 : disc::typeIn(type, disc::kDvdRw) ? 10800 : 4200;
    return device::waitForDrive(d, limit, d.jobFlags);
}

void eraseThread(DriveJob& dj) {
    Job& job = *dj.job;
    if (device::DriveRecord* live = liveDrive(dj)) live->jobState = kJobRunning;
    job.state.store(kJobRunning, std::memory_order_release);
    job.phase.store(kPhaseErasing, std::memory_order_release);
    const int32_t e = eraseBody(job, *dj.drive);
    const int32_t state = e == kOk ? kJobFinished : e == kAborted ? kJobStopped : kJobFailed;
    // Looked up again because the erase may have run for long. The cached disc data is dropped
    // even after a stop or failure, since the contents may already have changed.
    if (device::DriveRecord* live = liveDrive(dj)) {
        live->disc.forget();
        live->jobState = state;
    }
    if (frame::traceOn()) {
        const uint32_t seq = frame::traceOpen();
        frame::traceClose(seq, e, "Erase Thread terminated ( %s ) ", dj.drive->busName);
    }
    // A stop is no error: only a failed job passes its code on.
    finishJob(job, state, state == kJobFailed ? e : kOk);
}

int32_t startErase(int32_t handle, int32_t speed, uint32_t flags) {
    auto dj = std::make_unique<DriveJob>();
    int32_t e = prepareDriveJob(handle, JobKind::kErase, *dj);
    if (e != kOk) return e;
    const disc::DiscInfo& di = dj->drive->disc;
    // An unknown type is refused before the format check, which would have nothing to judge.
    if (!di.typeKnown()) return kSequenceError;
    if (!disc::typeIn(di.type, disc::kCdRw | disc::kDvdRw | disc::kDvdPlusRw | disc::kDvdRam)) return kInvalidDiscFormat;
    dj->job->flags = flags;
    dj->job->writeSpeed = speed;
    return launchDriveJob(std::move(dj), eraseThread);
}

}  // namespace
}  // namespace ko::flow

using namespace ko;

// The result covers the checks and the launch; how the erase itself ended is in the job's state.
extern "C" int32_t KoEraseDisc(KoDriveHandle drive, int32_t speed, uint32_t flags) {
    return frame::tracedCall([&] { return flow::startErase(drive, speed, flags); },
                             [&](uint32_t seq, int32_t r) {
                                 frame::traceClose(seq, r, "KoEraseDisc ( x%04X %s, %d, x%08X ) ", uint32_t(drive),
                                                   device::driveTraceName(drive), speed, flags);
                             });
}
