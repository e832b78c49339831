// DVD-Video and DVD-Audio placement and the layer break. A VIDEO_TS authored
// by dvdauthor goes through miru-cli image and is judged by xorriso (where
// each file lies), its raw sectors (what a player reads) and lsdvd; small
// IFOs written here cover the audio zone, the shift, broken numbers and the
// layer break, and a virtual DVD+R DL takes the image's own break.
#include <algorithm>
#include <map>
#include <regex>
#include <sstream>

#include <chrono>
#include <thread>

#include "fs/dvd_video.h"
#include "fs/volume.h"
#include "fs_fixture.h"
#include "disc_ready.h"
#include "kowdm_fixture.h"

using namespace fs_test;

namespace {

constexpr uint32_t kUdfFlags = KO_FS_UDF | KO_FS_JOLIET | KO_FS_ISO_LEVEL1;

// ---- a tiny IFO writer -------------------------------------------------------

struct Ifo {
    std::string b;
    explicit Ifo(std::size_t bytes, const char* id) : b(bytes, '\0') { b.replace(0, 12, id); }
    Ifo& u8(std::size_t at, uint8_t v) {
        if (at < b.size()) b[at] = char(v);
        return *this;
    }
    Ifo& u16(std::size_t at, uint16_t v) { return u8(at, uint8_t(v >> 8)).u8(at + 1, uint8_t(v)); }
    Ifo& u32(std::size_t at, uint32_t v) { return u16(at, uint16_t(v >> 16)).u16(at + 2, uint16_t(v)); }
};

// A video manager: its last sector, the menu VOB's start, and the title table
// (set number, start sector per title) in the sector tableSector.
Ifo vmg(uint32_t last, uint32_t menu, const std::vector<std::pair<int, uint32_t>>& titles, uint32_t tableSector = 1,
        std::size_t bytes = 4096) {
    Ifo f(bytes, "DVDVIDEO-VMG");
    f.u32(0x0C, last).u32(0xC0, menu).u32(0xC4, tableSector);
    const std::size_t t = std::size_t(tableSector) * 2048;
    f.u16(t, uint16_t(titles.size())).u32(t + 4, uint32_t(8 + 12 * titles.size() - 1));
    for (std::size_t i = 0; i < titles.size(); ++i) f.u8(t + 8 + 12 * i + 6, uint8_t(titles[i].first)).u32(t + 8 + 12 * i + 8, titles[i].second);
    return f;
}

struct Cell {
    uint8_t category;  // 0x08: played seamlessly after the one before
    uint32_t first, last;
};

// A title set: its last sector, menu and title VOB starts, and one program
// chain whose cells are given (sector numbers from the title VOBs' start).
Ifo vts(uint32_t last, uint32_t menu, uint32_t titles, const std::vector<Cell>& cells = {}) {
    Ifo f(4096, "DVDVIDEO-VTS");
    f.u32(0x0C, last).u32(0xC0, menu).u32(0xC4, titles).u32(0xCC, 1);
    const std::size_t table = 2048, pgc = table + 16, cellTable = pgc + 0xEC;
    f.u16(table, 1).u32(table + 12, 16);
    f.u8(pgc + 3, uint8_t(cells.size())).u16(pgc + 0xE8, 0xEC);
    for (std::size_t i = 0; i < cells.size(); ++i)
        f.u8(cellTable + 24 * i, cells[i].category).u32(cellTable + 24 * i + 8, cells[i].first).u32(cellTable + 24 * i + 20, cells[i].last);
    return f;
}

class DvdTest : public FsTest {
protected:
    // A file whose tree size is `sectors` whole sectors while its source holds
    // only `content` (the generator pads a short source with zeros).
    void add(const std::string& disc, const std::string& content, uint64_t bytes = 0, uint32_t fixedLba = 0) {
        const std::string src = path("src/" + std::to_string(sources_++));
        writeAll(src, content);
        if (bytes == 0) bytes = content.size();
        ASSERT_EQ(KoFSNewFile(fs_, disc.c_str(), src.c_str(), 1, 1, uint32_t(bytes >> 32), uint32_t(bytes), fixedLba, 0,
                              nullptr),
                  0)
            << disc;
    }
    void addSectors(const std::string& disc, uint32_t sectors) { add(disc, "x", uint64_t(sectors) * 2048); }

    ko::fs::Node* node(const std::string& folder, const std::string& name) {
        auto v = ko::fs::volumeFromHandle(fs_);
        ko::fs::Node* d = v->root->children.data()->find(folder);
        return d && d->children.data() ? d->children.data()->find(name) : nullptr;
    }
    // Where a file lies relative to the data area.
    int64_t rel(const std::string& folder, const std::string& name) {
        const ko::fs::Node* n = node(folder, name);
        if (!n) return -1;
        return int64_t(n->dataLba) - int64_t(ko::fs::volumeFromHandle(fs_)->layout.dataStart);
    }
    int32_t compute(uint32_t flags = kUdfFlags, uint32_t pad = 0) {
        ordered = -1;
        const int32_t r = KoFSCompute(fs_, 0, flags, &ordered, pad);
        placement = ko::fs::volumeFromHandle(fs_)->dvdOrderResult;
        return r;
    }

