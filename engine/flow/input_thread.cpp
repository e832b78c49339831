// The input thread: it reads an input's tracks ahead of its jobs into the ring
// of slots, refilling in batches, and for a file-system input runs the
// generator, whose runs arrive through the hand-over sink.
#include <fcntl.h>
#include <unistd.h>

#include <miru/platform/errors.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <string>

#include "device/bus_table.h"
#include "device/drive_record.h"
#include "device/transport.h"
#include "disc/disc_info.h"
#include "flow/cdtext_packs.h"
#include "flow/discimage_input.h"
#include "flow/input.h"
#include "flow/job.h"
#include "flow/sector_reader.h"
#include "formats/unique_fd.h"
#include "formats/wav.h"
#include "frame/codes.h"
#include "frame/engine.h"
#include "frame/trace.h"

namespace ko::flow {
namespace {

// Sectors near a track's end that may be unreadable (run-out of a recorded
// track) and become zeros instead of failing the input.
constexpr uint32_t kRecoverySectors = 225;
// What one command to an ATAPI drive carries: the block queue's usual
// max_sectors_kb. Virtual recorders would take more, real drives do not.
constexpr uint32_t kDefaultCommandBytes = 128 * 1024;
constexpr uint32_t kConsumedWaitMs = 200;

using formats::UniqueFd;

int32_t fileError() { return miru::platform::resultFromErrno(errno); }

// The device service's virtual recorders sit at bus 100 and up and take
// commands of many MiB; real drives behind it keep their own address.
constexpr uint8_t kFirstVirtualBus = 100;
constexpr uint32_t kVirtualCommandBytes = 1024 * 1024;

// The bytes one read command may move for this drive.
uint32_t commandLimitBytes(int32_t drive) {
    uint32_t limit = kDefaultCommandBytes;
    device::DriveRecord* r = device::driveFromHandle(drive);
    if (!r) return limit;
    if (device::transportKind() == device::kWdm && r->bus != 0xFF && r->bus >= kFirstVirtualBus)
        return kVirtualCommandBytes;
    if (device::transportKind() != device::kSpti) return limit;
    std::string node;
    {
        device::TableLock lock(1000);
        if (!lock.held()) return limit;
        const int i = device::findBusEntry(r->busName);
        if (i >= 0) node = device::busEntry(i).device;
    }
    const size_t slash = node.rfind('/');
    if (slash == std::string::npos) return limit;
    std::ifstream f("/sys/block/" + node.substr(slash + 1) + "/queue/max_sectors_kb");
    uint32_t kb = 0;
    if (f >> kb && kb >= 2) limit = kb * 1024;
    return limit;
}

std::vector<std::shared_ptr<Job>> jobsOf(Input& in) {
    std::lock_guard lk(in.jobsMutex);
    return in.jobs;
}

// The smallest progress of the running consumers; false when none runs.
bool slowestConsumer(Input& in, uint32_t& m) {
    bool any = false;
    m = UINT32_MAX;
    for (auto& j : jobsOf(in)) {
        if (!j->running()) continue;
        any = true;
        m = std::min(m, j->totalDone.load(std::memory_order_acquire));
    }
    return any;
}

bool anyConsumerLeft(Input& in) {
    for (auto& j : jobsOf(in))
        if (j->startingOrRunning()) return true;
    return false;
}

void wakeConsumers(Input& in) {
    for (auto& j : jobsOf(in))
        if (j->running()) j->data.set();
}

// Publishes a filled slot: data first, then index and count, then the
// stream position that makes it visible to take.
void publish(Ring& ring, Slot& s, uint32_t first, uint32_t count, uint32_t producedAfter) {
    s.first.store(first, std::memory_order_release);
    s.count.store(count, std::memory_order_release);
    ring.produced.store(producedAfter, std::memory_order_release);
}

class Producer {
public:
    explicit Producer(Input& in) : in_(in), ring_(in.ring) {}
    ~Producer() { closeSource(); }

