// Reading and playing: READ(10), READ(12), READ CD with every main-channel and
// sub-channel selection, READ SUB-CHANNEL, PLAY AUDIO, PAUSE/RESUME, STOP PLAY/SCAN.
#include <algorithm>
#include <cstring>
#include <thread>

#include "cd_codec.h"
#include "drive_impl.h"

namespace kowdm {

namespace {

// Serves reads and audio play from the slots of the loaded medium. A read first has its range
// checked by checkReadable, then copies runs of sectors directly where the stored bytes are what
// the host wants, or goes sector by sector, building the framing or verifying it. dataInLength is
// set only at the end, and emulateRead then makes the host wait. Play has no thread behind it:
// play(), pause and stop keep a start address and a start time, and playPosition derives the
// current frame from the clock.
struct Field {
    int offset, length;
};

// Where the parts of a sector lie, by its mode.
struct Layout {
    // Offsets count from the start of the 2352-byte sector. The defaults are those of Mode 1, and
    // edc stands for everything after the user data, parity included: 12 + 4 + 2048 + 288 = 2352.
    Field sync{0, 12}, header{12, 4}, subheader{0, 0}, user{16, 2048}, edc{2064, 288};
};

// Each layout fills the sector exactly, for example Form 2 with 12 + 4 + 8 + 2324 + 4 = 2352.
// Modes without a case of their own keep the Mode 1 defaults.
Layout layoutOf(cd::SectorMode m) {
    Layout l;
    switch (m) {
    case cd::SectorMode::Mode2Form1:
        l.subheader = {16, 8};
        l.user = {24, 2048};
        l.edc = {2072, 280};
        break;
    case cd::SectorMode::Mode2Form2:
        l.subheader = {16, 8};
        l.user = {24, 2324};
        l.edc = {2348, 4};
        break;
    case cd::SectorMode::Mode2Formless:
        l.user = {16, 2336};
        l.edc = {0, 0};
        break;
    default:
        break;
    }
    return l;
}

cd::SectorMode modeOfSector(const Track& t, const uint8_t* sector) {
    if (t.mode == TrackMode::Audio) return cd::SectorMode::Audio;
    if (t.mode == TrackMode::Mode1) return cd::SectorMode::Mode1;
    // The track mode does not settle the form, which can change from sector to sector. It comes
    // from the 8 subheader bytes at offset 16, so the caller must have read the sector first.
    return cd::mode2FormOf({sector + 16, 8});
}

// A data sector kept as the host wrote it reads only when it is what the drive
// would have made of it: sync, the header with this address and the track's mode,
// EDC and parity. A Form 2 sector may leave its EDC out (zero).
bool intactAsWritten(const Track& t, const uint8_t* sector, int32_t lba) {
    const cd::SectorMode sm = modeOfSector(t, sector);
    // Audio has no sync, header or checksum to compare, so it passes.
    if (sm == cd::SectorMode::Audio) return true;
    uint8_t made[2352];
    std::memcpy(made, sector, sizeof made);
    cd::encodeSector(std::span<uint8_t, 2352>(made, 2352), lba, sm);
    static const uint8_t kNoEdc[4] = {};
    // The EDC of the rebuilt copy is cleared as well, or a sector that left it out would fail the
    // comparison.
    if (sm == cd::SectorMode::Mode2Form2 && std::memcmp(sector + 2348, kNoEdc, 4) == 0) std::memset(made + 2348, 0, 4);
    return std::memcmp(made, sector, sizeof made) == 0;
}

}  // namespace

bool sectorIntactAsWritten(const Track& t, const uint8_t* sector, int32_t lba) { return intactAsWritten(t, sector, lba); }

// While playing, the position is the start plus 75 frames for each second elapsed: started at
// 1000, it is 1150 after two seconds. While paused or stopped, playPos_ holds the answer; during
// play that field is out of date.
int32_t Drive::playPosition() const {
    if (!playing_) return playPos_;
    if (paused_) return playPos_;
    auto el = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - playT0_).count();
    int64_t pos = playStart_ + el * 75 / 1000;
    // The position stops at playEnd_, which lets cmdReadSubChannel recognise a finished play. The
    // sum is 64-bit so that a long wait cannot overflow it.
    return static_cast<int32_t>(std::min<int64_t>(pos, playEnd_));
}

