/*
 * Checks call tracing as it comes out in files and on standard error. Most tests choose a
 * destination with KoSetTrace, call KoTerminate to have something traced, then read the output
 * back and compare it with patterns from the helpers below. No test here starts the engine, so
 * KoTerminate returns 23 and is still traced. The last two tests call the frame functions
 * directly, for time formatting and for the cut of long lines.
 */
#include <unistd.h>

#include <miru/platform/folders.h>

#include <regex>

#include "frame/trace.h"
#include "frame_fixture.h"

namespace {

using frame_test::readAll;

// Plain text, not a pattern: it can go straight to find, but must be escaped before it becomes
// part of a regex.
const char kHeader[] =
    " Sequence | sssss.mmmuuu | Thr. |     Reply = KoCall(...) \r\n"
    "==========|==============|======|===================================================\r\n"
    "          |              |      |             \r\n";

// The path is escaped so that its punctuation matches literally: "a.log" becomes "a\.log" in the
// pattern.
std::string bannerPattern(const std::string& path) {
    return "\r\n Ko Kit Build 2\\.0\\.297 - PalDebug from " + std::regex_replace(path, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
           " on (Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
           "\\d\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\r\n\r\n\r\n";
}

// A call leaves two lines that share one sequence number: the opening line starts with it after a
// blank line, the closing line indents it by three spaces and adds the result and the call. The
// number is padded to six digits, so 1 gives "000001".
std::string callPattern(int seq, const std::string& resultAndCall) {
    char s[8];
    std::snprintf(s, sizeof s, "%06d", seq);
    std::string tid = "[0-9A-F]{4,}";
    return std::string("\r\n") + s + "      \\d{5}\\.\\d{6}   " + tid + "\r\n" + "   " + s +
           "   \\d{5}\\.\\d{6}   " + tid + "   " + resultAndCall + "\r\n";
}

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = frame_test::makeTempDir(); }
    // The trace setting outlives the fixture, so it is switched off before the folder it may point
    // into is removed.
    void TearDown() override {
        KoSetTrace(0, nullptr);
        std::filesystem::remove_all(dir_);
    }
    std::string path(const std::string& n) const { return (dir_ / n).string(); }
    std::filesystem::path dir_;
};

TEST_F(TraceTest, FirstFileGetsBannerHeaderAndMatchingSequenceNumbers) {
    std::string a = path("a.log");
    KoSetTrace(1, a.c_str());
    EXPECT_EQ(KoTerminate(), 23);
    EXPECT_EQ(KoTerminate(), 23);
    std::string text = readAll(a);
    // regex_match must consume the whole file, so an extra or missing line fails as well. The
    // result x00000017 is 23 in hexadecimal.
    std::regex expected(bannerPattern(a) + std::regex_replace(kHeader, std::regex(R"([|.()*])"), R"(\$&)") +
                        callPattern(1, R"(x00000017 = KoTerminate \( \) )") +
                        callPattern(2, R"(x00000017 = KoTerminate \( \) )"));
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
    char tid[16];
    // Only an opening line ends right after the thread number; a closing line goes on with the
    // result.
    std::snprintf(tid, sizeof tid, "   %04X\r\n", unsigned(gettid()));
    EXPECT_NE(text.find(tid), std::string::npos) << "the thread number is the kernel thread id";
}

TEST_F(TraceTest, SwitchingFilesEmptiesEachOnItsFirstLine) {
    std::string a = path("a.log"), b = path("b.log");
    KoSetTrace(1, a.c_str());
    KoTerminate();
    KoTerminate();
    KoSetTrace(1, b.c_str());
    KoTerminate();
    std::string textB = readAll(b);
    EXPECT_TRUE(std::regex_search(textB, std::regex("^" + bannerPattern(b)))) << textB;
    EXPECT_NE(textB.find(kHeader), std::string::npos);
    EXPECT_NE(textB.find("\r\n000001      "), std::string::npos) << "the switch restarts the count";
    // Back to the first file: it is emptied and starts again with the banner.
    KoSetTrace(1, a.c_str());
    KoTerminate();
    std::string textA = readAll(a);
    EXPECT_TRUE(std::regex_search(textA, std::regex("^" + bannerPattern(a))));
    // The first visit to this file made two calls, so a leftover 000002 would mean that it had not
    // been emptied.
    EXPECT_EQ(textA.find("000002"), std::string::npos) << textA;
    // Switching to the same file again appends: the header comes again, the banner not.
    KoSetTrace(1, a.c_str());
    KoTerminate();
    std::string again = readAll(a);
    // First and last occurrence coincide for the banner, so it is not repeated; for the header
    // they differ, so it is there at least twice.
    EXPECT_EQ(again.rfind(" Ko Kit Build"), again.find(" Ko Kit Build"));
    EXPECT_NE(again.find(kHeader), again.rfind(kHeader));
}

TEST_F(TraceTest, OffWritesNothingAndAnUnwritablePathLosesTheLine) {
    std::string a = path("a.log");
    KoSetTrace(0, a.c_str());
    KoTerminate();
    EXPECT_FALSE(std::filesystem::exists(a));
    KoSetTrace(1, path("no/such/folder/x.log").c_str());
    EXPECT_EQ(KoTerminate(), 23);  // the call itself is unaffected
}

