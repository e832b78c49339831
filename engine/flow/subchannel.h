// Sub-channel data for raw writing: Q frames with their CRC, the 16-byte
// formatted P-Q form and the 96-byte P-W form of a sector, and the R-W
// symbols that carry CD-Text packs through a lead-in.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace ko::flow::sub {

constexpr int kPqBytes = 16;
constexpr int kPwBytes = 96;
constexpr uint8_t kLeadOutTrack = 0xAA;

// 10 bytes of Q data and the complemented CRC-16 (x^16+x^12+x^5+1), big-endian.
struct QFrame {
    std::array<uint8_t, 12> b{};
    void seal();
    bool crcOk() const;
    uint8_t adr() const { return b[0] & 0x0F; }
};

// Q control nibble of a track: data 0x4, pre-emphasis 0x1.
uint8_t controlOf(uint32_t trackFlags);

// ADR 1: track (binary; 0xAA for the lead-out), index, relative and absolute
// time in frames (absolute = LBA + 150).
QFrame qPosition(uint8_t control, int track, int index, int32_t relFrames, int32_t absFrames);
// ADR 2: 13 catalogue digits, AFRAME of the absolute time. Non-digits count as 0.
QFrame qCatalogue(uint8_t control, std::string_view upc, int32_t absFrames);
// ADR 3: ISRC of 5 characters (digits, capitals) and 7 digits.
QFrame qIsrc(uint8_t control, std::string_view isrc, int32_t absFrames);

// The 16-byte form: Q, CRC, zeros, P in bit 7 of byte 15.
void packPq(const QFrame& q, bool p, std::span<uint8_t, kPqBytes> out);
// The 96-byte form: byte i holds P in bit 7, Q bit i in bit 6 and the R-W
// symbol i (bits 0-5, zero when rw is empty).
void packPw(const QFrame& q, bool p, std::span<const uint8_t> rw, std::span<uint8_t, kPwBytes> out);
QFrame unpackQ(std::span<const uint8_t, kPwBytes> pw);

// R-W symbols of lead-in sector `sector`: the pack bytes (without the 4-byte
// header), three at a time split into four 6-bit symbols, the stream cycling
// from the last pack back to the first. Empty packs give zeros.
void cdTextSymbols(std::span<const uint8_t> packs, uint32_t sector, std::span<uint8_t, kPwBytes> out);

}  // namespace ko::flow::sub
