// Recording: WRITE(10)/(12) in Track At Once, Session At Once and raw, DVD
// sequential and random writing, SYNCHRONIZE CACHE, CLOSE TRACK/SESSION, RESERVE
// TRACK, SEND OPC INFORMATION, SEND CUE SHEET, BLANK and FORMAT UNIT.
#include <algorithm>
#include <cstring>
#include <map>

#include "cd_codec.h"
#include "drive_impl.h"

namespace kowdm {

namespace {

// A track numbered after the last one, in the last session or, when that one
// is closed, in a new session of the given format appended to the medium.
Track newTrack(Medium& m, uint8_t sessionFormat = 0) {
    // When the last session is closed, the new session is appended to the medium here, although
    // the track is only returned; the caller must push it. With last track 3 in closed session 1,
    // session 2 is added and the result is track 4 of session 2. Call this after the checks that
    // can refuse a write, or a refused write leaves an empty session.
    Track t;
    t.number = m.lastTrackNumber() + 1;
    if (!m.lastSessionOpen()) {
        Session s;
        s.number = m.sessionCount() + 1;
        s.format = sessionFormat;
        m.sessions.push_back(s);
    }
    // Read from the back of the list after the possible push, so it holds for both the open and
    // the new session.
    t.session = m.sessions.back().number;
    return t;
}

// Hosts send cue sheet numbers in either form, so the expected range decides. With 9 to 10
// expected, 0x10 is BCD 10, and 0x0A, not being BCD, is returned as 10. With 15 to 16 expected,
// 0x10 as BCD is 10 and out of range, so the raw value 16 is returned. The result may still lie
// outside the range; callers check it.
uint8_t bcdOrBinary(uint8_t v, int expectLo, int expectHi) {
    int b = cd::fromBcd(v);
    if ((v & 0x0F) <= 9 && (v >> 4) <= 9 && b >= expectLo && b <= expectHi) return static_cast<uint8_t>(b);
    return v;
}

// Bytes the host sends per sector for a cue sheet data form (main channel and sub-channel).
int cueSectorBytes(uint8_t form) {
    // The low six bits choose the main channel size, and either of the top two bits adds 96 bytes
    // of sub-channel. An unknown form gives -1, which cmdSendCueSheet refuses, so writeCdSao can
    // use the result as a size.
    int main;
    switch (form & 0x3F) {
    case 0x00: main = 2352; break;
    case 0x01: main = 0; break;
    case 0x10: main = 2048; break;
    case 0x11: main = 2352; break;
    case 0x12: main = 2048; break;
    case 0x13: main = 2352; break;
    case 0x14: main = 0; break;
    case 0x20: main = 2336; break;
    case 0x21: main = 2352; break;
    case 0x22: main = 2336; break;
    case 0x23: main = 2352; break;
    case 0x24: main = 0; break;
    case 0x30: main = 2336; break;
    case 0x31: main = 2352; break;
    case 0x32: main = 2336; break;
    case 0x33: main = 2352; break;
    case 0x34: main = 0; break;
    default: return -1;
    }
    // Form 0x41 carries no main channel data and comes to 0 + 96 = 96 bytes; form 0x00 is 2352
    // bytes of audio alone.
    return main + ((form & 0xC0) ? 96 : 0);
}

TrackMode cueMode(uint8_t form) {
    // Bits 4 and 5 alone decide, so the sub-channel bits don't matter: 0x41 & 0x30 is 0 and means
    // audio. Both 0x20 and 0x30 come out as Mode 2.
    switch (form & 0x30) {
    case 0x00: return TrackMode::Audio;
    case 0x10: return TrackMode::Mode1;
    default: return TrackMode::Mode2;
    }
}

// CD-Text packs out of lead-in R-W symbols: four packs of 18 bytes per 96 symbols.
std::vector<uint8_t> packsFromRw(std::span<const uint8_t> rw) {
    // The key is block number, then sequence number. A lead-in repeats its packs many times; the
    // map drops the repeats and, being sorted, yields the packs in block and sequence order
    // whatever position the recording began at.
    std::map<std::pair<int, int>, std::array<uint8_t, 18>> found;
    for (size_t sec = 0; sec + 96 <= rw.size(); sec += 96) {
        uint8_t bytes[72];
        // Four symbols of six bits make 24 bits, or three bytes, so 24 groups give 72 bytes,
        // exactly four packs. Symbols 0x20, 0, 0, 0 put 0x20 at bit 18, which is 0x800000 and
        // gives the bytes 80 00 00.
        for (int g = 0; g < 24; ++g) {
            const uint8_t* s = rw.data() + sec + g * 4;
            uint32_t v = static_cast<uint32_t>(s[0] & 0x3F) << 18 | static_cast<uint32_t>(s[1] & 0x3F) << 12 |
                         static_cast<uint32_t>(s[2] & 0x3F) << 6 | (s[3] & 0x3F);
            bytes[g * 3] = static_cast<uint8_t>(v >> 16);
            bytes[g * 3 + 1] = static_cast<uint8_t>(v >> 8);
            bytes[g * 3 + 2] = static_cast<uint8_t>(v);
        }
        for (int k = 0; k < 4; ++k) {
            std::array<uint8_t, 18> p;
            std::memcpy(p.data(), bytes + k * 18, 18);
            // Pack types run from 0x80 to 0x8F. Filler and damaged packs are skipped before they
            // reach the map, so a later good copy can still take the place.
            if (p[0] < 0x80 || p[0] > 0x8F) continue;
            if (!cdTextPackOk(std::span<const uint8_t, 18>(p.data(), 18))) continue;
            // emplace keeps the first good copy of a pack and ignores later ones with the same
            // key.
            found.emplace(std::make_pair((p[3] >> 4) & 7, p[2]), p);
        }
    }
    std::vector<uint8_t> out;
    for (const auto& [key, p] : found) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

// On false the command has already been failed with its sense data, so callers just return. The
// medium type is tested before write protection, so an unsuitable disc reports 30/05 even when it
// is protected as well.
bool Drive::writableNow(Cmd& c) {
    Medium& m = *medium_;
    if (!m.writable() || !canWrite(m.profile())) {
        fail(c, 5, 0x30, 0x05);  // cannot write medium: incompatible format
        return false;
    }
    // Finalizing ends recording on sequential media alone; a finalized random-access medium
    // passes.
    if (m.writeProtected || (m.finalized && !m.randomWritable())) {
        fail(c, 7, 0x27, 0x00);
        return false;
    }
    return true;
}

int Drive::cdBlockSize() const {
    // The low nibble of byte 4 of the write parameters page is the data block type. Types 1 to 3
    // are 2352 bytes plus 16 or 96 of sub-channel; types not listed count as 2048.
    switch (page5_[4] & 0x0F) {
    case 0: return 2352;
    case 1: return 2368;
    case 2: case 3: return 2448;
    case 8: return 2048;
    case 9: return 2336;
    case 10: return 2048;
    case 11: return 2056;
    case 12: return 2324;
    case 13: return 2332;
    default: return 2048;
    }
}

// The address is taken as signed because CD positions before the program area are negative:
// 0xFFFFFF6A is -150, the start of the first pregap.
void Drive::cmdWrite10(Cmd& c) { write(c, static_cast<int32_t>(c.be32(2)), c.be16(7)); }
void Drive::cmdWrite12(Cmd& c) { write(c, static_cast<int32_t>(c.be32(2)), c.be32(6)); }

void Drive::write(Cmd& c, int64_t lba, int64_t count) {
    if (!writableNow(c)) return;
    if (count == 0) return;
    Medium& m = *medium_;
    if (lba + count > m.capacity) {
        fail(c, 5, 0x21, 0x00);
        return;
    }
    // The time since the last command was the host's: the medium turned on.
    bufferDrain();
    if (emulateSpeed_ && !m.randomWritable()) {
        // With the medium's speed emulated, a host that falls behind empties the
        // buffer: without underrun protection (BUFE) the recording is lost.
        if (recording_ && underrun_ && !underrunProtected()) {
            recording_ = underrun_ = streaming_ = false;
            fail(c, 3, 0x0C, 0x09);  // loss of streaming
            return;
        }
        underrun_ = false;
        recording_ = true;
    }
    writeData(c, lba, count);
    // Saving the drive's state (a new track's first write) is no time the
    // host had to send data: the emulated medium does not run meanwhile.
    bufferT_ = Clock::now();
}

void Drive::writeData(Cmd& c, int64_t lba, int64_t count) {
    Medium& m = *medium_;
    if (m.isDvd()) {
        writeDvd(c, static_cast<int32_t>(lba), static_cast<int32_t>(count));
        return;
    }
    switch (writeType()) {
    case 0:
    case 1:
        writeCd(c, static_cast<int32_t>(lba), static_cast<int32_t>(count));
        return;
    case 2:
        if (!saoActive_) {
            fail(c, 5, 0x2C, 0x00);  // no cue sheet: command sequence error
            return;
        }
        writeCdSao(c, static_cast<int32_t>(lba), static_cast<int32_t>(count), false);
        return;
    case 3:
        writeCdSao(c, static_cast<int32_t>(lba), static_cast<int32_t>(count), true);
        return;
    default:
        fail(c, 5, 0x2C, 0x00);
    }
}

// Appends to the open track, or opens a new one at the next writable address. The refusals come
// before newTrack, so a rejected write leaves the layout as it was.
void Drive::writeCd(Cmd& c, int32_t lba, int32_t count) {
    Medium& m = *medium_;
    const int bs = cdBlockSize();
    // Block types with sub-channel belong to raw writing, which computes its own sector size.
    if (bs > 2352) {
        fail(c, 5, 0x26, 0x00);
        return;
    }
    if (static_cast<uint64_t>(count) * bs > c.data.size()) {
        fail(c, 5, 0x24, 0x00);
        return;
    }
    if (testWrite()) {
        // Simulation: the laser stays cold; only the addresses are checked.
        const int32_t nwa = m.nextWritableAddress(cdNextPregap());
        // Nothing is recorded in a simulation, so the next writable address stands still. A
        // simulated write may start there or go on from the end of the previous simulated one.
        if (lba != simNext_ && lba != nwa) {
            fail(c, 5, 0x21, 0x02);
            return;
        }
        simNext_ = lba + count;
        bufferAdd(static_cast<uint64_t>(count) * bs, static_cast<uint64_t>(count));
        return;
    }
    // On a CD the last track is the one that can be open. A null t means this write begins a new
    // track.
    Track* t = m.tracks.empty() || !m.tracks.back().open ? nullptr : &m.tracks.back();
    const bool data = (page5_[3] & 0x04) != 0;
    const uint8_t dbt = page5_[4] & 0x0F;
    if (t) {
        if (lba != t->start + t->length) {
            fail(c, 5, 0x21, 0x02);  // invalid address for write
            return;
        }
        // True for both mismatches: an audio track with data sent (true == true) and a data track
        // with audio sent (false == false). A track can't change kind halfway.
        if ((t->mode == TrackMode::Audio) == data) {
            fail(c, 5, 0x64, 0x00);
            return;
        }
    } else {
        const int32_t nwa = m.nextWritableAddress(cdNextPregap());
        if (nwa < 0) {
            fail(c, 7, 0x27, 0x00);
            return;
        }
        if (lba != nwa) {
            fail(c, 5, 0x21, 0x02);
            return;
        }
        if (m.lastTrackNumber() >= 99) {
            fail(c, 5, 0x72, 0x05);  // no more track reservations allowed
            return;
        }
        Track nt = newTrack(m, page5_[8]);
        nt.mode = !data ? TrackMode::Audio : (dbt == 8 ? TrackMode::Mode1 : TrackMode::Mode2);
        // Whole data sectors say their mode in their header.
        if (data && bs == 2352 && c.data[15] == 1) nt.mode = TrackMode::Mode1;
        nt.control = page5_[3] & 0x0F;
        // Data tracks keep the copy-permitted bit and have the data bit forced on; the others are
        // dropped. A control of 0x07 becomes 0x06.
        if (data) nt.control = static_cast<uint8_t>((nt.control & 0x02) | 0x04);
        nt.start = nwa;
        // The first track of a session has no neighbour to measure from, so its predecessor is
        // taken to end 150 sectors earlier, which makes the pregap 150. Within a session the
        // pregap is the real gap: a track ending at 10000 and a new start at 10150 also give 150.
        const int32_t prevEnd = m.tracks.empty() || m.tracks.back().session != nt.session
                                    ? nwa - 150
                                    : m.tracks.back().end();
        nt.pregap = std::max(0, nwa - prevEnd);
        nt.open = true;
        // Bit 7 flags the ISRC field of the page as valid, and its 12 characters follow. It
        // applies to audio tracks; a malformed code is ignored and doesn't fail the write.
        if (page5_[32] & 0x80) {
            std::string isrc(reinterpret_cast<const char*>(&page5_[33]), 12);
            if (cd::isrcValid(isrc) && nt.mode == TrackMode::Audio) nt.isrc = isrc;
        }
        // The catalogue number belongs to the whole disc, so the first valid one stays and later
        // tracks don't replace it.
        if ((page5_[16] & 0x80) && m.mcn.empty()) {
            std::string mcn(reinterpret_cast<const char*>(&page5_[17]), 13);
            if (cd::mcnValid(mcn)) m.mcn = mcn;
        }
        m.tracks.push_back(nt);
        // Taken after the insertion, since t must point at the stored track and not at the local
        // copy.
        t = &m.tracks.back();
    }
    const uint8_t* src = c.data.data();
    bool ok = true;
    switch (bs) {
    case 2352: ok = m.writeSlots(lba, count, 0, 2352, src); break;
    // The offset of 16 skips 12 bytes of sync and four of header: 16 + 2336 = 2352, a full sector.
    case 2336: ok = m.writeSlots(lba, count, 16, 2336, src); break;
    case 2048:
        if (dbt == 10) {
            // Mode 2 Form 1 user data: the drive adds the subheader.
            for (int32_t i = 0; i < count && ok; i += 64) {
                const int n = std::min<int32_t>(64, count - i);
                for (int k = 0; k < n; ++k) {
                    uint8_t* s = scratch_.data() + static_cast<size_t>(k) * 2336;
                    // The four subheader bytes are recorded twice, and 0x08 in the submode byte
                    // marks data. With the user data and a zeroed tail this makes 8 + 2048 + 280 =
                    // 2336 bytes.
                    static const uint8_t sh[8] = {0, 0, 0x08, 0, 0, 0, 0x08, 0};
                    std::memcpy(s, sh, 8);
                    std::memcpy(s + 8, src + static_cast<size_t>(i + k) * 2048, 2048);
                    std::memset(s + 2056, 0, 280);
                }
                ok = m.writeSlots(lba + i, n, 16, 2336, scratch_.data());
            }
        } else {
            ok = m.writeSlots(lba, count, 16, 2048, src);
        }
        break;
    default:
        // 2332 (subheader once), 2056 (Form 1 with subheader) and 2324 (Form 2 data):
        // rebuilt into the 2336 bytes after the header.
        for (int32_t i = 0; i < count && ok; i += 64) {
            const int n = std::min<int32_t>(64, count - i);
            for (int k = 0; k < n; ++k) {
                uint8_t* s = scratch_.data() + static_cast<size_t>(k) * 2336;
                const uint8_t* in = src + static_cast<size_t>(i + k) * bs;
                // Each input size is shorter than 2336, so the slot is cleared first; otherwise
                // bytes from an earlier batch would remain at its end.
                std::memset(s, 0, 2336);
                if (bs == 2332) {
                    std::memcpy(s, in, 2332);  // 8-byte subheader and 2324 bytes of Form 2 data
                } else if (bs == 2056) {
                    std::memcpy(s, in, 2056);
                } else {
                    // Submode 0x20 marks Form 2. The host sends just the 2324 data bytes here, and
                    // 8 + 2324 = 2332 leaves the last four bytes zero.
                    static const uint8_t sh[8] = {0, 0, 0x20, 0, 0, 0, 0x20, 0};
                    std::memcpy(s, sh, 8);
                    std::memcpy(s + 8, in, 2324);
                }
            }
            ok = m.writeSlots(lba + i, n, 16, 2336, scratch_.data());
        }
    }
    if (!ok) {
        fail(c, 3, 0x0C, 0x00);  // write error
        return;
    }
    // Whole data sectors from the host are kept as sent; the others get their
    // sync, header and parity from the drive.
    m.setAsWritten(lba, count, data && bs == 2352);
    // Must be read before the length grows: it tells saveWhileWriting that these are the track's
    // first sectors and the layout has to be saved at once.
    const bool newTrack = t->length == 0;
    t->length += count;
    bufferAdd(static_cast<uint64_t>(count) * bs, static_cast<uint64_t>(count));
    saveWhileWriting(newTrack);
}

// Does nothing when the medium isn't a CD or no track is open, so callers needn't test for that.
void Drive::closeOpenCdTrack() {
    Medium& m = *medium_;
    if (m.isCd() && !m.tracks.empty() && m.tracks.back().open) {
        Track& t = m.tracks.back();
        t.open = false;
        t.runOut = 2;  // the link blocks written at the end of a track at once
        // A track that received no sectors is removed and its number becomes free again. t refers
        // to that element, so it must not be used after this.
        if (t.length == 0) m.tracks.pop_back();
    }
}

void Drive::writeDvd(Cmd& c, int32_t lba, int32_t count) {
    Medium& m = *medium_;
    // The product is formed in 64 bits, so a large count can't wrap and slip past the size check.
    if (static_cast<uint64_t>(count) * 2048 > c.data.size()) {
        fail(c, 5, 0x24, 0x00);
        return;
    }
    // Simulation applies to DVD-R and sequential DVD-RW. On the other types the test write bit has
    // no effect and the data is really written.
    const bool sim = testWrite() && (m.profile() == Profile::DvdR || m.profile() == Profile::DvdRwSeq);
    if (m.randomWritable()) {
        if (!m.formatted) {
            if (m.profile() != Profile::DvdPlusRw) {
                fail(c, 3, 0x31, 0x00);  // medium format corrupted: not formatted
                return;
            }
            // A blank DVD+RW starts formatting in the background on the first write.
            m.formatted = true;
            m.formattedSize = m.capacity;
            m.bgFormat = 1;
        }
        // The formatted size can be smaller than the capacity that write() checked against.
        if (lba + count > m.formattedSize) {
            fail(c, 5, 0x21, 0x00);
            return;
        }
        if (!m.writeSlots(lba, count, 0, 2048, c.data.data())) {
            fail(c, 3, 0x0C, 0x00);
            return;
        }
        m.highestWritten = std::max(m.highestWritten, lba + count - 1);
        // A random-access medium is shown as one track in one complete session, created on the
        // first write.
        if (m.tracks.empty()) {
            Track t;
            t.number = 1;
            t.session = 1;
            t.start = 0;
            m.tracks.push_back(t);
            Session s;
            s.complete = true;
            m.sessions.push_back(s);
        }
        // The track reaches to the highest sector written so far, and rewriting lower ones doesn't
        // shrink it. Writing 16 sectors at 32 makes highestWritten 47 and the length 48.
        m.tracks.front().length = std::max(m.tracks.front().length, m.highestWritten + 1);
        m.sessions.front().leadOut = m.tracks.front().length;
        bufferAdd(static_cast<uint64_t>(count) * 2048, static_cast<uint64_t>(count));
        return;
    }
    if (sim) {
        simNext_ = lba + count;
        bufferAdd(static_cast<uint64_t>(count) * 2048, static_cast<uint64_t>(count));
        return;
    }
    // Several tracks can be open once space has been reserved, so the one to extend is found by
    // its next address and not by its place in the list.
    Track* t = nullptr;
    for (auto& tr : m.tracks)
        if (tr.open && tr.start + tr.length == lba) t = &tr;
    // A reserved track can't grow past its reservation: with 32 sectors reserved at 0, a write of
    // 32 at 16 would end at 48 and is refused.
    if (t && t->reserved && lba + count > t->start + t->reserved) {
        fail(c, 5, 0x21, 0x02);
        return;
    }
    // No open track continues at this address, so it has to be the next writable address, where a
    // new track begins.
    if (!t) {
        const int32_t nwa = m.nextWritableAddress();
        if (lba != nwa || nwa < 0) {
            fail(c, 5, 0x21, 0x02);
            return;
        }
        Track nt = newTrack(m);
        nt.start = nwa;
        nt.open = true;
        m.tracks.push_back(nt);
        t = &m.tracks.back();
    }
    if (!m.writeSlots(lba, count, 0, 2048, c.data.data())) {
        fail(c, 3, 0x0C, 0x00);
        return;
    }
    const bool newTrack = t->length == 0;
    t->length += count;
    bufferAdd(static_cast<uint64_t>(count) * 2048, static_cast<uint64_t>(count));
    saveWhileWriting(newTrack);
}

void Drive::cmdSyncCache(Cmd& c) {
    const bool immed = (c.at(1) & 0x02) != 0;
    if (immed && !pers_->syncImmediate) {
        fail(c, 5, 0x24, 0x00);
        return;
    }
    bufferFill_ = 0;
    recording_ = underrun_ = streaming_ = false;
    Medium& m = *medium_;
    if (m.isCd()) {
        if (saoActive_) finishSaoSession();
        else if (writeType() == 3 && rawSession_) finishRawSession();
        else if (!testWrite()) closeOpenCdTrack();
    } else if (!m.randomWritable() && writeType() == 2 && !m.tracks.empty() && m.tracks.back().open &&
               (m.profile() == Profile::DvdR || m.profile() == Profile::DvdRwSeq)) {
        // Disc at once: the end of the data closes track, session and disc.
        m.completeSession(true);
    }
    commitRecording(c);
}

// The sectors are flushed before the layout is saved. If the flush fails, persist() isn't called,
// so no new layout is stored that points at sectors which didn't arrive.
void Drive::commitRecording(Cmd& c) {
    // What the drive answers good here has reached the medium: the sectors and the
    // layout that makes them part of the disc survive the service ending at any moment.
    if (!medium_->flush() || !persist()) fail(c, 3, 0x0C, 0x00);  // write error
    // Restarts the one-second interval that saveWhileWriting measures, since the layout has just
    // been saved.
    savedAt_ = Clock::now();
}

void Drive::saveWhileWriting(bool newTrack) {
    // An open track is saved as it begins and then at least once a second, so that a
    // crash never gives the written area back as blank; a SYNCHRONIZE CACHE or a close
    // makes everything acknowledged before it durable.
    const auto now = Clock::now();
    // The first write of a track is saved regardless of the interval. The result of persist()
    // isn't reported from here; commitRecording saves again and fails the command if that doesn't
    // work.
    if (!newTrack && now - savedAt_ < std::chrono::seconds(1)) return;
    savedAt_ = now;
    persist();
}

// Function 1 closes a track, 2 closes the session, and 3, 5 and 6 finalize DVD media. A function
// the medium doesn't take sets ok to false and ends in one illegal request, before anything is
// committed.
void Drive::cmdCloseTrackSession(Cmd& c) {
    Medium& m = *medium_;
    const bool immed = (c.at(1) & 0x01) != 0;
    const int f = c.at(2) & 0x07;
    if (!m.writable() || !canWrite(m.profile())) {
        fail(c, 5, 0x30, 0x05);
        return;
    }
    // The top two bits of byte 3 are the multi-session field. Zero means that no further session
    // follows, so closing the session also finalizes the disc.
    const bool multi = (page5_[3] >> 6) != 0;
    bool ok = true;
    switch (m.profile()) {
    case Profile::CdR:
    case Profile::CdRw:
        if (f == 1) {
            if (!testWrite()) closeOpenCdTrack();
        } else if (f == 2) {
            if (testWrite()) break;
            if (!m.lastSessionOpen()) {
                fail(c, 5, 0x2C, 0x00);
                return;
            }
            // The track has to be closed first, because an empty one is dropped and must not be
            // counted in the completed session.
            closeOpenCdTrack();
            m.completeSession(!multi);
        } else {
            ok = false;
        }
        break;
    case Profile::DvdR:
    case Profile::DvdRwSeq:
    case Profile::DvdPlusR:
    case Profile::DvdPlusRDl: {
        const bool plus = m.profile() == Profile::DvdPlusR || m.profile() == Profile::DvdPlusRDl;
        // DVD+R has no simulation, so its close is carried out even with the test write bit set.
        if (testWrite() && !plus) break;
        if (f == 1) {
            for (auto& t : m.tracks) {
                if (!t.open) continue;
                // Track number 0 in the command closes every open track; another number closes
                // just that one.
                if (c.be16(4) && t.number != static_cast<int>(c.be16(4))) continue;
                t.open = false;
                // A reserved track closes at its full reserved length even when less was written:
                // 320 reserved with 100 written becomes 320 long.
                if (t.reserved) t.length = std::max(t.length, t.reserved);
            }
        } else if (f == 2 || f == 3 || f == 5 || f == 6) {
            // Function 3 belongs to the DVD-R family, 5 and 6 to DVD+R, and the dual layer disc
            // doesn't take 6. These are refused before any track is closed.
            if ((plus && f == 3) || (!plus && (f == 5 || f == 6)) ||
                (m.profile() == Profile::DvdPlusRDl && f == 6)) {
                ok = false;
                break;
            }
            if (!m.lastSessionOpen()) {
                fail(c, 5, 0x2C, 0x00);
                return;
            }
            for (auto& t : m.tracks)
                if (t.open) {
                    t.open = false;
                    if (t.reserved) t.length = std::max(t.length, t.reserved);
                }
            // Function 2 on DVD+R leaves the disc appendable whatever the page says, while on
            // DVD-R and DVD-RW the multi-session field decides. The other functions reaching this
            // line finalize.
            const bool finalize = f == 3 || f == 5 || f == 6 || (!plus && !multi);
            m.completeSession(finalize);
        } else {
            ok = false;
        }
        break;
    }
    case Profile::DvdPlusRw:
        if (f == 2 || f == 3) {
            // Closing ends a background format early. The timer's completion in cmdFormatUnit acts
            // on state 2 alone, so it won't disturb this.
            if (m.formatted) m.bgFormat = 3;
        } else if (f != 1) {
            ok = false;
        }
        break;
    default:
        break;  // random-access media need no closing
    }
    if (!ok) {
        fail(c, 5, 0x24, 0x00);
        return;
    }
    commitRecording(c);
    if (c.failed()) return;
    // The layout is already saved when the long operation starts, so the delay is what the host
    // sees and no work is left for its end. A failed commit doesn't start it.
    if (immed) startLongOp(closeMs_, nullptr);
}

void Drive::cmdReserveTrack(Cmd& c) {
    if (!writableNow(c)) return;
    Medium& m = *medium_;
    const uint32_t size = c.be32(5);
    if (m.isCd() || m.randomWritable()) {
        fail(c, 5, 0x24, 0x00);
        return;
    }
    if (size == 0) {
        fail(c, 5, 0x24, 0x00);
        return;
    }
    // An open track without a reservation has no known end, so nothing can be placed after it
    // until it is closed.
    if (!m.tracks.empty() && m.tracks.back().open && m.tracks.back().reserved == 0) {
        fail(c, 5, 0x2C, 0x00);
        return;
    }
    const int32_t nwa = m.nextWritableAddress();
    // Reservations are rounded up to whole ECC blocks of 16 sectors: 100 becomes 115 / 16 = 7
    // blocks, or 112 sectors.
    const uint32_t rounded = (size + 15) / 16 * 16;
    if (nwa < 0 || static_cast<int64_t>(nwa) + rounded > m.capacity) {
        fail(c, 5, 0x24, 0x00);
        return;
    }
    // A simulated reservation passes the same checks but leaves the layout alone.
    if (testWrite() && (m.profile() == Profile::DvdR || m.profile() == Profile::DvdRwSeq)) return;
    // The track starts open with length 0, so writeDvd finds it when a write arrives at its start
    // address.
    Track t = newTrack(m);
    t.start = nwa;
    t.reserved = static_cast<int32_t>(rounded);
    t.open = true;
    m.tracks.push_back(t);
    persist();
}

void Drive::cmdSendOpc(Cmd& c) {
    if (!writableNow(c)) return;
    if (c.at(1) & 0x01) startLongOp(0, nullptr);
}

// The whole sheet is parsed into local variables first. The drive's state changes once all the
// checks have passed, so a bad sheet leaves an earlier one in force. The sheet then drives
// writeCdSao, and finishSaoSession turns it into tracks.
void Drive::cmdSendCueSheet(Cmd& c) {
    Medium& m = *medium_;
    if (!pers_->cueSheets) {
        fail(c, 5, 0x26, 0x00);
        return;
    }
    if (!writableNow(c)) return;
    if (!m.isCd()) {
        fail(c, 5, 0x30, 0x05);
        return;
    }
    if (writeType() != 2) {
        fail(c, 5, 0x2C, 0x00);
        return;
    }
    // Session at once writes a complete session, so it can't begin while another one is still
    // open.
    if (m.lastSessionOpen()) {
        fail(c, 5, 0x2C, 0x00);
        return;
    }
    const uint32_t len = c.be24(6);
    if (len == 0 || len % 8 || c.data.size() < len) {
        fail(c, 5, len == 0 || len % 8 ? 0x26 : 0x1A, 0x00);
        return;
    }
    std::vector<CueEntry> entries;
    std::string mcn, isrcBuf;
    std::map<int, std::string> isrcs;
    int lastTno = m.lastTrackNumber();
    // Stays -1 until the first track entry. Lead-in and lead-out entries don't change it, so at
    // the end a negative value means a sheet without tracks.
    int prevTno = -1;
    std::string isrcPart;
    int isrcTrack = 0;
    for (uint32_t at = 0; at < len; at += 8) {
        const uint8_t* e = c.data.data() + at;
        const int adr = e[0] & 0x0F;
        if (adr == 2) {
            // The catalogue number comes in two entries of seven bytes. Of the 14 collected, the
            // first 13 are used below.
            mcn.append(reinterpret_cast<const char*>(e + 1), 7);
            continue;
        }
        if (adr == 3) {
            int tno = bcdOrBinary(e[1], lastTno + 1, 99);
            // An ISRC comes as two entries of six characters for the same track. An entry for a
            // different track starts over and drops an unfinished half.
            if (isrcPart.empty() || tno != isrcTrack) {
                isrcPart.assign(reinterpret_cast<const char*>(e + 2), 6);
                isrcTrack = tno;
            } else {
                isrcPart.append(reinterpret_cast<const char*>(e + 2), 6);
                isrcs[tno] = isrcPart;
                isrcPart.clear();
            }
            continue;
        }
        if (adr != 1) {
            fail(c, 5, 0x26, 0x00);
            return;
        }
        if (e[1] == 0 && (e[3] & 0xC0) && !pers_->cdText) {
            // A lead-in with host-sent R-W is CD-Text, which this drive cannot write.
            fail(c, 5, 0x26, 0x00);
            return;
        }
        CueEntry ce{e[0], e[1], e[2], e[3], e[4], e[5], e[6], e[7]};
        if (ce.tno != 0xAA && ce.tno != 0) {
            // The track number may stay or go up by one; before the first track it must follow the
            // last one on the disc. This narrow range lets BCD and binary be told apart.
            int lo = prevTno <= 0 ? lastTno + 1 : prevTno;
            ce.tno = bcdOrBinary(ce.tno, lo, prevTno <= 0 ? lastTno + 1 : prevTno + 1);
            ce.index = bcdOrBinary(ce.index, 0, 99);
        }
        // After this check each stored entry has a known data form, which writeCdSao relies on
        // when it turns the sector size into an offset.
        if (ce.s >= 60 || ce.f >= 75 || cueSectorBytes(ce.dataForm) < 0) {
            fail(c, 5, 0x26, 0x00);
            return;
        }
        // Addresses may repeat but not go back, because writeCdSao walks the entries in a single
        // forward pass.
        if (!entries.empty() && ce.lba() < entries.back().lba()) {
            fail(c, 5, 0x26, 0x00);
            return;
        }
        if (ce.tno != 0 && ce.tno != 0xAA) {
            if (prevTno > 0 && ce.tno != prevTno && ce.tno != prevTno + 1) {
                fail(c, 5, 0x26, 0x00);
                return;
            }
            if (prevTno <= 0 && ce.tno != lastTno + 1) {
                fail(c, 5, 0x26, 0x00);
                return;
            }
            prevTno = ce.tno;
        }
        entries.push_back(ce);
    }
    // The smallest sheet is a lead-in, one track entry and a lead-out. This also guarantees the
    // entries[1] used below and the cue_[1] used while writing.
    if (entries.size() < 3 || entries.front().tno != 0 || entries.back().tno != 0xAA || prevTno < 0) {
        fail(c, 5, 0x26, 0x00);
        return;
    }
    // The address is asked for with a pregap of 150, and the first entry may start up to 150
    // sectors before it. With a next address of 0, a pregap starting at -150 is accepted.
    const int32_t nwa = m.nextWritableAddress(150);
    const int32_t firstTrackLba = entries[1].lba();
    if (nwa < 0 || firstTrackLba < nwa - 150) {
        fail(c, 5, 0x26, 0x00);
        return;
    }
    // The lead-out address is one past the last program sector, so it may equal the capacity.
    if (entries.back().lba() > m.capacity) {
        fail(c, 5, 0x21, 0x00);
        return;
    }
    cue_ = entries;
    if (mcn.size() >= 13 && cd::mcnValid(mcn.substr(0, 13))) m.mcn = mcn.substr(0, 13);
    for (auto& [tno, code] : isrcs)
        if (cd::isrcValid(code)) isrcBuf += static_cast<char>(tno), isrcBuf += code;
    // Remember ISRCs in the entries' order: kept in a small side table.
    leadInRw_.clear();
    saoLeadOut_ = entries.back().lba();
    const bool hostLeadIn = (entries.front().dataForm & 0xC0) != 0;
    // The first session's lead-in length comes from the medium; later sessions use the fixed
    // length.
    const int32_t leadIn = m.sessionCount() == 0 ? m.leadInLength() : kCdLeadInLength;
    // With R-W data in the lead-in form, the host sends the lead-in too, and writing starts that
    // many sectors before the first track. Otherwise the first write is at the first entry's
    // address.
    saoFirst_ = hostLeadIn ? firstTrackLba - leadIn : firstTrackLba;
    saoNext_ = saoFirst_;
    saoActive_ = true;
    simNext_ = saoFirst_;
    // The ISRCs ride along in the cue entries' copy.
    pendingIsrc_ = std::move(isrcs);
}

void Drive::writeCdSao(Cmd& c, int32_t lba, int32_t count, bool raw) {
    Medium& m = *medium_;
    if (raw) {
        writeCdRaw(c, lba, count);
        return;
    }
    // The session is one unbroken stream, so every write must begin where the last one ended.
    if (lba != saoNext_) {
        fail(c, 5, 0x21, 0x02);
        return;
    }
    if (lba + count > saoLeadOut_) {
        fail(c, 5, 0x21, 0x00);
        return;
    }
    // Per sector, the data form of the cue region it lies in.
    size_t pos = 0;
    const uint8_t* src = c.data.data();
    // Moves forward to the last entry at or before the current address and stops short of the
    // lead-out entry, which has no sectors of its own here.
    size_t ei = 0;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t a = lba + i;
        while (ei + 1 < cue_.size() && cue_[ei + 1].lba() <= a && cue_[ei + 1].tno != 0xAA) ++ei;
        const CueEntry& e = (a < cue_[1].lba()) ? cue_[0] : cue_[ei];
        const int per = cueSectorBytes(e.dataForm);
        // The size can't be checked up front because it depends on the regions crossed. On failure
        // saoNext_ stays put, so the host can send the same address again.
        if (pos + static_cast<size_t>(per) > c.data.size()) {
            fail(c, 5, 0x24, 0x00);
            return;
        }
        const int mainBytes = per - ((e.dataForm & 0xC0) ? 96 : 0);
        if (a < cue_[1].lba()) {
            // Lead-in sectors give their R-W symbols alone. 96 * 2048 bytes keep the first 2048
            // sectors, which bounds the memory; the packs repeat throughout a lead-in anyway.
            if ((e.dataForm & 0xC0) && leadInRw_.size() < 96 * 2048)
                leadInRw_.insert(leadInRw_.end(), src + pos + mainBytes, src + pos + per);
        } else if (!testWrite() && mainBytes > 0) {
            // Forms without main channel data don't get here but still count in pos. Sub-channel
            // bytes of program sectors are stepped over and not stored.
            bool ok = true;
            if (mainBytes == 2352) ok = m.writeSlots(a, 1, 0, 2352, src + pos);
            else if (mainBytes == 2336) ok = m.writeSlots(a, 1, 16, 2336, src + pos);
            else ok = m.writeSlots(a, 1, 16, 2048, src + pos);
            if (!ok) {
                fail(c, 3, 0x0C, 0x00);
                return;
            }
            // Complete data sectors keep the host's own sync, header and parity. Audio has none of
            // these, so it isn't marked.
            m.setAsWritten(a, 1, mainBytes == 2352 && cueMode(e.dataForm) != TrackMode::Audio);
        }
        pos += static_cast<size_t>(per);
    }
    saoNext_ = lba + count;
    bufferAdd(pos, static_cast<uint64_t>(count));
}

void Drive::finishSaoSession() {
    Medium& m = *medium_;
    // Cleared before the early return, so another write needs a new cue sheet even after a
    // simulation or a session that never got past its lead-in.
    saoActive_ = false;
    if (testWrite() || saoNext_ <= cue_[1].lba()) return;
    Session s;
    s.number = m.sessionCount() + 1;
    s.format = page5_[8];
    // The host may stop before the planned lead-out. Tracks are cut at the address actually
    // reached.
    const int32_t end = std::min(saoNext_, saoLeadOut_);
    // Tracks from the cue sheet: index 0 opens the pregap, index 1 the track.
    for (size_t i = 1; i + 1 < cue_.size(); ++i) {
        const CueEntry& e = cue_[i];
        // One track is made for each index 1 entry; the other entries just set the bounds found
        // below.
        if (e.index != 1) continue;
        Track t;
        t.number = e.tno;
        t.session = s.number;
        t.start = e.lba();
        t.control = static_cast<uint8_t>(e.ctlAdr >> 4);
        t.mode = cueMode(e.dataForm);
        if (t.mode != TrackMode::Audio) t.control |= 0x04;
        int32_t pregapStart = t.start;
        // Visits the entries from i - 1 down to 1, leaving out the lead-in, to find where this
        // track first appears. Index 0 at -150 and index 1 at 0 give a pregap of 150.
        for (size_t k = i; k-- > 1;) {
            if (cue_[k].tno != e.tno) break;
            pregapStart = cue_[k].lba();
        }
        t.pregap = t.start - pregapStart;
        // The track ends where the next one first appears, usually at its index 0, so that pregap
        // isn't counted here. With a start of 0 and the next index 0 at 9850, the length is 9850,
        // even if index 1 is at 10000.
        int32_t next = saoLeadOut_;
        for (size_t k = i + 1; k < cue_.size(); ++k)
            if (cue_[k].tno != e.tno) {
                next = cue_[k].lba();
                break;
            }
        t.length = std::max(0, std::min(next, end) - t.start);
        if (auto it = pendingIsrc_.find(t.number); it != pendingIsrc_.end() && t.mode == TrackMode::Audio)
            t.isrc = it->second;
        // A track the host didn't reach has length 0 after the clipping and is left out.
        if (t.length > 0) m.tracks.push_back(t);
    }
    if (m.sessions.empty() && !leadInRw_.empty()) m.cdText = packsFromRw(leadInRw_);
    m.sessions.push_back(s);
    m.completeSession((page5_[3] >> 6) == 0);
    // Set after completeSession so that the lead-out that stays is the address where writing
    // really ended.
    m.sessions.back().leadOut = end;
    leadInRw_.clear();
    // clear() keeps the allocation, so the memory of the collected lead-in is given back
    // explicitly.
    leadInRw_.shrink_to_fit();
}

// Raw writing: the host sends every sector with its sub-channel, lead-in and
// lead-out included. The disc's layout is what the written Q says: track
// numbers and indexes in the program area, the session format and the pointer
// to a next session in the lead-in, the catalogue number and ISRCs in their frames.
void Drive::writeCdRaw(Cmd& c, int32_t lba, int32_t count) {
    Medium& m = *medium_;
    const int dbt = page5_[4] & 0x0F;
    const int subBytes = dbt == 1 ? 16 : 96;
    const int per = 2352 + subBytes;
    if (static_cast<uint64_t>(count) * per > c.data.size()) {
        fail(c, 5, 0x24, 0x00);
        return;
    }
    if (!rawSession_) {
        // A raw session begins in its lead-in.
        const int32_t nwa = m.nextWritableAddress(150);
        const int32_t leadIn = m.sessionCount() == 0 ? m.leadInLength() : kCdLeadInLength;
        if (nwa < 0 || m.lastSessionOpen() || lba < nwa - 150 - leadIn || lba > nwa - 150) {
            fail(c, 5, 0x21, 0x02);
            return;
        }
        rawSession_ = m.sessionCount() + 1;
        rawNext_ = lba;
        rawLeadOut_ = -1;
        rawMore_ = false;
        rawFormat_ = 0;
        leadInRw_.clear();
    }
    if (lba != rawNext_) {
        fail(c, 5, 0x21, 0x02);
        return;
    }
    const uint8_t* src = c.data.data();
    for (int32_t i = 0; i < count; ++i) {
        const int32_t a = lba + i;
        const uint8_t* sec = src + static_cast<size_t>(i) * per;
        const uint8_t* sub = sec + 2352;
        cd::QFrame q;
        if (subBytes == 16) std::memcpy(q.b, sub, 12);
        else q = cd::unpackQ(std::span<const uint8_t, 96>(sub, 96));
        const int adr = q.b[0] & 0x0F;
        const uint8_t ctl = q.b[0] >> 4;
        if (rawLeadOut_ >= 0 && !(adr == 1 && q.b[1] == 0xAA) && (adr == 1 || adr == 5)) {
            // The stream goes on after a lead-out: that session is complete and
            // the next one begins here, with its own lead-in.
            finishRawSession();
            rawSession_ = m.sessionCount() + 1;
            rawLeadOut_ = -1;
            rawMore_ = false;
            rawFormat_ = 0;
        }
        if (adr == 1 && q.b[1] == 0x00) {
            // Lead-in: the table of contents, and CD-Text in R-W.
            if (q.b[2] == 0xA0) rawFormat_ = q.b[8];
            if (subBytes == 96 && rawSession_ == 1 && leadInRw_.size() < 96 * 2048)
                for (int k = 0; k < 96; ++k) leadInRw_.push_back(sub[k] & 0x3F);
            continue;
        }
        if (adr == 5 && q.b[1] == 0x00) {
            if (q.b[2] == 0xB0) rawMore_ = true;
            continue;
        }
        if (adr == 1 && q.b[1] == 0xAA) {
            if (rawLeadOut_ < 0) rawLeadOut_ = a;
            continue;
        }
        if (a < -150) continue;  // lead-in frames of another kind
        Track* t = m.tracks.empty() ? nullptr : &m.tracks.back();
        if (adr == 1) {
            const int tno = cd::fromBcd(q.b[1]);
            const int index = cd::fromBcd(q.b[2]);
            if (tno < 1 || tno > 99) continue;
            if (!t || t->session != rawSession_ || t->number != tno) {
                if (t && t->number >= tno) {
                    fail(c, 5, 0x21, 0x02);  // track numbers go up
                    return;
                }
                if (!m.lastSessionOpen()) {
                    Session s;
                    s.number = rawSession_;
                    m.sessions.push_back(s);
                }
                Track nt;
                nt.number = tno;
                nt.session = rawSession_;
                nt.control = ctl & 0x0F;
                nt.mode = (ctl & 0x04) ? TrackMode::Mode1 : TrackMode::Audio;
                nt.start = a;
                nt.open = true;
                m.tracks.push_back(nt);
                t = &m.tracks.back();
                t->pregap = 0;
                if (index == 0) t->start = INT32_MAX;  // index 1 not reached yet
                rawPregapStart_ = a;
            }
            if (index >= 1 && t->start == INT32_MAX) {
                t->start = a;
                t->pregap = a - rawPregapStart_;
            }
        } else if (adr == 2 && m.mcn.empty()) {
            std::string mcn;
            for (int k = 0; k < 13; ++k) {
                uint8_t b = q.b[1 + k / 2];
                mcn += static_cast<char>('0' + ((k % 2 == 0) ? b >> 4 : b & 0x0F));
            }
            if (cd::mcnValid(mcn)) m.mcn = mcn;
        } else if (adr == 3 && t) {
            uint32_t bits = static_cast<uint32_t>(q.b[1]) << 24 | static_cast<uint32_t>(q.b[2]) << 16 |
                            static_cast<uint32_t>(q.b[3]) << 8 | q.b[4];
            std::string isrc;
            for (int k = 0; k < 5; ++k) {
                int v = (bits >> (26 - 6 * k)) & 0x3F;
                isrc += static_cast<char>(v < 10 ? '0' + v : 'A' + (v - 0x11));
            }
            for (int k = 0; k < 7; ++k) {
                uint8_t b = q.b[5 + k / 2];
                isrc += static_cast<char>('0' + ((k % 2 == 0) ? b >> 4 : b & 0x0F));
            }
            if (cd::isrcValid(isrc)) t->isrc = isrc;
        }
        if (!t) continue;
        // Main channel: the drive writes what it is given. Data sectors arrive
        // scrambled, so they are kept as a reader descrambles them; one the host
        // forgot to scramble comes out garbled, as it would from a real disc.
        uint8_t plain[2352];
        std::memcpy(plain, sec, 2352);
        if (t->control & 0x04) {
            cd::scramble(std::span<uint8_t, 2352>(plain, 2352));
            if (t->length == 0) {  // the track's mode from its first sectors, not from a damaged one later
                if (plain[15] == 2) t->mode = TrackMode::Mode2;
                else if (plain[15] == 1) t->mode = TrackMode::Mode1;
            }
        }
        if (!testWrite()) {
            if (!m.writeSlots(a, 1, 0, 2352, plain)) {
                fail(c, 3, 0x0C, 0x00);
                return;
            }
            m.setAsWritten(a, 1, (t->control & 0x04) != 0);
        }
        if (t->start != INT32_MAX) t->length = a - t->start + 1;
    }
    rawNext_ = lba + count;
    bufferAdd(static_cast<uint64_t>(count) * per, static_cast<uint64_t>(count));
}

void Drive::finishRawSession() {
    Medium& m = *medium_;
    const int sn = rawSession_;
    // Cleared before the returns below, so the next raw write opens a new session whichever way
    // this one ends; sn keeps the number for the clean-up.
    rawSession_ = 0;
    if (testWrite()) {
        // Nothing was recorded: drop what the simulation laid out.
        m.tracks.erase(std::remove_if(m.tracks.begin(), m.tracks.end(), [&](const Track& t) { return t.session == sn; }),
                       m.tracks.end());
        if (!m.sessions.empty() && m.sessions.back().number == sn) m.sessions.pop_back();
        return;
    }
    // No program area was written, so there is no session to complete.
    if (!m.lastSessionOpen()) return;
    // Tracks that stopped before index 1 have no valid start and must be gone before the session
    // is completed.
    m.tracks.erase(std::remove_if(m.tracks.begin(), m.tracks.end(),
                                  [&](const Track& t) { return t.session == sn && t.start == INT32_MAX; }),
                   m.tracks.end());
    m.sessions.back().format = rawFormat_;
    if (sn == 1 && !leadInRw_.empty()) {
        auto packs = packsFromRw(leadInRw_);
        // An existing text is replaced only if at least one good pack was found.
        if (!packs.empty()) m.cdText = std::move(packs);
    }
    m.completeSession(!rawMore_);
    // As in finishSaoSession, the lead-out the host wrote is set after completeSession so that it
    // stays. Without one, the value from completeSession stands.
    if (rawLeadOut_ >= 0) m.sessions.back().leadOut = rawLeadOut_;
    leadInRw_.clear();
}

void Drive::cmdBlank(Cmd& c) {
    Medium& m = *medium_;
    // writableNow isn't used here because it refuses finalized sequential discs, and those must
    // remain erasable. Of the DVDs, only the two DVD-RW profiles can be blanked.
    if (!m.kind().rewritable || (m.isDvd() && m.profile() != Profile::DvdRwSeq && m.profile() != Profile::DvdRwRo) ||
        !canWrite(m.profile())) {
        fail(c, 5, 0x30, 0x05);
        return;
    }
    if (m.writeProtected) {
        fail(c, 7, 0x27, 0x00);
        return;
    }
    const bool immed = (c.at(1) & 0x10) != 0;
    const int type = c.at(1) & 0x07;
    // Full and minimal blanking have the same result here and differ in the time an immediate
    // command reports.
    if (type == 0 || type == 1) {
        m.tracks.clear();
        m.sessions.clear();
        m.mcn.clear();
        m.cdText.clear();
        m.finalized = false;
        // Blanking turns a restricted overwrite disc back into a sequential one. The format fields
        // are reset with it.
        if (m.profile() == Profile::DvdRwRo) m.setProfile(Profile::DvdRwSeq);
        m.formatted = false;
        m.formattedSize = 0;
        m.highestWritten = -1;
        // On a CD the range begins with the pregap of the first track, which lies at negative
        // addresses.
        m.zeroRange(m.isCd() ? -150 : 0, m.capacity + 160);
    } else if (type == 6) {
        if (m.sessions.empty()) {
            fail(c, 5, 0x2C, 0x00);
            return;
        }
        // Blanking the last session takes its tracks and the session out of the layout and reopens
        // the disc. The number is copied first, as it is needed while the tracks are removed.
        int sn = m.sessions.back().number;
        m.tracks.erase(std::remove_if(m.tracks.begin(), m.tracks.end(), [&](const Track& t) { return t.session == sn; }),
                       m.tracks.end());
        m.sessions.pop_back();
        m.finalized = false;
    } else {
        fail(c, 5, 0x24, 0x00);
        return;
    }
    persist();
    if (immed) startLongOp(type == 0 ? blankMs_ : blankMs_ / 4, nullptr);
}

void Drive::cmdFormatUnit(Cmd& c) {
    Medium& m = *medium_;
    if (!(c.at(1) & 0x10) || (c.at(1) & 0x07) != 1) {
        fail(c, 5, 0x24, 0x00);
        return;
    }
    if (!m.kind().rewritable || m.isCd() || !canWrite(m.profile())) {
        fail(c, 5, 0x30, 0x05);
        return;
    }
    if (c.data.size() < 12) {
        fail(c, 5, 0x1A, 0x00);
        return;
    }
    const uint8_t* d = c.data.data();
    const bool immed = (d[1] & 0x02) != 0;
    const uint32_t blocks = static_cast<uint32_t>(d[4]) << 24 | static_cast<uint32_t>(d[5]) << 16 |
                            static_cast<uint32_t>(d[6]) << 8 | d[7];
    const int type = d[8] >> 2;
    uint32_t ms = formatMs_;
    switch (m.profile()) {
    case Profile::DvdPlusRw:
        if (type != 0x26) {
            fail(c, 5, 0x26, 0x00);
            return;
        }
        if (m.formatted && (m.highestWritten >= 0 || !m.tracks.empty())) {
            // Formatting a recorded disc again starts it over: what it held is given up.
            m.tracks.clear();
            m.sessions.clear();
            m.highestWritten = -1;
            m.zeroRange(0, m.capacity);
        }
        m.formatted = true;
        m.formattedSize = blocks == 0xFFFFFFFF || blocks > static_cast<uint32_t>(m.capacity)
                              ? m.capacity
                              : static_cast<int32_t>(std::max<uint32_t>(blocks, 16));
        m.bgFormat = 2;
        // Formatting goes on in the background; the disc is usable meanwhile.
        startLongOp(0, nullptr);
        persist();
        bgFormatUntil_ = Clock::now() + std::chrono::milliseconds(formatMs_);
        bgFormatDone_ = [this] {
            if (medium_ && medium_->profile() == Profile::DvdPlusRw && medium_->bgFormat == 2) medium_->bgFormat = 3;
        };
        return;
    case Profile::DvdRwSeq:
    case Profile::DvdRwRo:
        if (type == 0x15 || type == 0x00 || type == 0x13) {
            if (type == 0x15 || type == 0x00) {
                m.tracks.clear();
                m.sessions.clear();
                m.highestWritten = -1;
                m.zeroRange(0, m.capacity);
            }
            m.setProfile(Profile::DvdRwRo);
            m.formatted = true;
            m.formattedSize = m.capacity;
            m.finalized = false;
            if (type == 0x15) ms = formatMs_ / 4;
        } else if (type == 0x10) {
            m.setProfile(Profile::DvdRwSeq);
            m.tracks.clear();
            m.sessions.clear();
            m.formatted = false;
            m.highestWritten = -1;
            m.finalized = false;
            m.zeroRange(0, m.capacity);
        } else {
            fail(c, 5, 0x26, 0x00);
            return;
        }
        break;
    case Profile::DvdRam:
        if (type != 0x00 && type != 0x01) {
            fail(c, 5, 0x26, 0x00);
            return;
        }
        m.tracks.clear();
        m.sessions.clear();
        m.highestWritten = -1;
        m.formatted = true;
        m.formattedSize = m.capacity;
        m.zeroRange(0, m.capacity);
        break;
    default:
        fail(c, 5, 0x30, 0x05);
        return;
    }
    persist();
    startLongOp(immed ? ms : 0, nullptr);
}

}  // namespace kowdm
