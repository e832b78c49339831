// What is on the disc: READ DISC INFORMATION, READ TRACK INFORMATION, READ
// TOC/PMA/ATIP, READ CAPACITY, READ FORMAT CAPACITIES, READ/SEND DVD STRUCTURE.
#include <algorithm>
#include <cstring>

#include "cd_codec.h"
#include "drive_impl.h"

namespace kowdm {

namespace {

// Big-endian. Bits above the low 16 are dropped, which put32 relies on for its second half:
// 0x00012345 becomes 00 01 23 45.
void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}
// The fields are binary, not BCD. LBA 0 gives 0, 0, 2, 0, because absolute time starts two seconds
// before it.
void putMsf(uint8_t* p, int32_t lba) {  // 0, M, S, F
    cd::Msf m = cd::lbaToMsf(lba);
    p[0] = 0;
    p[1] = m.m;
    p[2] = m.s;
    p[3] = m.f;
}
void putAddr(uint8_t* p, int32_t lba, bool msf) {
    if (msf) putMsf(p, lba);
    else put32(p, static_cast<uint32_t>(lba));
}

}  // namespace

// Blocks that go ahead of the next CD track. The disc and track information commands both pass
// this to nextWritableAddress, so the two report the same address.
int32_t Drive::cdNextPregap() const {
    // Track At Once: the drive lays the pregap before the next track, a data
    // track's two seconds or the audio pause of the write parameters.
    if (page5_[3] & 0x04) return 150;
    if (ignoresAudioPause_) return 150;  // some drives lay the standard pause whatever the page asks
    // Big-endian pause length in blocks: bytes 0x00 0x96 give 150.
    return static_cast<int32_t>(page5_[14]) << 8 | page5_[15];
}

// Works out the disc status, the state of the last session and its track range in one of three
// branches (random access, blank, recorded in sequence), then packs them into one 34-byte block.
// Like the other commands here it dereferences medium_ at once, so a medium must be present before
// it is called.
void Drive::cmdReadDiscInformation(Cmd& c) {
    if ((c.at(1) & 0x07) != 0) {
        fail(c, 5, 0x24, 0x00);
        return;
    }
    const Medium& m = *medium_;
    uint8_t d[34] = {};
    // The length field leaves out its own two bytes: 34 - 2.
    put16(d, 32);
    int discStatus, lastState;
    int sessions = m.sessionCount();
    int firstInLast, lastInLast;
    const int32_t nwa = m.isCd() ? m.nextWritableAddress(cdNextPregap()) : m.nextWritableAddress();
    // Random-access media show one session with one track whatever was written. A formatted
    // DVD-RAM answers status 3 even while blank; the others answer 0 when unformatted or blank and
    // 2 once written.
    if (m.randomWritable()) {
        discStatus = !m.formatted ? 0 : (m.profile() == Profile::DvdRam ? 3 : (m.blank() ? 0 : 2));
        if (m.profile() == Profile::DvdPlusRw && m.formatted) discStatus = m.blank() ? 0 : 2;
        lastState = m.blank() ? 0 : 3;
        sessions = 1;
        firstInLast = lastInLast = 1;
    } else if (m.blank()) {
        discStatus = 0;
        lastState = 0;
        sessions = 1;
        firstInLast = lastInLast = 1;
    } else {
        const bool open = m.lastSessionOpen();
        // Status 2 needs both a finalized disc and no open session. Otherwise the disc counts as
        // appendable, and lastState tells an open last session (1) from an empty one still to come
        // (0).
        if (m.finalized && !open) {
            discStatus = 2;
            lastState = 3;
        } else {
            discStatus = 1;
            lastState = open ? 1 : 0;
        }
        int lastSessionNo = m.sessions.back().number;
        // Zero stands for "no track found yet" in the loop below, where the first match sets
        // firstInLast and each match moves lastInLast on.
        firstInLast = 0;
        lastInLast = 0;
        for (const auto& t : m.tracks)
            if (t.session == lastSessionNo) {
                if (!firstInLast) firstInLast = t.number;
                lastInLast = t.number;
            }
        if (!open && !m.finalized && nwa >= 0) {
            // an empty session waits after the closed ones
            ++sessions;
            // The waiting session has no track yet, so it is described by the number its first one
            // will get. With one closed session ending in track 3, the answer is 2 sessions with
            // first and last track 4.
            firstInLast = lastInLast = m.lastTrackNumber() + 1;
        } else if (open && nwa >= 0 && !m.tracks.back().open) {
            lastInLast = m.lastTrackNumber() + 1;  // the invisible track
        }
    }
    // Rewritable flag in bit 4, last session state in bits 2 and 3, disc status in bits 0 and 1. A
    // CD-RW with an open session gives 0x10 | 0x04 | 0x01 = 0x15.
    d[2] = static_cast<uint8_t>((m.kind().rewritable ? 0x10 : 0) | (lastState << 2) | discStatus);
    d[3] = 1;
    d[4] = static_cast<uint8_t>(sessions);
    d[5] = static_cast<uint8_t>(firstInLast);
    d[6] = static_cast<uint8_t>(lastInLast);
    d[7] = static_cast<uint8_t>(0x20 | (m.profile() == Profile::DvdPlusRw ? (m.bgFormat & 3) : 0));
    d[8] = m.isCd() ? (m.sessions.empty() ? 0 : m.sessions.front().format) : 0xFF;
    // High bytes of the counts whose low bytes went to d[4] to d[6]. A last track 300 is split
    // into 0x2C in d[6] and 0x01 in d[11].
    d[9] = static_cast<uint8_t>(sessions >> 8);
    d[10] = static_cast<uint8_t>(firstInLast >> 8);
    d[11] = static_cast<uint8_t>(lastInLast >> 8);
    // Lead-in and lead-out positions only matter on a CD that can still be written. Every other
    // disc gets 0xFF in all eight bytes, meaning no address.
    if (m.isCd() && m.writable() && discStatus != 2) {
        // The lead-in of the last session: the ATIP's for the first, else after the lead-out before it.
        const Session* prev = nullptr;
        // The loop runs to the end, so prev is the last complete session, not the first.
        for (const auto& s : m.sessions)
            if (s.complete) prev = &s;
        const int32_t leadIn = prev ? prev->leadOut + cdLeadOutLength(prev->number) : m.leadInStartLba();
        if (!prev) {
            const auto& a = m.kind().atipStart;
            d[16] = 0;
            d[17] = a[0];
            d[18] = a[1];
            d[19] = a[2];
        } else {
            putMsf(d + 16, leadIn);
        }
        // The latest start of a lead-out, taken from the capacity: 359849 blocks become 79:59:74.
        putMsf(d + 20, m.capacity);
    } else {
        std::memset(d + 16, 0xFF, 8);
    }
    reply(c, d, c.be16(7));
}

