// Q frames and P-W blocks against the device service's sub-channel coder (the
// independent judge), CD-Text R-W symbols decoded back into packs, and every
// kind of raw sector: lead-in, pregap, program area, lead-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cd_codec.h"
#include "flow/cue_sheet.h"
#include "flow/raw_sectors.h"
#include "flow/subchannel.h"
#include "sector_checker.h"

namespace {

using namespace ko::flow;
using namespace ko::flow::bits;
using checker::checkScrambled;
using ko::flow::cd::SectorMode;

// Builds Q frames, P-W blocks and whole raw sectors with the engine's sub and raw functions and
// holds them against second implementations: kowdm::cd for the sub-channel, the checker for the
// scrambled main channel. A raw sector is 2352 bytes followed by 96 of P-W or 16 of P-Q, and most
// checks unpack Q from there again. The engine's Q functions take absolute time in frames, the
// judge's take an LBA, so the two differ by 150 throughout. qOf turns both frame types into
// vectors that can be compared.
std::vector<uint8_t> qOf(const sub::QFrame& q) { return {q.b.begin(), q.b.end()}; }
std::vector<uint8_t> qOf(const kowdm::cd::QFrame& q) { return {q.b, q.b + 12}; }

TEST(Subchannel, QFramesEqualTheJudgesCoding) {
    struct Case {
        uint8_t control;
        int track, index;
        // rel is the time within the track in frames; lba gets 150 added for the engine.
        int32_t rel, lba;
    };
    // Covers a pregap (index 0), a large time and the lead-out. 4500 x 61 + 7 frames is 61:00:07,
    // which needs both BCD digits of the minute, and 0xAA is the lead-out's track number, which
    // must not be converted to BCD.
    const Case cases[] = {{0x0, 1, 1, 0, 0}, {0x4, 12, 0, 149, 20000}, {0x1, 99, 1, 4500 * 61 + 7, 300000},
                          {0x0, 0xAA, 1, 10, 250000}};
    for (const auto& c : cases)
        EXPECT_EQ(qOf(sub::qPosition(c.control, c.track, c.index, c.rel, c.lba + 150)),
                  qOf(kowdm::cd::qPosition(c.control, c.track, c.index, c.rel, c.lba)))
            << c.track;
    EXPECT_EQ(qOf(sub::qCatalogue(0, "0123456789012", 1234 + 150)), qOf(kowdm::cd::qCatalogue(0, "0123456789012", 1234)));
    EXPECT_EQ(qOf(sub::qIsrc(0, "USABC1234567", 999 + 150)), qOf(kowdm::cd::qIsrc(0, "USABC1234567", 999)));
    // LBA -75 lies in the pregap before address 0 and is frame 75 for the engine.
    EXPECT_EQ(qOf(sub::qIsrc(1, "GB0XY9900001", 75)), qOf(kowdm::cd::qIsrc(1, "GB0XY9900001", -75)));
    EXPECT_TRUE(sub::qPosition(4, 3, 1, 5, 500).crcOk());
}

TEST(Subchannel, PwAndPqForms) {
    const sub::QFrame q = sub::qPosition(4, 7, 1, 33, 12345);
    std::vector<uint8_t> rw(96);
    // Lets values run past six bits: i = 10 gives 0x46, whose bit 6 is the place of Q in a P-W
    // byte.
    for (int i = 0; i < 96; ++i) rw[i] = uint8_t(i * 7);
    uint8_t mine[96], judge[96];
    sub::packPw(q, true, rw, mine);
    kowdm::cd::QFrame jq;
    // Both sides pack the same Q bytes, so a difference below can come from the packing alone.
    std::memcpy(jq.b, q.b.data(), 12);
    std::vector<uint8_t> rw6(96);
    // The judge gets the symbols already cut to six bits while the engine got them whole, so equal
    // blocks show that packPw drops the top two bits itself.
    for (int i = 0; i < 96; ++i) rw6[i] = rw[i] & 0x3F;
    kowdm::cd::packPw(jq, true, rw6, judge);
    EXPECT_EQ(0, std::memcmp(mine, judge, 96));
    EXPECT_EQ(qOf(sub::unpackQ(mine)), qOf(q));

    uint8_t pq[16];
    sub::packPq(q, true, pq);
    EXPECT_EQ(0, std::memcmp(pq, q.b.data(), 12));
    // In the 16-byte form P is a single flag, bit 7 of the last byte.
    EXPECT_EQ(pq[15], 0x80);
    // Packs over the same buffer, so the flag of the first call has to be cleared, not just left
    // unset.
    sub::packPq(q, false, pq);
    EXPECT_EQ(pq[15], 0x00);
}

TEST(Subchannel, CdTextSymbolsCarryThePacksCyclically) {
    // 96 symbols of 6 bits make 72 bytes, four packs of 18. With 90 bytes of packs, sector 1
    // starts at the fifth pack and goes on with the first; five sectors are 360 bytes, exactly
    // four rounds.
    std::vector<uint8_t> packs(5 * 18);  // five packs: a sector holds four
    for (size_t i = 0; i < packs.size(); ++i) packs[i] = uint8_t(i * 13 + 1);
    std::vector<uint8_t> stream;
    for (uint32_t sector = 0; sector < 5; ++sector) {
        uint8_t rw[96];
        sub::cdTextSymbols(packs, sector, rw);
        for (int g = 0; g < 96; g += 4) {
            ASSERT_EQ(rw[g] & 0xC0, 0);
            // Four symbols make 24 bits, first symbol highest, which give three pack bytes.
            const uint32_t v = uint32_t(rw[g]) << 18 | uint32_t(rw[g + 1]) << 12 | uint32_t(rw[g + 2]) << 6 | rw[g + 3];
            stream.push_back(uint8_t(v >> 16));
            stream.push_back(uint8_t(v >> 8));
            stream.push_back(uint8_t(v));
        }
    }
    ASSERT_EQ(stream.size(), 5u * 72);
    for (size_t i = 0; i < stream.size(); ++i) ASSERT_EQ(stream[i], packs[i % packs.size()]) << i;
}

// A TOC of one session as READ TOC format 2 gives it: A0, A1, A2, two tracks,
// and the ADR 5 entries B0 and C0.
std::vector<uint8_t> toc() {
    // Eleven bytes an entry: session, ADR and control, a zero, point, three time bytes, a zero and
    // three P bytes. ADR is in the high half here, so 0x14 is ADR 1 with control 4.
    auto d = [](uint8_t adrCtl, uint8_t point, uint8_t m, uint8_t s, uint8_t f, uint8_t pm, uint8_t ps, uint8_t pf) {
        return std::vector<uint8_t>{1, adrCtl, 0, point, m, s, f, 0, pm, ps, pf};
    };
    std::vector<uint8_t> t;
    // Times are plain binary, 12, 34, 56 for the lead-out. The 0x20 of A0 is the disc type, not a
    // time.
    for (auto e : {d(0x14, 0xA0, 0, 0, 0, 1, 0x20, 0), d(0x14, 0xA1, 0, 0, 0, 2, 0, 0), d(0x14, 0xA2, 0, 0, 0, 12, 34, 56),
                   d(0x14, 1, 0, 0, 0, 0, 2, 0), d(0x14, 2, 0, 0, 0, 5, 10, 15), d(0x54, 0xB0, 15, 20, 25, 79, 59, 74),
                   d(0x54, 0xC0, 0x80, 0, 0, 97, 26, 66)})
        t.insert(t.end(), e.begin(), e.end());
    return t;
}

TEST(RawSectors, LeadInRepeatsEachTocEntryInThreeSectorsAndCarriesCdText) {
    const auto t = toc();
    std::vector<uint8_t> packs(8 * 18, 0x5A);
    raw::SessionLayout layout;
    layout.firstTrackFlags = kTrackMode1;
    layout.leadInSize = 3000;
    layout.toc = t;
    layout.nextWritable = 0;
    layout.freeSectors = 359849;
    layout.cdTextPacks = packs;
    const raw::LeadIn leadIn(layout);
    EXPECT_EQ(leadIn.count(), 3000);
    // The lead-in of the first session ends where the pregap starts, at -150, so 3000 sectors
    // begin at -3150.
    EXPECT_EQ(leadIn.firstLba(), -3150);
    EXPECT_EQ(leadIn.entries(), 7u);

    std::vector<uint8_t> sec(2448);
    std::vector<std::vector<uint8_t>> points;
    // Five ADR 1 entries take 30 sectors at six a group; 36 also show the return to A0.
    for (int32_t i = 0; i < 36; ++i) {
        leadIn.sector(i, sec);
        EXPECT_EQ(checkScrambled(sec.data(), leadIn.firstLba() + i, SectorMode::Mode0), "") << i;
        const auto q = sub::unpackQ(std::span<const uint8_t, 96>(sec.data() + 2352, 96));
        ASSERT_TRUE(q.crcOk()) << i;
        EXPECT_EQ(sec[2352] & 0x80, 0) << "P is 0 in the lead-in";
        // 0x5A5A5A splits into 0x16, 0x25, 0x29, 0x1A. Symbol 5 is the second of its group of
        // four, and as the pack bytes are all equal, the value holds in each sector.
        EXPECT_EQ(sec[2352 + 5] & 0x3F, 0x25) << "R-W symbols of the packs";  // 0x5A5A5A -> 010110 ...
        points.push_back({q.b[0], q.b[2]});
        // ADR 5 frames are left out because their bytes 3 to 5 hold data of the entry, not a
        // running time.
        if (q.adr() == 1) {
            // Running time in bytes 3-5: 450000 - 3000 + i frames.
            const auto want = sub::qPosition(0, 1, 0, 0, 450000 - 3000 + i);
            // qPosition puts absolute time in bytes 7 to 9, but in the lead-in those carry the
            // entry's P values and the running time sits four bytes earlier. Sector 0 is at 447000
            // frames, 99:20:00, so that the lead-in ends at 100:00:00.
            EXPECT_EQ(q.b[7 - 4], want.b[7]) << i;
            EXPECT_EQ(q.b[8 - 4], want.b[8]) << i;
            EXPECT_EQ(q.b[9 - 4], want.b[9]) << i;
        }
    }
    // Groups of six: three ADR 1 sectors, three ADR 5 sectors, each entry advancing after its three.
    const std::vector<uint8_t> expectPoints = {0xA0, 0xA0, 0xA0, 0xB0, 0xB0, 0xB0, 0xA1, 0xA1, 0xA1, 0xC0, 0xC0, 0xC0,
                                               0xA2, 0xA2, 0xA2, 0xB0, 0xB0, 0xB0, 0x01, 0x01, 0x01, 0xC0, 0xC0, 0xC0,
                                               0x02, 0x02, 0x02, 0xB0, 0xB0, 0xB0, 0xA0, 0xA0, 0xA0, 0xC0, 0xC0, 0xC0};
    // The two kinds advance separately: in group g = i / 6, the first three sectors show ADR 1
    // entry g % 5 and the last three ADR 5 entry g % 2. Sector 33 is in group 5 and so shows C0.
    for (size_t i = 0; i < expectPoints.size(); ++i) EXPECT_EQ(points[i][1], expectPoints[i]) << i;
    // The TOC's 0x14 becomes 0x41, as Q has control in the high half.
    EXPECT_EQ(points[0][0], 0x41) << "CTL and ADR swapped into Q order";
    EXPECT_EQ(points[3][0], 0x45);

    // BCD conversion of the entries: A0 PMIN, A2 all three, B0 from the disc.
    leadIn.sector(0, sec);
    auto q = sub::unpackQ(std::span<const uint8_t, 96>(sec.data() + 2352, 96));
    EXPECT_EQ(q.b[7], 0x01);
    EXPECT_EQ(q.b[8], 0x20) << "A0 PSEC is the disc type, not converted";
    // Sector 12 opens the third group, whose ADR 1 entry is A2.
    leadIn.sector(12, sec);
    q = sub::unpackQ(std::span<const uint8_t, 96>(sec.data() + 2352, 96));
    EXPECT_EQ((std::vector<uint8_t>{q.b[7], q.b[8], q.b[9]}), (std::vector<uint8_t>{0x12, 0x34, 0x56}));
    // Sector 3 is the first with an ADR 5 entry, B0.
    leadIn.sector(3, sec);
    q = sub::unpackQ(std::span<const uint8_t, 96>(sec.data() + 2352, 96));
    EXPECT_EQ((std::vector<uint8_t>{q.b[3], q.b[4], q.b[5]}), (std::vector<uint8_t>{0x15, 0x20, 0x25}));
    // The expected P time comes from freeSectors, not from the entry: 359849 + 152 = 360001 frames
    // is 80:00:01, while the TOC holds 79:59:74.
    const auto b0 = sub::qPosition(0, 1, 0, 0, 359849 + 152);
    EXPECT_EQ((std::vector<uint8_t>{q.b[7], q.b[8], q.b[9]}), (std::vector<uint8_t>{b0.b[7], b0.b[8], b0.b[9]}));
}

TEST(RawSectors, LeadInOfAnAudioSessionWithoutAdr5) {
    const auto full = toc();
    // Keeps the first five entries of 11 bytes and so drops B0 and C0.
    const std::vector<uint8_t> t(full.begin(), full.begin() + 5 * 11);
    raw::SessionLayout layout;
    layout.firstTrackFlags = kTrackAudio;
    layout.firstSession = false;
    layout.startAddress = 20000;
    layout.toc = t;
    layout.pw = false;
    const raw::LeadIn leadIn(layout);
    EXPECT_EQ(leadIn.count(), 4500);
    // A later session's lead-in starts at startAddress itself. No size was set, and the count is
    // then 4500, one minute.
    EXPECT_EQ(leadIn.firstLba(), 20000);
    // Filled with 0xFF so that the zeros found below must have been written by sector().
    std::vector<uint8_t> sec(2368, 0xFF);
    for (int32_t i = 0; i < 9; ++i) {
        leadIn.sector(i, sec);
        // Audio is not scrambled, so silence stays zero; scrambled zeros would not.
        EXPECT_TRUE(std::all_of(sec.begin(), sec.begin() + 2352, [](uint8_t b) { return b == 0; }));
        sub::QFrame q;
        std::memcpy(q.b.data(), sec.data() + 2352, 12);
        EXPECT_TRUE(q.crcOk());
        // Without ADR 5 entries there are no groups of six, and the point changes every three
        // sectors.
        EXPECT_EQ(q.b[2], (std::vector<uint8_t>{0xA0, 0xA1, 0xA2})[i / 3]) << i;
        EXPECT_EQ(sec[2367], 0);
    }
}

TEST(RawSectors, PregapSectorsCountDownAndCarryCatalogueAndIsrc) {
    struct Case {
        const char* name;
        uint32_t flags;
        SectorMode mode;  // Mode0 stands for audio silence here
    };
    const Case cases[] = {{"audio", kTrackAudio, SectorMode::Mode0}, {"mode 1", kTrackMode1, SectorMode::Mode1},
                          {"mode 2", kTrackMode2, SectorMode::Mode2Form2}};
    for (const auto& c : cases) {
        // Track 2 starts at 1000 with a pregap of 150, so sector j of the pregap lies at 850 + j.
        raw::TrackPlace t{c.flags, 2, 1000, 150, "USABC1234567"};
        std::vector<uint8_t> sec(2448);
        int catalogues = 0, isrcs = 0;
        for (int32_t j = 0; j < 150; ++j) {
            raw::pregapSector(t, "0123456789012", j, true, sec);
            const int32_t lba = 850 + j;
            if (c.flags & kTrackAudio) {
                EXPECT_TRUE(std::all_of(sec.begin(), sec.begin() + 2352, [](uint8_t b) { return b == 0; }));
            } else {
                EXPECT_EQ(checkScrambled(sec.data(), lba, c.mode), "") << c.name << j;
            }
            EXPECT_EQ(sec[2352] & 0x80, 0x80) << "P set in the pregap";
            const auto q = sub::unpackQ(std::span<const uint8_t, 96>(sec.data() + 2352, 96));
            ASSERT_TRUE(q.crcOk());
            // Counts down to 0 in the last sector before the track.
            const int rel = 149 - j;
            if (q.adr() == 2) {
                ++catalogues;
                EXPECT_EQ(rel % 60, 29);
            } else if (q.adr() == 3) {
                ++isrcs;
                EXPECT_EQ(rel % 60, 59);
            } else {
                EXPECT_EQ(qOf(q), qOf(sub::qPosition(sub::controlOf(c.flags), 2, 0, rel, lba + 150))) << j;
            }
        }
        // From 149 down to 0, rel % 60 is 29 at 149, 89 and 29, and 59 at 119 and 59: three
        // catalogue frames and two ISRC frames.
        EXPECT_EQ(catalogues, 3) << c.name;
        EXPECT_EQ(isrcs, 2) << c.name;
    }
}

TEST(RawSectors, LeadOut) {
    std::vector<uint8_t> sec(2448);
    raw::leadOutSector(kTrackMode1, 5000, 10, true, sec);
    EXPECT_EQ(checkScrambled(sec.data(), 5010, SectorMode::Mode0), "");
    const auto q = sub::unpackQ(std::span<const uint8_t, 96>(sec.data() + 2352, 96));
    // Sector 10 of a lead-out at 5000: relative time counts up from its start, and the absolute
    // time is 5010 + 150.
    EXPECT_EQ(qOf(q), qOf(sub::qPosition(4, 0xAA, 1, 10, 5160)));
    EXPECT_EQ(sec[2352 + 50] & 0x80, 0x80);
}

TEST(RawSectors, ProgramAreaKeepsGoodSectorsAndReencodesMisaddressedOnes) {
    // A fixed seed, so each run sees the same sectors.
    std::mt19937 rng(2);
    const raw::TrackPlace track{kTrackMode1, 1, 0, 150, {}};
    auto sourceSector = [&](int32_t lba) {
        std::vector<uint8_t> s(2448);
        for (int i = 0; i < 2352; ++i) s[i] = uint8_t(rng());  // the source's sub-channel is empty
        // Overwrites sync, header, EDC and ECC around the random user data and leaves the sector
        // unscrambled, as programSector gets it.
        ko::flow::cd::encodeSector(std::span<uint8_t, 2352>(s.data(), 2352), lba, SectorMode::Mode1);
        return s;
    };
    struct Case {
        const char* name;
        int32_t sourceLba;   // address the source sector was encoded for
        int damageAt;        // a byte changed after encoding, or -1
        bool keptBytes;      // main channel equal to the source after descrambling
    };
    // Byte 2065 lies in the EDC (2064 to 2067) and byte 15 is the mode byte, which the flipped bit
    // turns from 1 into 5. The header decides whether a sector is encoded again; the EDC does not.
    const Case cases[] = {{"own address", 20, -1, true},
                          {"other address", 9020, -1, false},
                          {"bad EDC but right header stays as it is", 20, 2065, true},
                          {"wrong mode byte", 20, 15, false}};
    for (const auto& c : cases) {
        auto s = sourceSector(c.sourceLba);
        if (c.damageAt >= 0) s[c.damageAt] ^= 0x04;
        // programSector works in place, so the reference is copied first, damage included.
        const auto source = s;
        raw::programSector(track, 20, true, s);
        // Descramble with the engine's scrambler to look at the main channel.
        auto plain = s;
        // Scrambling is an XOR with a fixed sequence, so a second pass undoes it.
        ko::flow::cd::scramble(std::span<uint8_t, 2352>(plain.data(), 2352));
        if (c.keptBytes) {
            EXPECT_EQ(0, std::memcmp(plain.data(), source.data(), 2352)) << c.name;
        } else {
            EXPECT_EQ(checkScrambled(s.data(), 20, SectorMode::Mode1), "") << c.name;
            EXPECT_EQ(0, std::memcmp(plain.data() + 16, source.data() + 16, 2048)) << c.name << ": user data kept";
        }
        const auto q = sub::unpackQ(std::span<const uint8_t, 96>(s.data() + 2352, 96));
        EXPECT_EQ(qOf(q), qOf(sub::qPosition(4, 1, 1, 20, 170))) << c.name;
        // 0xBF masks out bit 6, the Q bit. The rest must be zero, P too, since this is sector 20
        // of the track.
        for (int i = 0; i < 96; ++i) ASSERT_EQ(s[2352 + i] & 0xBF, 0) << "R-W cleared, P only on the first sector";
    }
}

TEST(RawSectors, ProgramAreaKeepsPwBlocksOfAdr8AndAbove) {
    const raw::TrackPlace track{kTrackAudio, 1, 0, 0, {}};
    std::vector<uint8_t> s(2448, 0);
    sub::QFrame q;
    // ADR 9 with control 0; seal() then gives the frame a valid CRC.
    q.b[0] = 0x09;
    q.seal();
    sub::packPw(q, false, std::vector<uint8_t>(96, 0x15), std::span<uint8_t, 96>(s.data() + 2352, 96));
    const auto before = s;
    raw::programSector(track, 5, true, s);
    // The track is audio, so nothing is scrambled and the whole sector can be compared.
    EXPECT_EQ(s, before);
}

TEST(RawSectors, ProgramAreaQOfPqBlocksReplacesOnlyPositionFrames) {
    const raw::TrackPlace track{kTrackAudio, 3, 1000, 0, {}};
    std::vector<uint8_t> s(2368, 0x11);
    // A valid frame for the sector's own address, 1000 + 150.
    const auto isrc = sub::qIsrc(0, "USABC1234567", 1150);
    std::memcpy(s.data() + 2352, isrc.b.data(), 12);
    raw::programSector(track, 0, false, s);
    EXPECT_EQ(0, std::memcmp(s.data() + 2352, isrc.b.data(), 12)) << "ISRC frame of the source stays";
    EXPECT_TRUE(std::all_of(s.begin(), s.begin() + 2352, [](uint8_t b) { return b == 0x11; })) << "audio untouched";

    // A position frame of another track and time, which must give way to track 3, relative 0,
    // absolute 1150.
    const auto pos = sub::qPosition(0, 9, 1, 1, 1);
    std::memcpy(s.data() + 2352, pos.b.data(), 12);
    raw::programSector(track, 0, false, s);
    EXPECT_EQ(qOf([&] {
                  sub::QFrame q;
                  std::memcpy(q.b.data(), s.data() + 2352, 12);
                  return q;
              }()),
              qOf(sub::qPosition(0, 3, 1, 0, 1150)));
    EXPECT_EQ(s[2367], 0x80) << "P on the track's first sector";
}

}  // namespace