// Makes up the Q data for an address from the track and session tables. p reports the pause flag,
// set in pregaps and lead-outs. An address in neither a track nor a lead-out gets an empty frame.
cd::QFrame Drive::qAt(int32_t lba, bool& p) const {
    const Medium& m = *medium_;
    p = false;
    if (const Track* t = m.trackAt(lba)) {
        if (lba < t->start) {
            p = true;
            // In the pregap the index is 0 and the relative time counts down to the track start:
            // 10 sectors before it, the value is 10.
            return cd::qPosition(t->control, t->number, 0, t->start - lba, lba);
        }
        // The catalogue number and the ISRC each replace the position in one sector out of a
        // hundred. Address 0 is absolute 150 and carries the catalogue number, address 25 is
        // absolute 175 and carries the ISRC, when the disc has them.
        const int32_t abs = lba + 150;
        if (!m.mcn.empty() && abs % 100 == 50) return cd::qCatalogue(t->control, m.mcn, lba);
        if (!t->isrc.empty() && t->mode == TrackMode::Audio && abs % 100 == 75)
            return cd::qIsrc(t->control, t->isrc, lba);
        return cd::qPosition(t->control, t->number, 1, lba - t->start, lba);
    }
    for (const auto& s : m.sessions) {
        if (!s.complete) continue;
        if (lba >= s.leadOut && lba < s.leadOut + cdLeadOutLength(s.number)) {
            // The lead-out takes the control bits of the last listed track in its session.
            uint8_t ctl = 0;
            for (const auto& t : m.tracks)
                if (t.session == s.number) ctl = t.control;
            p = true;
            return cd::qPosition(ctl, 0xAA, 1, lba - s.leadOut, lba);
        }
    }
    return cd::QFrame{};
}

// Returns true if the whole range can be read; otherwise it has already called fail, and the
// caller only has to return. The 64-bit arguments keep lba + count from overflowing. A count of
// zero passes at any address.
bool Drive::checkReadable(Cmd& c, int64_t lba, int64_t count) {
    const Medium& m = *medium_;
    if (count == 0) return true;
    // A CD may be read from -150, the start of the two seconds before address 0. A DVD starts at
    // 0.
    if (lba < (m.isCd() ? -150 : 0) || count < 0) {
        fail(c, 5, 0x21, 0x00);
        return false;
    }
    if (m.isDvd()) {
        if (m.randomWritable()) {
            // Randomly writable media have a single readable range, from 0 to the formatted size,
            // so tracks play no part.
            if (!m.formatted || lba + count > m.formattedSize) {
                fail(c, 5, 0x21, 0x00);
                return false;
            }
            return true;
        }
        for (int64_t a = lba; a < lba + count;) {
            const Track* t = nullptr;
            for (const auto& tr : m.tracks)
                if (a >= tr.start && a < tr.start + tr.length) t = &tr;
            if (!t) {
                fail(c, 5, 0x21, 0x00);
                return false;
            }
            // Jumps to the end of the track instead of testing each sector. The next pass must
            // find a track there, so a gap between tracks fails the request.
            a = t->start + t->length;
        }
        return true;
    }
    for (int64_t a = lba; a < lba + count;) {
        // The track found may include the address in its pregap or beyond its recorded length. The
        // pregap is readable; the part beyond is refused below.
        const Track* t = m.trackAt(static_cast<int32_t>(a));
        if (!t) {
            fail(c, 5, 0x21, 0x00);
            return false;
        }
        if (a >= t->start + t->length) {
            fail(c, 3, 0x11, 0x00);  // run-out blocks of a track written at once: unrecorded link
            return false;
        }
        a = t->start + t->length;
    }
    return true;
}