// Random-access media are answered early with one track. For the rest, the address type (0 an LBA,
// 1 a track, 2 a session) leads either to a recorded track t or to the invisible track after it,
// and the descriptor is then filled for whichever was found.
void Drive::cmdReadTrackInformation(Cmd& c) {
    const Medium& m = *medium_;
    const int type = c.at(1) & 0x03;
    const uint32_t addr = c.be32(2);
    const int32_t nwa = m.isCd() ? m.nextWritableAddress(cdNextPregap()) : m.nextWritableAddress();
    // An open track without a reservation takes the free space itself, so no invisible track
    // follows it. An open track with a reservation has a fixed size, and the space behind it can
    // still hold another.
    const bool hasInvisible = !m.randomWritable() && nwa >= 0 &&
                              (m.tracks.empty() || !m.tracks.back().open || m.tracks.back().reserved > 0);
    const int invisibleNo = m.lastTrackNumber() + 1;

    // Find the track asked for; 0 means the invisible track.
    const Track* t = nullptr;
    bool invisible = false;
    if (m.randomWritable()) {
        // One track spans the formatted area.
        if (!((type == 1 && (addr == 1 || addr == 0xFF)) || (type == 2 && addr == 1) ||
              (type == 0 && addr < static_cast<uint32_t>(std::max(1, m.capacity))))) {
            // An LBA outside the medium is reported as an address out of range (0x21), a wrong
            // track or session number as an invalid field (0x24).
            fail(c, 5, type == 0 ? 0x21 : 0x24, 0x00);
            return;
        }
        uint8_t d[48] = {};
        put16(d, 46);
        d[2] = 1;
        d[3] = 1;
        d[5] = 0x07;
        const bool blankUnformatted = !m.formatted;
        // Restricted overwrite is recorded in fixed packets: packet and FP set.
        const uint8_t packet = m.profile() == Profile::DvdRwRo ? 0x20 : 0x00;
        d[6] = static_cast<uint8_t>((blankUnformatted ? 0x40 : 0) | packet | 0x10 | 0x01);
        d[7] = 0x01;  // NWA valid: after the written area, on a whole ECC block
        // Rounds up to the block of 16 after the last written sector: highestWritten 31 gives 32,
        // and 32 gives 48. A blank medium starts at 0.
        put32(d + 12, m.blank() ? 0u : static_cast<uint32_t>((m.highestWritten + 16) / 16 * 16));
        const int32_t size = m.formatted ? m.formattedSize : m.capacity;
        put32(d + 16, static_cast<uint32_t>(m.freeBlocks()));
        put32(d + 20, 16);
        put32(d + 24, static_cast<uint32_t>(size));
        // A negative highestWritten would turn into a huge unsigned address, so it is clamped to
        // 0.
        put32(d + 28, static_cast<uint32_t>(std::max(0, m.highestWritten)));
        reply(c, d, c.be16(7));
        return;
    }
    if (type == 1) {
        // 255 and the number after the last track both ask for the invisible track. Without one,
        // only 255 can still succeed, by falling back to an open track.
        if (addr == 0xFF || addr == static_cast<uint32_t>(invisibleNo)) {
            if (!hasInvisible) {
                // Without an empty track, 255 names the incomplete track being written.
                if (addr == 0xFF && !m.tracks.empty() && m.tracks.back().open) t = &m.tracks.back();
                else {
                    fail(c, 5, 0x24, 0x00);
                    return;
                }
            } else {
                invisible = true;
            }
        } else {
            t = m.trackByNumber(static_cast<int>(addr));
            if (!t) {
                fail(c, 5, 0x24, 0x00);
                return;
            }
        }
    } else if (type == 2) {
        // A session is described by its first track, so the search stops at the first match.
        int sn = static_cast<int>(addr);
        for (const auto& tr : m.tracks)
            if (tr.session == sn) {
                t = &tr;
                break;
            }
        if (!t) {
            // An invisible track belongs to the last session while that is open, otherwise to a
            // new one: after session 1 it is in session 1 if open and in session 2 if closed. This
            // is reached only when no recorded track carries the requested session number.
            const int nextSession = m.sessions.empty() ? 1 : m.sessions.back().number + (m.lastSessionOpen() ? 0 : 1);
            if (hasInvisible && (sn == nextSession || addr == 0xFF)) invisible = true;
            else {
                fail(c, 5, 0x24, 0x00);
                return;
            }
        }
    } else if (type == 0) {
        // The signed cast lets addresses before zero through: 0xFFFFFF6A becomes -150.
        int32_t lba = static_cast<int32_t>(addr);
        t = m.trackAt(lba);
        if (!t) {
            // On a CD the pregap before the next writable address counts as part of the invisible
            // track, so with nwa 12000 addresses from 11850 up to the capacity match. On DVD the
            // range starts at nwa itself.
            if (hasInvisible && lba >= nwa - (m.isCd() ? 150 : 0) && lba < m.capacity) invisible = true;
            else {
                fail(c, 5, 0x21, 0x00);
                return;
            }
        }
    } else {
        fail(c, 5, 0x24, 0x00);
        return;
    }

    uint8_t d[48] = {};
    put16(d, 46);
    if (invisible) {
        // Has to follow the same rule as nextSession above, or a lookup by session would return a
        // descriptor naming another session.
        const int sn = m.sessions.empty() ? 1 : m.sessions.back().number + (m.lastSessionOpen() ? 0 : 1);
        d[2] = static_cast<uint8_t>(invisibleNo);
        d[3] = static_cast<uint8_t>(sn);
        d[5] = m.isCd() ? static_cast<uint8_t>(page5_[3] & 0x0F) : 0x05;
        // Blank bit and data mode 0x0F, with the packet and fixed packet bits added on DVD: 0x4F
        // for a CD, 0x7F for a DVD.
        d[6] = static_cast<uint8_t>(0x40 | (m.isDvd() ? 0x20 | 0x10 : 0) | 0x0F);
        // The address can be marked valid without a test, because each path that sets invisible
        // required hasInvisible and with it nwa >= 0.
        d[7] = 0x01;
        put32(d + 8, static_cast<uint32_t>(nwa));
        put32(d + 12, static_cast<uint32_t>(nwa));
        put32(d + 16, static_cast<uint32_t>(m.freeBlocks() - (m.isCd() ? 0 : 0)));
        put32(d + 20, m.isDvd() ? 16 : 0);
        put32(d + 24, static_cast<uint32_t>(m.freeBlocks()));
        // Two layers: the layer break may not come before what is written already.
        if (m.kind().layers == 2) put32(d + 36, static_cast<uint32_t>((nwa + 15) / 16 * 16));
        d[32] = static_cast<uint8_t>(invisibleNo >> 8);
        d[33] = static_cast<uint8_t>(sn >> 8);
        reply(c, d, c.be16(7));
        return;
    }
    // t is set here: each lookup that found no track has either set invisible or already failed
    // the command.
    d[2] = static_cast<uint8_t>(t->number);
    d[3] = static_cast<uint8_t>(t->session);
    d[32] = static_cast<uint8_t>(t->number >> 8);
    d[33] = static_cast<uint8_t>(t->session >> 8);
    if (m.isCd()) {
        d[5] = t->control & 0x0F;
        d[6] = static_cast<uint8_t>(t->mode == TrackMode::Audio ? 0x0F : (t->mode == TrackMode::Mode1 ? 1 : 2));
        put32(d + 8, static_cast<uint32_t>(t->start));
        put32(d + 24, static_cast<uint32_t>(t->length));
        // Only an open track has a place to go on writing. With start 0, length 5000 and capacity
        // 359849 the next address is 5000 and 354849 blocks are free.
        if (t->open) {
            d[7] = 0x01;
            put32(d + 12, static_cast<uint32_t>(t->start + t->length));
            put32(d + 16, static_cast<uint32_t>(std::max(0, m.capacity - (t->start + t->length))));
            d[6] |= 0x80;  // reserved/incomplete
        }
    } else {
        d[5] = 0x04;
        d[6] = 0x01;
        // A read-only DVD has no next writable address, so only the last recorded address is
        // filled in and flagged valid (0x02).
        if (!m.kind().writeOnce && !m.kind().rewritable) {
            put32(d + 8, static_cast<uint32_t>(t->start));
            put32(d + 24, static_cast<uint32_t>(t->length));
            put32(d + 28, static_cast<uint32_t>(t->start + t->length - 1));
            d[7] = 0x02;
        } else {
            // No reservation means the track is written incrementally in packets of 16 blocks,
            // which changes both the control nibble and the packet bits.
            const bool incremental = t->reserved == 0;
            d[5] = incremental ? 0x05 : 0x04;
            d[6] = static_cast<uint8_t>((incremental ? 0x20 | 0x10 : 0) | 0x01);
            put32(d + 8, static_cast<uint32_t>(t->start));
            put32(d + 20, 16);
            // An open reserved track tells its reservation, any other what is recorded. With 8000
            // reserved and 1600 written the size is 8000, the last recorded address is start +
            // 1599 and 6400 blocks are free.
            const int32_t size = t->open && t->reserved ? t->reserved : t->length;
            put32(d + 24, static_cast<uint32_t>(size));
            // An empty track has no last recorded address; start - 1 would point into whatever
            // lies before it, so the field stays 0 and its valid bit clear.
            if (t->length > 0) {
                put32(d + 28, static_cast<uint32_t>(t->start + t->length - 1));
                d[7] |= 0x02;
            }
            if (t->open) {
                if (t->reserved) d[6] |= 0x80;
                // A reservation nobody has written to is also marked blank, which sets it apart
                // from a partly filled one.
                if (t->reserved && t->length == 0) d[6] |= 0x40;
                d[7] |= 0x01;
                put32(d + 12, static_cast<uint32_t>(t->start + t->length));
                int32_t freeB = t->reserved ? t->reserved - t->length : std::max(0, m.capacity - (t->start + t->length));
                put32(d + 16, static_cast<uint32_t>(freeB));
            }
        }
    }
    reply(c, d, c.be16(7));
}

