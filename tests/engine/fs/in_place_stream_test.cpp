// The generator of a volume grown in place, through a checking sink: the new
// area comes first at positions 0.., the 272 header sectors last, no run
// spans the jump, and the header's descriptors point into the new area.
#include "flow/generator.h"
#include "fs/volume.h"
#include "fs_fixture.h"

using namespace fs_test;

namespace {

uint32_t le32(const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
           uint32_t(uint8_t(s[at + 3])) << 24;
}

class InPlaceStream : public FsTest {};

TEST_F(InPlaceStream, TheNewAreaComesFirstAndTheHeaderLast) {
    addFile("\\new.txt", std::string(5000, 'n'));
    // What a loaded disc holds: a file above the header, ending at 990.
    ASSERT_EQ(KoFSNewFile(fs_, "\\old.bin", "bogus", 1, 1, 0, 2048 * 10, 980 | KO_FS_FIXED_IMPORTED, 0, nullptr), 0);
    auto v = ko::fs::volumeFromHandle(fs_);
    v->sessionMode = 2;
    v->inPlaceStart = 985;  // the old end as read; the old file ends later
    ASSERT_EQ(KoFSCompute(fs_, 0, KO_FS_UDF | 0x90, nullptr, 0), 0);
    const ko::fs::Layout l = v->layout;
    EXPECT_EQ(l.startLba, 992u) << "after the old file's end, on an ECC block";
    EXPECT_EQ(l.areaStart, 992u);
    EXPECT_EQ(l.relocationBase, 0u);
    EXPECT_EQ(l.totalSectors % 16, 0u);

    const std::string image = readAll(generate("grown.bin", 27));
    ASSERT_EQ(runResult, 0);
    const uint32_t area = l.totalSectors - l.startLba;
    ASSERT_EQ(image.size(), size_t(area + ko::flow::kInPlaceHeaderSectors) * 2048);
    std::unique_ptr<ko::flow::Generator> g;
    ASSERT_EQ(ko::fs::makeGenerator(fs_, &g), 0);
    EXPECT_EQ(g->inPlaceStart(), 992u);
    EXPECT_EQ(g->totalSectors(), area + 272);
    g.reset();

    // Position 0 is the ISO type L table at the new area's start; its root
    // record points at the ISO root, which lies in the new area too.
    const std::string table = sectorOf(image, 0);
    EXPECT_EQ(uint8_t(table[0]), 1);
    EXPECT_EQ(le32(table, 2), v->root->isoExtent);
    EXPECT_GE(v->root->isoExtent, 992u);
    // The last sector of the new area is UDF's closing anchor, tagged with its address.
    const std::string closing = sectorOf(image, area - 1);
    EXPECT_EQ(uint8_t(closing[0]), 2);
    EXPECT_EQ(le32(closing, 12), l.totalSectors - 1);
    // The header: the primary descriptor at 16 (volume space = the end
    // address), the anchor at 256 naming the main sequence at 32.
    const std::string pvd = sectorOf(image, area + 16);
    EXPECT_EQ(pvd.substr(0, 6), std::string("\x01" "CD001"));
    EXPECT_EQ(le32(pvd, 80), l.totalSectors);
    const std::string anchor = sectorOf(image, area + 256);
    EXPECT_EQ(uint8_t(anchor[0]), 2);
    EXPECT_EQ(le32(anchor, 20), 32u);
}

TEST_F(InPlaceStream, NoRunSpansTheJump) {
    for (int i = 0; i < 40; ++i) addFile("\\f" + std::to_string(i), std::string(3000 + i * 77, char('a' + i % 26)));
    auto v = ko::fs::volumeFromHandle(fs_);
    v->sessionMode = 2;
    v->inPlaceStart = 1000;
    ASSERT_EQ(KoFSCompute(fs_, 0, KO_FS_UDF | 0x90, nullptr, 0), 0);
    const uint32_t area = v->layout.totalSectors - v->layout.startLba;
    for (uint32_t slot : {1u, 16u, 27u, 4096u}) {
        std::unique_ptr<ko::flow::Generator> g;
        ASSERT_EQ(ko::fs::makeGenerator(fs_, &g), 0);
        CheckingSink sink(slot, 2048);
        char failing[512];
        ASSERT_EQ(g->run(sink, failing, sizeof failing), 0);
        EXPECT_TRUE(sink.ok) << slot;
        EXPECT_EQ(sink.next, area + 272) << slot;
        for (const auto& [first, count] : sink.runs)
            EXPECT_FALSE(first < area && first + count > area) << "slot " << slot << ": run " << first << "+" << count;
    }
}

// The old end unknown, or an old file in the sectors the header rewrites: no layout.
TEST_F(InPlaceStream, NothingIsLaidOutOverOldData) {
    auto v = ko::fs::volumeFromHandle(fs_);
    v->sessionMode = 2;
    v->inPlaceStart = 0;
    EXPECT_EQ(KoFSCompute(fs_, 0, KO_FS_UDF | 0x90, nullptr, 0), 26);
    ASSERT_EQ(KoFSNewFile(fs_, "\\old.bin", "bogus", 1, 1, 0, 4096, 40 | KO_FS_FIXED_IMPORTED, 0, nullptr), 0);
    v->inPlaceStart = 400;
    EXPECT_EQ(KoFSCompute(fs_, 0, KO_FS_UDF | 0x90, nullptr, 0), 26);
    EXPECT_EQ(KoFSCompute(fs_, 0, 0x90, nullptr, 0), 26) << "without UDF the header is the same 272 sectors";
}

}  // namespace
