// The record job: writes an input onto the disc in a recorder, or reads the
// disc back and compares it with the input (verify). One job per drive; many
// jobs drain one input's ring. The job works on its own copy of the drive
// record, so a handle released meanwhile cannot pull the record from under it.
#include <miru/platform/thread.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>
#include <vector>

#include "device/cdb.h"
#include "device/mode_pages.h"
#include "device/transport.h"
#include "disc/disc_info.h"
#include "disc/drive_access.h"
#include "flow/cdtext_packs.h"
#include "flow/cue_sheet.h"
#include "flow/drive_job.h"
#include "flow/input.h"
#include "flow/raw_sectors.h"
#include "flow/sector_reader.h"
#include "flow/subchannel.h"
#include "flow/verify_compare.h"
#include "frame/codes.h"
#include "frame/engine.h"
#include "frame/trace.h"

namespace ko::flow {
namespace {

using device::DriveRecord;
using device::ModeSense;

constexpr uint32_t kRecTest = 0x1, kRecVerify = 0x2, kRecBufe = 0x4, kRecCloseAfterFailure = 0x8,
                   kRecMeasureFill = 0x10;
constexpr uint32_t kSesSao = 0x2, kSesDvdIncremental = 0x10, kSesDvdAtOnce = 0x20, kSesOpen = 0x100,
                   kSesClosed = 0x200, kSesFinalise = 0x400, kSesFormatCd = 0x1000, kSesNoDvdClose = 0x8000;
// These lie outside 1 to 99 because the phase holds the track number while a track is being
// written, and the speed measurement relies on that range.
constexpr int32_t kPhaseCalibration = 1002, kPhaseLeadIn = 1003, kPhaseSync = 1004, kPhaseClosing = 1005;
constexpr uint32_t kFirstFillPollMs = 100;

bool isCd(uint32_t type) { return disc::typeIn(type, disc::kCdTypes); }
bool isDvd(uint32_t type) { return disc::typeIn(type, disc::kRecordableDvdTypes); }
// A track that carries a data mode bit next to the audio bit counts as data.
bool isAudio(uint32_t flags) { return (flags & kTrackAudio) && !(flags & (kTrackMode1 | kTrackMode2)); }

// Everything one job run keeps between its steps.
struct Run {
    // The three references are borrowed from the DriveJob that recordBody() works on, so a Run
    // must not outlive it.
    Job& job;
    Input& in;
    DriveRecord& d;
    int32_t handle;
    bool verify;
    bool test;
    uint32_t type;
    std::unique_ptr<uint8_t[]> buffer;  // one slot of the largest sectors
    // Allocated for verify only: holds what the disc returned, next to the input's data in
    // `buffer`.
    std::unique_ptr<uint8_t[]> readBack;
    uint32_t slotSectors = 16;
    uint32_t index = 0;       // stream index of the next sector to take
    int32_t address = 0;      // where the next write goes
    // Decides whether there is anything to close: a job that wrote nothing leaves the disc as it
    // found it.
    bool wrote = false;
    // Set before the closing that follows a failure, where closeSession() reads it to choose how a
    // DVD+R is closed.
    bool failed = false;
    // The open sector reader of a verify run, or 0. recordSession() replaces it for each track and
    // recordBody() closes the last one.
    int32_t reader = 0;
    AudioCompare audio;
    // Counts writes across all tracks, to pace the buffer measurement.
    uint32_t writes = 0;
    std::span<const uint8_t> packs;  // the input's CD-Text packs (header included), on CD only
    bool overwritable = false;   // a DVD-RW the format left in restricted overwrite
    uint32_t tracksWritten = 0;  // by this job: the next track number follows them