    // Manager of 4 sectors with a 2-sector menu VOB: IFO 0-1, VOB 2-3... as
    // given; two title sets, the first with a menu VOB and two title VOBs.
    void ordinaryVideo() {
        add("\\VIDEO_TS\\VIDEO_TS.IFO", vmg(9, 2, {{1, 10}, {2, 40}, {1, 10}}).b);
        addSectors("\\VIDEO_TS\\VIDEO_TS.VOB", 3);
        addSectors("\\VIDEO_TS\\VIDEO_TS.BUP", 2);
        add("\\VIDEO_TS\\VTS_01_0.IFO", vts(29, 2, 5).b);
        addSectors("\\VIDEO_TS\\VTS_01_0.VOB", 3);
        addSectors("\\VIDEO_TS\\VTS_01_1.VOB", 10);
        addSectors("\\VIDEO_TS\\VTS_01_2.VOB", 7);
        addSectors("\\VIDEO_TS\\VTS_01_0.BUP", 2);
        add("\\VIDEO_TS\\VTS_02_0.IFO", vts(13, 0, 2).b);
        addSectors("\\VIDEO_TS\\VTS_02_1.VOB", 10);
        addSectors("\\VIDEO_TS\\VTS_02_0.BUP", 2);
    }

    int32_t ordered = -1;
    int32_t placement = -1;
};

// ---- placement -------------------------------------------------------------------

TEST_F(DvdTest, VideoFilesLieWhereTheirIfosSay) {
    ordinaryVideo();
    addFile("\\readme.txt", "other files follow the placed ones");
    ASSERT_EQ(compute(), 0);
    EXPECT_EQ(ordered, 1);
    const std::map<std::string, int64_t> want = {
        {"VIDEO_TS.IFO", 0}, {"VIDEO_TS.VOB", 2},  {"VIDEO_TS.BUP", 8},  // the BUP ends at the manager's last sector
        {"VTS_01_0.IFO", 10}, {"VTS_01_0.VOB", 12}, {"VTS_01_1.VOB", 15}, {"VTS_01_2.VOB", 25}, {"VTS_01_0.BUP", 38},
        {"VTS_02_0.IFO", 40}, {"VTS_02_1.VOB", 42}, {"VTS_02_0.BUP", 52},
    };
    for (const auto& [name, at] : want) EXPECT_EQ(rel("VIDEO_TS", name), at) << name;
    auto v = ko::fs::volumeFromHandle(fs_);
    EXPECT_EQ(v->layout.placedFirst, 0u);
    EXPECT_EQ(v->layout.placedEnd, 54u);
    const ko::fs::Node* other = v->root->children.data()->find("readme.txt");
    EXPECT_EQ(other->dataLba, v->layout.dataStart + 54);
}

TEST_F(DvdTest, LookupIgnoresCaseAndAMissingMenuVobLeavesTheBackupAfterTheIfo) {
    add("\\video_ts\\video_ts.ifo", vmg(3, 0, {{1, 4}}).b);
    addSectors("\\video_ts\\Video_Ts.Bup", 2);
    add("\\video_ts\\vts_01_0.ifo", vts(16, 0, 2).b);
    addSectors("\\video_ts\\vts_01_1.vob", 12);
    addSectors("\\video_ts\\vts_01_0.bup", 3);
    ASSERT_EQ(compute(), 0);
    EXPECT_EQ(ordered, 1);
    EXPECT_EQ(rel("VIDEO_TS", "VIDEO_TS.BUP"), 2);
    EXPECT_EQ(rel("VIDEO_TS", "VTS_01_0.IFO"), 4);
    EXPECT_EQ(rel("VIDEO_TS", "VTS_01_1.VOB"), 6);
    EXPECT_EQ(rel("VIDEO_TS", "VTS_01_0.BUP"), 18);  // ends at 4 + 16
}

TEST_F(DvdTest, AudioZoneFollowsTheVideoZone) {
    ordinaryVideo();
    addSectors("\\AUDIO_TS\\DVDAUDIO.MKB", 3);
    addSectors("\\AUDIO_TS\\AUDIO_PP.IFO", 1);
    Ifo amg(4096, "DVDAUDIO-AMG");
    amg.u32(0xC0, 2).u32(0x30, 6);  // menu VOB 2 sectors in, the still-picture set 6 in
    amg.u16(2048, 2);
    amg.u8(2056 + 8, 1).u32(2056 + 10, 12);   // audio title set 1 at 12
    amg.u8(2070 + 8, 2).u32(2070 + 10, 30);   // audio title set 2 at 30
    add("\\AUDIO_TS\\AUDIO_TS.IFO", amg.b);
    addSectors("\\AUDIO_TS\\AUDIO_TS.VOB", 2);
    addSectors("\\AUDIO_TS\\AUDIO_TS.BUP", 2);
    addSectors("\\AUDIO_TS\\AUDIO_SV.IFO", 1);
    addSectors("\\AUDIO_TS\\AUDIO_SV.VOB", 2);
    addSectors("\\AUDIO_TS\\AUDIO_SV.BUP", 1);
    Ifo ats1(2048, "DVDAUDIO-ATS");
    ats1.u32(0x0C, 15).u32(0xC4, 2);
    add("\\AUDIO_TS\\ATS_01_0.IFO", ats1.b);
    addSectors("\\AUDIO_TS\\ATS_01_1.AOB", 5);
    addSectors("\\AUDIO_TS\\ATS_01_2.AOB", 6);
    addSectors("\\AUDIO_TS\\ATS_01_4.AOB", 1);  // after a gap in the numbers: not part of the set
    addSectors("\\AUDIO_TS\\ATS_01_0.BUP", 2);
    Ifo ats2(2048, "DVDAUDIO-ATS");
    ats2.u32(0x0C, 4).u32(0xC4, 1);
    add("\\AUDIO_TS\\ATS_02_0.IFO", ats2.b);
    addSectors("\\AUDIO_TS\\ATS_02_1.AOB", 2);
    addSectors("\\AUDIO_TS\\ATS_02_0.BUP", 2);
    addSectors("\\AUDIO_TS\\DVDAUDIO.BUP", 1);
    ASSERT_EQ(compute(), 0);
    EXPECT_EQ(ordered, 1);
    // The video zone ends at 54; the key block at the next multiple of 16.
    const int64_t mkb = 64, pp = 67, ifo = 68, a1 = ifo + 12, a2 = ifo + 30;
    const std::map<std::string, int64_t> want = {
        {"DVDAUDIO.MKB", mkb},  {"AUDIO_PP.IFO", pp},        {"AUDIO_TS.IFO", ifo},     {"AUDIO_TS.VOB", ifo + 2},
        {"AUDIO_TS.BUP", ifo + 4}, {"AUDIO_SV.IFO", ifo + 6}, {"AUDIO_SV.VOB", ifo + 7}, {"AUDIO_SV.BUP", ifo + 9},
        {"ATS_01_0.IFO", a1},   {"ATS_01_1.AOB", a1 + 2},    {"ATS_01_2.AOB", a1 + 7},  {"ATS_01_0.BUP", a1 + 14},
        {"ATS_02_0.IFO", a2},   {"ATS_02_1.AOB", a2 + 1},    {"ATS_02_0.BUP", a2 + 3},  {"DVDAUDIO.BUP", 112},
    };
    for (const auto& [name, at] : want) EXPECT_EQ(rel("AUDIO_TS", name), at) << name;
    EXPECT_FALSE(node("AUDIO_TS", "ATS_01_4.AOB")->placed());
}

TEST_F(DvdTest, AShiftFillsTheFirstSectorsWithFFAndGapsWithZeros) {
    add("\\VIDEO_TS\\VIDEO_TS.IFO", vmg(5, 0, {{1, 8}}).b);
    add("\\VIDEO_TS\\VIDEO_TS.BUP", std::string(4096, 'B'));
    add("\\VIDEO_TS\\VTS_01_0.IFO", vts(7, 0, 2).b);
    add("\\VIDEO_TS\\VTS_01_1.VOB", std::string(4096, 'V'));
    add("\\VIDEO_TS\\VTS_01_0.BUP", std::string(4096, 'b'));
    ASSERT_EQ(compute(kUdfFlags, 5), 0);
    EXPECT_EQ(ordered, 1);
    EXPECT_EQ(rel("VIDEO_TS", "VIDEO_TS.IFO"), 5);
    EXPECT_EQ(rel("VIDEO_TS", "VIDEO_TS.BUP"), 9);
    EXPECT_EQ(rel("VIDEO_TS", "VTS_01_0.IFO"), 13);
    const uint32_t data = ko::fs::volumeFromHandle(fs_)->layout.dataStart;
    const std::string image = readAll(generate());
    ASSERT_EQ(runResult, 0);
    for (uint32_t s = 0; s < 5; ++s) EXPECT_EQ(sectorOf(image, data + s), std::string(2048, '\xFF')) << s;
    EXPECT_EQ(sectorOf(image, data + 5).substr(0, 12), "DVDVIDEO-VMG");
    for (uint32_t s : {7u, 8u}) EXPECT_EQ(sectorOf(image, data + s), std::string(2048, '\0')) << s;
    EXPECT_EQ(sectorOf(image, data + 9), std::string(2048, 'B'));
    EXPECT_EQ(sectorOf(image, data + 15), std::string(2048, 'V'));
    EXPECT_EQ(sectorOf(image, data + 19), std::string(2048, 'b'));  // ends at 13 + 7
    // udfinfo reads the bridge's file entries over the shifted files.
    const Outcome u = run("udfinfo " + quote(path("image.iso")));
    EXPECT_EQ(u.exitCode, 0) << u.out;
}

TEST_F(DvdTest, WithoutTheBackupNothingIsPlacedAndTheFilesGoInNameOrder) {
    add("\\VIDEO_TS\\VIDEO_TS.IFO", vmg(3, 0, {{1, 4}}).b);
    addSectors("\\VIDEO_TS\\VIDEO_TS.BUP", 2);
    add("\\VIDEO_TS\\VTS_01_0.IFO", vts(16, 0, 2).b);
    addSectors("\\VIDEO_TS\\VTS_01_1.VOB", 12);
    ASSERT_EQ(compute(), 0);
    EXPECT_EQ(ordered, 0);
    EXPECT_EQ(placement, 202);
    auto v = ko::fs::volumeFromHandle(fs_);
    EXPECT_EQ(v->layout.placedEnd, 0u);
    int64_t last = -1;
    for (const ko::fs::Node* n : v->root->children.data()->find("VIDEO_TS")->children) {
        EXPECT_FALSE(n->placed()) << n->name();
        EXPECT_GT(int64_t(n->dataLba), last) << n->name();
        last = n->dataLba;
    }
}

TEST_F(DvdTest, EachLayoutPlacesAfreshAndCallersPlacementsStay) {
    ordinaryVideo();
    ASSERT_EQ(compute(), 0);
    ASSERT_EQ(ordered, 1);
    ASSERT_EQ(compute(kUdfFlags | KO_FS_NO_DVD_ORDER), 0);
    EXPECT_EQ(ordered, 0);
    EXPECT_EQ(placement, 202);
    EXPECT_FALSE(node("VIDEO_TS", "VTS_01_1.VOB")->placed());
    ASSERT_EQ(compute(KO_FS_JOLIET | KO_FS_ISO_LEVEL1), 0);  // no UDF: no placement
    EXPECT_EQ(placement, 202);
    ASSERT_EQ(compute(kUdfFlags, 3), 0);
    EXPECT_EQ(rel("VIDEO_TS", "VTS_01_1.VOB"), 18);
    ASSERT_EQ(compute(kUdfFlags, 0), 0);
    EXPECT_EQ(rel("VIDEO_TS", "VTS_01_1.VOB"), 15);

    // A file the caller put elsewhere keeps its address, and the set is not placed.
    KoFSHandle other = 0;
    ASSERT_EQ(KoFSInit(&other), 0);
    std::swap(other, fs_);
    ordinaryVideo();
    add("\\VIDEO_TS\\VTS_01_3.VOB", "x", 2048, 200);
    ASSERT_EQ(compute(), 0);
    EXPECT_EQ(ordered, 0);  // VOB 3 belongs at 32, not at the caller's 200
    EXPECT_EQ(placement, 202);
    EXPECT_EQ(rel("VIDEO_TS", "VTS_01_3.VOB"), 200);
    EXPECT_FALSE(node("VIDEO_TS", "VTS_01_1.VOB")->placed());
    std::swap(other, fs_);
    KoFSEnd(other);
}

TEST_F(DvdTest, HostileNumbersFailThePlacementCleanly) {
    struct Case {
        const char* what;
        std::string vmgBytes, vtsBytes;
        int32_t want;
    };
    const std::string goodVts = vts(16, 0, 2).b;
    std::string bigCount = vmg(3, 0, {{1, 4}}).b;
    bigCount[2048] = char(0xFF);
    std::string shortVts = goodVts.substr(0, 1000);
    const std::vector<Case> cases = {
        {"more titles than the table holds", bigCount, goodVts, 30},
        {"the title table in sector 0", vmg(3, 0, {{1, 4}}, 0).b, goodVts, 30},
        {"the title table past the file", vmg(3, 0, {{1, 4}}, 0x7FFFFFFF).b, goodVts, 30},
        {"title set number 0", vmg(3, 0, {{0, 4}}).b, goodVts, 30},
        {"a title set the table does not name", vmg(3, 0, {{2, 4}}).b, goodVts, 30},
        {"one set at two addresses", vmg(3, 0, {{1, 4}, {1, 5}}).b, goodVts, 30},
        {"a set inside the manager", vmg(3, 0, {{1, 1}}).b, goodVts, 30},
        {"a set beyond any DVD", vmg(3, 0, {{1, 0xFFFFFFF0u}}).b, goodVts, 30},
        {"a manager backup beginning before the manager", vmg(0, 0, {{1, 4}}).b, goodVts, 30},
        {"a set backup beginning before its set", vmg(3, 0, {{1, 4}}).b, vts(1, 0, 2).b, 30},
        {"title VOBs overlapping the set's IFO", vmg(3, 0, {{1, 4}}).b, vts(16, 0, 1).b, 30},
        {"a set ending past any DVD", vmg(3, 0, {{1, 4}}).b, vts(0xFFFFFFFFu, 0, 2).b, 30},
        {"a short set IFO", vmg(3, 0, {{1, 4}}).b, shortVts, 30},
        {"a short manager IFO", vmg(3, 0, {{1, 4}}).b.substr(0, 3000), goodVts, 30},
        {"a menu VOB the folder lacks", vmg(3, 0, {{1, 4}}).b, vts(16, 2, 4).b, 202},
        {"no title set at all", vmg(3, 0, {}).b, goodVts, 202},
    };
    for (const Case& c : cases) {
        KoFSEnd(fs_);
        ASSERT_EQ(KoFSInit(&fs_), 0);
        add("\\VIDEO_TS\\VIDEO_TS.IFO", c.vmgBytes, 4096);  // the tree's size stays whole
        addSectors("\\VIDEO_TS\\VIDEO_TS.BUP", 2);
        add("\\VIDEO_TS\\VTS_01_0.IFO", c.vtsBytes, 4096);
        addSectors("\\VIDEO_TS\\VTS_01_1.VOB", 12);
        addSectors("\\VIDEO_TS\\VTS_01_0.BUP", 3);
        ASSERT_EQ(compute(), 0) << c.what;
        EXPECT_EQ(ordered, 0) << c.what;
        EXPECT_EQ(placement, c.want) << c.what;
        auto v = ko::fs::volumeFromHandle(fs_);
        EXPECT_EQ(v->layout.placedEnd, 0u) << c.what;
        EXPECT_LT(v->layout.totalSectors, 1000u) << c.what;
    }
}

TEST_F(DvdTest, ImportedFilesAreNeverPlaced) {
    add("\\VIDEO_TS\\VIDEO_TS.IFO", vmg(3, 0, {{1, 4}}).b, 4096, KO_FS_FIXED_IMPORTED | 500);
    addSectors("\\VIDEO_TS\\VIDEO_TS.BUP", 2);
    add("\\VIDEO_TS\\VTS_01_0.IFO", vts(16, 0, 2).b);
    addSectors("\\VIDEO_TS\\VTS_01_1.VOB", 12);
    addSectors("\\VIDEO_TS\\VTS_01_0.BUP", 3);
    ASSERT_EQ(compute(), 0);
    EXPECT_EQ(ordered, 0);
    EXPECT_EQ(placement, 202);
    EXPECT_EQ(node("VIDEO_TS", "VIDEO_TS.IFO")->dataLba, 500u);
}

// ---- the layer break -------------------------------------------------------------

class LayerBreakTest : public DvdTest {
protected:
    // One title set of `vobSectors` title sectors at 16 (its VOBs 2 sectors
    // further), with the given cells; the image ends near 272 + udf blocks +
    // 16 + vobSectors.
    void video(uint32_t vobSectors, const std::vector<Cell>& cells) {
        add("\\VIDEO_TS\\VIDEO_TS.IFO", vmg(15, 0, {{1, 16}}).b);
        addSectors("\\VIDEO_TS\\VIDEO_TS.BUP", 2);
        add("\\VIDEO_TS\\VTS_01_0.IFO", vts(2 + vobSectors + 1, 0, 2, cells).b);
        addSectors("\\VIDEO_TS\\VTS_01_1.VOB", vobSectors);
        addSectors("\\VIDEO_TS\\VTS_01_0.BUP", 2);
    }
    // The cells' start in absolute sectors.
    uint32_t titleStart() { return node("VIDEO_TS", "VTS_01_0.IFO")->dataLba + 2; }
    int32_t breakOf(uint32_t capacity, uint32_t minimum, bool mayShift, uint32_t* layer0) {
        std::unique_ptr<ko::flow::Generator> g;
        EXPECT_EQ(ko::fs::makeGenerator(fs_, &g), 0);
        if (!g) return -1;
        const int32_t r = g->layerBreak(capacity, minimum, mayShift, layer0);
        generatorTotal = g->totalSectors();
        return r;
    }
    uint32_t generatorTotal = 0;
};

TEST_F(LayerBreakTest, TheBreakFallsOnACellBoundaryAlignedTo16) {
    // Cells of 100 sectors; the disc's middle is put 50 sectors into the
    // first cell that starts safely above half the image.
    std::vector<Cell> cells;
    for (uint32_t c = 0; c < 20; ++c) cells.push_back({0, c * 100, c * 100 + 99});
    video(2000, cells);
    ASSERT_EQ(compute(), 0);
    ASSERT_EQ(ordered, 1);
    const uint32_t t = total(), s = titleStart();
    const uint32_t c = (t / 2 + 16 - s + 99) / 100;
    const uint32_t unshifted = s + 100 * c, cap = 2 * (unshifted + 50);
    const uint32_t pad = unshifted % 16 ? 16 - unshifted % 16 : 0;
    uint32_t layer0 = 0;
    ASSERT_EQ(breakOf(cap, 0, true, &layer0), 0);
    EXPECT_EQ(layer0 % 16, 0u);
    EXPECT_EQ(layer0, unshifted + pad);
    // The whole placement moved by the pad, and the layout's size is the generator's.
    EXPECT_EQ(rel("VIDEO_TS", "VIDEO_TS.IFO"), int64_t(pad));
    EXPECT_EQ(titleStart(), s + pad);
    EXPECT_EQ(generatorTotal, total());
    // An aligned break stays where it is.
    ASSERT_EQ(breakOf(cap, 0, true, &layer0), 0);
    EXPECT_EQ(layer0, unshifted + pad);
    EXPECT_EQ(rel("VIDEO_TS", "VIDEO_TS.IFO"), int64_t(pad));
    // Without leave to shift (the image streams, or another recorder relies on
    // it) an unaligned break is no break.
    ASSERT_EQ(compute(kUdfFlags, pad == 0 ? 1 : 0), 0);
    EXPECT_EQ(breakOf(cap, 0, false, &layer0), 202);
    EXPECT_EQ(layer0, 0u);
}

TEST_F(LayerBreakTest, WhereNoBreakIsMade) {
    std::vector<Cell> cells;
    for (uint32_t c = 0; c < 20; ++c) cells.push_back({0, c * 100, c * 100 + 99});
    video(2000, cells);
    ASSERT_EQ(compute(), 0);
    const uint32_t t = total();
    struct Case {
        const char* what;
        uint32_t capacity, minimum;
    };
    const std::vector<Case> cases = {
        {"the image fits on one layer", 2 * t + 2, 0},
        {"the image is larger than the disc", t - 1, 0},
        {"half the image is below the drive's minimum", t + 100, t / 2 + 1},
    };
    for (const Case& c : cases) {
        uint32_t layer0 = 1;
        EXPECT_EQ(breakOf(c.capacity, c.minimum, true, &layer0), 202) << c.what;
        EXPECT_EQ(layer0, 0u) << c.what;
        EXPECT_EQ(rel("VIDEO_TS", "VIDEO_TS.IFO"), 0) << c.what;
    }
    // Without a placement there are no cells to break at.
    ASSERT_EQ(compute(kUdfFlags | KO_FS_NO_DVD_ORDER), 0);
    uint32_t layer0 = 1;
    EXPECT_EQ(breakOf(t + 100, 0, true, &layer0), 202);
}

TEST_F(LayerBreakTest, SeamlessCellsMoveTheBreakBack) {
    // The middle lies in cell 2, played seamlessly after cell 1: the break
    // goes to cell 1's start.
    video(2000, {{0, 0, 999}, {0, 1000, 1399}, {0x08, 1400, 1999}});
    ASSERT_EQ(compute(), 0);
    const uint32_t t = total(), s = titleStart();
    ASSERT_GE(s + 1000, t / 2 + 16);
    uint32_t layer0 = 0;
    ASSERT_EQ(breakOf(2 * (s + 1500), 0, true, &layer0), 0);
    EXPECT_EQ(layer0, titleStart() + 1000);
    EXPECT_EQ(layer0 % 16, 0u);
}

TEST_F(LayerBreakTest, ABreakBelowHalfTheImageIsNone) {
    // Cells 2 and 3 seamless: from the middle in cell 3 back to cell 1, which
    // starts below half the image.
    video(2000, {{0, 0, 499}, {0, 500, 999}, {0x08, 1000, 1499}, {0x08, 1500, 1999}});
    ASSERT_EQ(compute(), 0);
    const uint32_t t = total(), s = titleStart();
    ASSERT_LT(s + 500, t / 2);
    uint32_t layer0 = 1;
    EXPECT_EQ(breakOf(2 * (s + 1700), 0, true, &layer0), 202);
    EXPECT_EQ(layer0, 0u);
    EXPECT_EQ(rel("VIDEO_TS", "VIDEO_TS.IFO"), 0);
}

TEST(CellBreak, TablesOutsideTheIfoAreRefused) {
    const std::vector<Cell> cells = {{0, 0, 99}, {0, 100, 199}};
    struct Case {
        const char* what;
        std::size_t at;  // a field set to `value`, or past the end: none
        uint32_t value;
        int width;
        int32_t want;
        bool found;
    };
    const std::size_t pgc = 2048 + 16;
    const std::vector<Case> cases = {
        {"an intact table", 99999, 0, 0, 0, true},
        {"the chain table past the file", 0xCC, 0x100000, 4, 30, false},
        {"the chain table in the last bytes", 0xCC, 2, 4, 30, false},
        {"the first chain past the file", 2048 + 12, 0xFFFFFFF0u, 4, 30, false},
        {"the cell table past the file", pgc + 0xE8, 0xFFFF, 2, 30, false},
        {"more cells than the file holds", pgc + 3, 200, 1, 30, false},
        {"title VOBs beyond the target", 0xC4, 5000, 4, 0, false},
    };
    for (const Case& c : cases) {
        Ifo f = vts(300, 0, 2, cells);
        if (c.width == 4) f.u32(c.at, c.value);
        if (c.width == 2) f.u16(c.at, uint16_t(c.value));
        if (c.width == 1) f.u8(c.at, uint8_t(c.value));
        uint64_t brk = 7;
        bool found = false;
        const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(f.b.data()), f.b.size());
        EXPECT_EQ(ko::fs::cellBreak(bytes, 1000, 1150, 1000, &brk, &found), c.want) << c.what;
        EXPECT_EQ(found, c.found) << c.what;
        EXPECT_EQ(brk, c.found ? 1102u : 0u) << c.what;  // cell 1 at 1000 + 2 + 100
    }
    // Fewer bytes than the fixed part of the IFO.
    uint64_t brk = 0;
    bool found = true;
    const uint8_t few[16] = {};
    EXPECT_EQ(ko::fs::cellBreak(few, 0, 10, 0, &brk, &found), 30);
    EXPECT_FALSE(found);
}

