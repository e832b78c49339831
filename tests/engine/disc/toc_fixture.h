// Builders of drive replies for the table tests: full tables of contents and
// CD-Text pack lists as a drive returns them.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace disc_test {

// The fields are not range-checked: tests put values such as 0xFF here, and session() uses them
// for track numbers and the disc format.
struct Msf {
    uint8_t m, s, f;
};
// A second has 75 frames and a minute 4500. Frame 40150 becomes 8:55:25.
inline Msf msf(uint32_t frames) { return Msf{uint8_t(frames / 4500), uint8_t(frames / 75 % 60), uint8_t(frames % 75)}; }
// Puts one decimal digit in each half of the byte, so 59 becomes 0x59. Values above 99 do not fit
// this form.
inline uint8_t bcd(uint32_t v) { return uint8_t((v / 10) << 4 | (v % 10)); }

// Each call appends 11-byte descriptors to body_ in call order, and bytes() puts the header in
// front. Nothing is sorted or checked, which lets tests build contradictory tables, and the
// returned reference allows calls to be chained.
class FullToc {
public:
    explicit FullToc(bool bcdForm = false) : bcd_(bcdForm) {}
    // A descriptor with PMSF given as an absolute frame count (LBA + 150).
    FullToc& desc(uint8_t session, uint8_t adrControl, uint8_t point, uint32_t pframes, Msf time = {0, 0, 0}) {
        Msf p = msf(pframes);
        push(session, adrControl, point, time, p);
        return *this;
    }
    FullToc& raw(uint8_t session, uint8_t adrControl, uint8_t point, Msf time, Msf p) {
        push(session, adrControl, point, time, p);
        return *this;
    }
    // A session's A0/A1/A2 pointers.
    FullToc& session(uint8_t s, uint8_t first, uint8_t last, uint32_t leadOutLba, uint8_t format = 0,
                     uint8_t control = 0x10) {
        // The pointer flag keeps the disc format out of the BCD conversion. Format 0x20 would
        // otherwise turn into 0x32 and no longer read as XA.
        push(s, control, 0xA0, {}, Msf{first, format, 0}, true);
        push(s, control, 0xA1, {}, Msf{last, 0, 0}, true);
        // The lead-out is stored as an absolute time, so sector 40000 is written as frame 40150.
        desc(s, control, 0xA2, leadOutLba + 150);
        return *this;
    }
    FullToc& track(uint8_t s, uint8_t number, uint32_t startLba, bool data = false) {
        // The high half, 1, is the ADR, and bit 0x04 of the low half marks a data track.
        return desc(s, data ? 0x14 : 0x10, number, startLba + 150);
    }
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out(4 + body_.size(), 0);
        if (!body_.empty()) std::memcpy(out.data() + 4, body_.data(), body_.size());
        out[2] = 1;
        // The length leaves out its own two bytes: 15 descriptors make 169 bytes and a length of
        // 167.
        uint32_t len = uint32_t(out.size() - 2);
        out[0] = uint8_t(len >> 8);
        out[1] = uint8_t(len);
        uint8_t last = 1;
        // The last session number is the highest first byte of the descriptors. It starts at 1, so
        // a table without descriptors still names session 1.
        for (size_t i = 0; i < body_.size(); i += 11) last = std::max(last, body_[i]);
        out[3] = last;
        return out;
    }

private:
    void push(uint8_t s, uint8_t ac, uint8_t point, Msf t, Msf p, bool pointer = false) {
        auto conv = [&](uint8_t v) { return bcd_ ? bcd(v) : v; };
        uint8_t pt = point;
        // Track numbers follow the number form, so 12 becomes 0x12, but points from 0xA0 up are
        // codes and stay as they are.
        if (bcd_ && point < 0xA0) pt = bcd(point);
        body_.insert(body_.end(), {s, ac, 0, pt, conv(t.m), conv(t.s), conv(t.f), 0, conv(p.m),
                                   pointer && point == 0xA0 ? p.s : conv(p.s), conv(p.f)});
    }
    bool bcd_;
    std::vector<uint8_t> body_;
};

