// CD-Text packs to the engine's CD-Text text, over well-formed and broken pack lists.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "disc/cdtext.h"
#include "toc_fixture.h"

using ko::disc::cdTextForItem;
using ko::disc::kCdTextTextSize;
using disc_test::CdText;

namespace {

// The text with its separators made visible: 0x1E as '|', NUL as '/'.
std::string text(const std::vector<uint8_t>& cache, uint32_t item) {
    std::vector<char> out(kCdTextTextSize, 'x');
    size_t n = cdTextForItem(std::span(cache.data(), cache.size()), item, out.data(), out.size());
    std::string s;
    for (size_t i = 0; i < n; ++i) s += out[i] == 0 ? '/' : out[i] == 0x1E ? '|' : out[i];
    return s;
}

CdText twoLanguages() {
    CdText t;
    // Block 0 English (0x09), block 1 German (0x08); three tracks.
    t.field(0x80, 0, {"Album", "One", "Two", "Three"});
    t.field(0x81, 0, {"Band", "\t", "Guest", "\t"});
    t.field(0x80, 1, {"Platte", "Eins", "Zwei", "Drei"});
    t.size(0, 1, 3, {0x09, 0x08});
    t.size(1, 1, 3, {0x09, 0x08});
    return t;
}

}  // namespace

TEST(CdText, TwoLanguageBlocksWithTheirCodes) {
    auto cache = twoLanguages().bytes();
    EXPECT_EQ(text(cache, 0), "009Album|Band|||||/008Platte||||||//");
    EXPECT_EQ(text(cache, 2), "009Two|Guest|||||/008Zwei||||||//");
    // A single TAB repeats the previous item's string.
    EXPECT_EQ(text(cache, 1), "009One|Band|||||/008Eins||||||//");
    EXPECT_EQ(text(cache, 3), "009Three|Guest|||||/008Drei||||||//");
    // Beyond the last track of the size information: no block.
    EXPECT_EQ(text(cache, 4), "/");
}

TEST(CdText, LongStringsSpanPacksAndDoubleByteBlocks) {
    CdText t;
    t.field(0x80, 0, {"A fairly long album title", "Track with a long name too"});
    t.field(0x80, 1, {"\x82\xa0\x82\xa2", "\x82\xa4"}, true);
    t.size(0, 1, 1, {0x09, 0x69});
    t.size(1, 1, 1, {0x09, 0x69});
    auto cache = t.bytes();
    EXPECT_EQ(text(cache, 1), "009Track with a long name too||||||/105\x82\xa4||||||//");
    EXPECT_EQ(text(cache, 0), "009A fairly long album title||||||/105\x82\xa0\x82\xa2||||||//");
}

TEST(CdText, BrokenPackListsStayInsideTheReply) {
    auto good = twoLanguages().bytes();
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"header only", {0, 2, 0, 0}});
    cases.push_back({"ends mid-pack", std::vector<uint8_t>(good.begin(), good.begin() + 4 + 18 * 2 + 7)});
    {
        auto b = good;
        b[0] = 0xFF;
        b[1] = 0xFF;  // length far beyond the reply
        cases.push_back({"length beyond reply", b});
    }
    {
        CdText t;
        t.field(0x80, 0, {"Album", "One"});
        t.size(0, 1, 99, {0x09});  // names more tracks than there are strings
        cases.push_back({"size names more tracks", t.bytes()});
    }
    {
        CdText t;
        t.field(0x80, 0, {"Album"});
        cases.push_back({"no size information", t.bytes()});
    }
    {
        auto b = good;
        for (size_t i = 4; i + 18 <= b.size(); i += 18) {
            if (b[i] == 0x80) std::fill(b.begin() + long(i) + 4, b.begin() + long(i) + 16, 'Z');  // no terminators
        }
        cases.push_back({"missing terminators", b});
    }
    {
        auto b = good;
        for (size_t i = 4; i + 18 <= b.size(); i += 18) b[i + 3] |= 0x0F;  // character positions 15
        cases.push_back({"character positions", b});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (uint32_t item : {0u, 1u, 2u, 50u, 99u}) {
            std::string s = text(c.bytes, item);
            ASSERT_FALSE(s.empty());
            EXPECT_EQ(s.back(), '/');
            EXPECT_LE(s.size(), kCdTextTextSize);
        }
    }
    // A missing size block is simply absent.
    EXPECT_EQ(text(cases[5].bytes, 0), "/");
    // More tracks named than strings exist: the missing fields are empty.
    EXPECT_EQ(text(cases[4].bytes, 5), "009||||||//");
}

TEST(CdText, SmallOutputBuffersAreNeverOverrun) {
    auto cache = twoLanguages().bytes();
    for (size_t cap = 0; cap < 40; ++cap) {
        std::vector<char> out(cap + 8, 'x');
        size_t n = cdTextForItem(std::span(cache.data(), cache.size()), 0, out.data(), cap);
        EXPECT_LE(n, cap);
        for (size_t i = cap; i < out.size(); ++i) {
            ASSERT_EQ(out[i], 'x') << cap;
        }
        if (cap >= 1) {
            EXPECT_EQ(out[n - 1], 0);
        }
    }
}
