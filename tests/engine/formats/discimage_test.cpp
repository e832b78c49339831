// DiscImage descriptors and part files: the byte-exact writer, the reader's
// refusal of hostile descriptors, the part walk, and the public calls.
#include "formats/discimage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "frame/codes.h"
#include "frame/profile.h"
#include "kokit.h"
#include "shell.h"

namespace {

namespace fs = std::filesystem;
using namespace ko::formats;

// Checks disc image descriptors and their part files by writing real files into a temporary folder
// per fixture test and comparing bytes, models and result codes. A model goes through the writer
// to text, a CheckKey line signs that text, and the reader takes it back to a model. The stored
// fixtures anchor both directions, so a mistake shared by writer and reader still shows. Part
// files are sized to fit the model's tracks, because an image is checked against them as well as
// against its descriptor. The same fixture class then serves the public calls and the command line
// tool, which work on the same descriptor path.
const fs::path kFixtures = MIRU_DISCIMAGE_FIXTURES;

// Binary mode keeps the CRLF line ends that the byte comparisons rest on. A file that cannot be
// opened gives an empty string and no error, which is why callers comparing against a fixture
// first assert that it is not empty.
std::string readAll(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void writeAll(const fs::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

// A part file of `sectors` sectors; sparse, so large tracks cost nothing.
void makePart(const std::string& path, uint64_t sectors, uint32_t blocking, uint64_t extraBytes = 0) {
    // The stream only creates the file or empties an old one; truncate then sets the size without
    // writing data. The product is computed in 64 bits because sectors is uint64_t. An ASSERT
    // needs a void function and leaves only this helper, so a failure here does not stop the
    // calling test.
    std::ofstream(path, std::ios::binary | std::ios::trunc).close();
    ASSERT_EQ(::truncate(path.c_str(), off_t(sectors * blocking + extraBytes)), 0);
}

// The text before the CheckKey line.
std::string unsignedText(const std::string& text) { return text.substr(0, text.find("CheckKey = ")); }

// The model the hand-made cd_extra.di describes: a CD-Extra disc.
DiscImageDescription cdExtra() {
    // The values must stay in step with cd_extra.di: the writer's output for this model is
    // compared with that file byte for byte. The track lengths 30, 20 and 10 add up to
    // totalSectors.
    DiscImageDescription d;
    d.type = KO_DISC_CDR;
    d.totalSectors = 60;
    copyCut(d.upc, sizeof d.upc, "0724384960321");
    d.cdText = "009Night Trains\x1EThe Sleepers\x1E\x1E\x1E\x1E\x1E";
    // Each row is one 11-byte full TOC descriptor: the fourth byte is the point and the last three
    // its minute, second and frame in BCD. Point 02 at 00:02:30 is 2 * 75 + 30 - 150 = sector 30,
    // the start of track 2, and point A2 at 00:02:50 is sector 50, where track 2 ends.
    const uint8_t toc[9][11] = {
        {0x01, 0x10, 0, 0xA0, 0, 0, 0, 0, 0x01, 0x20, 0}, {0x01, 0x10, 0, 0xA1, 0, 0, 0, 0, 0x02, 0, 0},
        {0x01, 0x10, 0, 0xA2, 0, 0, 0, 0, 0, 0x02, 0x50}, {0x01, 0x10, 0, 0x01, 0, 0, 0, 0, 0, 0x02, 0},
        {0x01, 0x10, 0, 0x02, 0, 0, 0, 0, 0, 0x02, 0x30}, {0x02, 0x14, 0, 0xA0, 0, 0, 0, 0, 0x03, 0x20, 0},
        {0x02, 0x14, 0, 0xA1, 0, 0, 0, 0, 0x03, 0, 0},    {0x02, 0x14, 0, 0xA2, 0, 0, 0, 0, 0x02, 0x40, 0x35},
        {0x02, 0x14, 0, 0x03, 0, 0, 0, 0, 0x02, 0x34, 0x35}};
    d.hasToc = true;
    // The first two bytes are the big-endian data length, which counts what follows them: 2
    // session bytes plus 9 descriptors of 11 bytes is 101. The next two are the first and last
    // session, and the descriptors start at byte 4.
    d.toc[0] = 0;
    d.toc[1] = 101;
    d.toc[2] = 1;
    d.toc[3] = 2;
    std::memcpy(&d.toc[4], toc, sizeof toc);
    // Each session holds its first track, its track count and its flags. The first track counts
    // from 0, so {2, 1, ...} is a session with track 3 alone.
    d.sessions = {{0, 2, 0x1102}, {2, 1, 0x2201}};
    d.tracks.resize(3);
    // The CD-Text string starts with a three-digit prefix, and the byte 1E ends each of its
    // fields, so empty fields still leave their separators behind.
    d.tracks[0] = {0, 30, KO_TRK_AUDIO, 150, 2352, {}, "009Platform\x1EThe Sleepers\x1E\x1E\x1E\x1E\x1E"};
    copyCut(d.tracks[0].isrc, sizeof d.tracks[0].isrc, "GBAYE0400001");
    d.tracks[1] = {30, 20, KO_TRK_AUDIO | KO_TRK_PREEMPHASIS, 0, 2352, {}, "009Last Call\x1EThe Sleepers\x1E\x1E\x1E\x1E\x1E"};
    d.tracks[2] = {11430, 10, KO_TRK_MODE2, 150, 2336, {}, {}};
    return d;
}

// Gives each test its own folder and a started engine. Tests that must run with the engine stopped
// use plain TEST instead.
class DiscImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/miru-di-XXXXXX";
        dir_ = fs::path(mkdtemp(tmpl));
        di_ = (dir_ / "disc.di").string();
        // Descriptors are read and written through the engine's file table.
        int32_t r = KoInit(KO_TRANSPORT_SPTI, nullptr);
        if (r != 0) r = KoInit(KO_TRANSPORT_ASPI, nullptr);
        // Only a failure of both transports ends the test here. GoogleTest then skips the test
        // body but still runs TearDown, so the folder is removed all the same.
        ASSERT_EQ(r, 0);
    }
    void TearDown() override {
        KoTerminate();
        fs::remove_all(dir_);
    }

    // A descriptor from text with a CheckKey that matches it, whatever the text.
    void writeSigned(const std::string& text) {
        // The CRC covers every byte before the CheckKey line and is written scrambled, in decimal.
        // With a matching key in place, a refusal can only come from what the text says, not from
        // a broken signature.
        const uint16_t crc = ko::frame::crc16Xmodem(text.data(), text.size());
        writeAll(di_, text + "CheckKey = " + std::to_string(ko::frame::scrambleCheck(crc)) + "\r\n");
    }
    // Every track of a description given all its sectors in part a.
    void makeParts(const DiscImageDescription& d) {
        // Tracks without parts are passed over, as a file for them would not belong to the image.
        // Part names count tracks from 1, hence t + 1. The whole track goes into one file whatever
        // its length, which the part walk accepts.
        for (std::size_t t = 0; t < d.tracks.size(); ++t)
            if (d.tracks[t].hasParts())
                makePart(discImagePartPath(di_.c_str(), int(t + 1), 'a'), uint64_t(d.tracks[t].length),
                         d.tracks[t].blocking);
    }
    std::string part(int track, char letter) const { return discImagePartPath(di_.c_str(), track, letter); }

    fs::path dir_;
    std::string di_;
};

// The writer gives exactly the hand-made descriptor, and reading it back gives
// the model it was written from.
TEST_F(DiscImageTest, WriterMatchesHandMadeDescriptorByteForByte) {
    const std::string fixture = readAll(kFixtures / "cd_extra.di");
    ASSERT_FALSE(fixture.empty());
    // This compares the text without its key; the comparison of the written file below takes in
    // the CheckKey line too, so it also pins the checksum and its scrambling.
    EXPECT_EQ(discImageDescriptorText(cdExtra()), unsignedText(fixture));

    ASSERT_EQ(writeDiscImage(di_.c_str(), cdExtra()), 0);
    EXPECT_EQ(readAll(di_), fixture);

    makeParts(cdExtra());
    DiscImageDescription back;
    ASSERT_EQ(readDiscImage(di_.c_str(), back), 0);
    // cdExtra() builds a new model on each call, so nothing the reader did can have changed the
    // expected values.
    const DiscImageDescription want = cdExtra();
    EXPECT_EQ(back.type, want.type);
    EXPECT_EQ(back.totalSectors, 60);
    EXPECT_STREQ(back.upc, "0724384960321");
    EXPECT_EQ(back.cdText, want.cdText);
    EXPECT_TRUE(back.hasToc);
    EXPECT_EQ(back.toc, want.toc);
    ASSERT_EQ(back.sessions.size(), 2u);
    EXPECT_EQ(back.sessions[1].firstTrack, 2);
    EXPECT_EQ(back.sessions[1].flags, 0x2201u);
    ASSERT_EQ(back.tracks.size(), 3u);
    for (std::size_t t = 0; t < 3; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(back.tracks[t].start, want.tracks[t].start);
        EXPECT_EQ(back.tracks[t].length, want.tracks[t].length);
        EXPECT_EQ(back.tracks[t].flags, want.tracks[t].flags);
        EXPECT_EQ(back.tracks[t].pregap, want.tracks[t].pregap);
        EXPECT_EQ(back.tracks[t].blocking, want.tracks[t].blocking);
        EXPECT_STREQ(back.tracks[t].isrc, want.tracks[t].isrc);
        EXPECT_EQ(back.tracks[t].cdText, want.tracks[t].cdText);
    }
}

// Descriptors the writer made earlier (kept as files) read and rewrite
// unchanged, and so does every image read and written again.
TEST_F(DiscImageTest, RoundTripIsByteIdentical) {
    for (const char* name : {"cd_extra.di", "dvd_two_layer.di"}) {
        SCOPED_TRACE(name);
        const std::string stored = readAll(kFixtures / name);
        ASSERT_FALSE(stored.empty());
        writeAll(di_, stored);
        DiscImageDescription d;
        // The first parse works on the text alone and is there to learn which tracks need part
        // files and how large. The read from disk that follows refills the same model and is the
        // one being tested.
        ASSERT_EQ(parseDiscImage(stored, d), 0);
        makeParts(d);
        ASSERT_EQ(readDiscImage(di_.c_str(), d), 0);
        const std::string again = (dir_ / "again.di").string();
        ASSERT_EQ(writeDiscImage(again.c_str(), d), 0);
        EXPECT_EQ(readAll(again), stored);
    }
}

// A descriptor written anew has the mode of any new file: 0666 under the
// umask, and nothing but it is left in the folder.
TEST_F(DiscImageTest, DescriptorFollowsTheUmask) {
    const std::string stored = readAll(kFixtures / "cd_extra.di");
    DiscImageDescription d;
    ASSERT_EQ(parseDiscImage(stored, d), 0);
    // The umask belongs to the whole process, so it is put back before any assertion can leave the
    // test early. With 027 set, 0666 & ~027 gives the 0640 expected below.
    const mode_t old = ::umask(027);
    const std::string again = (dir_ / "again.di").string();
    const int32_t r = writeDiscImage(again.c_str(), d);
    ::umask(old);
    ASSERT_EQ(r, 0);
    struct stat st{};
    ASSERT_EQ(::stat(again.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // The fixture never writes its own descriptor here, so the one entry is again.di; a temporary
    // file left by the writer would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 1);
}

// The DVD fixture: two layers, unknown TOC, reserved and invisible tracks, and
// a first track whose pregap is written as 150.
TEST_F(DiscImageTest, DvdDescriptorKeys) {
    DiscImageDescription d;
    ASSERT_EQ(parseDiscImage(readAll(kFixtures / "dvd_two_layer.di"), d), 0);
    EXPECT_EQ(d.type, KO_DISC_DVDPLUSR_DL);
    EXPECT_EQ(d.layer0, 1000);
    EXPECT_FALSE(d.hasToc);
    ASSERT_EQ(d.tracks.size(), 3u);
    EXPECT_EQ(d.tracks[0].pregap, 150);

    DiscImageDescription w = d;
    // The same pregap of 0 is written in two ways depending on the type: as 150 for this DVD and
    // unchanged once the type is a CD. The model itself is not what decides the line, so a DVD
    // written with 0 does not read back as 0.
    w.tracks[0].pregap = 0;
    EXPECT_NE(discImageDescriptorText(w).find("Track 01 Pregap = 150\r\n"), std::string::npos);
    w.type = KO_DISC_CDR;  // a CD keeps a pregap of 0
    EXPECT_NE(discImageDescriptorText(w).find("Track 01 Pregap = 0\r\n"), std::string::npos);
}

// An unknown Type is written by the session's write mode; all bits are not a DVD.
TEST_F(DiscImageTest, UnknownTypeFollowsTheWriteMode) {
    // The low byte of the session flags decides: 01 and 02 lead to Type 1, 10 and 20 to Type 64,
    // and 00 falls back to Type 1. The pregap line follows the type chosen this way, so a pregap
    // of 0 becomes 150 only in the two Type 64 cases.
    struct Case {
        uint32_t sessionFlags;
        const char* typeLine;
        const char* pregapLine;
    } cases[] = {
        {0x1201, "Type = 1\r\n", "Track 01 Pregap = 0\r\n"},
        {0x2002, "Type = 1\r\n", "Track 01 Pregap = 0\r\n"},
        {0x1210, "Type = 64\r\n", "Track 01 Pregap = 150\r\n"},
        {0x1220, "Type = 64\r\n", "Track 01 Pregap = 150\r\n"},
        {0x1200, "Type = 1\r\n", "Track 01 Pregap = 0\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sessionFlags);
        // The type is left at its default, so the writer has to derive it from the session.
        DiscImageDescription d;
        d.sessions = {{0, 1, c.sessionFlags}};
        d.tracks.resize(1);
        d.tracks[0].length = 5;
        const std::string text = discImageDescriptorText(d);
        EXPECT_NE(text.find(c.typeLine), std::string::npos);
        EXPECT_NE(text.find(c.pregapLine), std::string::npos);
    }
}

// Values from a disc cannot add lines or pass the line limit; what the writer
// keeps reads back the same.
TEST_F(DiscImageTest, DiscTextsStayInTheirLine) {
    DiscImageDescription d;
    d.sessions = {{0, 1, 0x1201}};
    d.tracks.resize(1);
    d.tracks[0].length = 1;
    d.tracks[0].blocking = 2352;
    // CR and LF each turn into one space, so the would-be second line stays inside the value as "A
    // Track 01 Len = 999" with two spaces, and track 1 keeps its length of 1.
    d.tracks[0].cdText = "009A\r\nTrack 01 Len = 999\x1E";
    // The buffer holds 12 characters and a terminator, so copyCut already drops the final 7; the
    // line feed among the remaining 12 becomes a space when written.
    copyCut(d.tracks[0].isrc, sizeof d.tracks[0].isrc, "AB\nCDE1234567");
    d.cdText = "009" + std::string(5000, 'x') + "\xC3\xA9";  // cut inside nothing but x's
    ASSERT_EQ(writeDiscImage(di_.c_str(), d), 0);
    makeParts(d);
    DiscImageDescription back;
    ASSERT_EQ(readDiscImage(di_.c_str(), back), 0);
    EXPECT_EQ(back.tracks[0].length, 1);
    EXPECT_EQ(back.tracks[0].cdText, "009A  Track 01 Len = 999\x1E");
    EXPECT_STREQ(back.tracks[0].isrc, "AB CDE123456");
    // The limit counts the key, the separator and the CRLF. "CDText = " and the line end take 11
    // bytes, which leaves KO_PROFILE_LINE_MAX - 11 for the value.
    EXPECT_EQ(back.cdText.size(), KO_PROFILE_LINE_MAX - std::strlen("CDText = \r\n"));
    const std::string text = readAll(di_);
    // Goes from one line feed to the next; lf + 1 - pos is the length of a line with its CRLF, the
    // same measure the limit uses.
    for (std::size_t pos = 0, lf; (lf = text.find('\n', pos)) != std::string::npos; pos = lf + 1)
        EXPECT_LE(lf + 1 - pos, std::size_t(KO_PROFILE_LINE_MAX));

    // A cut never splits a UTF-8 character.
    d.cdText = "009" + std::string(KO_PROFILE_LINE_MAX - 15, 'x') + "\xC3\xA9\xC3\xA9";
    ASSERT_EQ(writeDiscImage(di_.c_str(), d), 0);
    ASSERT_EQ(readDiscImage(di_.c_str(), back), 0);
    EXPECT_EQ(back.cdText.back(), 'x');
}

// The TOC keeps whole descriptors only, so an odd length from a drive still
// makes an image that reads back.
TEST_F(DiscImageTest, TocOfPartialDescriptorsIsWrittenWhole) {
    DiscImageDescription d = cdExtra();
    // The length becomes 106, while the largest 2 + 11n below it is 101. The writer has to round
    // down to that, since the reader refuses any other form of length.
    d.toc[1] = 101 + 5;  // five bytes of a tenth descriptor
    ASSERT_EQ(writeDiscImage(di_.c_str(), d), 0);
    makeParts(d);
    DiscImageDescription back;
    ASSERT_EQ(readDiscImage(di_.c_str(), back), 0);
    EXPECT_EQ(back.tocDataLength(), 101u);
}

// A hostile descriptor is refused whole: every case is the sound fixture with
// one line changed, added or taken away, and signed again.
TEST_F(DiscImageTest, HostileDescriptorsAreRefused) {
    const std::string base = unsignedText(readAll(kFixtures / "cd_extra.di"));
    // The change is made in the unsigned text, at the first match only. EXPECT is used because an
    // ASSERT cannot stand in a function that returns a value; a line that is not found fails the
    // test here, and the unchanged base is returned only to let it go on.
    auto replaced = [&](const std::string& line, const std::string& with) {
        std::size_t at = base.find(line);
        EXPECT_NE(at, std::string::npos) << line;
        if (at == std::string::npos) return base;
        return base.substr(0, at) + with + base.substr(at + line.size());
    };
    // The 32-bit cases stand close to 2147483647. Track 3 from 2147483640 with 10 sectors ends at
    // 2147483650. In the combined case track 2 ends at 2147483630 and fits alone, but 30 +
    // 2147483600 + 2000000 is 2149483630. A TOC length of 112 is well formed, 2 + 10 * 11, yet
    // asks for a tenth descriptor. The NUL case passes its length of 14 to std::string, since the
    // text would otherwise end at the zero byte.
    struct Case {
        const char* name;
        std::string text;
        int32_t result;
    } cases[] = {
        {"no tracks", replaced("Num Of Tracks = 3\r\n", "Num Of Tracks = 0\r\n"), 30},
        {"100 tracks", replaced("Num Of Tracks = 3\r\n", "Num Of Tracks = 100\r\n"), 30},
        {"track count not a number", replaced("Num Of Tracks = 3\r\n", "Num Of Tracks = three\r\n"), 30},
        {"track count missing", replaced("Num Of Tracks = 3\r\n", ""), 91},
        {"session count missing", replaced("Num Of Sessions = 2\r\n", ""), 91},
        {"no sessions", replaced("Num Of Sessions = 2\r\n", "Num Of Sessions = 0\r\n"), 30},
        {"more sessions than tracks", replaced("Num Of Sessions = 2\r\n", "Num Of Sessions = 4\r\n"), 30},
        {"sessions overlap", replaced("Session 02 1st Track = 2\r\n", "Session 02 1st Track = 1\r\n"), 30},
        {"sessions leave a gap",
         replaced("Session 01 Num of Tracks = 2\r\n", "Session 01 Num of Tracks = 1\r\n"), 30},
        {"session past the tracks",
         replaced("Session 02 Num of Tracks = 1\r\n", "Session 02 Num of Tracks = 2\r\n"), 30},
        {"session key missing", replaced("Session 02 Flags = 0x00002201\r\n", ""), 30},
        {"blocking 0", replaced("Track 01 Blocking = 2352\r\n", "Track 01 Blocking = 0\r\n"), 30},
        {"blocking 4096", replaced("Track 01 Blocking = 2352\r\n", "Track 01 Blocking = 4096\r\n"), 30},
        {"blocking 2047", replaced("Track 03 Blocking = 2336\r\n", "Track 03 Blocking = 2047\r\n"), 30},
        {"blocking missing", replaced("Track 03 Blocking = 2336\r\n", ""), 30},
        {"negative length", replaced("Track 02 Len = 20\r\n", "Track 02 Len = -20\r\n"), 30},
        {"length past 32 bits", replaced("Track 02 Len = 20\r\n", "Track 02 Len = 99999999999\r\n"), 30},
        {"length missing", replaced("Track 02 Len = 20\r\n", ""), 30},
        {"track ends past 32 bits", replaced("Track 03 Start = 11430\r\n", "Track 03 Start = 2147483640\r\n"), 30},
        {"tracks together past 32 bits",
         replaced("Track 02 Len = 20\r\n", "Track 02 Len = 2147483600\r\nTrack 03 Len = 2000000\r\n"), 30},
        {"start missing", replaced("Track 02 Start = 30\r\n", ""), 30},
        {"negative total", replaced("Total Sectors = 60\r\n", "Total Sectors = -1\r\n"), 30},
        {"negative layer 0", replaced("Total Sectors = 60\r\n", "Total Sectors = 60\r\nLength Of Layer 0 = -5\r\n"),
         30},
        {"TOC over 4094", replaced("TOC Data Length = 101\r\n", "TOC Data Length = 4095\r\n"), 30},
        {"TOC not 2 + 11n", replaced("TOC Data Length = 101\r\n", "TOC Data Length = 100\r\n"), 30},
        {"TOC of length 0", replaced("TOC Data Length = 101\r\n", "TOC Data Length = 0\r\n"), 30},
        {"TOC longer than its descriptors", replaced("TOC Data Length = 101\r\n", "TOC Data Length = 112\r\n"), 30},
        {"TOC first session missing", replaced("TOC First Sess = 1\r\n", ""), 30},
        {"TOC descriptor missing", replaced("TOC Descr 04 = 01 10 00 02 00 00 00 00 00 02 30\r\n", ""), 30},
        {"TOC descriptor short",
         replaced("TOC Descr 04 = 01 10 00 02 00 00 00 00 00 02 30\r\n", "TOC Descr 04 = 01 10 00 02\r\n"), 30},
        {"TOC descriptor not hex",
         replaced("TOC Descr 04 = 01 10 00 02 00 00 00 00 00 02 30\r\n",
                  "TOC Descr 04 = 01 10 00 02 00 00 00 00 00 02 3G\r\n"),
         30},
        {"NUL byte", replaced("UPC = 0724384960321\r\n", std::string("UPC = 07\0 24\r\n", 14)), 30},
        {"line over the limit", replaced("UPC = 0724384960321\r\n", "UPC = " + std::string(2100, '7') + "\r\n"), 30},
        // Not hostile: a TOC the source did not have.
        {"TOC unset", replaced("TOC Data Length = 101\r\n", "TOC Data Length = 65535\r\n"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeSigned(c.text);
        // Correct parts are in place for every case, so the result cannot come from a missing
        // file, and the one accepted case can reach 0.
        makeParts(cdExtra());
        DiscImageDescription d;
        EXPECT_EQ(readDiscImage(di_.c_str(), d), c.result);
        // c.text has no CheckKey, yet the last case expects 0 here: parseDiscImage judges the
        // content only, and the signature is a matter for readDiscImage.
        EXPECT_EQ(parseDiscImage(c.text, d), c.result);
    }
}

// Without a sound CheckKey there is no image: a stopped job's descriptor, a
// changed byte, a missing or non-file descriptor.
TEST_F(DiscImageTest, UnsignedOrChangedDescriptorIs30) {
    const std::string fixture = readAll(kFixtures / "cd_extra.di");
    makeParts(cdExtra());
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"stopped job (no CheckKey)", unsignedText(fixture)},
        {"changed byte", [&] {
             std::string t = fixture;
             // Offset 6 in "Len = 30" is the digit 3, so the length becomes 40. The text is still
             // well formed and only the key no longer matches it.
             t[t.find("Len = 30")+6] = '4';
             return t;
         }()},
        {"CheckKey not a number", unsignedText(fixture) + "CheckKey = x\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeAll(di_, c.text);
        DiscImageCheck check;
        // The parts made above are complete, so the 30 comes from the descriptor alone and not
        // from the part walk.
        EXPECT_EQ(checkDiscImage(di_.c_str(), &check, nullptr), 30);
    }
    DiscImageDescription d;
    EXPECT_EQ(readDiscImage((dir_ / "none.di").c_str(), d), 30);
    // The folder itself is passed as the descriptor: a path that exists but is not a file gives
    // the same result as no file.
    EXPECT_EQ(readDiscImage(dir_.c_str(), d), 30);
}

// The part walk: parts a, b ... hold whole sectors adding up to the track.
TEST_F(DiscImageTest, PartWalk) {
    // One audio track of exactly one full part plus 7 sectors, a reserved and
    // an invisible track with no data.
    DiscImageDescription d;
    d.type = KO_DISC_CDR;
    d.sessions = {{0, 2, 0x1102}, {2, 1, 0x8100}};
    d.tracks.resize(3);
    // Seven sectors more than a full part make the smallest interesting split: part a is full and
    // part b holds only the 7. The file would be large, but makePart leaves it sparse.
    d.tracks[0] = {0, int32_t(kDiscImagePartSectors + 7), KO_TRK_AUDIO, 150, 2352, {}, {}};
    d.tracks[1] = {int32_t(kDiscImagePartSectors) + 7, 100, KO_TRK_MODE1 | KO_TRK_UNWRITTEN, 0, 2048, {}, {}};
    d.tracks[2] = {int32_t(kDiscImagePartSectors) + 11557, 200000, KO_TRK_MODE1 | KO_TRK_INVISIBLE, 150, 2048, {}, {}};
    ASSERT_EQ(writeDiscImage(di_.c_str(), d), 0);
    const uint64_t full = kDiscImagePartSectors;

    // files counts the descriptor, so parts a and b give 3. An empty part after a complete track
    // adds nothing, while an empty one between two others is counted. The counts expected with 26
    // agree with adding the parts still needed: no file at all leaves full + 7 sectors, two parts
    // and so 3, and a part b of 6 leaves one sector for a third part and so 4.
    struct Case {
        const char* name;
        uint64_t a, b, c;    // sectors; ~0 no file
        uint64_t aExtra;     // bytes beyond whole sectors in part a
        int32_t result;
        int32_t files;
    } cases[] = {
        {"track across parts a and b", full, 7, ~0ull, 0, 0, 3},
        {"empty trailing part", full, 7, 0, 0, 0, 3},
        {"empty middle part", full, 0, 7, 0, 0, 4},
        {"one unsplit file", full + 7, ~0ull, ~0ull, 0, 0, 2},
        {"last part missing", full, ~0ull, ~0ull, 0, 26, 3},
        {"first part missing", ~0ull, ~0ull, ~0ull, 0, 26, 3},
        {"parts short of the track", full, 6, ~0ull, 0, 26, 4},
        {"parts longer than the track", full, 8, ~0ull, 0, 30, 0},
        {"half a sector", full, 7, ~0ull, 1000, 30, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one folder and one descriptor, so parts from the case before have to go
        // first or they would count towards this track.
        for (char l : {'a', 'b', 'c'}) ::unlink(part(1, l).c_str());
        if (c.a != ~0ull) makePart(part(1, 'a'), c.a, 2352, c.aExtra);
        if (c.b != ~0ull) makePart(part(1, 'b'), c.b, 2352);
        if (c.c != ~0ull) makePart(part(1, 'c'), c.c, 2352);
        DiscImageCheck check;
        EXPECT_EQ(checkDiscImage(di_.c_str(), &check, nullptr), c.result);
        // A result of 30 means the image is unsound, and no file count is checked for it.
        if (c.result != 30) {
            EXPECT_EQ(check.files, c.files);
        }
        // The reserved track adds 100 * 2048 / 1024 = 200 KB though it has no file. The invisible
        // one would add 400000 KB if it were counted, but it still shows in the track total of the
        // description.
        if (c.result == 0) {
            // Reserved space counts, the invisible rest of the disc does not.
            EXPECT_EQ(check.sizeKB, int64_t((full + 7) * 2352 / 1024 + 200));
            EXPECT_EQ(check.description, " CD (Session:2 Track:3)");
        }
    }
}

// Part names and the parts present for a track.
TEST_F(DiscImageTest, PartNamesAndListing) {
    // The name is the whole descriptor path, extension included, then the track number in two
    // digits and the part letter.
    EXPECT_EQ(discImagePartPath("/x/disc.di", 1, 'b'), "/x/disc.di01b");
    EXPECT_EQ(discImagePartPath("/x/disc.di", 99, 'z'), "/x/disc.di99z");
    makePart(part(2, 'a'), 3, 2048);
    makePart(part(2, 'b'), 1, 2048);
    makePart(part(2, 'd'), 1, 2048);  // after a gap: not part of the track
    std::vector<DiscImagePart> parts;
    ASSERT_EQ(listDiscImageParts(di_.c_str(), 2, parts), 0);
    // The listing stops at the first missing letter: c does not exist, so d is not reached and
    // only a and b come back.
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].path, part(2, 'a'));
    EXPECT_EQ(parts[0].bytes, 3u * 2048);
    EXPECT_EQ(parts[1].bytes, 2048u);
    // Track numbers run from 1 to 99 here, unlike KoGetDITrackInfo, which takes an index from 0.
    EXPECT_EQ(listDiscImageParts(di_.c_str(), 0, parts), 22);
    EXPECT_EQ(listDiscImageParts(di_.c_str(), 100, parts), 22);
}

// Each single type value maps to one family. Type 3 sets the bits of 1 and 2 together and matches
// neither, so it gets the general text, as the unknown type does.
TEST(DiscImageText, DescriptionByType) {
    struct Case {
        uint32_t type;
        const char* text;
    } cases[] = {
        {1, " CD (Session:1 Track:1)"},         {2, " CD (Session:1 Track:1)"},
        {4, " CD (Session:1 Track:1)"},         {64, " DVD (Session:1 Track:1)"},
        {128, " DVD (Session:1 Track:1)"},      {256, " DVD (Session:1 Track:1)"},
        {512, " DVD (Session:1 Track:1)"},      {1024, " DVD (Session:1 Track:1)"},
        {4096, " DVD (Session:1 Track:1)"},     {2048, " DVD-RAM (Session:1 Track:1)"},
        {8, " Disc Image (Session:1 Track:1)"}, {KO_DISC_UNKNOWN, " Disc Image (Session:1 Track:1)"},
        {3, " Disc Image (Session:1 Track:1)"},
    };
    for (const Case& c : cases) EXPECT_EQ(discImageTypeText(c.type, 1, 1), c.text) << c.type;
    EXPECT_EQ(discImageTypeText(1, 2, 13), " CD (Session:2 Track:13)");
}

// Oversized ISRC and UPC values are cut to the buffers, always terminated.
TEST_F(DiscImageTest, LongTextsAreCutToTheBuffers) {
    std::string text = unsignedText(readAll(kFixtures / "cd_extra.di"));
    // 19 is the length of both search texts, "UPC = " with 13 digits and "ISRC = " with 12
    // characters, so each replacement swaps the whole value. The first ISRC in the file is that of
    // track 1.
    text.replace(text.find("UPC = 0724384960321"), 19, "UPC = 07243849603219999");
    text.replace(text.find("ISRC = GBAYE0400001"), 19, "ISRC = GBAYE0400001XYZ");
    DiscImageDescription d;
    ASSERT_EQ(parseDiscImage(text, d), 0);
    EXPECT_STREQ(d.upc, "0724384960321");
    EXPECT_STREQ(d.tracks[0].isrc, "GBAYE0400001");
}

// ---------------------------------------------------------------------------
// The public calls.

using DiscImageCalls = DiscImageTest;

TEST_F(DiscImageCalls, CheckReportsFilesSizeAndDescription) {
    writeAll(di_, readAll(kFixtures / "cd_extra.di"));
    makeParts(cdExtra());
    int32_t files = -1, size = -1;
    char description[KO_DI_DESCRIPTION_SIZE] = {};
    ASSERT_EQ(KoDICheck(di_.c_str(), &files, &size, description), 0);
    // Three part files and the descriptor.
    EXPECT_EQ(files, 4);
    // 30 and 20 audio sectors, 10 Mode 2 sectors, each track to the nearest KB.
    EXPECT_EQ(size, (30 * 2352 + 512) / 1024 + (20 * 2352 + 512) / 1024 + (10 * 2336 + 512) / 1024);
    EXPECT_STREQ(description, " CD (Session:2 Track:3)");
    // Every out pointer may be null, so a caller can ask for the result alone.
    EXPECT_EQ(KoDICheck(di_.c_str(), nullptr, nullptr, nullptr), 0);

    ::unlink(part(3, 'a').c_str());
    EXPECT_EQ(KoDICheck(di_.c_str(), &files, &size, description), 26);
    EXPECT_EQ(KoDICheck(nullptr, &files, &size, description), 22);
}

TEST_F(DiscImageCalls, DvdRamDescriptionOfOneTrack) {
    DiscImageDescription d;
    d.type = KO_DISC_DVDRAM;
    d.totalSectors = 16;
    d.sessions = {{0, 1, 0x1220}};
    d.tracks.resize(1);
    // The blocking stays at its default. The writer and makeParts take it from the same model, so
    // the descriptor and the part size agree.
    d.tracks[0].length = 16;
    ASSERT_EQ(writeDiscImage(di_.c_str(), d), 0);
    makeParts(d);
    char description[KO_DI_DESCRIPTION_SIZE] = {};
    ASSERT_EQ(KoDICheck(di_.c_str(), nullptr, nullptr, description), 0);
    EXPECT_STREQ(description, " DVD-RAM (Session:1 Track:1)");
}

TEST_F(DiscImageCalls, TrackInfo) {
    writeAll(di_, readAll(kFixtures / "cd_extra.di"));
    makeParts(cdExtra());
    int32_t start = -1, length = -1, blocking = -1, pregap = -1;
    char isrc[KO_ISRC_SIZE];
    char cdText[KO_CDTEXT_TEXT_SIZE];
    uint32_t flags = 0;
    ASSERT_EQ(KoGetDITrackInfo(di_.c_str(), 0, &start, &length, &blocking, &pregap, isrc, cdText, &flags), 0);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(length, 30);
    EXPECT_EQ(blocking, 2352);
    EXPECT_EQ(pregap, 150);
    EXPECT_STREQ(isrc, "GBAYE0400001");
    // A CD-Text text of one block: the block, then the empty string that ends it.
    const std::string block = "009Platform\x1EThe Sleepers\x1E\x1E\x1E\x1E\x1E";
    // std::string stops at the first zero byte, so this compares the block alone. The next line
    // looks one byte further for the empty string that ends the list; the buffer starts
    // uninitialised, so that zero is for the call to write.
    EXPECT_EQ(std::string(cdText), block);
    EXPECT_EQ(cdText[block.size() + 1], '\0');
    EXPECT_EQ(flags, KO_TRK_AUDIO);

    ASSERT_EQ(KoGetDITrackInfo(di_.c_str(), 2, &start, &length, &blocking, &pregap, isrc, cdText, &flags), 0);
    EXPECT_EQ(start, 11430);
    EXPECT_EQ(blocking, 2336);
    EXPECT_STREQ(isrc, "");
    EXPECT_STREQ(cdText, "");
    EXPECT_EQ(flags, KO_TRK_MODE2);
    EXPECT_EQ(KoGetDITrackInfo(di_.c_str(), 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);

    // With three tracks the indexes are 0 to 2, so 3 is the first one past the end. start is set
    // to -1 before each call, so the 0 afterwards shows that the call clears its outs even when it
    // refuses the index.
    for (int32_t index : {3, -1, 99}) {
        start = -1;
        EXPECT_EQ(KoGetDITrackInfo(di_.c_str(), index, &start, nullptr, nullptr, nullptr, isrc, nullptr, nullptr), 22);
        EXPECT_EQ(start, 0);
    }
    // A broken image gives the check's result, with the outs cleared.
    writeAll(di_, unsignedText(readAll(kFixtures / "cd_extra.di")));
    start = -1;
    EXPECT_EQ(KoGetDITrackInfo(di_.c_str(), 0, &start, nullptr, nullptr, nullptr, isrc, nullptr, nullptr), 30);
    EXPECT_EQ(start, 0);
    EXPECT_STREQ(isrc, "");
}

TEST_F(DiscImageCalls, DeleteRemovesEveryPartAndTheDescriptor) {
    writeAll(di_, readAll(kFixtures / "cd_extra.di"));
    // The parts hold one sector each, far from what the descriptor says, because deleting must not
    // depend on a complete image. A damaged or half-written one has to be removable too.
    makePart(part(1, 'a'), 1, 2352);
    makePart(part(1, 'b'), 1, 2352);
    makePart(part(3, 'a'), 1, 2336);  // track 2 has none: track 3 still goes
    writeAll(dir_ / "other.txt", "kept");
    EXPECT_EQ(KoDIDelete(di_.c_str()), 0);
    EXPECT_FALSE(fs::exists(di_));
    EXPECT_FALSE(fs::exists(part(1, 'a')));
    EXPECT_FALSE(fs::exists(part(1, 'b')));
    EXPECT_FALSE(fs::exists(part(3, 'a')));
    EXPECT_TRUE(fs::exists(dir_ / "other.txt"));
    // Deleting again finds nothing and still gives 0, so a caller need not look first whether the
    // image exists.
    EXPECT_EQ(KoDIDelete(di_.c_str()), 0);
    EXPECT_EQ(KoDIDelete((dir_ / "missing.di").c_str()), 0);
}

// Uses no fixture, so no engine is running: the tests that start one stop it in their TearDown.
// The check gives 23 before the missing file can matter.
TEST(DiscImageStopped, CheckNeedsAStartedEngineDeleteDoesNot) {
    EXPECT_EQ(KoDICheck("/nonexistent.di", nullptr, nullptr, nullptr), 23);
    EXPECT_EQ(KoDIDelete("/nonexistent.di"), 0);
}

// A job writes its descriptor anew: an old image of the name goes, and no old
// text survives in front of or behind the new one.
TEST_F(DiscImageTest, BeginWritesAnew) {
    writeAll(di_, readAll(kFixtures / "cd_extra.di"));
    makeParts(cdExtra());
    ASSERT_EQ(beginDiscImage(di_.c_str()), 0);
    // Until the descriptor keys are written the file holds just the banner and the version line,
    // with no CheckKey, so an interrupted job cannot pass as an image.
    EXPECT_EQ(readAll(di_), std::string(ko::frame::profileBanner()) + "Version = 2.0.297\r\n");
    EXPECT_FALSE(fs::exists(part(1, 'a')));
    EXPECT_FALSE(fs::exists(part(3, 'a')));

    // The descriptor keys replace the banner-only file; signing makes it an image.
    DiscImageDescription d = cdExtra();
    // writeDiscImageDescriptor leaves the CheckKey out and signDiscImage adds it as a separate
    // last step. With the parts complete, the read between the two still gives 30, which shows
    // that only the signature turns the files into an image.
    ASSERT_EQ(writeDiscImageDescriptor(di_.c_str(), d), 0);
    EXPECT_EQ(readAll(di_), discImageDescriptorText(d));
    makeParts(d);
    EXPECT_EQ(readDiscImage(di_.c_str(), d), 30);
    ASSERT_EQ(signDiscImage(di_.c_str()), 0);
    EXPECT_EQ(readAll(di_), readAll(kFixtures / "cd_extra.di"));
    // Nothing of the writer is left beside the descriptor.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 4);

    // A folder in the descriptor's place is refused, and stays.
    const std::string folder = (dir_ / "folder.di").string();
    fs::create_directory(folder);
    EXPECT_EQ(beginDiscImage(folder.c_str()), 210);
    // Both steps refuse on their own, so the folder survives even when a caller goes straight to
    // writing the descriptor.
    EXPECT_EQ(writeDiscImageDescriptor(folder.c_str(), d), 210);
    EXPECT_TRUE(fs::is_directory(folder));
}

}  // namespace

// ---------------------------------------------------------------------------
// miru-cli di-check and di-info on real files.

namespace {

class DiscImageCli : public DiscImageTest {
protected:
    std::string cli(const std::string& args, int* status) {
        // The tool runs as a process of its own, so it sees nothing of the engine started by the
        // fixture, only the files in the folder. The descriptor path is put last, in single
        // quotes.
        const miru::test::ShellOutcome r =
            miru::test::shellRun(std::string(MIRU_CLI_PATH) + " --transport 12 " + args + " '" + di_ + "'");
        *status = r.exitCode;
        return r.out;
    }
};

TEST_F(DiscImageCli, CheckAndInfo) {
    writeAll(di_, readAll(kFixtures / "cd_extra.di"));
    makeParts(cdExtra());
    int status = -1;
    std::string out = cli("di-check", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(di_ + ": CD (Session:2 Track:3)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("files: 4\n"), std::string::npos) << out;
    // The same 138 KB that the public check reports for this fixture.
    EXPECT_NE(out.find("(138 KB)"), std::string::npos) << out;

    out = cli("di-info", &status);
    EXPECT_EQ(status, 0) << out;
    // The tool counts tracks from 1, so a session with first track 2 and one track prints as 3-3.
    // The length is shown as minutes, seconds and frames with the sectors in brackets: 30 sectors
    // are less than the 75 of one second, hence 0:00.30 [30].
    for (const char* want : {"UPC: 0724384960321", "Session 2: tracks 3-3, flags 0x00002201",
                             "Track 01: start 0, length 0:00.30 [30], blocking 2352, pregap 150, flags 0x00002000, "
                             "ISRC GBAYE0400001",
                             "CD-Text: [009] title \"Platform\" performer \"The Sleepers\"",
                             "Track 03: start 11430", "disc.di02a: 20 sectors", "disc.di03a: 10 sectors"})
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;

    ::unlink(part(2, 'a').c_str());
    // Both commands have to fail in the same way, so di-info does not print details of an image
    // that di-check refuses.
    for (const char* command : {"di-check", "di-info"}) {
        out = cli(command, &status);
        EXPECT_EQ(status, 1) << command;
        EXPECT_NE(out.find("a part file is missing"), std::string::npos) << out;
    }
    // Part 2 is still missing at this point, so the message expected below also shows that the
    // descriptor is judged before the parts are looked at.
    writeAll(di_, unsignedText(readAll(kFixtures / "cd_extra.di")));
    out = cli("di-check", &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("the descriptor is incomplete, changed or unsound"), std::string::npos) << out;
    ::unlink(di_.c_str());
    // A missing descriptor has its own message here, although readDiscImage gives 30 both for that
    // and for an unsigned one.
    out = cli("di-check", &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("the descriptor does not exist"), std::string::npos) << out;
}

}  // namespace
