// Writing CD audio to WAV files: KoWAVWriteOpen, KoWAVWrite, KoWAVWriteClose.
//
// The samples go to a temporary file beside the target ("~Ko" ... ".tmp"),
// which is renamed over the target once its header and INFO list are
// complete. So the target never holds a partial file, a failed write leaves
// whatever was there before, and a failed write or close removes the
// temporary file.
#include <fcntl.h>
#include <miru/platform/errors.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "formats/unique_fd.h"
#include "formats/wav.h"
#include "frame/codes.h"
#include "frame/engine.h"
#include "frame/trace.h"
#include "kokit.h"

namespace ko::formats {
namespace {

// Each open file is a Writer, shared through a process-wide table of 32 slots and found again by
// its numeric handle. Opening puts down a header for zero samples, each write appends at the
// offset given by the running byte count, and a close patches the sizes, adds the texts after the
// samples, then syncs, closes and renames. The table lock guards slots, handles and the
// generation, while each writer's own lock serialises writing, closing and the engine stop. A
// close takes the table lock while it holds the writer's lock, so no code may wait for a writer's
// lock while holding the table lock.
constexpr uint32_t kWriterMark = 0xBABACC10;
// The limit is in bytes for each text, without the closing zero: 2048 bytes pass and 2049 are
// refused. The largest INFO list is therefore 12 + 2 * (8 + 2049) = 4126 bytes.
constexpr size_t kMaxText = 2048;
// 12 bytes of RIFF and WAVE, 24 of fmt chunk, 12 of fact chunk and the 8-byte data chunk header.
// The samples start here, so header(), writeSamples() and finish() all depend on this value.
constexpr uint32_t kHeaderBytes = 56;
// RIFF size = data bytes + 48 must fit in 32 bits.
constexpr uint64_t kMaxDataBytes = UINT32_MAX - (kHeaderBytes - 8);
constexpr size_t kWriterSlots = 32;

// Stores byte by byte, because WAV fields are little-endian whatever the byte order of the host.
void putLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
void putLe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// Call this directly after the failing system call, before anything else can overwrite errno.
int32_t errnoResult() {
    return miru::platform::resultFromErrno(errno);
}

// Loops because pwrite may accept only part of the buffer. The position is explicit, so the
// descriptor's own offset plays no part and finish() can patch the header without seeking. On
// failure, some of the bytes may already be in the file.
int32_t writeAllAt(int fd, const uint8_t* p, size_t n, uint64_t pos) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(pos));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return errnoResult();
        // No progress without an error would otherwise loop forever, so it counts as a full disk.
        if (w == 0) return kDiskFull;
        p += w;
        n -= size_t(w);
        pos += uint64_t(w);
    }
    return kOk;
}

// Builds the whole header for 16-bit stereo at the CD rate. For 2352 data bytes the RIFF size is
// 2400, the fact chunk says 588 stereo frames and the data size is 2352. The RIFF size ends with
// the samples, so an INFO list written after them lies outside the RIFF chunk.
std::array<uint8_t, kHeaderBytes> header(uint64_t dataBytes) {
    std::array<uint8_t, kHeaderBytes> h{};
    uint8_t* p = h.data();
    std::memcpy(p, "RIFF", 4);
    putLe32(p + 4, static_cast<uint32_t>(dataBytes + 48));
    std::memcpy(p + 8, "WAVEfmt ", 8);
    putLe32(p + 16, 16);
    putLe16(p + 20, 1);  // PCM
    putLe16(p + 22, 2);
    putLe32(p + 24, kCdRate);
    putLe32(p + 28, kCdRate * 4);
    putLe16(p + 32, 4);
    putLe16(p + 34, 16);
    std::memcpy(p + 36, "fact", 4);
    putLe32(p + 40, 4);
    putLe32(p + 44, static_cast<uint32_t>(dataBytes / 4));
    std::memcpy(p + 48, "data", 4);
    putLe32(p + 52, static_cast<uint32_t>(dataBytes));
    return h;
}