TEST_F(TraceTest, DefaultDestinationIsTheInfFileBesideTheProgram) {
    std::string inf = miru::platform::programPathWithExtension(".inf");
    ASSERT_EQ(inf, miru::platform::executablePath() + ".inf");
    // A file left by an earlier run would upset the counts below.
    std::filesystem::remove(inf);
    int calls = 0;
    // All four destinations lead to the same file, so its closing lines add up: after the third
    // pass it must hold three.
    for (const char* dest : {static_cast<const char*>(nullptr), "", "F", "l"}) {
        KoSetTrace(1, dest);
        KoTerminate();
        ++calls;
        std::string text = readAll(inf);
        std::size_t count = 0;
        for (std::size_t p = text.find("KoTerminate ( ) \r\n"); p != std::string::npos;
             p = text.find("KoTerminate ( ) \r\n", p + 1))
            ++count;
        EXPECT_EQ(count, std::size_t(calls)) << (dest ? dest : "(null)");
    }
    // Created anew on its first line in the process, appended to afterwards; the
    // banner names the program, not the file it writes to.
    std::string text = readAll(inf);
    EXPECT_TRUE(std::regex_search(text, std::regex("^" + bannerPattern(miru::platform::executablePath())))) << text;
    EXPECT_EQ(text.find(" Ko Kit Build"), text.rfind(" Ko Kit Build"));
    std::filesystem::remove(inf);
}

TEST_F(TraceTest, ShortDestinationsWriteOneLineEachToStandardError) {
    ::testing::internal::CaptureStderr();
    KoSetTrace(1, "B");
    KoTerminate();
    std::string boxes = ::testing::internal::GetCapturedStderr();
    std::string prefix = "PalDebug from " + miru::platform::executablePath() + ": ";
    // Five lines, each with the program prefix: as many as the "D" output below has with its three
    // header lines, opening line and closing line.
    std::regex box("(" + std::regex_replace(prefix, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "[^\r\n]*\n){5}");
    EXPECT_TRUE(std::regex_match(boxes, box)) << boxes;

    ::testing::internal::CaptureStderr();
    KoSetTrace(1, "D");
    KoTerminate();
    std::string dbg = ::testing::internal::GetCapturedStderr();
    // The whole output must match, so no banner may appear here, and the last line ends in a bare
    // newline.
    EXPECT_TRUE(std::regex_match(dbg, std::regex(
        " Sequence \\|[^\n]*\n=+\\|[^\n]*\n [^\n]*\n000001      [^\n]*\n   000001   [^\n]* = KoTerminate \\( \\) \n")))
        << dbg;
}

// Counts are turned into whole microseconds modulo 2^32, then shown as seconds and six decimals.
// At 1'000'000'000 counts per second, 4'294'967'296'000 is exactly 2^32 microseconds and shows as
// zero; 4'294'967'297'999 is 2^32 + 1 with the rest dropped, so it shows 1.
TEST(TraceTime, MicrosecondsWrapAt32Bits) {
    using ko::frame::formatTraceTime;
    struct Case {
        int64_t counter, frequency;
        const char* text;
    } cases[] = {
        {0, 1'000'000'000, "00000.000000"},
        {1'500'000, 1'000'000'000, "00000.001500"},
        {4'294'967'295'000, 1'000'000'000, "04294.967295"},
        {4'294'967'296'000, 1'000'000'000, "00000.000000"},
        {4'294'967'297'999, 1'000'000'000, "00000.000001"},
        {12'345'678, 1'000'000, "00012.345678"},  // another frequency: counts are microseconds
    };
    for (const Case& c : cases) {
        char out[16];
        formatTraceTime(c.counter, c.frequency, out);
        EXPECT_STREQ(out, c.text) << c.counter;
    }
}

TEST_F(TraceTest, OverlongLinesAreCutAndStillEndTheLine) {
    std::string a = path("a.log");
    KoSetTrace(1, a.c_str());
    // The number from traceOpen has to be handed to traceClose, which prints it on the closing
    // line.
    uint32_t seq = ko::frame::traceOpen();
    std::string longText(5000, 'y');
    char tid[16];
    int tidLen = std::snprintf(tid, sizeof tid, "%04X", unsigned(gettid()));
    // Length of the closing line up to the long text; the thread number is left out of the literal
    // and added separately because its width can vary.
    std::size_t prefix = std::strlen("   000001   00000.000000      x00000000 = KoX ( ") + std::size_t(tidLen);
    // Puts the character at bytes 2044 and 2045 of the line. With a four-digit thread number the
    // prefix is 52, so it goes to offset 1992 of the text. A line of 2047 bytes has room for 2045
    // before its "\r\n", which would keep the first byte and lose the second.
    longText.replace(2044 - prefix, 2, "\xC3\xA9");  // a two-byte character across the cut
    ko::frame::traceClose(seq, 0, "KoX ( %s ) ", longText.c_str());
    std::string text = readAll(a);
    // The three spaces pick the closing line, not the opening one; adding 2 skips the line break
    // before it.
    std::size_t start = text.rfind("\r\n   000001") + 2;
    std::string line = text.substr(start);
    EXPECT_LE(line.size(), 2047u);
    EXPECT_GE(line.size(), 2040u);
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    EXPECT_EQ(line.find('\xC3'), std::string::npos) << "a character is never cut in half";
}

}  // namespace