// ---- KoRecord on a virtual DVD+R DL ---------------------------------------------

// A title set of 4.3 GB (its VOB's source short: the generator would pad it,
// but no sector is written here) recorded onto a blank DVD+R DL: KoRecord
// asks the image for its break before it returns, the image shifts its
// placement onto the 16-sector boundary, and the job sets that break.
TEST(DvdRecord, KoRecordSetsTheImagesOwnAlignedBreakBeforeAnySector) {
    miru::test::KowdmService svc({{"drives", {{{"personality", "dvd-burner"}, {"loadMs", 50}}}}});
    setenv("KOWDM_DEVICE", svc.socketPath().c_str(), 1);
    ASSERT_EQ(KoInit(KO_TRANSPORT_WDM, nullptr), 0);
    int32_t count = 0;
    ASSERT_GE(KoScanDrives(&count, nullptr), 0);
    KoDriveHandle drive = 0;
    ASSERT_EQ(KoGetDriveHandle("h100t0", &drive), 0);
    ASSERT_TRUE(svc.control({{"op", "insert"}, {"drive", 0}, {"medium", "blank:dvd+r-dl"}}).value("ok", false));
    ASSERT_EQ(miru::test::readDiscInfo(drive), 0);

    KoFSHandle fs = 0;
    ASSERT_EQ(KoFSInit(&fs), 0);
    const std::string dir = svc.folder();
    auto add = [&](const std::string& disc, const std::string& content, uint64_t bytes) {
        const std::string src = dir + "/" + std::to_string(std::hash<std::string>()(disc));
        writeAll(src, content);
        ASSERT_EQ(KoFSNewFile(fs, disc.c_str(), src.c_str(), 1, 1, uint32_t(bytes >> 32), uint32_t(bytes), 0, 0, nullptr), 0);
    };
    constexpr uint32_t kVob = 2100000;
    std::vector<Cell> cells;
    for (uint32_t c = 0; c < 21; ++c) cells.push_back({0, c * 100000, c * 100000 + 99999});
    add("\\VIDEO_TS\\VIDEO_TS.IFO", vmg(15, 0, {{1, 16}}).b, 4096);
    add("\\VIDEO_TS\\VIDEO_TS.BUP", "b", 4096);
    add("\\VIDEO_TS\\VTS_01_0.IFO", vts(2 + kVob + 1, 0, 2, cells).b, 4096);
    add("\\VIDEO_TS\\VTS_01_1.VOB", "v", uint64_t(kVob) * 2048);
    add("\\VIDEO_TS\\VTS_01_0.BUP", "b", 4096);
    int32_t ordered = 0;
    ASSERT_EQ(KoFSCompute(fs, 0, kUdfFlags, &ordered, 0), 0);
    ASSERT_EQ(ordered, 1);
    auto v = ko::fs::volumeFromHandle(fs);
    auto ifo = [&] { return v->root->children.data()->find("VIDEO_TS")->children.data()->find("VTS_01_0.IFO"); };
    const uint32_t unshifted = ifo()->dataLba + 2 + 2000000;  // cell 20 holds the middle of 4173824
    KoInputHandle in = 0;
    int32_t size = 0;
    ASSERT_EQ(KoInputFSOpen(&in, nullptr, &size, fs, KO_SES_DVD_AT_ONCE | KO_SES_CLOSED), 0);
    // The open input holds the layout: no one else lays it out again.
    EXPECT_EQ(KoFSCompute(fs, 0, kUdfFlags, &ordered, 0), 29);
    ASSERT_EQ(KoRecord(drive, in, KO_SPEED_MAX, 0), 0);
    const uint32_t pad = unshifted % 16 ? 16 - unshifted % 16 : 0;
    EXPECT_EQ(ifo()->dataLba + 2 + 2000000, unshifted + pad);

    // READ DVD STRUCTURE format 0x20: byte 4 bit 7 once the break is set.
    std::vector<uint8_t> lb(12);
    uint32_t l0 = 0;
    bool set = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!set && std::chrono::steady_clock::now() < until) {
        auto r = svc.execute(100, 0, 0, {0xAD, 0, 0, 0, 0, 0, 0, 0x20, 0, 12, 0, 0}, miru::test::kDataIn, lb);
        ASSERT_TRUE(r.good());
        set = (r.data[4] & 0x80) != 0;
        l0 = uint32_t(r.data[8]) << 24 | uint32_t(r.data[9]) << 16 | uint32_t(r.data[10]) << 8 | r.data[11];
        if (!set) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(set);
    EXPECT_EQ(l0, unshifted + pad);
    EXPECT_EQ(l0 % 16, 0u);
    // Stopped before its input ever started: nothing written, the disc still blank.
    EXPECT_EQ(KoStop(drive), 0);
    int32_t state = 2;
    const auto stopBy = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((state = KoComoVa(drive, nullptr, nullptr, nullptr, nullptr, nullptr)) == 2 &&
           std::chrono::steady_clock::now() < stopBy)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(state, 28);
    EXPECT_EQ(KoInputClose(in), 0);
    EXPECT_EQ(KoFSEnd(fs), 0);
    KoReleaseDriveHandle(drive);
    KoTerminate();
}

