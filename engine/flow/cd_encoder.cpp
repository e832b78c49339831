// CD sector encoding. The parity is the Reed-Solomon product code over
// GF(2^8) with the field polynomial x^8+x^4+x^3+x^2+1: P codewords are the 86
// byte columns of the 24 rows of 86 bytes from offset 12, Q codewords the 52
// diagonals through those rows plus the P parity. Each codeword is evaluated
// in Horner form (a = (a ^ d) * alpha, b ^= d) and finished with one
// division by (1 + alpha); running that over many codewords side by side as
// byte vectors is what makes the encoder fast enough for raw copies.
#include "flow/cd_encoder.h"

#include <array>
#include <bit>
#include <cstring>

#include "frame/engine.h"

namespace ko::flow::cd {
namespace {

constexpr int kHeaderAt = 12;
constexpr int kParityBase = 12;     // first byte the parity covers
constexpr int kPRows = 24, kPCols = 86;
constexpr int kPParityAt = 2076;    // 12 + 24 * 86
constexpr int kQDiagonals = 52, kQLength = 43;
constexpr int kQParityAt = 2248;    // 12 + 26 * 86
constexpr int kQSpan = 26 * 86;     // bytes the diagonals wrap around in

using V16 = uint8_t __attribute__((vector_size(16)));
using S16 = int8_t __attribute__((vector_size(16)));

inline V16 load16(const uint8_t* p) {
    V16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store16(uint8_t* p, V16 v) { std::memcpy(p, &v, sizeof v); }

// Multiplication by alpha in every lane.
inline V16 timesAlpha(V16 v) {
    const V16 carry = reinterpret_cast<V16>(reinterpret_cast<S16>(v) < 0);
    return (v + v) ^ (carry & uint8_t(0x1D));
}

constexpr uint8_t timesAlphaByte(uint8_t v) { return uint8_t((v << 1) ^ ((v & 0x80) ? 0x1D : 0)); }

// x -> x / (1 + alpha), the last step of each codeword.
constexpr std::array<uint8_t, 256> buildDivide() {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[uint8_t(i ^ timesAlphaByte(uint8_t(i)))] = uint8_t(i);
    return t;
}
constexpr std::array<uint8_t, 256> kDivide = buildDivide();

constexpr std::array<uint8_t, 2340> buildScrambler() {
    std::array<uint8_t, 2340> t{};
    uint32_t reg = 1;  // x^15 + x + 1, the register preset to 1
    for (auto& byte : t) {
        uint8_t v = 0;
        for (int bit = 0; bit < 8; ++bit) {
            v = uint8_t(v | (reg & 1) << bit);
            const uint32_t feedback = (reg ^ (reg >> 1)) & 1;
            reg = (reg >> 1) | (feedback << 14);
        }
        byte = v;
    }
    return t;
}
constexpr std::array<uint8_t, 2340> kScrambler = buildScrambler();

// Sixteen tables of the EDC CRC, derived from the engine's single table, so
// the EDC takes sixteen bytes per step.
struct EdcSlices {
    uint32_t t[16][256];
    EdcSlices() {
        const uint32_t* base = frame::edcTable();
        for (int i = 0; i < 256; ++i) t[0][i] = base[i];
        for (int k = 1; k < 16; ++k)
            for (int i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
};
const EdcSlices& edcSlices() {
    static const EdcSlices slices;
    return slices;
}

inline uint32_t loadLe32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

void finish(V16 a, V16 b, uint8_t* first, uint8_t* second, int lanes) {
    alignas(16) uint8_t av[16], bv[16];
    store16(av, timesAlpha(a));
    store16(bv, b);
    for (int i = 0; i < lanes; ++i) {
        const uint8_t p = kDivide[uint8_t(av[i] ^ bv[i])];
        first[i] = p;
        second[i] = uint8_t(p ^ bv[i]);
    }
}

// P: column c of the 24 rows, rows are contiguous, so 16 columns go per vector.
void parityP(uint8_t* s) {
    const uint8_t* base = s + kParityBase;
    for (int c = 0; c < kPCols; c += 16) {
        V16 a{}, b{};
        for (int r = 0; r < kPRows; ++r) {
            // The last vector reads past column 85 into the next row or the
            // parity area; those lanes are dropped by finish().
            const V16 d = load16(base + r * kPCols + c);
            a = timesAlpha(a ^ d);
            b ^= d;
        }
        const int lanes = kPCols - c < 16 ? kPCols - c : 16;
        finish(a, b, s + kPParityAt + c, s + kPParityAt + kPCols + c, lanes);
    }
}

// Q: element m of diagonal pair n (bytes 2n, 2n+1 of a lane vector) is the
// word at (86 n + 88 m) mod 2236 of the covered area. The words are gathered
// straight into vector registers (through memory the narrow stores would stall
// the wide loads), so that all 52 diagonals advance together.
using W8 = uint16_t __attribute__((vector_size(16)));

struct QOffsets {
    uint16_t at[kQLength][32];
    QOffsets() {
        for (int m = 0; m < kQLength; ++m)
            for (int n = 0; n < 32; ++n)
                at[m][n] = uint16_t(n < kQDiagonals / 2 ? (86 * n + 88 * m) % kQSpan : 0);
    }
};
const QOffsets kQOffsets;

inline uint16_t word(const uint8_t* p) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    return w;
}

inline V16 gather8(const uint8_t* base, const uint16_t* at) {
    const W8 w = {word(base + at[0]), word(base + at[1]), word(base + at[2]), word(base + at[3]),
                  word(base + at[4]), word(base + at[5]), word(base + at[6]), word(base + at[7])};
    return reinterpret_cast<V16>(w);
}

void parityQ(uint8_t* s) {
    const uint8_t* base = s + kParityBase;
    V16 a0{}, a1{}, a2{}, a3{}, b0{}, b1{}, b2{}, b3{};
    for (int m = 0; m < kQLength; ++m) {
        const uint16_t* at = kQOffsets.at[m];
        const V16 d0 = gather8(base, at), d1 = gather8(base, at + 8), d2 = gather8(base, at + 16);
        const W8 w3 = {word(base + at[24]), word(base + at[25]), 0, 0, 0, 0, 0, 0};
        const V16 d3 = reinterpret_cast<V16>(w3);
        a0 = timesAlpha(a0 ^ d0);
        a1 = timesAlpha(a1 ^ d1);
        a2 = timesAlpha(a2 ^ d2);
        a3 = timesAlpha(a3 ^ d3);
        b0 ^= d0;
        b1 ^= d1;
        b2 ^= d2;
        b3 ^= d3;
    }
    uint8_t* q = s + kQParityAt;
    finish(a0, b0, q, q + kQDiagonals, 16);
    finish(a1, b1, q + 16, q + kQDiagonals + 16, 16);
    finish(a2, b2, q + 32, q + kQDiagonals + 32, 16);
    finish(a3, b3, q + 48, q + kQDiagonals + 48, kQDiagonals - 48);
}

void writeSyncAndHeader(uint8_t* s, int32_t lba, uint8_t mode) {
    s[0] = 0;
    std::memset(s + 1, 0xFF, 10);
    s[11] = 0;
    const Msf t = lbaToMsf(lba);
    s[kHeaderAt] = toBcd(t.m);
    s[kHeaderAt + 1] = toBcd(t.s);
    s[kHeaderAt + 2] = toBcd(t.f);
    s[kHeaderAt + 3] = mode;
}

void putLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

}  // namespace

Msf framesToMsf(int32_t frames) {
    constexpr int32_t kHundredMinutes = 100 * kFramesPerMinute;
    frames %= kHundredMinutes;
    if (frames < 0) frames += kHundredMinutes;
    return Msf{uint8_t(frames / kFramesPerMinute), uint8_t(frames / kFramesPerSecond % 60),
               uint8_t(frames % kFramesPerSecond)};
}

uint32_t edc(std::span<const uint8_t> data) {
    const auto& t = edcSlices().t;
    const uint8_t* p = data.data();
    size_t n = data.size();
    uint32_t crc = 0;
    while (n >= 16) {
        const uint32_t w0 = loadLe32(p) ^ crc, w1 = loadLe32(p + 4), w2 = loadLe32(p + 8), w3 = loadLe32(p + 12);
        crc = t[15][w0 & 0xFF] ^ t[14][(w0 >> 8) & 0xFF] ^ t[13][(w0 >> 16) & 0xFF] ^ t[12][w0 >> 24] ^
              t[11][w1 & 0xFF] ^ t[10][(w1 >> 8) & 0xFF] ^ t[9][(w1 >> 16) & 0xFF] ^ t[8][w1 >> 24] ^
              t[7][w2 & 0xFF] ^ t[6][(w2 >> 8) & 0xFF] ^ t[5][(w2 >> 16) & 0xFF] ^ t[4][w2 >> 24] ^
              t[3][w3 & 0xFF] ^ t[2][(w3 >> 8) & 0xFF] ^ t[1][(w3 >> 16) & 0xFF] ^ t[0][w3 >> 24];
        p += 16;
        n -= 16;
    }
    while (n--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
    return crc;
}

SectorMode mode2Form(ConstSector sector) {
    return (sector[18] & 0x20) ? SectorMode::Mode2Form2 : SectorMode::Mode2Form1;
}

void encodeSector(Sector sector, int32_t lba, SectorMode mode) {
    uint8_t* s = sector.data();
    if (mode == SectorMode::Mode2) mode = mode2Form(sector);
    switch (mode) {
        case SectorMode::Mode0:
            writeSyncAndHeader(s, lba, 0);
            std::memset(s + 16, 0, kSectorBytes - 16);
            break;
        case SectorMode::Mode1:
            writeSyncAndHeader(s, lba, 1);
            putLe32(s + 2064, edc(sector.first(2064)));
            std::memset(s + 2068, 0, 8);
            parityP(s);
            parityQ(s);
            break;
        case SectorMode::Mode2Form1:
        case SectorMode::Mode2:
            // The parity of a Form 1 sector leaves the header out: it is
            // computed over a zero header, and the header written after.
            std::memset(s + kHeaderAt, 0, 4);
            putLe32(s + 2072, edc(sector.subspan(16, 2056)));
            parityP(s);
            parityQ(s);
            writeSyncAndHeader(s, lba, 2);
            break;
        case SectorMode::Mode2Form2:
            writeSyncAndHeader(s, lba, 2);
            putLe32(s + 2348, edc(sector.subspan(16, 2332)));
            break;
    }
}

void scramble(Sector sector) {
    uint8_t* s = sector.data() + kSyncBytes;
    const uint8_t* k = kScrambler.data();
    int i = 0;
    for (; i + 16 <= 2340; i += 16) store16(s + i, load16(s + i) ^ load16(k + i));
    for (; i < 2340; ++i) s[i] ^= k[i];
}

std::span<const uint8_t> scramblerSequence() { return kScrambler; }

}  // namespace ko::flow::cd