void Drive::readBlocks(Cmd& c, int64_t lba, int64_t count) {
    Medium& m = *medium_;
    if (count == 0) return;
    if (!checkReadable(c, lba, count)) return;
    const uint32_t bl = m.isCd() ? blockLength_ : 2048;
    // Checked in 64 bits before any copy, since READ(12) can carry a count whose byte size does
    // not fit in 32.
    if (static_cast<uint64_t>(count) * bl > c.data.size()) {
        fail(c, 5, 0x24, 0x00);
        return;
    }
    uint8_t* out = c.data.data();
    if (m.isDvd()) {
        if (!m.readSlots(static_cast<int32_t>(lba), static_cast<int>(count), 0, 2048, out)) {
            fail(c, 3, 0x11, 0x00);
            return;
        }
        c.r.dataInLength = static_cast<uint32_t>(count * 2048);
        return;
    }
    // CD: one direct read per run of sectors in one track when the block length
    // is the track's own user data; otherwise sector by sector through the encoder.
    int64_t done = 0;
    while (done < count) {
        const int32_t a = static_cast<int32_t>(lba + done);
        // The pointer can be used without a test because checkReadable has found a track for the
        // whole range.
        const Track* t = m.trackAt(a);
        // A run ends with the track or the request, whichever comes first. 50 sectors from 100,
        // with a track ending at 120, are read as 20 and then 30.
        const int64_t runEnd = std::min<int64_t>(lba + count, t->start + t->length);
        const int n = static_cast<int>(runEnd - a);
        uint8_t* dst = out + done * bl;
        if (bl == 2048 && t->mode == TrackMode::Audio) {
            fail(c, 5, 0x64, 0x00);  // illegal mode for this track
            return;
        }
        // Sectors kept as written are checked one by one.
        const bool direct = !m.anyAsWritten(a, n);
        if (direct && bl == 2048 && t->mode == TrackMode::Mode1) {
            if (!m.readSlots(a, n, 16, 2048, dst)) return fail(c, 3, 0x11, 0x00);
        } else if (bl == 2352 && t->mode == TrackMode::Audio) {
            if (!m.readSlots(a, n, 0, 2352, dst)) return fail(c, 3, 0x11, 0x00);
        } else if (direct && bl == 2336 && t->mode == TrackMode::Mode2) {
            if (!m.readSlots(a, n, 16, 2336, dst)) return fail(c, 3, 0x11, 0x00);
        } else {
            if (t->mode == TrackMode::Audio && bl != 2352) {
                fail(c, 5, 0x64, 0x00);
                return;
            }
            uint8_t sec[2352];
            for (int i = 0; i < n; ++i) {
                if (!m.readSlots(a + i, 1, 0, 2352, sec)) return fail(c, 3, 0x11, 0x00);
                auto sm = modeOfSector(*t, sec);
                // The mode is taken before encoding, from the bytes as stored. Ordinary slots get
                // their framing built here; sectors kept as written are only compared, so damage
                // is reported and not repaired.
                if (!m.keptAsWritten(a + i)) cd::encodeSector(std::span<uint8_t, 2352>(sec, 2352), a + i, sm);
                else if (!intactAsWritten(*t, sec, a + i)) return fail(c, 3, 0x11, 0x05);  // L-EC uncorrectable
                // The block length decides where the copy starts: 2352 is the whole sector, 2340
                // drops the sync, 2336 also drops the header. For 2048 and 2324 a Mode 2 sector
                // skips its subheader too, so Form 1 data starts at 24.
                int off = 16;
                if (bl == 2352) off = 0;
                else if (bl == 2340) off = 12;
                else if (bl == 2048 || bl == 2324) off = sm == cd::SectorMode::Mode1 ? 16 : 24;
                // The minimum keeps the copy inside sec when the block length exceeds what is left
                // after the offset.
                std::memcpy(dst + static_cast<size_t>(i) * bl, sec + off, std::min<uint32_t>(bl, 2352 - off));
            }
        }
        done += n;
    }
    c.r.dataInLength = static_cast<uint32_t>(count * bl);
}

