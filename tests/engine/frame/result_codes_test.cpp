// Texts of result codes and SCSI error values, byte for byte as the application shows them.
#include "frame/result_codes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "frame/codes.h"
#include "kokit.h"
#include "kowdm_fixture.h"
#include "miru/platform/errors.h"

namespace {

using ko::scsiError;

std::string describe(int32_t code, bool verbose) {
    char text[KO_DESCRIPTION_SIZE];
    std::memset(text, 0x7F, sizeof text);
    std::size_t n = ko::frame::describeResult(code, verbose, text);
    EXPECT_EQ(n, std::strlen(text));
    return text;
}

// Every row of the engine table, and what it must say.
struct EngineRow {
    int32_t code;
    const char* description;
};
const EngineRow kEngineRows[] = {
    {0, "No error"},
    {1, "No error, but the drive layout changed"},
    {2, "No error, running"},
    {21, "Internal error"},
    {22, "Parameter error"},
    {23, "Sequence error"},
    {24, "Drive not found"},
    {25, "No more memory"},
    {26, "Invalid disc format"},
    {27, "No more handles"},
    {28, "Operation aborted"},
    {29, "Drive is busy"},
    {30, "File format error"},
    {31, "Disc full"},
    {32, "The function or mode is not supported"},
    {33, "Verify mismatch"},
    {101, "Directory not found in file database"},
    {102, "Directory already exists in file database"},
    {201, "Too many opened files"},
    {202, "File not found"},
    {203, "Access denied"},
    {204, "End of file reached"},
    {205, "File already exists"},
    {206, "Disk full"},
    {207, "File creation error"},
    {208, "File is empty"},
    {209, "Disk physical error"},
    {210, "The file is a directory instead"},
};

const char* expectedEngineText(int32_t code) {
    for (const EngineRow& r : kEngineRows)
        if (r.code == code) return r.description;
    return nullptr;
}

// Codes 0 and above need no started engine and no drive, so these run with the
// engine stopped and with handles that name no drive.
TEST(DescribeEngineCode, EveryCodeUpTo1000HasExactlyTheTextOfItsRow) {
    for (int32_t code = 0; code <= 1000; ++code) {
        const char* expected = expectedEngineText(code);
        char verbose[KO_DESCRIPTION_SIZE] = {};
        char brief[KO_DESCRIPTION_SIZE] = {};
        ASSERT_EQ(KoDescribeError(0, code, 1, verbose), 0) << code;
        ASSERT_EQ(KoDescribeError(0x6969, code, 0, brief), 0) << code;
        std::string number = "Err:" + std::to_string(code);
        EXPECT_EQ(brief, number);
        EXPECT_EQ(verbose, expected ? number + " - " + expected : number);
        if (expected)
            EXPECT_STREQ(ko::frame::resultText(code), expected);
        else
            EXPECT_EQ(ko::frame::resultText(code), nullptr) << code;
    }
}

TEST(DescribeEngineCode, CasesTheApplicationMeets) {
    struct Case {
        int32_t code;
        int32_t verbose;
        const char* text;
    };
    const Case cases[] = {
        {0, 1, "Err:0 - No error"},
        {1, 0, "Err:1"},
        {29, 1, "Err:29 - Drive is busy"},
        {29, 7, "Err:29 - Drive is busy"},   // any non-zero flag is verbose
        {29, -1, "Err:29 - Drive is busy"},
        {50, 1, "Err:50"},
        {91, 1, "Err:91"},  // the profile reader's code has no row
        {2147483647, 1, "Err:2147483647"},
    };
    for (const Case& c : cases) {
        char text[KO_DESCRIPTION_SIZE] = {};
        EXPECT_EQ(KoDescribeError(27112, c.code, c.verbose, text), 0);
        EXPECT_STREQ(text, c.text);
    }
    EXPECT_EQ(KoDescribeError(0, 29, 1, nullptr), 0);  // no buffer: text not wanted
}

// What KoDescribeError writes for a SCSI error value once it has found the drive.
TEST(DescribeScsiValue, KnownUnknownAndTransportConditions) {
    struct Case {
        int32_t code;
        bool verbose;
        const char* text;
    };
    const Case cases[] = {
        {scsiError(0x0D, 0, 0, 0x28), true, "Err:0D-00-00 Cmd:28 - Command Time-out"},
        {scsiError(0x0C, 0, 0, 0x5A), true, "Err:0C-00-00 Cmd:5A - Command communication failure"},
        {scsiError(0x02, 0x3A, 0x00, 0x51), false, "Err:02-3A-00 Cmd:51"},
        {scsiError(0x02, 0x3A, 0x00, 0x51), true, "Err:02-3A-00 Cmd:51 - Medium Not Present"},
        {scsiError(0x06, 0x28, 0x00, 0x00), true,
         "Err:06-28-00 Cmd:00 - Not Ready To Ready Change, Medium May Have Changed"},
        // No row of key 03 has 50-00: the any-key row answers.
        {scsiError(0x03, 0x50, 0x00, 0x2A), true, "Err:03-50-00 Cmd:2A - Write Append Error"},
        {scsiError(0x0F, 0x59, 0x00, 0x2A), true, "Err:0F-59-00 Cmd:2A - Updated Block"},
        // A row of the drive's own key stands before the any-key row of the same ASC.
        {scsiError(0x05, 0x53, 0x02, 0x1B), true, "Err:05-53-02 Cmd:1B - Medium Removal Prevented"},
        {scsiError(0x03, 0x53, 0x01, 0x1B), true, "Err:03-53-01 Cmd:1B - Unload Tape Failure"},
        {scsiError(0x05, 0x99, 0x99, 0x2A), true, "Err:05-99-99 Cmd:2A - Vendor specific error triple"},
        {scsiError(0x05, 0x99, 0x99, 0x2A), false, "Err:05-99-99 Cmd:2A"},
        // A known triple under another key is no match.
        {scsiError(0x04, 0x3A, 0x00, 0x00), true, "Err:04-3A-00 Cmd:00 - Vendor specific error triple"},
        {scsiError(0x0C, 0x3A, 0x00, 0xBE), true, "Err:0C-3A-00 Cmd:BE - Vendor specific error triple"},
        // Rows that differ only in spelling from their neighbours under other keys.
        {scsiError(0x02, 0x30, 0x04, 0x2A), true, "Err:02-30-04 Cmd:2A - Cannot write medium unknown format"},
        {scsiError(0x05, 0x30, 0x04, 0x2A), true, "Err:05-30-04 Cmd:2A - Cannot Write Medium - Unknown Format"},
        {scsiError(0x08, 0x21, 0x02, 0x2A), true,
         "Err:08-21-02 Cmd:2A - INVALID ADDRESS FOR WRITE (Blank Check)"},
        {scsiError(0x00, 0x00, 0x00, 0x00), true, "Err:00-00-00 Cmd:00 - No error"},
        {scsiError(0x0E, 0x1D, 0x00, 0x2F), true, "Err:0E-1D-00 Cmd:2F - Miscompare During Verify Operation"},
    };
    for (const Case& c : cases) EXPECT_EQ(describe(c.code, c.verbose), c.text);
}

// The three NN rows cover a range of qualifiers: the diagnostic-failure row the
// component numbers 80h-FFh its text names, the other two every qualifier.
TEST(DescribeScsiValue, RangeRowsCoverTheirQualifiers) {
    const char* decompression = "Decompression Exception Short Algorithm Id Of NN";
    const char* diagnostic = "Diagnostic Failure On Component Nn (80h-FFh)";
    const char* tagged = "Tagged Overlapped Commands (NN = Queue Tag)";
    struct Case {
        uint8_t key, asc, ascq;
        const char* text;  // nullptr: no row
    };
    const Case cases[] = {
        {0x03, 0x70, 0x00, decompression}, {0x03, 0x70, 0x5C, decompression},
        {0x03, 0x70, 0xFF, decompression}, {0x02, 0x70, 0x01, nullptr},
        {0x04, 0x40, 0x00, "Ram Failure (Should Use 40 Nn)"},
        {0x04, 0x40, 0x01, nullptr},       {0x04, 0x40, 0x7F, nullptr},
        {0x04, 0x40, 0x80, diagnostic},    {0x04, 0x40, 0xC3, diagnostic},
        {0x04, 0x40, 0xFF, diagnostic},    {0x03, 0x40, 0x80, nullptr},
        {0x0B, 0x4D, 0x00, tagged},        {0x0B, 0x4D, 0x2A, tagged},
        {0x0B, 0x4D, 0xFF, tagged},        {0x0E, 0x4D, 0x2A, nullptr},
    };
    for (const Case& c : cases) {
        const char* found = ko::frame::senseText(c.key, c.asc, c.ascq);
        if (c.text == nullptr)
            EXPECT_EQ(found, nullptr) << int(c.key) << "-" << int(c.asc) << "-" << int(c.ascq);
        else
            EXPECT_STREQ(found, c.text);
    }
    EXPECT_EQ(describe(scsiError(0x04, 0x40, 0x9A, 0x03), true),
              std::string("Err:04-40-9A Cmd:03 - ") + diagnostic);
}

TEST(SenseTable, HoldsAllRowsWithTheirExactTexts) {
    auto rows = ko::frame::detail::senseRows();
    ASSERT_EQ(rows.size(), 364u);
    ASSERT_EQ(ko::frame::detail::resultRows().size(), std::size(kEngineRows));

    // The first and last row of every sense key, in table order, and the rows that
    // are easiest to get wrong.
    const std::vector<std::string> sample = {
        "00-00-00 No error",
        "00-00-16 Operation In Progress",
        "01-0B-00 Warning",
        "01-73-06 Program Memory Area/PMA Is (Almost) Full",
        "02-04-00 Logical Unit Not Ready, Cause Not Reportable",
        "02-04-02 Logical Unit Not Ready, Initializing Command. Required",
        "02-68-00 Logical Unit Not Configured",
        "03-00-14 Audio Play Operation Stopped Due Error (Plextor)",
        "03-70-NN Decompression Exception Short Algorithm Id Of NN",
        "03-73-05 Program Memory Area/RMA Is Full",
        "04-00-17 Cleaning Requested",
        "04-08-03 Logical Unit Communication CRC Error (Ultra-Dma/32)",
        "04-40-NN Diagnostic Failure On Component Nn (80h-FFh)",
        "04-B6-00 Media load mechanism failed (Plextor)",
        "05-00-11 Audio Play Operation in progress",
        "05-22-00 Illegal Function (Use 20 00, 24 00, Or 26 00)",
        "05-85-00 Audio address not valid (Plextor)",
        "06-0A-00 Error Log Overflow",
        "06-6B-02 Redundancy Level Got Worse",
        "07-27-00 Write Protected",
        "07-27-05 Permanent Write Protect",
        "08-21-02 INVALID ADDRESS FOR WRITE (Blank Check)",
        "09-80-00 Illegal media (Plextor)",
        "09-80-0C Search NWA fail (Plextor)",
        "0B-00-06 I/O Process Terminated, Play Operation Aborted",
        "0B-4D-NN Tagged Overlapped Commands (NN = Queue Tag)",
        "0B-B9-00 Audio play operation aborted (Plextor)",
        "0E-1D-00 Miscompare During Verify Operation",
        "DC-50-00 Write Append Error",
        "DC-59-00 Updated Block",
        "0C-00-00 Command communication failure",
        "0D-00-00 Command Time-out",
    };
    std::size_t at = 0;
    for (const std::string& want : sample) {
        while (at < rows.size() && want != rows[at].row) ++at;
        EXPECT_LT(at, rows.size()) << "missing or out of order: " << want;
        if (at == rows.size()) at = 0;
    }
    EXPECT_STREQ(rows.front().row, "00-00-00 No error");
    EXPECT_STREQ(rows.back().row, "0D-00-00 Command Time-out");
}

// Each row is what the lookup finds for its own triple: no row hides another.
TEST(SenseTable, EveryRowIsFoundByItsOwnCondition) {
    for (const auto& r : ko::frame::detail::senseRows()) {
        // An any-key row is reached through a key that has no row of its own there.
        uint8_t key = r.key == ko::frame::detail::kAnySenseKey ? 0x0F : r.key;
        for (int ascq : {int(r.ascqLow), int(r.ascqHigh)}) {
            const char* found = ko::frame::senseText(key, r.asc, uint8_t(ascq));
            ASSERT_NE(found, nullptr) << r.row;
            EXPECT_STREQ(found, r.row + 9);
        }
    }
}

// No description is longer than 92 characters; a shorter buffer gets a cut, terminated text.
TEST(DescribeCutOff, WritesAtMost92CharactersAndTheNul) {
    char text[200];
    std::memset(text, 0x7F, sizeof text);
    // The longest row: its description is exactly 92 characters.
    ASSERT_EQ(ko::frame::describeResult(scsiError(0x01, 0x5D, 0x00, 0x28), true, text), 92u);
    EXPECT_STREQ(text,
                 "Err:01-5D-00 Cmd:28 - Failure Prediction Threshold Exceeded - Predicted "
                 "Logical Unit Failure");
    for (std::size_t i = KO_DESCRIPTION_SIZE; i < sizeof text; ++i) ASSERT_EQ(text[i], 0x7F) << i;

    struct Case {
        std::size_t room;
        const char* text;
    };
    const Case cases[] = {
        {1, ""},
        {5, "Err:"},
        {6, "Err:2"},
        {10, "Err:29 - "},
        {17, "Err:29 - Drive i"},
    };
    for (const Case& c : cases) {
        std::memset(text, 0x7F, sizeof text);
        EXPECT_EQ(ko::frame::describeResult(29, true, std::span<char>(text, c.room)),
                  std::strlen(c.text));
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(text[c.room], 0x7F);
    }
    std::memset(text, 0x7F, sizeof text);
    EXPECT_EQ(ko::frame::describeResult(scsiError(0x02, 0x3A, 0, 0x51), true,
                                        std::span<char>(text, 12)), 11u);
    EXPECT_STREQ(text, "Err:02-3A-0");
    EXPECT_EQ(ko::frame::describeResult(29, true, std::span<char>(text, 0)), 0u);
    EXPECT_EQ(text[0], 'E');  // an empty buffer is left alone
}

TEST(DescribeFailure, ScsiValueNeedsAStartedEngine) {
    char text[KO_DESCRIPTION_SIZE];
    std::memset(text, 'q', sizeof text);
    EXPECT_EQ(KoDescribeError(0x6969, scsiError(0x0D, 0, 0, 0x28), 1, text), 23);
    EXPECT_EQ(KoDescribeError(0x6969, scsiError(0x0D, 0, 0, 0x28), 1, nullptr), 23);
    for (char c : text) ASSERT_EQ(c, 'q');
}

TEST(DescribeFailure, ScsiValueNeedsAKnownDrive) {
    ASSERT_EQ(KoInit(KO_TRANSPORT_SPTI, nullptr), 0);
    char text[KO_DESCRIPTION_SIZE];
    std::memset(text, 'q', sizeof text);
    // Below the range, empty slots at both ends of it, above it, and forged values.
    for (int32_t handle : {0, -1, 26984, 26985, 27112, 27113, 0x7FFFFFFF}) {
        EXPECT_EQ(KoDescribeError(handle, scsiError(0x0D, 0, 0, 0x28), 1, text), 22) << handle;
        EXPECT_EQ(KoDescribeError(handle, scsiError(0x05, 0x24, 0, 0x12), 0, text), 22) << handle;
    }
    for (char c : text) ASSERT_EQ(c, 'q');
    // The same handles are no obstacle to a code of 0 and above.
    EXPECT_EQ(KoDescribeError(27113, 28, 1, text), 0);
    EXPECT_STREQ(text, "Err:28 - Operation aborted");
    EXPECT_EQ(KoTerminate(), 0);
}

// The closing trace line names the drive, the code, the flag and the text written.
TEST(DescribeTrace, ClosingLineShowsTheTextWritten) {
    std::string folder = testing::TempDir() + "/result_codes_trace_XXXXXX";
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    std::string path = folder + "/trace.log";
    KoSetTrace(1, path.c_str());
    char text[KO_DESCRIPTION_SIZE] = {};
    EXPECT_EQ(KoDescribeError(0, 29, 1, text), 0);
    EXPECT_EQ(KoDescribeError(0x6969, scsiError(0x0D, 0, 0, 0x28), 1, text), 23);
    EXPECT_EQ(KoDescribeError(0x6969, 1, 0, nullptr), 0);
    KoSetTrace(0, nullptr);

    std::ifstream in(path, std::ios::binary);
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* line : {
             "x00000000 = KoDescribeError ( x0000 (NULL), x0000001D, 1, *Err:29 - Drive is busy ) \r\n",
             "x00000017 = KoDescribeError ( x6969 (NULL), x8D000028, 1, * ) \r\n",
             "x00000000 = KoDescribeError ( x6969 (NULL), x00000001, 0, *(NULL) ) \r\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
    std::filesystem::remove_all(folder);
}

// A SCSI error value of a real command, described for the drive that reported it.
TEST(DescribeOnDrive, SenseOfAVirtualRecorderReadsAsItsRow) {
    miru::test::KowdmService svc;  // default recorders, no medium inserted
    setenv("KOWDM_DEVICE", svc.socketPath().c_str(), 1);
    std::string trace = svc.folder() + "/trace.log";
    ASSERT_EQ(KoInit(KO_TRANSPORT_WDM, nullptr), 0);
    int32_t count = 0;
    char names[KO_DRIVE_NAME_LIST_SIZE] = {};
    ASSERT_GE(KoScanDrives(&count, names), 0);
    ASSERT_GE(count, 1);
    KoDriveHandle drive = 0;
    ASSERT_EQ(KoGetDriveHandle(names, &drive), 0);

    const uint8_t readDiscInfo[10] = {0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0};
    uint8_t info[34] = {};
    int32_t r = KoCommand(names, readDiscInfo, sizeof readDiscInfo, KO_DIR_IN, info, sizeof info, 10);
    ASSERT_LT(r, 0);
    ASSERT_EQ(KO_SCSI_SENSE_KEY(r), 2);
    ASSERT_EQ(KO_SCSI_ASC(r), 0x3A);
    const char* const noMedium[] = {"Medium Not Present", "Medium Not Present - Tray Closed",
                                    "Medium Not Present - Tray Open"};
    ASSERT_LT(KO_SCSI_ASCQ(r), 3);
    char expected[KO_DESCRIPTION_SIZE];
    std::snprintf(expected, sizeof expected, "Err:02-3A-%02X Cmd:51 - %s", KO_SCSI_ASCQ(r),
                  noMedium[KO_SCSI_ASCQ(r)]);
    char text[KO_DESCRIPTION_SIZE] = {};
    EXPECT_EQ(KoDescribeError(drive, r, 1, text), 0);
    EXPECT_STREQ(text, expected);

    KoSetTrace(1, trace.c_str());
    EXPECT_EQ(KoDescribeError(drive, scsiError(0x0D, 0, 0, 0x28), 1, text), 0);
    KoSetTrace(0, nullptr);
    EXPECT_STREQ(text, "Err:0D-00-00 Cmd:28 - Command Time-out");
    std::ifstream in(trace, std::ios::binary);
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    char handle[16];
    std::snprintf(handle, sizeof handle, "x%04X ", unsigned(drive));
    std::string want = "x00000000 = KoDescribeError ( " + std::string(handle) + names +
                       ", x8D000028, 1, *Err:0D-00-00 Cmd:28 - Command Time-out ) \r\n";
    EXPECT_NE(log.find(want), std::string::npos) << want << "\nin:\n" << log;

    EXPECT_EQ(KoReleaseDriveHandle(drive), 0);
    EXPECT_EQ(KoDescribeError(drive, r, 1, text), 22);  // released: no longer a drive
    EXPECT_EQ(KoTerminate(), 0);
}

// File operations report errno through the platform's mapping; these are the texts
// the user then reads.
TEST(DescribeSystemError, MappedErrorsReadAsTheirResultCodes) {
    struct Case {
        int err;
        const char* text;
    };
    const Case cases[] = {
        {ENOENT, "Err:202 - File not found"},
        {ENOTDIR, "Err:202 - File not found"},
        {ENXIO, "Err:202 - File not found"},
        {EACCES, "Err:203 - Access denied"},
        {EROFS, "Err:203 - Access denied"},
        {EBUSY, "Err:203 - Access denied"},
        {EEXIST, "Err:205 - File already exists"},
        {ENOSPC, "Err:206 - Disk full"},
        {EFBIG, "Err:206 - Disk full"},
        {EIO, "Err:209 - Disk physical error"},
        {ENAMETOOLONG, "Err:22 - Parameter error"},
        {EINVAL, "Err:22 - Parameter error"},
        {EISDIR, "Err:210 - The file is a directory instead"},
        {E2BIG, "Err:21 - Internal error"},
        {0x7FFF, "Err:21 - Internal error"},
    };
    for (const Case& c : cases) {
        char text[KO_DESCRIPTION_SIZE] = {};
        ASSERT_EQ(KoDescribeError(0, miru::platform::resultFromErrno(c.err), 1, text), 0);
        EXPECT_STREQ(text, c.text) << "errno " << c.err;
    }
}

}  // namespace