// "LIST" size "INFO", then "INAM" and "IART" sub-chunks with their zero bytes
// and no padding; empty when there is neither text.
std::vector<uint8_t> infoList(const std::string& title, const std::string& artist) {
    std::vector<uint8_t> out;
    if (title.empty() && artist.empty()) return out;
    auto add = [&out](const char* id, const std::string& text) {
        if (text.empty()) return;
        uint8_t h[8];
        std::memcpy(h, id, 4);
        // The stored size counts the closing zero but not the 8 header bytes: the text "Ab" gives
        // size 3 and takes 11 bytes in all.
        putLe32(h + 4, static_cast<uint32_t>(text.size() + 1));
        out.insert(out.end(), h, h + 8);
        out.insert(out.end(), text.begin(), text.end());
        out.push_back(0);
    };
    // Room for the list header comes first; its size field is filled in below, once the sub-chunks
    // are known.
    out.resize(12);
    std::memcpy(out.data(), "LIST", 4);
    std::memcpy(out.data() + 8, "INFO", 4);
    add("INAM", title);
    add("IART", artist);
    // The LIST size leaves out its own id and size field. With title "Ab" and artist "X" the
    // buffer holds 12 + 11 + 10 = 33 bytes, so 25 is stored.
    putLe32(out.data() + 4, static_cast<uint32_t>(out.size() - 8));
    return out;
}

// The path and the texts are set before the writer enters the table and stay unchanged after that.
// The descriptor, tempPath, dataBytes, error and closed change under the lock once the writer is
// shared. A non-empty tempPath means there is an unfinished file that must be either renamed or
// removed.
struct Writer {
    uint32_t mark = kWriterMark;
    std::mutex lock;
    UniqueFd fd;
    std::string path;
    std::string tempPath;
    std::string title;
    std::string artist;
    uint64_t dataBytes = 0;
    int32_t error = kOk;  // the failure that removed the file
    bool closed = false;  // freed by KoWAVWriteClose

    // Drops the partial file after a failure.
    void discard(int32_t why) {
        // Clearing tempPath makes a repeated call harmless: it does not unlink again a name that
        // another writer may have taken by then.
        fd.reset();
        if (!tempPath.empty()) ::unlink(tempPath.c_str());
        tempPath.clear();
        error = why;
    }
};

// Live writers. A handle is (generation << 6) | slot, so a handle of a closed
// writer does not find the writer that reuses its slot.
struct WriterTable {
    std::mutex lock;
    std::array<std::shared_ptr<Writer>, kWriterSlots> slots;
    // Holds the full handle of each occupied slot, and zero for a free one.
    std::array<uint32_t, kWriterSlots> handles{};
    uint32_t generation = 0;
};
// The slot number has to fit in the low six bits of a handle.
static_assert(kWriterSlots <= 64);

WriterTable& table() {
    static WriterTable t;
    return t;
}

// Returns a shared pointer, so the writer stays alive for the caller even if another thread
// releases the slot meanwhile. Handle 129, for example, is generation 2 in slot 1; it is found
// only while slot 1 still stores exactly 129. The caller must still check closed after taking the
// writer's lock.
std::shared_ptr<Writer> find(uint32_t handle) {
    WriterTable& t = table();
    const size_t slot = handle & 63;
    std::lock_guard g(t.lock);
    if (handle == 0 || slot >= kWriterSlots || t.handles[slot] != handle) return nullptr;
    const std::shared_ptr<Writer>& w = t.slots[slot];
    return w && w->mark == kWriterMark ? w : nullptr;
}

void release(uint32_t handle) {
    WriterTable& t = table();
    const size_t slot = handle & 63;
    std::lock_guard g(t.lock);
    // Comparing the whole handle keeps a late release from dropping a newer writer in the same
    // slot.
    if (slot < kWriterSlots && t.handles[slot] == handle) {
        t.slots[slot].reset();
        t.handles[slot] = 0;
    }
}

// KoTerminate ends every writer still open: its unfinished file is removed
// and its handle no longer answers.
void discardAllWriters() {
    // The writers are moved out first and ended after the table lock is gone. Taking their locks
    // inside it could deadlock with closeWriter(), which holds a writer's lock when it calls
    // release().
    std::array<std::shared_ptr<Writer>, kWriterSlots> live;
    {
        WriterTable& t = table();
        std::lock_guard g(t.lock);
        for (size_t slot = 0; slot < kWriterSlots; ++slot) {
            live[slot] = std::move(t.slots[slot]);
            t.slots[slot].reset();
            t.handles[slot] = 0;
        }
    }
    for (const std::shared_ptr<Writer>& w : live) {
        if (!w) continue;
        // Waits for a write or close already under way. If that close has completed, tempPath is
        // empty and discard() leaves the finished target alone. A thread that found the writer
        // earlier but locks it later sees closed and gets kSequenceError.
        std::lock_guard g(w->lock);
        w->discard(kSequenceError);
        w->closed = true;
    }
}