void Drive::emulateRead(uint64_t sectors) {
    if (!emulateSpeed_ || sectors == 0) return;
    // The medium turns at the selected read speed; the host waits for it.
    const uint64_t rate = sectorsPerSecond(readSpeed_);
    // At 3600 sectors a second, 36 sectors take 10000 microseconds. The rate is at least 1x, so
    // the division is valid.
    std::this_thread::sleep_for(std::chrono::microseconds(sectors * 1000000 / rate));
}

void Drive::cmdRead10(Cmd& c) {
    // The address is signed, so 0xFFFFFF6A means -150 and reaches the CD pregap. The delay follows
    // only a successful read.
    readBlocks(c, static_cast<int32_t>(c.be32(2)), c.be16(7));
    if (!c.failed()) emulateRead(c.be16(7));
}
void Drive::cmdRead12(Cmd& c) {
    readBlocks(c, static_cast<int32_t>(c.be32(2)), c.be32(6));
    if (!c.failed()) emulateRead(c.be32(6));
}

// Returns the parts of each sector that the host selects, followed by C2 bytes and sub-channel
// data. Plain audio or Mode 1 user data within one track is copied in one read; everything else is
// assembled sector by sector.
void Drive::cmdReadCd(Cmd& c) {
    Medium& m = *medium_;
    if (!m.isCd()) {
        fail(c, 5, 0x30, 0x02);
        return;
    }
    // Zero accepts any sector type; other values are checked against the sectors and a mismatch
    // fails the command.
    const int expected = (c.at(1) >> 2) & 0x07;
    const int32_t lba = static_cast<int32_t>(c.be32(2));
    const int64_t count = c.be24(6);
    const uint8_t sel = c.at(9);
    const int sub = c.at(10) & 0x07;
    if (expected > 5 || (sub != 0 && sub != 1 && sub != 2 && sub != 4)) {
        fail(c, 5, 0x24, 0x00);
        return;
    }
    if (count == 0) return;
    if (!checkReadable(c, lba, count)) return;
    // Sizes per sector of the selection for each track, checked before any data moves.
    auto mainBytes = [&](const Track& t, cd::SectorMode sm) -> int {
        // Audio has no separate parts, so any main-channel bit selects the whole 2352 bytes.
        if (sm == cd::SectorMode::Audio) return (sel & 0xF8) ? 2352 : 0;
        Layout l = layoutOf(sm);
        int n = 0;
        if (sel & 0x80) n += l.sync.length;
        if (sel & 0x20) n += l.header.length;
        if (sel & 0x40) n += l.subheader.length;
        if (sel & 0x10) n += l.user.length;
        if (sel & 0x08) n += l.edc.length;
        (void)t;
        return n;
    };
    const int c2 = ((sel >> 1) & 0x03) == 1 ? 294 : (((sel >> 1) & 0x03) == 2 ? 296 : 0);
    // Sub-channel choice 2 is 16 bytes of formatted Q; choices 1 and 4 take 96 bytes.
    const int subBytes = sub == 0 ? 0 : (sub == 2 ? 16 : 96);
    uint8_t* out = c.data.data();
    size_t pos = 0;
    // Direct path: audio or Mode 1 user data without sub-channel.
    {
        const Track* t = m.trackAt(lba);
        // The pregap counts as part of the track here, so a read that begins in it can still take
        // the direct path.
        const bool oneTrack = t && lba + count <= t->start + t->length && lba >= t->start - t->pregap;
        if (oneTrack && sub == 0 && c2 == 0 && !m.anyAsWritten(lba, static_cast<int32_t>(count)) &&
            ((t->mode == TrackMode::Audio && (sel & 0xF8)) || (t->mode == TrackMode::Mode1 && sel == 0x10))) {
            // The type test is repeated here because this path returns before the loop. Only audio
            // and Mode 1 get this far, so types 3 to 5 fail.
            if (expected != 0 && !((expected == 1 && t->mode == TrackMode::Audio) ||
                                   (expected == 2 && t->mode == TrackMode::Mode1))) {
                fail(c, 5, 0x64, 0x00);
                return;
            }
            const int per = t->mode == TrackMode::Audio ? 2352 : 2048;
            if (static_cast<uint64_t>(count) * per > c.data.size()) {
                fail(c, 5, 0x24, 0x00);
                return;
            }
            if (!m.readSlots(lba, static_cast<int>(count), per == 2352 ? 0 : 16, per, out)) {
                fail(c, 3, 0x11, 0x00);
                return;
            }
            c.r.dataInLength = static_cast<uint32_t>(count * per);
            emulateRead(static_cast<uint64_t>(count));
            return;
        }
    }
    for (int64_t i = 0; i < count; ++i) {
        const int32_t a = static_cast<int32_t>(lba + i);
        const Track* t = m.trackAt(a);
        uint8_t sec[2352];
        if (!m.readSlots(a, 1, 0, 2352, sec)) {
            fail(c, 3, 0x11, 0x00);
            return;
        }
        cd::SectorMode sm = modeOfSector(*t, sec);
        if (expected != 0) {
            bool ok = (expected == 1 && sm == cd::SectorMode::Audio) || (expected == 2 && sm == cd::SectorMode::Mode1) ||
                      (expected == 3 && t->mode == TrackMode::Mode2) ||
                      (expected == 4 && sm == cd::SectorMode::Mode2Form1) ||
                      (expected == 5 && sm == cd::SectorMode::Mode2Form2);
            if (!ok) {
                fail(c, 5, 0x64, 0x00);
                return;
            }
        }
        // The space is checked per sector because its size can differ with the sector's form. A
        // Mode 1 sector with all main parts, 294 C2 bytes and 96 sub-channel bytes needs 2742.
        // These sums must agree with what the code below writes.
        const size_t need = static_cast<size_t>(mainBytes(*t, sm) + c2 + subBytes);
        if (pos + need > c.data.size()) {
            fail(c, 5, 0x24, 0x00);
            return;
        }
        // Damage matters only if main-channel bytes are wanted; a request for sub-channel data
        // alone still succeeds on a damaged sector.
        if (sm != cd::SectorMode::Audio) {
            if (!m.keptAsWritten(a)) {
                cd::encodeSector(std::span<uint8_t, 2352>(sec, 2352), a, sm);
            } else if ((sel & 0xF8) && !intactAsWritten(*t, sec, a)) {
                fail(c, 3, 0x11, 0x05);  // L-EC uncorrectable: what a damaged sector gives on a disc
                return;
            }
        }
        if (sm == cd::SectorMode::Audio) {
            if (sel & 0xF8) {
                std::memcpy(out + pos, sec, 2352);
                pos += 2352;
            }
        } else {
            Layout l = layoutOf(sm);
            // Appends one part and moves pos on. Parts absent from this mode have length 0 and add
            // nothing, as in mainBytes.
            auto take = [&](bool on, Field f) {
                if (!on || f.length == 0) return;
                std::memcpy(out + pos, sec + f.offset, static_cast<size_t>(f.length));
                pos += static_cast<size_t>(f.length);
            };
            // The parts go out in their order on the disc, which is not the order of the bits: the
            // header (0x20) comes before the subheader (0x40).
            take(sel & 0x80, l.sync);
            take(sel & 0x20, l.header);
            take(sel & 0x40, l.subheader);
            take(sel & 0x10, l.user);
            take(sel & 0x08, l.edc);
        }
        if (c2) {
            // Zeros mean no byte is flagged as an error.
            std::memset(out + pos, 0, static_cast<size_t>(c2));
            pos += static_cast<size_t>(c2);
        }
        if (sub) {
            bool p = false;
            cd::QFrame q = qAt(a, p);
            if (sub == 2) {
                // The 12 bytes of Q come first, then padding, with the pause flag in the top bit
                // of the last byte.
                std::memset(out + pos, 0, 16);
                std::memcpy(out + pos, q.b, 12);
                if (p) out[pos + 15] = 0x80;
            } else if (sub == 1) {
                cd::packPw(q, p, {}, std::span<uint8_t, 96>(out + pos, 96));
            } else {
                std::memset(out + pos, 0, 96);
            }
            pos += static_cast<size_t>(subBytes);
        }
    }
    // The total is what was actually written, since sectors of different modes can differ in size.
    c.r.dataInLength = static_cast<uint32_t>(pos);
    emulateRead(static_cast<uint64_t>(count));
}

