#include <sys/stat.h>
#include <thread>
#include <vector>

#include "frame/profile.h"
#include "frame_fixture.h"

namespace {

using frame_test::readAll;
using frame_test::writeAll;

// Spelled out here and not taken from the engine, so a changed space or line end there makes the
// exact comparisons fail.
const std::string kBanner =
    "*************************************************\r\n"
    "*                                               *\r\n"
    "*      This file is generated automatically     *\r\n"
    "*                                               *\r\n"
    "*           PLEASE, DO NOT MODIFY IT            *\r\n"
    "*                                               *\r\n"
    "*************************************************\r\n";

class ProfileTest : public frame_test::StartedEngine {
protected:
    // A complete file written in the documented order.
    std::string writeSigned(const std::string& name) {
        std::string p = path(name);
        // The banner call comes first and creates the file. The sign call has to come last, as its
        // number covers the text written before it.
        EXPECT_EQ(KoProfileAddBanner(p.c_str()), 0);
        EXPECT_EQ(KoProfileAppend(p.c_str(), "Num Of Sessions", "1"), 0);
        EXPECT_EQ(KoProfileAppendInt(p.c_str(), "Track 01 Start", -150), 0);
        EXPECT_EQ(KoProfileAppendHex(p.c_str(), "Track 01 Blocking", 0x100), 0);
        EXPECT_EQ(KoProfileSign(p.c_str()), 0);
        return p;
    }
    // Folds value and result code into one string, so a test can compare either: a missing key
    // gives "<91>", and an empty value stays an empty string.
    std::string get(const std::string& p, const char* key, int32_t* result = nullptr) {
        char value[KO_PROFILE_VALUE_SIZE] = {};
        int32_t r = KoProfileGet(p.c_str(), key, value);
        if (result) *result = r;
        return r == 0 ? value : "<" + std::to_string(r) + ">";
    }
};

TEST(ProfileCrc, IsCrc16Xmodem) {
    // 0x31C3 is the published check value of CRC-16/XMODEM for the digits 1 to 9. An empty input
    // leaves the start value 0.
    EXPECT_EQ(ko::frame::crc16Xmodem("123456789", 9), 0x31C3);
    EXPECT_EQ(ko::frame::crc16Xmodem("", 0), 0);
    // The scrambled value reverses to the CRC and nothing near it does.
    uint32_t stored = ko::frame::scrambleCheck(0x31C3);
    EXPECT_TRUE(ko::frame::checkMatches(stored, 0x31C3));
    // The stored number and the one kCheckMultiplier - 1 above it both match, one further does
    // not: a band of that width leads back to one CRC. A CRC that differs by one bit fails.
    EXPECT_TRUE(ko::frame::checkMatches(stored + ko::frame::kCheckMultiplier - 1, 0x31C3));
    EXPECT_FALSE(ko::frame::checkMatches(stored + ko::frame::kCheckMultiplier, 0x31C3));
    EXPECT_FALSE(ko::frame::checkMatches(stored, 0x31C2));
}

TEST_F(ProfileTest, CompleteFileHasTheExactBytesAndVerifies) {
    std::string p = writeSigned("d.di");
    std::string text = readAll(p);
    std::string body = kBanner +
                       "Num Of Sessions = 1\r\n"
                       "Track 01 Start = -150\r\n"
                       "Track 01 Blocking = 0x00000100\r\n";
    // An ASSERT, because the substr below would throw if the text were shorter than body.
    ASSERT_EQ(text.substr(0, body.size()), body);
    // The CRC runs over banner and entries up to the start of the CheckKey line, line ends
    // included.
    uint16_t crc = ko::frame::crc16Xmodem(body.data(), body.size());
    EXPECT_EQ(text.substr(body.size()), "CheckKey = " + std::to_string(ko::frame::scrambleCheck(crc)) + "\r\n");
    EXPECT_EQ(KoProfileVerify(p.c_str()), 0);
    int32_t v = 0;
    EXPECT_EQ(KoProfileGetInt(p.c_str(), "Track 01 Blocking", &v), 0);
    // The value was written as 0x00000100 and is read back through its prefix as 256.
    EXPECT_EQ(v, 256);
    EXPECT_EQ(KoProfileGetInt(p.c_str(), "Track 01 Start", &v), 0);
    EXPECT_EQ(v, -150);
    EXPECT_EQ(get(p, "Num Of Sessions"), "1");
    EXPECT_EQ(get(p, "Missing"), "<91>");
}

TEST_F(ProfileTest, EveryByteBeforeCheckKeyIsGuarded) {
    std::string p = writeSigned("d.di");
    const std::string good = readAll(p);
    const std::size_t checkAt = good.find("CheckKey");
    for (std::size_t i = 0; i < checkAt; ++i) {
        std::string bad = good;
        // Flips the lowest bit of one byte in a fresh copy, so each round tests a single change.
        bad[i] = char(bad[i] ^ 0x01);
        writeAll(p, bad);
        int32_t r = KoProfileVerify(p.c_str());
        // A changed byte may also break the line structure (30), never pass.
        EXPECT_TRUE(r == 91 || r == 30) << "byte " << i << " gives " << r;
    }
    // The spaces between the word and the number, and text after the line, are not guarded.
    std::string spaced = good;
    // The 11 characters replaced are "CheckKey = " up to the number, which itself stays as it was.
    spaced.replace(checkAt, 11, "CheckKey \t=   ");
    writeAll(p, spaced + "Trailer = 1\r\n");
    EXPECT_EQ(KoProfileVerify(p.c_str()), 0);
    // Leading spaces of the CheckKey line belong to the guarded text.
    std::string indented = good;
    // The line is still accepted with a space in front, but that space now counts as guarded text
    // and changes the CRC.
    indented.insert(checkAt, " ");
    writeAll(p, indented);
    EXPECT_EQ(KoProfileVerify(p.c_str()), 91);
}

TEST_F(ProfileTest, VerifyWithoutOrWithABrokenCheckKey) {
    std::string p = path("x.kwd");
    // A missing, empty, non-numeric, too large or cut-off CheckKey gives the same 91 as a wrong
    // one. An empty file gives 91 too.
    struct Case {
        const char* text;
        int32_t result;
    } cases[] = {
        {"A = 1\r\n", 91},
        {"", 91},
        {"A = 1\r\nCheckKey = \r\n", 91},
        {"A = 1\r\nCheckKey = abc\r\n", 91},
        {"A = 1\r\nCheckKey = 9999999999999\r\n", 91},
        {"A = 1\r\nCheck", 91},  // cut short
    };
    for (const Case& c : cases) {
        writeAll(p, c.text);
        EXPECT_EQ(KoProfileVerify(p.c_str()), c.result) << c.text;
    }
    // A file signed without a final line end is ended first and verifies.
    writeAll(p, "A = 1");
    // Signing adds the missing CR LF before it computes the number; otherwise CheckKey would be
    // glued to the last entry.
    ASSERT_EQ(KoProfileSign(p.c_str()), 0);
    EXPECT_EQ(readAll(p).substr(0, 7), "A = 1\r\n");
    EXPECT_EQ(KoProfileVerify(p.c_str()), 0);
    EXPECT_EQ(get(p, "A"), "1");
}

TEST_F(ProfileTest, KeysMatchAsPrefixesOfTheFirstLine) {
    std::string p = path("p.di");
    writeAll(p,
             "  Track 10 Start = 150\r\n"
             "Track 1 Start = 0\r\n"
             "Title =\t= Spaced Out  \r\n"
             "Empty = \r\n"
             "Last = no line end");
    // Leading spaces are skipped, and "Track 1" also fits the start of "Track 10", so the first
    // line wins and the rest after the key comes back. Callers need the full key: "Track 1 Start"
    // does not fit that line and finds the second one.
    EXPECT_EQ(get(p, "Track 1"), "0 Start = 150");
    EXPECT_EQ(get(p, "Track 1 Start"), "0");
    // The run of spaces, tabs and equals signs after the key is skipped as a whole, while spaces
    // at the end of the value are kept.
    EXPECT_EQ(get(p, "Title"), "Spaced Out  ");
    EXPECT_EQ(get(p, "Empty"), "");
    EXPECT_EQ(get(p, "Last"), "no line end");
    EXPECT_EQ(get(p, "track 1"), "<91>") << "case-sensitive";
    // The word occurs in two lines but never at the beginning of one.
    EXPECT_EQ(get(p, "Start"), "<91>") << "a key starts its line";
}

TEST_F(ProfileTest, NumbersInBothForms) {
    std::string p = path("n.di");
    writeAll(p,
             "Dec = 42\r\nNeg = -7\r\nHex = 0x0000ABCD\r\nBig = 0xFFFFFFFF\r\nUns = 4294967295\r\n"
             "Trail = 12 sectors\r\nWord = twelve\r\nBadHex = 0xZZ\r\nHuge = 0x100000000\r\nUpper = 0X1f\r\n");
    // The result has 32 bits, so 0xFFFFFFFF and 4294967295 both read as -1, while 0x100000000
    // needs 33 bits and gives 30. Text after the digits is ignored, but a value without a number
    // at its start gives 30, and a missing key 91.
    struct Case {
        const char* key;
        int32_t result, value;
    } cases[] = {
        {"Dec", 0, 42}, {"Neg", 0, -7},     {"Hex", 0, 0xABCD}, {"Big", 0, -1},   {"Uns", 0, -1},
        {"Trail", 0, 12}, {"Word", 30, 0}, {"BadHex", 30, 0},  {"Huge", 30, 0}, {"None", 91, 0},
        {"Upper", 0, 0x1F},
    };
    for (const Case& c : cases) {
        int32_t v = 0;
        EXPECT_EQ(KoProfileGetInt(p.c_str(), c.key, &v), c.result) << c.key;
        // The value is compared only after success; what a failed call leaves in v is not checked.
        if (c.result == 0) {
            EXPECT_EQ(v, c.value) << c.key;
        }
    }
    EXPECT_EQ(KoProfileGetInt(p.c_str(), "Dec", nullptr), 22);
}

TEST_F(ProfileTest, BannerGoesInFrontOfExistingEntries) {
    std::string p = path("b.kwd");
    ASSERT_EQ(KoProfileAppend(p.c_str(), "Type", "35"), 0);
    ASSERT_EQ(KoProfileAppend(p.c_str(), "Name", "x"), 0);
    ASSERT_EQ(KoProfileAddBanner(p.c_str()), 0);
    // The banner moves in front and the older entries keep their bytes and order.
    EXPECT_EQ(readAll(p), kBanner + "Type = 35\r\nName = x\r\n");
    EXPECT_EQ(get(p, "Name"), "x");
    // Nothing is left beside the file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

// A new file gets 0666 under the umask; a file that was there keeps its mode.
TEST_F(ProfileTest, BannerKeepsTheUmaskAndAnOldFilesMode) {
    const mode_t old = ::umask(027);
    const std::string fresh = path("fresh.kwd"), kept = path("kept.kwd");
    const int32_t made = KoProfileAddBanner(fresh.c_str());
    writeAll(kept, "Type = 35\r\n");
    ::chmod(kept.c_str(), 0604);
    const int32_t again = KoProfileAddBanner(kept.c_str());
    ::umask(old);
    ASSERT_EQ(made, 0);
    ASSERT_EQ(again, 0);
    struct stat st{};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(::umask(old), old) << "the process umask is left as it was";
}

TEST_F(ProfileTest, BannerNeedsOneFreeFileSlotAndAFullTableLeavesTheFileAlone) {
    std::string p = path("one.kwd");
    ASSERT_EQ(KoProfileAppend(p.c_str(), "Type", "35"), 0);
    std::vector<int32_t> handles;
    // With 31 of the 32 slots taken, one is left for the banner call, so it cannot hold two table
    // handles at once.
    for (int i = 0; i < 31; ++i) {
        int32_t h = 0;
        ASSERT_EQ(KoOpenFile(path("f" + std::to_string(i)).c_str(), 6, &h), 0);
        handles.push_back(h);
    }
    EXPECT_EQ(KoProfileAddBanner(p.c_str()), 0) << "one free slot is enough";
    EXPECT_EQ(readAll(p), kBanner + "Type = 35\r\n");
    int32_t last = 0;
    ASSERT_EQ(KoOpenFile(path("f31").c_str(), 6, &last), 0);
    // The 32nd open file fills the table. The call then has to fail before it changes the profile
    // or leaves a second file behind.
    EXPECT_EQ(KoProfileAddBanner(p.c_str()), 201);
    EXPECT_EQ(readAll(p), kBanner + "Type = 35\r\n");
    // That is one.kwd and f0 to f31, 1 + 32 = 33 entries.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 33) << "no temporary left";
    KoCloseFile(last);
    for (int32_t h : handles) KoCloseFile(h);
}

TEST_F(ProfileTest, FilesThatAreNotProfileTextGiveClearCodes) {
    std::string p = path("bad");
    // Explicit lengths keep the zero bytes inside the strings. Such a byte makes the text binary,
    // and reading, verifying and signing then give 30.
    struct Case {
        std::string text;
        int32_t result;
    } cases[] = {
        {std::string("A = 1\r\nB\0C = 2\r\n", 16), 30},          // binary
        {std::string("\xFF\xFE\x00\x01", 4), 30},
    };
    for (const Case& c : cases) {
        writeAll(p, c.text);
        EXPECT_EQ(get(p, "B"), "<" + std::to_string(c.result) + ">");
        EXPECT_EQ(KoProfileVerify(p.c_str()), c.result);
        EXPECT_EQ(KoProfileSign(p.c_str()), c.result);
        // Signing must find the fault before it appends, or a refused file would have grown by a
        // line.
        EXPECT_EQ(readAll(p), c.text) << "a refused file is left as it was";
    }
    EXPECT_EQ(get(path("missing"), "A"), "<202>");
    EXPECT_EQ(get(dir_.string(), "A"), "<210>");
    EXPECT_EQ(KoProfileVerify(path("missing").c_str()), 202);
    // Signing does not create a missing file, unlike appending and adding the banner.
    EXPECT_EQ(KoProfileSign(path("missing").c_str()), 202);
    char value[KO_PROFILE_VALUE_SIZE];
    EXPECT_EQ(KoProfileGet(nullptr, "A", value), 22);
    EXPECT_EQ(KoProfileGet(p.c_str(), "", value), 22);
    EXPECT_EQ(KoProfileGet(p.c_str(), "A", nullptr), 22);
}

// A line over the limit is cut there for lookups and the reading goes on past
// it: later keys, signing and verifying work over the whole text.
TEST_F(ProfileTest, OverLongLineIsCutAndReadingGoesOn) {
    std::string p = path("long.kwd");
    // The limit is 2047 characters. "A = " and 2043 letters reach it exactly, so in the last two
    // cases the text after them starts right behind the cut, where it must not be taken for a new
    // line.
    struct Case {
        const char* name;
        std::string longLine;
    } cases[] = {
        {"just over", "A = " + std::string(2044, 'v') + "\r\n"},
        {"two buffers", "A = " + std::string(9000, 'v') + "\r\n"},
        {"CheckKey inside the long line", "A = " + std::string(2043, 'v') + "CheckKey = 1\r\n"},
        {"key inside the long line", "A = " + std::string(2043, 'v') + "B = 7\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeAll(p, "Z = 0\r\n" + c.longLine + "B = 2\r\nC = 3");
        EXPECT_EQ(get(p, "A"), std::string(2047 - 4, 'v')) << "the first 2047 characters of the line count";
        // The answer has to be the 2 of the real line and not the 7 inside the long one.
        EXPECT_EQ(get(p, "B"), "2");
        int32_t v = 0;
        EXPECT_EQ(KoProfileGetInt(p.c_str(), "C", &v), 0);
        EXPECT_EQ(v, 3);
        // Not signed yet, so the CheckKey text inside the long line must not count as the check
        // line.
        EXPECT_EQ(KoProfileVerify(p.c_str()), 91);
        ASSERT_EQ(KoProfileSign(p.c_str()), 0);
        EXPECT_EQ(KoProfileVerify(p.c_str()), 0);
        // The skipped part of the long line is covered by the CheckKey too.
        std::string text = readAll(p);
        // The long line starts at offset 7, so this position lies behind its first 2047
        // characters.
        text[8 + 2047] = 'w';
        writeAll(p, text);
        EXPECT_EQ(KoProfileVerify(p.c_str()), 91);
    }
    // A last line over the limit without its end.
    writeAll(p, "A = 1\r\n" + std::string(5000, 'v'));
    EXPECT_EQ(get(p, "A"), "1");
    // The search for a missing key has to run through the unended long line and stop at the end of
    // the file.
    EXPECT_EQ(get(p, "B"), "<91>");
}

TEST_F(ProfileTest, AppendRefusesWhatWouldBreakTheFormat) {
    std::string p = path("w.kwd");
    ASSERT_EQ(KoProfileAppend(p.c_str(), "A", "1"), 0);
    // Line breaks are refused in keys and values, since the part behind one would become a line of
    // its own.
    EXPECT_EQ(KoProfileAppend(p.c_str(), "B", "2\r\nCheckKey = 1"), 22) << "no line can be smuggled in";
    EXPECT_EQ(KoProfileAppend(p.c_str(), "B\n", "2"), 22);
    EXPECT_EQ(KoProfileAppend(p.c_str(), "", "2"), 22);
    EXPECT_EQ(KoProfileAppend(p.c_str(), "B", nullptr), 22);
    // "B = ", 2042 letters and CR LF make 2048 characters, one more than the limit.
    EXPECT_EQ(KoProfileAppend(p.c_str(), "B", std::string(2042, 'v').c_str()), 22);
    std::string longest(2047 - 6, 'v');  // "B = " + value + CR LF = 2047
    EXPECT_EQ(KoProfileAppend(p.c_str(), "B", longest.c_str()), 0);
    EXPECT_TRUE(get(p, "B") == longest);
    // The file holds just the two accepted lines, so the refused calls wrote nothing.
    EXPECT_TRUE(readAll(p) == "A = 1\r\nB = " + longest + "\r\n");
    // A last line of exactly the limit, without its line end, is still a line.
    std::string edge = "B = " + std::string(2043, 'e');
    writeAll(p, edge);
    EXPECT_EQ(get(p, "B").size(), 2043u);
    writeAll(p, edge + "e");
    EXPECT_EQ(get(p, "B").size(), 2043u) << "one character over: the line is cut at the limit";
    EXPECT_EQ(KoProfileAppend(dir_.string().c_str(), "A", "1"), 210);
    // A missing file is created, a missing parent folder is not.
    EXPECT_EQ(KoProfileAppend(path("no/such/dir").c_str(), "A", "1"), 202);
}

TEST_F(ProfileTest, TwoThreadsAppendingInterleaveWholeLines) {
    std::string p = path("t.kwd");
    // Both threads use the same file, each with its own key, so a torn or mixed line can be
    // recognised by its beginning.
    auto writer = [&](const char* key) {
        for (int i = 0; i < 200; ++i) ASSERT_EQ(KoProfileAppendInt(p.c_str(), key, i), 0);
    };
    std::thread a(writer, "Left"), b(writer, "Right");
    a.join();
    b.join();
    std::string text = readAll(p);
    int lines = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        // A line without CR LF means that a write was cut or mixed, and the test stops there.
        std::size_t e = text.find("\r\n", pos);
        ASSERT_NE(e, std::string::npos);
        std::string line = text.substr(pos, e - pos);
        EXPECT_TRUE(line.rfind("Left = ", 0) == 0 || line.rfind("Right = ", 0) == 0) << line;
        ++lines;
        pos = e + 2;
    }
    // 200 lines from each thread: a smaller count would mean that one append had overwritten
    // another.
    EXPECT_EQ(lines, 400);
}

}  // namespace