// Answers with the last address, not the number of blocks: an end of 1000 gives 999. An empty
// medium also gives 0, since end - 1 is clamped. Only a CD uses the block length set for the
// drive.
void Drive::cmdReadCapacity(Cmd& c) {
    const Medium& m = *medium_;
    int32_t end = 0;
    if (m.isCd()) {
        // Takes the highest end over all tracks, including those of sessions that are not closed
        // yet, unlike the table of contents.
        for (const auto& t : m.tracks) end = std::max(end, t.end());
    } else {
        end = m.readableEnd();
    }
    uint8_t d[8];
    put32(d, static_cast<uint32_t>(std::max(0, end - 1)));
    put32(d + 4, m.isCd() ? blockLength_ : 2048);
    reply(c, d, 8);
}

// Picks the format, collects entries in out behind a 4-byte header and lets finish complete the
// header and reply. ATIP, CD-Text and PMA are handled before the check for recorded tracks, so a
// blank disc can still answer them. After that check DVDs and CDs go separate ways.
void Drive::cmdReadToc(Cmd& c) {
    const Medium& m = *medium_;
    const bool msf = (c.at(1) & 0x02) != 0;
    int format = c.at(2) & 0x0F;
    // The top two bits of byte 9 count only when byte 2 names no format: 0x40 gives format 1, 0x80
    // gives format 2.
    if (format == 0) format = c.at(9) >> 6;  // the older place of the format
    const uint8_t number = c.at(6);
    const uint32_t alloc = c.be16(7);
    std::vector<uint8_t> out(4, 0);
    // Must run after the last entry is appended, as the length is taken from the size of out. A
    // header with two 8-byte entries is 20 bytes and reports 18.
    auto finish = [&](uint8_t first, uint8_t last) {
        put16(out.data(), static_cast<uint32_t>(out.size() - 2));
        out[2] = first;
        out[3] = last;
        reply(c, out, alloc);
    };
    if (format == 4) {  // ATIP
        if (m.profile() != Profile::CdR && m.profile() != Profile::CdRw) {
            fail(c, 5, 0x24, 0x00);
            return;
        }
        out.resize(28, 0);
        const auto& a = m.kind().atipStart;
        out[4] = 0x80 | 0x50 | 0x04;
        out[5] = 0x40;
        out[6] = static_cast<uint8_t>(0x80 | (m.kind().rewritable ? 0x40 : 0));
        out[8] = a[0];
        out[9] = a[1];
        out[10] = a[2];
        // The capacity serves as the last possible lead-out start, the same value that READ DISC
        // INFORMATION gives in its bytes 20 to 23.
        cd::Msf lo = cd::lbaToMsf(m.capacity);
        out[12] = lo.m;
        out[13] = lo.s;
        out[14] = lo.f;
        finish(0, 0);
        return;
    }
    if (format == 5) {  // CD-Text
        // The packs go out as they are stored. A disc without CD-Text yields the bare header with
        // length 2, not an error.
        out.insert(out.end(), m.cdText.begin(), m.cdText.end());
        finish(0, 0);
        return;
    }
    if (format == 3) {  // PMA: nothing is kept there once sessions close
        finish(0, 0);
        return;
    }
    // A random-access medium that is blank is refused as well, even if its track list is not
    // empty.
    if (m.tracks.empty() || (m.randomWritable() && m.blank())) {
        fail(c, 5, 0x24, 0x00);
        return;
    }
    if (m.isDvd()) {
        // A DVD answers with one track per recorded track and its end.
        if (format == 2) {
            fail(c, 5, 0x24, 0x00);
            return;
        }
        int32_t end = m.readableEnd();
        if (format == 0) {
            for (const auto& t : m.tracks) {
                // The number asks for entries from that track on, with 0 meaning from the start.
                // 0xAA asks for the lead-out only, so the loop ends before adding a track.
                if (number && number != 0xAA && t.number < number) continue;
                if (number == 0xAA) break;
                uint8_t e[8] = {0, 0x14, static_cast<uint8_t>(t.number), 0};
                putAddr(e + 4, t.start, msf);
                out.insert(out.end(), e, e + 8);
            }
        } else {
            // Session information for a DVD is fixed: one session whose first track is 1 at
            // address 0.
            uint8_t e[8] = {0, 0x14, 1, 0};
            putAddr(e + 4, 0, msf);
            out.insert(out.end(), e, e + 8);
        }
        // The end entry uses point 0xAA and the readable end of the disc. It belongs to the track
        // list only, so the session format leaves it out.
        uint8_t e[8] = {0, 0x14, 0xAA, 0};
        putAddr(e + 4, end, msf);
        if (format == 0) out.insert(out.end(), e, e + 8);
        finish(1, static_cast<uint8_t>(format == 0 ? m.lastTrackNumber() : 1));
        return;
    }
    // Only tracks of sessions with a lead-in show in the table of contents.
    std::vector<const Track*> shown;
    // Stays 0 while no session is complete. With session 1 closed and session 2 being written it
    // is 1, and the tracks of session 2 remain hidden.
    int lastSession = 0;
    for (const auto& s : m.sessions)
        if (s.complete) lastSession = s.number;
    for (const auto& t : m.tracks)
        if (t.session <= lastSession) shown.push_back(&t);
    // Also protects the code below, which reads shown.back() and indexes the sessions with
    // lastSession - 1.
    if (shown.empty()) {
        fail(c, 5, 0x24, 0x00);
        return;
    }
    // Relies on the sessions being stored in order without gaps, so that session n sits at index n
    // - 1.
    const Session& ls = m.sessions[static_cast<size_t>(lastSession - 1)];
    if (format == 0) {
        // A track number beyond the last shown one is an error, but 0xAA is larger than track
        // numbers and has to pass, since it asks for the lead-out.
        if (number > shown.back()->number && number != 0xAA) {
            fail(c, 5, 0x24, 0x00);
            return;
        }
        for (const Track* t : shown) {
            if (number == 0xAA || t->number < number) continue;
            uint8_t e[8] = {0, static_cast<uint8_t>(0x10 | t->control), static_cast<uint8_t>(t->number), 0};
            putAddr(e + 4, t->start, msf);
            out.insert(out.end(), e, e + 8);
        }
        // The lead-out of the last complete session closes the list and borrows the control bits
        // of the last shown track.
        uint8_t e[8] = {0, static_cast<uint8_t>(0x10 | shown.back()->control), 0xAA, 0};
        putAddr(e + 4, ls.leadOut, msf);
        out.insert(out.end(), e, e + 8);
        finish(static_cast<uint8_t>(shown.front()->number), static_cast<uint8_t>(shown.back()->number));
        return;
    }
    if (format == 1) {
        // Finds where the last complete session begins, which is the address a reader of a
        // multisession disc starts from.
        const Track* first = nullptr;
        for (const Track* t : shown)
            if (t->session == lastSession) {
                first = t;
                break;
            }
        uint8_t e[8] = {0, static_cast<uint8_t>(0x10 | first->control), static_cast<uint8_t>(first->number), 0};
        putAddr(e + 4, first->start, msf);
        out.insert(out.end(), e, e + 8);
        finish(1, static_cast<uint8_t>(lastSession));
        return;
    }
    if (format == 2) {
        // Drives differ in how they code the full table, so the personality decides: minute 34
        // goes out as 0x34 in BCD or 0x22 in binary.
        const bool bcd = pers_->bcdFullToc;
        auto conv = [&](uint8_t v) { return bcd ? cd::toBcd(v) : v; };
        // Appends one 11-byte entry. INT32_MIN marks a missing running time, because negative LBAs
        // are real addresses. With pMsf false, pm, ps and pf are stored unchanged, so the caller
        // converts track numbers itself.
        auto entry = [&](int session, uint8_t adrCtl, uint8_t point, int32_t atLba, int32_t pLba, bool pMsf,
                         uint8_t pm, uint8_t ps, uint8_t pf, uint8_t zero = 0) {
            uint8_t e[11] = {static_cast<uint8_t>(session), adrCtl, 0, point, 0, 0, 0, zero, pm, ps, pf};
            if (atLba != INT32_MIN) {
                cd::Msf a = cd::lbaToMsf(atLba);
                e[4] = conv(a.m);
                e[5] = conv(a.s);
                e[6] = conv(a.f);
            }
            if (pMsf) {
                cd::Msf p = cd::lbaToMsf(pLba);
                e[8] = conv(p.m);
                e[9] = conv(p.s);
                e[10] = conv(p.f);
            }
            out.insert(out.end(), e, e + 11);
        };
        // For this format the number in the command is the first session to report, and 0 counts
        // as 1.
        int firstSession = number ? number : 1;
        for (const auto& s : m.sessions) {
            if (!s.complete || s.number < firstSession) continue;
            const Track* ft = nullptr;
            const Track* lt = nullptr;
            for (const Track* t : shown)
                if (t->session == s.number) {
                    if (!ft) ft = t;
                    lt = t;
                }
            // A session without a track has no first or last track to name, so it adds no entries
            // at all.
            if (!ft) continue;
            const uint8_t ctlF = static_cast<uint8_t>(0x10 | ft->control);
            const uint8_t ctlL = static_cast<uint8_t>(0x10 | lt->control);
            // Each session opens with three pointers ahead of its tracks: A0 holds the first track
            // number and the session format, A1 the last track number, A2 the start of the
            // lead-out.
            entry(s.number, ctlF, 0xA0, INT32_MIN, 0, false, conv(static_cast<uint8_t>(ft->number)), s.format, 0);
            entry(s.number, ctlL, 0xA1, INT32_MIN, 0, false, conv(static_cast<uint8_t>(lt->number)), 0, 0);
            entry(s.number, ctlL, 0xA2, INT32_MIN, s.leadOut, true, 0, 0, 0);
            for (const Track* t : shown)
                if (t->session == s.number)
                    entry(s.number, static_cast<uint8_t>(0x10 | t->control), conv(static_cast<uint8_t>(t->number)),
                          INT32_MIN, t->start, true, 0, 0, 0);
            // The last session of a finalized disc gets no pointer to a next one, which tells a
            // reader to stop there. Of two sessions on such a disc only the first gets it.
            const bool more = !m.finalized || s.number < lastSession;
            if (more) {
                // Next possible program area and the outermost lead-out.
                int32_t next = s.leadOut + cdLeadOutLength(s.number) + kCdLeadInLength + 150;
                uint8_t e[11] = {static_cast<uint8_t>(s.number), 0x50, 0, 0xB0, 0, 0, 0, 0, 0, 0, 0};
                cd::Msf a = cd::lbaToMsf(next);
                e[4] = conv(a.m);
                e[5] = conv(a.s);
                e[6] = conv(a.f);
                // Number of extra pointers in this session, B0 included. It is 2 just where the C0
                // entry below is added too, so the two conditions must stay alike.
                e[7] = conv(s.number == 1 && m.writable() ? 2 : 1);
                cd::Msf lo = cd::lbaToMsf(m.capacity);
                e[8] = conv(lo.m);
                e[9] = conv(lo.s);
                e[10] = conv(lo.f);
                out.insert(out.end(), e, e + 11);
            }
            // The lead-in start from the ATIP is a property of the blank disc, so it is given
            // once, with the first session.
            if (s.number == 1 && m.writable()) {
                const auto& a = m.kind().atipStart;
                uint8_t e[11] = {1, 0x50, 0, 0xC0, conv(0xA0 >> 4), 0, 0, 0, conv(a[0]), conv(a[1]), conv(a[2])};
                e[4] = 0x80;
                out.insert(out.end(), e, e + 11);
            }
        }
        // For a full table the header holds session numbers, not track numbers.
        finish(static_cast<uint8_t>(firstSession), static_cast<uint8_t>(lastSession));
        return;
    }
    fail(c, 5, 0x24, 0x00);
}

