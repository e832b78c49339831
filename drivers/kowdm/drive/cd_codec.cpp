/*
 * Turns user data into complete CD sectors and builds, checks and packs the 12-byte Q frames of
 * the sub-channel. Lookup tables made on first use serve the checksum, parity and scrambling
 * routines. In encodeSector the order matters: the header and EDC come first, then P parity, then
 * Q parity, which also covers P. Scrambling is a separate step for the caller, after encoding. The
 * Q builders fill their data bytes and finish with seal, since a later change would make the CRC
 * wrong.
 */
#include "cd_codec.h"

#include <array>
#include <cstring>

namespace kowdm::cd {

// LBA -150 gives frame 0, or 00:00:00, while -151 gives frame 449,999, or 99:59:74.
Msf lbaToMsf(int32_t lba) {
    int32_t frames = lba >= -150 ? lba + 150 : lba + 450150;
    return framesToMsf(frames);
}

// Minutes from 90 up are taken as lead-in and give negative addresses: 90:00:00 is 405,000 frames
// and becomes -45,150. A program address that late therefore does not survive a round trip through
// lbaToMsf.
int32_t msfToLba(int m, int s, int f) {
    int32_t frames = (m * 60 + s) * kFramesPerSecond + f;
    return m >= 90 ? frames - 450150 : frames - 150;
}

namespace {

struct Tables {
    std::array<uint32_t, 256> edc{};
    std::array<uint8_t, 256> gfMul2{};   // x * alpha
    std::array<uint8_t, 256> gfDiv3{};   // inverse of (x * (alpha + 1))
    std::array<uint8_t, 2340> scrambler{};
    std::array<uint16_t, 256> crc16{};
    Tables() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i;
            // The EDC works least significant bit first, so the polynomial is in reflected form
            // and the register shifts right.
            for (int k = 0; k < 8; ++k) r = (r >> 1) ^ ((r & 1) ? 0xD8018001u : 0u);
            edc[i] = r;
            // Doubling in GF(2^8): a carry out of bit 7 is folded back with 0x11D, so 0x80 becomes
            // 0x1D.
            uint8_t twice = static_cast<uint8_t>((i << 1) ^ ((i & 0x80) ? 0x11D : 0));
            gfMul2[i] = twice;
            // Filled by result, not by argument: i ^ twice is i times 3, and that slot stores i.
            // For i = 1 the slot is 3. Multiplying by 3 is a permutation of the field, so no slot
            // is left unset.
            gfDiv3[static_cast<uint8_t>(i ^ twice)] = static_cast<uint8_t>(i);
            uint16_t c = static_cast<uint16_t>(i << 8);
            for (int k = 0; k < 8; ++k) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : (c << 1));
            crc16[i] = c;
        }
        // A 15-bit shift register seeded with 1. Bit 0 is the output, and bits 0 and 1 are
        // combined and fed back at bit 14; the sequence starts 0x01, 0x80.
        uint16_t reg = 1;
        for (auto& byte : scrambler) {
            uint8_t v = 0;
            for (int bit = 0; bit < 8; ++bit) {
                v = static_cast<uint8_t>(v | ((reg & 1) << bit));
                uint16_t fb = (reg ^ (reg >> 1)) & 1;
                reg = static_cast<uint16_t>((reg >> 1) | (fb << 14));
            }
            byte = v;
        }
    }
};

// A function-local static is built once, on the first call, even when several threads arrive
// together.
const Tables& tables() {
    static const Tables t;
    return t;
}

// One RSPC parity pass (P: 86 codewords of 24 symbols; Q: 52 of 43) over the
// 2340 bytes that start with the header, writing two parity symbols per codeword.
void rspc(uint8_t* base, uint32_t majorCount, uint32_t minorCount, uint32_t majorMult, uint32_t minorInc,
          uint8_t* parity) {
    const auto& t = tables();
    const uint32_t size = majorCount * minorCount;
    for (uint32_t major = 0; major < majorCount; ++major) {
        // Even and odd codewords start on neighbouring bytes, which keeps the two bytes of each
        // 16-bit word in separate codes. In the Q pass codeword 3 starts at 86 + 1 = 87.
        uint32_t index = (major >> 1) * majorMult + (major & 1);
        uint8_t a = 0, b = 0;
        for (uint32_t minor = 0; minor < minorCount; ++minor) {
            uint8_t v = base[index];
            index += minorInc;
            // Q runs diagonally and wraps within its 52 * 43 = 2236 bytes; one subtraction is
            // enough because the step is smaller than that. P reaches 2063 at most and so reads no
            // wrapped index.
            if (index >= size) index -= size;
            a ^= v;
            b ^= v;
            a = t.gfMul2[a];
        }
        // Solves the two check equations for the first parity symbol; the second is then whatever
        // brings the plain XOR of the codeword to zero.
        a = t.gfDiv3[t.gfMul2[a] ^ b];
        parity[major] = a;
        parity[major + majorCount] = a ^ b;
    }
}