    Run(Job& j, Input& i, DriveRecord& dr, int32_t h)
        : job(j), in(i), d(dr), handle(h), verify(j.flags & kRecVerify), test(j.flags & kRecTest), type(dr.disc.type) {}
    bool stopped() const { return job.stopRequested(); }
};

// ---- commands -------------------------------------------------------------

uint32_t visibleDiscTracks(const disc::DiscInfo& di);

// READ TRACK INFORMATION, addressed by track number. The reply buffer is cleared first, so fields
// a drive leaves out read as zero. `length` must not exceed the 40 bytes of the array.
int32_t readTrackInfo(DriveRecord& d, uint32_t track, std::array<uint8_t, 40>& info, uint32_t length = 36) {
    info.fill(0);
    const uint8_t c[10] = {0x52, 0x01, uint8_t(track >> 24), uint8_t(track >> 16), uint8_t(track >> 8),
                           uint8_t(track), 0, 0, uint8_t(length), 0};
    return command(d, c, 10, device::kDataIn, info.data(), length, 60);
}

// The next writable address by the next track's number (the invisible track).
int32_t nextWritable(Run& r, int32_t* nwa, int32_t* trackStart = nullptr) {
    std::array<uint8_t, 40> info;
    // On a disc with 3 visible tracks, after this job has written 2, track 6 is asked for. A drive
    // that refuses the number is asked again with 0xFF, which names the incomplete track.
    const uint32_t next = visibleDiscTracks(r.d.disc) + r.tracksWritten + 1;
    int32_t e = readTrackInfo(r.d, next, info);
    if (e != kOk) e = readTrackInfo(r.d, 0xFF, info);
    if (e != kOk) return e;
    *nwa = int32_t(device::cdb::get32(info, 12));
    // The reply has the track's start in bytes 8 to 11 and its next writable address in bytes 12
    // to 15.
    if (trackStart) *trackStart = int32_t(device::cdb::get32(info, 8));
    return kOk;
}

// Function 1 closes a track and 2 a session; closeSession() also uses 5 and 6 for DVD+R. With
// `immediate` the command returns while the drive is still working, so the caller has to wait for
// the drive before going on.
int32_t closeTrackSession(DriveRecord& d, uint8_t function, uint32_t track, bool immediate, uint32_t timeout) {
    const uint8_t c[10] = {0x5B, uint8_t(immediate ? 1 : 0), function, 0, uint8_t(track >> 8), uint8_t(track), 0, 0, 0, 0};
    return command(d, c, 10, device::kNoData, nullptr, 0, timeout);
}

// Waits only when the drive accepted the command. A refusal is returned at once, and the caller
// decides whether it matters.
int32_t closeAndWait(DriveRecord& d, uint8_t function, uint32_t track, uint32_t waitLimit) {
    int32_t e = closeTrackSession(d, function, track, true, 60);
    if (e == kOk) e = device::waitForDrive(d, waitLimit, d.jobFlags);
    return e;
}

// RESERVE TRACK takes the size in sectors, high byte first, in bytes 5 to 8. dvdReserve() has
// already rounded it up to blocks of 16.
int32_t reserveTrack(DriveRecord& d, uint32_t sectors) {
    const uint8_t c[10] = {0x53, 0, 0, 0, 0, uint8_t(sectors >> 24), uint8_t(sectors >> 16), uint8_t(sectors >> 8),
                           uint8_t(sectors), 0};
    return command(d, c, 10, device::kNoData, nullptr, 0, 30);
}


void timeStamp(DriveRecord& d) {
    // The length field does not count its own two bytes, hence 20 for a list of 22. The 14 digits
    // begin at offset 8.
    uint8_t list[22] = {0, 20};
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[64];
    // Four digits of year and five fields of two make exactly the 14 characters copied below. The
    // remainder keeps the year to four digits.
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", (utc.tm_year + 1900) % 10000, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    std::memcpy(list + 8, text, 14);
    const uint8_t c[12] = {0xBF, 0, 0, 0, 0, 0, 0, 0x0F, 0, 22, 0, 0};
    // A drive without time stamps records the disc as well: its refusal does not end the job.
    command(d, c, 12, device::kDataOut, list, sizeof list, 5);
}

// ---- write parameters ----------------------------------------------------

// BUFE through page 5, or page 0x30's protection bit where the drive refuses that.
int32_t selectWithBufe(Run& r, ModeSense& page5) {
    // The caller has filled in the rest of page 5; this sets or clears the BUFE bit and sends the
    // page. The result tells whether the write parameters were accepted, and the callers act on
    // it.
    uint8_t* p = page5.page();
    const bool bufe = r.job.flags & kRecBufe;
    if (bufe) p[2] |= 0x40;
    else p[2] &= uint8_t(~0x40);
    // This first attempt tells whether the drive knows the BUFE bit. Page 0x30 is read in either
    // case, because its bit may have to be set or cleared.
    int32_t e = page5.select(r.d.busName);
    ModeSense page30;
    const bool have30 = page30.read(r.d.busName, 0x30) == kOk && page30.valid() && page30.length() >= 8u + 4;
    if (e != kOk && bufe) {
        // The refusal may concern BUFE alone, so the same page goes out once more without it. If
        // that is accepted and page 0x30 exists, protection is switched on there instead.
        p[2] &= uint8_t(~0x40);
        e = page5.select(r.d.busName);
        if (e == kOk && have30) {
            page30.page()[3] |= 0x01;
            e = page30.select(r.d.busName);
        }
    } else if (e == kOk && !bufe && have30 && (page30.page()[3] & 0x01)) {
        // No protection was asked for, but the bit is still set in the drive, for instance from an
        // earlier job. Clearing it is an extra whose failure does not count.
        page30.page()[3] &= uint8_t(~0x01);
        page30.select(r.d.busName);
    }
    return e;
}

// What setCdPage() needs to know about one track. The track pointer is used only during the call,
// so callers may point it at a local copy with a changed pause.
struct CdPage {
    uint8_t writeType;  // 1 TAO, 2 SAO
    const Track* track;
    uint32_t sessionFlags;
    bool firstTrackOfInput;
    bool tao() const { return writeType == 1; }
};

int32_t setCdPage(Run& r, const CdPage& c) {
    ModeSense ms;
    int32_t e = ms.read(r.d.busName, 0x05);
    if (e != kOk) return e;
    if (!ms.valid() || ms.length() < 8u + 48) return kInternalError;
    uint8_t* p = ms.page();
    const uint32_t f = c.track->flags;
    p[2] = uint8_t((r.test ? 0x10 : 0) | c.writeType);
    const bool open = c.sessionFlags & kSesOpen;
    uint8_t mode = 4;
    if (isAudio(f)) mode = (f & 0x20000) ? 1 : 0;
    p[3] = uint8_t((p[3] & 0x10) | (open ? 0xC0 : 0) | mode);
    p[4] = isAudio(f) ? 0 : (f & kTrackMode2) ? 13 : 8;
    p[8] = (c.sessionFlags & bits::kSessionXa) ? 0x20 : (c.sessionFlags & kSesFormatCd) ? 0x00 : 0x10;
    if (c.tao() && isAudio(f) && c.track->pregap >= 0 && (c.firstTrackOfInput || !r.test)) {
        p[14] = uint8_t(c.track->pregap >> 8);
        p[15] = uint8_t(c.track->pregap);
    } else if (c.tao()) {
        // The page keeps what the previous track selected: a track that asks
        // for no pause of its own gets the standard one, not its neighbour's.
        p[14] = 0;
        p[15] = 150;
    }
    if (c.tao()) {
        // The catalogue and ISRC stay in the page: a track without an ISRC
        // must clear the previous track's.
        std::memset(p + 16, 0, 16);
        if (r.in.hasUpc && !r.in.upc.empty()) {
            p[16] = 0x80;
            std::memcpy(p + 17, r.in.upc.data(), std::min<size_t>(13, r.in.upc.size()));
        }
        std::memset(p + 32, 0, 16);
        if (isAudio(f) && c.track->hasIsrc && !c.track->isrc.empty()) {
            p[32] = 0x80;
            std::memcpy(p + 33, c.track->isrc.data(), std::min<size_t>(12, c.track->isrc.size()));
        }
    }
    return selectWithBufe(r, ms);
}

// The DVD form of the same page: write type 0 for incremental and 2 for at-once, always with
// 2048-byte data blocks. Only the page up to byte 4 is needed, which explains the smaller length
// check.
int32_t setDvdPage(Run& r, uint32_t sessionFlags) {
    ModeSense ms;
    int32_t e = ms.read(r.d.busName, 0x05);
    if (e != kOk) return e;
    if (!ms.valid() || ms.length() < 8u + 5) return kInternalError;
    uint8_t* p = ms.page();
    p[2] = uint8_t((r.test ? 0x10 : 0) | ((sessionFlags & kSesDvdIncremental) ? 0 : 2));
    p[3] = uint8_t((p[3] & 0x10) | ((sessionFlags & kSesOpen) ? 0xC0 : 0) | 5);
    p[4] = 8;
    return selectWithBufe(r, ms);
}

// ---- data ------------------------------------------------------------------

// Cuts each of `n` sectors of `from` bytes down to `to` in place.
void cutSectors(uint8_t* data, uint32_t n, uint32_t from, uint32_t to) {
    if (from <= to) return;
    size_t skip = 0;
    // The 12 sync bytes and 4 header bytes in front are dropped, so the result starts right behind
    // the header.
    if (from == 2352 && to == 2048) skip = 16;
    else if (from == 2352 && to == 2336) skip = 16;
    // Going forward is correct because a target never lies beyond its source: cutting 2352 to 2048
    // moves sector 1 from offset 2368 to 2048. The ranges can overlap, so memmove is needed.
    for (uint32_t i = 0; i < n; ++i) std::memmove(data + size_t(i) * to, data + size_t(i) * from + skip, to);
}

// Where the verify pass reads an input track back: the disc's visible track
// at the same place counted from the end, so that a later session meets its
// own tracks and the invisible track is never taken.
int32_t verifyStart(const Run& r, uint32_t inputTrack, uint32_t* start) {
    const disc::DiscInfo& di = r.d.disc;
    if (di.tracks == disc::kUnknown || di.tracks == 0) return kSequenceError;
    std::vector<uint32_t> visible;
    for (uint32_t t = 0; t < di.tracks && t < uint32_t(disc::kMaxTracks); ++t)
        if (!(di.trackTable[t].flags & disc::kTrackInvisible)) visible.push_back(di.trackTable[t].start);
    const uint32_t inputVisible = uint32_t(std::count_if(r.in.tracks.begin(), r.in.tracks.end(),
                                                         [](const Track& t) { return !(t.flags & kTrackInvisible); }));
    if (visible.empty()) return kSequenceError;
    uint32_t k = inputTrack;
    // A file-system input is looked up in the disc's last visible track, whatever its own track
    // number is.
    if (r.in.kind == InputKind::kFileSystem) k = uint32_t(visible.size()) - 1;
    else if (visible.size() >= inputVisible) k = uint32_t(visible.size()) - inputVisible + inputTrack;
    if (k >= visible.size()) return kSequenceError;
    *start = visible[k];
    return kOk;
}

// Compares `n` taken sectors of a track, read from `lba` on, with the disc;
// 0, 33 or a read error. A file system grown in place was written just now
// and whole, header included, so it is compared strictly: neither a skipped
// start nor a tolerated end.
int32_t compareRun(Run& r, const Track& t, int32_t lba, uint32_t doneInTrack, uint32_t n, uint32_t* matched,
                   bool strict) {
    *matched = n;
    const uint32_t rs = readerSectorSize(r.reader);
    const uint32_t tolerance = strict ? UINT32_MAX : t.dataLength > 150 ? t.dataLength - 150 : 0;
    int32_t e = readerRead(r.reader, r.readBack.get(), lba, int32_t(n));
    if (e != kOk) {
        for (uint32_t i = 0; i < n; ++i) {
            e = readerRead(r.reader, r.readBack.get() + size_t(i) * rs, lba + int32_t(i), 1);
            if (e != kOk) {
                if (doneInTrack + i >= tolerance) {
                    std::memset(r.readBack.get() + size_t(i) * rs, 0, rs);
                    continue;
                }
                *matched = i;
                return e;
            }
        }
    }
    if (isAudio(t.flags)) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (r.audio.compare({r.buffer.get(), size_t(n) * 2352}, {r.readBack.get(), size_t(n) * rs}, int32_t(n)))
                return kOk;
            if (readerRead(r.reader, r.readBack.get(), lba, int32_t(n)) != kOk) break;
        }
        *matched = 0;
        return kVerifyMismatch;
    }
    // Mode 1 skips the first sectors of a file-system input: they are
    // written again when a session is appended.
    const uint32_t skip = r.in.kind == InputKind::kFileSystem && !strict ? 256 : 0;
    if (doneInTrack + n <= skip) return kOk;
    const bool mode2 = t.flags & kTrackMode2;
    const SectorRun written{r.buffer.get(), t.bytesPerSector, size_t(mode2 ? 8 : (t.bytesPerSector == 2352 ? 16 : 0))};
    const SectorRun read{r.readBack.get(), rs, size_t(mode2 ? 8 : 0)};
    const int32_t bad = firstMismatch(written, read, int32_t(n), 2048);
    if (bad < 0 || doneInTrack + uint32_t(bad) < skip) return kOk;
    if (doneInTrack + uint32_t(bad) >= tolerance) return kOk;
    *matched = uint32_t(bad);
    return kVerifyMismatch;
}

