// The input table and the four openers: a source drive, a DiscImage, a
// computed file system and a list of files and callback tracks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <miru/platform/errors.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "device/drive_record.h"
#include "disc/disc_info.h"
#include "disc/disc_query.h"
#include "flow/discimage_input.h"
#include "flow/input.h"
#include "flow/job.h"
#include "formats/unique_fd.h"
#include "formats/wav.h"
#include "frame/codes.h"
#include "frame/engine.h"
#include "frame/trace.h"

namespace ko::flow {
namespace {

// Builds Input objects from four kinds of source and keeps them in a process-wide table under
// 32-bit handles. Each opener fills a fresh Input with its session and track data, then hands it
// to finishOpen, which publishes it through addInput. A list is opened without tracks and grows
// through listAdd and listAddCallBack, which both begin with listTarget and end in appendTrack,
// until the input's started flag is set. The table mutex guards the map and the handle counter,
// while the shared_ptr copies that findInput gives out keep an input alive after it leaves the
// table. The extern "C" functions at the end run the same work inside a traced call.
struct InputTable {
    std::mutex m;
    std::map<uint32_t, std::shared_ptr<Input>> inputs;
    uint32_t next = 0x10001;
};

InputTable& table() {
    static InputTable t;
    return t;
}

// Guards the slot below, which setGeneratorProvider and generatorProvider may touch from different
// threads.
std::mutex& providerMutex() {
    static std::mutex m;
    return m;
}
GeneratorProvider& providerSlot() {
    static GeneratorProvider p = nullptr;
    return p;
}

// Inputs opened before a stop are gone after it; those whose thread still
// runs keep their object alive through the thread's own reference.
void dropAllInputs() {
    std::map<uint32_t, std::shared_ptr<Input>> old;
    {
        // The map is swapped out under the table lock and walked after the lock is released. So
        // the job locks are not taken inside the table lock, and inputs whose last reference is
        // here are destroyed when old goes out of scope, without blocking table users.
        std::lock_guard lk(table().m);
        old.swap(table().inputs);
    }
    for (auto& [h, in] : old) {
        std::lock_guard lk(in->jobsMutex);
        for (auto& j : in->jobs) {
            // The stop request is stored before the handle is unregistered, so a job that can no
            // longer be found by handle has already been told to stop.
            j->stopRequest.store(1, std::memory_order_release);
            unregisterJob(j->handle);
        }
    }
}

// Null and empty text both give has = false and an empty string. At most max characters are read,
// so text that fills its field without a closing NUL is cut there: 13 for a UPC, 12 for an ISRC.
void copyText(std::string& out, bool& has, const char* text, size_t max) {
    has = text && text[0];
    out = has ? std::string(text, strnlen(text, max)) : std::string();
}

// A CD-Text text: NUL-ended blocks, then an empty one. Kept whole.
std::string cdTextCopy(const char* text) {
    // The result holds embedded NULs, so its size() counts and c_str() would show just the first
    // block. Input "AB\0C\0\0" becomes the five bytes "AB\0C\0"; the closing empty block is not
    // copied.
    std::string out;
    if (!text) return out;
    size_t i = 0;
    while (i < KO_CDTEXT_TEXT_SIZE && text[i]) {
        // The search is bounded by what is left of the text size. A block that runs to the bound
        // still gets its NUL, and i then lies past the bound and ends the loop.
        const size_t n = strnlen(text + i, KO_CDTEXT_TEXT_SIZE - i);
        out.append(text + i, n);
        out.push_back('\0');
        i += n + 1;
    }
    return out;
}

// Must be called straight after the failing system call, before anything else can change errno.
int32_t fileError() { return miru::platform::resultFromErrno(errno); }

// The "0x1E first 0x1E length" suffix of a list path.
bool splitSuffix(std::string& path, bool& hasSuffix, uint64_t& first, uint32_t& length) {
    hasSuffix = false;
    const size_t b = path.rfind('\x1E');
    if (b == std::string::npos) return true;
    // The test for b == 0 keeps b - 1 from wrapping round to npos, which would make rfind search
    // the whole string again.
    const size_t a = b == 0 ? std::string::npos : path.rfind('\x1E', b - 1);
    if (a == std::string::npos) return false;  // one separator: not a suffix
    // Takes plain digits, no sign or blanks. Ten digits at most keep strtoll far from overflow,
    // and the last test refuses ten-digit values above INT32_MAX such as 2147483648.
    auto number = [](const std::string& s, int64_t& v) {
        if (s.empty() || s.size() > 10) return false;
        for (char c : s)
            if (c < '0' || c > '9') return false;
        v = std::strtoll(s.c_str(), nullptr, 10);
        return v <= INT32_MAX;
    };
    int64_t f = 0, l = 0;
    // A first sector of 0 is allowed, a length of 0 is not.
    if (!number(path.substr(a + 1, b - a - 1), f) || !number(path.substr(b + 1), l) || l <= 0) return false;
    first = uint64_t(f);
    length = uint32_t(l);
    hasSuffix = true;
    path.resize(a);
    return true;
}

// The TOC of a single-session data disc holding one raw track of `length`
// sectors: four descriptors, so a data length of 2 + 4 x 11 (a TOC's length
// always counts whole descriptors; the recorder rebuilds the lead-in from them).
// Times are binary, as READ TOC format 2 returns them and as every other TOC the
// input holds: the recorder turns them into BCD for the sub-channel itself.
void rawTrackToc(Input& in, uint32_t length) {
    in.toc.fill(0);
    in.toc[0] = 0;
    // The length field leaves out its own two bytes: 46 here, for 48 bytes in all, which is the
    // 4-byte header and four rows of 11.
    in.toc[1] = 2 + 4 * 11;
    in.toc[2] = 1;
    in.toc[3] = 1;
    // Addresses count from 0 but disc times start 150 sectors (two seconds) earlier. A length of
    // 300000 gives 300150, which the lead-out row stores as minute 66, second 42, frame 0.
    const uint32_t leadOut = length + 150;
    const uint8_t rows[4][11] = {
        {1, 0x10, 0, 0xA0, 0, 0, 0, 0, 1, 0, 0},
        {1, 0x14, 0, 0xA1, 0, 0, 0, 0, 1, 0, 0},
        {1, 0x14, 0, 0xA2, 0, 0, 0, 0, uint8_t(leadOut / 4500), uint8_t(leadOut / 75 % 60), uint8_t(leadOut % 75)},
        {1, 0x14, 0, 0x01, 0, 0, 0, 0, 0, 2, 0},
    };
    for (int i = 0; i < 4; ++i) std::memcpy(in.toc.data() + 4 + 11 * i, rows[i], 11);
    in.hasToc = true;
}

// Start of a new list track: the end of the last one plus its own pregap.
// The first track's pregap lies before address 0 and so counts nowhere.
uint32_t nextStart(const Input& in, int32_t pregap) {
    if (in.tracks.empty()) return 0;
    const Track& last = in.tracks.back();
    return last.start + last.length + uint32_t(std::abs(pregap));
}

// Takes over the caller's reference, so the openers must finish with the object first. *handle is
// written on success alone; a full table is reported as kNoMemory.
int32_t finishOpen(std::shared_ptr<Input> in, uint32_t* handle) {
    const uint32_t h = addInput(std::move(in));
    if (h == 0) return kNoMemory;
    *handle = h;
    return kOk;
}

// ---- Drive ---------------------------------------------------------------

int32_t driveOpen(uint32_t* handle, int32_t* next, int32_t* total, int32_t drive, int32_t readSpeed,
                  uint32_t readerFlags) {
    if (!handle) return kParameterError;
    device::DriveRecord* r = device::driveFromHandle(drive);
    if (!r) return kParameterError;
    // A job registered under this drive handle counts as busy while it is starting, too, not just
    // once it runs. This is tested before the disc data is looked at.
    if (auto j = findJob(drive); (j && j->startingOrRunning()) || device::driveBusy(*r)) return kDriveBusy;
    if (!r->disc.typeKnown()) return kSequenceError;
    auto in = std::make_shared<Input>();
    in->kind = InputKind::kDrive;
    // A DVD has no raw sectors: its data is 2048 bytes a sector whatever is
    // asked, so no track or session is described as raw.
    if (disc::typeIn(r->disc.type, disc::kDvdTypes)) readerFlags &= ~(kTrackRawPq | kTrackRawPw);
    in->flags = readerFlags;
    in->drive = drive;
    in->readSpeed = readSpeed;
    const disc::DiscInfo& d = r->disc;
    in->type = d.type;
    in->layer0 = d.layer0Length;
    const uint32_t raw = readerFlags & (kTrackRawPq | kTrackRawPw);
    char upc[KO_UPC_SIZE + 2] = {};
    // One buffer serves the disc and then each track; it and upc are zero-filled with two spare
    // bytes, so they read as empty if nothing is written.
    std::vector<char> text(KO_CDTEXT_TEXT_SIZE + 2, 0);
    int32_t sessions = 0, tracks = 0;
    int32_t e = disc::advancedInfo(drive, &sessions, &tracks, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   upc, text.data(), nullptr, nullptr, nullptr);
    if (e != kOk) return e;
    // Checked before the loops, because the counts drive them and bound the index into the drive's
    // track table.
    if (sessions < 1 || tracks < 1 || tracks > kMaxInputTracks || sessions > kMaxInputSessions) return kInvalidDiscFormat;
    copyText(in->upc, in->hasUpc, upc, 13);
    in->cdText = cdTextCopy(text.data());
    in->hasCdText = !in->cdText.empty();
    // Four bytes are a TOC's header; a shorter copy is treated as no TOC. A longer one than the
    // input's buffer is cut to kTocBytes.
    if (d.tocCopyLength != disc::kUnknown && d.tocCopyLength >= 4) {
        std::memcpy(in->toc.data(), d.tocCopy, std::min<size_t>(d.tocCopyLength, kTocBytes));
        in->hasToc = true;
    }
    for (int32_t s = 0; s < sessions; ++s) {
        Session ses;
        int32_t first = 0, count = 0;
        if ((e = disc::sessionInfo(drive, s, &first, &count, &ses.flags)) != kOk) return e;
        ses.firstTrack = uint32_t(first);
        ses.trackCount = uint32_t(count);
        if (raw) ses.flags |= kSessionRaw;
        in->sessions.push_back(ses);
    }
    for (int32_t t = 0; t < tracks; ++t) {
        Track tr;
        int32_t start = 0, length = 0;
        char isrc[KO_ISRC_SIZE + 2] = {};
        // Cleared for each track so that no text of the previous one can be taken for this track's
        // CD-Text.
        std::fill(text.begin(), text.end(), 0);
        if ((e = disc::trackInfo(drive, t, &start, &length, nullptr, isrc, text.data(), &tr.flags)) != kOk) return e;
        tr.start = uint32_t(start);
        // A negative length becomes 0; converted directly to unsigned it would turn into a huge
        // track.
        tr.length = uint32_t(std::max(length, 0));
        tr.flags |= raw;
        const int32_t pregap = d.trackTable[t].pregap;
        // The unknown marker is replaced by 0 so that later arithmetic does not use it as a sector
        // count.
        tr.pregap = pregap == disc::kPregapUnknown ? 0 : pregap;
        copyText(tr.isrc, tr.hasIsrc, isrc, 12);
        tr.cdText = cdTextCopy(text.data());
        tr.hasCdText = !tr.cdText.empty();
        // The size follows from the track's flags after the raw bits are added. The two lines
        // below override it for DVDs and supply 2048 when the flags name no known blocking and
        // blockingSize returns 0.
        tr.bytesPerSector = blockingSize(tr.flags | raw);
        if (disc::typeIn(d.type, disc::kDvdTypes)) tr.bytesPerSector = 2048;
        if (tr.bytesPerSector == 0) tr.bytesPerSector = 2048;
        in->tracks.push_back(std::move(tr));
    }
    // Must precede finishOpen, which moves in away and leaves it null.
    nextAndTotal(*in, next, total);
    return finishOpen(std::move(in), handle);
}

// ---- DiscImage -------------------------------------------------------------

int32_t discImageOpen(uint32_t* handle, int32_t* next, int32_t* total, const char* path, uint32_t flags) {
    if (!handle || !path || !path[0]) return kParameterError;
    auto in = std::make_shared<Input>();
    in->kind = InputKind::kDiscImage;
    in->flags = flags;
    in->diPath = path;
    // Kind, flags and path are set before loading, so loadDiscImage can read them from the input.
    // On an error the half-filled object is dropped here and gets no handle.
    if (int32_t e = loadDiscImage(path, *in); e != kOk) return e;
    nextAndTotal(*in, next, total);
    return finishOpen(std::move(in), handle);
}

// ---- File system -------------------------------------------------------------

int32_t fsOpen(uint32_t* handle, int32_t* next, int32_t* size, int32_t fs, uint32_t sessionFlags) {
    if (!handle || sessionFlags == 0) return kParameterError;
    // The provider is copied out under its lock and called after the lock is released, so a slow
    // provider does not hold up setGeneratorProvider.
    GeneratorProvider provider = generatorProvider();
    if (!provider) return kParameterError;
    std::unique_ptr<Generator> gen;
    if (int32_t e = provider(fs, sessionFlags, &gen); e != kOk) return e;
    // A provider may report success and still hand back nothing; that is refused before gen is
    // used.
    if (!gen) return kParameterError;
    auto in = std::make_shared<Input>();
    in->kind = InputKind::kFileSystem;
    in->fsHandle = fs;
    Session ses;
    ses.trackCount = 1;
    ses.flags = sessionFlags;
    in->sessions.push_back(ses);
    Track tr;
    // Zero means the image is not written in place; any other value is the address where the new
    // area starts.
    const uint32_t inPlace = gen->inPlaceStart();
    tr.start = 0;
    tr.length = gen->totalSectors();
    tr.pregap = 150;
    tr.flags = (sessionFlags & 0x2000) ? kTrackMode2 : kTrackMode1;
    tr.bytesPerSector = gen->sectorSize();
    // Stored as a copy, so tr can still be read for the results below.
    in->tracks.push_back(tr);
    // In place the track's length is what the generator publishes (the new
    // area and the header), which is what every consumer waits for; the disc
    // ends at the new area's end.
    if (inPlace) in->sessions[0].flags |= kSessionInPlace;
    in->generator = std::move(gen);
    // The header sectors belong to the track's length but not to the new area. With inPlace = 5000
    // and a length of 300 sectors plus the header, next is 5300 while size still includes the
    // header. A length no greater than the header gives an area of 0 instead of wrapping.
    const uint32_t area = tr.length > kInPlaceHeaderSectors ? tr.length - kInPlaceHeaderSectors : 0;
    if (next) *next = int32_t(inPlace ? inPlace + area : tr.start + tr.length);
    if (size) *size = int32_t(tr.length);
    return finishOpen(std::move(in), handle);
}

// ---- List ----------------------------------------------------------------------

int32_t listOpen(uint32_t* handle, uint32_t flags, uint32_t sessionFlags, const char* upc, const char* cdText) {
    if (!handle) return kParameterError;
    auto in = std::make_shared<Input>();
    in->kind = InputKind::kList;
    in->flags = flags;
    Session ses;
    ses.flags = sessionFlags;
    // The list's one session is created now because listAdd and appendTrack use sessions[0]
    // without checking that it exists.
    in->sessions.push_back(ses);
    copyText(in->upc, in->hasUpc, upc, 13);
    in->cdText = cdTextCopy(cdText);
    in->hasCdText = !in->cdText.empty();
    return finishOpen(std::move(in), handle);
}

// Lists are filled from the caller's thread before they start.
int32_t listTarget(uint32_t handle, std::shared_ptr<Input>& in) {
    in = findInput(handle);
    if (!in || in->kind != InputKind::kList) return kParameterError;
    if (in->started.load(std::memory_order_acquire)) return kSequenceError;
    return kOk;
}

// Appends a track, and the padding track its flag asks for. 22 when the 99
// tracks are used (a padding track counts).
int32_t appendTrack(Input& in, Track tr, int32_t* next, int32_t* total) {
    const bool padding = tr.flags & kTrackPadding;
    // Room for both tracks is checked before anything changes, so a refused add leaves the list as
    // it was. With 98 tracks present, a plain track still fits but one with padding does not.
    if (in.tracks.size() + (padding ? 2 : 1) > size_t(kMaxInputTracks)) return kParameterError;
    tr.flags &= ~kTrackPadding;
    // A padded first track of 1000 sectors is stored with 1150. The padding track then starts at
    // 1150 + 300 = 1450 and runs 750 sectors, so the next free address is 2200.
    if (padding) tr.length += 150;
    in.tracks.push_back(tr);
    in.sessions[0].trackCount++;
    if (padding) {
        Track pad;
        pad.path = "BogusTrk";
        pad.pregap = 300;
        // Depends on the real track having been appended already, as nextStart measures from the
        // last track in the list.
        pad.start = nextStart(in, pad.pregap);
        pad.length = 750;
        // The padding flag was taken off the real track above and is set on this one, so it marks
        // the added track alone.
        pad.flags = tr.flags | kTrackPadding;
        pad.sourceKind = tr.sourceKind;
        pad.bytesPerSector = tr.bytesPerSector;
        in.tracks.push_back(pad);
        in.sessions[0].trackCount++;
    }
    nextAndTotal(in, next, total);
    return kOk;
}

// All checks and file reads come first and the list is changed by appendTrack at the end, so a
// failed call adds nothing.
int32_t listAdd(uint32_t handle, int32_t* next, int32_t* total, const char* pathArg, int32_t type,
                int32_t bytesPerSector, int32_t pregap, uint32_t flags, const char* isrc, const char* cdText) {
    std::shared_ptr<Input> in;
    if (int32_t e = listTarget(handle, in); e != kOk) return e;
    if (!pathArg || !pathArg[0]) return kParameterError;
    std::string path = pathArg;
    bool hasSuffix = false;
    uint64_t first = 0;
    uint32_t suffixLength = 0;
    if (!splitSuffix(path, hasSuffix, first, suffixLength)) return kParameterError;
    const bool sessionRaw = in->sessions[0].flags & kSessionRaw;
    const bool firstTrack = in->tracks.empty();
    Track tr;
    if (type == kSourceRaw) {
        const uint32_t rawBits = flags & (kTrackRawPq | kTrackRawPw);
        // In a raw session this call takes a raw source just as the first track, and just with one
        // of the raw sub-channel flags; WAV files are refused further down.
        if (sessionRaw && !(firstTrack && rawBits)) return kParameterError;
        if (isrc && isrc[0]) return kParameterError;
        // Compared without abs, so negative pregaps are refused here: 0 and 150 or more pass.
        if (pregap != 0 && pregap < 150) return kParameterError;
        // Only the sizes of the blockings: anything else cannot be a sector.
        const int32_t sizes[] = {2048, 2336, 2352, 2368, 2448};
        if (std::find(std::begin(sizes), std::end(sizes), bytesPerSector) == std::end(sizes)) return kParameterError;
        tr.bytesPerSector = uint32_t(bytesPerSector);
    } else if (type == kSourceWav) {
        if (sessionRaw) return kParameterError;
        // The 150-sector minimum holds for the first track and is tested on the absolute value, so
        // -150 passes here. Later WAV tracks may have any pregap.
        if (firstTrack && pregap != 0 && std::abs(pregap) < 150) return kParameterError;
        tr.bytesPerSector = 2352;
    } else {
        return kParameterError;
    }
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one; both are then refused as not regular files. The
    // descriptor closes when the call returns, and the track keeps the path.
    formats::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return fileError();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fileError();
    // Tested before the regular-file check so that a directory gets its own error code.
    if (S_ISDIR(st.st_mode)) return kIsDirectory;
    if (!S_ISREG(st.st_mode)) return kAccessDenied;
    if (type == kSourceWav) {
        formats::WavDescription w;
        if (int32_t e = formats::describeWav(fd.get(), w, {}, {}); e != kOk) return e;
        if (w.kind != formats::kKindWave || w.code == formats::kNoSampleFormat) return kParameterError;
        tr.sampleFormat = w.code;
        tr.wavDataOffset = w.dataOffset;
        // The header may promise more data than the file has. With the data at offset 44, a file
        // of 5000044 bytes gives at most 5000000. The inner min makes the result 0, not a wrapped
        // number, when the offset lies past the end.
        tr.wavDataBytes = std::min<uint64_t>(w.dataBytes, uint64_t(st.st_size) - std::min<uint64_t>(w.dataOffset, st.st_size));
        // Whole sectors, and one more for the samples of a last partial
        // sector: an audio track keeps every sample of its file.
        uint64_t sectors = formats::cdSectors(w.code, tr.wavDataBytes);
        // For 16-bit stereo at 44.1 kHz a sector takes 2352 bytes: 5000 bytes do not fit in two
        // sectors (4704), so the track gets three.
        if (formats::sourceBytes(w.code, 0, uint32_t(sectors)) < tr.wavDataBytes) ++sectors;
        if (sectors > INT32_MAX) return kParameterError;
        tr.length = uint32_t(sectors);
        // A suffix selects a range: its length replaces the one computed from the file.
        if (hasSuffix) {
            tr.firstSector = first;
            tr.length = suffixLength;
        }
    } else {
        tr.firstSector = hasSuffix ? first : 0;
        // Rounds up, so a short last sector counts: 5000 bytes at 2048 a sector give (5000 + 2047)
        // / 2048 = 3.
        const uint64_t sectors = (uint64_t(st.st_size) + tr.bytesPerSector - 1) / tr.bytesPerSector;
        // The limit is tested for the computed length alone, since splitSuffix has already held a
        // suffix to INT32_MAX.
        if (!hasSuffix && sectors > INT32_MAX) return kParameterError;
        tr.length = hasSuffix ? suffixLength : uint32_t(sectors);
    }
    tr.path = path;
    tr.sourceKind = type;
    // Zero on the first track means the standard two seconds, 150 sectors; on later tracks it
    // stays 0. It has to be settled before nextStart uses it.
    tr.pregap = (firstTrack && pregap == 0) ? 150 : pregap;
    tr.start = nextStart(*in, tr.pregap);
    tr.flags = flags;
    copyText(tr.isrc, tr.hasIsrc, isrc, 12);
    // CD-Text given for a track without the audio flag is ignored, not refused.
    if ((flags & kTrackAudio) && cdText && cdText[0]) {
        tr.cdText = cdTextCopy(cdText);
        tr.hasCdText = true;
    }
    if (int32_t e = appendTrack(*in, tr, next, total); e != kOk) return e;
    if (type == kSourceRaw && (flags & (kTrackRawPq | kTrackRawPw))) rawTrackToc(*in, in->tracks.back().length);
    return kOk;
}

int32_t listAddCallBack(uint32_t handle, int32_t* next, int32_t* total, void* context, KoInputCallBack callBack,
                        int32_t kind, int32_t sampleFormat, int32_t length, int32_t pregap, uint32_t flags,
                        const char* isrc, const char* cdText) {
    std::shared_ptr<Input> in;
    if (int32_t e = listTarget(handle, in); e != kOk) return e;
    // There is no file to measure, so the length comes from the caller in sectors. Zero is
    // accepted, negative is not, and the track must be flagged as audio.
    if (kind != kSourceCallBack || !callBack || !(flags & kTrackAudio) || length < 0) return kParameterError;
    const bool firstTrack = in->tracks.empty();
    if (firstTrack && pregap != 0 && std::abs(pregap) < 150) return kParameterError;
    if (!formats::findSampleFormat(sampleFormat)) return kParameterError;
    Track tr;
    // Context and callback are kept as plain pointers; nothing here copies or frees what context
    // points to.
    tr.context = context;
    tr.callBack = callBack;
    tr.sampleFormat = sampleFormat;
    tr.bytesPerSector = 2352;
    tr.sourceKind = kSourceCallBack;
    tr.length = uint32_t(length);
    tr.pregap = (firstTrack && pregap == 0) ? 150 : pregap;
    tr.start = nextStart(*in, tr.pregap);
    tr.flags = flags;
    copyText(tr.isrc, tr.hasIsrc, isrc, 12);
    if (cdText && cdText[0]) {
        tr.cdText = cdTextCopy(cdText);
        tr.hasCdText = true;
    }
    return appendTrack(*in, tr, next, total);
}

}  // namespace

// ---- Table -----------------------------------------------------------------

void Input::setFailure(int32_t code, const char* path) {
    {
        std::lock_guard lk(pathMutex);
        if (path) std::snprintf(failingPath, sizeof failingPath, "%s", path);
        else failingPath[0] = 0;
    }
    // The code is stored last with release order, so a thread that reads it with acquire also
    // finds the path that belongs to it. A null path clears the old text, so that it cannot be
    // taken for this failure's.
    error.store(code, std::memory_order_release);
}

// Falls back to the last session when none covers the track, and returns null just when there are
// no sessions. The pointer leads into the sessions vector and is valid as long as that is not
// changed.
const Session* Input::sessionOf(uint32_t track) const {
    for (const Session& s : sessions)
        if (track >= s.firstTrack && track < s.firstTrack + s.trackCount) return &s;
    return sessions.empty() ? nullptr : &sessions.back();
}

// Returns a second reference, or null for an unknown handle, so the object outlives a removeInput
// on another thread while the caller holds it.
std::shared_ptr<Input> findInput(uint32_t handle) {
    std::lock_guard lk(table().m);
    auto it = table().inputs.find(handle);
    return it == table().inputs.end() ? nullptr : it->second;
}

uint32_t addInput(std::shared_ptr<Input> input) {
    registerInputTable();
    InputTable& t = table();
    std::lock_guard lk(t.m);
    // Besides limiting the table, this guarantees that the search below ends, as far fewer handles
    // are taken than exist.
    if (t.inputs.size() >= 4096) return 0;
    // The counter moves on past each handle given out, so a removed handle does not come back
    // until the 32-bit counter has wrapped. Zero is skipped because it is the failure result.
    uint32_t h = t.next;
    while (h == 0 || t.inputs.count(h)) ++h;
    t.next = h + 1;
    input->handle = h;
    t.inputs.emplace(h, std::move(input));
    return h;
}

std::shared_ptr<Input> removeInput(uint32_t handle) {
    std::lock_guard lk(table().m);
    auto it = table().inputs.find(handle);
    if (it == table().inputs.end()) return nullptr;
    // The reference is moved out before the erase, so the input is not destroyed under the table
    // lock but when the caller lets go of it, if no one else holds it.
    auto in = std::move(it->second);
    table().inputs.erase(it);
    return in;
}

bool anyInputBusy() {
    std::lock_guard lk(table().m);
    // Both conditions are needed: a thread that is still running but no longer producing does not
    // count as busy.
    for (auto& [h, in] : table().inputs)
        if (in->threadRunning.load(std::memory_order_acquire) && in->state.load(std::memory_order_acquire) == kProducing)
            return true;
    return false;
}

// The same function empties the table at start and at stop, so handles do not carry over from one
// run to the next. The busy check covers producing inputs as well as jobs.
void registerInputTable() {
    frame::addStartHook(dropAllInputs);
    frame::addStopHook(dropAllInputs);
    frame::addBusyCheck([] { return anyInputBusy() || anyJobBusy(); });
}

// next is the end address of the last visible track, and total is the sum of visible lengths
// without pregaps. Tracks at 0 with 1000 sectors and at 1150 with 500 give next 1650 and total
// 1500. Either pointer may be null.
void nextAndTotal(const Input& in, int32_t* next, int32_t* total) {
    // Summed in 64 bits and then held to INT32_MAX, so large lists cannot show up as negative
    // numbers.
    uint64_t sum = 0, end = 0;
    for (const Track& t : in.tracks) {
        if (t.flags & kTrackInvisible) continue;
        sum += t.length;
        end = uint64_t(t.start) + t.length;
    }
    if (next) *next = int32_t(std::min<uint64_t>(end, INT32_MAX));
    if (total) *total = int32_t(std::min<uint64_t>(sum, INT32_MAX));
}

// The order decides when several flags are set: the raw bits win over the track's mode, so an
// audio track with kTrackRawPq gives 2368, not 2352. Without any of these flags the result is 0,
// which the caller has to handle.
uint32_t blockingSize(uint32_t flags) {
    if (flags & kTrackRawPq) return 2368;
    if (flags & kTrackRawPw) return 2448;
    if (flags & kTrackAudio) return 2352;
    if (flags & kTrackMode1) return 2048;
    if (flags & kTrackMode2) return 2336;
    return 0;
}

// Setting null takes the provider away again, after which fsOpen answers kParameterError.
void setGeneratorProvider(GeneratorProvider provider) {
    std::lock_guard lk(providerMutex());
    providerSlot() = provider;
}

GeneratorProvider generatorProvider() {
    std::lock_guard lk(providerMutex());
    return providerSlot();
}

}  // namespace ko::flow

