// Inputs: what a disc to be produced holds (sessions, tracks, TOC, CD-Text)
// and where each track's sectors come from, with the ring of slots its input
// thread fills. Jobs (DiscImage, record, verify) drain the ring through the
// consumer side in flow/job.h.
#pragma once
#include <miru/platform/sync.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "flow/generator.h"
#include "kokit.h"

namespace ko::flow {

struct Job;

constexpr uint32_t kUnset = 0xFFFFFFFFu;
constexpr int kMaxInputTracks = 99;
constexpr int kMaxInputSessions = 99;
constexpr uint32_t kTocBytes = 4096;
constexpr uint32_t kFailingPathSize = 514;  // 513 characters and the NUL
constexpr uint32_t kMaxSectorBytes = 2448;

enum class InputKind : int32_t { kList = 1, kDiscImage = 2, kDrive = 3, kFileSystem = 4 };
enum SourceKind : int32_t { kSourceRaw = 1, kSourceWav = 2, kSourceCallBack = 16 };

// Track flags the ring looks at.
constexpr uint32_t kTrackInvisible = 0x1000;
constexpr uint32_t kTrackAudio = 0x2000;
constexpr uint32_t kTrackMode1 = 0x4000;
constexpr uint32_t kTrackMode2 = 0x8000;
constexpr uint32_t kTrackReserved = 0x80000;
constexpr uint32_t kTrackRawPq = 0x100000;
constexpr uint32_t kTrackRawPw = 0x200000;
constexpr uint32_t kTrackPadding = 0x400000;
constexpr uint32_t kSessionTao = 0x1;
constexpr uint32_t kSessionRaw = 0x4;
constexpr uint32_t kSessionInPlace = 0x40;

// Input-thread states.
enum ThreadState : int32_t { kOpened = 0, kProducing = 1, kFinished = 2, kFailed = 4 };

struct Track {
    uint32_t start = 0;
    uint32_t length = 0;
    uint32_t dataLength = 0;  // set by KoInputStart
    uint32_t flags = 0;
    int32_t pregap = 0;
    std::string isrc;                // at most 12 characters
    bool hasIsrc = false;
    uint32_t bytesPerSector = 2048;
    int32_t sourceKind = kSourceRaw;  // list tracks
    std::string cdText;              // one or more blocks, each ended by NUL
    bool hasCdText = false;
    std::string path;                // list tracks: the file
    uint64_t firstSector = 0;        // list raw files: where the track starts in the file
    void* context = nullptr;
    KoInputCallBack callBack = nullptr;
    int32_t sampleFormat = 0;
    uint32_t wavDataOffset = 0;
    uint64_t wavDataBytes = 0;
    // Tracks that never give data: invisible, reserved or padding.
    bool producesData() const { return !(flags & (kTrackInvisible | kTrackReserved | kTrackPadding)); }
};

struct Session {
    uint32_t firstTrack = 0;
    uint32_t trackCount = 0;
    uint32_t flags = 0;
};

// Slot memory starts on a page: the kernel's copies to and from user memory
// run several times slower into a buffer that is not cache-line aligned, and
// every byte of a disc passes through a slot twice.
struct SlotMemoryFree {
    void operator()(uint8_t* p) const noexcept { ::operator delete[](p, std::align_val_t(kSlotAlignment)); }
    static constexpr size_t kSlotAlignment = 4096;
};
using SlotMemory = std::unique_ptr<uint8_t[], SlotMemoryFree>;
// Null when the memory is not there.
SlotMemory allocateSlotMemory(size_t bytes);

// One run of consecutive sectors of one track. `count` is published last
// (release) and read first (acquire): a consumer that sees it non-zero with
// the index it asked for may use the data.
struct Slot {
    SlotMemory data;
    std::atomic<uint32_t> first{0};
    std::atomic<uint32_t> count{0};
};

struct Ring {
    uint32_t slotSectors = 16;
    uint32_t slotCount = 0;
    std::unique_ptr<Slot[]> slots;
    uint32_t refill = 0;            // producer only
    uint32_t prefill = 0;           // hand over: next slot of the first fill
    std::atomic<uint32_t> oldest{0};
    std::atomic<uint32_t> produced{0};
    std::atomic<uint32_t> total{0};
    miru::platform::Event firstFill;
    miru::platform::Event consumed;
};

struct Input {
    uint32_t handle = 0;
    InputKind kind = InputKind::kList;
    uint32_t flags = 0;
    std::string diPath;
    int32_t drive = 0;
    int32_t readSpeed = 0;
    int32_t fsHandle = 0;
    std::unique_ptr<Generator> generator;

    uint32_t type = kUnset;
    uint32_t layer0 = kUnset;
    std::string upc;
    bool hasUpc = false;
    std::string cdText;
    bool hasCdText = false;
    std::array<uint8_t, kTocBytes> toc{};
    bool hasToc = false;
    std::vector<Session> sessions;
    std::vector<Track> tracks;

    // Run time. The thread state and error are written by the input thread.
    Ring ring;
    std::atomic<int32_t> state{kOpened};
    std::atomic<int32_t> error{0};
    std::atomic<bool> threadRunning{false};
    std::atomic<bool> started{false};  // KoInputStart ran and KoInputEnd did not yet
    std::mutex pathMutex;
    char failingPath[kFailingPathSize] = {};
    // The first session's CD-Text packs (header included), built by
    // KoInputStart and read by the record jobs after the first fill.
    std::vector<uint8_t> cdTextPacks;

    // The jobs of this input, in creation order (guarded by jobsMutex).
    std::mutex jobsMutex;
    std::vector<std::shared_ptr<Job>> jobs;

    void setFailure(int32_t code, const char* path);
    uint32_t trackCount() const { return uint32_t(tracks.size()); }
    // The session a track belongs to.
    const Session* sessionOf(uint32_t track) const;
};

// The table of open inputs. Handles are numbers, never addresses.
std::shared_ptr<Input> findInput(uint32_t handle);
uint32_t addInput(std::shared_ptr<Input> input);  // 0 when the table is full
std::shared_ptr<Input> removeInput(uint32_t handle);
// Any input whose thread runs: the engine does not stop under it.
bool anyInputBusy();

// The "next" (end of the last visible track) and "total" (sum of the visible
// lengths) out-values of the openers.
void nextAndTotal(const Input& in, int32_t* next, int32_t* total);

// Bytes a sector of a blocking holds on CD (raw bits decide by themselves).
uint32_t blockingSize(uint32_t flags);

// Registers the input table with the engine's start and stop.
void registerInputTable();

}  // namespace ko::flow
