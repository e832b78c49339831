// A CD sector checker written from the code's definition and sharing nothing
// with the engine's or the device service's encoder: bit-serial EDC, parity
// checked by syndromes over GF(2^8) with log tables.
#pragma once
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "flow/cd_encoder.h"

namespace checker {

using ko::flow::cd::SectorMode;
using Bytes = std::array<uint8_t, 2352>;

struct Gf {
    uint8_t exp[512];
    int log[256];
    Gf() {
        int x = 1;
        for (int i = 0; i < 255; ++i) {
            exp[i] = uint8_t(x);
            log[x] = i;
            x <<= 1;
            if (x & 0x100) x ^= 0x11D;
        }
        for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
        log[0] = -1;
    }
    uint8_t mul(uint8_t a, int power) const { return a ? exp[(log[a] + power) % 255] : 0; }
};
inline const Gf gf;

inline uint32_t bitEdc(const uint8_t* p, size_t n) {
    uint32_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xD8018001u : crc >> 1;
    }
    return crc;
}

inline uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// A codeword of n symbols checks when both syndromes (weights 1 and
// alpha^(n-1-i)) are zero.
inline bool codewordOk(const std::vector<uint8_t>& v) {
    uint8_t s0 = 0, s1 = 0;
    const int n = int(v.size());
    for (int i = 0; i < n; ++i) {
        s0 ^= v[i];
        s1 ^= gf.mul(v[i], n - 1 - i);
    }
    return s0 == 0 && s1 == 0;
}

inline bool parityOk(const uint8_t* s) {
    const uint8_t* b = s + 12;
    for (int c = 0; c < 86; ++c) {
        std::vector<uint8_t> v;
        for (int r = 0; r < 26; ++r) v.push_back(b[86 * r + c]);
        if (!codewordOk(v)) return false;
    }
    for (int d = 0; d < 52; ++d) {
        std::vector<uint8_t> v;
        for (int m = 0; m < 43; ++m) v.push_back(b[((d / 2) * 86 + (d % 2) + 88 * m) % 2236]);
        v.push_back(s[2248 + d]);
        v.push_back(s[2248 + 52 + d]);
        if (!codewordOk(v)) return false;
    }
    return true;
}

// Empty string when the sector is a valid one of `mode` at `lba`, else what is wrong.
inline std::string check(const Bytes& s, int32_t lba, SectorMode mode) {
    static const uint8_t sync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    if (std::memcmp(s.data(), sync, 12)) return "sync";
    const int f = ((lba + 150) % 450000 + 450000) % 450000;  // lead-in times wrap from 100:00:00
    const auto bcd = [](int v) { return uint8_t((v / 10) << 4 | v % 10); };
    if (s[12] != bcd(f / 4500) || s[13] != bcd(f / 75 % 60) || s[14] != bcd(f % 75)) return "address";
    switch (mode) {
        case SectorMode::Mode0:
            if (s[15] != 0) return "mode byte";
            for (int i = 16; i < 2352; ++i)
                if (s[i]) return "mode 0 data";
            return "";
        case SectorMode::Mode1:
            if (s[15] != 1) return "mode byte";
            if (le32(&s[2064]) != bitEdc(s.data(), 2064)) return "edc";
            for (int i = 2068; i < 2076; ++i)
                if (s[i]) return "zero field";
            return parityOk(s.data()) ? "" : "parity";
        case SectorMode::Mode2Form1: {
            if (s[15] != 2) return "mode byte";
            if (le32(&s[2072]) != bitEdc(s.data() + 16, 2056)) return "edc";
            Bytes z = s;
            std::memset(&z[12], 0, 4);
            return parityOk(z.data()) ? "" : "parity";
        }
        case SectorMode::Mode2Form2:
            if (s[15] != 2) return "mode byte";
            return le32(&s[2348]) == bitEdc(s.data() + 16, 2332) ? "" : "edc";
        default:
            return "mode";
    }
}

// The same for a sector as it goes onto the disc: descrambled first.
inline std::string checkScrambled(const uint8_t* raw, int32_t lba, SectorMode mode) {
    Bytes s;
    std::memcpy(s.data(), raw, s.size());
    int reg = 1;
    for (int i = 12; i < 2352; ++i) {
        uint8_t k = 0;
        for (int bit = 0; bit < 8; ++bit) {
            k = uint8_t(k | (reg & 1) << bit);
            const int fb = (reg ^ (reg >> 1)) & 1;
            reg = (reg >> 1) | fb << 14;
        }
        s[i] ^= k;
    }
    return check(s, lba, mode);
}

}  // namespace checker