// ---- Public calls ---------------------------------------------------------------

using namespace ko;
using ko::frame::traceClose;
using ko::frame::traceText;

// The trace shows output values just for a successful call with a non-null pointer; after a
// failure they print as 0, because the caller's variables may not have been written. The other
// public calls do the same.
extern "C" int32_t KoInputDriveOpen(KoInputHandle* input, int32_t* next, int32_t* total, KoDriveHandle drive,
                                    int32_t readSpeed, uint32_t readerFlags) {
    return frame::tracedCall([&] { return flow::driveOpen(input, next, total, drive, readSpeed, readerFlags); },
                             [&](uint32_t seq, int32_t r) {
                                 traceClose(seq, r, "KoInputDriveOpen ( *x%X, *%d, *%d, x%04X %s, %d, x%08X ) ",
                                            r == 0 && input ? *input : 0u, r == 0 && next ? *next : 0,
                                            r == 0 && total ? *total : 0, uint32_t(drive),
                                            device::driveTraceName(drive), readSpeed, readerFlags);
                             });
}

extern "C" int32_t KoInputDIOpen(KoInputHandle* input, int32_t* next, int32_t* total, const char* path,
                                 uint32_t flags) {
    return frame::tracedCall([&] { return flow::discImageOpen(input, next, total, path, flags); },
                             [&](uint32_t seq, int32_t r) {
                                 traceClose(seq, r, "KoInputDIOpen ( *x%X, *%d, *%d, %s, x%08X ) ",
                                            r == 0 && input ? *input : 0u, r == 0 && next ? *next : 0,
                                            r == 0 && total ? *total : 0, traceText(path), flags);
                             });
}