// Builds a 4-byte header, then 8-byte descriptors: the first tells the present state of the
// medium, the ones after it the formats it can be given.
void Drive::cmdReadFormatCapacities(Cmd& c) {
    const Medium& m = *medium_;
    std::vector<uint8_t> out(4, 0);
    // Block count, type byte and a 24-bit parameter. Format types are passed shifted left by two,
    // as the low two bits are not part of the type: 0x26 becomes 0x98. The first descriptor uses
    // those bits unshifted, 1 for unformatted and 2 for formatted.
    auto desc = [&](uint32_t blocks, uint8_t typeByte, uint32_t param) {
        uint8_t d[8];
        put32(d, blocks);
        d[4] = typeByte;
        d[5] = static_cast<uint8_t>(param >> 16);
        d[6] = static_cast<uint8_t>(param >> 8);
        d[7] = static_cast<uint8_t>(param);
        out.insert(out.end(), d, d + 8);
    };
    switch (m.profile()) {
    case Profile::DvdPlusRw:
        desc(static_cast<uint32_t>(m.formatted ? m.formattedSize : m.capacity), m.formatted ? 0x02 : 0x01, 2048);
        desc(static_cast<uint32_t>(m.capacity), 0x26 << 2, 0);
        break;
    case Profile::DvdRwSeq:
    case Profile::DvdRwRo:
        desc(static_cast<uint32_t>(m.capacity), m.profile() == Profile::DvdRwRo ? 0x02 : 0x01, 2048);
        desc(static_cast<uint32_t>(m.capacity), 0x00, 16);
        desc(static_cast<uint32_t>(m.capacity), 0x10 << 2, 16);
        if (m.profile() == Profile::DvdRwRo) desc(static_cast<uint32_t>(m.capacity), 0x13 << 2, 16);
        desc(static_cast<uint32_t>(m.capacity), 0x15 << 2, 16);
        break;
    case Profile::DvdRam:
        desc(static_cast<uint32_t>(m.formattedSize), 0x02, 2048);
        desc(static_cast<uint32_t>(m.capacity), 0x00, 2048);
        desc(static_cast<uint32_t>(m.capacity + 31776), 0x01 << 2, 2048);
        break;
    // Media without a format choice give only the descriptor of their present state.
    default: {
        int32_t cap = m.isCd() ? m.capacity : m.capacity;
        desc(static_cast<uint32_t>(cap), m.blank() ? 0x01 : 0x02, m.isCd() ? blockLength_ : 2048);
        break;
    }
    }
    // Counts descriptor bytes without the header. The longest list here has five entries, 40
    // bytes, so one byte is enough.
    out[3] = static_cast<uint8_t>(out.size() - 4);
    reply(c, out, c.be16(7));
}