// Takes and writes (or compares) the data of one track.
int32_t trackData(Run& r, const Track& t, uint32_t wbs, uint32_t trackStart) {
    uint32_t done = 0;
    r.job.trackDone.store(0, std::memory_order_release);
    bool firstWrite = true;
    // A file system grown in place: stream positions are mapped to the disc,
    // the new area from its start on, then the header at 0 (inPlaceAddress).
    const Session* ses = r.in.sessionOf(uint32_t(&t - r.in.tracks.data()));
    const bool inPlace = ses && (ses->flags & kSessionInPlace) && r.in.generator;
    const uint32_t inPlaceStart = inPlace ? r.in.generator->inPlaceStart() : 0;
    const uint32_t area = t.dataLength > kInPlaceHeaderSectors ? t.dataLength - kInPlaceHeaderSectors : 0;
    while (done < t.dataLength) {
        if (r.stopped()) return kAborted;
        const uint32_t want = std::min(r.slotSectors, t.dataLength - done);
        uint32_t taken = 0;
        if (inPlace && !r.verify && done == area && done > 0) {
            // The new area is on the medium before the descriptors that point
            // into it: a failure from here on still leaves whole structures.
            const int32_t phase = r.job.phase.load(std::memory_order_acquire);
            r.job.phase.store(kPhaseSync, std::memory_order_release);
            if (int32_t e = device::flushCacheAndWait(r.d); e != kOk) return e;
            r.job.phase.store(phase, std::memory_order_release);
        }
        int32_t e = take(r.in, r.job, r.index, r.buffer.get(), want, t.bytesPerSector, &taken);
        if (e != kOk) return e;
        if (taken == 0) {
            if (r.stopped()) return kAborted;
            // The input ended short: it reports its own error; a disc that
            // lacks data is no success either.
            const int32_t ie = r.in.error.load(std::memory_order_acquire);
            return ie != kOk ? ie : kInternalError;
        }
        if (inPlace) {
            // A run across the jump would put header sectors after the new area.
            if (done < area && done + taken > area) return kInternalError;
            r.address = int32_t(inPlaceAddress(done, t.dataLength, inPlaceStart));
        }
        if (r.verify) {
            uint32_t matched = 0;
            const int32_t lba = inPlace ? r.address : int32_t(trackStart + done);
            e = compareRun(r, t, lba, done, taken, &matched, inPlace);
            if (e != kOk) {
                consumed(r.in, r.job, matched);
                r.index += taken;
                return e;
            }
        } else {
            cutSectors(r.buffer.get(), taken, t.bytesPerSector, wbs);
            e = writeSectors(r.d, r.address, taken, wbs, r.buffer.get(), 5);
            if (e != kOk && firstWrite && isAudio(t.flags) && t.pregap == 0 &&
                (isSense(e, 5, 0x24) || isSense(e, 5, 0x64))) {
                // The drive wants a pause before this track: give it 150 sectors.
                Track withPause = t;
                withPause.pregap = 150;
                CdPage page{1, &withPause, r.in.sessionOf(uint32_t(&t - r.in.tracks.data()))->flags, false};
                if (setCdPage(r, page) == kOk) {
                    int32_t nwa = 0;
                    if (nextWritable(r, &nwa) == kOk) r.address = nwa;
                    e = writeSectors(r.d, r.address, taken, wbs, r.buffer.get(), 5);
                }
            }
            if (e != kOk) return e;
            r.wrote = true;
            firstWrite = false;
            if ((r.job.flags & kRecMeasureFill) && ++r.writes % 10 == 0) {
                device::readBufferFill(r.d);
                r.job.bufferFill.store(r.d.bufferFill, std::memory_order_release);
            }
        }
        r.address += int32_t(taken);
        r.index += taken;
        done += taken;
        consumed(r.in, r.job, taken);
    }
    return kOk;
}

// ---- Session At Once -------------------------------------------------------

std::vector<CueTrack> cueTracks(const Input& in, const Session& s) {
    std::vector<CueTrack> v;
    for (uint32_t t = s.firstTrack; t < s.firstTrack + s.trackCount && t < in.tracks.size(); ++t) {
        const Track& tr = in.tracks[t];
        // The ISRC is a view into the input's track, so the result may be used only while the
        // input exists and its tracks stay unchanged.
        v.push_back(CueTrack{tr.flags, int32_t(tr.dataLength), tr.pregap, tr.hasIsrc ? std::string_view(tr.isrc) : ""});
    }
    return v;
}

// SEND CUE SHEET, with the sheet's size in bytes as a 24-bit number. The drive then expects the
// writes to follow this sheet exactly.
int32_t sendCueSheet(DriveRecord& d, std::vector<uint8_t>& sheet) {
    const uint32_t n = uint32_t(sheet.size());
    const uint8_t c[10] = {0x5D, 0, 0, 0, 0, 0, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0};
    return command(d, c, 10, device::kDataOut, sheet.data(), n, 5);
}

// The CD-Text lead-in: L sectors of 96 R-W symbols from LBA -L-150.
int32_t writeCdTextLeadIn(Run& r) {
    const int32_t L = int32_t(r.d.disc.leadInLength);
    if (L <= 0 || r.d.disc.leadInLength == disc::kUnknown) return kOk;
    const auto packs = cdTextPackBytes(r.packs);
    std::vector<uint8_t> buf(100 * 96);
    for (int32_t i = 0; i < L;) {
        // A lead-in runs to thousands of sectors: a stop is not kept waiting for all of them.
        if (r.stopped()) return kAborted;
        const int32_t n = std::min(100, L - i);
        for (int32_t k = 0; k < n; ++k)
            sub::cdTextSymbols(packs, uint32_t(i + k), std::span<uint8_t, 96>(buf.data() + size_t(k) * 96, 96));
        const int32_t e = writeSectors(r.d, -L - 150 + i, uint32_t(n), 96, buf.data(), 10, 100);
        if (e != kOk) return e;
        i += n;
    }
    return kOk;
}

int32_t saoPregap(Run& r, const Session& s, uint32_t t) {
    const Track& tr = r.in.tracks[t];
    const CueTrack me{tr.flags, int32_t(tr.dataLength), tr.pregap, {}};
    CueTrack prev{};
    const bool hasPrev = t > s.firstTrack;
    // The plan gets only the flags of the previous track; its length and pause are left at 0. The
    // first track of a session has no previous one and passes null.
    if (hasPrev) prev = CueTrack{r.in.tracks[t - 1].flags, 0, 0, {}};
    for (const PregapWrite& w : planSaoPregap(me, hasPrev ? &prev : nullptr, s.flags)) {
        if (r.stopped()) return kAborted;
        // The shared buffer is free here, because a track's pregap is written before its first
        // take().
        fillPregapSectors(std::span<uint8_t>(r.buffer.get(), size_t(r.slotSectors) * kMaxSectorBytes), w, uint8_t(t));
        const int32_t e = writeSectors(r.d, r.address, uint32_t(w.count), uint32_t(w.blockBytes), r.buffer.get(), 5);
        if (e != kOk && !isAudio(tr.flags)) return e;
        // The address moves on even after a failed audio write, so the track's data still lands
        // where the cue sheet places it.
        r.address += w.count;  // an audio pregap's errors are passed over
    }
    return kOk;
}

// ---- sessions --------------------------------------------------------------

