// The DiscImage job: drains an input into a descriptor and per-track data
// files. The descriptor gets its CheckKey only after every file reached the
// disk, so an image that carries one is whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <miru/platform/errors.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "device/drive_record.h"
#include "disc/disc_info.h"
#include "flow/discimage_input.h"
#include "flow/input.h"
#include "flow/job.h"
#include "formats/unique_fd.h"
#include "frame/codes.h"
#include "frame/engine.h"
#include "frame/trace.h"

namespace ko::flow {
namespace {

constexpr uint32_t kNoSplit = formats::kDiscImageNoSplit;
constexpr uint64_t kWritebackBytes = 8u << 20;

int32_t fileError() { return miru::platform::resultFromErrno(errno); }

// Writes one track's sectors into its parts: a part is opened only when
// sectors follow, holds at most kPartSectors of them, and is on the disk
// before the next one starts.
class PartWriter {
public:
    PartWriter(const std::string& descriptor, uint32_t track, uint32_t bytesPerSector, bool split)
        : descriptor_(descriptor), track_(track), bps_(bytesPerSector), split_(split) {}

    int32_t write(const uint8_t* data, uint32_t sectors) {
        while (sectors > 0) {
            if (!fd_ || (split_ && inPart_ == kPartSectors)) {
                if (int32_t e = next(); e != kOk) return e;
            }
            const uint32_t n = split_ ? std::min(sectors, kPartSectors - inPart_) : sectors;
            const size_t bytes = size_t(n) * bps_;
            size_t done = 0;
            while (done < bytes) {
                const ssize_t w = ::write(fd_.get(), data + done, bytes - done);
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) return fileError();
                if (w == 0) return kDiskFull;
                done += size_t(w);
            }
            data += bytes;
            sectors -= n;
            inPart_ += n;
            kickWriteback(bytes);
        }
        return kOk;
    }
    int32_t zeros(uint32_t sectors, uint8_t* buffer, uint32_t bufferSectors) {
        std::memset(buffer, 0, size_t(bufferSectors) * bps_);
        while (sectors > 0) {
            const uint32_t n = std::min(sectors, bufferSectors);
            if (int32_t e = write(buffer, n); e != kOk) return e;
            sectors -= n;
        }
        return kOk;
    }
    int32_t close() {
        if (!fd_) return kOk;
        if (::fsync(fd_.get()) != 0) {
            const int32_t e = fileError();
            fd_.reset();
            return e;
        }
        return fd_.close() == 0 ? kOk : fileError();
    }

private:
    // Starts the disk writing every few MiB, so that the data reaches the
    // disk while the drive is still read and the part's final flush is short.
    void kickWriteback(size_t bytes) {
        pending_ += bytes;
        if (pending_ < kWritebackBytes) return;
        ::sync_file_range(fd_.get(), off_t(written_), off_t(pending_), SYNC_FILE_RANGE_WRITE);
        written_ += pending_;
        pending_ = 0;
    }

    int32_t next() {
        if (int32_t e = close(); e != kOk) return e;
        if (part_ >= uint32_t(kMaxParts)) return kNotSupported;  // no 27th letter
        const std::string p = partPath(descriptor_, track_, part_++);
        fd_ = formats::UniqueFd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
        if (!fd_) return fileError();
        inPart_ = 0;
        written_ = pending_ = 0;
        return kOk;
    }