void Drive::cmdReadSubChannel(Cmd& c) {
    const Medium& m = *medium_;
    const bool msf = (c.at(1) & 0x02) != 0;
    const bool subQ = (c.at(2) & 0x40) != 0;
    const uint8_t format = c.at(3);
    const uint32_t alloc = c.be16(7);
    // Audio status first: a finished play is reported once.
    const int32_t pos = playPosition();
    if (playing_ && !paused_ && pos >= playEnd_) {
        playing_ = false;
        playDone_ = true;
        playPos_ = playEnd_ - 1;
    }
    uint8_t status = 0x15;
    if (playing_) status = paused_ ? 0x12 : 0x11;
    else if (playDone_) {
        status = 0x13;
        // Completion (0x13) is given to one request; the next one gets 0x15, no status.
        playDone_ = false;
    }
    uint8_t d[24] = {};
    d[1] = status;
    // Without the Q bit the host gets only the four-byte header with the audio status, and the
    // format is not looked at.
    if (!subQ) {
        reply(c, std::span<const uint8_t>(d, 4), alloc);
        return;
    }
    if (m.isDvd() && format != 1) {
        fail(c, 5, 0x24, 0x00);
        return;
    }
    switch (format) {
    case 0x01: {
        d[3] = 12;
        d[4] = 0x01;
        // A play that has just finished takes playPos_, set above, so the reported address stays
        // inside the range played.
        int32_t at = playing_ ? playPosition() : playPos_;
        const Track* t = m.isCd() ? m.trackAt(at) : (m.tracks.empty() ? nullptr : &m.tracks.front());
        if (t) {
            d[5] = static_cast<uint8_t>(0x10 | t->control);
            d[6] = static_cast<uint8_t>(t->number);
            d[7] = at < t->start ? 0 : 1;
        }
        // In a pregap this is negative. The MSF form sends its magnitude, the block form sends the
        // signed value as 32 bits, high byte first.
        int32_t rel = t ? at - t->start : 0;
        if (msf) {
            cd::Msf a = cd::lbaToMsf(at);
            d[9] = a.m, d[10] = a.s, d[11] = a.f;
            cd::Msf r = cd::framesToMsf(rel < 0 ? -rel : rel);
            d[13] = r.m, d[14] = r.s, d[15] = r.f;
        } else {
            for (int k = 0; k < 4; ++k) {
                d[8 + k] = static_cast<uint8_t>(static_cast<uint32_t>(at) >> (24 - 8 * k));
                d[12 + k] = static_cast<uint8_t>(static_cast<uint32_t>(rel) >> (24 - 8 * k));
            }
        }
        reply(c, std::span<const uint8_t>(d, 16), alloc);
        return;
    }
    case 0x02:
        d[3] = 20;
        d[4] = 0x02;
        // The top bit of byte 8 says that a number follows. The copy needs at least 13 characters
        // in mcn, and the track form below needs 12 in isrc.
        if (!m.mcn.empty()) {
            d[8] = 0x80;
            std::memcpy(d + 9, m.mcn.data(), 13);
        }
        reply(c, d, alloc);
        return;
    case 0x03: {
        const Track* t = m.trackByNumber(c.at(6));
        if (!t) {
            fail(c, 5, 0x24, 0x00);
            return;
        }
        d[3] = 20;
        d[4] = 0x03;
        d[5] = static_cast<uint8_t>(0x30 | t->control);
        d[6] = static_cast<uint8_t>(t->number);
        if (!t->isrc.empty()) {
            d[8] = 0x80;
            std::memcpy(d + 9, t->isrc.data(), 12);
        }
        reply(c, d, alloc);
        return;
    }
    default:
        fail(c, 5, 0x24, 0x00);
    }
}