// Tracks already on the disc; the incomplete track of an appendable disc is no track yet.
uint32_t visibleDiscTracks(const disc::DiscInfo& di) {
    // An unknown track count is treated as none, so numbering starts at 1. The loop stays within
    // the table even if the count is larger.
    if (di.tracks == disc::kUnknown) return 0;
    uint32_t n = 0;
    for (uint32_t t = 0; t < di.tracks && t < uint32_t(disc::kMaxTracks); ++t)
        if (!(di.trackTable[t].flags & disc::kTrackInvisible)) ++n;
    return n;
}

// Either sign is enough: no session counted, or a disc reported as blank.
bool firstSessionOfDisc(const Run& r) { return r.d.disc.sessions == 0 || r.d.disc.blank == 1; }

// Closes what the session wrote, as the medium wants it.
int32_t closeSession(Run& r, const Session& s, uint32_t lastTrackNumber, bool tao) {
    r.job.phase.store(kPhaseClosing, std::memory_order_release);
    const uint32_t type = r.type;
    // DVD-RAM has nothing to close.
    if (disc::typeIn(type, disc::kDvdRam)) return kOk;
    if (disc::typeIn(type, disc::kDvdR | disc::kDvdRw)) {
        // Only incremental writing needs explicit closing here. A test write left nothing to
        // close, and in restricted overwrite tracks are not closed.
        if (!(s.flags & kSesDvdIncremental) || (s.flags & kSesNoDvdClose) || r.test || r.overwritable) return kOk;
        int32_t e = closeAndWait(r.d, 1, lastTrackNumber, 960);
        // The session can be closed only after its last track, so a failed track close ends the
        // sequence.
        if (e == kOk) e = closeAndWait(r.d, 2, 0, 960);
        return e;
    }
    if (disc::typeIn(type, disc::kDvdPlusRw)) {
        uint8_t status = 0;
        int32_t e = backgroundFormatStatus(r.d, &status);
        // Status 2 means the drive is still formatting in the background; closing ends that. In
        // any other state no command is needed.
        if (e == kOk && status == 2) e = closeAndWait(r.d, 2, 0, 960);
        return e;
    }
    if (disc::typeIn(type, disc::kDvdPlusR | disc::kDvdPlusRDl)) {
        int32_t e = closeAndWait(r.d, 1, lastTrackNumber, 960);
        if (e != kOk) return e;
        // 2 closes just this session. 5 or 6 is used when the session is to be closed for good,
        // and a dual-layer disc always gets 5. After a failure with the close-after-failure flag
        // it stays at 2, so the disc is not ended because of a broken job.
        uint8_t function = 2;
        if ((s.flags & kSesClosed) && !(r.failed && (r.job.flags & kRecCloseAfterFailure)))
            function = ((s.flags & kSesFinalise) && !disc::typeIn(type, disc::kDvdPlusRDl)) ? 6 : 5;
        e = closeTrackSession(r.d, function, 0, true, 60);
        // Ending a DVD+R can take far longer than closing a session, hence a limit of 10800 here
        // and 960 elsewhere.
        return e == kOk ? device::waitForDrive(r.d, 10800, r.d.jobFlags) : e;
    }
    // In Session At Once the drive lays the lead-out itself from the cue sheet, and a test write
    // leaves nothing to close.
    if (!tao || r.test) return kOk;
    int32_t e = closeTrackSession(r.d, 2, 0, true, 180);
    // Illegal request with ASC 0x24 is an invalid field in the command, so it is sent once more
    // without the immediate bit.
    if (isSense(e, 5, 0x24)) e = closeTrackSession(r.d, 2, 0, false, 180);
    if (e != kOk && (s.flags & kSesOpen) && &s == &r.in.sessions.back()) {
        // The drive will not leave this session open: close it for good.
        ModeSense ms;
        if (ms.read(r.d.busName, 0x05) == kOk && ms.valid()) {
            ms.page()[3] &= 0x3F;
            ms.select(r.d.busName);
        }
        e = closeTrackSession(r.d, 2, 0, true, 180);
    }
    return e == kOk ? device::waitForDrive(r.d, 960, r.d.jobFlags) : e;
}

// The profile the drive reports as current (GET CONFIGURATION header bytes 6-7).
uint32_t currentProfile(DriveRecord& d) {
    std::array<uint8_t, 8> h{};
    const uint8_t c[10] = {0x46, 0x01, 0, 0, 0, 0, 0, 0, 8, 0};
    // A failed query gives 0, which matches no profile, so the disc is then handled as a
    // sequential one.
    if (command(d, c, 10, device::kDataIn, h.data(), 8, 8) != kOk) return 0;
    return device::cdb::get16(h, 6);
}

// DVD-RW for incremental writing: FORMAT UNIT of type 0x54 on a blank disc,
// 0x4C otherwise. Those formats can leave the disc in restricted overwrite,
// where tracks are neither reserved nor closed: the profile says which.
int32_t formatDvdRwForIncremental(Run& r) {
    std::array<uint8_t, 4096> structure{};
    const uint8_t rds[12] = {0xAD, 0, 0, 0, 0, 0, 0, 0x0D, 0x10, 0x00, 0, 0};
    command(r.d, rds, 12, device::kDataIn, structure.data(), 4096, 9);
    const bool blank = r.d.disc.blank == 1;
    const uint32_t blocks = blank ? 0 : 256;
    // Four header bytes announce one 8-byte descriptor: the block count, then a byte with the
    // format type in its upper six bits, so 0x54 is type 0x15 and 0x4C is type 0x13.
    uint8_t list[12] = {0x00, 0x82, 0, 8, uint8_t(blocks >> 24), uint8_t(blocks >> 16), uint8_t(blocks >> 8),
                        uint8_t(blocks), uint8_t(blank ? 0x54 : 0x4C), 0, 0, 16};
    const uint8_t fu[6] = {0x04, 0x11, 0, 0, 0, 0};
    int32_t e = command(r.d, fu, 6, device::kDataOut, list, sizeof list, 50);
    if (e == kOk) e = device::waitForDrive(r.d, 360, r.d.jobFlags);
    if (e != kOk) return e;
    // Profile 0x13 is DVD-RW in restricted overwrite. From here on the flag makes the job write
    // from address 0 and skip reserving and closing tracks.
    r.overwritable = currentProfile(r.d) == 0x13;
    return kOk;
}

// Brings the medium into a writable state and sets r.address for the first write. Rewritable media
// start at 0; for the others the drive is asked for the next writable address.
int32_t dvdPrepare(Run& r, const Session& s, bool firstTrack) {
    const uint32_t type = r.type;
    if (disc::typeIn(type, disc::kDvdRam)) {
        r.address = 0;
        return kOk;
    }
    if (disc::typeIn(type, disc::kDvdPlusRw)) {
        // A used disc's next writable address is its end: always write from 0.
        r.address = 0;
        // Only a blank DVD+RW has to be formatted before its first write; every other one can be
        // written at once.
        if (!firstTrack || r.d.disc.blank != 1) return kOk;
        std::array<uint8_t, 2048> conf{};
        const uint8_t gc[10] = {0x46, 0x02, 0, 0x23, 0, 0, 0, 0x08, 0, 0};
        if (command(r.d, gc, 10, device::kDataIn, conf.data(), 2048, 8) != kOk) return kOk;
        // Formats only if the reply contains feature 0x23 (formattable) and marks it as current. A
        // drive that cannot answer is left to write without formatting.
        const bool current = device::cdb::get32(conf, 0) >= 8 && device::cdb::get16(conf, 8) == 0x23 && (conf[10] & 1);
        if (!current) return kOk;
        std::array<uint8_t, 268> caps{};
        const uint8_t rfc[10] = {0x23, 0, 0, 0, 0, 0, 0, 0x01, 0x0C, 0};
        int32_t e = command(r.d, rfc, 10, device::kDataIn, caps.data(), 268, 8);
        if (e != kOk) return e;
        // The list length is a byte of the reply, so it is limited to the 264 bytes that remain of
        // the buffer after the 4-byte header.
        const uint32_t listLength = std::min<uint32_t>(caps[3], 264);
        // Starts behind the 4-byte header and the 8-byte current capacity. A list length of 24
        // leaves the descriptors at 12 and 20, and the bound admits only complete ones.
        for (uint32_t at = 12; at + 8 <= 4 + listLength; at += 8) {
            // The upper six bits hold the format type; 0x26 is the one for DVD+RW. The list below
            // passes on the capacity the drive offered and repeats the type as 0x98, which is 0x26
            // shifted left by two.
            if ((caps[at + 4] >> 2) != 0x26) continue;
            uint8_t list[12] = {0x00, 0x82, 0, 8, caps[at], caps[at + 1], caps[at + 2], caps[at + 3], 0x98, 0, 0, 0};
            const uint8_t fu[6] = {0x04, 0x11, 0, 0, 0, 0};
            e = command(r.d, fu, 6, device::kDataOut, list, 12, 50);
            if (e == kOk) e = device::waitForDrive(r.d, 180, r.d.jobFlags);
            return e;
        }
        return kOk;
    }
    if (disc::typeIn(type, disc::kDvdRw) && (s.flags & kSesDvdIncremental) && firstTrack) {
        int32_t e = formatDvdRwForIncremental(r);
        if (e != kOk) return e;
        if (r.overwritable) {
            r.address = 0;
            return kOk;
        }
    }
    int32_t nwa = 0;
    int32_t e = nextWritable(r, &nwa);
    if (e != kOk) return e;
    r.address = nwa;
    // Page 5 and the time stamp are for DVD-R and DVD-RW only; DVD+R gets just its address.
    if (disc::typeIn(type, disc::kDvdR | disc::kDvdRw)) {
        if ((e = setDvdPage(r, s.flags)) != kOk) return e;
        timeStamp(r.d);
    }
    return kOk;
}