extern "C" int32_t KoInputFSOpen(KoInputHandle* input, int32_t* next, int32_t* imageSize, KoFSHandle fs,
                                 uint32_t sessionFlags) {
    return frame::tracedCall([&] { return flow::fsOpen(input, next, imageSize, fs, sessionFlags); },
                             [&](uint32_t seq, int32_t r) {
                                 traceClose(seq, r, "KoInputFSOpen ( *x%X, *%d, *%d, x%04X, x%X ) ",
                                            r == 0 && input ? *input : 0u, r == 0 && next ? *next : 0,
                                            r == 0 && imageSize ? *imageSize : 0, uint32_t(fs), sessionFlags);
                             });
}

extern "C" int32_t KoInputListOpen(KoInputHandle* input, uint32_t flags, uint32_t sessionFlags, const char* upc,
                                   const char* cdText) {
    return frame::tracedCall([&] { return flow::listOpen(input, flags, sessionFlags, upc, cdText); },
                             [&](uint32_t seq, int32_t r) {
                                 // The disc text is shown just as present or absent: it is a
                                 // series of NUL-ended blocks, which %s would cut after the first.
                                 traceClose(seq, r, "KoInputListOpen ( *x%X, x%08X, x%08X, %s, %s ) ",
                                            r == 0 && input ? *input : 0u, flags, sessionFlags, traceText(upc),
                                            cdText ? "..." : "(NULL)");
                             });
}