// Each case fills out, header included, and breaks to the single reply at the end; a structure the
// medium lacks fails and returns. The list of structures comes before the CD check, so it is
// answered for a CD too.
void Drive::cmdReadDvdStructure(Cmd& c) {
    const Medium& m = *medium_;
    const uint8_t format = c.at(7);
    const uint32_t alloc = c.be16(8);
    if (format == 0xFF) {  // the list of structures
        std::vector<uint8_t> out(4, 0);
        for (uint8_t f : {0x00, 0x01, 0x0D, 0x0F, 0x20, 0xFF}) {
            uint8_t e[4] = {f, static_cast<uint8_t>(f == 0x0F ? 0x80 : (f == 0x20 ? 0xC0 : 0x40)), 0, 0};
            out.insert(out.end(), e, e + 4);
        }
        // Six entries of four bytes and the header make 28 bytes, so the length field says 26.
        put16(out.data(), static_cast<uint32_t>(out.size() - 2));
        reply(c, out, alloc);
        return;
    }
    if (m.isCd()) {
        fail(c, 5, 0x30, 0x02);  // cannot read medium: incompatible format
        return;
    }
    std::vector<uint8_t> out;
    switch (format) {
    case 0x00: {
        out.assign(4 + 2048, 0);
        put16(out.data(), 2050);
        uint8_t* p = out.data() + 4;
        p[0] = static_cast<uint8_t>(m.kind().bookType << 4 | (m.kind().bookType == 0 ? 1 : 2));
        p[1] = static_cast<uint8_t>(0x00 | (m.kind().writeOnce || m.kind().rewritable ? 0x0F : 0x02));
        const bool two = m.kind().layers == 2;
        uint8_t layerType = m.kind().rewritable ? 0x04 : (m.kind().writeOnce ? 0x02 : 0x01);
        p[2] = static_cast<uint8_t>((two ? 0x20 : 0) | (two ? 0x10 : 0) | layerType);
        p[3] = 0x10;
        // Physical sector numbers start at 0x30000 for LBA 0, so the addresses below are offset by
        // it.
        const uint32_t startPsn = 0x30000;
        int32_t size = m.readableEnd();
        // Recordable discs describe the whole area that can be written, read-only ones what can be
        // read.
        if (m.kind().writeOnce || m.kind().rewritable) size = m.capacity;
        put32(p + 4, startPsn);
        if (two) {
            // Until a layer break is chosen, both layers are taken as equal halves.
            int32_t l0 = m.layer0Size > 0 ? m.layer0Size : size / 2;
            int32_t l1 = std::max(0, size - l0);
            // The second layer is numbered with inverted addresses, so its end is a 24-bit
            // complement. With both layers equal it is ~0x30000 = 0xFCFFFF; if layer 1 is 0x10000
            // sectors shorter it is ~0x40000 = 0xFBFFFF.
            put32(p + 8, (~(startPsn + static_cast<uint32_t>(l0) - static_cast<uint32_t>(l1))) & 0xFFFFFF);
            put32(p + 12, startPsn + static_cast<uint32_t>(l0) - 1);
        } else {
            // Treats an empty disc as one sector long, so the end cannot fall before the start.
            put32(p + 8, startPsn + static_cast<uint32_t>(std::max(1, size)) - 1);
            put32(p + 12, 0);
        }
        break;
    }
    case 0x01:
        out.assign(8, 0);
        put16(out.data(), 6);
        out[4] = m.contentProtected ? 1 : 0;
        out[5] = m.contentProtected ? 0xFE : 0x00;
        break;
    case 0x0D:
        if (m.profile() != Profile::DvdR && m.profile() != Profile::DvdRwSeq && m.profile() != Profile::DvdRwRo &&
            m.profile() != Profile::DvdRam) {
            fail(c, 5, 0x24, 0x00);
            return;
        }
        out.assign(4 + 4 + 2048, 0);
        put16(out.data(), static_cast<uint32_t>(out.size() - 2));
        break;
    case 0x0F:
        if (m.profile() != Profile::DvdR && m.profile() != Profile::DvdRwSeq) {
            fail(c, 5, 0x24, 0x00);
            return;
        }
        out.assign(4 + 4 + 14, 0);
        put16(out.data(), static_cast<uint32_t>(out.size() - 2));
        // The stamp is copied only when it has all 14 characters; otherwise those bytes stay zero.
        if (m.timeStamp.size() == 14) std::memcpy(out.data() + 8, m.timeStamp.data(), 14);
        break;
    case 0x20:
        if (m.kind().layers != 2) {
            fail(c, 5, 0x24, 0x00);
            return;
        }
        out.assign(12, 0);
        put16(out.data(), 10);
        // Bit 7 says the layer break can no longer be chosen or has been set: by the host, by
        // recording having begun, or because the disc is not writable.
        out[4] = m.layerBreakSet || !m.blank() || !m.writable() ? 0x80 : 0x00;
        put32(out.data() + 8, static_cast<uint32_t>(m.layer0Size));
        break;
    default:
        fail(c, 5, 0x24, 0x00);
        return;
    }
    reply(c, out, alloc);
}

