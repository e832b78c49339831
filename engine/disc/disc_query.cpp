// What is on the disc: the command sequences behind KoGetDiscBasicInfo,
// KoGetDiscAdvancedInfo, KoGetDiscSessionInfo and KoGetDiscTrackInfo. The
// replies are turned into tables by the pure builders of tables.h.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "disc/cdtext.h"
#include "disc/disc_query.h"
#include "disc/drive_access.h"
#include "disc/tables.h"
#include "flow/sector_reader.h"
#include "frame/codes.h"
#include "frame/engine.h"
#include "frame/trace.h"
#include "kokit.h"

namespace ko::disc {
namespace {

// States 0 and 1 mean that a job holds the drive; any other value lets queryDrive pass a query on.
bool jobActive(const DriveRecord& r) { return r.jobState == 0 || r.jobState == 1; }

// ---- Commands ----------------------------------------------------------

int32_t testUnitReady(DriveRecord& r) { return noData(r, Cdb(0x00, 6), 15); }

// GET CONFIGURATION of one feature; true when reported (and current, when asked).
struct Feature {
    bool reported = false;
    bool current = false;
    uint8_t data[2048];
    // Descriptor bytes start after the 8-byte reply header, so byte(4) reads data[12]. An index
    // beyond the buffer gives 0, which reads as a clear bit.
    uint8_t byte(size_t featureByte) const { return 8 + featureByte < sizeof(data) ? data[8 + featureByte] : 0; }
};
// Asks for a single feature and folds every failure into reported = false, so callers need no
// error path. The data is cleared first because callers reuse one Feature for several questions,
// and facts of the previous feature must not survive a failed command.
void getFeature(DriveRecord& r, uint16_t number, uint32_t timeout, Feature& f) {
    std::memset(f.data, 0, sizeof(f.data));
    int32_t e = dataIn(r, Cdb(0x46, 10).set(1, 0x02).be16(2, number).be16(7, 2048), f.data, 2048, timeout);
    // A drive without the feature can still answer with a bare header. The length must therefore
    // exceed the 4 header bytes it counts, and the first descriptor must carry the number asked
    // for.
    f.reported = e == 0 && be32(Bytes(f.data), 0) > 4 && be16(Bytes(f.data), 8) == number;
    f.current = f.reported && (f.data[10] & 0x01);
}

// Besides filling `out`, this notes the session count and last track in the disc record, where
// tracksFromInfo and buildTables look for them. A failed command or an unparsable reply leaves the
// earlier notes as they were.
int32_t readDiscInformation(DriveRecord& r, DiscInfoReply& out) {
    uint8_t b[34] = {};
    if (int32_t e = dataIn(r, Cdb(0x51, 10).be16(7, 34), b, 34, 35); e != 0) return e;
    if (!parseDiscInformation(Bytes(b), out)) return kInvalidDiscFormat;
    r.disc.rdiSessions = out.sessions;
    r.disc.rdiLastTrack = out.lastTrackOfLast;
    return kOk;
}

int32_t readTrackInformation(DriveRecord& r, uint32_t track, uint8_t (&b)[36], uint32_t timeout = 30) {
    std::memset(b, 0, sizeof(b));
    return dataIn(r, Cdb(0x52, 10).set(1, 0x01).be32(2, track).be16(7, 36), b, 36, timeout);
}

int32_t readDvdStructure(DriveRecord& r, uint8_t format, uint8_t* b, uint32_t length) {
    std::memset(b, 0, length);
    return dataIn(r, Cdb(0xAD, 12).set(7, format).be16(8, length), b, length, 9);
}

int32_t readFormatCapacities(DriveRecord& r, uint8_t (&b)[268]) {
    std::memset(b, 0, sizeof(b));
    return dataIn(r, Cdb(0x23, 10).be16(7, 268), b, 268, 8);
}

// The block count of the first capacity descriptor whose format-type byte is `typeByte`.
bool capacityOf(const uint8_t (&b)[268], uint8_t typeByte, uint32_t& blocks) {
    // Byte 3 is the list length in bytes at 8 per descriptor: 24 means three descriptors, at
    // offsets 4, 12 and 20. The loop also stops at the buffer's end, whatever length the drive
    // claims. When nothing matches, `blocks` keeps its value, and freeSectors relies on that to
    // stay at 0.
    const size_t count = b[3] / 8;
    for (size_t i = 0; i < count && 4 + i * 8 + 8 <= sizeof(b); ++i) {
        const uint8_t* d = b + 4 + i * 8;
        if (d[4] == typeByte) {
            blocks = be32(Bytes(d, 8), 0);
            return true;
        }
    }
    return false;
}

// MODE SENSE(10) of a page into `b` (254 bytes); the page offset in `page`.
int32_t modeSense10(DriveRecord& r, uint8_t pageCode, uint8_t (&b)[254], uint32_t& page, uint8_t fill = 0) {
    // The fill shows what the drive really wrote: freeSectors passes 0xFF and takes a length of
    // 0xFFFF as a reply that never arrived.
    std::memset(b, fill, sizeof(b));
    int32_t e = dataIn(r, Cdb(0x5A, 10).set(2, pageCode).be16(7, 254), b, 254, 8);
    if (e != 0) return e;
    // The page follows the 8-byte header and any block descriptors: offset 8 without descriptors,
    // 16 with one of 8 bytes. The check covers just the page's code and length bytes; callers that
    // read further into the page must test their own reach.
    page = 8 + be16(Bytes(b), 6);
    if (page + 2 > sizeof(b)) return kInvalidDiscFormat;
    return kOk;
}

int32_t modeSelect10(DriveRecord& r, uint8_t (&b)[254], uint32_t page) {
    // The list runs to the end of the page by its own length byte: a page at 8 with length byte 50
    // sends 8 + 2 + 50 = 60 bytes. The cap keeps a large length byte from reaching past the
    // buffer.
    uint32_t length = std::min<uint32_t>(sizeof(b), page + 2 + b[page + 1]);
    uint8_t out[254];
    std::memcpy(out, b, sizeof(out));
    out[0] = out[1] = 0;  // reserved in MODE SELECT
    return dataOut(r, Cdb(0x55, 10).set(1, 0x10).be16(7, length), out, length, 25);
}

// ---- Sector reads through the engine's own reader ------------------------

class Reader {
public:
    // A reader that fails to open keeps handle 0: open() is then false, read() gives
    // kParameterError and the destructor closes nothing. Copying is forbidden because two objects
    // would close the same handle.
    Reader(int32_t drive, uint32_t blocking, uint32_t flags) {
        if (ko::flow::readerOpen(&handle_, drive, blocking, kSpeedMax, flags) != 0) handle_ = 0;
    }
    ~Reader() {
        if (handle_) ko::flow::readerClose(handle_);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    bool open() const { return handle_ != 0; }
    int32_t read(void* buffer, uint32_t lba) { return handle_ ? ko::flow::readerRead(handle_, buffer, int32_t(lba), 1) : kParameterError; }

private:
    int32_t handle_ = 0;
};

// ---- Type and state ----------------------------------------------------

int32_t dvdPlusRwOrRamState(DriveRecord& r, int32_t drive) {
    // Judges by content first: if sectors 0 to 549 all read as zeros, the disc counts as blank and
    // writable from 0. Any other byte, a failed read or a reader that will not open ends the scan
    // and leaves the answer to READ DISC INFORMATION. The inner block closes the reader before
    // that command goes out.
    DiscInfo& d = r.disc;
    bool allZero = true;
    {
        Reader reader(drive, KO_TRK_MODE1, 0);
        static thread_local uint8_t sector[2048];
        for (uint32_t lba = 0; lba < 550 && allZero; ++lba) {
            // The buffer is filled with a non-zero value before each read, so a read that reports
            // success without delivering data is not mistaken for a sector of zeros.
            std::memset(sector, 0x69, sizeof(sector));
            if (!reader.open() || reader.read(sector, lba) != 0) {
                allZero = false;
                break;
            }
            allZero = std::all_of(sector, sector + sizeof(sector), [](uint8_t b) { return b == 0; });
        }
    }
    if (allZero) {
        d.blank = 1;
        d.nextWritable = 0;
        d.writable = 1;
        d.lastSessionIncomplete = 0;
        return kOk;
    }
    DiscInfoReply di;
    if (int32_t e = readDiscInformation(r, di); e != 0) return e;
    d.blank = di.status == 0 ? 1 : 0;
    d.writable = d.type == kDvdPlusRw ? 1 : 0;
    d.lastSessionIncomplete = di.lastSessionState == 1 ? 1 : 0;
    return kOk;
}

// Finds the DVD type by trying sources in order: the dual-layer feature where the drive lists that
// medium, then the book type of the physical format, then features 0x002B and 0x002A when that
// structure cannot be had. The first to give a type wins. The state of the disc is worked out
// afterwards, since how to ask for it depends on the type.
int32_t determineDvd(DriveRecord& r, int32_t drive) {
    DiscInfo& d = r.disc;
    const uint32_t media = driveMediaBits(r);
    static thread_local Feature f;
    if (media & kDvdPlusRDl) {
        getFeature(r, 0x003B, 8, f);
        if (f.current) {
            d.type = kDvdPlusRDl;
            uint8_t lb[12];
            // A failure here is not an error: the type stands and the layer length stays unknown.
            if (readDvdStructure(r, 0x20, lb, sizeof(lb)) == 0) d.layer0Length = be32(Bytes(lb), 8);
        }
    }
    if (!d.typeKnown()) {
        static thread_local uint8_t phys[2052];
        PhysicalFormat p;
        if (readDvdStructure(r, 0x00, phys, sizeof(phys)) == 0 && parsePhysicalFormat(Bytes(phys), p)) {
            d.type = dvdTypeOfBook(p.bookType);
            if (d.type == kDvdRom) {
                d.blank = 0;
                d.layer0Length = layer0LengthOf(p);
            }
        } else {
            getFeature(r, 0x002B, 8, f);
            if (f.current) {
                d.type = kDvdPlusR;
            } else {
                getFeature(r, 0x002A, 8, f);
                if (f.current) d.type = kDvdPlusRw;
            }
        }
    }
    // No type is still success, because determineType then tries the disc as a CD.
    if (!d.typeKnown()) return kOk;
    switch (d.type) {
        case kDvdRom:
            d.writable = 0;
            d.lastSessionIncomplete = 0;
            return kOk;
        case kDvdPlusRw:
        case kDvdRam: return dvdPlusRwOrRamState(r, drive);
        default: break;
    }
    DiscInfoReply di;
    if (int32_t e = readDiscInformation(r, di); e != 0) return e;
    d.blank = di.status == 0 ? 1 : 0;
    // With the address known here, basicInfo need not ask the drive for the next writable one.
    if (d.blank) d.nextWritable = 0;
    // Status 0 (empty) and 1 (incomplete) leave the bit clear and can be written; 2 and 3 have it
    // set and cannot.
    d.writable = (di.status & 0x2) ? 0 : 1;
    // A DVD-RW can be rewritten whatever its status, so the line above is overruled. Once it holds
    // data, it stays writable only if track 1 has the packet or incremental bit set.
    if (d.type == kDvdRw) {
        d.writable = 1;
        if (!d.blank) {
            uint8_t ti[36];
            if (int32_t e = readTrackInformation(r, 1, ti); e != 0) return e;
            if (!(ti[6] & 0x20)) d.writable = 0;
        }
    }
    d.lastSessionIncomplete = di.lastSessionState == 1 ? 1 : 0;
    return kOk;
}

// Maps the disc status to a type: 0 is blank, 1 can be appended to, anything else is finished. A
// drive that refuses the command leaves the type unknown with a good result, and tracksFromToc can
// still supply one from the table of contents.
int32_t determineCd(DriveRecord& r) {
    DiscInfo& d = r.disc;
    DiscInfoReply di;
    if (readDiscInformation(r, di) != 0) return kOk;  // the type stays unknown
    switch (di.status) {
        case 0:
            if (di.lastTrackOfLast < di.firstTrackOfLast) return kInvalidDiscFormat;
            d.blank = 1;
            d.nextWritable = 0;
            d.writable = 1;
            d.type = di.erasable ? kCdRw : kCdR;
            // The lead-in figures are noted here for a blank CD-R; for a rewritable disc they stay
            // unknown at this point.
            if (!di.erasable) {
                d.leadInStart = di.leadInStart;
                d.leadInLength = leadInLengthFrom(di.leadInStart);
            }
            break;
        case 1:
            d.blank = 0;
            d.writable = 1;
            d.type = di.erasable ? kCdRw : kCdR;
            break;
        default:
            d.blank = 0;
            d.writable = 0;
            // A finished disc that cannot be erased is filed as CD-ROM, so a closed CD-R also ends
            // up as kCdRom.
            d.type = di.erasable ? kCdRw : kCdRom;
    }
    d.lastSessionIncomplete = 0;
    // Must follow the switch: an incomplete last session takes back the writable = 1 that status 1
    // has just set.
    if (di.lastSessionState == 1) {
        d.lastSessionIncomplete = 1;
        d.writable = 0;
    }
    return kOk;
}

// DVD goes first, and an error there ends the search. The CD question is asked only when the DVD
// path left the type open and the drive handles CDs. Both may leave it unknown without an error;
// basicInfo refuses that at the end.
int32_t determineType(DriveRecord& r, int32_t drive) {
    const uint32_t media = driveMediaBits(r);
    if (media & kDvdTypes)
        if (int32_t e = determineDvd(r, drive); e != 0) return e;
    if (!r.disc.typeKnown() && (media & kCdTypes)) return determineCd(r);
    return kOk;
}

// ---- Tables ------------------------------------------------------------

// One Mode 1 track in one closed session, as the physical format describes the data area.
int32_t trackFromDvdStructure(DriveRecord& r) {
    // The stand-by for a single-track disc whose track information fails. It fills entry 0 of both
    // tables and sets both counts to 1 last, so an early return leaves the tables empty.
    DiscInfo& d = r.disc;
    static thread_local uint8_t phys[2052];
    if (int32_t e = readDvdStructure(r, 0x00, phys, sizeof(phys)); e != 0) return e;
    PhysicalFormat p;
    uint32_t start = 0, length = 0;
    if (!parsePhysicalFormat(Bytes(phys), p) || !dataAreaTrack(p, start, length)) return kInvalidDiscFormat;
    d.sessionTable[0] = SessionEntry{0, 1, kSessionDvdAtOnce | kSessionClosed | kSessionFormatCd};
    TrackEntry& tr = d.trackTable[0];
    tr.start = start;
    tr.length = length;
    tr.flags = kTrackMode1;
    tr.pregap = 0;
    d.sessions = 1;
    d.tracks = 1;
    return kOk;
}

// Asks the drive about each track in turn and lets the builder add it to the tables. Track numbers
// count from 1 here and table entries from 0. A return of kOk can still leave the tables empty;
// buildTables checks for that after it has tried the table of contents.
int32_t tracksFromInfo(DriveRecord& r, int32_t drive, bool& unsupported) {
    DiscInfo& d = r.disc;
    const uint32_t type = d.type;
    // An unknown or zero last track is taken as 1, so at least one track is asked for, and the cap
    // keeps the count within the 99 table entries.
    uint32_t total = d.rdiLastTrack == kUnknown || d.rdiLastTrack == 0 ? 1 : d.rdiLastTrack;
    total = std::min<uint32_t>(total, kMaxTracks);
    uint32_t asked = total;
    const bool cd = !typeIn(type, kDvdTypes);
    // On a one-session CD with more than 10 tracks just the first two are asked for: 20 tracks
    // cost two commands, while 10 tracks cost ten.
    if (cd && d.rdiSessions == 1 && total > 10) asked = 2;
    TrackInfoBuilder builder;
    for (uint32_t t = 1; t <= asked; ++t) {
        uint8_t ti[36];
        int32_t e = readTrackInformation(r, t, ti);
        if (e != 0) {
            // Without track information a CD still has its table of contents; a DVD
            // has only its physical format.
            if (isScsiError(e) && scsiSenseKey(e) == 5 && scsiAsc(e) == 0x20 && (cd || t > 1 || total > 1)) {
                unsupported = true;
                return kOk;
            }
            // Sense key 5 with code 0x20 says that the drive does not know the command; for this
            // one the value is 0x85200052. Past the test above, this is true only for a DVD with a
            // single track. That disc, and a single-track disc that failed in another way, falls
            // back on the physical format; with more tracks the error is returned.
            const bool unsupportedHere = isScsiError(e) && scsiSenseKey(e) == 5 && scsiAsc(e) == 0x20;
            if (t == 1 && total == 1 && (!unsupportedHere || !cd)) return trackFromDvdStructure(r);
            return e;
        }
        TrackInfoFacts f;
        if (!parseTrackInformation(Bytes(ti), type, f)) return kInvalidDiscFormat;
        // These discs can report a track far larger than the data on it, so the volume size in
        // sector 16 of the track is read as a measure of what is used. If found, it also becomes
        // the next writable address. Clearing the buffer first keeps a volume read earlier from
        // being found again.
        uint32_t iso = kUnknown;
        if (!f.invisible && (type == kDvdPlusRw || type == kDvdRam)) {
            static thread_local uint8_t sector[2048];
            Reader reader(drive, KO_TRK_MODE1, 0);
            std::memset(sector, 0, sizeof(sector));
            if (reader.open() && reader.read(sector, f.start + 16) == 0) {
                iso = isoVolumeSize(Bytes(sector));
                if (iso != kUnknown) d.nextWritable = iso;
            }
        }
        if (int32_t e2 = builder.add(d, f, trackInfoLength(f, type, t - 1, iso), type); e2 != 0) return e2;
    }
    return kOk;
}

// Takes three replies: the plain table for the lead-out address, a 4-byte header for the size of
// the full table, then the full table itself. `built` turns true only when the result has been
// merged; a plain table without a lead-out returns kOk with it still false.
int32_t tracksFromToc(DriveRecord& r, bool& built) {
    DiscInfo& d = r.disc;
    static thread_local uint8_t toc0[804];
    std::memset(toc0, 0xCC, sizeof(toc0));
    if (int32_t e = dataIn(r, Cdb(0x43, 10).be16(7, sizeof(toc0)), toc0, sizeof(toc0), 30); e != 0) return e;
    uint32_t leadOut = 0;
    if (!tocLeadOut(Bytes(toc0), leadOut)) return kOk;  // cut short: track information alone
    uint8_t head[4] = {};
    // The full table of contents is a time form; some drives want the MSF bit for it.
    Cdb full = Cdb(0x43, 10).set(1, 0x02).set(2, 0x02).set(9, 0x80);
    if (int32_t e = dataIn(r, full.be16(7, 4), head, 4, 30); e != 0) return e;
    const uint32_t dataLength = be16(Bytes(head), 0);
    // The reported length leaves out its own two bytes, and the request is rounded up to an even
    // count. A length of 57 asks for 57 + 2 + 1 = 60 bytes, of which 59 are used; the cap is the
    // size of the copy in the disc record.
    uint32_t length = std::min<uint32_t>(dataLength + 2 + (dataLength & 1), kTocCopyMax);
    static thread_local uint8_t toc[kTocCopyMax];
    std::memset(toc, 0, sizeof(toc));
    if (int32_t e = dataIn(r, full.be16(7, length), toc, length, 30); e != 0) return e;
    static thread_local TocTables tables;
    const uint32_t used = std::min<uint32_t>(length, dataLength + 2);
    // Built in a separate structure first, so a malformed table is refused before anything in the
    // disc record changes.
    if (int32_t e = buildFromFullToc(Bytes(toc, used), leadOut, tables); e != 0) return e;
    std::memcpy(d.tocCopy, toc, used);
    d.tocCopyLength = used;
    // Reached with an unknown type when READ DISC INFORMATION failed; a table that shows the disc
    // can be appended to makes it a CD-R, otherwise it is a CD-ROM.
    if (!d.typeKnown()) d.type = tables.appendable ? kCdR : kCdRom;
    d.blank = 0;
    mergeTocTables(d, tables);
    built = true;
    return kOk;
}

// Rebuilds the session and track tables from nothing and marks the disc complete. Track
// information goes first and the table of contents is merged over it. It expects determineType to
// have run, though the type may still be open on entry.
int32_t buildTables(DriveRecord& r, int32_t drive) {
    DiscInfo& d = r.disc;
    d.sessions = 0;
    d.tracks = 0;
    for (TrackEntry& t : d.trackTable) {
        std::memset(&t, 0xFF, sizeof(t));
        t.pregap = t.tocPregap = kPregapUnknown;
    }
    // The type may have been found without this command, as for a DVD-ROM. It is sent here for
    // what it notes in the record, the session count and last track; `di` itself is not used.
    if (d.rdiLastTrack == kUnknown) {
        DiscInfoReply di;
        readDiscInformation(r, di);  // a drive without it still has a table of contents
    }
    // A blank disc gets one open session with one invisible track starting at 0, so callers find a
    // table entry even here. The length of that track stays unknown.
    if (d.blank == 1) {
        d.sessionTable[0] = SessionEntry{0, 1, kSessionOpen};
        TrackEntry& t = d.trackTable[0];
        t.start = 0;
        t.flags = kTrackInvisible;
        d.sessions = 1;
        d.tracks = 1;
        DiscInfoReply di;
        if (int32_t e = readDiscInformation(r, di); e != 0) return e;
        d.leadInLength = leadInLengthFrom(di.leadInStart);
    } else {
        bool unsupported = false;
        if (int32_t e = tracksFromInfo(r, drive, unsupported); e != 0) return e;
        // While the type is open, the media the drive handles decide whether a CD table of
        // contents is worth asking for.
        const bool cd = d.typeKnown() ? typeIn(d.type, kCdTypes) : (driveMediaBits(r) & kCdTypes) != 0;
        bool haveToc = false;
        if (cd && d.lastSessionIncomplete != 1)
            if (int32_t e = tracksFromToc(r, haveToc); e != 0) return e;
        // Neither source gave a track, so there is nothing to describe and the disc is refused.
        if (d.tracks == 0 || d.sessions == 0) return kInvalidDiscFormat;
    }
    if (!d.typeKnown()) return kInvalidDiscFormat;
    // The callback tells whether a sector can be read with the given blocking. It reads with a
    // single try, and any failure, including a reader that does not open, counts as no.
    applySessionWriteModes(d, true, [&](uint32_t lba, uint32_t blocking) {
        static thread_local uint8_t sector[2448];
        Reader reader(drive, blocking, ko::flow::kReadSingleTry);
        return reader.open() && reader.read(sector, lba) == 0;
    });
    // Set after every step has succeeded, because sessionInfo and trackInfo hand out the tables on
    // the strength of this mark.
    d.complete = 1;
    return kOk;
}

// ---- Free sectors ------------------------------------------------------

int32_t freeSectors(DriveRecord& r) {
    // Works out how many sectors can still be written. On some blank discs the drive's answer
    // depends on its write parameters, so that mode page is changed first and put back on each way
    // out after the change. A disc that cannot be written, or a drive that only reads, has 0.
    DiscInfo& d = r.disc;
    if (d.writable != 1 || readerOnly(r)) {
        d.freeSectors = 0;
        return kOk;
    }
    static thread_local uint8_t page[254], saved[254];
    uint32_t at = 0;
    bool changed = false;
    const bool cd = typeIn(d.type, kCdTypes);
    if (d.blank == 1 && (cd || d.type == kDvdR || d.type == kDvdRw)) {
        if (int32_t e = modeSense10(r, 0x05, page, at, 0xFF); e != 0) return e;
        const uint32_t modeLength = be16(Bytes(page), 0);
        if (cd && (modeLength == 0 || modeLength == 0xFFFF)) return kInvalidDiscFormat;
        // Bytes up to at + 8 are changed below, so a page that starts too near the buffer's end is
        // refused before any of it is touched.
        if (at + 10 > sizeof(page)) return kInvalidDiscFormat;
        std::memcpy(saved, page, sizeof(page));
        uint8_t writeType = 0;
        // A CD is set to track at once (1). A DVD is changed only if its page now says 1, and then
        // to session at once (2); otherwise writeType stays 0 and the page is left alone.
        if (cd)
            writeType = 1;
        else if ((page[at + 2] & 0x0F) == 1 && modeLength != 0 && modeLength != 0xFFFF)
            writeType = 2;
        if (writeType) {
            // Only the low four bits are replaced and the flags above them are kept: a DVD page
            // with 0x41 here sends 0x42. The next lines choose a data track, Mode 1 blocks and the
            // plain CD-ROM session format.
            page[at + 2] = uint8_t((page[at + 2] & 0xF0) | writeType);
            page[at + 3] = uint8_t((page[at + 3] & 0xF0) | 0x04);
            page[at + 4] = uint8_t((page[at + 4] & 0xF0) | 0x08);
            page[at + 8] = 0;
            modeSelect10(r, page, at);
            // Set whether or not the drive took the page, so the saved one is sent back in either
            // case.
            changed = true;
        }
    }
    auto restore = [&] {
        if (changed) modeSelect10(r, saved, at);
    };
    uint8_t ti[36];
    const uint32_t last = d.tracks == kUnknown || d.tracks == 0 ? 1 : d.tracks;
    int32_t e = 0;
    if (d.type == kCdR || d.type == kCdRw || d.type == kDvdPlusR || d.type == kDvdPlusRDl) {
        // Track 0xFF stands for the incomplete track at the end of the disc, where the free space
        // is. Drives that refuse the number are asked for the last track instead.
        e = readTrackInformation(r, 0xFF, ti);
        if (e != 0) e = readTrackInformation(r, last, ti);
        if (e != 0) {
            restore();
            return e;
        }
    } else if ((e = readTrackInformation(r, last, ti)) != 0) {
        // The page is put back on this path too, so the drive is never left changed.
        restore();
        // For the other types a drive without track information is no error: the free space is 0
        // and the query goes on.
        d.freeSectors = 0;
        return kOk;
    }
    uint32_t free = be32(Bytes(ti), 16);
    // A +RW or DVD-RAM disc may report no free blocks although it can be overwritten. A blank one
    // takes its format capacity; otherwise the used length is subtracted from the track size, so a
    // size of 2295104 with 500000 used gives 1795104. A used length that is unknown or not smaller
    // than the size gives 0 and not a wrapped number.
    if (free == 0 && (d.type == kDvdPlusRw || d.type == kDvdRam)) {
        if (d.blank == 1) {
            static thread_local uint8_t caps[268];
            if (readFormatCapacities(r, caps) == 0) capacityOf(caps, d.type == kDvdRam ? 0x00 : 0x98, free);
        } else {
            const uint32_t size = be32(Bytes(ti), 24);
            const uint32_t first = d.tracks != kUnknown && d.tracks > 0 ? d.trackTable[0].length : 0;
            free = first != kUnknown && size > first ? size - first : 0;
        }
    }
    if (free == 0 && d.type == kDvdRw) {
        static thread_local uint8_t caps[268];
        if (readFormatCapacities(r, caps) == 0) capacityOf(caps, 0x4C, free);
    }
    restore();
    d.freeSectors = free;
    return kOk;
}

// ---- Advanced facts ----------------------------------------------------

bool firstTrackAudio(const DiscInfo& d) {
    // The unknown test has to precede the bit test: kUnknown has all bits set and would pass for
    // audio.
    return d.tracks != kUnknown && d.tracks > 0 && d.trackTable[0].flags != kUnknown &&
           (d.trackTable[0].flags & kTrackAudio);
}

void readCdTextCache(DriveRecord& r) {
    DiscInfo& d = r.disc;
    // Set to 0, not unknown, before the first command. A disc without CD-Text or a failed read is
    // thereby remembered, and advancedInfo does not ask again until the record is forgotten.
    d.cdTextLength = 0;
    uint8_t head[4] = {};
    Cdb c = Cdb(0x43, 10).set(2, 0x05);
    if (dataIn(r, c.be16(7, 4), head, 4, 30) != 0) return;
    uint32_t length = be16(Bytes(head), 0);
    // The length counts two reserved bytes after itself, so 2 or less means no packs. The header
    // is asked for once more before that is believed.
    if (length <= 2) {
        if (dataIn(r, c.be16(7, 4), head, 4, 10) != 0) return;
        length = be16(Bytes(head), 0);
        if (length <= 2) return;
    }
    // The length field itself adds two bytes: eight packs of 18 report 146 and make 148 bytes.
    // Longer replies are cut to the cache size.
    const uint32_t total = std::min<uint32_t>(length + 2, kCdTextCacheMax);
    std::memset(d.cdText, 0, sizeof(d.cdText));
    if (dataIn(r, c.be16(7, total), d.cdText, total, 30) != 0) {
        std::memset(d.cdText, 0, sizeof(d.cdText));
        return;
    }
    d.cdTextLength = total;
}

// Works from the cached packs and sends no command. The cache is filled when advancedInfo is asked
// for the album text, so before that trackInfo gets the empty text, two NULs.
size_t cdTextText(DriveRecord& r, uint32_t item, char* out, size_t capacity) {
    DiscInfo& d = r.disc;
    if (d.cdTextLength == kUnknown || d.cdTextLength < 3) {
        if (capacity >= 2) out[0] = out[1] = 0;
        return 2;
    }
    return cdTextForItem(Bytes(d.cdText, d.cdTextLength), item, out, capacity);
}

// Sorts, removes repeats and ends the list with 0.
void finishList(SpeedCache& c, const std::vector<uint32_t>& kbps, bool dvd, bool write) {
    std::vector<int32_t> v;
    for (uint32_t k : kbps) v.push_back(speedFromKbps(k, dvd, write));
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    // 0 marks the end of the list, so a speed that converts to 0 has to go or it would hide the
    // faster ones after it.
    v.erase(std::remove(v.begin(), v.end(), 0), v.end());
    // The list is in rising order, so cutting at the front drops the slowest: of 20 speeds the
    // first three go and the 17 fastest stay. The array has one entry more for the closing 0.
    if (v.size() > size_t(kSpeedListMax)) v.erase(v.begin(), v.end() - kSpeedListMax);
    std::fill(std::begin(c.speeds), std::end(c.speeds), 0);
    std::copy(v.begin(), v.end(), c.speeds);
}

// The CD capabilities page walk for one of the two lists.
std::vector<uint32_t> walkCapabilities(DriveRecord& r, bool write) {
    // Finds the speeds by trial: the drive is set to full speed, then to steps that fall by 2x,
    // and after each the page is read again to see what it settled on. Speeds come out in KB/s,
    // fastest first. An empty list tells workOutSpeeds to keep its single-speed default.
    std::vector<uint32_t> list;
    static thread_local uint8_t b[254];
    uint32_t at = 0;
    // The furthest field read is the two bytes at offset 28, hence the 30. Each lambda below works
    // on the page read last.
    auto readPage = [&]() { return modeSense10(r, 0x2A, b, at) == 0 && at + 30 <= sizeof(b); };
    // 0xFFFF in the current-speed field is taken as no answer, and the maximum at offset 8 is used
    // instead.
    auto currentRead = [&]() -> uint32_t {
        uint32_t v = be16(Bytes(b), at + 14);
        return v == 0xFFFF ? be16(Bytes(b), at + 8) : v;
    };
    auto currentWrite = [&](bool afterMax) -> uint32_t {
        // Shorter pages, with a length byte of 20 or 24, keep the current write speed at offset
        // 20; other lengths have it at 28. After a request for full speed, the larger of that and
        // the maximum counts on the longer pages.
        const uint32_t len = b[at + 1];
        if (len == 20 || len == 24) {
            uint32_t v = be16(Bytes(b), at + 20);
            return v == 0xFFFF ? be16(Bytes(b), at + 18) : v;
        }
        uint32_t v = be16(Bytes(b), at + 28);
        return afterMax ? std::max<uint32_t>(v, be16(Bytes(b), at + 18)) : v;
    };
    if (!readPage()) return list;
    const uint32_t cur = write ? currentWrite(false) : be16(Bytes(b), at + 14);
    const uint32_t max = write ? be16(Bytes(b), at + 18) : be16(Bytes(b), at + 8);
    if (cur == 0 || max == 0) return list;
    setSpeeds(r, kSpeedMax, kSpeedMax);
    if (!readPage()) return list;
    uint32_t first = write ? currentWrite(true) : currentRead();
    if (first == 0 || first == 0xFFFF) return list;
    list.push_back(first);
    // `n` is in tenths of single speed, 176 KB/s. A first speed of 8448 gives 84480 / 176 = 480,
    // so the tries run 460, 440 and so on down to 20, which is 2x. The cap of 32 bounds the
    // entries kept.
    for (int32_t n = int32_t(first * 10 / 176) - 20; n > 10 && list.size() < 32; n -= 20) {
        if (write)
            setSpeeds(r, kSpeedMax, n);
        else
            setSpeeds(r, n, kSpeedMax);
        if (!readPage()) break;
        const uint32_t v = write ? currentWrite(false) : currentRead();
        // A drive often settles on the same speed for several requests, so a repeat of the last
        // entry is skipped; finishList removes other repeats.
        if (v != list.back() && v != 0 && v != 0xFFFF) list.push_back(v);
    }
    // The speed noted at the start is asked for again, so the search does not leave the drive at
    // its slowest: 4224 KB/s becomes 240, or 24x.
    const int32_t noted = int32_t(cur * 10 / 176);
    if (write)
        setSpeeds(r, kSpeedMax, noted);
    else
        setSpeeds(r, noted, kSpeedMax);
    return list;
}

// Fills one of the two speed lists. A DVD is first asked for its own list of speeds; CDs, and DVDs
// without a usable list, go through walkCapabilities. If both give nothing, the list holds single
// speed alone.
void workOutSpeeds(DriveRecord& r, bool write) {
    DiscInfo& d = r.disc;
    SpeedCache& c = write ? d.writeSpeeds : d.readSpeeds;
    const bool dvd = typeIn(d.type, kDvdTypes);
    // Set before the early returns, so an empty list also counts as worked out for this disc type
    // and advancedInfo does not repeat the search.
    c.type = d.type;
    std::fill(std::begin(c.speeds), std::end(c.speeds), 0);
    if (!write && d.blank == 1) return;
    if (write && (readerOnly(r) || d.type == kCdRom || d.type == kDvdRom)) return;
    std::vector<uint32_t> kbps{dvd ? 1375u : 176u};
    bool found = false;
    if (dvd) {
        static thread_local uint8_t perf[520];
        std::memset(perf, 0, sizeof(perf));
        if (dataIn(r, Cdb(0xAC, 12).be16(8, 16).set(10, 3), perf, sizeof(perf), 5) == 0) {
            const uint32_t len = be32(Bytes(perf), 0);
            // The length includes 4 header bytes after itself, and each descriptor takes 16: a
            // length of 52 gives three. A reply without one whole descriptor, or with more than
            // 255 bytes of them, is ignored.
            if (len >= 4 + 16 && len - 4 <= 255) {
                const size_t n = std::min<size_t>({(len - 4) / 16, 32, (sizeof(perf) - 8) / 16});
                std::vector<uint32_t> v;
                for (size_t i = 0; i < n; ++i) {
                    // Each descriptor holds its read speed at offset 8 and its write speed at 12.
                    // Zeros and speeds already listed are passed over.
                    uint32_t s = be32(Bytes(perf), 8 + i * 16 + (write ? 12 : 8));
                    if (s && std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
                }
                if (!v.empty()) {
                    kbps = v;
                    found = true;
                }
            }
        }
    }
    if (!found) {
        std::vector<uint32_t> v = walkCapabilities(r, write);
        if (!v.empty()) kbps = v;
    }
    finishList(c, kbps, dvd, write);
}

// Gives -1 both for a disc that cannot be rewritten and for a drive that does not answer, so
// advancedInfo never fails because of it.
int32_t rewritableCapacity(DriveRecord& r) {
    const uint32_t type = r.disc.type;
    if (!typeIn(type, kRewritableTypes)) return -1;
    if (type == kCdRw) {
        static thread_local uint8_t atip[4096];
        std::memset(atip, 0, sizeof(atip));
        if (dataIn(r, Cdb(0x43, 10).set(2, 0x04).be16(7, sizeof(atip)), atip, sizeof(atip), 30) != 0) return -1;
        // Minutes, seconds and frames at 75 frames a second: 79:59:74 is 4799 * 75 + 74 = 359999
        // frames, and 359847 is returned.
        const int32_t frames = (atip[12] * 60 + atip[13]) * 75 + atip[14];
        return frames - 152;
    }
    if (type == kDvdRw || type == kDvdRam || type == kDvdPlusRw) {
        static thread_local uint8_t caps[268];
        uint32_t blocks = 0;
        if (readFormatCapacities(r, caps) == 0 && capacityOf(caps, type == kDvdPlusRw ? 0x98 : 0x00, blocks))
            return int32_t(blocks);
    }
    return -1;
}

// ---- Pregap measurement --------------------------------------------------

struct Q {
    // Only ADR 1 carries the position with its track and index; the other modes hold things such
    // as the catalogue number or ISRC. That is why readers of the index insist on it.
    uint8_t adr, track, index;
};

// Reads one sector with its Q channel: 2352 bytes of data, then 16 bytes of Q, with ADR in the low
// half of the first. A negative address goes out in two's complement.
bool readQ(DriveRecord& r, int64_t lba, Q& q) {
    static thread_local uint8_t b[2368];
    if (dataIn(r, Cdb(0xBE, 12).be32(2, uint32_t(int32_t(lba))).be24(6, 1).set(9, 0x10).set(10, 0x02), b, sizeof(b),
               60) != 0)
        return false;
    q = Q{uint8_t(b[2352] & 0x0F), b[2353], b[2354]};
    return true;
}

// The Q of `lba`, or of its neighbour in `step` when its ADR is not 1.
bool readQ1(DriveRecord& r, int64_t lba, int step, Q& q) {
    if (!readQ(r, lba, q)) return false;
    if (q.adr != 1 && !readQ(r, lba + step, q)) return false;
    return q.adr == 1;
}

// Measures the gap before a track by finding where index 0 begins, using sector reads alone. False
// means that the Q channel could not be relied on, and measurePregap then tries it by playing. A
// track without a gap is a success with 0.
bool pregapBySubChannel(DriveRecord& r, uint32_t index, int32_t& pregap) {
    const TrackEntry& t = r.disc.trackTable[index];
    const int64_t start = t.start;
    Q q;
    if (!readQ(r, start - 1, q) || q.adr < 1 || q.adr > 3 || q.track == 0) return false;
    if (q.adr != 1 && (!readQ(r, start - 2, q) || q.adr != 1)) return false;
    // Index 1 right before the start still belongs to the previous track's content, so there is no
    // gap.
    if (q.index == 1) {
        pregap = 0;
        return true;
    }
    if (q.index != 0) return false;
    const uint32_t prevLength = index > 0 && r.disc.trackTable[index - 1].length != kUnknown
                                    ? r.disc.trackTable[index - 1].length
                                    : 2400;
    Q far;
    // The search covers 300 sectors, about 4 seconds. Only if index 0 is still found that far
    // ahead is it widened, to the previous track's length or 2400, whichever is smaller.
    uint32_t span = 300;
    if (readQ1(r, start - 300, -1, far) && far.index == 0) span = std::min<uint32_t>(prevLength, 2400);
    // hi is in index 0, lo before it.
    int64_t hi = start - 1, lo = start - int64_t(span) - 1;
    Q low;
    // If the earliest sector of the range is already in the gap, there is no edge to search for
    // and the whole range is taken as the gap.
    if (readQ1(r, lo + 1, +1, low) && low.index == 0) {
        pregap = int32_t(span);
        return true;
    }
    // Halves the range until the edge lies between lo and hi. With the start at 10000 and a gap of
    // 150, it runs from lo 9699 and hi 9999 to hi 9850, and 10000 - 9850 gives 150.
    while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        Q m;
        if (!readQ1(r, mid, +1, m)) return false;
        if (m.index == 0)
            hi = mid;
        else
            lo = mid;
    }
    pregap = int32_t(start - hi);
    return true;
}

// Starts audio play at `from` and asks at once where the head is. Anything but status 0x11,
// playing, is a failure, as the index would then mean nothing. The play goes on after the return;
// pregapByPlay stops it.
bool playIndex(DriveRecord& r, int64_t from, uint32_t count, int& index, int64_t* position) {
    if (from < 0) from = 0;
    if (noData(r, Cdb(0x45, 10).be32(2, uint32_t(from)).be16(7, count), 5) != 0) return false;
    uint8_t b[16] = {};
    if (dataIn(r, Cdb(0x42, 10).set(1, 0x02).set(2, 0x40).set(3, 0x01).be16(7, 16), b, 16, 5) != 0) return false;
    if (b[1] != 0x11) return false;
    index = b[7];
    // The time is turned into frames, 4500 to the minute, and counts the 2 seconds before address
    // 0. 00:02:00 gives 150, so callers subtract 150 to get a sector address.
    if (position) *position = int64_t(b[9]) * 4500 + b[10] * 75 + b[11];
    return true;
}

// Measures the gap for drives whose sector reads do not give a usable index. It narrows the range
// by short plays, then watches one play pass the edge. The result is the distance from the first
// place seen with index 0 to the track start.
bool pregapByPlay(DriveRecord& r, uint32_t index, int32_t& pregap) {
    const TrackEntry& t = r.disc.trackTable[index];
    const int64_t start = t.start;
    const uint32_t prevLength = index > 0 && r.disc.trackTable[index - 1].length != kUnknown
                                    ? r.disc.trackTable[index - 1].length
                                    : 225;
    int64_t span = std::min<uint32_t>(prevLength, 225);
    int idx = 0;
    bool ok = playIndex(r, start - span, 75, idx, nullptr);
    // Index 0 at the front of the 225-sector range means a longer gap, so the range is widened
    // once, to at most 2400 sectors or the previous track.
    if (ok && idx == 0) {
        span = std::min<uint32_t>(prevLength, 2400);
        ok = playIndex(r, start - span, 75, idx, nullptr);
    }
    if (ok) {
        int64_t lo = start - span, hi = start;  // lo before the pregap, hi inside it or at the start
        // Still index 0 after widening: the range is closed, the search is skipped and the gap is
        // first taken as the whole span.
        if (idx == 0) hi = lo;
        // The index read back belongs to where the head is when the drive
        // answers, which after a slow round trip is past where the play began;
        // so the reported position, not the requested one, narrows the range.
        // A head already past the range says nothing and is asked again.
        for (int probes = 0; ok && hi - lo >= 2 && probes < 64; ++probes) {
            const int64_t mid = lo + (hi - lo) / 2;
            int64_t pos = 0;
            ok = playIndex(r, mid, 75, idx, &pos);
            const int64_t at = pos - 150;
            if (!ok || at <= lo || at >= hi) continue;
            if (idx == 0)
                hi = at;
            else
                lo = at;
        }
        if (ok) {
            // Close in on the change of index by watching the play position.
            pregap = int32_t(start - hi);
            // Plays from 5 sectors before the range, so that the head crosses the edge while it is
            // being watched. The 2-second deadline ends the wait if index 0 never shows.
            noData(r, Cdb(0x45, 10).be32(2, uint32_t(std::max<int64_t>(0, lo - 5))).be16(7, 36), 5);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (std::chrono::steady_clock::now() < deadline) {
                uint8_t b[16] = {};
                if (dataIn(r, Cdb(0x42, 10).set(1, 0x02).set(2, 0x40).set(3, 0x01).be16(7, 16), b, 16, 5) != 0 ||
                    b[1] != 0x11)
                    break;
                if (b[7] == 0) {
                    // Seen late, the first sector of the pregap may already be
                    // behind the head: the answer only counts inside the range
                    // the search left, where it can only be nearer the truth.
                    const int64_t at = int64_t(b[9]) * 4500 + b[10] * 75 + b[11] - 150;
                    if (at > lo && at <= hi) pregap = int32_t(start - at);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
    // Sent on success and failure alike, since a play may still be running; its own result does
    // not matter.
    noData(r, Cdb(0x4E, 10), 5);
    return ok;
}

// Tries the sub-channel first and play second. If both fail or the start is unknown, the gap is
// set to 0, so the slow measurement is not repeated. A gap of 150 sectors is stored as -150.
void measurePregap(DriveRecord& r, uint32_t index) {
    TrackEntry& t = r.disc.trackTable[index];
    int32_t gap = 0;
    if (t.start == kUnknown || (!pregapBySubChannel(r, index, gap) && !pregapByPlay(r, index, gap))) gap = 0;
    t.pregap = -gap;
}

void readIsrc(DriveRecord& r, uint32_t index) {
    TrackEntry& t = r.disc.trackTable[index];
    // An empty string marks the code as looked for, so data tracks and failed reads are not tried
    // again.
    t.isrc[0] = 0;
    if (t.flags == kUnknown || !(t.flags & kTrackAudio)) return;
    uint8_t b[24] = {};
    // The drive counts tracks from 1, the table from 0, hence index + 1.
    if (dataIn(r, Cdb(0x42, 10).set(2, 0x40).set(3, 0x03).set(6, uint8_t(index + 1)).be16(7, 24), b, 24, 10) != 0)
        return;
    isrcFromSubChannel(Bytes(b), t.isrc);
}

// strncpy pads with zeros, so all `size` bytes are written even for a short text and the caller's
// buffer must have that room.
void copyText(char* out, const char* text, size_t size) {
    std::strncpy(out, text, size - 1);
    out[size - 1] = 0;
}

// The gate every disc query passes first: 23 before the engine starts, 22 for
// a stale handle or a missing required argument, busy while a job owns the drive.
int32_t queryDrive(int32_t drive, DriveRecord*& rec, bool argumentsOk = true) {
    if (!ko::frame::engineStarted()) return kSequenceError;
    rec = ko::device::driveFromHandle(drive);
    if (!rec || !argumentsOk) return kParameterError;
    if (jobActive(*rec)) return kDriveBusy;
    return kOk;
}

}  // namespace

// ---- Internal entry points --------------------------------------------

int32_t basicInfo(int32_t drive, int32_t* discType, int32_t* blank, int32_t* writable, int32_t* free,
                  char* typeName) {
    // Runs the whole analysis in order: type, tables, free sectors, next writable address. Each
    // step is skipped once its facts are in the record, so later calls cost little more than the
    // ready test. `discType` is read as well as written: KO_DISC_REREAD on entry drops all that is
    // known, so it must hold a value before the call.
    DriveRecord* rec = nullptr;
    if (int32_t e = queryDrive(drive, rec, discType != nullptr); e != kOk) return e;
    DriveRecord& r = *rec;
    if (int32_t e = testUnitReady(r); e != 0) return e;
    DiscInfo& d = r.disc;
    if (*discType == KO_DISC_REREAD) d.forget();
    int32_t e = kOk;
    if (!d.typeKnown()) e = determineType(r, drive);
    if (e == 0 && d.complete != 1) e = buildTables(r, drive);
    if (e == 0 && free && d.freeSectors == kUnknown) e = freeSectors(r);
    // Comes after the tables because the question needs the track count. Blank discs and some
    // overwritable ones already have their address.
    if (e == 0 && d.writable == 1 && d.nextWritable == kUnknown && !readerOnly(r)) {
        uint32_t address = kUnknown;
        e = nextWritableAddress(r, d.tracks, &address);
        if (e == 0) d.nextWritable = address;
    }
    if (e == 0 && !d.typeKnown()) e = kInvalidDiscFormat;
    // A partly analysed disc is dropped altogether, so the next call starts afresh and the other
    // queries refuse with kSequenceError meanwhile.
    if (e != 0) {
        d.forget();
        *discType = -1;
        return e;
    }
    *discType = int32_t(d.type);
    if (blank) *blank = int32_t(d.blank);
    if (writable) *writable = int32_t(d.writable);
    if (free) *free = int32_t(d.freeSectors);
    // The longest name, "DVD+R DL", has 8 characters, and the ninth byte is for the NUL.
    if (typeName) copyText(typeName, discTypeName(d.type), 9);
    return kOk;
}

// Answers only what is asked: a null pointer skips its item and the commands behind it. Costly
// facts are fetched on first request and kept in the disc record. It needs the disc type, so
// basicInfo has to succeed first. Items that the drive cannot supply come back as unknown or
// empty, not as an error.
int32_t advancedInfo(int32_t drive, int32_t* sessions, int32_t* tracks, int32_t* nextWritable,
                     int32_t* rewritable, int32_t* readSpeeds, int32_t* writeSpeeds, uint8_t* discId,
                     int32_t* contentProtected, char* upc, char* cdText, int32_t* leadInStart, int32_t* reserved,
                     int32_t* testWrite) {
    DriveRecord* rec = nullptr;
    if (int32_t e = queryDrive(drive, rec); e != kOk) return e;
    DriveRecord& r = *rec;
    DiscInfo& d = r.disc;
    if (!d.typeKnown()) return kSequenceError;
    if (sessions) *sessions = int32_t(d.sessions);
    if (tracks) *tracks = int32_t(d.tracks);
    if (nextWritable) *nextWritable = int32_t(d.nextWritable);
    if (rewritable) *rewritable = rewritableCapacity(r);
    for (int w = 0; w < 2; ++w) {
        int32_t* list = w ? writeSpeeds : readSpeeds;
        if (!list) continue;
        SpeedCache& c = w ? d.writeSpeeds : d.readSpeeds;
        const bool known = c.type == d.type;
        // The first entry is an input: -1 asks for speeds already worked out, and without them the
        // list comes back as zeros. Any other value allows the slow search. The caller's array
        // needs 18 entries, as all are written.
        if (list[0] != -1 && !known) workOutSpeeds(r, w == 1);
        std::fill(list, list + kSpeedListMax + 1, 0);
        if (c.type == d.type) std::copy(std::begin(c.speeds), std::end(c.speeds), list);
    }
    if (discId) std::memset(discId, 0xFF, 8);
    if (contentProtected) {
        // The mask 0x17C0 is the DVD types without DVD-RAM, 0x1FC0 less 0x800. For other discs the
        // drive is not asked, and the caller gets the unknown value, -1.
        if (d.contentProtected == kUnknown && typeIn(d.type, 0x17C0)) {
            static thread_local Feature f;
            getFeature(r, 0x0106, 3, f);
            d.contentProtected = f.current ? 1 : 0;
        }
        *contentProtected = int32_t(d.contentProtected);
    }
    if (upc) {
        if (uint8_t(d.upc[0]) == 0xFF) {
            // Marks the number as looked for before the command is sent, so a failure is kept as
            // an empty text and not retried.
            d.upc[0] = 0;
            if (d.blank != 1 && firstTrackAudio(d)) {
                uint8_t b[24] = {};
                if (dataIn(r, Cdb(0x42, 10).set(2, 0x40).set(3, 0x02).be16(7, 24), b, 24, 10) == 0)
                    upcFromSubChannel(Bytes(b), d.upc);
            }
        }
        copyText(upc, d.upc, 14);
    }
    if (cdText) {
        // CD-Text is looked for only where track 1 is audio. The caller's buffer must have room
        // for kCdTextTextSize bytes.
        if (d.blank != 1 && firstTrackAudio(d)) {
            if (d.cdTextLength == kUnknown) readCdTextCache(r);
            cdTextText(r, 0, cdText, kCdTextTextSize);
        } else {
            cdText[0] = cdText[1] = 0;
        }
    }
    if (leadInStart) *leadInStart = int32_t(d.leadInStart);
    if (reserved) *reserved = -1;
    if (testWrite) {
        // CD and DVD recorders state this in different places: a feature for CD, where it need
        // only be reported, not current, and the drive's capability bits for DVD-R and DVD-RW.
        // Other types get 0.
        if (d.dvdrTestWrite == kUnknown) {
            if (d.type == kCdR || d.type == kCdRw) {
                static thread_local Feature f;
                getFeature(r, 0x002E, 3, f);
                d.dvdrTestWrite = f.reported && (f.byte(4) & 0x04) ? 1 : 0;
            } else if (d.type == kDvdR || d.type == kDvdRw) {
                d.dvdrTestWrite = (driveCapabilities(r) & 0x4000) ? 1 : 0;
            } else {
                d.dvdrTestWrite = 0;
            }
        }
        *testWrite = int32_t(d.dvdrTestWrite);
    }
    return kOk;
}

int32_t sessionInfo(int32_t drive, int32_t session, int32_t* firstTrack, int32_t* trackCount, uint32_t* flags) {
    DriveRecord* rec = nullptr;
    if (int32_t e = queryDrive(drive, rec); e != kOk) return e;
    const DiscInfo& d = rec->disc;
    if (!d.typeKnown() || d.complete != 1) return kSequenceError;
    // Sessions count from 0 here. The negative test comes first, before the cast would turn it
    // into a large number, and the second bound keeps the index within the table.
    if (session < 0 || uint32_t(session) >= std::min<uint32_t>(d.sessions, kMaxSessions)) return kParameterError;
    const SessionEntry& s = d.sessionTable[session];
    if (firstTrack) *firstTrack = int32_t(s.firstTrack);
    if (trackCount) *trackCount = int32_t(s.trackCount);
    if (flags) *flags = s.flags;
    return kOk;
}

// Reads a track, counted from 0, from the finished tables. Two items are fetched on demand and
// then kept: the pregap, which may need many reads or a play, and the ISRC. Leaving those pointers
// null avoids the wait.
int32_t trackInfo(int32_t drive, int32_t track, int32_t* start, int32_t* length, int32_t* pregap, char* isrc,
                  char* cdText, uint32_t* flags) {
    DriveRecord* rec = nullptr;
    if (int32_t e = queryDrive(drive, rec); e != kOk) return e;
    DriveRecord& r = *rec;
    DiscInfo& d = r.disc;
    if (!d.typeKnown() || d.complete != 1) return kSequenceError;
    if (track < 0 || uint32_t(track) >= std::min<uint32_t>(d.tracks, kMaxTracks)) return kParameterError;
    TrackEntry& t = d.trackTable[track];
    if (pregap && t.pregap == kPregapUnknown) {
        // Only audio tracks on a disc that is not a DVD are measured; others get 0 if the tables
        // gave no pregap.
        if (t.flags != kUnknown && (t.flags & kTrackAudio) && !typeIn(d.type, kDvdTypes))
            measurePregap(r, uint32_t(track));
        else
            t.pregap = 0;
    }
    if (isrc) {
        if (uint8_t(t.isrc[0]) == 0xFF) readIsrc(r, uint32_t(track));
        copyText(isrc, t.isrc, 13);
    }
    // Item 0 is the album in CD-Text, so table entry 0 asks for item 1.
    if (cdText) cdTextText(r, uint32_t(track) + 1, cdText, kCdTextTextSize);
    if (start) *start = int32_t(t.start);
    if (length) *length = int32_t(t.length);
    if (pregap) *pregap = t.pregap;
    if (flags) *flags = t.flags;
    return kOk;
}

}  // namespace ko::disc

// ---- Public calls --------------------------------------------------------

using namespace ko;

namespace {
// Prints a CD-Text text on one trace line: separators as '|', blocks as '/'.
const char* traceText(const char* text, char* out, size_t size) {
    if (!text) return "(NULL)";
    size_t o = 0;
    for (size_t i = 0; o + 1 < size; ++i) {
        char c = text[i];
        if (c == 0) {
            // One NUL ends a language block and two end the text. "009Hits", 0x1E and two NULs
            // prints as "009Hits|", with a '/' only where another block follows.
            if (text[i + 1] == 0 || i + 1 >= disc::kCdTextTextSize) break;
            c = '/';
        } else if (c == 0x1E) {
            c = '|';
        }
        out[o++] = c;
    }
    out[o] = 0;
    return out;
}
}  // namespace

// Each public call wraps its inner function in the same way: the first lambda does the work, and
// the second writes the closing trace line from the result and the caller's outputs.
extern "C" int32_t KoGetDiscBasicInfo(KoDriveHandle drive, int32_t* discType, int32_t* blank, int32_t* writable,
                                      int32_t* freeSectors, char* typeName) {
    return frame::tracedCall(
        [&] { return disc::basicInfo(drive, discType, blank, writable, freeSectors, typeName); },
        [&](uint32_t seq, int32_t result) {
            // This line is written for failed calls too, so the handle is looked up again, and
            // only once the engine has started; a missing drive prints as (NULL).
            device::DriveRecord* r = frame::engineStarted() ? device::driveFromHandle(drive) : nullptr;
            frame::traceClose(seq, result, "KoGetDiscBasicInfo ( x%04X %s , *%08x, *%d, *%d, *%d, %s ) on %s",
                              uint32_t(drive), device::driveTraceName(drive), discType ? uint32_t(*discType) : 0u,
                              blank ? *blank : 0, writable ? *writable : 0, freeSectors ? *freeSectors : 0,
                              typeName && result == 0 ? typeName : "", r ? disc::driveDisplayName(*r) : "(NULL)");
        });
}

extern "C" int32_t KoGetDiscAdvancedInfo(KoDriveHandle drive, int32_t* sessions, int32_t* tracks,
                                         int32_t* nextWritable, int32_t* rewritableCapacity, int32_t* readSpeeds,
                                         int32_t* writeSpeeds, uint8_t* discId, int32_t* contentProtected,
                                         char* upc, char* cdText, int32_t* leadInStart, int32_t* reserved,
                                         int32_t* dvdrTestWrite) {
    return frame::tracedCall(
        [&] {
            return disc::advancedInfo(drive, sessions, tracks, nextWritable, rewritableCapacity, readSpeeds,
                                      writeSpeeds, discId, contentProtected, upc, cdText, leadInStart, reserved,
                                      dvdrTestWrite);
        },
        [&](uint32_t seq, int32_t result) {
            char text[256];
            // The outputs are printed only after success, since an early refusal leaves the
            // caller's variables unset; otherwise zeros and empty texts appear.
            const bool ok = result == 0;
            uint32_t id = 0;
            // The first four id bytes are joined with the highest first. As advancedInfo fills
            // them with 0xFF, a requested id prints as -1.
            if (ok && discId) id = uint32_t(discId[0]) << 24 | discId[1] << 16 | discId[2] << 8 | discId[3];
            frame::traceClose(
                seq, result,
                "KoGetDiscAdvancedInfo ( x%04X %s, *%d, *%d, *%d, *%d, *%d, *%d, *%d, %s, %s, *x%08X, *x%08X, *%d ) ",
                uint32_t(drive), device::driveTraceName(drive), ok && sessions ? *sessions : 0,
                ok && tracks ? *tracks : 0, ok && nextWritable ? *nextWritable : 0, ok && readSpeeds ? readSpeeds[0] : 0,
                ok && writeSpeeds ? writeSpeeds[0] : 0, int32_t(id), ok && contentProtected ? *contentProtected : 0,
                ok && upc ? upc : "", ok && cdText ? traceText(cdText, text, sizeof(text)) : "",
                ok && leadInStart ? uint32_t(*leadInStart) : 0u, ok && reserved ? uint32_t(*reserved) : 0u,
                ok && dvdrTestWrite ? *dvdrTestWrite : 0);
        });
}

extern "C" int32_t KoGetDiscSessionInfo(KoDriveHandle drive, int32_t session, int32_t* firstTrack,
                                        int32_t* trackCount, uint32_t* flags) {
    return frame::tracedCall(
        [&] { return disc::sessionInfo(drive, session, firstTrack, trackCount, flags); },
        [&](uint32_t seq, int32_t result) {
            const bool ok = result == 0;
            frame::traceClose(seq, result, "KoGetDiscSessionInfo ( x%04X %s, %d, *%d, *%d, *x%08X ) ", uint32_t(drive),
                              device::driveTraceName(drive), session, ok && firstTrack ? *firstTrack : 0,
                              ok && trackCount ? *trackCount : 0, ok && flags ? *flags : 0u);
        });
}

extern "C" int32_t KoGetDiscTrackInfo(KoDriveHandle drive, int32_t track, int32_t* start, int32_t* length,
                                      int32_t* pregap, char* isrc, char* cdText, uint32_t* flags) {
    return frame::tracedCall(
        [&] { return disc::trackInfo(drive, track, start, length, pregap, isrc, cdText, flags); },
        [&](uint32_t seq, int32_t result) {
            // Holds 255 characters of CD-Text, so a longer text is cut in the trace while the
            // caller still gets it whole.
            char text[256];
            const bool ok = result == 0;
            frame::traceClose(seq, result, "KoGetDiscTrackInfo ( x%04X %s, %d, *%d, *%d, *%d, %s, %s, *x%08X ) ",
                              uint32_t(drive), device::driveTraceName(drive), track, ok && start ? *start : 0,
                              ok && length ? *length : 0, ok && pregap ? *pregap : 0, ok && isrc ? isrc : "",
                              ok && cdText ? traceText(cdText, text, sizeof(text)) : "", ok && flags ? *flags : 0u);
        });
}