// ---- the fuzz entry's plan over bytes ----------------------------------------------

// A DvdFiles of named strings, as the fuzz target builds it.
class MemoryFiles : public ko::fs::DvdFiles {
public:
    std::map<std::string, std::string> files;
    bool find(ko::fs::DvdZone, std::string_view name, uint64_t* bytes) override {
        auto it = files.find(std::string(name));
        if (it == files.end()) return false;
        *bytes = it->second.size();
        return true;
    }
    int32_t read(ko::fs::DvdZone, std::string_view name, uint64_t offset, uint8_t* p, std::size_t count,
                 std::size_t* got) override {
        const std::string& f = files.at(std::string(name));
        *got = offset < f.size() ? std::min<std::size_t>(count, f.size() - std::size_t(offset)) : 0;
        std::memcpy(p, f.data() + std::min<std::size_t>(std::size_t(offset), f.size()), *got);
        return 0;
    }
};

TEST(DvdPlan, APlanOverBytesMatchesTheTree) {
    MemoryFiles m;
    m.files["VIDEO_TS.IFO"] = vmg(3, 0, {{1, 4}}).b;
    m.files["VIDEO_TS.BUP"] = std::string(4096, 'b');
    m.files["VTS_01_0.IFO"] = vts(16, 0, 2).b;
    m.files["VTS_01_1.VOB"] = std::string(12 * 2048, 'v');
    m.files["VTS_01_0.BUP"] = std::string(3 * 2048, 'b');
    std::vector<ko::fs::DvdPlacement> plan;
    ASSERT_EQ(ko::fs::planDvdPlacement(m, 0, plan), 0);
    std::vector<std::pair<std::string, uint64_t>> got;
    for (const auto& p : plan) got.emplace_back(p.name, p.lba);
    const std::vector<std::pair<std::string, uint64_t>> want = {
        {"VIDEO_TS.IFO", 0}, {"VIDEO_TS.BUP", 2}, {"VTS_01_0.IFO", 4}, {"VTS_01_1.VOB", 6}, {"VTS_01_0.BUP", 18}};
    EXPECT_EQ(got, want);
}

