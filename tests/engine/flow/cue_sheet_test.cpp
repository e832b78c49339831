// Cue sheets as whole entry lists, their retry form, and the pregap writes of
// Session At Once.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "flow/cue_sheet.h"

namespace {

using namespace ko::flow;
using namespace ko::flow::bits;
using Entry = std::array<uint8_t, 8>;

constexpr uint32_t A = kTrackAudio, M1 = kTrackMode1, M2 = kTrackMode2;

// The time is split into binary minutes, seconds and frames at 75 frames a second: 1225 becomes 0,
// 16, 25. The track number is stored as given, so track 10 has to be passed as 0x10.
Entry pt(uint8_t ctl, uint8_t tno, uint8_t idx, uint8_t form, int32_t t) {
    return {ctl, tno, idx, form, 0, uint8_t(t / 4500), uint8_t(t / 75 % 60), uint8_t(t % 75)};
}

// Cutting the sheet into eight-byte entries lets a whole sheet be compared at once, and a mismatch
// is reported entry by entry.
std::vector<Entry> entries(const std::vector<uint8_t>& sheet) {
    std::vector<Entry> v(sheet.size() / 8);
    for (size_t i = 0; i < v.size(); ++i) std::copy_n(sheet.begin() + 8 * i, 8, v[i].begin());
    return v;
}

struct CueCase {
    const char* name;
    std::vector<CueTrack> tracks;
    int32_t start;
    int first;
    bool cdText;
    std::vector<Entry> expect;
};

TEST(CueSheet, EntriesForEachLayout) {
    // Index 1 lies one pregap behind the previous track's end, and a pregap of 0 gets no index 0
    // entry. In the second case audio ends at 150 + 1000 = 1150; the first 75 sectors of the 300
    // stay in audio form, data form starts at 1225, and index 1 is at 1450. With a pregap of -75
    // the order turns: index 0 is at 1150 - 75 = 1075 and index 1 at the audio's end, 1150. An
    // appended session shifts its tracks and lead-out by the start address, but its lead-in entry
    // stays at 0.
    const CueCase cases[] = {
        {"two audio tracks, pregaps 150 and 0",
         {{A, 1000, 150, {}}, {A, 500, 0, {}}},
         0, 1, false,
         {pt(0x01, 0, 0, 0x01, 0), pt(0x01, 1, 0, 0x00, 0), pt(0x01, 1, 1, 0x00, 150), pt(0x01, 2, 1, 0x00, 1150),
          pt(0x01, 0xAA, 1, 0x01, 1650)}},
        {"mode 2 data after audio with a 300-sector pregap",
         {{A, 1000, 150, {}}, {M2, 2000, 300, {}}},
         0, 1, false,
         {pt(0x01, 0, 0, 0x01, 0), pt(0x01, 1, 0, 0x00, 0), pt(0x01, 1, 1, 0x00, 150), pt(0x01, 2, 0, 0x00, 1150),
          pt(0x41, 2, 0, 0x20, 1225), pt(0x41, 2, 1, 0x20, 1450), pt(0x41, 0xAA, 1, 0x01, 3450)}},
        {"data after data keeps one index 0",
         {{M1, 1000, 150, {}}, {M1, 1000, 300, {}}},
         0, 1, false,
         {pt(0x41, 0, 0, 0x01, 0), pt(0x41, 1, 0, 0x10, 0), pt(0x41, 1, 1, 0x10, 150), pt(0x41, 2, 0, 0x10, 1150),
          pt(0x41, 2, 1, 0x10, 1450), pt(0x41, 0xAA, 1, 0x01, 2450)}},
        {"negative pregap overlaps the previous track's end",
         {{A, 1000, 150, {}}, {A | kTrackPreEmphasis, 600, -75, {}}},
         0, 1, true,
         {pt(0x01, 0, 0, 0x41, 0), pt(0x01, 1, 0, 0x00, 0), pt(0x01, 1, 1, 0x00, 150), pt(0x11, 2, 0, 0x00, 1075),
          pt(0x11, 2, 1, 0x00, 1150), pt(0x11, 0xAA, 1, 0x01, 1750)}},
        {"appended session: times from its start, track numbers in BCD",
         {{M1, 300, 150, {}}},
         12000, 10, false,
         {pt(0x41, 0, 0, 0x01, 0), pt(0x41, 0x10, 0, 0x10, 12000), pt(0x41, 0x10, 1, 0x10, 12150),
          pt(0x41, 0xAA, 1, 0x01, 12450)}},
    };
    for (const auto& c : cases) {
        CueSession s;
        s.tracks = c.tracks;
        s.startAddress = c.start;
        s.firstTrackNumber = c.first;
        s.cdText = c.cdText;
        std::vector<uint8_t> sheet;
        // Stops here on a refusal, as there would be no sheet left to compare.
        ASSERT_EQ(buildCueSheet(s, sheet), 0) << c.name;
        EXPECT_EQ(entries(sheet), c.expect) << c.name;
    }
}

TEST(CueSheet, CatalogueAndIsrcEntries) {
    // The data track carries an ISRC on purpose, to show that it produces no entries.
    const std::vector<CueTrack> tracks = {{A, 1000, 150, "USABC1234567"}, {M1, 100, 150, "IGNOREDDATA1"}};
    CueSession s;
    s.tracks = tracks;
    s.upc = "0123456789012";
    std::vector<uint8_t> sheet;
    ASSERT_EQ(buildCueSheet(s, sheet), 0);
    const auto e = entries(sheet);
    // In sheet order: two catalogue entries, the lead-in, two ISRC entries, two indexes for each
    // track, and the lead-out. With a pregap of only 150 the data track after audio has a single
    // index 0.
    ASSERT_EQ(e.size(), 2u + 1 + 2 + 2 + 2 + 1);
    EXPECT_EQ(e[0], (Entry{0x02, '0', '1', '2', '3', '4', '5', '6'}));
    // Thirteen digits are split seven and six, so the last byte is left over as 0.
    EXPECT_EQ(e[1], (Entry{0x02, '7', '8', '9', '0', '1', '2', 0}));
    // An ISRC entry spends its second byte on the track number, leaving room for six characters;
    // the twelve take two entries.
    EXPECT_EQ(e[3], (Entry{0x03, 1, 'U', 'S', 'A', 'B', 'C', '1'}));
    EXPECT_EQ(e[4], (Entry{0x03, 1, '2', '3', '4', '5', '6', '7'}));
    EXPECT_EQ(e[5][2], 0) << "track 1 index 0 follows; data tracks get no ISRC";
    EXPECT_EQ(e[7][0], 0x41);
}

TEST(CueSheet, RefusedLayouts) {
    struct Case {
        const char* name;
        std::vector<CueTrack> tracks;
        int first;
        int32_t rc;
    };
    // Starting at 99, the second track would be number 100. 450000 sectors are 100 * 4500, exactly
    // 100 minutes, so with the pregap the lead-out would fall at 450150.
    const Case cases[] = {
        {"data track opening the session with a long pregap", {{M1, 100, 226, {}}}, 1, 21},
        {"no tracks", {}, 1, 22},
        {"track numbers past 99", {{A, 100, 150, {}}, {A, 100, 0, {}}}, 99, 22},
        {"a time past 100 minutes", {{A, 450000, 150, {}}}, 1, 22},
    };
    for (const auto& c : cases) {
        CueSession s;
        s.tracks = c.tracks;
        s.firstTrackNumber = c.first;
        // Filled beforehand so that the test shows a refusal empties the sheet instead of leaving
        // old bytes in it.
        std::vector<uint8_t> sheet{1, 2, 3};
        EXPECT_EQ(buildCueSheet(s, sheet), c.rc) << c.name;
        EXPECT_TRUE(sheet.empty()) << c.name;
    }
}

TEST(CueSheet, RetryFormGivesLeadInAndLeadOutTheLastTracksForm) {
    struct Case {
        uint32_t last;
        bool cdText;
        uint8_t leadIn, leadOut;
    };
    // In the last case there is no CD-Text, so the lead-in keeps 0x01 and the result is false, yet
    // the lead-out still takes the data form 0x14.
    const Case cases[] = {{A, true, 0x01, 0x01}, {M1, true, 0x14, 0x14}, {M2, true, 0x24, 0x24}, {M1, false, 0x01, 0x14}};
    for (const auto& c : cases) {
        const std::vector<CueTrack> tracks = {{A, 1000, 150, {}}, {c.last, 1000, 150, {}}};
        CueSession s;
        s.tracks = tracks;
        s.cdText = c.cdText;
        std::vector<uint8_t> sheet;
        ASSERT_EQ(buildCueSheet(s, sheet), 0);
        // Copied before the call, because `demoteCueSheet` changes the sheet in place.
        const auto before = entries(sheet);
        EXPECT_EQ(demoteCueSheet(sheet, c.last), c.cdText);
        const auto after = entries(sheet);
        EXPECT_EQ(after.front()[3], c.leadIn);
        EXPECT_EQ(after.back()[3], c.leadOut);
        for (size_t i = 1; i + 1 < after.size(); ++i) EXPECT_EQ(after[i], before[i]) << "tracks untouched";
    }
}

TEST(CueSheet, PregapWritesOfSessionAtOnce) {
    struct Case {
        const char* name;
        CueTrack track;
        CueTrack previous;
        bool hasPrevious;
        uint32_t session;
        std::vector<std::array<int32_t, 3>> writes;  // count, block bytes, XA subheader
    };
    // Writes are at most 15 sectors: 150 makes ten of them, and 37 makes 15 + 15 + 7. For data
    // after audio, 300 splits into 75 sectors of 2352 bytes (five writes) and 225 of 2048 (fifteen
    // writes). Zero, negative and padding pregaps write nothing.
    const Case cases[] = {
        {"audio 150", {A, 1, 150, {}}, {}, false, 0x1002, std::vector<std::array<int32_t, 3>>(10, {15, 2352, 0})},
        {"audio 0", {A, 1, 0, {}}, {}, false, 0x1002, {}},
        {"negative", {A, 1, -30, {}}, {A, 1, 0, {}}, true, 0x1002, {}},
        {"padding", {A | kTrackPadding, 1, 150, {}}, {}, false, 0x1002, {}},
        {"37 sectors", {M1, 1, 37, {}}, {M1, 1, 0, {}}, true, 0x1002, {{15, 2048, 0}, {15, 2048, 0}, {7, 2048, 0}}},
        {"mode 1 after audio, 300: first 75 in the audio size",
         {M1, 1, 300, {}}, {A, 1, 0, {}}, true, 0x1002,
         [] {
             std::vector<std::array<int32_t, 3>> w(5, {15, 2352, 0});
             w.insert(w.end(), 15, {15, 2048, 0});
             return w;
         }()},
        {"mode 2 after mode 2 in an XA session, 240",
         {M2, 1, 240, {}}, {M2, 1, 0, {}}, true, 0x2002, std::vector<std::array<int32_t, 3>>(16, {15, 2336, 1})},
    };
    for (const auto& c : cases) {
        // A null previous track stands for the track that opens the session; the block size of the
        // first 75 sectors depends on what came before.
        const auto plan = planSaoPregap(c.track, c.hasPrevious ? &c.previous : nullptr, c.session);
        std::vector<std::array<int32_t, 3>> got;
        for (const auto& w : plan) got.push_back({w.count, w.blockBytes, w.xaSubheader ? 1 : 0});
        EXPECT_EQ(got, c.writes) << c.name;
    }
}

TEST(CueSheet, PregapSectorsCarryTheXaSubheaderPattern) {
    // Prefilled with 0xEE so that the zeros found behind the subheader must have been written by
    // the call.
    std::vector<uint8_t> buf(3 * 2336, 0xEE);
    fillPregapSectors(buf, PregapWrite{3, 2336, true}, 4);
    for (int i = 0; i < 3; ++i) {
        const uint8_t* s = buf.data() + i * 2336;
        // The four-byte subheader appears twice in a row, and the 4 handed to the call is the
        // first byte of both copies.
        const uint8_t head[8] = {4, 0, 0x60, 0, 4, 0, 0x60, 0};
        EXPECT_EQ(0, std::memcmp(s, head, 8));
        EXPECT_TRUE(std::all_of(s + 8, s + 2336, [](uint8_t b) { return b == 0; }));
    }
}

TEST(CueSheet, WriteBlockSizes) {
    struct Case {
        uint32_t track, session;
        int32_t bytes;
    };
    // A raw flag on the track counts only when the session is raw too: 2448 is 2352 + 96 and 2368
    // is 2352 + 16 with session 0x6, but the same raw mode 2 track under 0x2 falls back to 2336.
    const Case cases[] = {{A, 0x2, 2352},           {M1, 0x2, 2048},       {M2, 0x2, 2336},         {M2, 0x1, 2332},
                          {M1 | kTrackRawPq, 0x6, 2368}, {M2 | kTrackRawPw, 0x6, 2448}, {M2 | kTrackRawPw, 0x2, 2336}};
    for (const auto& c : cases) EXPECT_EQ(writeBlockBytes(c.track, c.session), c.bytes) << std::hex << c.track;
}

}  // namespace
