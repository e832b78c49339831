// CD-Text extraction. The packs come from a drive: pack counts, sizes, block
// numbers and character positions are never trusted to stay inside the reply.
#include "disc/cdtext.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "disc/tables.h"

namespace ko::disc {
namespace {

constexpr size_t kHeader = 4;
constexpr size_t kPack = 18;
constexpr uint8_t kSizeInfo = 0x8F;
constexpr uint8_t kFieldTypes[] = {0x80, 0x81, 0x82, 0x83, 0x84, 0x87};

struct PackView {
    std::span<const uint8_t> packs;  // whole packs only
    size_t count() const { return packs.size() / kPack; }
    const uint8_t* at(size_t i) const { return packs.data() + i * kPack; }
    static uint8_t block(const uint8_t* p) { return (p[3] >> 4) & 0x07; }
};

PackView packsOf(std::span<const uint8_t> cache) {
    if (cache.size() < kHeader) return {};
    size_t end = std::min(cache.size(), size_t(be16(cache, 0)) + 2);
    if (end < kHeader) return {};
    size_t n = (end - kHeader) / kPack;
    return PackView{cache.subspan(kHeader, n * kPack)};
}

// The n-th (from 0) pack of `type` in `block`, or null.
const uint8_t* findPack(const PackView& v, uint8_t type, uint8_t block, int nth) {
    for (size_t i = 0; i < v.count(); ++i) {
        const uint8_t* p = v.at(i);
        if (p[0] == type && PackView::block(p) == block && nth-- == 0) return p;
    }
    return nullptr;
}

class Writer {
public:
    Writer(char* out, size_t capacity) : out_(out), cap_(capacity) {}
    // Keeps two bytes for the closing NULs.
    void put(char c) {
        if (len_ + 2 < cap_) out_[len_++] = c;
    }
    void putNul() {
        if (len_ + 1 < cap_) out_[len_++] = 0;
    }
    size_t finish() {
        if (cap_ == 0) return 0;
        if (len_ >= cap_) len_ = cap_ - 1;
        out_[len_++] = 0;
        return len_;
    }

private:
    char* out_;
    size_t cap_;
    size_t len_ = 0;
};

// Writes field `item` of `type` in `block`, followed by 0x1E.
void writeField(const PackView& v, uint8_t type, uint8_t block, uint32_t item, Writer& w) {
    const uint8_t* first = findPack(v, type, block, 0);
    if (first) {
        const bool dbcs = (first[3] & 0x80) != 0;
        const size_t unit = dbcs ? 2 : 1;
        // The text of this type and block, laid end to end.
        uint8_t text[2048 * 12];
        size_t len = 0;
        for (size_t i = 0; i < v.count() && len + 12 <= sizeof(text); ++i) {
            const uint8_t* p = v.at(i);
            if (p[0] == type && PackView::block(p) == block) {
                std::memcpy(text + len, p + 4, 12);
                len += 12;
            }
        }
        // The first pack names the item whose string it holds.
        const uint32_t firstItem = first[1] & 0x7F;
        size_t pos = 0;
        size_t prevStart = 0, prevLen = 0;
        bool found = false;
        size_t start = 0, slen = 0;
        if (item >= firstItem) {
            for (uint32_t k = firstItem; k <= item && pos < len; ++k) {
                size_t s = pos, e = pos;
                while (e + unit <= len && !(text[e] == 0 && (!dbcs || text[e + 1] == 0))) e += unit;
                if (e + unit > len) e = len;  // string runs to the end of the text
                size_t l = e - s;
                const bool tab = dbcs ? (l == 2 && text[s] == 0x09 && text[s + 1] == 0x09)
                                      : (l == 1 && text[s] == 0x09);
                if (tab) {
                    s = prevStart;
                    l = prevLen;
                }
                prevStart = s;
                prevLen = l;
                if (k == item) {
                    found = true;
                    start = s;
                    slen = l;
                }
                pos = std::min(len, e + unit);
            }
        }
        if (found) {
            slen = std::min(slen, kCdTextFieldMax);
            if (dbcs) slen -= slen % 2;
            for (size_t i = 0; i < slen; ++i) {
                uint8_t c = text[start + i];
                // Control bytes would break the exchange form's separators.
                w.put(c < 0x20 ? '?' : char(c));
            }
        }
    }
    w.put(char(0x1E));
}

}  // namespace

size_t cdTextForItem(std::span<const uint8_t> cache, uint32_t item, char* out, size_t capacity) {
    Writer w(out, capacity);
    const PackView v = packsOf(cache);
    for (uint8_t block = 0; block < 8; ++block) {
        const uint8_t* size1 = findPack(v, kSizeInfo, block, 0);
        const uint8_t* size3 = findPack(v, kSizeInfo, block, 2);
        if (!size1 || !size3) continue;
        const uint32_t lastTrack = size1[4 + 2];
        if (lastTrack < item) continue;
        char code[8];
        std::snprintf(code, sizeof(code), "%03d", size3[4 + 4 + block]);
        for (const char* c = code; *c; ++c) w.put(*c);
        for (uint8_t type : kFieldTypes) writeField(v, type, block, item, w);
        w.putNul();
    }
    return w.finish();
}

}  // namespace ko::disc