// ---- a VIDEO_TS from dvdauthor, through miru-cli -------------------------------------

uint32_t be32(const std::string& b, std::size_t at) {
    return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
           uint8_t(b[at + 3]);
}

class AuthoredDvd : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/miru-dvd-XXXXXX";
        dir_ = stdfs::path(mkdtemp(tmpl));
    }
    void TearDown() override {
        if (!std::getenv("MIRU_KEEP")) stdfs::remove_all(dir_);
    }
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    stdfs::path dir_;
};

TEST_F(AuthoredDvd, TwoTitleSetsLieWhereTheirIfosSayAndPlay) {
    // Two one-second PAL titles, each its own title set.
    for (const char* t : {"a", "b"}) {
        const Outcome f = run("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i "
                              "anullsrc=r=48000:cl=stereo -t 1 -target pal-dvd -shortest " +
                              quote(at(std::string(t) + ".mpg")));
        ASSERT_EQ(f.exitCode, 0) << f.out;
        const Outcome d = run("VIDEO_FORMAT=PAL dvdauthor -o " + quote(at("dvd")) + " -t " + quote(at(std::string(t) + ".mpg")));
        ASSERT_EQ(d.exitCode, 0) << d.out;
    }
    const Outcome toc = run("VIDEO_FORMAT=PAL dvdauthor -o " + quote(at("dvd")) + " -T");
    ASSERT_EQ(toc.exitCode, 0) << toc.out;
    const Outcome img = run(std::string(MIRU_CLI) + " image --add " + quote(at("dvd/VIDEO_TS")) +
                            "=/VIDEO_TS --add " + quote(at("a.mpg")) + "=/extra.mpg --volume DVD --fs 0x1050 -o " +
                            quote(at("dvd.iso")));
    ASSERT_EQ(img.exitCode, 0) << img.out;
    EXPECT_NE(img.out.find("DVD-Video order: made"), std::string::npos) << img.out;

    // xorriso's report: "File data lba:  0 , START , BLOCKS , SIZE , 'PATH'".
    const Outcome x = run("xorriso -abort_on FAILURE -indev " + quote(at("dvd.iso")) +
                          " -find /VIDEO_TS -exec report_lba --");
    ASSERT_EQ(x.exitCode, 0) << x.out;
    std::map<std::string, std::pair<int64_t, int64_t>> lba;  // start, blocks
    const std::regex line(R"(File data lba:\s*\d+\s*,\s*(\d+)\s*,\s*(\d+)\s*,\s*\d+\s*,\s*'/VIDEO_TS/([^']+)')");
    for (std::sregex_iterator it(x.out.begin(), x.out.end(), line), end; it != end; ++it)
        lba[(*it)[3]] = {std::stoll((*it)[1]), std::stoll((*it)[2])};
    ASSERT_TRUE(lba.count("VIDEO_TS.IFO")) << x.out;
    const int64_t base = lba["VIDEO_TS.IFO"].first;
    auto rel = [&](const std::string& n) { return lba.count(n) ? lba[n].first - base : -1; };
    auto endOf = [&](const std::string& n) { return lba.count(n) ? lba[n].first + lba[n].second - 1 - base : -1; };

    const std::string image = readAll(dir_ / "dvd.iso");
    const std::string vmgBytes = readAll(dir_ / "dvd/VIDEO_TS/VIDEO_TS.IFO");
    ASSERT_GE(vmgBytes.size(), 4096u);
    EXPECT_EQ(endOf("VIDEO_TS.BUP"), int64_t(be32(vmgBytes, 0x0C)));
    const std::size_t table = std::size_t(be32(vmgBytes, 0xC4)) * 2048;
    const int titles = (uint8_t(vmgBytes[table]) << 8) | uint8_t(vmgBytes[table + 1]);
    ASSERT_EQ(titles, 2);
    for (int i = 0; i < titles; ++i) {
        const int n = uint8_t(vmgBytes[table + 8 + 12 * i + 6]);
        const int64_t start = be32(vmgBytes, table + 8 + 12 * i + 8);
        char ifo[16], vob[16], bup[16];
        std::snprintf(ifo, sizeof ifo, "VTS_%02d_0.IFO", n);
        std::snprintf(vob, sizeof vob, "VTS_%02d_1.VOB", n);
        std::snprintf(bup, sizeof bup, "VTS_%02d_0.BUP", n);
        const std::string vtsBytes = readAll(dir_ / "dvd/VIDEO_TS" / ifo);
        ASSERT_GE(vtsBytes.size(), 2048u);
        EXPECT_EQ(rel(ifo), start) << ifo;
        EXPECT_EQ(rel(vob), start + be32(vtsBytes, 0xC4)) << vob;
        EXPECT_EQ(endOf(bup), start + be32(vtsBytes, 0x0C)) << bup;
        // What a player reads: the sector the IFOs point at is the VOB's first, a pack header.
        const std::string vobBytes = readAll(dir_ / "dvd/VIDEO_TS" / vob);
        const std::string sector = sectorOf(image, uint32_t(base + start + be32(vtsBytes, 0xC4)));
        EXPECT_EQ(sector, vobBytes.substr(0, 2048)) << vob;
        EXPECT_EQ(sector.substr(0, 4), std::string("\0\0\1\xBA", 4)) << vob;
    }
    // lsdvd reads the titles from the image's IFOs.
    const Outcome l = run("lsdvd " + quote(at("dvd.iso")));
    EXPECT_EQ(l.exitCode, 0) << l.out;
    EXPECT_NE(l.out.find("Title: 01"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("Title: 02"), std::string::npos) << l.out;
}

}  // namespace
