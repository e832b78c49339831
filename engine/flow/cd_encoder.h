// The CD sector encoder the recording engine uses for raw writing: sync,
// header, EDC, the P and Q parity of the cross-interleaved product code and
// the scrambler, for Mode 0 (lead-in, lead-out), Mode 1 and Mode 2 Form 1/2.
// Raw copies run every data sector through here at the writing speed of the
// drive, so the encoder works on whole rows of the sector at a time instead
// of symbol by symbol, and never allocates.
#pragma once
#include <cstdint>
#include <span>

namespace ko::flow::cd {

constexpr int kSectorBytes = 2352;
constexpr int kSyncBytes = 12;
constexpr int kFramesPerSecond = 75;
constexpr int kFramesPerMinute = 60 * kFramesPerSecond;

using Sector = std::span<uint8_t, kSectorBytes>;
using ConstSector = std::span<const uint8_t, kSectorBytes>;

enum class SectorMode : uint8_t {
    Mode0,       // all zero user data: lead-in and lead-out of a data session
    Mode1,       // user data at 16..2063
    Mode2Form1,  // subheader at 16..23, user data at 24..2071
    Mode2Form2,  // subheader at 16..23, user data at 24..2347
    Mode2,       // form taken from the subheader's submode bit 0x20
};

struct Msf {
    uint8_t m = 0, s = 0, f = 0;
};
constexpr uint8_t toBcd(int v) { return uint8_t((v / 10 % 10) << 4 | (v % 10)); }
// Absolute frames (LBA + 150) as minutes, seconds, frames. Negative values
// wrap from 100:00:00, as lead-in times are counted on the disc.
Msf framesToMsf(int32_t frames);
inline Msf lbaToMsf(int32_t lba) { return framesToMsf(lba + 150); }

// CRC-32 of the EDC field (the reflected x^32+x^31+x^16+x^15+x^4+x^3+x+1, initial 0).
uint32_t edc(std::span<const uint8_t> data);

// Writes sync, header (address in BCD and mode byte), EDC and parity around
// the user data already in place. Mode 2 decides its form by the subheader.
void encodeSector(Sector sector, int32_t lba, SectorMode mode);

// The form a Mode 2 sector takes from its subheader (byte 18, submode).
SectorMode mode2Form(ConstSector sector);

// XORs bytes 12..2351 with the scrambler sequence (its own inverse).
void scramble(Sector sector);
std::span<const uint8_t> scramblerSequence();  // 2340 bytes

}  // namespace ko::flow::cd
