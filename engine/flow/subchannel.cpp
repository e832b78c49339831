/*
 * Builds Q frames and lays them out as sub-channel bytes. Each Q builder fills a zeroed frame and
 * seals it last, so it can be packed as returned. Unpacking gathers the Q bits again but leaves
 * the CRC check to the caller. CD-Text symbols are made separately and can enter through the R-W
 * argument of packPw.
 */
#include "flow/subchannel.h"

#include <cstring>

#include "flow/cd_encoder.h"
#include "frame/profile.h"

namespace ko::flow::sub {
namespace {

void putMsf(uint8_t* p, int32_t frames) {
    const cd::Msf t = cd::framesToMsf(frames);
    p[0] = cd::toBcd(t.m);
    p[1] = cd::toBcd(t.s);
    p[2] = cd::toBcd(t.f);
}

uint8_t digit(char c) { return (c >= '0' && c <= '9') ? uint8_t(c - '0') : 0; }

}  // namespace

void QFrame::seal() {
    // The CRC covers bytes 0 to 9, so changing any of them later needs another seal().
    const uint16_t crc = uint16_t(~frame::crc16Xmodem(b.data(), 10));
    b[10] = uint8_t(crc >> 8);
    b[11] = uint8_t(crc);
}

bool QFrame::crcOk() const {
    const uint16_t crc = uint16_t(~frame::crc16Xmodem(b.data(), 10));
    return b[10] == uint8_t(crc >> 8) && b[11] == uint8_t(crc);
}

uint8_t controlOf(uint32_t trackFlags) {
    // Bit 0x20000 counts only together with 0x2000; without 0x2000 the result is 0x4.
    if (trackFlags & 0x2000u) return (trackFlags & 0x20000u) ? 0x1 : 0x0;
    return 0x4;
}

QFrame qPosition(uint8_t control, int track, int index, int32_t relFrames, int32_t absFrames) {
    QFrame q;
    q.b[0] = uint8_t(control << 4 | 1);
    q.b[1] = track == kLeadOutTrack ? kLeadOutTrack : cd::toBcd(track);
    q.b[2] = cd::toBcd(index);
    // Only the magnitude is stored: -150 and 150 both give 00:02:00.
    putMsf(&q.b[3], relFrames < 0 ? -relFrames : relFrames);
    putMsf(&q.b[7], absFrames);
    q.seal();
    return q;
}

QFrame qCatalogue(uint8_t control, std::string_view upc, int32_t absFrames) {
    QFrame q;
    q.b[0] = uint8_t(control << 4 | 2);
    for (int i = 0; i < 13; ++i) {
        const uint8_t d = i < int(upc.size()) ? digit(upc[i]) : 0;
        // Even positions take the high nibble, so digit 12 lands in the top of byte 7. The OR
        // relies on the frame starting as zeros.
        q.b[1 + i / 2] |= (i % 2) ? d : uint8_t(d << 4);
    }
    q.b[9] = cd::toBcd(cd::framesToMsf(absFrames).f);
    q.seal();
    return q;
}

QFrame qIsrc(uint8_t control, std::string_view isrc, int32_t absFrames) {
    QFrame q;
    q.b[0] = uint8_t(control << 4 | 3);
    // Five 6-bit characters, two zero bits, seven BCD digits, four zero bits.
    uint64_t bits = 0;
    // Adding 16 and keeping six bits maps '0' (48) to 0 and 'A' (65) to 17; missing characters
    // count as '0'.
    for (int i = 0; i < 5; ++i) bits = bits << 6 | ((uint8_t(i < int(isrc.size()) ? isrc[i] : '0') + 16) & 0x3F);
    bits <<= 2;
    for (int i = 5; i < 12; ++i) bits = bits << 4 | digit(i < int(isrc.size()) ? isrc[i] : '0');
    bits <<= 4;
    for (int i = 0; i < 8; ++i) q.b[1 + i] = uint8_t(bits >> (56 - 8 * i));
    q.b[9] = cd::toBcd(cd::framesToMsf(absFrames).f);
    q.seal();
    return q;
}

void packPq(const QFrame& q, bool p, std::span<uint8_t, kPqBytes> out) {
    std::memcpy(out.data(), q.b.data(), 12);
    std::memset(out.data() + 12, 0, 4);
    if (p) out[15] = 0x80;
}

void packPw(const QFrame& q, bool p, std::span<const uint8_t> rw, std::span<uint8_t, kPwBytes> out) {
    for (int i = 0; i < kPwBytes; ++i) {
        // Bits go out highest first: i = 0 takes bit 7 of byte 0, i = 95 takes bit 0 of byte 11.
        const bool qBit = (q.b[i / 8] >> (7 - i % 8)) & 1;
        // An rw of any size but 96 is ignored; the mask keeps its upper bits out of P and Q.
        const uint8_t r = rw.size() == kPwBytes ? uint8_t(rw[i] & 0x3F) : 0;
        out[i] = uint8_t((p ? 0x80 : 0) | (qBit ? 0x40 : 0) | r);
    }
}

QFrame unpackQ(std::span<const uint8_t, kPwBytes> pw) {
    QFrame q;
    for (int i = 0; i < kPwBytes; ++i)
        if (pw[i] & 0x40) q.b[i / 8] |= uint8_t(0x80 >> (i % 8));
    return q;
}

void cdTextSymbols(std::span<const uint8_t> packs, uint32_t sector, std::span<uint8_t, kPwBytes> out) {
    // Whole packs only: 18 bytes each, so the stream length is a multiple of 3.
    const size_t length = packs.size() / 18 * 18;
    if (length == 0) {
        std::memset(out.data(), 0, kPwBytes);
        return;
    }
    // 96 symbols of 6 bits use 72 bytes, four packs a sector. With five packs (90 bytes), sector 2
    // starts at 144 % 90 = 54.
    size_t at = size_t(sector) * 72 % length;
    for (int i = 0; i < kPwBytes; i += 4) {
        const uint32_t v = uint32_t(packs[at]) << 16 | uint32_t(packs[at + 1]) << 8 | packs[at + 2];
        out[i] = uint8_t(v >> 18 & 0x3F);
        out[i + 1] = uint8_t(v >> 12 & 0x3F);
        out[i + 2] = uint8_t(v >> 6 & 0x3F);
        out[i + 3] = uint8_t(v & 0x3F);
        at += 3;
        if (at >= length) at = 0;
    }
}

}  // namespace ko::flow::sub
