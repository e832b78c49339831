/*
 * Checks the CD sector and subchannel codec against known values and against arithmetic done here
 * independently. Encoded sectors go through checkParity, which gathers each P and Q codeword and
 * has codewordOk compute its syndromes with gfMul, so the encoder is not tested with its own
 * tables. Q frames are packed, unpacked and compared byte by byte.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cd_codec.h"

namespace kowdm::cd {
namespace {

// GF(2^8) with x^8 + x^4 + x^3 + x^2 + 1, as the CD parity uses.
uint8_t gfMul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        // 0x1D is the polynomial without its x^8 term, folded in when the top bit is shifted out:
        // 0x80 times 2 gives 0x1D.
        a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1D : 0));
        b >>= 1;
    }
    return r;
}

// A codeword c0..c(n-1) of the RSPC code has both syndromes zero:
// sum c_i = 0 and sum c_i * alpha^(n-1-i) = 0.
bool codewordOk(const std::vector<uint8_t>& c) {
    uint8_t s0 = 0, s1 = 0;
    for (uint8_t v : c) {
        s0 ^= v;
        // Horner's scheme: each step multiplies the earlier bytes by alpha once more, so the last
        // byte keeps weight 1.
        s1 = static_cast<uint8_t>(gfMul(s1, 2) ^ v);
    }
    return s0 == 0 && s1 == 0;
}

// P runs down 86 columns, 24 data rows plus 2 parity rows. Q runs diagonally over those 26 * 86 =
// 2236 bytes, P parity included, so P must be encoded before Q.
void checkParity(const uint8_t* sector) {
    const uint8_t* b = sector + 12;  // the parity covers header onwards
    for (int col = 0; col < 86; ++col) {
        std::vector<uint8_t> c;
        for (int row = 0; row < 26; ++row) c.push_back(b[col + 86 * row]);
        ASSERT_TRUE(codewordOk(c)) << "P codeword " << col;
    }
    for (int j = 0; j < 52; ++j) {
        std::vector<uint8_t> c;
        int index = (j >> 1) * 86 + (j & 1);
        for (int i = 0; i < 43; ++i) {
            c.push_back(b[index]);
            // 88 is one row down and two bytes along, wrapping at the end of the P area.
            index = (index + 88) % 2236;
        }
        c.push_back(b[2236 + j]);
        c.push_back(b[2236 + 52 + j]);
        ASSERT_TRUE(codewordOk(c)) << "Q codeword " << j;
    }
}

TEST(CdCodec, ChecksumsMatchTheirCatalogueCheckValues) {
    const std::string s = "123456789";
    std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    EXPECT_EQ(edc(b), 0x6EC2EDC4u);  // CRC-32/CD-ROM-EDC
    EXPECT_EQ(crc16(b), 0x31C3u);    // CRC-16 x^16+x^12+x^5+1, initial 0
}

TEST(CdCodec, ScramblerSequenceStartsAsTheStandardGivesIt) {
    const uint8_t expect[] = {0x01, 0x80, 0x00, 0x60, 0x00, 0x28, 0x00, 0x1E, 0x80, 0x08, 0x60, 0x06, 0xA8, 0x02};
    auto t = scramblerTable();
    // 2352 bytes less the 12 of the sync pattern, which is not scrambled.
    ASSERT_EQ(t.size(), 2340u);
    EXPECT_EQ(std::memcmp(t.data(), expect, sizeof expect), 0);
}

TEST(CdCodec, Mode1SectorCarriesSyncHeaderEdcAndValidParity) {
    uint8_t s[2352] = {};
    for (int i = 0; i < 2048; ++i) s[16 + i] = static_cast<uint8_t>(i * 7 + 3);
    encodeSector(std::span<uint8_t, 2352>(s, 2352), 16, SectorMode::Mode1);
    const uint8_t sync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    EXPECT_EQ(std::memcmp(s, sync, 12), 0);
    EXPECT_EQ(s[12], 0x00);  // LBA 16 = 00:02:16
    EXPECT_EQ(s[13], 0x02);
    EXPECT_EQ(s[14], 0x16);
    EXPECT_EQ(s[15], 0x01);
    // Mode 1 covers sync, header and data: 12 + 4 + 2048 = 2064 bytes, stored low byte first.
    uint32_t e = edc({s, 2064});
    EXPECT_EQ(s[2064] | s[2065] << 8 | s[2066] << 16 | uint32_t(s[2067]) << 24, e);
    checkParity(s);
}

TEST(CdCodec, Mode2Form1ParityIsComputedWithAZeroHeader) {
    uint8_t s[2352] = {};
    const uint8_t sub[8] = {1, 0, 0x08, 0, 1, 0, 0x08, 0};
    std::memcpy(s + 16, sub, 8);
    for (int i = 0; i < 2048; ++i) s[24 + i] = static_cast<uint8_t>(i);
    encodeSector(std::span<uint8_t, 2352>(s, 2352), 1000, SectorMode::Mode2Form1);
    EXPECT_EQ(s[15], 2);
    // Here the sum starts at the subheader, 8 + 2048 bytes, leaving the header out.
    uint32_t e = edc({s + 16, 2056});
    EXPECT_EQ(s[2072] | s[2073] << 8 | s[2074] << 16 | uint32_t(s[2075]) << 24, e);
    uint8_t copy[2352];
    std::memcpy(copy, s, sizeof copy);
    // The sector keeps its real header; the copy blanks it because the parity was computed that
    // way.
    std::memset(copy + 12, 0, 4);
    checkParity(copy);
}

TEST(CdCodec, QFramesCarryBcdTimesAndAValidCrcThroughPw) {
    // Absolute time adds 150 frames to the address: 4350 + 150 = 4500, one minute.
    QFrame q = qPosition(0x0, 3, 1, 75 * 61 + 5, 4500 - 150);
    EXPECT_TRUE(q.crcOk());
    EXPECT_EQ(q.b[0], 0x01);
    EXPECT_EQ(q.b[1], 0x03);
    EXPECT_EQ(q.b[3], 0x01);  // 01:01:05 relative
    EXPECT_EQ(q.b[4], 0x01);
    EXPECT_EQ(q.b[5], 0x05);
    EXPECT_EQ(q.b[7], 0x01);  // 01:00:00 absolute
    uint8_t pw[96];
    packPw(q, true, {}, std::span<uint8_t, 96>(pw, 96));
    EXPECT_EQ(pw[0] & 0x80, 0x80);
    QFrame back = unpackQ(std::span<const uint8_t, 96>(pw, 96));
    EXPECT_EQ(std::memcmp(back.b, q.b, 12), 0);

    QFrame isrc = qIsrc(0, "USABC0400001", 0);
    EXPECT_TRUE(isrc.crcOk());
    // U=0x25 S=0x23: the six-bit characters start 100101 100011 ...
    EXPECT_EQ(isrc.b[1], 0x96);
    EXPECT_EQ(isrc.b[5], 0x04);  // year 04 in BCD
    QFrame mcn = qCatalogue(0, "0123456789012", 0);
    EXPECT_EQ(mcn.b[0] & 0x0F, 2);
    EXPECT_EQ(mcn.b[1], 0x01);
    // Thirteen digits fill six and a half bytes, so the last digit, 2, sits in the high nibble.
    EXPECT_EQ(mcn.b[7], 0x20);
}

TEST(CdCodec, AddressesOfTheLeadInWrapAroundHundredMinutes) {
    EXPECT_EQ(msfToLba(0, 2, 0), 0);
    // 97:26:66 is frame 438516; less 150 and the 450000 frames of a hundred minutes, that is
    // -11634.
    EXPECT_EQ(msfToLba(97, 26, 66), -11634);
    Msf m = lbaToMsf(-11634);
    EXPECT_EQ(m.m, 97);
    EXPECT_EQ(m.s, 26);
    EXPECT_EQ(m.f, 66);
    EXPECT_EQ(msfToLba(79, 59, 74), 359849);
}

}  // namespace
}  // namespace kowdm::cd
