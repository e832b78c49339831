// Text lookup and formatting: numbers, variants, and patterns that must never
// reach printf.
#include <gtest/gtest.h>

#include <fstream>

#include "app/core/startup.h"
#include "app/core/strings.h"
#include "app_test_env.h"

using namespace miru::core;

// Each row is formatted on its own and compared with its exact output. The arguments are integers
// or strings, and the rows cover padding, missing arguments, escapes and a lone percent sign at
// the end.
TEST(Strings, FormatTable) {
    struct {
        const char* pattern;
        std::vector<TextArg> args;
        const char* out;
    } cases[] = {
        {"%d.%d.%03d", {int64_t(1), int64_t(2), int64_t(7)}, "1.2.007"},
        {"%s: <%s>", {std::string("Invalid"), std::string("x")}, "Invalid: <x>"},
        {"%04d   ", {int64_t(1701)}, "1701   "},
        {"Bus:%d Id:%d", {int64_t(1)}, "Bus:1 Id:0"},  // a missing argument is 0
        {"%s and %s", {std::string("a")}, "a and "},
        {"100%% %n %p", {}, "100% %n %p"},             // unknown conversions stay text
        {"%c:", {int64_t('E')}, "E:"},
        {"%-5s|%5s", {std::string("ab"), std::string("cd")}, "ab   |   cd"},
        {"%x %X", {int64_t(255), int64_t(255)}, "ff FF"},
        {"trailing %", {}, "trailing %"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatText(c.pattern, c.args), c.out) << c.pattern;
}

// Checks the built-in texts first and the overlay last, because loading the overlay changes the
// same table.
TEST(Strings, LookupVariantsAndOverlay) {
    miru::test::PrivateHome home;
    StringTable t;
    EXPECT_EQ(t.text(96), "Scanning buses for drive");
    // An unknown number yields a marker that carries the number, not an empty string.
    EXPECT_EQ(t.text(98765), "<rs98765>");
    EXPECT_EQ(t.format(404, {int64_t(16)}), "Too many actions. The maximum number of simultaneous actions is 16.");
    EXPECT_EQ(t.withEllipsis(1021), "Stream...");
    EXPECT_EQ(t.withArgEllipsis(97, "E:"), "Ejecting E:...");
    EXPECT_EQ(t.withList(515, {"CDText", "Raw Mode"}), "Capabilities (CDText Raw Mode)");
    // Number 0 adds no text or space before the list.
    EXPECT_EQ(t.withList(0, {"a", "b"}), "(a b)");
    const std::string overlay = home.path("Reso.txt");
    // Only the first line is number, tab, text; the other two must be skipped without failing the
    // load. The temporary stream closes at the end of the statement, so the file is complete
    // before it is read.
    std::ofstream(overlay) << "96\tBusse werden durchsucht\nnot a line\n12x\tbad\n";
    ASSERT_TRUE(t.loadOverlay(overlay));
    EXPECT_EQ(t.text(96), "Busse werden durchsucht");
    EXPECT_EQ(t.text(97), "Ejecting");
}

TEST(Strings, NumbersSizesAndLengths) {
    EXPECT_EQ(groupThousands(1234567, "."), "1.234.567");
    EXPECT_EQ(groupThousands(999, ","), "999");
    EXPECT_EQ(groupThousands(-1000, ","), "-1,000");
    EXPECT_EQ(chooseThousandsSeparator(""), ",");
    EXPECT_EQ(chooseThousandsSeparator("'"), "'");
    // A separator that is too long falls back to the comma, as the empty one does.
    EXPECT_EQ(chooseThousandsSeparator("toolong"), ",");
    EXPECT_EQ(sizeText(1023), "1023KB");
    EXPECT_EQ(sizeText(1536), "1.50MB");
    // 4590208 / 1048576 is 4.3775..., so the expected 4.37 shows that the digits are cut, not
    // rounded.
    EXPECT_EQ(sizeText(4590208), "4.37GB");
    // With 75 frames to the second, 75 * 61 + 3 = 4578 frames is 1 minute, 1 second and 3 frames.
    EXPECT_EQ(lengthText(75 * 61 + 3, false, ","), "1:01");
    EXPECT_EQ(lengthText(75 * 61 + 3, true, ","), "1:01.03 [4,578]");
}

TEST(Strings, LogPatternReplacesOnlyPercentC) {
    EXPECT_TRUE(validLogPattern("/x/Command Log Drive %c.log"));
    EXPECT_FALSE(validLogPattern("/x/log.txt"));
    // Both %c are replaced, while %s, %n and %d pass through as plain text.
    EXPECT_EQ(expandLogPattern("/x/%s%n %c %d%c.log", 'E'), "/x/%s%n E %dE.log");
}
