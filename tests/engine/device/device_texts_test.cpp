// The texts and byte helpers of device access that need no drive.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "device/cdb.h"
#include "device/command_log.h"
#include "device/drive_record.h"

namespace {

using namespace ko::device;

// Every row is compared as an exact string, so leading and trailing spaces count: 0x800 gives "
// DVD-RAM " with a space on both sides, while 0x41 ends with none.
TEST(MediaText, FollowsTheMediaBits) {
    struct Case {
        // The rows show what each bit adds: 0x1, 0x2 and 0x4 give CD-ROM, R and RW; 0x40, 0x80 and
        // 0x100 give DVD-ROM, R and RW; 0x200 and 0x400 give +R and +RW; 0x800 gives RAM and
        // 0x1000 gives +R DL. So 0x1C7 is 0x7 + 0x40 + 0x80 + 0x100, "CD-ROM/R/RW DVD-ROM/R/RW".
        uint32_t bits;
        const char* text;
    } cases[] = {
        {0x1, "CD-ROM"},
        {0x3, "CD-ROM/R"},
        {0x7, "CD-ROM/R/RW"},
        {0x41, "CD-ROM DVD-ROM"},
        {0x7C7, "CD-ROM/R/RW DVD-ROM/+-R/+-RW"},
        {0xFC7, "CD-ROM/R/RW DVD-ROM/+-R/+-RW/RAM"},
        {0x1FC7, "CD-ROM/R/RW DVD-ROM/R/RW DVD+R/RW/RAM /+R DL "},  // judged with the DL bit
        {0x801, "CD-ROM DVD-RAM "},
        {0x1047, "CD-ROM/R/RW DVD-ROM/+R DL "},
        {0xC7, "CD-ROM/R/RW DVD-ROM/R"},
        {0x1C7, "CD-ROM/R/RW DVD-ROM/R/RW"},
        {0x647, "CD-ROM/R/RW DVD-ROM DVD+R/RW"},
        {0x441, "CD-ROM DVD-ROM DVD+RW"},
        {0x241, "CD-ROM DVD-ROM DVD+R"},
        {0x841, "CD-ROM DVD-ROM/RAM "},
        {0x800, " DVD-RAM "},
        {0x1000, " DVD+R DL "},
        {0x1001, "CD-ROM DVD+R DL "},
        {0x7C1, "CD-ROM DVD-ROM/+-R/+-RW"},
        {0x0, ""},
    };
    for (const Case& c : cases) {
        // The longest expected text, for 0x1FC7, has 45 characters, so it fits with its
        // terminator.
        char text[64];
        mediaTextFor(c.bits, text, sizeof text);
        EXPECT_STREQ(text, c.text) << std::hex << c.bits;
    }
}

// Vendors come padded to 8 characters. A run of spaces shrinks to one and a blank vendor leaves no
// leading space. PLEXTOR and VIRTUAL keep just their first capital, while NEC and the vendors with
// a dash, underscore or inner space stay as they are.
TEST(DisplayName, SqueezesSpacesAndSoftensShoutedVendors) {
    struct Case {
        const char* vendor;
        const char* product;
        const char* name;
    } cases[] = {
        {"PLEXTOR ", "DVDR   PX-716A  ", "Plextor DVDR PX-716A"},
        {"HL-DT-ST", "DVDRAM GSA-4163B", "HL-DT-ST DVDRAM GSA-4163B"},
        {"NEC     ", "DVD_RW ND-3520A ", "NEC DVD_RW ND-3520A"},
        {"        ", "CD-ROM          ", "CD-ROM"},
        {"TSST CO ", "X", "TSST CO X"},
        {"VIRTUAL ", "DVDRW VR-5016   ", "Virtual DVDRW VR-5016"},
        {"A_B_C_D_", "Y", "A_B_C_D_ Y"},
    };
    for (const Case& c : cases) {
        char name[64];
        makeDisplayName(c.vendor, c.product, name, sizeof name);
        EXPECT_STREQ(name, c.name) << c.vendor << "|" << c.product;
    }
}

TEST(CdbFields, ByteOrderBcdAndAddresses) {
    uint8_t b[8] = {};
    // The two writes do not overlap: put32 fills b[2] to b[5] and put16 fills b[0] and b[1]. The
    // high byte goes first, so 0x04 ends up in b[5].
    cdb::put32(b, 2, 0x01020304);
    cdb::put16(b, 0, 0xABCD);
    EXPECT_EQ(b[0], 0xAB);
    EXPECT_EQ(b[5], 0x04);
    EXPECT_EQ(cdb::get32(b, 2), 0x01020304u);
    EXPECT_EQ(cdb::get16(b, 0), 0xABCDu);
    // A minute is 60 * 75 = 4500 frames, so 79:59:74 is 359999. No lead-in offset is subtracted.
    // The next check passes the same address as BCD digits.
    EXPECT_EQ(cdb::msfToFrames(79, 59, 74, false), 79 * 4500 + 59 * 75 + 74);
    EXPECT_EQ(cdb::msfToFrames(0x79, 0x59, 0x74, true), 79 * 4500 + 59 * 75 + 74);
    EXPECT_EQ(cdb::fromBcd(0x42, true), 42u);
    EXPECT_EQ(cdb::fromBcd(0x42, false), 0x42u);
    EXPECT_EQ(cdb::toBcd(99), 0x99);
    // Only a mask with a single bit set has a number: 0x800 is 1 << 11, while 6 has two bits set
    // and gives -1.
    EXPECT_EQ(cdb::bitNumber(0x800), 11);
    EXPECT_EQ(cdb::bitNumber(1), 0);
    EXPECT_EQ(cdb::bitNumber(6), -1);
}

CommandRecord record(int32_t seq, std::vector<uint8_t> cdbBytes, int32_t direction, uint32_t length,
                     int32_t result) {
    CommandRecord r;
    r.sequence = seq;
    r.start = 1'500'000'000;  // 1.5 s
    r.end = 1'500'250'000;    // 250 us later
    // The vector sets both the stored length and the number of bytes copied, so it must fit in
    // r.cdb; the callers here pass 6 or 10 bytes.
    r.cdbLength = uint8_t(cdbBytes.size());
    std::copy(cdbBytes.begin(), cdbBytes.end(), r.cdb);
    r.direction = direction;
    r.length = length;
    // 32 bytes at three characters each ("00 ", "01 ") make the 96 characters expected in the data
    // column, even when the length says 2048.
    for (int i = 0; i < 32; ++i) r.data[i] = uint8_t(i);
    r.timeoutSeconds = 10;
    r.result = result;
    // A failing record gets sense bytes that agree with the result its callers pass: 0x83110028
    // carries key 3 and code 11, and both appear again in "03-11-00".
    if (result != 0) {
        r.sense[0] = 0x70;
        r.sense[2] = 0x03;
        r.sense[12] = 0x11;
    }
    r.filled = true;
    return r;
}

TEST(CommandLogRows, ColumnsOfSuccessAndFailure) {
    KoCommandLogRow ok, failed, none;
    // The second argument acts as ticks per second: a start of 1'500'000'000 reads 1.500000 and
    // the 250'000 ticks up to the end read 0.000250.
    formatRow(record(7, {0x28, 0, 0, 0, 0, 0x10, 0, 0, 1, 0}, 1, 2048, 0), 1'000'000'000, ok);
    EXPECT_STREQ(ok.number, "00007");
    EXPECT_STREQ(ok.start, "1.500000");
    EXPECT_STREQ(ok.duration, "0.000250");
    // The name is right-aligned to ten characters before the colon, and each CDB byte is followed
    // by a space, the last one too.
    EXPECT_STREQ(ok.command, "      Read: 28 00 00 00 00 10 00 00 01 00 ");
    EXPECT_STREQ(ok.timeout, "10");
    EXPECT_STREQ(ok.dataKind, "In  2048");
    EXPECT_EQ(std::string(ok.data).substr(0, 12), "00 01 02 03 ");
    EXPECT_EQ(std::strlen(ok.data), 96u);
    EXPECT_STREQ(ok.result, "OK");
    EXPECT_STREQ(ok.sense, "");

    formatRow(record(-40, {0x28, 0, 0, 0, 0, 0x10, 0, 0, 1, 0}, 1, 2048, int32_t(0x83110028u)),
              1'000'000'000, failed);
    // The sign takes one of the five places, so -40 has four digits where 7 has five.
    EXPECT_STREQ(failed.number, "-0040");
    EXPECT_STREQ(failed.data, "");  // a failed read shows no data
    EXPECT_STREQ(failed.result, "03-11-00");
    EXPECT_STREQ(failed.sense, "70 00 03 00 00 00 00 00 00 00 00 00 11 00 ");

    // Direction 3 means no data phase, so the kind column reads "No" without a length.
    formatRow(record(1, {0x00, 0, 0, 0, 0, 0}, 3, 0, 0), 1'000'000'000, none);
    EXPECT_STREQ(none.command, "TstUnitRdy: 00 00 00 00 00 00 ");
    EXPECT_STREQ(none.dataKind, "No");
    EXPECT_STREQ(commandName(0xEE), "   Command");
    EXPECT_STREQ(commandName(0xBF), "SndDVDStrc");
}

std::string readAll(const std::string& path) {
    // Binary mode keeps the "\r\n" pairs the tests look for. A file that cannot be opened reads as
    // an empty string.
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string tempPath(const char* name) {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char dir[] = "/tmp/device-texts-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    return std::string(dir) + "/" + name;
}

TEST(CommandLogSaveAs, ThreeRowsGiveTwoHeaderLinesTheRuleAndThreeRows) {
    std::vector<KoCommandLogRow> rows(3);
    formatRow(record(1, {0x00, 0, 0, 0, 0, 0}, 3, 0, 0), 1'000'000'000, rows[0]);
    formatRow(record(2, {0x12, 0, 0, 0, 36, 0}, 1, 36, 0), 1'000'000'000, rows[1]);
    formatRow(record(3, {0x28, 0, 0, 0, 0, 0x10, 0, 0, 1, 0}, 1, 2048, int32_t(0x83110028u)),
              1'000'000'000, rows[2]);
    std::string path = tempPath("log.log");
    ASSERT_EQ(writeCommandLogFile(path.c_str(), rows, "alice", "Wed Jan 02 02:03:55 1980"), 0);
    std::string text = readAll(path);

    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find("\r\n", at);
        // Each line, the last one included, must end in "\r\n"; a missing end stops the test here
        // instead of letting the loop run on from npos.
        ASSERT_NE(end, std::string::npos);
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    // Nine lines are a blank, the title, a blank, the column names, the rule, a blank and the
    // three rows.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], " Command log made by alice on Wed Jan 02 02:03:55 1980 (3 entries)");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3].size() + 2, 217u);
    EXPECT_EQ(lines[3].substr(0, 22), " No.    In s.mmmuuu   ");
    EXPECT_EQ(lines[3].substr(185), "D. s.mmmuuu   Result     Sense");
    EXPECT_EQ(lines[4], std::string(252, '='));
    EXPECT_EQ(lines[5], "");
    // Row columns: "%6s " "%12s   " "%-48s " "%4s  " "%-10s " "%-96s" "%12s " "%10s   " "%s".
    EXPECT_EQ(lines[6].substr(0, 7), " 00001 ");
    EXPECT_EQ(lines[6].substr(7, 15), "    1.500000   ");
    // The offsets are sums of the column widths: 7 + 15 + 49 = 71 for the timeout, then 77, 88 for
    // the data, 184, 197 and 210.
    EXPECT_EQ(lines[6].substr(71, 6), "  10  ");
    EXPECT_EQ(lines[6].substr(77, 11), "No         ");
    EXPECT_EQ(lines[6].substr(184, 13), "    0.000250 ");
    EXPECT_EQ(lines[6].substr(197), "        OK   ");
    // The failed read has no data, yet its result still starts at 197 because the empty data
    // column is padded to 96.
    EXPECT_EQ(lines[8].substr(197, 13), "  03-11-00   ");
    EXPECT_EQ(lines[8].substr(210), "70 00 03 00 00 00 00 00 00 00 00 00 11 00 ");
    EXPECT_EQ(writeCommandLogFile("/nonexistent-dir/x.log", rows, "a", "b"), 207);
}

TEST(CommandLogFileLine, ResultTimesCdbTimeoutAndData) {
    uint8_t cdb[10] = {0x28, 0, 0, 0, 0, 0x10, 0, 0, 1, 0};
    uint8_t data[20];
    for (int i = 0; i < 20; ++i) data[i] = uint8_t(0xA0 + i);
    // Just the first 16 data bytes are printed, so a 20-byte buffer is enough although the length
    // says 2048. The second time is the end, shown as the difference 12.75 - 12.5.
    std::string line = commandLogFileLine(0, 12.5, 12.75, cdb, 10, 1, data, 2048, 10);
    EXPECT_EQ(line,
              "00000000  0012.500000  0.250000  28-000000001000000100      10  In  2048  "
              "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF\r\n");
    uint8_t tur[6] = {};
    // The shorter CDB is padded so that the timeout stays in the same column as in the ten-byte
    // line above.
    EXPECT_EQ(commandLogFileLine(int32_t(0x82043A00u), 1.0, 1.0, tur, 6, 3, nullptr, 0, 15),
              "82043A00  0001.000000  0.000000  00-0000000000              15  No\r\n");
    // The header is two lines: whatever comes before the first "\r\n", then 106 characters and a
    // closing "\r\n".
    EXPECT_EQ(std::string(kCommandLogFileHeader).find("\r\n") + 2 + 106 + 2,
              std::strlen(kCommandLogFileHeader));
}

}  // namespace
