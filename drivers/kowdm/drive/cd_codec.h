// CD sector and sub-channel coding after ECMA-130 and IEC 60908: address
// forms, the EDC and RSPC parity of data sectors, the scrambler, Q frames with
// their CRC and the 96-byte P-W form that READ CD hands out.
#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace kowdm::cd {

constexpr int kFramesPerSecond = 75;
constexpr int kFramesPerMinute = 60 * kFramesPerSecond;
constexpr int kSectorSize = 2352;
constexpr int kPwSize = 96;

struct Msf {
    uint8_t m = 0, s = 0, f = 0;
};

inline uint8_t toBcd(int v) { return static_cast<uint8_t>(((v / 10) % 10) << 4 | (v % 10)); }
inline int fromBcd(uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }

// Absolute time of an LBA (LBA 0 is 00:02:00). Negative LBAs down to -150 map
// into the first two seconds; lead-in addresses (below -150) wrap from 100:00:00
// as the lead-in Q counts them.
Msf lbaToMsf(int32_t lba);
int32_t msfToLba(int m, int s, int f);
inline Msf framesToMsf(int32_t frames) {
    if (frames < 0) frames = 0;
    return Msf{static_cast<uint8_t>(frames / kFramesPerMinute),
               static_cast<uint8_t>(frames / kFramesPerSecond % 60),
               static_cast<uint8_t>(frames % kFramesPerSecond)};
}

uint32_t edc(std::span<const uint8_t> data);
uint16_t crc16(std::span<const uint8_t> data);  // CRC-16 x^16+x^12+x^5+1, init 0, not complemented

// The 2340-byte scrambler sequence applied to bytes 12..2351.
std::span<const uint8_t> scramblerTable();
void scramble(std::span<uint8_t, kSectorSize> sector);

enum class SectorMode : uint8_t { Audio = 0, Mode1 = 1, Mode2Form1 = 2, Mode2Form2 = 3, Mode2Formless = 4, Mode0 = 5 };

// Completes a 2352-byte sector whose user area is in place: Mode 1 user data at
// 16..2063; Mode 2 subheader at 16..23 and data after it. Writes sync, header,
// EDC and parity as the mode needs. Audio sectors are left untouched.
void encodeSector(std::span<uint8_t, kSectorSize> sector, int32_t lba, SectorMode mode);
// The mode a Mode 2 sector takes from its subheader (Form 2 when submode bit 5 is set).
SectorMode mode2FormOf(std::span<const uint8_t> subheader);

// A Q frame of 12 bytes: 10 data bytes and the complemented CRC (big-endian).
struct QFrame {
    uint8_t b[12] = {};
    void seal();  // computes the CRC over bytes 0..9
    bool crcOk() const;
};

QFrame qPosition(uint8_t control, int track, int index, int32_t relFrames, int32_t lba);
QFrame qCatalogue(uint8_t control, const std::string& mcn, int32_t lba);
QFrame qIsrc(uint8_t control, const std::string& isrc, int32_t lba);

// 96 bytes, one per P-W symbol, P in bit 7, Q in bit 6 and R..W in bits 5..0.
void packPw(const QFrame& q, bool p, std::span<const uint8_t> rw /* 96 or empty */, std::span<uint8_t, kPwSize> out);
// Takes the Q frame (12 bytes) and the R-W symbols back out of a P-W block.
QFrame unpackQ(std::span<const uint8_t, kPwSize> pw);

// IEC 60908 six-bit ISRC characters ("0".."9", "A".."Z").
bool isrcValid(const std::string& isrc);
bool mcnValid(const std::string& mcn);

}  // namespace kowdm::cd