// A new, unused name beside path; the file is created exclusively.
int32_t createTemp(Writer& w) {
    // The temporary file goes in the target's own directory, because rename cannot cross file
    // systems. "a.wav" gives ".", "/a.wav" gives "/" and "/m/a.wav" gives "/m".
    const size_t cut = w.path.rfind('/');
    const std::string dir = cut == std::string::npos ? std::string(".")
                            : cut == 0               ? std::string("/")
                                                     : w.path.substr(0, cut);
    static std::atomic<uint32_t> counter{0};
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    uint32_t seed = uint32_t(ts.tv_nsec) ^ (uint32_t(::getpid()) << 12);
    for (int attempt = 0; attempt < 64; ++attempt) {
        // The multiplier is odd, so within the 24 bits kept, successive counter values give
        // different names for the same seed. The time and process id make a clash between
        // processes less likely.
        const uint32_t n = (seed + counter.fetch_add(1) * 2654435761u) & 0xFFFFFF;
        char name[32];
        std::snprintf(name, sizeof name, "/~Ko%06X.tmp", n);
        std::string candidate = dir + name;
        const int fd =
            ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd >= 0) {
            w.fd = UniqueFd(fd);
            w.tempPath = std::move(candidate);
            return kOk;
        }
        // Only a name that is already taken is worth another try; a missing directory or a refused
        // permission would fail the same way each time.
        if (errno != EEXIST) return errnoResult();
    }
    return kFileExists;
}

// On success the handle is non-zero; on every failure it is zero, provided the pointer to it was
// given.
int32_t openWriter(uint32_t* handle, const char* path, const char* title, const char* artist) {
    if (!handle) return kParameterError;
    *handle = 0;
    if (!path || !*path) return kParameterError;
    if ((title && std::strlen(title) > kMaxText) || (artist && std::strlen(artist) > kMaxText))
        return kParameterError;

    std::shared_ptr<Writer> w;
    try {
        // The strings are copied, so the caller's buffers are not needed after the open.
        w = std::make_shared<Writer>();
        w->path = path;
        w->title = title ? title : "";
        w->artist = artist ? artist : "";
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }

    struct stat st {};
    // Renaming onto a directory would fail only at the close, after all samples were written. A
    // stat that fails is ignored, since the target usually does not exist yet.
    if (::stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return kIsDirectory;
    if (int32_t r = createTemp(*w); r != kOk) return r;
    // The header describes zero samples for now; finish() overwrites its three size fields.
    const auto h = header(0);
    if (int32_t r = writeAllAt(w->fd.get(), h.data(), h.size(), 0); r != kOk) {
        w->discard(r);
        return r;
    }

    // Registering at every open is harmless, because the hook list drops duplicates.
    frame::addStopHook(&discardAllWriters);
    WriterTable& t = table();
    std::lock_guard g(t.lock);
    for (size_t slot = 0; slot < kWriterSlots; ++slot) {
        if (t.slots[slot]) continue;
        // The generation has 26 bits and skips zero when it wraps, so no handle is ever zero, not
        // even in slot 0. The first writer, generation 1 in slot 0, gets handle 64.
        t.generation = (t.generation + 1) & 0x3FFFFFF;
        if (t.generation == 0) t.generation = 1;
        t.slots[slot] = std::move(w);
        t.handles[slot] = (t.generation << 6) | uint32_t(slot);
        *handle = t.handles[slot];
        return kOk;
    }
    // No slot was free, so the pointer has not been moved away and the new temporary file can
    // still be removed.
    w->discard(kNoMemory);
    return kNoMemory;
}

int32_t writeSamples(uint32_t handle, const void* data, int32_t count) {
    std::shared_ptr<Writer> w = find(handle);
    if (!w) return kSequenceError;
    if (count < 0 || (count > 0 && !data)) return kParameterError;
    std::lock_guard g(w->lock);
    if (w->closed) return kSequenceError;
    // The first write failure sticks: later writes return the same code and touch no file.
    if (w->error != kOk) return w->error;
    if (count == 0) return kOk;
    // The total is checked before anything is written, so the 32-bit sizes in the header cannot
    // overflow.
    int32_t r = w->dataBytes + uint64_t(count) > kMaxDataBytes
                    ? kDiskFull
                    : writeAllAt(w->fd.get(), static_cast<const uint8_t*>(data), size_t(count),
                                 kHeaderBytes + w->dataBytes);
    if (r != kOk) {
        w->discard(r);
        return r;
    }
    // The count grows only after the whole block is written, so it is both the next write position
    // and the size for the header.
    w->dataBytes += uint64_t(count);
    return kOk;
}

// Runs under the writer's lock. Each step needs all earlier ones to succeed, and the caller
// discards the file when the result is not kOk.
int32_t finish(Writer& w) {
    const auto h = header(w.dataBytes);
    const int fd = w.fd.get();
    // Only the fields that depend on the length are rewritten: the RIFF size at 4, the frame count
    // at 44 and the data size at 52.
    int32_t r = writeAllAt(fd, h.data() + 4, 4, 4);
    if (r == kOk) r = writeAllAt(fd, h.data() + 44, 4, 44);
    if (r == kOk) r = writeAllAt(fd, h.data() + 52, 4, 52);
    if (r == kOk) {
        try {
            const std::vector<uint8_t> list = infoList(w.title, w.artist);
            if (!list.empty())
                r = writeAllAt(fd, list.data(), list.size(), kHeaderBytes + w.dataBytes);
        } catch (const std::bad_alloc&) {
            r = kNoMemory;
        }
    }
    // The rename must not publish a file whose blocks are not on the disk yet.
    if (r == kOk && ::fdatasync(fd) != 0 && errno != EINVAL) r = errnoResult();
    // Closing comes before the rename because close can still report a write error, and then the
    // old target must stay.
    if (r == kOk && w.fd.close() != 0) r = errnoResult();
    if (r == kOk && ::rename(w.tempPath.c_str(), w.path.c_str()) != 0) r = errnoResult();
    // The temporary name no longer exists, so nothing may try to unlink it.
    if (r == kOk) w.tempPath.clear();
    return r;
}

int32_t closeWriter(uint32_t handle) {
    std::shared_ptr<Writer> w = find(handle);
    if (!w) return kSequenceError;
    std::lock_guard g(w->lock);
    if (w->closed) return kSequenceError;
    int32_t r = kOk;
    // An empty tempPath here means that a write failed and already removed the file. The close
    // then only frees the handle and returns kOk, as the write has reported the failure.
    if (!w->tempPath.empty()) {
        r = finish(*w);
        // A file that cannot be completed is not left behind half written.
        if (r != kOk) w->discard(r);
    }
    // Set before the lock is released, so a second close that was waiting for it gets
    // kSequenceError rather than finishing twice.
    w->closed = true;
    release(handle);
    return r;
}

}  // namespace
}  // namespace ko::formats

