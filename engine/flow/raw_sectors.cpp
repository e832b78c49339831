/*
 * Builds the sectors of a raw session in memory, each with its main channel first and its
 * sub-channel behind it. LeadIn turns the table of contents into Q frames once, in its
 * constructor, and sector() then repeats them in rotation with the running time filled in. Pregap
 * and lead-out sectors are made from their position alone, while programSector() reworks source
 * data in place. Absolute times in Q are the LBA plus 150, and data sectors are scrambled as the
 * last step on the main channel.
 */
#include "flow/raw_sectors.h"

#include <cstring>

#include "flow/cd_encoder.h"
#include "flow/cue_sheet.h"

namespace ko::flow::raw {
namespace {

using namespace bits;

constexpr int32_t kFullDiscFrames = 450000;  // 100 minutes: lead-in times count up to it
constexpr int kSub = cd::kSectorBytes;       // the sub-channel follows the main channel

// Values above 99 have no two-digit BCD form and pass unchanged: 12 becomes 0x12, 0xFF stays 0xFF.
uint8_t bcd(uint8_t v) { return v <= 99 ? cd::toBcd(v) : v; }

void putFramesBcd(uint8_t* p, int32_t frames) {
    const cd::Msf t = cd::framesToMsf(frames);
    p[0] = cd::toBcd(t.m);
    p[1] = cd::toBcd(t.s);
    p[2] = cd::toBcd(t.f);
}

void putSub(const sub::QFrame& q, bool p, std::span<const uint8_t> rw, bool pw, std::span<uint8_t> out) {
    if (pw) sub::packPw(q, p, rw, out.subspan(kSub).first<sub::kPwBytes>());
    else sub::packPq(q, p, out.subspan(kSub).first<sub::kPqBytes>());
}

// Main channel of a lead-in or lead-out sector: an empty Mode 0 sector of a
// data session, scrambled; silence for audio.
void emptyMain(uint32_t firstTrackFlags, int32_t lba, std::span<uint8_t> out) {
    auto s = out.first<cd::kSectorBytes>();
    if (firstTrackFlags & kTrackAudio) {
        std::memset(s.data(), 0, cd::kSectorBytes);
        return;
    }
    cd::encodeSector(s, lba, cd::SectorMode::Mode0);
    cd::scramble(s);
}

bool isData(uint32_t flags) { return !(flags & kTrackAudio); }

}  // namespace

// The layout is copied but its spans are not: the CD-Text bytes must outlive this object, because
// sector() reads them. The descriptors are needed only here, and an incomplete one at the end is
// ignored.
LeadIn::LeadIn(const SessionLayout& layout) : layout_(layout) {
    for (size_t at = 0; at + kTocDescriptorBytes <= layout.toc.size(); at += kTocDescriptorBytes) {
        const uint8_t* d = layout.toc.data() + at;
        const uint8_t adr = d[1] >> 4, ctl = d[1] & 0x0F, point = d[3];
        sub::QFrame q;
        // Q has the two nibbles the other way round: a descriptor byte of 0x14 becomes 0x41.
        q.b[0] = uint8_t(ctl << 4 | adr);
        q.b[1] = 0;
        if (adr == 1) {
            const bool disc = point >= 0xA0 && point <= 0xA2;
            q.b[2] = disc ? point : bcd(point);
            q.b[6] = d[7];
            q.b[7] = bcd(d[8]);
            // A0 and A1 carry a track number in PMIN and a disc type or zero after it.
            q.b[8] = (point == 0xA0 || point == 0xA1) ? d[9] : bcd(d[9]);
            q.b[9] = (point == 0xA0 || point == 0xA1) ? d[10] : bcd(d[10]);
            q.seal();
            adr1_.push_back(q);
        } else if (adr == 5) {
            q.b[2] = point;
            if (point == 0xB0) {
                // With either of these values in the first byte, the three bytes are copied as
                // they are instead of being converted to BCD.
                const bool special = d[4] == 0xFF || d[4] == 0xA5;
                q.b[3] = special ? d[4] : bcd(d[4]);
                q.b[4] = special ? d[5] : bcd(d[5]);
                q.b[5] = special ? d[6] : bcd(d[6]);
                q.b[6] = bcd(d[7]);
                putFramesBcd(&q.b[7], layout.nextWritable + layout.freeSectors + 152);
            } else if (point == 0xC0) {
                q.b[3] = bcd(d[4]);
                q.b[4] = d[5];
                q.b[5] = bcd(d[6]);
                q.b[6] = d[7];
                // With a lead-in of 12000 sectors this is 438000 frames, or 97:20:00.
                putFramesBcd(&q.b[7], kFullDiscFrames - layout.leadInSize);
            } else if (point == 0xC1) {
                q.b[3] = bcd(d[4]);
                q.b[4] = bcd(d[5]);
                q.b[5] = d[6];
                q.b[6] = d[7];
                std::memcpy(&q.b[7], d + 8, 3);
            } else {
                continue;
            }
            q.seal();
            adr5_.push_back(q);
        }
    }
}

int32_t LeadIn::count() const { return layout_.firstSession ? layout_.leadInSize : kLaterLeadIn; }

// A first lead-in of 12000 sectors runs from LBA -12150 to -151, right up to the 150 sectors
// before LBA 0.
int32_t LeadIn::firstLba() const {
    return layout_.firstSession ? -layout_.leadInSize - 150 : layout_.startAddress;
}

void LeadIn::sector(int32_t i, std::span<uint8_t> out) const {
    const int32_t lba = firstLba() + i;
    emptyMain(layout_.firstTrackFlags, lba, out);
    sub::QFrame q;
    bool adr5 = false;
    if (!adr5_.empty()) {
        // Sectors go in groups of six, three with an ADR 1 frame and three with an ADR 5 frame: 0
        // to 2 take the first ADR 1 entry, 3 to 5 the first ADR 5 entry, 6 to 8 the second ADR 1
        // entry.
        const int32_t group = i / 6;
        adr5 = i % 6 >= 3;
        q = adr5 ? adr5_[size_t(group) % adr5_.size()] : (adr1_.empty() ? q : adr1_[size_t(group) % adr1_.size()]);
    } else if (!adr1_.empty()) {
        q = adr1_[size_t(i / 3) % adr1_.size()];
    }
    // The running time changes with every sector, so the frame must be sealed again. In ADR 5
    // frames these bytes hold the entry's own data and stay.
    if (!adr5) {
        putFramesBcd(&q.b[3], lba + 150);
        q.seal();
    }
    uint8_t rw[sub::kPwBytes];
    std::span<const uint8_t> symbols;
    if (layout_.firstSession && !layout_.cdTextPacks.empty()) {
        sub::cdTextSymbols(layout_.cdTextPacks, uint32_t(i), rw);
        symbols = rw;
    }
    putSub(q, false, symbols, layout_.pw, out);
}

void pregapSector(const TrackPlace& track, std::string_view upc, int32_t j, bool pw, std::span<uint8_t> out) {
    const int32_t lba = track.start - track.pregap + j;
    const int32_t rel = track.pregap - 1 - j;
    auto s = out.first<cd::kSectorBytes>();
    std::memset(s.data(), 0, cd::kSectorBytes);
    if (isData(track.flags)) {
        if (track.flags & kTrackMode2) {
            // Both copies of the subheader's submode byte get the Form 2 bit before the sector is
            // encoded around them.
            s[18] = s[22] = 0x20;
            cd::encodeSector(s, lba, cd::SectorMode::Mode2Form2);
        } else {
            cd::encodeSector(s, lba, cd::SectorMode::Mode1);
        }
        cd::scramble(s);
    }
    const uint8_t control = sub::controlOf(track.flags);
    sub::QFrame q;
    // In a pregap of 150 sectors the relative time runs from 149 to 0: the catalogue goes at 149,
    // 89 and 29, the ISRC at 119 and 59. If either is empty, its place holds an ordinary position
    // frame.
    if (rel % 60 == 29 && !upc.empty()) q = sub::qCatalogue(control, upc, lba + 150);
    else if (rel % 60 == 59 && !track.isrc.empty()) q = sub::qIsrc(control, track.isrc, lba + 150);
    else q = sub::qPosition(control, track.number, 0, rel, lba + 150);
    putSub(q, true, {}, pw, out);
}

void leadOutSector(uint32_t firstTrackFlags, int32_t leadOutStart, int32_t i, bool pw, std::span<uint8_t> out) {
    const int32_t lba = leadOutStart + i;
    emptyMain(firstTrackFlags, lba, out);
    const sub::QFrame q = sub::qPosition(sub::controlOf(firstTrackFlags), sub::kLeadOutTrack, 1, i, lba + 150);
    putSub(q, true, {}, pw, out);
}

void programSector(const TrackPlace& track, int32_t i, bool pw, std::span<uint8_t> sector) {
    const int32_t lba = track.start + i;
    auto s = sector.first<cd::kSectorBytes>();
    if (isData(track.flags)) {
        const uint8_t mode = (track.flags & kTrackMode2) ? 2 : 1;
        const cd::Msf t = cd::lbaToMsf(lba);
        static constexpr uint8_t kSync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
        const uint8_t header[4] = {cd::toBcd(t.m), cd::toBcd(t.s), cd::toBcd(t.f), mode};
        if (std::memcmp(s.data(), kSync, 12) != 0 || std::memcmp(s.data() + 12, header, 4) != 0)
            cd::encodeSector(s, lba, mode == 2 ? cd::SectorMode::Mode2 : cd::SectorMode::Mode1);
        // Scrambling applies to kept and re-encoded sectors alike, so the source must deliver its
        // data unscrambled.
        cd::scramble(s);
    }
    const sub::QFrame q = sub::qPosition(sub::controlOf(track.flags), track.number, 1, i, lba + 150);
    const bool p = i == 0;
    if (pw) {
        auto block = sector.subspan(kSub).first<sub::kPwBytes>();
        // A source frame with ADR 8 or more keeps its sub-channel. In the 16-byte form below, only
        // ADR 1 frames are replaced.
        if (sub::unpackQ(block).adr() >= 8) return;
        sub::packPw(q, p, {}, block);
    } else {
        auto block = sector.subspan(kSub).first<sub::kPqBytes>();
        if ((block[0] & 0x0F) != 1) return;
        sub::packPq(q, p, block);
    }
}

}  // namespace ko::flow::raw