    std::string descriptor_;
    uint32_t track_, bps_;
    bool split_;
    formats::UniqueFd fd_;
    uint32_t part_ = 0;
    uint32_t inPart_ = 0;
    uint64_t written_ = 0;  // bytes whose writing was started
    uint64_t pending_ = 0;  // bytes written since
};

struct JobThreadRecord {
    std::shared_ptr<Job> job;
};

// The job's work; returns the final state and sets `error`.
int32_t runJob(Job& job, int32_t& error) {
    Input& in = *job.input;
    const int32_t ff = waitFirstFill(in, job);
    if (ff == kAborted) return kJobStopped;
    if (ff != 0) {
        error = in.error.load(std::memory_order_acquire);
        if (error == kOk) error = kInternalError;
        return kJobFailed;
    }
    const uint32_t slotSectors = in.ring.slotSectors;
    // Only a padding track's zeros need memory of the job's own: the data is
    // written straight from the ring.
    SlotMemory zeros;
    const char* path = job.path.c_str();
    uint32_t type = in.type;
    if (type == kUnset) {
        type = formats::discImageDefaultType(in.sessions.empty() ? 0 : in.sessions[0].flags);
        if (in.kind == InputKind::kList) in.type = type;
    }
    const auto description = describeInput(in, type, in.ring.total.load(std::memory_order_acquire));
    if ((error = formats::writeDiscImageDescriptor(path, description)) != kOk) return kJobFailed;
    const bool split = !(job.flags & kNoSplit);
    uint32_t index = 0;
    for (size_t s = 0; s < in.sessions.size(); ++s) {
        const Session& ses = in.sessions[s];
        job.currentSession.store(uint32_t(s), std::memory_order_release);
        for (uint32_t t = ses.firstTrack; t < ses.firstTrack + ses.trackCount && t < in.tracks.size(); ++t) {
            const Track& tr = in.tracks[t];
            // Invisible and reserved tracks have no data files; a padding
            // track gets its zeros.
            if (tr.flags & (kTrackInvisible | kTrackReserved)) continue;
            job.currentTrack.store(t, std::memory_order_release);
            job.phase.store(int32_t(t + 1), std::memory_order_release);
            job.trackDone.store(0, std::memory_order_release);
            PartWriter parts(job.path, t + 1, tr.bytesPerSector, split);
            uint32_t done = 0;
            while (done < tr.dataLength) {
                const uint32_t want = std::min(slotSectors, tr.dataLength - done);
                LentSlot lent;
                int32_t e = lend(in, job, index, want, &lent);
                if (e != kOk) {
                    error = e;
                    return kJobFailed;
                }
                const uint32_t taken = lent.count;
                if (taken == 0) {
                    if (job.stopRequested()) return kJobStopped;
                    error = in.error.load(std::memory_order_acquire);
                    if (error == kOk) error = kInternalError;  // the input ended short
                    return kJobFailed;
                }
                if ((e = parts.write(lent.data, taken)) != kOk) {
                    error = e;
                    return kJobFailed;
                }
                if (!lent.intact()) {
                    error = kInternalError;
                    return kJobFailed;
                }
                index += taken;
                done += taken;
                consumed(in, job, taken);
                if (job.stopRequested()) return kJobStopped;
            }
            if (tr.length > done) {
                if (!zeros) zeros = allocateSlotMemory(size_t(slotSectors) * kMaxSectorBytes);
                if (!zeros) {
                    error = kNoMemory;
                    return kJobFailed;
                }
                if ((error = parts.zeros(tr.length - done, zeros.get(), slotSectors)) != kOk) return kJobFailed;
            }
            if ((error = parts.close()) != kOk) return kJobFailed;
        }
    }
    // Every part was flushed when it closed; the descriptor is flushed before
    // and after its CheckKey, so a CheckKey always means a whole image.
    if ((error = formats::signDiscImage(path)) != kOk) return kJobFailed;
    return kJobFinished;
}

void jobThread(void* arg) {
    std::unique_ptr<JobThreadRecord> rec(static_cast<JobThreadRecord*>(arg));
    Job& job = *rec->job;
    job.state.store(kJobRunning, std::memory_order_release);
    int32_t error = kOk;
    const int32_t state = runJob(job, error);
    finishJob(job, state, state == kJobFailed ? error : kOk);
    if (frame::traceOn()) {
        const uint32_t seq = frame::traceOpen();
        frame::traceClose(seq, job.error.load(), "DI Thread terminated ( %s ) ", job.path.c_str());
    }
}

int32_t startDiscImage(const char* path, int32_t* handle, uint32_t inputHandle, uint32_t flags) {
    std::shared_ptr<Input> in = findInput(inputHandle);
    if (!in) return kParameterError;
    if (!path || !path[0] || !handle) return kParameterError;
    // An image grown in place is a new area and the header that makes it
    // part of the disc's old file system: written anywhere but onto that
    // disc it is no image of anything. Refused before an old image goes.
    if (!in->sessions.empty() && (in->sessions[0].flags & kSessionInPlace)) return kNotSupported;
    // Any old image of the name goes; the descriptor is written anew, never
    // appended to an old one that could not be removed.
    if (int32_t e = formats::beginDiscImage(path); e != kOk) return e;
    int32_t e = kOk;
    auto job = std::shared_ptr<Job>(new (std::nothrow) Job);
    if (!job) return kNoMemory;
    job->kind = JobKind::kDiscImage;
    job->path = path;
    job->input = in;
    job->discType = in->type;
    job->flags = flags;
    if ((e = device::reserveJobHandle(&job->handle)) != kOk) return e;
    registerJob(job);
    attachJob(*in, job);
    auto rec = std::make_unique<JobThreadRecord>();
    rec->job = job;
    if (frame::startJobThread(jobThread, rec.get()) != kOk) {
        job->state.store(kJobFailed, std::memory_order_release);
        job->error.store(kInternalError, std::memory_order_release);
        return kInternalError;
    }
    rec.release();
    // Only a running job counts as a consumer: return once it does.
    while (job->state.load(std::memory_order_acquire) == kJobStarting) ::usleep(1000);
    *handle = job->handle;
    return kOk;
}

}  // namespace

void releaseDiscImageJob(int32_t handle) {
    unregisterJob(handle);
    device::releaseJobHandle(handle);
}

}  // namespace ko::flow

using namespace ko;

extern "C" int32_t KoDI(const char* path, KoDriveHandle* job, KoInputHandle input, uint32_t flags) {
    return frame::tracedCall([&] { return flow::startDiscImage(path, job, input, flags); },
                             [&](uint32_t seq, int32_t r) {
                                 frame::traceClose(seq, r, "KoDI (%s, *x%X, x%X, x%08X ) ", frame::traceText(path),
                                                   r == 0 && job ? uint32_t(*job) : 0u, input, flags);
                             });
}
