// KoFSLoadExisting: the tree of a recorded session into a volume, read from
// the drive through the sector reader. Also the calls that show a volume's
// tree and what the last import found (KoFSEnumerate, KoFSGetImportInfo).
#include "fs/import.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "device/drive_record.h"
#include "disc/drive_access.h"
#include "disc/tables.h"
#include "flow/sector_reader.h"
#include "frame/codes.h"
#include "frame/engine.h"
#include "frame/trace.h"
#include "fs/writers.h"
#include "kokit.h"

namespace ko::fs {

// The test runs on UTF-8 text byte by byte, which works because no byte of a multi-byte character
// lies below 0x80 and so none can be mistaken for a separator or a control character.
bool refusedName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return true;
    // The unsigned type matters: where plain char is signed, bytes from 0x80 up would be negative,
    // pass for control characters and have accented names refused.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return true;
    return false;
}

bool extendPath(std::string& path, std::string_view name) {
    // The 1 is the separator, and >= keeps a byte free for the terminating NUL: a path of exactly
    // kMaxPathBytes characters would not fit the buffer VolumeSink::add copies it into.
    if (path.size() + 1 + name.size() >= kMaxPathBytes) return false;
    path += '\\';
    path += name;
    return true;
}

std::string latin1ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += char(c);
        } else {
            // Two bytes carry the eight bits: 0xE9 becomes 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string utf16BEToUtf8(const uint8_t* p, std::size_t bytes) {
    std::string out;
    // An odd last byte is half a unit and is dropped, so p[k + 1] stays inside the input.
    bytes &= ~std::size_t(1);
    for (std::size_t k = 0; k < bytes; k += 2) {
        char32_t c = char32_t(p[k] << 8 | p[k + 1]);
        if (c >= 0xD800 && c <= 0xDBFF && k + 3 < bytes) {
            const char32_t lo = char32_t(p[k + 2] << 8 | p[k + 3]);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                // A surrogate pair gives ten bits from each unit: D83D DE00 is 0x10000 + (0x3D <<
                // 10) + 0x200 = 0x1F600. The extra step of k skips the low unit just used.
                c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                k += 2;
            } else {
                // Only the high unit is replaced; the unit after it is decoded by itself in the
                // next pass.
                c = 0xFFFD;
            }
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // Reached by a low surrogate without a high one before it, and by a high one that ends
            // the name.
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | c >> 12);
            out += char(0x80 | (c >> 6 & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | c >> 18);
            out += char(0x80 | (c >> 12 & 0x3F));
            out += char(0x80 | (c >> 6 & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

int64_t civilToUtc(int year, int month, int day, int hour, int minute, int second) {
    // Days from 1970-01-01 of the proleptic Gregorian calendar.
    const int y = year - (month <= 2 ? 1 : 0);
    // Division truncates toward zero, so a negative year is shifted by 399 first to round down;
    // yoe then stays within 0..399.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    // Years are counted from March, which puts the leap day last. The fraction gives the days
    // before the month: for May, (153 * 2 + 2) / 5 = 61, the days of March and April.
    const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 2000-03-01, era is 5 and doe 0, giving 730485 - 719468 = 11017.
    const int64_t days = int64_t(era) * 146097 + doe - 719468;
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

int64_t localToUtc(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // A negative value leaves it to mktime to decide whether daylight saving time was in force on
    // that date.
    t.tm_isdst = -1;
    const std::time_t r = std::mktime(&t);
    // mktime reports failure as -1; the date is then converted as if it were UTC, so the entry
    // still gets a time.
    return r == std::time_t(-1) ? civilToUtc(year, month, day, hour, minute, second) : int64_t(r);
}

namespace {

constexpr const char* kImportedSource = "bogus";

// Entries straight into the volume: folders whose insertion fails are passed
// over (their files still make them), a file's failure ends the import.
class VolumeSink : public EntrySink {
public:
    explicit VolumeSink(Volume& v) : v_(v) {}
    int32_t add(const ImportedEntry& e) override {
        // Folders count too, even those whose insertion then fails, so the cap bounds the work
        // done as well as the tree.
        if (++count_ > kMaxImportedEntries) return kNoMemory;
        // The path arrives as a view, which need not end in a NUL, so it is copied to a terminated
        // buffer.
        char path[kMaxPathBytes];
        if (e.path.size() >= sizeof path) return kParameterError;
        std::memcpy(path, e.path.data(), e.path.size());
        path[e.path.size()] = '\0';
        const uint32_t hidden = e.hidden ? kNodeHidden : 0;
        if (e.dir) {
            insertDir(v_, path, e.createTime, hidden);
            return kOk;
        }
        // The top bit marks the address as set: 0x1234 is passed as 0x80001234. Addresses must
        // therefore stay below 0x80000000, which the ISO walker checks before it adds a file.
        return insertFile(v_, path, kImportedSource, e.createTime, e.modifyTime, e.size, 0x80000000u | e.lba, hidden);
    }

private:
    Volume& v_;
    uint32_t count_ = 0;
};

// Entries kept until the whole UDF tree has been read: a tree that turns out
// unusable half-way must leave the volume untouched for the ISO hierarchies.
class CollectSink : public EntrySink {
public:
    // `path` owns the text, because the view inside `entry` refers to the walker's string, which
    // may be gone once add returns. Until importSession points it at `path` again, entry.path must
    // not be read.
    struct Kept {
        std::string path;
        ImportedEntry entry;
    };
    int32_t add(const ImportedEntry& e) override {
        held_ += e.path.size() + sizeof(Kept);
        if (kept.size() >= kMaxImportedEntries || held_ > kMaxImportHeldBytes) return kNoMemory;
        kept.push_back({std::string(e.path), e});
        return kOk;
    }
    std::vector<Kept> kept;

private:
    uint64_t held_ = 0;
};

// The first sector after an ISO 9660 volume. Multisession writers record
// the volume space from sector 0; one recorded from the session's start
// would end before the session does.
uint32_t isoEnd(uint32_t volumeSpace, uint32_t base) {
    // With base 10000, a volume space of 15000 is already an end address, while one of 5000 is
    // taken as relative and gives 15000 too.
    if (volumeSpace > base) return volumeSpace;
    const uint64_t e = uint64_t(base) + volumeSpace;
    return e > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(e);
}

}  // namespace

int32_t importSession(Volume& v, SectorSource& source, uint32_t base, uint32_t trackLength, ImportReport& report) {
    report = ImportReport{};
    // The UDF walk fills its own report, so entries it skipped before failing are not counted in
    // the ISO result.
    ImportReport udfReport;
    bool present = false;
    int32_t udf = kOk;
    {
        // The block ends the collector's life before the ISO walk begins, so the two do not hold
        // memory together.
        CollectSink collected;
        udf = walkUdf(source, base, trackLength, collected, udfReport, present);
        if (present && udf == kOk) {
            report = udfReport;
            report.from = kFromUdf;
            VolumeSink sink(v);
            for (CollectSink::Kept& k : collected.kept) {
                // Set only now that the vector has stopped growing: growth moves the strings, and
                // a short string's characters can move with it.
                k.entry.path = k.path;
                if (int32_t r = sink.add(k.entry); r != kOk) return r;
            }
            return kOk;
        }
        // Codes 25 and 26 fall through to the ISO hierarchies, so a UDF tree beyond the
        // collector's caps still leaves them a chance.
        if (present && readerFailure(udf)) return udf;
    }
    IsoRoot primary, joliet;
    bool havePrimary = false, haveJoliet = false;
    int32_t r = findIsoRoots(source, base, trackLength, primary, havePrimary, joliet, haveJoliet);
    // A UDF volume that cannot be followed and nothing else: its own reason.
    if (r == kInvalidDiscFormat && present) return udf;
    if (r != kOk) return r;
    const IsoRoot& root = haveJoliet ? joliet : primary;
    // Must come before walkIso, which changes the value to kFromRockRidge when the root announces
    // those entries.
    report.from = haveJoliet ? kFromJoliet : kFromIso;
    report.fsEnd = isoEnd(root.volumeSpace, base);
    VolumeSink sink(v);
    return walkIso(source, root, sink, report);
}

namespace {

// The sector reader of the drive, in 2048-byte sectors.
class DriveSource : public SectorSource {
public:
    explicit DriveSource(int32_t reader) : reader_(reader) {}
    int32_t read(uint32_t lba, uint32_t count, uint8_t* out) override {
        // The reader takes signed 32-bit values, so a larger address would turn negative in the
        // cast below.
        if (count == 0 || count > kImportRunSectors || lba > 0x7FFFFFFFu) return kParameterError;
        return ko::flow::readerRead(reader_, out, int32_t(lba), int32_t(count));
    }

private:
    int32_t reader_;
};

// The profile the drive reports as current: a DVD-RW in restricted overwrite
// (0x13) is grown in place, one in sequential recording (0x14) appends.
uint32_t currentProfile(ko::device::DriveRecord& r) {
    uint8_t header[8] = {};
    // GET CONFIGURATION, asking for current features only; the eight-byte header is enough, as its
    // last two bytes hold the profile. A failed command returns 0, which the caller's comparison
    // with 0x13 treats as not overwritable.
    if (ko::disc::dataIn(r, ko::disc::Cdb(0x46, 10).set(1, 0x01).be16(7, 8), header, sizeof header, 8) != kOk) return 0;
    return uint32_t(header[6] << 8 | header[7]);
}

int32_t loadExisting(int32_t handle, int32_t drive, int32_t trackIndex) {
    auto v = volumeFromHandle(handle);
    if (!v) return kParameterError;
    ko::device::DriveRecord* r = ko::device::driveFromHandle(drive);
    if (!r) return kParameterError;
    if (ko::device::driveBusy(*r) || v->openInputs > 0) return kDriveBusy;
    const ko::disc::DiscInfo& d = r->disc;
    if (!d.typeKnown() || d.complete != 1 || d.tracks == ko::disc::kUnknown) return kSequenceError;
    // The negative test comes first, since the cast would turn -1 into a huge index. The last test
    // holds the index to the table's size even if the disc reports more tracks.
    if (trackIndex < 0 || uint32_t(trackIndex) >= d.tracks || trackIndex >= ko::disc::kMaxTracks)
        return kParameterError;
    const ko::disc::TrackEntry& t = d.trackTable[trackIndex];
    if (t.start == ko::disc::kUnknown || t.start > 0x7FFFFFFFu) return kInvalidDiscFormat;
    // An audio track or the unwritten rest of a disc holds no file system.
    if (t.flags != ko::disc::kUnknown && (t.flags & (ko::disc::kTrackAudio | ko::disc::kTrackInvisible)))
        return kInvalidDiscFormat;
    const uint32_t length = t.length == ko::disc::kUnknown ? 0 : t.length;

    int32_t reader = 0;
    if (int32_t e = ko::flow::readerOpen(&reader, drive, ko::disc::kTrackMode1, ko::disc::kSpeedMax, 0); e != kOk)
        return e;
    DriveSource source(reader);
    ImportReport report;
    // The result is kept rather than returned at once, so that the reader is closed on failure
    // too.
    const int32_t result = importSession(*v, source, t.start, length, report);
    ko::flow::readerClose(reader);
    // Stored for a failed import as well, so KoFSGetImportInfo can tell how far it came; `from`
    // remains kFromNothing if no usable file system was found.
    v->importedFrom = report.from;
    v->importSkipped = report.skipped;
    v->importEnd = report.fsEnd;
    if (result != kOk) return result;
    const bool overwritable = ko::disc::typeIn(d.type, ko::disc::kDvdPlusRw) ||
                              (ko::disc::typeIn(d.type, ko::disc::kDvdRw) && currentProfile(*r) == 0x13);
    if (overwritable && d.blank != 1) {
        // Mode 2 is what the generator tests for in-place output: it writes the new area first and
        // the descriptors last. The new area's lower bound is the end of the file system just
        // read.
        v->sessionMode = 2;
        v->inPlaceStart = report.fsEnd;
    }
    return kOk;
}

int32_t enumerate(int32_t handle, void* context, KoFSEntryCallback callback) {
    auto v = volumeFromHandle(handle);
    if (!v || !callback) return kParameterError;
    if (v->openInputs > 0) return kDriveBusy;
    // Paths of the walk: the path of each open directory, extended per child.
    struct Frame {
        Node* dir;
        std::size_t next;
        std::size_t pathLength;
    };
    std::string path;
    // An explicit stack walks the tree depth first, each folder reported before its contents, so
    // deep trees cost no call stack. The root itself is not reported.
    std::vector<Frame> stack{{v->root, 0, 0}};
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next >= top.dir->children.size()) {
            stack.pop_back();
            continue;
        }
        // `next` advances before anything is pushed, because push_back may move the frames and
        // leave `top` dangling; nothing uses `top` after the push.
        Node* n = top.dir->children[top.next++];
        // Cuts the path back to the open directory's own: after "\A\x", a length of 2 leaves "\A",
        // ready for the next child.
        path.resize(top.pathLength);
        path += '\\';
        path += n->name();
        // The size goes out as high and low halves: 5 GiB is passed as 1 and 0x40000000. The path
        // pointer refers to the walk's buffer, which the next entry overwrites.
        const int32_t go = callback(context, path.c_str(), n->isDir() ? 1 : 0, uint32_t(n->size >> 32),
                                    uint32_t(n->size), n->fixedLba, n->flags);
        if (go == 0) return kAborted;
        if (n->isDir()) stack.push_back({n, 0, path.size()});
    }
    return kOk;
}

}  // namespace
}  // namespace ko::fs

using namespace ko;

extern "C" int32_t KoFSLoadExisting(KoFSHandle handle, KoDriveHandle drive, int32_t trackIndex, uint32_t reserved) {
    // `reserved` has no effect on the import and only appears in the trace.
    return frame::tracedCall([&] { return fs::loadExisting(handle, drive, trackIndex); },
                             [&](uint32_t seq, int32_t r) {
                                 frame::traceClose(seq, r, "KoFSLoadExisting ( %04d, x%X, %d, x%X ) ", int(handle),
                                                   uint32_t(drive), int(trackIndex), reserved);
                             });
}

extern "C" int32_t KoFSEnumerate(KoFSHandle handle, void* context, KoFSEntryCallback callback) {
    return frame::tracedCall([&] { return fs::enumerate(handle, context, callback); },
                             [&](uint32_t seq, int32_t r) {
                                 frame::traceClose(seq, r, "KoFSEnumerate ( %04d, x%08X, ... ) ", int(handle),
                                                   uint32_t(reinterpret_cast<uintptr_t>(context)));
                             });
}

extern "C" int32_t KoFSGetImportInfo(KoFSHandle handle, int32_t* from, uint32_t* skipped, uint32_t* fsEnd,
                                     uint32_t* sessionMode, uint32_t* inPlaceStart) {
    return frame::tracedCall(
        [&] {
            auto v = fs::volumeFromHandle(handle);
            // The casts give both returns the same type, which a lambda with a deduced return type
            // requires.
            if (!v) return int32_t(kParameterError);
            if (from) *from = v->importedFrom;
            if (skipped) *skipped = v->importSkipped;
            if (fsEnd) *fsEnd = v->importEnd;
            if (sessionMode) *sessionMode = v->sessionMode;
            if (inPlaceStart) *inPlaceStart = v->inPlaceStart;
            return int32_t(kOk);
        },
        [&](uint32_t seq, int32_t r) {
            // The outputs are read only after success and only where the caller passed a pointer,
            // since a failed call never writes them.
            frame::traceClose(seq, r, "KoFSGetImportInfo ( %04d, *%d, *%u, *%u, *%u ) ", int(handle),
                              r == 0 && from ? *from : 0, r == 0 && skipped ? *skipped : 0u,
                              r == 0 && fsEnd ? *fsEnd : 0u, r == 0 && sessionMode ? *sessionMode : 0u);
        });
}