namespace {
// Checks a play range and gives the sense code through asc, which is left alone on success. Only
// the first sector must lie in an audio track; end is exclusive and is held against the readable
// end of the disc.
bool startPlay(const Medium& m, int32_t start, int32_t end, uint8_t& asc) {
    if (!m.isCd()) {
        asc = 0x30;
        return false;
    }
    const Track* t = m.trackAt(start);
    if (!t || start >= t->start + t->length || end > m.readableEnd()) {
        asc = 0x21;
        return false;
    }
    if (t->mode != TrackMode::Audio) {
        asc = 0x64;
        return false;
    }
    return true;
}
}  // namespace

void Drive::cmdPlayAudio10(Cmd& c) {
    uint32_t raw = c.be32(2);
    // The raw value is compared before the cast: all ones means to go on from the current
    // position, not address -1.
    int32_t start = raw == 0xFFFFFFFF ? playPosition() : static_cast<int32_t>(raw);
    uint32_t len = c.be16(7);
    // A length of zero is no error and leaves a running play untouched.
    if (len == 0) return;
    play(c, start, start + static_cast<int32_t>(len));
}

void Drive::cmdPlayAudioMsf(Cmd& c) {
    int32_t start = cd::msfToLba(c.at(3), c.at(4), c.at(5));
    int32_t end = cd::msfToLba(c.at(6), c.at(7), c.at(8));
    if (end <= start) {
        // Equal times ask for nothing and succeed; only an end before the start is refused.
        if (end == start) return;
        fail(c, 5, 0x24, 0x00);
        return;
    }
    play(c, start, end);
}