int32_t dvdReserve(Run& r, const Session& s, uint32_t t) {
    // Other media, and a DVD-RW in restricted overwrite, take no reservations.
    if (!disc::typeIn(r.type, disc::kDvdR | disc::kDvdRw) || r.overwritable) return kOk;
    const Track& tr = r.in.tracks[t];
    const bool last = t + 1 >= s.firstTrack + s.trackCount;
    if (s.flags & kSesDvdAtOnce) {
        // At once, a single reservation made at the first track covers the whole session. The
        // total is rounded up to blocks of 16 sectors: 1000 becomes 1008.
        if (t != s.firstTrack) return kOk;
        uint32_t total = 0;
        for (uint32_t k = s.firstTrack; k < s.firstTrack + s.trackCount; ++k) total += r.in.tracks[k].dataLength;
        return reserveTrack(r.d, (total + 15) / 16 * 16);
    }
    if (r.test) return kOk;
    // The gap between a copied disc's tracks sizes the reservation; tracks
    // laid end to end (lists, images) would get less room than their data.
    const uint32_t whole = (tr.dataLength + 15) / 16 * 16;
    if (last || t + 1 >= r.in.tracks.size()) return reserveTrack(r.d, whole);
    const uint32_t next = r.in.tracks[t + 1].start;
    // A track of 3000 sectors at 1000 with the next at 5000 has a gap of 3984, more than its
    // rounded 3008, so 3984 is reserved. With the next at 4000 the gap is 2984, and 3008 is used.
    const uint32_t gap = next > tr.start + 16 ? next - tr.start - 16 : 0;
    return reserveTrack(r.d, std::max(gap, whole));
}

