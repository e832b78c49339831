/*
 * Checks the conversions between UTF-8, UTF-16 and CP437 by comparing exact bytes and converting
 * them back. A table of samples drives the round trips, with hex() making the converted bytes
 * comparable to its columns. Separate tests cover malformed input, the CP437 bytes from 1 to 255
 * and the length told by a UTF-8 lead byte.
 */
#include <gtest/gtest.h>

#include "miru/platform/text.h"

using namespace miru::platform;

namespace {

struct RoundTrip {
    const char* utf8;
    const char* utf16beHex;  // the big-endian bytes as hex
    const char* cp437Hex;    // null when CP437 lacks a character
};

std::string hex(const std::string& bytes) {
    // The loop variable is unsigned because a negative char would give a negative index into the
    // digits.
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : bytes) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// The last row needs a surrogate pair: U+1F3B5 less 0x10000 is 0xF3B5, whose upper bits 0x3C give
// D83C and lower ten bits 0x3B5 give DFB5.
const RoundTrip kCases[] = {
    {"", "", ""},
    {"ABC", "004100420043", "414243"},
    {"\xC3\x84rger", "00C40072006700650072", "8E72676572"},             // Ärger
    {"\xE2\x95\x94\xE2\x95\x90", "25542550", "C9CD"},                   // box drawing
    {"\xC3\xA9t\xC3\xA9", "00E9007400E9", "827482"},                    // été
    {"\xE2\x82\xAC", "20AC", nullptr},                                  // euro: no CP437 byte
    {"\xF0\x9F\x8E\xB5", "D83CDFB5", nullptr},                          // outside the BMP
};

TEST(TextTest, RoundTripsThroughEveryEncoding) {
    for (const RoundTrip& c : kCases) {
        SCOPED_TRACE(c.utf16beHex);
        std::string be, back;
        ASSERT_TRUE(utf8ToUtf16BE(c.utf8, be));
        EXPECT_EQ(hex(be), c.utf16beHex);
        ASSERT_TRUE(utf16BEToUtf8(be, back));
        EXPECT_EQ(back, c.utf8);

        std::u16string u16;
        ASSERT_TRUE(utf8ToUtf16(c.utf8, u16));
        // Counts code units, not characters, so a surrogate pair is 2 units and 4 bytes.
        EXPECT_EQ(u16.size() * 2, be.size());
        ASSERT_TRUE(utf16ToUtf8(u16, back));
        EXPECT_EQ(back, c.utf8);

        std::string oem;
        if (c.cp437Hex) {
            ASSERT_TRUE(utf8ToCp437(c.utf8, oem));
            EXPECT_EQ(hex(oem), c.cp437Hex);
            ASSERT_TRUE(cp437ToUtf8(oem, back));
            EXPECT_EQ(back, c.utf8);
        } else {
            EXPECT_FALSE(utf8ToCp437(c.utf8, oem));
        }
    }
}

TEST(TextTest, InvalidInputStopsWithWhatCameBefore) {
    std::u16string u16;
    // The literal is split because \xFF would otherwise take the following c and d as more hex
    // digits.
    EXPECT_FALSE(utf8ToUtf16("ab\xFF" "cd", u16));
    EXPECT_EQ(u16, u"ab");
    std::string out;
    // The explicit length keeps the zero bytes, at the first of which a plain C string would end.
    EXPECT_FALSE(utf16BEToUtf8(std::string("\x00\x41\xDC\x00", 4), out));  // lone low surrogate
    EXPECT_EQ(out, "A");
    EXPECT_FALSE(utf16BEToUtf8(std::string("\x00\x41\x00", 3), out));  // odd byte count
}

TEST(TextTest, EveryCp437ByteMapsAndComesBack) {
    std::string all;
    for (int b = 1; b < 256; ++b) all += char(b);
    std::string u8, back;
    ASSERT_TRUE(cp437ToUtf8(all, u8));
    ASSERT_TRUE(utf8ToCp437(u8, back));
    EXPECT_EQ(back, all);
}

TEST(TextTest, SequenceLengthFromLeadByte) {
    // Bytes that cannot lead a sequence count as 1: the continuation byte 0x80, the overlong lead
    // 0xC1, and 0xF5 and 0xFF beyond the Unicode range.
    const std::pair<unsigned char, int> cases[] = {{'A', 1}, {0x80, 1}, {0xC1, 1}, {0xC3, 2},
                                                   {0xE2, 3}, {0xF0, 4}, {0xF5, 1}, {0xFF, 1}};
    for (auto [lead, len] : cases) EXPECT_EQ(utf8SequenceLength(lead), len) << int(lead);
}

}  // namespace
