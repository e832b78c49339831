// CD-Text packs built from exchange texts, read back by the engine's own lead-in
// CD-Text reader (the code that turns a disc's packs into exchange texts), and
// checked pack by pack: sequence, track numbers, character positions, CRCs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "disc/cdtext.h"
#include "flow/cdtext_packs.h"

namespace {

using ko::flow::buildCdTextPacks;

// One language block of an exchange text: code, seven fields each ended by 0x1E, NUL.
std::string block(const char* code, std::vector<std::string> fields) {
    // Pads with empty fields, so a caller names only the leading ones: {"One", "P1"} still yields
    // seven 0x1E terminators.
    fields.resize(7);
    std::string s = code;
    for (const auto& f : fields) s += f + '\x1E';
    s += '\0';
    return s;
}
// The extra NUL reads as an empty block, which is what marks the end of the whole exchange text.
std::string text(std::vector<std::string> blocks) {
    std::string s;
    for (const auto& b : blocks) s += b;
    s += '\0';
    return s;
}

// Bitwise CRC with polynomial 0x1021, high bit first, starting from 0 and inverted at the end. It
// is kept apart from the engine's own so that the two check each other; sixteen zero bytes give
// 0xFFFF, not 0.
uint16_t crc(const uint8_t* p, int n) {
    uint16_t c = 0;
    for (int i = 0; i < n; ++i) {
        c ^= uint16_t(p[i] << 8);
        for (int b = 0; b < 8; ++b) c = (c & 0x8000) ? uint16_t(c << 1 ^ 0x1021) : uint16_t(c << 1);
    }
    return uint16_t(~c);
}

// A four-byte header comes first, so pack `i` starts at 4 + 18 * i. `pack` does no range check;
// callers stay below `packs()`.
struct Built {
    int32_t rc;
    std::vector<uint8_t> bytes;
    // The size test comes before the subtraction because 0 - 4 would wrap in size_t. 76 bytes give
    // (76 - 4) / 18 = 4 packs.
    size_t packs() const { return bytes.size() < 4 ? 0 : (bytes.size() - 4) / 18; }
    const uint8_t* pack(size_t i) const { return bytes.data() + 4 + 18 * i; }
};

// The views point into `tracks`, which must outlive the call to the builder; only `b.bytes` is
// kept afterwards.
Built build(const std::string& disc, const std::vector<std::string>& tracks) {
    std::vector<std::string_view> views(tracks.begin(), tracks.end());
    Built b;
    b.rc = buildCdTextPacks(disc, views, b.bytes);
    return b;
}

// The fields (title .. 0x87) of block `k` in a reader's exchange text.
std::vector<std::string> fieldsOf(const std::string& exchange, int k) {
    size_t at = 0;
    // Each pass steps over one NUL, so `k` = 1 starts right behind the first block. Block `k` must
    // exist: a failed find gives npos, and npos + 1 is 0.
    for (int i = 0; i < k; ++i) at = exchange.find('\0', at) + 1;
    std::string b = exchange.substr(at, exchange.find('\0', at) - at);
    std::vector<std::string> out;
    // The three characters of the language code come before the first field.
    size_t p = 3;
    while (p < b.size()) {
        // Relies on each field being closed by 0x1E, empty ones included; the step to e + 1 is
        // what moves the loop on.
        size_t e = b.find('\x1E', p);
        out.push_back(b.substr(p, e - p));
        p = e + 1;
    }
    return out;
}

// Item 0 is the disc and item n is track n. The buffer is cut to the length the reader returns,
// because the text holds NULs between its blocks and cannot be measured as a C string.
std::string readBack(const Built& b, uint32_t item) {
    std::string out(ko::disc::kCdTextTextSize, '\0');
    size_t n = ko::disc::cdTextForItem(b.bytes, item, out.data(), out.size());
    out.resize(n);
    return out;
}

TEST(CdTextPacks, DiscTitleOnlyGivesTitlePacksAndTheSizeInformation) {
    // "Album" + NUL, then two empty track titles: 7 bytes, one pack.
    const Built b = build(text({block("009", {"Album"})}), {"", ""});
    ASSERT_EQ(b.rc, 0);
    ASSERT_EQ(b.packs(), 4u);
    // The big-endian length does not count its own two bytes: four packs of 18 plus the two zero
    // bytes give 74, while the whole buffer is 76.
    EXPECT_EQ((b.bytes[0] << 8 | b.bytes[1]), 4 * 18 + 2);
    EXPECT_EQ(b.bytes[2], 0);
    EXPECT_EQ(b.bytes[3], 0);
    // Only 16 bytes are compared: the four label bytes and the 12 of text, whose unused tail must
    // be zero. The two CRC bytes stay out here and are checked in the loop below.
    const uint8_t title[18] = {0x80, 0, 0, 0, 'A', 'l', 'b', 'u', 'm', 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(b.pack(0), title, 16));
    for (size_t i = 0; i < b.packs(); ++i) {
        EXPECT_EQ(b.pack(i)[2], i) << "sequence from 0";
        const uint16_t c = crc(b.pack(i), 16);
        EXPECT_EQ(b.pack(i)[16], c >> 8);
        EXPECT_EQ(b.pack(i)[17], c & 0xFF);
    }
    const uint8_t* s0 = b.pack(1);
    EXPECT_EQ(s0[0], 0x8F);
    EXPECT_EQ(s0[1], 0);
    EXPECT_EQ(s0[4], 0x00) << "character code";
    EXPECT_EQ(s0[5], 1);
    EXPECT_EQ(s0[6], 2) << "last track";
    EXPECT_EQ(s0[8], 1) << "one title pack";
    // The size information runs on across its three packs, 12 bytes in each behind a four-byte
    // label. Index 7 of the second pack is therefore byte 12 + 7 = 19 of the whole, and index 4 of
    // the third is byte 24 + 4 = 28.
    EXPECT_EQ(b.pack(2)[4 + 7], 3) << "three size packs";
    EXPECT_EQ(b.pack(2)[4 + 8], 3) << "last sequence number of block 0";
    EXPECT_EQ(b.pack(3)[4 + 4], 9) << "language of block 0";
    EXPECT_EQ(b.pack(3)[4 + 5], 0) << "block 1 absent";
}

TEST(CdTextPacks, TwoLanguagesAndTheirTracksReadBackFieldByField) {
    // Block 1 is double-byte (language 105): two-byte characters and terminators.
    const std::string dbcsTitle = std::string("\x82\xa0\x82\xa2\x82\xa4", 6);
    // The seventh field goes into the packs but is not among the six that the cases below expect
    // back.
    const std::string disc = text({block("009", {"A fairly long album title", "The Performer", "", "", "", "", "0123456789012"}),
                                   block("105", {dbcsTitle, std::string("\x93\xfa", 2)})});
    const std::vector<std::string> tracks = {
        text({block("009", {"One", "P1"}), block("105", {std::string("\x82\xa0", 2), ""})}),
        "",  // a track without CD-Text counts as empty
        text({block("009", {"Three is a title longer than fifteen characters", "P3"})}),
    };
    const Built b = build(disc, tracks);
    ASSERT_EQ(b.rc, 0);
    struct Expect {
        uint32_t item;
        int block;
        std::vector<std::string> fields;  // title, performer, songwriter, composer, arranger, 0x87
    };
    // Track 2 has no text and track 3 no block 105, yet both must come back as six empty fields,
    // so a missing text cannot shift the titles of later tracks.
    const Expect cases[] = {
        {0, 0, {"A fairly long album title", "The Performer", "", "", "", ""}},
        {1, 0, {"One", "P1", "", "", "", ""}},
        {2, 0, {"", "", "", "", "", ""}},
        {3, 0, {"Three is a title longer than fifteen characters", "P3", "", "", "", ""}},
        {0, 1, {dbcsTitle, std::string("\x93\xfa", 2), "", "", "", ""}},
        {1, 1, {std::string("\x82\xa0", 2), "", "", "", "", ""}},
        {3, 1, {"", "", "", "", "", ""}},
    };
    for (const auto& c : cases) {
        const std::string back = readBack(b, c.item);
        EXPECT_EQ(fieldsOf(back, c.block), c.fields) << "item " << c.item << " block " << c.block;
    }
    EXPECT_EQ(readBack(b, 0).substr(0, 3), "009");

    // Pack labels: track number of the first byte, character position capped at 15.
    bool sawCapped = false, sawDbcs = false;
    for (size_t i = 0; i < b.packs(); ++i) {
        const uint8_t* p = b.pack(i);
        // Byte 3 holds the double-byte flag in bit 7, the block in bits 4 to 6 and the character
        // position in the low four. Track 3's title has 47 characters at 12 per pack, so at least
        // one pack starts inside it beyond character 15 and must still say 15.
        if (p[0] == 0x80 && (p[3] & 0x70) == 0 && p[1] == 3 && (p[3] & 0x0F) == 15) sawCapped = true;
        if ((p[3] & 0x70) == 0x10) {
            EXPECT_EQ(p[3] & 0x80, 0x80) << "double-byte flag on every pack of block 1";
            // Without this flag the check above would pass unnoticed if block 1 had no packs.
            sawDbcs = true;
        }
    }
    EXPECT_TRUE(sawCapped);
    EXPECT_TRUE(sawDbcs);
    // Block 1 counts its sequence from 0 again.
    for (size_t i = 0; i < b.packs(); ++i)
        if ((b.pack(i)[3] & 0x70) == 0x10) {
            EXPECT_EQ(b.pack(i)[2], 0);
            break;
        }
}

TEST(CdTextPacks, NothingToWriteAndTooMuchText) {
    struct Case {
        const char* name;
        std::string disc;
        size_t tracks;
        int32_t rc;
        bool packs;
    };
    const std::string huge(256 * 12, 'x');  // alone fills 256 title packs, leaving no room
    // In the last case, 252 * 12 - 2 = 3022 characters plus one NUL for the disc title and one for
    // the empty track title fill exactly 252 packs; three size packs make 255.
    const Case cases[] = {
        {"no text", "", 2, 0, false},
        {"block without language code", text({block("x9", {"Title"})}), 1, 0, false},
        {"a language code and no text: size information only", text({block("009", {""})}), 1, 0, true},
        {"block over 256 packs", text({block("009", {huge})}), 1, 22, false},
        {"a hundred tracks", text({block("009", {"T"})}), 100, 22, false},
        {"255 packs with the size information", text({block("009", {std::string(252 * 12 - 2, 'y')})}), 1, 0, true},
    };
    for (const auto& c : cases) {
        const Built b = build(c.disc, std::vector<std::string>(c.tracks));
        EXPECT_EQ(b.rc, c.rc) << c.name;
        // Output is checked apart from the result, since 0 also stands for "nothing to write",
        // which leaves the bytes empty just as a refusal with 22 does.
        EXPECT_EQ(!b.bytes.empty(), c.packs) << c.name;
    }
}

TEST(CdTextPacks, ViewOfAnExchangeTextEndsAtItsEmptyBlock) {
    // Each block is 3 + 1 + 7 + 1 = 12 bytes, so the view must be 2 * 12 + 1 = 25 long: the
    // closing NUL belongs to it and "trailing" does not.
    const std::string t = text({block("009", {"A"}), block("105", {"B"})}) + "trailing";
    const std::string_view v = ko::flow::cdTextView(t.c_str(), t.size());
    EXPECT_EQ(v.size(), t.size() - std::strlen("trailing"));
    EXPECT_TRUE(ko::flow::cdTextView(nullptr).empty());
}

}  // namespace