// The layer break of a DVD+R DL whose first session is closed: the input's
// own layer-0 length, or about half the first track, never below the drive's
// minimum and never past layer 0's capacity.
int32_t setLayerBreak(Run& r) {
    const Session& first = r.in.sessions[0];
    if (!disc::typeIn(r.type, disc::kDvdPlusRDl) || r.d.disc.blank != 1 || !(first.flags & kSesClosed)) return kOk;
    uint32_t size = r.in.layer0;
    if (size == kUnset) {
        std::array<uint8_t, 40> info;
        uint32_t minimum = 0;
        if (readTrackInfo(r.d, 0xFF, info, 40) == kOk) minimum = device::cdb::get32(info, 36);
        const uint32_t length = first.trackCount ? r.in.tracks[first.firstTrack].length : 0;
        // A file-system image may have chosen a cell boundary of its video (KoRecord).
        size = r.job.layer0 != kUnset ? r.job.layer0 : ((length + 15) / 32 + 1) * 16;
        size = std::max(size, minimum);
    }
    const uint32_t capacity = r.d.disc.freeSectors == disc::kUnknown ? size : r.d.disc.freeSectors / 2 / 16 * 16;
    size = std::min(size, capacity);
    device::setDriveSpeeds(r.d, disc::kSpeedMax, r.job.writeSpeed);
    uint8_t list[12] = {0, 10, 0, 0, 0, 0, 0, 0, uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
    const uint8_t c[12] = {0xBF, 0, 0, 0, 0, 0, 0, 0x20, 0, 12, 0, 0};
    int32_t e = command(r.d, c, 12, device::kDataOut, list, sizeof list, 150);
    if (e == kOk) e = device::waitForDrive(r.d, 180, r.d.jobFlags);
    return e;
}

// ---- raw ---------------------------------------------------------------------

// The session's TOC descriptors (11 bytes each, binary times): the input's own
// where it has one, else made from its tracks.
std::vector<uint8_t> rawToc(const Input& in, uint32_t si) {
    std::vector<uint8_t> out;
    if (in.hasToc) {
        // The length field leaves out its own two bytes, so the limit is two less than the buffer
        // and the loop adds them back. Descriptors start at byte 4, each led by its session
        // number. An input table without an entry for this session falls through to the generated
        // one.
        const uint32_t length = std::min<uint32_t>(device::cdb::get16(in.toc, 0), kTocBytes - 2);
        for (uint32_t at = 4; at + 11 <= length + 2; at += 11)
            if (in.toc[at] == si + 1) out.insert(out.end(), in.toc.begin() + at, in.toc.begin() + at + 11);
        if (!out.empty()) return out;
    }
    const Session& s = in.sessions[si];
    const Track& first = in.tracks[s.firstTrack];
    const Track& last = in.tracks[s.firstTrack + s.trackCount - 1];
    // Adds one descriptor. With `msf` the value is split into time: 17000 frames become 3:46:50.
    // Otherwise the plain number goes into the minute byte, as A0 and A1 need it.
    auto row = [&](uint8_t ctl, uint8_t point, uint32_t frames, bool msf) {
        const uint8_t d[11] = {uint8_t(si + 1), uint8_t(0x10 | ctl), 0, point, 0, 0, 0, 0,
                               uint8_t(msf ? frames / 4500 : frames), uint8_t(msf ? frames / 75 % 60 : 0),
                               uint8_t(msf ? frames % 75 : 0)};
        out.insert(out.end(), d, d + 11);
    };
    const uint8_t ctl = isAudio(first.flags) ? 0 : 4;
    row(ctl, 0xA0, s.firstTrack + 1, false);
    out[out.size() - 2] = (s.flags & bits::kSessionXa) ? 0x20 : 0x00;  // disc type in PSEC
    row(isAudio(last.flags) ? 0 : 4, 0xA1, s.firstTrack + s.trackCount, false);
    row(isAudio(last.flags) ? 0 : 4, 0xA2, last.start + last.length + 150, true);
    // Control bits are chosen track by track, so a session that mixes audio and data describes
    // each correctly.
    for (uint32_t t = s.firstTrack; t < s.firstTrack + s.trackCount; ++t)
        row(isAudio(in.tracks[t].flags) ? 0 : 4, uint8_t(t + 1), in.tracks[t].start + 150, true);
    return out;
}

int32_t setRawPage(Run& r, bool pw) {
    ModeSense ms;
    int32_t e = ms.read(r.d.busName, 0x05);
    // Every failure here is reported as not supported, because a drive that refuses these settings
    // cannot write raw.
    if (e != kOk || !ms.valid() || ms.length() < 8u + 9) return kNotSupported;
    uint8_t* p = ms.page();
    p[2] = uint8_t((p[2] & 0x50) | 3);
    p[3] = uint8_t(p[3] & 0x10);
    // The block type must agree with the sector size rawSession() sends: 3 for 2448 bytes with
    // P-W, 1 for 2368 bytes with P-Q.
    p[4] = pw ? 3 : 1;
    if (selectWithBufe(r, ms) != kOk) return kNotSupported;
    const uint8_t opc[10] = {0x54, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
    r.job.phase.store(kPhaseCalibration, std::memory_order_release);
    command(r.d, opc, 10, device::kNoData, nullptr, 0, 35);  // a drive without OPC calibrates by itself
    return kOk;
}

// Writes `count` sectors made by `make(i, out)` from lba, 16 a command.
template <class Make>
int32_t writeBuilt(Run& r, int32_t lba, int32_t count, uint32_t bytes, Make&& make) {
    // The callback gets an index relative to `lba` and exactly one sector of space. The shared
    // buffer is overwritten, so no taken data may be waiting in it, and it must have room for 16
    // sectors. A count of 0 writes nothing.
    for (int32_t i = 0; i < count;) {
        if (r.stopped()) return kAborted;
        const int32_t n = std::min(16, count - i);
        for (int32_t k = 0; k < n; ++k) make(i + k, std::span<uint8_t>(r.buffer.get() + size_t(k) * bytes, bytes));
        const int32_t e = writeSectors(r.d, lba + i, uint32_t(n), bytes, r.buffer.get(), 10, 16);
        if (e != kOk) return e;
        r.wrote = true;
        i += n;
    }
    return kOk;
}

int32_t rawSession(Run& r, uint32_t si, const Session& s) {
    const Track& first = r.in.tracks[s.firstTrack];
    // The first track's sub-channel form sets the sector size for the whole session, from lead-in
    // to lead-out.
    const bool pw = first.flags & kTrackRawPw;
    const uint32_t bytes = pw ? 2448 : 2368;
    int32_t e = setRawPage(r, pw);
    if (e != kOk) return e;
    device::setDriveSpeeds(r.d, disc::kSpeedMax, r.job.writeSpeed);
    // The layout only refers to these bytes, so the vector has to stay alive as long as the layout
    // and the lead-in built from it.
    const std::vector<uint8_t> toc = rawToc(r.in, si);
    raw::SessionLayout layout;
    layout.firstTrackFlags = first.flags;
    layout.firstSession = si == 0;
    layout.leadInSize = int32_t(r.d.disc.leadInLength == disc::kUnknown ? 0 : r.d.disc.leadInLength);
    const int32_t firstPregap = si == 0 ? std::max<int32_t>(first.pregap, 150) : std::max<int32_t>(first.pregap, 0);
    // For a later session whose first track starts at 20000 with a pregap of 150, the lead-in
    // begins at 20000 - 150 - 4500 = 15350. LeadIn ignores this value for the first session.
    layout.startAddress = int32_t(first.start) - firstPregap - raw::kLaterLeadIn;
    layout.toc = toc;
    layout.nextWritable = int32_t(r.d.disc.nextWritable == disc::kUnknown ? 0 : r.d.disc.nextWritable);
    layout.freeSectors = int32_t(r.d.disc.freeSectors == disc::kUnknown ? 0 : r.d.disc.freeSectors);
    if (si == 0) layout.cdTextPacks = cdTextPackBytes(r.packs);
    layout.pw = pw;
    const raw::LeadIn leadIn(layout);
    r.job.phase.store(kPhaseLeadIn, std::memory_order_release);
    // From here on the sectors go out in rising addresses: lead-in, then pregap and data of each
    // track, then lead-out. The drive adds nothing of its own in raw mode, so these areas have to
    // join without a gap.
    e = writeBuilt(r, leadIn.firstLba(), leadIn.count(), bytes, [&](int32_t i, std::span<uint8_t> out) { leadIn.sector(i, out); });
    if (e != kOk) return e;
    uint32_t leadOutStart = 0;
    for (uint32_t t = s.firstTrack; t < s.firstTrack + s.trackCount && t < r.in.tracks.size(); ++t) {
        const Track& tr = r.in.tracks[t];
        if (tr.flags & kTrackInvisible) continue;
        r.job.currentTrack.store(t, std::memory_order_release);
        r.job.phase.store(int32_t(t + 1), std::memory_order_release);
        // Nothing else writes LBA -150..-1: the first track's pregap is written too.
        const int32_t pregap = t == 0 ? std::max<int32_t>(tr.pregap, 150) : std::max<int32_t>(tr.pregap, 0);
        raw::TrackPlace place{tr.flags, int(t + 1), int32_t(tr.start), pregap, tr.hasIsrc ? std::string_view(tr.isrc) : ""};
        const std::string_view upc = r.in.hasUpc ? std::string_view(r.in.upc) : std::string_view{};
        e = writeBuilt(r, int32_t(tr.start) - pregap, pregap, bytes,
                       [&](int32_t j, std::span<uint8_t> out) { raw::pregapSector(place, upc, j, pw, out); });
        if (e != kOk) return e;
        uint32_t done = 0;
        r.job.trackDone.store(0, std::memory_order_release);
        while (done < tr.dataLength) {
            if (r.stopped()) return kAborted;
            uint32_t taken = 0;
            e = take(r.in, r.job, r.index, r.buffer.get(), std::min(r.slotSectors, tr.dataLength - done), tr.bytesPerSector,
                     &taken);
            if (e != kOk) return e;
            // No data came and none will: a stop takes precedence over the input's error, and an
            // input that ended without one still counts as a failure.
            if (taken == 0) {
                const int32_t ie = r.in.error.load(std::memory_order_acquire);
                return r.stopped() ? kAborted : ie != kOk ? ie : kInternalError;
            }
            // The taken sectors already have the full raw size, because startRecord() accepts raw
            // tracks only at 2368 or 2448 bytes. They can therefore be completed in place.
            for (uint32_t k = 0; k < taken; ++k)
                raw::programSector(place, int32_t(done + k), pw, std::span<uint8_t>(r.buffer.get() + size_t(k) * bytes, bytes));
            if ((e = writeSectors(r.d, int32_t(tr.start + done), taken, bytes, r.buffer.get(), 10, 16)) != kOk) return e;
            r.wrote = true;
            r.index += taken;
            done += taken;
            consumed(r.in, r.job, taken);
        }
        // Moves along with every visible track, so after the loop it is the end of the last one,
        // where the lead-out begins.
        leadOutStart = tr.start + tr.length;
    }
    r.job.phase.store(kPhaseClosing, std::memory_order_release);
    const int32_t leadOut = si == 0 ? raw::kFirstLeadOut : raw::kLaterLeadOut;
    e = writeBuilt(r, int32_t(leadOutStart), leadOut, bytes, [&](int32_t i, std::span<uint8_t> out) {
        raw::leadOutSector(first.flags, int32_t(leadOutStart), i, pw, out);
    });
    if (e != kOk) return e;
    // The cache is flushed once, after the last session; earlier sessions are followed directly by
    // more writes.
    if (si + 1 == r.in.sessions.size()) {
        r.job.phase.store(kPhaseSync, std::memory_order_release);
        e = device::flushCacheAndWait(r.d);
    }
    return e;
}

// Whether the drive ignored the audio pause the page asked for this track.
// Only a later track of the session has a previous end to measure from, and
// a test write leaves later pauses out of the page.
bool pauseIgnored(const Run& r, const Session& s, uint32_t t, int32_t nwa) {
    const Track& tr = r.in.tracks[t];
    // A pause of 150 is the value the fallback would set anyway, so there is nothing to detect.
    if (!isAudio(tr.flags) || tr.pregap == 150 || tr.pregap < 0 || t == s.firstTrack || r.test) return false;
    // If the previous track ended at 10000 and the pause asked for is 300, then 10300 and 10302
    // are accepted. An answer of 10150 shows that the drive used its own pause.
    return nwa != r.address + tr.pregap && nwa != r.address + tr.pregap + 2;
}

int32_t recordSession(Run& r, uint32_t si) {
    Session s = r.in.sessions[si];  // the job's own copy: a fallback never touches the input shared by other jobs
    r.job.currentSession.store(si, std::memory_order_release);
    if (s.trackCount == 0 || s.firstTrack >= r.in.tracks.size()) return kOk;
    if (r.in.tracks[s.firstTrack].flags & kTrackInvisible) return kOk;
    const bool cd = isCd(r.type);
    const bool dvd = isDvd(r.type);
    if ((s.flags & kSessionRaw) && !r.verify) return rawSession(r, si, s);
    bool sao = cd && (s.flags & kSesSao);
    bool cdTextLeadIn = false;
    const uint32_t discTracks = visibleDiscTracks(r.d.disc);
    int32_t e = kOk;

    if (!r.verify && cd) {
        r.address = int32_t(r.d.disc.nextWritable == disc::kUnknown ? 0 : r.d.disc.nextWritable);
        if (sao) {
            CdPage page{2, &r.in.tracks[s.firstTrack], s.flags, si == 0};
            e = setCdPage(r, page);
            if (e == kOk) {
                device::setDriveSpeeds(r.d, disc::kSpeedMax, r.job.writeSpeed);
                const auto tracks = cueTracks(r.in, s);
                CueSession cs;
                cs.tracks = tracks;
                cs.startAddress = r.address;
                cs.firstTrackNumber = int(discTracks + s.firstTrack) + 1;
                if (si == 0 && r.in.hasUpc) cs.upc = r.in.upc;
                // CD-Text goes only into the disc's first session.
                cs.cdText = si == 0 && firstSessionOfDisc(r) && r.packs.size() > kCdTextHeaderBytes;
                std::vector<uint8_t> sheet;
                e = buildCueSheet(cs, sheet);
                if (e != kOk) return e;
                cdTextLeadIn = cs.cdText;
                e = sendCueSheet(r.d, sheet);
                if (e != kOk) {
                    if (demoteCueSheet(sheet, tracks.back().flags)) cdTextLeadIn = false;
                    e = sendCueSheet(r.d, sheet);
                }
                if (e != kOk && r.test && cs.startAddress != 0) {
                    // Some drives simulate only the layout of a blank disc. A
                    // test write burns nothing, so one more try counts the
                    // second (plain) form of the sheet from 0; when accepted
                    // the writes follow that sheet.
                    cs.startAddress = 0;
                    cs.cdText = false;
                    if ((e = buildCueSheet(cs, sheet)) != kOk) return e;
                    demoteCueSheet(sheet, tracks.back().flags);
                    e = sendCueSheet(r.d, sheet);
                    if (e == kOk) r.address = 0;
                }
                if (e != kOk && si == 0 && ((s.flags & kSesClosed) || isAudio(r.in.tracks[s.firstTrack].flags)))
                    return e;
            }
            if (e != kOk) {
                // No Session At Once on this drive: this job writes the session in Track At Once.
                sao = false;
                s.flags = (s.flags & ~kSesSao) | kSessionTao;
            } else {
                r.address -= 150;
            }
        }
    } else if (!r.verify && dvd) {
        if ((e = dvdPrepare(r, s, true)) != kOk) return e;
        // Growing in place rewrites sector 0 on: only a disc whose sectors
        // can be written again may take it.
        if ((s.flags & kSessionInPlace) && !disc::typeIn(r.type, disc::kDvdPlusRw | disc::kDvdRam) && !r.overwritable)
            return kNotSupported;
        device::setDriveSpeeds(r.d, disc::kSpeedMax, r.job.writeSpeed);
    }

    uint32_t lastNumber = discTracks;
    for (uint32_t t = s.firstTrack; t < s.firstTrack + s.trackCount && t < r.in.tracks.size(); ++t) {
        if (r.stopped()) return kAborted;
        const Track& tr = r.in.tracks[t];
        if (tr.flags & kTrackInvisible) continue;
        r.job.currentTrack.store(t, std::memory_order_release);
        const uint32_t number = r.verify ? t + 1 : t + 1 + discTracks;
        lastNumber = number;
        r.job.phase.store(int32_t(number), std::memory_order_release);
        if (s.flags & kSessionInPlace) r.address = 0;
        const uint32_t wbs = uint32_t(writeBlockBytes(tr.flags, cd ? s.flags : 0));
        uint32_t trackStart = uint32_t(r.address);
        if (r.verify) {
            if ((e = verifyStart(r, t - (r.in.sessions[0].firstTrack), &trackStart)) != kOk) return e;
            if (r.reader) readerClose(r.reader);
            r.reader = 0;
            const uint32_t blocking = tr.flags & (kTrackAudio | kTrackMode1 | kTrackMode2);
            if ((e = readerOpen(&r.reader, r.handle, blocking, disc::kSpeedMax, 0)) != kOk) return e;
        } else if (cd && !sao) {
            CdPage page{1, &tr, s.flags, t == 0};
            if ((e = setCdPage(r, page)) != kOk) return e;
            if (t == s.firstTrack) device::setDriveSpeeds(r.d, disc::kSpeedMax, r.job.writeSpeed);
            int32_t nwa = 0;
            if ((e = nextWritable(r, &nwa)) != kOk) return e;
            // A drive that lays its own pause instead of the one asked for
            // shows it in the next writable address (after the previous
            // track's end, or after its two run-out blocks): the track then
            // gets the standard pause, so the job's addresses match the disc.
            if (pauseIgnored(r, s, t, nwa)) {
                Track standard = tr;
                standard.pregap = 150;
                page.track = &standard;
                if ((e = setCdPage(r, page)) != kOk) return e;
                if ((e = nextWritable(r, &nwa)) != kOk) return e;
            }
            r.address = std::max(nwa, 0);
        } else if (cd && sao) {
            if (t == s.firstTrack && cdTextLeadIn) {
                r.job.phase.store(kPhaseLeadIn, std::memory_order_release);
                if ((e = writeCdTextLeadIn(r)) != kOk) return e;
                r.job.phase.store(int32_t(number), std::memory_order_release);
            }
            if ((e = saoPregap(r, s, t)) != kOk) return e;
        } else if (dvd) {
            if (t != s.firstTrack && (s.flags & kSesDvdIncremental)) {
                int32_t nwa = 0;
                if (!disc::typeIn(r.type, disc::kDvdRam | disc::kDvdPlusRw) && !r.overwritable &&
                    (e = nextWritable(r, &nwa)) == kOk)
                    r.address = nwa;
                if (e != kOk) return e;
            }
            if ((e = dvdReserve(r, s, t)) != kOk) return e;
        }
        if (!r.verify && (tr.flags & (kTrackReserved | kTrackPadding))) continue;
        trackStart = r.verify ? trackStart : uint32_t(r.address);
        e = trackData(r, tr, r.verify ? tr.bytesPerSector : wbs, trackStart);
        if (e != kOk) return e;
        if (!r.verify) ++r.tracksWritten;
        const bool more = t + 1 < s.firstTrack + s.trackCount;
        if (!r.verify && more && ((cd && !sao) || (dvd && (s.flags & kSesDvdIncremental)))) {
            r.job.phase.store(kPhaseSync, std::memory_order_release);
            if ((e = device::flushCacheAndWait(r.d)) != kOk) return e;
            if (dvd && disc::typeIn(r.type, disc::kDvdR | disc::kDvdRw) && !r.test && !r.overwritable &&
                tr.dataLength != (tr.dataLength + 15) / 16 * 16) {
                if ((e = closeAndWait(r.d, 1, number, 960)) != kOk) return e;
            }
        }
    }
    if (r.verify) return kOk;
    r.job.phase.store(kPhaseSync, std::memory_order_release);
    if ((e = device::flushCacheAndWait(r.d)) != kOk) return e;
    if (r.wrote) e = closeSession(r, s, lastNumber, cd && !sao);
    return e;
}

void clearTestWrite(Run& r) {
    std::array<uint8_t, 34> info{};
    const uint8_t rdi[10] = {0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0};
    command(r.d, rdi, 10, device::kDataIn, info.data(), 34, 35);
    ModeSense ms;
    if (ms.read(r.d.busName, 0x05) == kOk && ms.valid()) {
        // The test bit would otherwise stay in the drive's page and apply to whatever writes next
        // without setting it.
        ms.page()[2] &= uint8_t(~0x10);
        ms.select(r.d.busName);
    }
    command(r.d, rdi, 10, device::kDataIn, info.data(), 34, 35);
}

// Runs the job; returns the final state and sets `error`.
int32_t runRecord(Run& r, int32_t& error) {
    Input& in = r.in;
    // The layer break is fixed before any data: its size is known from the
    // input (and the image's own choice, made by KoRecord) without a sector.
    if (!r.verify && (error = setLayerBreak(r)) != kOk) return kJobFailed;
    // The first fill has no time limit, but the job keeps listening for a stop.
    const int32_t ff = waitFirstFill(in, r.job);
    if (ff == kAborted) return kJobStopped;
    if (ff != 0) {
        // The input failed before giving anything: that is the job's failure too.
        error = in.error.load(std::memory_order_acquire);
        if (error == kOk) error = kInternalError;
        return kJobFailed;
    }
    r.slotSectors = in.ring.slotSectors;
    r.buffer.reset(new (std::nothrow) uint8_t[size_t(r.slotSectors) * kMaxSectorBytes]);
    if (r.verify) r.readBack.reset(new (std::nothrow) uint8_t[size_t(r.slotSectors) * kMaxSectorBytes]);
    if (!r.buffer || (r.verify && !r.readBack)) {
        error = kNoMemory;
        return kJobFailed;
    }
    // The packs were built when the input started; they stay unchanged while it runs.
    if (!r.verify && isCd(r.type)) r.packs = in.cdTextPacks;
    int32_t state = kJobFinished;
    for (uint32_t si = 0; si < in.sessions.size(); ++si) {
        const int32_t e = recordSession(r, si);
        if (e == kAborted) {
            state = kJobStopped;
            break;
        }
        if (e != kOk) {
            error = e;
            state = kJobFailed;
            r.failed = true;
            break;
        }
    }
    if (state != kJobFinished && !r.verify && r.wrote) {
        // What was written is closed so that the disc stays readable.
        r.job.phase.store(kPhaseSync, std::memory_order_release);
        device::flushCacheAndWait(r.d);
        const Session& s = in.sessions[std::min<uint32_t>(r.job.currentSession.load(), uint32_t(in.sessions.size()) - 1)];
        const bool tao = isCd(r.type) && !(s.flags & kSesSao);
        if (state == kJobStopped || (r.job.flags & kRecCloseAfterFailure) || !isCd(r.type))
            closeSession(r, s, r.job.currentTrack.load() + 1, tao || state == kJobStopped);
    }
    if (r.test && !r.verify) clearTestWrite(r);
    return state;
}

void recordBody(DriveJob& dj) {
    Job& job = *dj.job;
    if (device::DriveRecord* live = liveDrive(dj)) live->jobState = kJobRunning;
    job.state.store(kJobRunning, std::memory_order_release);
    Run run(job, *job.input, *dj.drive, dj.handle);
    int32_t error = kOk;
    const int32_t state = runRecord(run, error);
    if (run.reader) readerClose(run.reader);
    run.buffer.reset();
    run.readBack.reset();
    const int32_t finalError = state == kJobFailed ? error : kOk;
    if (device::DriveRecord* live = liveDrive(dj)) {
        if (!run.test && !run.verify) live->disc.forget();
        live->jobState = state;
        live->bufferFill = 0;
    }
    if (frame::traceOn()) {
        const uint32_t seq = frame::traceOpen();
        frame::traceClose(seq, finalError, "Record Thread terminated ( %s ) ", dj.drive->busName);
    }
    // Published last: once the state is final the caller may close the input.
    finishJob(job, state, finalError);
}

// The layer break a file-system image chooses for itself on a blank DVD+R DL
// whose first session is closed, or kUnset. Asked here, before KoRecord
// returns and so before the input starts: the image may still shift its
// placed files onto the break's 16-sector boundary, but only while nothing
// streams it and no other recorder of the input relies on its layout.
uint32_t imageLayerBreak(DriveRecord& d, Input& in) {
    const disc::DiscInfo& di = d.disc;
    if (in.kind != InputKind::kFileSystem || in.layer0 != kUnset) return kUnset;
    if (!disc::typeIn(di.type, disc::kDvdPlusRDl) || di.blank != 1 || !(in.sessions[0].flags & kSesClosed)) return kUnset;
    if (in.tracks.empty()) return kUnset;
    // The invisible track tells the drive's smallest layer 0 and, on a blank
    // disc, the whole capacity when the caller never asked for the free space.
    std::array<uint8_t, 40> info;
    if (readTrackInfo(d, 0xFF, info, 40) != kOk) return kUnset;
    const uint32_t minimum = device::cdb::get32(info, 36);
    const uint32_t capacity = di.freeSectors != disc::kUnknown ? di.freeSectors : device::cdb::get32(info, 16);
    std::lock_guard lk(in.jobsMutex);
    if (!in.generator) return kUnset;
    bool mayShift = !in.started.load(std::memory_order_acquire) && !in.threadRunning.load(std::memory_order_acquire);
    for (const auto& j : in.jobs)
        if (j->startingOrRunning()) mayShift = false;
    uint32_t layer0 = 0;
    if (in.generator->layerBreak(capacity, minimum, mayShift, &layer0) != kOk) return kUnset;
    if (mayShift) in.tracks[0].length = in.generator->totalSectors();
    return layer0;
}

int32_t startRecord(int32_t handle, uint32_t inputHandle, int32_t speed, uint32_t flags) {
    auto dj = std::make_unique<DriveJob>();
    int32_t e = prepareDriveJob(handle, JobKind::kRecord, *dj);
    if (e != kOk) return e;
    std::shared_ptr<Input> in = findInput(inputHandle);
    if (!in) return kParameterError;
    const uint8_t tur[6] = {0, 0, 0, 0, 0, 0};
    if ((e = command(*dj->drive, tur, 6, device::kNoData, nullptr, 0, 15)) != kOk) return e;
    const disc::DiscInfo& di = dj->drive->disc;
    if (!di.typeKnown() || di.complete != 1) return kSequenceError;
    const bool verify = flags & kRecVerify;
    if (!verify && di.writable != 1 && di.blank != 1) return kParameterError;
    if (in->sessions.empty()) return kParameterError;
    if (verify && (in->sessions[0].flags & kSessionRaw)) return kParameterError;
    // An image grown in place goes only onto an overwritable DVD (its
    // sectors 0..271 are rewritten); on a DVD-RW the format decides later.
    if (!verify && (in->sessions[0].flags & kSessionInPlace) &&
        !disc::typeIn(di.type, disc::kDvdPlusRw | disc::kDvdRam | disc::kDvdRw))
        return kNotSupported;
    // A test write on these media records for real.
    if ((flags & kRecTest) && !verify && disc::typeIn(di.type, disc::kDvdPlusR | disc::kDvdPlusRDl | disc::kDvdPlusRw | disc::kDvdRam))
        return kNotSupported;
    // Raw writing copies whole discs onto blank ones, and needs a drive that can.
    if (!verify && (in->sessions[0].flags & kSessionRaw)) {
        if (!(dj->drive->capabilities & KO_CAP_RAW)) return kNotSupported;
        if (!disc::typeIn(di.type, disc::kCdR | disc::kCdRw)) return kNotSupported;
        if (di.blank != 1) return kInvalidDiscFormat;
        for (const Track& t : in->tracks)
            if (!(t.flags & (kTrackRawPq | kTrackRawPw)) || t.bytesPerSector != ((t.flags & kTrackRawPw) ? 2448u : 2368u))
                return kParameterError;
    }
    Job& job = *dj->job;
    if (!verify) job.layer0 = imageLayerBreak(*dj->drive, *in);
    job.input = in;
    job.flags = flags;
    job.writeSpeed = speed;
    job.bufferFill.store((flags & kRecMeasureFill) ? 0 : -1, std::memory_order_release);
    dj->drive->jobFlags = flags;
    attachJob(*in, dj->job);
    return launchDriveJob(std::move(dj), recordBody);
}

}  // namespace
}  // namespace ko::flow

using namespace ko;

// The result covers only the checks and the launch. How the writing or comparing went is learned
// by polling KoComoVa with the drive's handle, and KoStop ends it early.
extern "C" int32_t KoRecord(KoDriveHandle drive, KoInputHandle input, int32_t speed, uint32_t flags) {
    return frame::tracedCall([&] { return flow::startRecord(drive, input, speed, flags); },
                             [&](uint32_t seq, int32_t r) {
                                 frame::traceClose(seq, r, "KoRecord ( x%04X %s, x%X, %d, x%08X ) ", uint32_t(drive),
                                                   device::driveTraceName(drive), input, speed, flags);
                             });
}
