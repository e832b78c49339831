// The CUE sheet reader: the parser on texts, the layout over tiny BIN files
// checked against cuebreakpoints, cueconvert and cd-info, the path rules, and
// KoReadCueSheet's text area.
#include "formats/cue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "kokit.h"
#include "shell.h"
#include "kowdm_fixture.h"

using miru::test::shellExit;
namespace fs = std::filesystem;
using namespace ko::formats;

namespace {

// A fresh folder that disappears with the object, so each test's sheets and BIN files are
// separate, even after a failed ASSERT returns early.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "kocue-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~TempDir() {
        // The error code keeps the destructor from throwing when something cannot be removed.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

void writeText(const std::string& p, const std::string& text) {
    fs::create_directories(fs::path(p).parent_path());
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the caller goes on.
    std::ofstream(p, std::ios::binary) << text;
}
void writeBin(const std::string& p, int64_t sectors) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream f(p, std::ios::binary);
    std::string sector(2352, '\0');
    for (int64_t i = 0; i < sectors; ++i) {
        // The first byte holds the sector's number modulo 256 and the rest is zero. An existing
        // file is truncated, so cases can reuse a name with another size.
        sector[0] = char(i);
        f.write(sector.data(), std::streamsize(sector.size()));
    }
}

using miru::test::shellStdout;

// "m:ss.ff" or "mm:ss:ff" in frames.
int32_t frames(const std::string& t) {
    // There are 75 frames in a second and 4500 in a minute: 00:04:74 is 4 * 75 + 74 = 374. The
    // separators are read as any character, which lets one function serve both notations.
    int m = 0, s = 0, f = 0;
    char a, b;
    std::istringstream in(t);
    in >> m >> a >> s >> b >> f;
    return m * 4500 + s * 75 + f;
}

// --- the parser alone -------------------------------------------------------