// Accepts a layer break (0x20) or a time stamp (0x0F) and checks everything before changing the
// medium, so a refused command leaves the old values in place.
void Drive::cmdSendDvdStructure(Cmd& c) {
    if (!medium_->isDvd()) {
        fail(c, 5, 0x30, 0x05);
        return;
    }
    Medium& m = *medium_;
    const uint8_t format = c.at(7);
    const uint32_t len = c.be16(8);
    // Once this passes, d is exactly len bytes long, and the length checks in each format cover
    // the fixed offsets read there.
    if (c.data.size() < len) {
        fail(c, 5, 0x1A, 0x00);
        return;
    }
    std::span<const uint8_t> d = c.data.first(len);
    if (format == 0x20) {
        if (m.kind().layers != 2 || !m.writable()) {
            fail(c, 5, 0x24, 0x00);
            return;
        }
        // The layer 0 size is in bytes 8 to 11, after the two 4-byte headers' worth of leading
        // bytes.
        if (len < 12) {
            fail(c, 5, 0x1A, 0x00);
            return;
        }
        if (!m.blank()) {
            fail(c, 5, 0x2C, 0x00);  // the layer break is fixed once recording began
            return;
        }
        uint32_t l0 = static_cast<uint32_t>(d[8]) << 24 | static_cast<uint32_t>(d[9]) << 16 |
                      static_cast<uint32_t>(d[10]) << 8 | d[11];
        // The break must be above 0, at most half the capacity and on a 16-sector ECC block.
        // 1913760 is a multiple of 16 and passes that last test; 1913761 does not.
        if (l0 == 0 || l0 > static_cast<uint32_t>(m.kind().capacity / 2) || l0 % 16 != 0) {
            fail(c, 5, 0x26, 0x00);
            return;
        }
        m.layer0Size = static_cast<int32_t>(l0);
        // Makes READ DVD STRUCTURE report the break as set even while the disc is still blank.
        m.layerBreakSet = true;
        persist();
        return;
    }
    if (format == 0x0F) {
        if (m.profile() != Profile::DvdR && m.profile() != Profile::DvdRwSeq && m.profile() != Profile::DvdRwRo) {
            fail(c, 5, 0x24, 0x00);
            return;
        }
        // Eight leading bytes and 14 digits make 22.
        if (len < 22) {
            fail(c, 5, 0x1A, 0x00);
            return;
        }
        // Every character is checked before the assignment below, so one bad digit cannot leave a
        // half-replaced stamp.
        for (size_t i = 8; i < 22; ++i)
            if (d[i] < '0' || d[i] > '9') {
                fail(c, 5, 0x26, 0x00);
                return;
            }
        m.timeStamp.assign(d.begin() + 8, d.begin() + 22);
        return;
    }
    fail(c, 5, 0x24, 0x00);
}

}  // namespace kowdm