// A format 0 reply (LBA form) with the tracks' starts and the lead-out.
inline std::vector<uint8_t> toc0(const std::vector<uint32_t>& starts, uint32_t leadOut) {
    std::vector<uint8_t> out{0, 0, 1, uint8_t(starts.size())};
    auto add = [&](uint8_t t, uint32_t lba) {
        // Each descriptor takes 8 bytes, with a big-endian sector address and no 150 added. Every
        // track is marked as data.
        out.insert(out.end(), {0, 0x14, t, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba)});
    };
    for (size_t i = 0; i < starts.size(); ++i) add(uint8_t(i + 1), starts[i]);
    // 0xAA is the point of the lead-out, placed after the tracks.
    add(0xAA, leadOut);
    uint32_t len = uint32_t(out.size() - 2);
    out[0] = uint8_t(len >> 8);
    out[1] = uint8_t(len);
    return out;
}

// CD-Text packs (CRC bytes left zero: the engine does not check them).
class CdText {
public:
    // Text of one pack type in one block, one string per item from 0, cut into packs.
    CdText& field(uint8_t type, uint8_t block, const std::vector<std::string>& items, bool dbcs = false) {
        std::vector<uint8_t> text;
        std::vector<uint8_t> itemOf;  // item of each text byte
        for (size_t i = 0; i < items.size(); ++i) {
            for (char c : items[i]) {
                text.push_back(uint8_t(c));
                itemOf.push_back(uint8_t(i));
            }
            // Each item ends with a zero character, two bytes wide for double-byte text, so an
            // empty string still takes up space.
            for (int z = 0; z < (dbcs ? 2 : 1); ++z) {
                text.push_back(0);
                itemOf.push_back(uint8_t(i));
            }
        }
        for (size_t at = 0; at < text.size(); at += 12) {
            // A pack names the item of its first byte; further items may begin inside the same
            // pack.
            uint8_t item = itemOf[at];
            size_t startOfItem = at;
            while (startOfItem > 0 && itemOf[startOfItem - 1] == item) --startOfItem;
            // The position is how many bytes of the item earlier packs hold. It has four bits, so
            // it stops at 15: in a 30-byte item the packs start at 0, 12 and 24 and report 0, 12
            // and 15.
            uint8_t charPos = uint8_t(std::min<size_t>(at - startOfItem, 15));
            std::vector<uint8_t> p{type, item, seq_++, uint8_t((dbcs ? 0x80 : 0) | block << 4 | charPos)};
            for (size_t i = 0; i < 12; ++i) p.push_back(at + i < text.size() ? text[at + i] : 0);
            p.push_back(0);
            p.push_back(0);
            packs_.insert(packs_.end(), p.begin(), p.end());
        }
        return *this;
    }
    // The three size-information packs of a block.
    CdText& size(uint8_t block, uint8_t firstTrack, uint8_t lastTrack, const std::vector<uint8_t>& languages) {
        uint8_t info[36] = {};
        info[1] = firstTrack;
        info[2] = lastTrack;
        // The language codes take bytes 28 to 35, the last eight of the third pack. More than
        // eight are dropped.
        for (size_t i = 0; i < languages.size() && i < 8; ++i) info[28 + i] = languages[i];
        for (int k = 0; k < 3; ++k) {
            // The second byte numbers the three packs 0 to 2 instead of naming a track.
            std::vector<uint8_t> p{0x8F, uint8_t(k), seq_++, uint8_t(block << 4)};
            p.insert(p.end(), info + k * 12, info + k * 12 + 12);
            p.push_back(0);
            p.push_back(0);
            packs_.insert(packs_.end(), p.begin(), p.end());
        }
        return *this;
    }
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out(4 + packs_.size(), 0);
        if (!packs_.empty()) std::memcpy(out.data() + 4, packs_.data(), packs_.size());
        uint32_t len = uint32_t(out.size() - 2);
        out[0] = uint8_t(len >> 8);
        out[1] = uint8_t(len);
        return out;
    }

private:
    // Runs on through field() and size() for all blocks, so the order of calls sets the numbering.
    uint8_t seq_ = 0;
    std::vector<uint8_t> packs_;
};

}  // namespace disc_test