TEST(CueParse, RefusalsNameTheirLine) {
    const std::string head = "FILE \"a.bin\" BINARY\n  TRACK 01 AUDIO\n";
    struct Case {
        const char* what;
        std::string text;
        // Counted from 1. Zero stands for a fault of the sheet as a whole, such as a missing FILE.
        // A track without INDEX 01 is reported at the TRACK line that follows it, or at its own
        // TRACK line when the sheet ends there.
        int line;
    } cases[] = {
        {"unknown keyword ends nothing silently", head + "    INDEX 01 00:00:00\nFOO bar\n  TRACK 02 AUDIO\n", 4},
        {"keyword prefix is not the keyword", head + "    INDEXES 01 00:00:00\n", 3},
        {"lower-case keyword", head + "    index 01 00:00:00\n", 3},
        {"MODE1/2048", "FILE \"a.bin\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n", 2},
        {"MODE2/2336", "FILE \"a.bin\" BINARY\n  TRACK 01 MODE2/2336\n    INDEX 01 00:00:00\n", 2},
        {"FILE WAVE", "FILE \"a.wav\" WAVE\n", 1},
        {"FILE MOTOROLA", "FILE \"a.bin\" MOTOROLA\n", 1},
        {"FILE AIFF", "FILE \"a.aif\" AIFF\n", 1},
        {"FILE MP3", "FILE \"a.mp3\" MP3\n", 1},
        {"frames 75", head + "    INDEX 01 00:00:75\n", 3},
        {"seconds 60", head + "    INDEX 01 00:60:00\n", 3},
        {"time not digits", head + "    INDEX 01 0a:00:00\n", 3},
        {"time with sign", head + "    INDEX 01 -1:00:00\n", 3},
        {"time too long", head + "    INDEX 01 1000:00:00\n", 3},
        {"decreasing INDEX", head + "    INDEX 00 00:05:00\n    INDEX 01 00:04:00\n", 4},
        {"INDEX 02 first", head + "    INDEX 02 00:00:00\n", 3},
        {"INDEX skipped", head + "    INDEX 00 00:00:00\n    INDEX 02 00:01:00\n", 4},
        {"TRACK before FILE", "  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n", 1},
        {"track numbers skip", head + "    INDEX 01 00:00:00\n  TRACK 03 AUDIO\n    INDEX 01 00:01:00\n", 4},
        {"track without INDEX", head + "  TRACK 02 AUDIO\n    INDEX 01 00:01:00\n", 3},
        {"only INDEX 00", head + "    INDEX 00 00:00:00\n", 2},
        {"open quote", "TITLE \"never closed\n" + head + "    INDEX 01 00:00:00\n", 1},
        {"300-character argument", "TITLE \"" + std::string(300, 'x') + "\"\n" + head, 1},
        {"300-character file name", "FILE " + std::string(300, 'x') + " BINARY\n", 1},
        {"PREGAP after INDEX", head + "    INDEX 01 00:00:00\n    PREGAP 00:02:00\n", 4},
        {"POSTGAP before INDEX", head + "    POSTGAP 00:02:00\n", 3},
        {"ISRC malformed", head + "    ISRC US-ABC-01\n    INDEX 01 00:00:00\n", 3},
        {"CATALOG malformed", "CATALOG 12345\n" + head, 1},
        {"unknown flag", head + "    FLAGS DCP LOUD\n", 3},
        {"keyword without argument", head + "    INDEX\n", 3},
        {"no FILE", "REM nothing\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CueSheet s;
        CueError e;
        EXPECT_FALSE(parseCueText(c.text, s, e));
        // The message is the same for all these faults, so the line is what shows that the
        // intended one was found.
        EXPECT_EQ(e.message, kCueInvalid);
        EXPECT_EQ(e.line, c.line) << e.text;
    }
}

TEST(CueParse, OneHundredTracksAndNulAreRefused) {
    std::string text = "FILE \"a.bin\" BINARY\n";
    for (int t = 1; t <= 100; ++t) {
        // The start times keep rising, one second per track, and are valid, so the number of
        // tracks is the sole reason for a refusal.
        char line[96];
        std::snprintf(line, sizeof line, "TRACK %02d AUDIO\nINDEX 01 %02d:%02d:00\n", t, t / 60, t % 60);
        text += line;
    }
    CueSheet s;
    CueError e;
    EXPECT_FALSE(parseCueText(text, s, e));
    EXPECT_EQ(e.line, 1 + 99 * 2 + 1);
    // The length is given because a string built from the literal alone would end at the zero byte
    // after 20 characters, and the parser would not get to see it.
    EXPECT_FALSE(parseCueText(std::string("FILE \"a.bin\" BINARY\n\0TRACK 01 AUDIO\n", 36), s, e));
    EXPECT_EQ(e.message, kCueInvalid);
}

// Besides the fields, this covers CRLF line ends, a blank line, a tab as indentation and a last
// line without a line end. COMPOSER and ARRANGER are known and skipped, unlike an unknown keyword,
// which is refused.
TEST(CueParse, KeepsTextsCodesAndSkipsComments) {
    const std::string text =
        "REM GENRE Rock\r\n"
        "\r\n"
        "CATALOG 0724384260528\r\n"
        "TITLE \"The Album\"\r\n"
        "PERFORMER \"The Band\"\r\n"
        "SONGWRITER Writer\r\n"
        "COMPOSER \"skipped\"\r\n"
        "CDTEXTFILE \"album.cdt\"\r\n"
        "FILE \"a b.bin\" BINARY\r\n"
        "\tTRACK 01 AUDIO\r\n"
        "    TITLE \"One\"\r\n"
        "    PERFORMER \"Someone\"\r\n"
        "    ARRANGER \"skipped\"\r\n"
        "    ISRC GBAYE0000001\r\n"
        "    FLAGS DCP PRE\r\n"
        "    PREGAP 00:02:00\r\n"
        "    INDEX 01 00:00:00\r\n"
        "    POSTGAP 00:03:00\r\n"
        "  TRACK 02 MODE1/2352\r\n"
        "    TITLE \"\"\r\n"
        "    INDEX 01 00:10:00";
    CueSheet s;
    CueError e;
    ASSERT_TRUE(parseCueText(text, s, e)) << e.line << ": " << e.text;
    EXPECT_EQ(s.catalog, "0724384260528");
    EXPECT_EQ(s.title, "The Album");
    EXPECT_EQ(s.performer, "The Band");
    EXPECT_EQ(s.songwriter, "Writer");
    EXPECT_EQ(s.cdTextFile, "album.cdt");
    ASSERT_EQ(s.files.size(), 1u);
    EXPECT_EQ(s.files[0].name, "a b.bin");
    ASSERT_EQ(s.tracks.size(), 2u);
    const CueTrack& t = s.tracks[0];
    EXPECT_EQ(t.title, "One");
    EXPECT_EQ(t.performer, "Someone");
    EXPECT_EQ(t.isrc, "GBAYE0000001");
    EXPECT_EQ(t.flags, kCueFlagDcp | kCueFlagPre);
    // PREGAP 00:02:00 is 2 * 75 = 150 frames, and POSTGAP 00:03:00 is 225.
    EXPECT_EQ(t.pregap, 150);
    EXPECT_EQ(t.postgap, 225);
    EXPECT_EQ(s.tracks[1].mode, '1');
    // Ten seconds of 75 frames.
    EXPECT_EQ(s.tracks[1].indexes[0].frames, 750);
    // A null track asks for the text of the disc itself.
    const std::string disc = cueCdText(s, nullptr);
    const std::string sep = "\x1E";
    // Missing fields keep their separators, so the catalog number stays in its place behind three
    // empty ones. The two closing zeros are built by count, because a literal would be cut at the
    // first.
    EXPECT_EQ(disc, "009The Album" + sep + "The Band" + sep + "Writer" + sep + sep + sep + sep + "0724384260528" + sep +
                        std::string(2, '\0'));
}

// --- sheets over real files -------------------------------------------------

struct Laid {
    int number;
    char mode;
    // In sectors. The start counts from the beginning of the track's own file, not of the disc. It
    // is INDEX 01, except when a gap opens a later file, where it is the file's first sector. The
    // pregap is silence that is not in any file.
    int32_t pregap, start, length;
};

// Reduces the tracks to the fields compared below, so that a mismatch prints as one short row per
// track.
std::vector<Laid> layout(const CueSheet& s) {
    std::vector<Laid> out;
    for (const auto& t : s.tracks) out.push_back({t.number, t.mode, t.pregapField, t.start, t.length});
    return out;
}
bool operator==(const Laid& a, const Laid& b) {
    return a.number == b.number && a.mode == b.mode && a.pregap == b.pregap && a.start == b.start && a.length == b.length;
}
std::ostream& operator<<(std::ostream& o, const Laid& l) {
    return o << l.number << "|" << l.mode << "|" << l.pregap << "|" << l.start << "|" << l.length;
}

// In the first case track 1 runs from 150 to track 2's INDEX 01 at 375, so its 225 sectors include
// the gap that starts at 300. Track 3 is data with no gap written and gets a pregap of 150. In the
// second, POSTGAP and PREGAP add up on track 2: 150 + 225 = 375.
TEST(CueLayout, TracksStartAtIndexOneAndGapsStayWithTheTrackBefore) {
    TempDir dir;
    struct Case {
        const char* what;
        std::string sheet;
        std::vector<std::pair<std::string, int64_t>> bins;
        std::vector<Laid> want;
    } cases[] = {
        {"gaps in one file",
         "FILE \"d.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 00 00:00:00\nINDEX 01 00:02:00\n"
         "TRACK 02 AUDIO\nINDEX 00 00:04:00\nINDEX 01 00:05:00\nTRACK 03 MODE1/2352\nINDEX 01 00:08:00\n",
         {{"d.bin", 1000}},
         {{1, 'A', 0, 150, 225}, {2, 'A', 0, 375, 225}, {3, '1', 150, 600, 400}}},
        {"PREGAP and POSTGAP are silence outside the file",
         "FILE \"d.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nPOSTGAP 00:02:00\n"
         "TRACK 02 AUDIO\nPREGAP 00:03:00\nINDEX 01 00:04:00\n",
         {{"d.bin", 600}},
         {{1, 'A', 0, 0, 300}, {2, 'A', 375, 300, 300}}},
        {"a file per track",
         "FILE \"one.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"
         "FILE \"two.bin\" BINARY\nTRACK 02 MODE2/2352\nINDEX 01 00:00:00\nTRACK 03 MODE2/2352\nINDEX 01 00:01:00\n",
         {{"one.bin", 200}, {"two.bin", 300}},
         {{1, 'A', 0, 0, 200}, {2, '2', 150, 0, 75}, {3, '2', 150, 75, 225}}},
        {"gap at the end of the previous file",
         "FILE \"one.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 00 00:02:00\n"
         "FILE \"two.bin\" BINARY\nINDEX 01 00:00:00\n",
         {{"one.bin", 200}, {"two.bin", 300}},
         {{1, 'A', 0, 0, 200}, {2, 'A', 0, 0, 300}}},
        {"gap at the start of a later file stays in it",
         "FILE \"one.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"
         "FILE \"two.bin\" BINARY\nTRACK 02 AUDIO\nINDEX 00 00:00:00\nINDEX 01 00:01:00\n",
         {{"one.bin", 200}, {"two.bin", 300}},
         {{1, 'A', 0, 0, 200}, {2, 'A', 0, 0, 300}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [name, sectors] : c.bins) writeBin(dir.file(name), sectors);
        writeText(dir.file("d.cue"), c.sheet);
        CueSheet s;
        CueError e;
        ASSERT_TRUE(readCueSheet(dir.file("d.cue"), s, e)) << e.line << ": " << e.text;
        EXPECT_EQ(layout(s), c.want);
        int64_t sum = 0;
        for (const auto& [name, sectors] : c.bins) sum += sectors;
        // The total counts whole files. In the first case it is 1000 while the tracks hold 850, as
        // the 150 sectors before track 1 belong to none.
        EXPECT_EQ(s.totalSectors, sum);
        // The reader stores resolved paths, so the temporary folder is resolved as well, in case
        // it is reached through a symlink.
        for (const auto& t : s.tracks) EXPECT_EQ(fs::path(s.files[t.file].path).parent_path(), fs::canonical(dir.path()));
    }
}

// The same sheets as the tools users trust read them.
TEST(CueLayout, AgreesWithCuetoolsAndCdInfo) {
    TempDir dir;
    writeBin(dir.file("disc.bin"), 1500);
    // One sheet with each kind of gap: INDEX 00 before the first track, INDEX 00 between tracks,
    // and a PREGAP that is not in the file. The last track begins on frame 74, the highest a
    // second has.
    const std::string sheet =
        "CATALOG 1234567890123\nTITLE \"Disc\"\nFILE \"disc.bin\" BINARY\n"
        "TRACK 01 AUDIO\nFLAGS DCP\nINDEX 00 00:00:00\nINDEX 01 00:02:00\n"
        "TRACK 02 AUDIO\nINDEX 00 00:04:10\nINDEX 01 00:05:00\n"
        "TRACK 03 AUDIO\nPREGAP 00:02:00\nINDEX 01 00:08:00\n"
        "TRACK 04 AUDIO\nINDEX 01 00:12:74\n";
    writeText(dir.file("disc.cue"), sheet);
    CueSheet s;
    CueError e;
    ASSERT_TRUE(readCueSheet(dir.file("disc.cue"), s, e)) << e.text;

    // cuebreakpoints: the INDEX 01 of every track after the first.
    std::istringstream bp(shellStdout("cuebreakpoints '" + dir.file("disc.cue") + "'"));
    std::vector<int32_t> breaks;
    for (std::string l; std::getline(bp, l);) breaks.push_back(frames(l));
    // Guards the indexing below, and also fails when the tool is absent and prints nothing.
    ASSERT_EQ(breaks.size(), s.tracks.size() - 1);
    for (size_t i = 1; i < s.tracks.size(); ++i) EXPECT_EQ(s.tracks[i].start, breaks[i - 1]);

    // cueconvert: per track the file offset plus START, and ZERO for PREGAP
    // (its START then counts the silence too).
    std::istringstream toc(shellStdout("cueconvert -o toc '" + dir.file("disc.cue") + "'"));
    std::vector<int32_t> starts, zeros;
    for (std::string l; std::getline(toc, l);) {
        // A TRACK line opens the entry that the following FILE, START and ZERO lines change
        // through back(), so it has to come first in the output.
        if (l.rfind("TRACK", 0) == 0) {
            starts.push_back(0);
            zeros.push_back(0);
        } else if (l.rfind("FILE", 0) == 0) {
            // Cutting after the last quote skips the file name, whatever it contains. The first
            // word after it is the offset, and the length that follows is ignored.
            std::istringstream w(l.substr(l.rfind('"') + 1));
            std::string offset;
            w >> offset;
            starts.back() += offset == "0" ? 0 : frames(offset);
        } else if (l.rfind("START", 0) == 0) {
            starts.back() += frames(l.substr(6));
        } else if (l.rfind("ZERO", 0) == 0) {
            zeros.back() = frames(l.substr(5));
        }
    }
    ASSERT_EQ(starts.size(), s.tracks.size());
    for (size_t i = 0; i < s.tracks.size(); ++i) {
        // For track 3 the offset is 600 and START repeats the 150 frames of silence, so taking
        // ZERO away leaves the position in the file, 600.
        EXPECT_EQ(s.tracks[i].start, starts[i] - zeros[i]) << i;
        EXPECT_EQ(s.tracks[i].pregapField, zeros[i]) << i;
    }

    // cd-info: modes and the INDEX 01 addresses; it finds the BIN by the sheet's name.
    const std::string info = shellStdout("cd-info --no-device-info --no-cddb --cue-file '" + dir.file("disc.cue") + "' 2>&1");
    for (const auto& t : s.tracks) {
        char row[64];
        // Track numbers are printed three wide, so the search text is five characters long, and
        // the parsing continues right behind it.
        std::snprintf(row, sizeof row, "%3d: ", t.number);
        const auto at = info.find(row);
        ASSERT_NE(at, std::string::npos) << info;
        std::istringstream w(info.substr(at + 5));
        std::string msf, type;
        int32_t lsn = 0;
        w >> msf >> lsn >> type;
        // The sheet has a single BIN, so the disc address and the position in the file are the
        // same number.
        EXPECT_EQ(lsn, t.start);
        EXPECT_EQ(type, "audio");
    }
    EXPECT_NE(info.find("1234567890123"), std::string::npos);
}

TEST(CueLayout, FilesAndPathsThatAreRefused) {
    TempDir dir;
    TempDir outside;
    writeBin(dir.file("ok.bin"), 100);
    writeBin(outside.file("out.bin"), 100);
    writeBin(dir.file("sub/in.bin"), 100);
    // The target is a proper BIN of whole sectors, so its place outside the sheet's folder is the
    // one reason to refuse it.
    fs::create_symlink(outside.file("out.bin"), dir.file("link.bin"));
    // A device that could be read without end, and below it a FIFO, where a plain open for reading
    // would wait for a writer. Both have to be refused without blocking the test.
    fs::create_symlink("/dev/zero", dir.file("zero.bin"));
    ASSERT_EQ(::mkfifo(dir.file("fifo.bin").c_str(), 0600), 0);
    // One sector and one byte.
    writeText(dir.file("odd.bin"), std::string(2353, 'x'));
    writeText(dir.file("empty.bin"), "");
    // CD-Text comes in packs of 18 bytes, and 55 bytes are three packs and one byte.
    writeText(dir.file("a.cdt"), std::string(18 * 3 + 1, 'x'));
    // The extra text goes before FILE, where a disc-wide line such as CDTEXTFILE belongs.
    auto sheet = [](const std::string& file, const std::string& more = "") {
        return more + "FILE \"" + file + "\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n";
    };
    // Split into two folders of 240 characters, since common file systems limit a single name to
    // 255 bytes. The BIN in it exists and is valid, so the length of the path is what gets
    // refused.
    const std::string deep(480, 'd');
    fs::create_directories(dir.file(deep.substr(0, 240)) + "/" + deep.substr(240));
    writeBin(dir.file(deep.substr(0, 240)) + "/" + deep.substr(240) + "/b.bin", 10);
    // The targets of the dot-dot cases exist, so they fail by the rule and not as missing files.
    // The later index of 00:02:00 is sector 150 in a file of 100, and a PREGAP of one second is 75
    // sectors, below the minimum of 150.
    struct Case {
        const char* what;
        std::string text;
        bool ok;
    } cases[] = {
        {"plain", sheet("ok.bin"), true},
        {"in a subfolder", sheet("sub/in.bin"), true},
        {"backslashes", sheet("sub\\in.bin"), true},
        {"drive-letter path by its last part", sheet("C:\\Rips\\ok.bin"), true},
        {"absolute path by its last part", sheet("/somewhere/else/ok.bin"), true},
        {"dot-dot", sheet("../" + fs::path(outside.path()).filename().string() + "/out.bin"), false},
        {"dot-dot inside", sheet("sub/../ok.bin"), false},
        {"symlink out", sheet("link.bin"), false},
        {"device through a symlink", sheet("zero.bin"), false},
        {"FIFO", sheet("fifo.bin"), false},
        {"folder", sheet("sub"), false},
        {"missing", sheet("none.bin"), false},
        {"not whole sectors", sheet("odd.bin"), false},
        {"empty", sheet("empty.bin"), false},
        {"CD-Text file of partial packs", sheet("ok.bin", "CDTEXTFILE \"a.cdt\"\n"), false},
        {"start beyond the file", "FILE \"ok.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:02:00\n", false},
        {"starts not increasing", "FILE \"ok.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:01:00\nTRACK 02 AUDIO\nINDEX 01 00:01:00\n", false},
        {"silence shorter than two seconds", "FILE \"ok.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nPREGAP 00:01:00\nINDEX 01 00:01:00\n", false},
        {"path with suffix over 512", sheet(deep.substr(0, 240) + "/" + deep.substr(240) + "/b.bin"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case overwrites the same sheet.
        writeText(dir.file("t.cue"), c.text);
        CueSheet s;
        CueError e;
        EXPECT_EQ(readCueSheet(dir.file("t.cue"), s, e), c.ok) << e.text;
        if (!c.ok) {
            EXPECT_EQ(e.message, kCueInvalid) << e.text;
        }
    }
}

// --- KoReadCueSheet ---------------------------------------------------------

class CueSheetCall : public ::testing::Test {
  protected:
    // The calls below need an initialized library, which the parser tests above do without.
    static void SetUpTestSuite() { ASSERT_EQ(KoInit(KO_TRANSPORT_SPTI, nullptr), 0); }
    static void TearDownTestSuite() { KoTerminate(); }

    // The text area as its zero-terminated parts.
    static std::vector<std::string> read(const std::string& path, int32_t& result, int32_t size = KO_CUE_TEXT_SIZE,
                                         int32_t detail = 0) {
        // Filled with a byte other than zero, so a terminator found below was put there by the
        // call. At least one byte is allocated even for a size of zero.
        std::vector<char> text(size_t(std::max(size, 1)), '\x7F');
        result = KoReadCueSheet(text.data(), size, path.c_str(), detail);
        std::vector<std::string> parts;
        size_t at = 0;
        for (int k = 0; k < 2 && at < text.size(); ++k) {
            // Without a terminator the part runs to the end of the buffer and the loop stops. The
            // buffer is not empty, so there is at least one part, while the second may be absent.
            const size_t end = std::find(text.begin() + std::ptrdiff_t(at), text.end(), '\0') - text.begin();
            parts.emplace_back(text.data() + at, end - at);
            at = end + 1;
        }
        return parts;
    }
};

TEST_F(CueSheetCall, DescriptionThenTable) {
    TempDir dir;
    writeBin(dir.file("one.bin"), 75 * 61);
    writeText(dir.file("one.cue"), "FILE \"one.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n");
    int32_t r = 0;
    auto parts = read(dir.file("one.cue"), r);
    ASSERT_EQ(r, 1);
    // The size counts 2048 bytes per sector and is cut, not rounded: 4575 * 2048 bytes are 8.9355
    // MB, shown as 8.93. The time is 4575 / 75 = 61 seconds.
    EXPECT_EQ(parts[0], "CUE/BIN Image | 1 Track | 8.93MB 1:01");
    // The row ends with the length, padded to eight digits. The path is the resolved one, not the
    // name written in the sheet.
    EXPECT_EQ(parts[1], "1|" + fs::canonical(dir.file("one.bin")).string() + "|A|2352|0|0|00004575\r\n");
    // With detail 1 the time gains its frames and the sector count is added in parentheses.
    parts = read(dir.file("one.cue"), r, KO_CUE_TEXT_SIZE, 1);
    EXPECT_EQ(parts[0], "CUE/BIN Image | 1 Track | 8.93MB 1:01.00 (4575)");

    writeBin(dir.file("two.bin"), 10);
    writeText(dir.file("two.cue"), "FILE \"two.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 MODE1/2352\nINDEX 01 00:00:05\n");
    parts = read(dir.file("two.cue"), r);
    ASSERT_EQ(r, 1);
    // Ten sectors of 2048 bytes are exactly 20 KB.
    EXPECT_EQ(parts[0], "CUE/BIN Image | 2 Tracks | 20KB");  // a data track last: no play time
}

TEST_F(CueSheetCall, FailuresGiveTheirMessage) {
    TempDir dir;
    writeBin(dir.file("a.bin"), 10);
    writeText(dir.file("bad.cue"), "FILE \"a.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:75\n");
    ASSERT_EQ(::mkfifo(dir.file("fifo.cue").c_str(), 0600), 0);
    // One byte over the bound, and harmless blanks otherwise, so the size decides.
    writeText(dir.file("big.cue"), std::string(kCueMaxBytes + 1, ' '));
    // Failure is a result of 0 with a message number as the text: 196 when there is no file to
    // read, 186 when the sheet is not accepted. The path of 253 characters does not exist either,
    // yet it gives 186, so its length counts before the file is looked for.
    struct Case {
        const char* what;
        std::string path;
        std::string message;
    } cases[] = {
        {"missing", dir.file("none.cue"), "196"},
        {"a folder", dir.path(), "196"},
        {"bad time", dir.file("bad.cue"), "186"},
        {"FIFO", dir.file("fifo.cue"), "186"},
        {"larger than the bound", dir.file("big.cue"), "186"},
        {"path of 253 characters", "/" + std::string(252, 'p'), "186"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int32_t r = -1;
        const auto parts = read(c.path, r);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(parts[0], c.message);
    }
    int32_t r = -1;
    auto parts = read(dir.file("bad.cue"), r);
    // After a failure the second part of the text area tells the line and the reason.
    EXPECT_EQ(parts[1].rfind("line 3: ", 0), 0u) << parts[1];
    // An empty path fails as well, but with no message number.
    parts = read("", r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(parts[0], "");
    // A text area too small for the table is a failure, never an overrun.
    writeText(dir.file("ok.cue"), "FILE \"a.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n");
    // Twenty bytes cannot hold the table, though they do hold the message.
    parts = read(dir.file("ok.cue"), r, 20);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(parts[0], "186");
}

TEST_F(CueSheetCall, CommandLine) {
    TempDir dir;
    writeBin(dir.file("c.bin"), 300);
    writeText(dir.file("c.cue"), "CATALOG 1234567890123\nFILE \"c.bin\" BINARY\nTRACK 01 AUDIO\nTITLE \"One\"\n"
                                 "ISRC USABC0100001\nINDEX 01 00:00:00\n");
    const std::string cli = std::string(MIRU_CLI_PATH) + " --transport 12 cue ";
    const std::string plain = shellStdout(cli + "'" + dir.file("c.cue") + "'");
    EXPECT_EQ(plain.rfind("CUE/BIN Image | 1 Track | ", 0), 0u) << plain;
    EXPECT_NE(plain.find("|A|2352|0|0|00000300"), std::string::npos) << plain;
    // The codes and titles are printed with -v alone.
    EXPECT_EQ(plain.find("ISRC"), std::string::npos);
    const std::string verbose = shellStdout(cli + "-v '" + dir.file("c.cue") + "'");
    for (const char* want : {"CATALOG|1234567890123", "TEXT|1|One||", "ISRC|1|USABC0100001"})
        EXPECT_NE(verbose.find(want), std::string::npos) << want << "\n" << verbose;
    writeText(dir.file("bad.cue"), "FILE \"c.bin\" WAVE\n");
    // shellStdout gives back text and no exit code, so the shell prints the code as part of that
    // text.
    const std::string bad = shellStdout(cli + "'" + dir.file("bad.cue") + "' 2>&1; echo exit=$?");
    EXPECT_NE(bad.find("message 186, line 1: "), std::string::npos) << bad;
    EXPECT_NE(bad.find("exit=1"), std::string::npos) << bad;
}

// A 99-track sheet with titles and ISRCs is far larger than 8000 bytes.
TEST_F(CueSheetCall, ReadsALargeSheetWhole) {
    TempDir dir;
    // Ten sectors for each of the 99 tracks.
    writeBin(dir.file("big.bin"), 99 * 10);
    std::string text = "TITLE \"" + std::string(200, 'T') + "\"\nFILE \"big.bin\" BINARY\n";
    for (int t = 1; t <= 99; ++t) {
        char line[512];
        // The start is (t - 1) * 10 sectors, split into seconds and frames: track 99 starts at
        // 980, which is 13 seconds and 5 frames, written 00:13:05.
        std::snprintf(line, sizeof line,
                      "  TRACK %02d AUDIO\n    TITLE \"%s %d\"\n    PERFORMER \"%s\"\n    ISRC USABC01%05d\n    INDEX 01 00:%02d:%02d\n",
                      t, std::string(100, 't').c_str(), t, std::string(60, 'p').c_str(), t, (t - 1) * 10 / 75,
                      (t - 1) * 10 % 75);
        text += line;
    }
    // Makes sure the sheet really is far above the size this test is about.
    ASSERT_GT(text.size(), 20000u);
    writeText(dir.file("big.cue"), text);
    int32_t r = 0;
    const auto parts = read(dir.file("big.cue"), r);
    ASSERT_EQ(r, 1) << parts[0] << " " << (parts.size() > 1 ? parts[1] : "");
    EXPECT_EQ(parts[0].rfind("CUE/BIN Image | 99 Tracks | ", 0), 0u);
    // One line for each track, so a table that was cut short would be noticed.
    EXPECT_EQ(std::count(parts[1].begin(), parts[1].end(), '\n'), 99);
    std::vector<char> texts(KO_CUE_TEXT_SIZE);
    ASSERT_EQ(KoReadCueSheetTexts(texts.data(), int32_t(texts.size()), dir.file("big.cue").c_str()), 1);
    // The last track's code shows that the texts reach the end of the sheet too.
    EXPECT_NE(std::string(texts.data()).find("ISRC|99|USABC0100099\r\n"), std::string::npos);
}

// The sheet as a list input: extracted to a DiscImage, every track holds its
// region of the BIN files, with the sheet's pregaps and blockings.
TEST_F(CueSheetCall, ListInputRecordsTheFilesRegions) {
    TempDir dir;
    std::vector<uint8_t> a(2352 * 400), b(2352 * 200);
    // The patterns vary from sector to sector, so a region shifted by one sector does not compare
    // equal.
    for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(i * 7 + i / 2352);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 13 + 5);
    auto put = [](const std::string& p, const std::vector<uint8_t>& v) {
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size()));
    };
    put(dir.file("a.bin"), a);
    put(dir.file("b.bin"), b);
    writeText(dir.file("l.cue"),
              "CATALOG 1234567890123\nTITLE \"Disc\"\nFILE \"a.bin\" BINARY\n"
              "TRACK 01 AUDIO\nTITLE \"One\"\nFLAGS PRE\nINDEX 01 00:00:00\n"
              "TRACK 02 AUDIO\nINDEX 00 00:02:00\nINDEX 01 00:03:00\nPOSTGAP 00:02:00\n"
              "FILE \"b.bin\" BINARY\nTRACK 03 AUDIO\nINDEX 01 00:00:00\n");
    KoInputHandle in = 0;
    int32_t next = 0, total = 0;
    ASSERT_EQ(KoInputCueOpen(&in, &next, &total, dir.file("l.cue").c_str()), 0);
    // The sectors of the two files. The silence asked for by POSTGAP is not counted.
    EXPECT_EQ(total, 400 + 200);
    const std::string d = dir.file("l.di");
    KoDriveHandle job = 0;
    // The image job is attached before the input starts. The loop then waits about 30 seconds at
    // most for a result other than 2, which means still running.
    ASSERT_EQ(KoDI(d.c_str(), &job, in, 0), 0);
    ASSERT_EQ(KoInputStart(in, KO_INPUT_BUFFER(4, 32)), 0);
    for (int i = 0; i < 6000 && KoComoVa(job, nullptr, nullptr, nullptr, nullptr, nullptr) == 2; ++i) ::usleep(5000);
    EXPECT_EQ(KoComoVa(job, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(KoInputEnd(in), 0);
    EXPECT_EQ(KoInputClose(in), 0);
    // The image keeps each track in a file of its own, named with two digits and an "a": l.di01a,
    // l.di02a and so on.
    auto part = [&](int t) {
        char s[8];
        std::snprintf(s, sizeof s, "%02da", t);
        std::ifstream f(d + s, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    };
    // Reads a number from the image's description file. A missing key fails the test under its own
    // name.
    auto key = [&](const std::string& k) {
        int32_t v = -1;
        EXPECT_EQ(KoProfileGetInt(d.c_str(), k.c_str(), &v), 0) << k;
        return v;
    };
    // Track 2's gap (from 00:02:00) stays at the end of track 1.
    EXPECT_TRUE(part(1) == std::vector<uint8_t>(a.begin(), a.begin() + 225 * 2352));
    // From INDEX 01 at 3 * 75 = 225 to the end of a.bin, which leaves 175 sectors.
    EXPECT_TRUE(part(2) == std::vector<uint8_t>(a.begin() + 225 * 2352, a.end()));
    EXPECT_TRUE(part(3) == b);
    // Zero although the sheet marks a gap, because that gap was recorded as part of track 1.
    EXPECT_EQ(key("Track 02 Pregap"), 0);
    EXPECT_EQ(key("Track 03 Pregap"), 150);  // track 2's POSTGAP
    // Masked, so other flags the library may set do not matter here.
    EXPECT_EQ(uint32_t(key("Track 01 Flags")) & (KO_TRK_AUDIO | KO_TRK_PREEMPHASIS), KO_TRK_AUDIO | KO_TRK_PREEMPHASIS);
    EXPECT_EQ(KoInputCueOpen(&in, &next, &total, dir.file("none.cue").c_str()), 202);
    writeText(dir.file("bad.cue"), "FILE \"a.bin\" WAVE\n");
    EXPECT_EQ(KoInputCueOpen(&in, &next, &total, dir.file("bad.cue").c_str()), 22);
    // The variable still held the handle closed above, so this shows that a failed open sets it to
    // zero.
    EXPECT_EQ(in, 0u);
}

// A CD-Text disc of twelve tracks, exported by `kovirt export` as a CUE/BIN,
// reads back with its tracks and texts.
TEST(CueExport, VirtualRecorderExportReadsBack) {
    miru::test::KowdmService svc;
    nlohmann::json medium = {{"type", "cd-rom"}, {"mcn", "0724384960650"}};
    // The first entry belongs to the disc, which puts the text of track t at index t.
    nlohmann::json titles = {"Twelve Songs"}, performers = {"The Band"};
    nlohmann::json tracks = nlohmann::json::array();
    for (int t = 1; t <= 12; ++t) {
        titles.push_back("Song " + std::to_string(t));
        performers.push_back("The Band");
        nlohmann::json track = {{"mode", "audio"}, {"length", 20 + t}};
        // Gaps alternate, with 150 sectors before odd tracks and none before even ones, so the
        // export has to deal with both. Track 1 gets no entry.
        if (t > 1) track["pregap"] = t % 2 ? 150 : 0;
        // One track alone has a code, which would reveal a shift between tracks.
        if (t == 3) track["isrc"] = "USABC0400003";
        tracks.push_back(track);
    }
    medium["cdText"] = {{{"language", 9}, {"title", titles}, {"performer", performers}}};
    medium["sessions"] = {{{"format", 0}, {"tracks", tracks}}};
    const std::string json = svc.folder() + "/twelve.json";
    // The stream is a temporary that closes with this statement, so the file is complete when the
    // service is told to insert it.
    std::ofstream(json) << medium.dump();
    ASSERT_TRUE(svc.control({{"op", "insert"}, {"drive", 0}, {"medium", json}})["ok"].get<bool>());
    const std::string cue = svc.folder() + "/out/twelve.cue";
    fs::create_directories(svc.folder() + "/out");
    ASSERT_EQ(shellExit("'" + miru::test::KowdmService::kovirtPath() + "' --socket '" + svc.socketPath() +
                        "' export 0 '" + cue + "' > /dev/null"),
              0);

    CueSheet s;
    CueError e;
    ASSERT_TRUE(readCueSheet(cue, s, e)) << e.line << ": " << e.text;
    ASSERT_EQ(s.tracks.size(), 12u);
    EXPECT_EQ(s.title, "Twelve Songs");
    EXPECT_EQ(s.performer, "The Band");
    EXPECT_EQ(s.catalog, "0724384960650");
    for (int t = 1; t <= 12; ++t) {
        const CueTrack& tr = s.tracks[size_t(t - 1)];
        EXPECT_EQ(tr.title, "Song " + std::to_string(t));
        EXPECT_EQ(tr.performer, "The Band");
        EXPECT_EQ(tr.mode, 'A');
    }
    EXPECT_EQ(s.tracks[2].isrc, "USABC0400003");
    // Each track runs to the next one's INDEX 01: the lengths cover the file.
    int64_t sum = 0;
    for (const auto& t : s.tracks) sum += t.length;
    // Sectors ahead of the first track's start belong to no track and are added back. With them
    // the lengths must cover the file without a hole or an overlap.
    EXPECT_EQ(sum + s.tracks[0].start, s.totalSectors);
}

}  // namespace