void putEdc(uint8_t* at, uint32_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
    at[2] = static_cast<uint8_t>(v >> 16);
    at[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

uint32_t edc(std::span<const uint8_t> data) {
    const auto& t = tables();
    uint32_t r = 0;
    for (uint8_t b : data) r = t.edc[(r ^ b) & 0xFF] ^ (r >> 8);
    return r;
}

uint16_t crc16(std::span<const uint8_t> data) {
    const auto& t = tables();
    uint16_t c = 0;
    for (uint8_t b : data) c = static_cast<uint16_t>((c << 8) ^ t.crc16[((c >> 8) ^ b) & 0xFF]);
    return c;
}

std::span<const uint8_t> scramblerTable() { return tables().scrambler; }

void scramble(std::span<uint8_t, kSectorSize> sector) {
    const auto& s = tables().scrambler;
    // XOR makes this its own inverse, so a second call restores the sector. The 12 sync bytes are
    // skipped.
    for (size_t i = 0; i < s.size(); ++i) sector[12 + i] ^= s[i];
}

SectorMode mode2FormOf(std::span<const uint8_t> subheader) {
    if (subheader.size() < 3) return SectorMode::Mode2Form1;
    return (subheader[2] & 0x20) ? SectorMode::Mode2Form2 : SectorMode::Mode2Form1;
}

void encodeSector(std::span<uint8_t, kSectorSize> s, int32_t lba, SectorMode mode) {
    if (mode == SectorMode::Audio) return;
    uint8_t* p = s.data();
    p[0] = 0;
    std::memset(p + 1, 0xFF, 10);
    p[11] = 0;
    Msf msf = lbaToMsf(lba);
    p[12] = toBcd(msf.m);
    p[13] = toBcd(msf.s);
    p[14] = toBcd(msf.f);
    switch (mode) {
    case SectorMode::Mode0:
        p[15] = 0;
        std::memset(p + 16, 0, kSectorSize - 16);
        break;
    case SectorMode::Mode1:
        p[15] = 1;
        // The Mode 1 EDC covers sync, header and user data, so those must be in place by now.
        putEdc(p + 2064, edc({p, 2064}));
        std::memset(p + 2068, 0, 8);
        rspc(p + 12, 86, 24, 2, 86, p + 2076);
        // The Q pass reads 2236 bytes from offset 12, up to 2247, and so includes the P parity
        // just written.
        rspc(p + 12, 52, 43, 86, 88, p + 2248);
        break;
    case SectorMode::Mode2Form1: {
        p[15] = 2;
        // In Mode 2 the EDC starts at the subheader and leaves out the sync and header.
        putEdc(p + 2072, edc({p + 16, 2056}));
        uint8_t header[4];
        std::memcpy(header, p + 12, 4);
        // Form 1 parity is computed with a zero header, which makes it independent of the sector
        // address. The real header is put back afterwards.
        std::memset(p + 12, 0, 4);
        rspc(p + 12, 86, 24, 2, 86, p + 2076);
        rspc(p + 12, 52, 43, 86, 88, p + 2248);
        std::memcpy(p + 12, header, 4);
        break;
    }
    case SectorMode::Mode2Form2:
        p[15] = 2;
        putEdc(p + 2348, edc({p + 16, 2332}));
        break;
    case SectorMode::Mode2Formless:
        p[15] = 2;
        break;
    case SectorMode::Audio:
        break;
    }
}

void QFrame::seal() {
    uint16_t c = static_cast<uint16_t>(~crc16({b, 10}));
    b[10] = static_cast<uint8_t>(c >> 8);
    b[11] = static_cast<uint8_t>(c);
}

// An all-zero frame fails, because the complemented CRC of ten zero bytes is 0xFFFF.
bool QFrame::crcOk() const {
    uint16_t c = static_cast<uint16_t>(~crc16({b, 10}));
    return b[10] == static_cast<uint8_t>(c >> 8) && b[11] == static_cast<uint8_t>(c);
}

QFrame qPosition(uint8_t control, int track, int index, int32_t relFrames, int32_t lba) {
    QFrame q;
    q.b[0] = static_cast<uint8_t>((control << 4) | 1);
    q.b[1] = track == 0xAA ? 0xAA : toBcd(track);
    q.b[2] = toBcd(index);
    // A pregap counts down towards the track start, so a negative relative position is stored as
    // its magnitude.
    Msf rel = framesToMsf(relFrames < 0 ? -relFrames : relFrames);
    q.b[3] = toBcd(rel.m);
    q.b[4] = toBcd(rel.s);
    q.b[5] = toBcd(rel.f);
    Msf abs = lbaToMsf(lba);
    q.b[7] = toBcd(abs.m);
    q.b[8] = toBcd(abs.s);
    q.b[9] = toBcd(abs.f);
    q.seal();
    return q;
}

QFrame qCatalogue(uint8_t control, const std::string& mcn, int32_t lba) {
    QFrame q;
    q.b[0] = static_cast<uint8_t>((control << 4) | 2);
    // Two digits to a byte, high nibble first; the thirteenth lands in the high nibble of byte 7
    // and the low one stays zero.
    for (size_t i = 0; i < 13 && i < mcn.size(); ++i) {
        uint8_t d = static_cast<uint8_t>(mcn[i] - '0');
        q.b[1 + i / 2] = static_cast<uint8_t>(q.b[1 + i / 2] | ((i % 2 == 0) ? d << 4 : d));
    }
    // Bytes 7 and 8 cannot hold the absolute time here, so just its frame number is given.
    q.b[9] = toBcd(lbaToMsf(lba).f);
    q.seal();
    return q;
}

// Reads twelve characters without checking the length, so the caller must have passed the string
// through isrcValid.
QFrame qIsrc(uint8_t control, const std::string& isrc, int32_t lba) {
    QFrame q;
    q.b[0] = static_cast<uint8_t>((control << 4) | 3);
    uint64_t bits = 0;
    // Maps to six bits: '0' becomes 0 and 'A' becomes 17.
    for (int i = 0; i < 5; ++i) bits = (bits << 6) | ((static_cast<uint8_t>(isrc[i]) + 16) & 0x3F);
    bits <<= 2;  // 30 bits of characters, two zero bits
    q.b[1] = static_cast<uint8_t>(bits >> 24);
    q.b[2] = static_cast<uint8_t>(bits >> 16);
    q.b[3] = static_cast<uint8_t>(bits >> 8);
    q.b[4] = static_cast<uint8_t>(bits);
    for (int i = 0; i < 7; ++i) {
        uint8_t d = static_cast<uint8_t>(isrc[5 + i] - '0');
        q.b[5 + i / 2] = static_cast<uint8_t>(q.b[5 + i / 2] | ((i % 2 == 0) ? d << 4 : d));
    }
    q.b[9] = toBcd(lbaToMsf(lba).f);
    q.seal();
    return q;
}

void packPw(const QFrame& q, bool p, std::span<const uint8_t> rw, std::span<uint8_t, kPwSize> out) {
    for (int i = 0; i < kPwSize; ++i) {
        // An rw span of another size than 96 counts as empty and leaves R to W zero.
        uint8_t v = rw.size() == kPwSize ? static_cast<uint8_t>(rw[i] & 0x3F) : 0;
        if (p) v |= 0x80;
        if (q.b[i / 8] & (0x80 >> (i % 8))) v |= 0x40;
        out[i] = v;
    }
}

// The CRC bytes are copied without a check; crcOk tells whether the frame can be used.
QFrame unpackQ(std::span<const uint8_t, kPwSize> pw) {
    QFrame q;
    for (int i = 0; i < kPwSize; ++i)
        if (pw[i] & 0x40) q.b[i / 8] = static_cast<uint8_t>(q.b[i / 8] | (0x80 >> (i % 8)));
    return q;
}

bool isrcValid(const std::string& isrc) {
    if (isrc.size() != 12) return false;
    for (int i = 0; i < 5; ++i) {
        char c = isrc[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
    }
    for (int i = 5; i < 12; ++i)
        if (isrc[i] < '0' || isrc[i] > '9') return false;
    return true;
}

bool mcnValid(const std::string& mcn) {
    if (mcn.size() != 13) return false;
    for (char c : mcn)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace kowdm::cd