extern "C" int32_t KoInputListAdd(KoInputHandle input, int32_t* next, int32_t* total, const char* path, int32_t type,
                                  int32_t bytesPerSector, int32_t pregap, uint32_t flags, const char* isrc,
                                  const char* cdText) {
    return frame::tracedCall(
        [&] { return flow::listAdd(input, next, total, path, type, bytesPerSector, pregap, flags, isrc, cdText); },
        [&](uint32_t seq, int32_t r) {
            traceClose(seq, r, "KoInputListAdd ( x%X, *%d, *%d, %s, x%X, %d, %d, x%08X, %s, %s ) ", input,
                       r == 0 && next ? *next : 0, r == 0 && total ? *total : 0, traceText(path), uint32_t(type),
                       bytesPerSector, pregap, flags, traceText(isrc), cdText ? "..." : "(NULL)");
        });
}

extern "C" int32_t KoInputListAddCallBack(KoInputHandle input, int32_t* next, int32_t* total, void* context,
                                          KoInputCallBack callBack, int32_t kind, int32_t sampleFormat,
                                          int32_t lengthSectors, int32_t pregap, uint32_t flags, const char* isrc,
                                          const char* cdText) {
    return frame::tracedCall(
        [&] {
            return flow::listAddCallBack(input, next, total, context, callBack, kind, sampleFormat, lengthSectors,
                                         pregap, flags, isrc, cdText);
        },
        [&](uint32_t seq, int32_t r) {
            // The pointers are cut to their low 32 bits for the trace line; the call above
            // receives them whole.
            traceClose(seq, r, "KoInputListAddCallBack ( x%X, *%d, *%d, x%X, x%X, x%X, %d, %d, %d, x%08X, %s, %s ) ",
                       input, r == 0 && next ? *next : 0, r == 0 && total ? *total : 0,
                       uint32_t(reinterpret_cast<uintptr_t>(context)), uint32_t(reinterpret_cast<uintptr_t>(callBack)),
                       uint32_t(kind), sampleFormat, lengthSectors, pregap, flags, traceText(isrc),
                       cdText ? "..." : "(NULL)");
        });
}
