// The engine's sector encoder against two judges: a checker written here from
// the code's definition (bit-serial EDC, parity checked by syndromes over
// GF(2^8) with log tables), and the device service's own encoder, an
// independent implementation the encoded sectors must equal byte for byte.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cd_codec.h"
#include "flow/cd_encoder.h"
#include "sector_checker.h"

namespace {

using ko::flow::cd::SectorMode;
using checker::Bytes;
using checker::check;
using checker::bitEdc;

Bytes randomUserData(std::mt19937& rng, SectorMode mode) {
    Bytes s{};
    // The header and parity areas are filled with noise as well, so an encoder that forgets to
    // write one of them is found out.
    for (auto& b : s) b = uint8_t(rng());
    if (mode == SectorMode::Mode2Form1 || mode == SectorMode::Mode2Form2) {
        // Bit 0x20 of the submode selects form 2, and 0x08 marks form 1 data. The generic Mode2
        // encoding reads the form from here.
        const uint8_t submode = mode == SectorMode::Mode2Form2 ? 0x20 : 0x08;
        s[18] = s[22] = submode;  // both subheader copies agree
    }
    return s;
}

kowdm::cd::SectorMode judgeMode(SectorMode m) {
    switch (m) {
        case SectorMode::Mode1: return kowdm::cd::SectorMode::Mode1;
        case SectorMode::Mode2Form1: return kowdm::cd::SectorMode::Mode2Form1;
        case SectorMode::Mode2Form2: return kowdm::cd::SectorMode::Mode2Form2;
        // Mode 0 and the generic Mode2 both end up here. The comparison below does not call this
        // for mode 0, and its table has no generic Mode2 entry.
        default: return kowdm::cd::SectorMode::Mode0;
    }
}

struct ModeCase {
    const char* name;
    SectorMode mode;
};
const ModeCase kModes[] = {{"mode1", SectorMode::Mode1},
                           {"mode2form1", SectorMode::Mode2Form1},
                           {"mode2form2", SectorMode::Mode2Form2},
                           {"mode0", SectorMode::Mode0}};

TEST(CdEncoder, RandomSectorsPassTheCheckerAndEqualTheDeviceServicesEncoding) {
    std::mt19937 rng(7);
    // -150 gives the address 00:00:00, the lowest one. 359849 + 150 = 359999 gives 79:59:74.
    const int32_t lbas[] = {-150, 0, 1, 16, 4499, 100000, 359849};
    for (const auto& c : kModes) {
        for (int32_t lba : lbas) {
            for (int rep = 0; rep < 3; ++rep) {
                Bytes s = randomUserData(rng, c.mode);
                // Copied before encoding, because encodeSector works in place and both encoders
                // must start from the same bytes.
                Bytes judge = s;
                ko::flow::cd::encodeSector(s, lba, c.mode);
                EXPECT_EQ(check(s, lba, c.mode), "") << c.name << " at " << lba;
                // Mode 0 sectors are judged by the checker alone.
                if (c.mode != SectorMode::Mode0) {
                    kowdm::cd::encodeSector(judge, lba, judgeMode(c.mode));
                    EXPECT_EQ(0, std::memcmp(s.data(), judge.data(), s.size())) << c.name << " at " << lba;
                }
            }
        }
    }
}

TEST(CdEncoder, Mode2TakesItsFormFromTheSubheader) {
    std::mt19937 rng(3);
    for (SectorMode form : {SectorMode::Mode2Form1, SectorMode::Mode2Form2}) {
        Bytes s = randomUserData(rng, form);
        // The encoder is told just Mode2, while the checker is given the exact form, so a wrong
        // choice of form fails.
        ko::flow::cd::encodeSector(s, 500, SectorMode::Mode2);
        EXPECT_EQ(check(s, 500, form), "");
    }
}

// The checker itself must see the faults an encoder could make.
TEST(CdEncoder, CheckerRejectsDamagedSectors) {
    std::mt19937 rng(11);
    struct Damage {
        const char* name;
        SectorMode mode;
        int at;
    };
    // The offsets pick one byte from each area of a sector: sync at 0 to 11, address at 12 to 14,
    // and in mode 1 the EDC at 2064 to 2067, P parity from 2076 and Q parity from 2248.
    const Damage cases[] = {{"sync", SectorMode::Mode1, 5},        {"address", SectorMode::Mode1, 14},
                            {"user data", SectorMode::Mode1, 1000}, {"edc", SectorMode::Mode1, 2065},
                            {"p parity", SectorMode::Mode1, 2100},  {"q parity", SectorMode::Mode1, 2300},
                            {"form1 data", SectorMode::Mode2Form1, 30}, {"form2 data", SectorMode::Mode2Form2, 2000}};
    for (const auto& d : cases) {
        Bytes s = randomUserData(rng, d.mode);
        ko::flow::cd::encodeSector(s, 77, d.mode);
        // The sector must pass before the damage, or the rejection below would prove nothing.
        ASSERT_EQ(check(s, 77, d.mode), "") << d.name;
        // Flips a single bit, the smallest fault there is.
        s[d.at] ^= 0x10;
        EXPECT_NE(check(s, 77, d.mode), "") << d.name;
    }
}

TEST(CdEncoder, EdcMatchesTheBitSerialDefinitionAtEveryLength) {
    std::mt19937 rng(5);
    std::vector<uint8_t> data(64);
    for (auto& b : data) b = uint8_t(rng());
    // Starts at 0 so that empty input is compared as well.
    for (size_t n = 0; n <= data.size(); ++n)
        EXPECT_EQ(ko::flow::cd::edc({data.data(), n}), bitEdc(data.data(), n)) << n;
}

TEST(CdEncoder, ScramblerIsTheStandardSequenceAndItsOwnInverse) {
    const auto seq = ko::flow::cd::scramblerSequence();
    const auto judge = kowdm::cd::scramblerTable();
    // A sector has 2352 bytes, and the 12 sync bytes are not scrambled.
    ASSERT_EQ(seq.size(), 2340u);
    ASSERT_EQ(judge.size(), seq.size());
    EXPECT_EQ(0, std::memcmp(seq.data(), judge.data(), seq.size()));
    EXPECT_EQ(seq[0], 0x01);
    EXPECT_EQ(seq[1], 0x80);
    EXPECT_EQ(seq[3], 0x60);

    std::mt19937 rng(9);
    Bytes s = randomUserData(rng, SectorMode::Mode1);
    const Bytes original = s;
    ko::flow::cd::scramble(s);
    EXPECT_EQ(0, std::memcmp(s.data(), original.data(), 12)) << "the sync stays clear";
    EXPECT_NE(0, std::memcmp(s.data() + 12, original.data() + 12, 2340));
    // Scrambling is an XOR with a fixed sequence, so a second pass restores the sector.
    ko::flow::cd::scramble(s);
    EXPECT_EQ(s, original);
}

TEST(CdEncoder, AddressesAndLeadInTimes) {
    struct Case {
        int32_t frames;
        int m, s, f;
    };
    // Plain frame counts with no 150 added. Negative values wrap at 100 minutes, 450000 frames, as
    // lead-in times do: -1 becomes 449999, or 99:59:74, and -4500 becomes 445500, or 99:00:00.
    const Case cases[] = {{0, 0, 0, 0}, {150, 0, 2, 0}, {4499, 0, 59, 74}, {449999, 99, 59, 74}, {-1, 99, 59, 74},
                          {-4500, 99, 0, 0}};
    for (const auto& c : cases) {
        const auto t = ko::flow::cd::framesToMsf(c.frames);
        EXPECT_EQ(t.m, c.m) << c.frames;
        EXPECT_EQ(t.s, c.s) << c.frames;
        EXPECT_EQ(t.f, c.f) << c.frames;
    }
}

}  // namespace