// The sequence number is taken before the work and the line is closed after it, so the trace also
// covers calls refused because the engine is not started.
extern "C" int32_t KoWAVWriteOpen(uint32_t* writer, const char* path, const char* title,
                                  const char* artist) {
    uint32_t seq = 0;
    if (ko::frame::traceOn()) seq = ko::frame::traceOpen();
    int32_t result = ko::frame::engineStarted()
                         ? ko::formats::openWriter(writer, path, title, artist)
                         : ko::kSequenceError;
    if (ko::frame::traceOn())
        ko::frame::traceClose(seq, result, "KoWAVWriteOpen ( ... %s, %s, %s ) ",
                              ko::frame::traceText(path), ko::frame::traceText(title),
                              ko::frame::traceText(artist));
    return result;
}

// The trace shows only the low 32 bits of the data address.
extern "C" int32_t KoWAVWrite(uint32_t writer, const void* data, int32_t byteCount) {
    uint32_t seq = 0;
    if (ko::frame::traceOn()) seq = ko::frame::traceOpen();
    int32_t result = ko::frame::engineStarted() ? ko::formats::writeSamples(writer, data, byteCount)
                                                : ko::kSequenceError;
    if (ko::frame::traceOn())
        ko::frame::traceClose(seq, result, "KoWAVWrite ( *x%X, %X, %d ) ", writer,
                              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data)), byteCount);
    return result;
}

extern "C" int32_t KoWAVWriteClose(uint32_t writer) {
    uint32_t seq = 0;
    if (ko::frame::traceOn()) seq = ko::frame::traceOpen();
    int32_t result =
        ko::frame::engineStarted() ? ko::formats::closeWriter(writer) : ko::kSequenceError;
    if (ko::frame::traceOn())
        ko::frame::traceClose(seq, result, "KoWAVWriteClose ( *x%X ) ", writer);
    return result;
}