    void run();

private:
    bool haveData() const { return track_ < in_.tracks.size(); }
    // Moves to the next track that gives data, closing the finished one.
    void skipToData();
    // Reads the next chunk of the current track into slot s; 0 or the failure.
    int32_t readChunk(Slot& s, uint32_t& n);
    uint32_t chunkSize() const;
    int32_t readDrive(uint8_t* buf, uint32_t n, const Track& t);
    int32_t readDiscImage(uint8_t* buf, uint32_t& n, const Track& t);
    int32_t readRaw(uint8_t* buf, uint32_t n, const Track& t);
    int32_t readWav(uint8_t* buf, uint32_t n, const Track& t);
    int32_t readCallBack(uint8_t* buf, uint32_t n, const Track& t);
    void closeSource();
    int32_t openFile(const std::string& path);
    int32_t fail(int32_t code, const std::string& path);
    int32_t fillOne(uint32_t slotIndex);

    Input& in_;
    Ring& ring_;
    uint32_t track_ = 0;
    uint32_t done_ = 0;  // sectors of the current track produced
    bool firstFill_ = true;
    // Source state.
    int32_t reader_ = 0;
    int32_t nextLba_ = 0;
    bool readerFresh_ = false;
    uint32_t commandSectors_ = 0;
    UniqueFd fd_;
    uint32_t part_ = 0;
    bool callBackOpen_ = false;
    bool callBackEnded_ = false;
    std::string failPath_;
};

void Producer::closeSource() {
    if (reader_) readerClose(reader_);
    reader_ = 0;
    fd_.reset();
    part_ = 0;
    if (callBackOpen_ && track_ < in_.tracks.size()) {
        const Track& t = in_.tracks[track_];
        uint32_t delivered = 0;
        t.callBack(t.context, 3, nullptr, 0, &delivered);
    }
    callBackOpen_ = false;
    callBackEnded_ = false;
}

void Producer::skipToData() {
    while (haveData() && done_ >= in_.tracks[track_].dataLength) {
        closeSource();
        ++track_;
        done_ = 0;
    }
}

uint32_t Producer::chunkSize() const {
    const Track& t = in_.tracks[track_];
    uint32_t n = std::min(ring_.slotSectors, t.dataLength - done_);
    if (t.sourceKind == kSourceWav || t.sourceKind == kSourceCallBack) {
        if (in_.kind == InputKind::kList) {
            // 48 kHz stereo needs more source bytes than the slot holds as CD audio.
            const uint32_t fit = formats::sectorsFitting(t.sampleFormat, size_t(ring_.slotSectors) * kMaxSectorBytes);
            n = std::min(n, std::max<uint32_t>(fit, 1));
        }
    }
    return n;
}

int32_t Producer::fail(int32_t code, const std::string& path) {
    closeSource();
    in_.setFailure(code, path.c_str());
    return code;
}

int32_t Producer::readDrive(uint8_t* buf, uint32_t n, const Track& t) {
    if (!reader_) {
        int32_t e = readerOpen(&reader_, in_.drive, t.flags, in_.readSpeed, in_.flags);
        if (e != kOk) {
            reader_ = 0;
            return e;
        }
        nextLba_ = int32_t(t.start);
        readerFresh_ = true;
        const uint32_t bps = std::max<uint32_t>(readerSectorSize(reader_), 1);
        commandSectors_ = std::max<uint32_t>(commandLimitBytes(in_.drive) / bps, 1);
    }
    const uint32_t bps = t.bytesPerSector;
    if (readerFresh_ && firstFill_) {
        // A first lone read lets the drive spin up and seek; its data is read
        // again with the run, so a failure here loses nothing.
        readerRead(reader_, buf, nextLba_, 1);
    }
    readerFresh_ = false;
    int32_t e = kOk;
    for (uint32_t at = 0; at < n && e == kOk; at += commandSectors_) {
        const uint32_t run = std::min(commandSectors_, n - at);
        e = readerRead(reader_, buf + size_t(at) * bps, nextLba_ + int32_t(at), int32_t(run));
    }
    if (e != kOk && t.dataLength - done_ <= kRecoverySectors) {
        // The end of a recorded track may not read (run-out): sector by
        // sector, and what still fails is zeros.
        for (uint32_t i = 0; i < n; ++i) {
            uint8_t* p = buf + size_t(i) * bps;
            if (readerRead(reader_, p, nextLba_ + int32_t(i), 1) != kOk) std::memset(p, 0, bps);
        }
        e = kOk;
    }
    if (e != kOk) return e;
    nextLba_ += int32_t(n);
    return kOk;
}

int32_t Producer::readDiscImage(uint8_t* buf, uint32_t& n, const Track& t) {
    const uint32_t bps = t.bytesPerSector;
    const size_t want = size_t(n) * bps;
    size_t got = 0;
    while (got < want) {
        if (!fd_) {
            if (part_ >= uint32_t(kMaxParts)) break;
            failPath_ = partPath(in_.diPath, track_ + 1, part_);
            if (int32_t e = openFile(failPath_); e != kOk) return e;
        }
        const ssize_t r = ::read(fd_.get(), buf + got, want - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fileError();
        if (r == 0) {
            // This part is done: the run goes on in the next letter, but only
            // within the same chunk when it ended on a whole sector.
            fd_.reset();
            ++part_;
            if (got > 0) break;
            continue;
        }
        got += size_t(r);
    }
    if (got % bps != 0) return kFileFormatError;
    if (got == 0) return kInvalidDiscFormat;  // the parts end before the track
    n = uint32_t(got / bps);
    failPath_.clear();
    return kOk;
}

// Opens the current source file once, for reading front to back.
int32_t Producer::openFile(const std::string& path) {
    if (fd_) return kOk;
    fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd_) return fileError();
    ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return kOk;
}

int32_t Producer::readRaw(uint8_t* buf, uint32_t n, const Track& t) {
    if (int32_t e = openFile(t.path); e != kOk) return e;
    const uint32_t bps = t.bytesPerSector;
    const uint64_t offset = (t.firstSector + done_) * bps;
    const size_t want = size_t(n) * bps;
    size_t got = 0;
    while (got < want) {
        const ssize_t r = ::pread(fd_.get(), buf + got, want - got, off_t(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fileError();
        if (r == 0) break;  // a short file leaves zeros
        got += size_t(r);
    }
    return kOk;
}

int32_t Producer::readWav(uint8_t* buf, uint32_t n, const Track& t) {
    if (int32_t e = openFile(t.path); e != kOk) return e;
    const uint64_t sector = t.firstSector + done_;
    const uint64_t before = formats::sourceBytes(t.sampleFormat, 0, uint32_t(std::min<uint64_t>(sector, UINT32_MAX)));
    const uint64_t want = formats::sourceBytes(t.sampleFormat, sector, n);
    // Only the data chunk is audio: what lies after it (other chunks, or the
    // padding sectors after the samples) reads as silence.
    const uint64_t avail = t.wavDataBytes > before ? t.wavDataBytes - before : 0;
    const size_t toRead = size_t(std::min(want, avail));
    size_t got = 0;
    while (got < toRead) {
        const ssize_t r = ::pread(fd_.get(), buf + got, toRead - got, off_t(t.wavDataOffset + before + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fileError();
        if (r == 0) break;
        got += size_t(r);
    }
    return formats::convertToCdAudio(t.sampleFormat, {buf, size_t(ring_.slotSectors) * kMaxSectorBytes}, sector, n, got);
}

int32_t Producer::readCallBack(uint8_t* buf, uint32_t n, const Track& t) {
    if (!callBackOpen_) {
        uint32_t delivered = 0;
        if (int32_t e = t.callBack(t.context, 1, nullptr, 0, &delivered); e != kOk) return e;
        callBackOpen_ = true;
    }
    const uint64_t sector = t.firstSector + done_;
    const size_t want = size_t(formats::sourceBytes(t.sampleFormat, sector, n));
    size_t got = 0;
    while (got < want && !callBackEnded_) {
        uint32_t delivered = 0;
        const uint32_t ask = uint32_t(std::min<size_t>(want - got, UINT32_MAX));
        if (int32_t e = t.callBack(t.context, 2, buf + got, ask, &delivered); e != kOk) return e;
        if (delivered > ask) return kParameterError;
        // Nothing delivered: the source has ended; silence follows, and the
        // callback is not asked again for this track.
        if (delivered == 0) {
            callBackEnded_ = true;
            break;
        }
        got += delivered;
    }
    return formats::convertToCdAudio(t.sampleFormat, {buf, size_t(ring_.slotSectors) * kMaxSectorBytes}, sector, n, got);
}

int32_t Producer::readChunk(Slot& s, uint32_t& n) {
    const Track& t = in_.tracks[track_];
    n = chunkSize();
    std::memset(s.data.get(), 0, size_t(ring_.slotSectors) * kMaxSectorBytes);
    int32_t e = kOk;
    failPath_.clear();
    switch (in_.kind) {
        case InputKind::kDrive: e = readDrive(s.data.get(), n, t); break;
        case InputKind::kDiscImage: e = readDiscImage(s.data.get(), n, t); break;
        case InputKind::kList:
            if (t.sourceKind == kSourceRaw) {
                failPath_ = t.path;
                e = readRaw(s.data.get(), n, t);
            } else if (t.sourceKind == kSourceWav) {
                failPath_ = t.path;
                e = readWav(s.data.get(), n, t);
            } else {
                e = readCallBack(s.data.get(), n, t);
            }
            break;
        default: e = kSequenceError; break;
    }
    if (e != kOk) return fail(e, failPath_);
    return kOk;
}

// Reads the next chunk into slot i and publishes it.
int32_t Producer::fillOne(uint32_t i) {
    Slot& s = ring_.slots[i];
    s.count.store(0, std::memory_order_release);
    uint32_t n = 0;
    if (int32_t e = readChunk(s, n); e != kOk) return e;
    const uint32_t first = ring_.produced.load(std::memory_order_relaxed);
    done_ += n;
    publish(ring_, s, first, n, first + n);
    return kOk;
}

void Producer::run() {
    // First fill: every slot once, unless the data ends first or nobody waits.
    uint32_t filled = 0;
    skipToData();
    while (filled < ring_.slotCount && haveData()) {
        if (!anyConsumerLeft(in_)) break;
        if (fillOne(filled) != kOk) return;
        ++filled;
        skipToData();
    }
    firstFill_ = false;
    ring_.refill = filled % ring_.slotCount;
    ring_.oldest.store(ring_.slots[ring_.refill].first.load(std::memory_order_relaxed), std::memory_order_release);
    if (filled < ring_.slotCount) ring_.oldest.store(0, std::memory_order_release);
    ring_.firstFill.set();
    wakeConsumers(in_);
    // Steady state: refill in batches once the slowest consumer has used
    // more than an eighth of what is held.
    while (haveData()) {
        ring_.consumed.wait(kConsumedWaitMs);
        ring_.consumed.reset();
        uint32_t m = 0;
        if (!slowestConsumer(in_, m)) return;
        const uint32_t oldest = ring_.oldest.load(std::memory_order_relaxed);
        const uint32_t produced = ring_.produced.load(std::memory_order_relaxed);
        if (m - oldest <= (produced - oldest) / 8) continue;
        bool any = false;
        while (haveData()) {
            Slot& s = ring_.slots[ring_.refill];
            if (s.count.load(std::memory_order_relaxed) != 0 && s.first.load(std::memory_order_relaxed) >= m) break;
            if (fillOne(ring_.refill) != kOk) return;
            any = true;
            ring_.refill = (ring_.refill + 1) % ring_.slotCount;
            ring_.oldest.store(ring_.slots[ring_.refill].first.load(std::memory_order_relaxed),
                               std::memory_order_release);
            wakeConsumers(in_);
            skipToData();
        }
        if (!any) continue;
    }
}

// ---- Hand over ---------------------------------------------------------------

class RingSink final : public HandOverSink {
public:
    RingSink(Input& in, uint32_t last) : in_(in), ring_(in.ring), last_(last) {}
    uint32_t slotSectors() const override { return ring_.slotSectors; }
    uint32_t sectorBytes() const override { return in_.tracks[0].bytesPerSector; }
    uint8_t* claimSlot(int32_t* result) override {
        uint32_t m = 0;
        if (!slowestConsumer(in_, m)) return refuse(result, kAborted);
        if (claimed_) return claimed_->data.get();
        if (ring_.prefill < ring_.slotCount && !ring_.firstFill.isSet()) {
            prefilling_ = true;
            claimed_ = &ring_.slots[ring_.prefill];
            return claimed_->data.get();
        }
        if (!ring_.firstFill.isSet()) ring_.firstFill.set();
        for (;;) {
            Slot& s = ring_.slots[ring_.refill];
            if (s.count.load(std::memory_order_relaxed) == 0 || s.first.load(std::memory_order_relaxed) < m) break;
            ring_.consumed.wait(kConsumedWaitMs);
            ring_.consumed.reset();
            if (!slowestConsumer(in_, m)) return refuse(result, kAborted);
        }
        // Taken out of the stream before the generator writes into it.
        Slot& s = ring_.slots[ring_.refill];
        s.count.store(0, std::memory_order_release);
        prefilling_ = false;
        claimed_ = &s;
        return s.data.get();
    }
    int32_t publishSlot(uint32_t first, uint32_t count) override {
        if (count == 0) return kOk;
        if (count > ring_.slotSectors || !claimed_) return kParameterError;
        Slot& s = *claimed_;
        claimed_ = nullptr;
        if (prefilling_) {
            ++ring_.prefill;
            publish(ring_, s, first, count, first + count);
            if (ring_.prefill == ring_.slotCount || first + count >= last_) {
                ring_.refill = ring_.prefill % ring_.slotCount;
                ring_.firstFill.set();
            }
            return kOk;
        }
        ring_.refill = (ring_.refill + 1) % ring_.slotCount;
        publish(ring_, s, first, count, first + count);
        ring_.oldest.store(ring_.slots[ring_.refill].first.load(std::memory_order_relaxed), std::memory_order_release);
        wakeConsumers(in_);
        return kOk;
    }

private:
    static uint8_t* refuse(int32_t* result, int32_t code) {
        if (result) *result = code;
        return nullptr;
    }

    Input& in_;
    Ring& ring_;
    uint32_t last_;
    Slot* claimed_ = nullptr;
    bool prefilling_ = false;
};

struct ThreadRecord {
    std::shared_ptr<Input> input;
};

void inputThread(void* arg) {
    std::unique_ptr<ThreadRecord> rec(static_cast<ThreadRecord*>(arg));
    Input& in = *rec->input;
    int32_t result = kOk;
    if (in.kind == InputKind::kFileSystem) {
        const Track& t = in.tracks[0];
        RingSink sink(in, t.dataLength);
        char path[kFailingPathSize] = {};
        result = in.generator->run(sink, path, sizeof path);
        if (result == kAborted) result = kOk;
        if (result != kOk) in.setFailure(result, path);
    } else {
        Producer p(in);
        p.run();
        result = in.error.load(std::memory_order_acquire);
    }
    in.state.store(result == kOk ? kFinished : kFailed, std::memory_order_release);
    in.ring.firstFill.set();
    wakeConsumers(in);
    if (frame::traceOn()) {
        const uint32_t seq = frame::traceOpen();
        frame::traceClose(seq, result == kOk ? 1002 : 1004, "Input Thread terminated ( ) ");
    }
    in.threadRunning.store(false, std::memory_order_release);
}

}  // namespace

SlotMemory allocateSlotMemory(size_t bytes) {
    return SlotMemory(static_cast<uint8_t*>(
        ::operator new[](bytes, std::align_val_t(SlotMemoryFree::kSlotAlignment), std::nothrow)));
}

namespace {

// ---- Start, end, close, status -------------------------------------------

bool jobTargetsDvdPlusRDl(Input& in) {
    for (auto& j : jobsOf(in))
        if (j->startingOrRunning() && j->discType != kUnset && (j->discType & disc::kDvdPlusRDl)) return true;
    return false;
}

bool anyJobDvd(Input& in) {
    for (auto& j : jobsOf(in))
        if (disc::typeIn(j->discType, disc::kDvdTypes)) return true;
    return false;
}

// Sectors each track supplies. Track At Once tracks read from a disc end in
// run-out (and an audio track in the next one's pregap) that the recorder
// writes itself, and that a drive may not even read. Tracks of a list are the
// files' own lengths, and a DiscImage holds every sector of its tracks (an
// audio compilation's image is Track At Once too): every sample is kept.
void computeDataLengths(Input& in) {
    const bool cut = !anyJobDvd(in) && in.kind == InputKind::kDrive;
    uint64_t total = 0;
    for (size_t i = 0; i < in.tracks.size(); ++i) {
        Track& t = in.tracks[i];
        t.dataLength = t.length;
        if (!t.producesData()) {
            t.dataLength = 0;
            continue;
        }
        const Session* s = in.sessionOf(uint32_t(i));
        if (cut && s && (s->flags & kSessionTao) && !(s->flags & kSessionRaw)) {
            uint32_t cutBy = 2;
            const bool lastOfSession = i + 1 >= size_t(s->firstTrack + s->trackCount) || i + 1 >= in.tracks.size();
            if ((t.flags & kTrackAudio) && !(t.flags & (kTrackMode1 | kTrackMode2)) && !lastOfSession &&
                in.tracks[i + 1].pregap > 0)
                cutBy += uint32_t(in.tracks[i + 1].pregap);
            t.dataLength = t.length > cutBy ? t.length - cutBy : 0;
        }
        total += t.dataLength;
    }
    in.ring.total.store(uint32_t(std::min<uint64_t>(total, UINT32_MAX)), std::memory_order_release);
}

// Ends a start that could not run so that nobody waits for its first fill.
int32_t startFailed(Input& in, int32_t code) {
    in.ring.slots.reset();
    in.ring.slotCount = 0;
    in.setFailure(code, nullptr);
    in.state.store(kFailed, std::memory_order_release);
    in.ring.firstFill.set();
    return code;
}

int32_t inputStart(uint32_t handle, uint32_t parameter) {
    std::shared_ptr<Input> in = findInput(handle);
    if (!in) return kParameterError;
    if (in->threadRunning.load(std::memory_order_acquire) || in->started.load(std::memory_order_acquire))
        return kSequenceError;
    Ring& ring = in->ring;
    ring.firstFill.reset();
    ring.consumed.reset();
    uint32_t slotSectors = std::max<uint32_t>(parameter >> 16, 16);
    if (jobTargetsDvdPlusRDl(*in)) slotSectors = 16;
    const uint64_t mib = parameter & 0xFFFF;
    if (mib < 1) return startFailed(*in, kParameterError);
    const uint64_t slots = mib * 1048576 / (uint64_t(slotSectors) * 2048);
    if (slots > 4096 || slots < 16) return startFailed(*in, kParameterError);
    if (in->kind == InputKind::kFileSystem && !in->generator) return startFailed(*in, kSequenceError);
    if (in->kind != InputKind::kList && in->kind != InputKind::kDiscImage && in->kind != InputKind::kDrive &&
        in->kind != InputKind::kFileSystem)
        return startFailed(*in, kSequenceError);
    ring.slotSectors = slotSectors;
    ring.slotCount = uint32_t(slots);
    ring.slots.reset(new (std::nothrow) Slot[slots]);
    if (!ring.slots) return startFailed(*in, kNoMemory);
    for (uint32_t i = 0; i < ring.slotCount; ++i) {
        ring.slots[i].data = allocateSlotMemory(size_t(slotSectors) * kMaxSectorBytes);
        if (!ring.slots[i].data) return startFailed(*in, kNoMemory);
    }
    ring.refill = 0;
    ring.prefill = 0;
    if (const int32_t e = buildInputCdTextPacks(*in); e != kOk) return startFailed(*in, e);
    if (in->kind == InputKind::kFileSystem && in->generator->inPlaceStart() != 0) in->sessions[0].flags |= kSessionInPlace;
    computeDataLengths(*in);
    ring.produced.store(0, std::memory_order_release);
    ring.oldest.store(0, std::memory_order_release);
    in->setFailure(kOk, nullptr);
    in->started.store(true, std::memory_order_release);
    in->state.store(kProducing, std::memory_order_release);
    in->threadRunning.store(true, std::memory_order_release);
    auto rec = std::make_unique<ThreadRecord>();
    rec->input = in;
    if (frame::startInputThread(inputThread, rec.get()) != kOk) {
        in->threadRunning.store(false, std::memory_order_release);
        in->started.store(false, std::memory_order_release);
        return startFailed(*in, kInternalError);
    }
    rec.release();  // the thread owns it now
    // The start succeeded: a source that fails at once is the thread's
    // failure, reported by KoInputComoVa, not this call's.
    return kOk;
}

// An input thread that has published its final state only has its last
// steps left (waking consumers, its trace line): a caller that saw the state
// through KoInputComoVa may end the input, so those steps are waited for.
// So is a thread whose consumers have all ended: a caller that saw its job
// finish ends the input next, while the thread may still be closing its
// source (a decoder) or be about to notice that nobody takes from it.
bool threadGone(Input& in) {
    for (int i = 0; i < 5000 && in.threadRunning.load(std::memory_order_acquire); ++i) {
        const int32_t s = in.state.load(std::memory_order_acquire);
        if (s != kFinished && s != kFailed && anyConsumerLeft(in)) return false;
        ::usleep(1000);
    }
    return !in.threadRunning.load(std::memory_order_acquire);
}

int32_t inputEnd(uint32_t handle) {
    std::shared_ptr<Input> in = findInput(handle);
    if (!in) return kParameterError;
    if (!threadGone(*in)) return kSequenceError;
    for (auto& j : jobsOf(*in))
        if (j->startingOrRunning()) return kSequenceError;
    in->ring.firstFill.reset();
    in->ring.consumed.reset();
    in->ring.slots.reset();
    in->ring.slotCount = 0;
    in->started.store(false, std::memory_order_release);
    in->state.store(kOpened, std::memory_order_release);
    return kOk;
}

int32_t inputClose(uint32_t handle) {
    std::shared_ptr<Input> in = findInput(handle);
    if (!in) return kParameterError;
    if (!threadGone(*in)) return kSequenceError;
    auto jobs = jobsOf(*in);
    for (auto& j : jobs)
        if (j->startingOrRunning()) j->stopRequest.store(1, std::memory_order_release);
    for (;;) {
        bool busy = false;
        for (auto& j : jobs) busy = busy || j->startingOrRunning();
        if (!busy) break;
        ::usleep(50000);
    }
    for (auto& j : jobs)
        if (j->kind == JobKind::kDiscImage) releaseDiscImageJob(j->handle);
    {
        // A finished job still points at its input: the generator, which holds
        // its volume open, goes with the close, so KoFSEnd works after a
        // recording. Under the lock KoRecord asks the generator in.
        std::lock_guard lk(in->jobsMutex);
        in->jobs.clear();
        in->generator.reset();
    }
    removeInput(handle);
    return kOk;
}

int32_t inputStatus(uint32_t handle, int32_t* oldest, int32_t* produced, char* path) {
    std::shared_ptr<Input> in = findInput(handle);
    if (path) path[0] = 0;
    if (!in) return kParameterError;
    if (oldest) *oldest = int32_t(in->ring.oldest.load(std::memory_order_acquire));
    if (produced) *produced = int32_t(in->ring.produced.load(std::memory_order_acquire));
    switch (in->state.load(std::memory_order_acquire)) {
        case kFinished: return kOk;
        case kFailed: {
            if (path) {
                std::lock_guard lk(in->pathMutex);
                std::memcpy(path, in->failingPath, kFailingPathSize);
            }
            return in->error.load(std::memory_order_acquire);
        }
        default: return kRunning;
    }
}

}  // namespace
}  // namespace ko::flow

using namespace ko;

extern "C" int32_t KoInputStart(KoInputHandle input, uint32_t bufferParameter) {
    return frame::tracedCall([&] { return flow::inputStart(input, bufferParameter); },
                             [&](uint32_t seq, int32_t r) {
                                 frame::traceClose(seq, r, "KoInputStart ( x%X, %d ) ", input, int32_t(bufferParameter));
                             });
}

extern "C" int32_t KoInputEnd(KoInputHandle input) {
    return frame::tracedCall([&] { return flow::inputEnd(input); },
                             [&](uint32_t seq, int32_t r) { frame::traceClose(seq, r, "KoInputEnd ( x%X ) ", input); });
}

extern "C" int32_t KoInputClose(KoInputHandle input) {
    return frame::tracedCall([&] { return flow::inputClose(input); },
                             [&](uint32_t seq, int32_t r) { frame::traceClose(seq, r, "KoInputClose ( x%X ) ", input); });
}

extern "C" int32_t KoInputComoVa(KoInputHandle input, int32_t* oldest, int32_t* produced, char* failingPath) {
    return frame::tracedCall([&] { return flow::inputStatus(input, oldest, produced, failingPath); },
                             [&](uint32_t seq, int32_t r) {
                                 frame::traceClose(seq, r, "KoInputComoVa ( x%04X, %d, %d, %s ) ", input,
                                                   oldest ? *oldest : 0, produced ? *produced : 0,
                                                   failingPath ? failingPath : "(NULL)");
                             });
}
