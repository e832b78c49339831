// Byte-order and address helpers for building command blocks and reading replies.
#pragma once
#include <cstdint>
#include <span>

namespace ko::device::cdb {

inline void put16(std::span<uint8_t> b, std::size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}
inline void put32(std::span<uint8_t> b, std::size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 24);
    b[at + 1] = uint8_t(v >> 16);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
}
inline uint32_t get16(std::span<const uint8_t> b, std::size_t at) {
    return (uint32_t(b[at]) << 8) | b[at + 1];
}
inline uint32_t get32(std::span<const uint8_t> b, std::size_t at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) |
           b[at + 3];
}

// One BCD byte as binary; in binary mode the byte itself.
constexpr uint32_t fromBcd(uint8_t v, bool bcd) {
    return bcd ? (v >> 4) * 10u + (v & 0x0F) : v;
}
// A value below 100 as one BCD byte.
constexpr uint8_t toBcd(uint32_t v) {
    return uint8_t(((v / 10) % 10) << 4 | (v % 10));
}

// Minute, second, frame to a frame count; the 150-frame lead-in offset is not taken off.
constexpr int32_t msfToFrames(uint8_t m, uint8_t s, uint8_t f, bool bcd) {
    return int32_t(fromBcd(m, bcd) * 4500 + fromBcd(s, bcd) * 75 + fromBcd(f, bcd));
}

// The number of the single set bit of a power of two (-1 when v has none or several).
constexpr int bitNumber(uint32_t v) {
    if (v == 0 || (v & (v - 1)) != 0) return -1;
    int n = 0;
    while ((v & 1u) == 0) {
        v >>= 1;
        ++n;
    }
    return n;
}

}  // namespace ko::device::cdb