void Drive::play(Cmd& c, int32_t start, int32_t end) {
    uint8_t asc = 0;
    // The range is checked before any state changes, so a refused request leaves the current play
    // running.
    if (!startPlay(*medium_, start, end, asc)) {
        fail(c, 5, asc, asc == 0x30 ? 0x02 : 0x00);
        return;
    }
    playing_ = true;
    paused_ = false;
    playDone_ = false;
    // playStart_ and playT0_ belong together: playPosition adds the time since playT0_ to
    // playStart_, so a change to one needs the other.
    playStart_ = start;
    playEnd_ = end;
    playPos_ = start;
    playT0_ = Clock::now();
}

void Drive::cmdPauseResume(Cmd& c) {
    if (!playing_) {
        fail(c, 5, 0x2C, 0x00);
        return;
    }
    const bool resume = (c.at(8) & 0x01) != 0;
    if (resume && paused_) {
        paused_ = false;
        // Play restarts from the frozen frame with a fresh clock, so the time spent paused is not
        // counted. Paused at 1150, it goes on from 1150 however long the pause was.
        playStart_ = playPos_;
        playT0_ = Clock::now();
    } else if (!resume && !paused_) {
        // The position must be taken before paused_ is set, because playPosition then returns
        // playPos_ itself. Pausing twice, or resuming while playing, succeeds without effect.
        playPos_ = playPosition();
        paused_ = true;
    }
}

void Drive::cmdStopPlay(Cmd&) {
    // Saved while playing_ is still true, for the same reason: once it is cleared, playPosition no
    // longer consults the clock.
    if (playing_) playPos_ = playPosition();
    playing_ = false;
    paused_ = false;
}

}  // namespace kowdm
