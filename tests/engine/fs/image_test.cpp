// Images streamed through a checking sink, read back by the peers.
#include <sys/stat.h>
#include <chrono>
#include <thread>
#include <unistd.h>

#include "fs_fixture.h"
#include "fs/volume.h"

using namespace fs_test;

namespace {

// Builds volumes from small sources, computes their layout and checks the resulting sectors, both
// by reading fields at fixed offsets and by letting isovfy, isoinfo, xorriso and 7z judge the
// file. The usual path is addFile(), KoFSCompute(), then generate(), which streams the image
// through a CheckingSink into a file; the layout must be computed before a generator or input is
// made from the handle. In the flag words, 0x10 and 0x20 select an ISO tree and 0x40 and 0x80 a
// Joliet tree. The last tests send the same sectors through an input and a DiscImage job instead.
class ImageTest : public FsTest {};

TEST_F(ImageTest, SingleFileLevel1LaysOutTablesRootAndFile) {
    addFile("\\README.TXT", "hello\n");
    ASSERT_EQ(KoFSCompute(fs_, 0, KO_FS_ISO_LEVEL1, nullptr, 0), 0);
    EXPECT_EQ(total(), 304u);
    const std::string image = readAll(generate());
    ASSERT_EQ(runResult, 0);
    ASSERT_EQ(image.size(), 304u * 2048);
    const std::string pvd = sectorOf(image, 16);
    EXPECT_EQ(pvd.substr(0, 6), std::string("\x01" "CD001"));
    EXPECT_EQ(uint8_t(sectorOf(image, 17)[0]), 255);
    auto le32 = [](const std::string& s, std::size_t at) {
        return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
               uint32_t(uint8_t(s[at + 3])) << 24;
    };
    EXPECT_EQ(le32(pvd, 140), 32u);       // type L table
    EXPECT_EQ(uint8_t(pvd[151]), 33u);    // type M table (big-endian)
    EXPECT_EQ(le32(pvd, 156 + 2), 34u);   // root directory
    EXPECT_EQ(sectorOf(image, 35).substr(0, 6), "hello\n");
    const Outcome v = shellRun("isovfy " + quote(path("image.iso")));
    EXPECT_NE(v.out.find("No errors found"), std::string::npos) << v.out;
    const Outcome l = shellRun("isoinfo -l -i " + quote(path("image.iso")));
    EXPECT_NE(l.out.find("README.TXT;1"), std::string::npos) << l.out;
}

}  // namespace

namespace {

// Names a Linux user has: scripts, emoji, dots, spaces, long names, and the
// characters that mean something to one of the formats.
const char* const kLinuxNames[] = {
    "Привет мир.txt",
    "日本語のファイル名.doc",
    "emoji 😀 face.png",
    ".bashrc",
    "archive.tar.gz",
    "a.b.c.d.e",
    "  spaced  out  .txt",
    "semi;colon.txt",
    "co:lon.txt",
    "question?.txt",
    "README",
    "Readme.md",
    "x",
};

struct FlagCase {
    const char* name;
    uint32_t flags;
};

class PeersTest : public FsTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(PeersTest, ReadAndExtractLinuxNames) {
    std::vector<std::pair<std::string, std::string>> files;  // disc path, content
    int k = 0;
    for (const char* n : kLinuxNames) files.push_back({std::string("\\names\\") + n, "content " + std::to_string(k++)});
    files.push_back({"\\" + std::string(255 - 4, 'L') + ".txt", "long"});
    files.push_back({"\\" + std::string(200, 'M'), "long no dot"});
    files.push_back({"\\dir.with.dots\\inner file.bin", std::string(5000, 'q')});
    files.push_back({"\\deep\\a\\b\\c\\d\\e\\f\\g\\leaf.txt", "leaf"});
    files.push_back({"\\empty.txt", ""});
    for (const auto& [disc, content] : files) addFile(disc, content);
    ASSERT_EQ(KoFSNewDir(fs_, "\\empty dir", 1700000000, 0, nullptr), 0);
    ASSERT_EQ(KoFSSetStrings(fs_, "Lab Test", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
              0);
    const uint32_t flags = GetParam().flags;
    ASSERT_EQ(KoFSCompute(fs_, 0, flags, nullptr, 0), 0);
    const std::string image = generate();
    ASSERT_EQ(runResult, 0);
    const std::string q = quote(image);
    if (flags & 0x30) {
        const Outcome v = shellRun("isovfy " + q);
        EXPECT_NE(v.out.find("No errors found"), std::string::npos) << v.out;
    }
    const Outcome d = shellRun("isoinfo -d -i " + q);
    EXPECT_EQ(d.exitCode, 0) << d.out;
    EXPECT_NE(d.out.find("Volume size is: " + std::to_string(total())), std::string::npos) << d.out;
    if (flags & 0xC0) {
        EXPECT_NE(d.out.find("Joliet with UCS level 1"), std::string::npos) << d.out;
    }
    const Outcome x = shellRun("xorriso -abort_on FAILURE -indev " + q + " -find / -exec lsdl 2>&1");
    EXPECT_EQ(x.exitCode, 0) << x.out;

    // Extraction through the Joliet tree when there is one: names come back whole
    // as long as they fit the Joliet limit.
    const stdfs::path out = dir_ / "x7";
    const Outcome e = shellRun("7z x -y -tiso -o" + quote(out.string()) + " " + q);
    ASSERT_EQ(e.exitCode, 0) << e.out;
    int matched = 0;
    for (const stdfs::directory_entry& de : stdfs::recursive_directory_iterator(out)) {
        if (!de.is_regular_file()) continue;
        const std::string got = readAll(de.path());
        bool found = false;
        for (const auto& [disc, content] : files) found = found || content == got;
        EXPECT_TRUE(found) << de.path();
        ++matched;
    }
    EXPECT_EQ(matched, int(files.size()));
    if (flags & 0xC0) {
        EXPECT_TRUE(stdfs::exists(out / "names" / "Привет мир.txt"));
        EXPECT_TRUE(stdfs::exists(out / "names" / "emoji 😀 face.png"));
        EXPECT_TRUE(stdfs::exists(out / "names" / "archive.tar.gz"));
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, PeersTest,
                         ::testing::Values(FlagCase{"Level1", 0x10}, FlagCase{"Relaxed", 0x20},
                                           FlagCase{"Level1Joliet", 0x50}, FlagCase{"Level1JolietLong", 0x90 | 0x10000},
                                           FlagCase{"RelaxedJoliet", 0x60}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The casts to uint8_t matter: where char is signed, a byte such as 0xF0 would otherwise be
// sign-extended and spoil the higher bytes of the sum.
uint32_t le32(const std::string& s, std::size_t at) {
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
           uint32_t(uint8_t(s[at + 3])) << 24;
}

class LayoutTest : public FsTest {};

TEST_F(LayoutTest, RoundingOfTheImageEnd) {
    struct Case {
        uint32_t fileSectors;
        uint32_t flags;
        uint32_t total;
    };
    // Without padding at least 304; with it, 160 beyond the next multiple of 16.
    const Case cases[] = {{1, 0x10, 304}, {1, 0x10 | KO_FS_PAD_END, 304}, {165, 0x10, 304},
                          {165, 0x10 | KO_FS_PAD_END, 368}, {300, 0x10, 336}, {300, 0x10 | KO_FS_PAD_END, 496}};
    for (const Case& c : cases) {
        // A fresh volume for each case, since files already added would stay in it. The last
        // handle is left for generate() below and for TearDown.
        KoFSEnd(fs_);
        ASSERT_EQ(KoFSInit(&fs_), 0);
        addFile("\\f.bin", std::string(std::size_t(c.fileSectors) * 2048, 'f'));
        ASSERT_EQ(KoFSCompute(fs_, 0, c.flags, nullptr, 0), 0);
        EXPECT_EQ(total(), c.total) << c.fileSectors << " " << c.flags;
    }
    // This generates the volume of the last case, 300 sectors with padding.
    const std::string image = readAll(generate());
    EXPECT_EQ(image.size(), 496u * 2048);
}

TEST_F(LayoutTest, JolietFollowsTheIsoHierarchyAndWithoutIsoSector16IsZero) {
    addFile("\\a\\b.txt", "b");
    ASSERT_EQ(KoFSCompute(fs_, 0, 0x50, nullptr, 0), 0);
    std::string image = readAll(generate());
    const std::string svd = sectorOf(image, 17);
    EXPECT_EQ(svd.substr(0, 6), std::string("\x02" "CD001"));
    // These three bytes are the escape sequence that marks a supplementary descriptor as Joliet
    // with UCS-2 level 1.
    EXPECT_EQ(svd.substr(88, 3), "%/@");
    EXPECT_EQ(uint8_t(sectorOf(image, 18)[0]), 255);
    // ISO: tables 32, 33, root 34, a 35; Joliet tables 36, 37, root 38, a 39; data 40.
    EXPECT_EQ(le32(sectorOf(image, 16), 158), 34u);
    EXPECT_EQ(le32(svd, 140), 36u);
    EXPECT_EQ(le32(svd, 158), 38u);
    EXPECT_EQ(sectorOf(image, 40)[0], 'b');

    // The same handle is computed again with other flags, and nothing of the ISO tree may remain.
    // The Joliet descriptor keeps sector 17, while its tables move from 36 up to 32, the place the
    // ISO tables had.
    ASSERT_EQ(KoFSCompute(fs_, 0, 0x40, nullptr, 0), 0);
    image = readAll(generate());
    EXPECT_EQ(sectorOf(image, 16), std::string(2048, '\0'));
    EXPECT_EQ(sectorOf(image, 17).substr(0, 6), std::string("\x02" "CD001"));
    EXPECT_EQ(le32(sectorOf(image, 17), 140), 32u);
}

TEST_F(LayoutTest, RecordsThatReachASectorEndStartTheNextSectorWhole) {
    // "." and ".." take 68 bytes; 45 records of 44 bytes fill the rest exactly.
    for (int files : {45, 46, 200}) {
        KoFSEnd(fs_);
        ASSERT_EQ(KoFSInit(&fs_), 0);
        for (int k = 0; k < files; ++k) {
            char name[32];
            std::snprintf(name, sizeof name, "\\F%05d.X", k);  // "F00000.X;1": 10 bytes, record 44
            addFile(name, "x");
        }
        ASSERT_EQ(KoFSCompute(fs_, 0, 0x10, nullptr, 0), 0);
        const std::string image = readAll(generate());
        const std::string pvd = sectorOf(image, 16);
        const uint32_t root = le32(pvd, 158), bytes = le32(pvd, 166);
        EXPECT_EQ(bytes % 2048, 0u);
        EXPECT_EQ(bytes / 2048, files == 45 ? 1u : files == 46 ? 2u : 5u) << files;
        int records = 0;
        for (uint32_t s = 0; s < bytes / 2048; ++s) {
            const std::string sec = sectorOf(image, root + s);
            std::size_t at = 0;
            while (at < 2048 && sec[at] != 0) {
                const std::size_t len = uint8_t(sec[at]);
                EXPECT_LE(at + len, 2048u);  // never split
                ++records;
                at += len;
            }
            EXPECT_EQ(sec.substr(at), std::string(2048 - at, '\0'));
        }
        EXPECT_EQ(records, files + 2);
        const Outcome v = shellRun("isovfy " + quote(path("image.iso")));
        EXPECT_NE(v.out.find("No errors found"), std::string::npos) << v.out;
    }
}

TEST_F(LayoutTest, OddExtraBytesKeepEveryRecordEven) {
    const uint8_t extra[3] = {'X', 'Y', 'Z'};
    const std::string src = addFile("\\plain.txt", "p");
    ASSERT_EQ(KoFSNewDir(fs_, "\\withextra", 1700000000, 3, extra), 0);
    ASSERT_EQ(KoFSNewFile(fs_, "\\withextra\\f.txt", src.c_str(), 1, 1, 0, 1, 0, 3, extra), 0);
    ASSERT_EQ(KoFSCompute(fs_, 0, 0x50, nullptr, 0), 0);
    const std::string image = readAll(generate());
    auto v = ko::fs::volumeFromHandle(fs_);
    for (const ko::fs::Node* c : v->root->children) {
        if (!c->isDir()) continue;
        for (uint32_t extent : {c->isoExtent, c->jolietExtent}) {
            const std::string sec = sectorOf(image, extent);
            for (std::size_t at = 0; at < 2048 && sec[at] != 0; at += uint8_t(sec[at])) {
                EXPECT_EQ(uint8_t(sec[at]) % 2, 0) << at;
                EXPECT_NE(sec.substr(at, uint8_t(sec[at])).find("XYZ"), std::string::npos);
            }
        }
    }
    const Outcome x = shellRun("xorriso -abort_on FAILURE -indev " + quote(path("image.iso")) + " -find / -exec lsdl");
    EXPECT_EQ(x.exitCode, 0) << x.out;
}

TEST_F(LayoutTest, ASecondComputationGivesTheSameLayoutForPlacedFiles) {
    addFile("\\first.bin", std::string(3000, '1'));
    const std::string src = path("placed.src");
    writeAll(src, std::string(2048, 'P'));
    // The 4 asks for a fixed place, counted in sectors from the start of the data area. The file
    // is one sector long.
    ASSERT_EQ(KoFSNewFile(fs_, "\\placed.bin", src.c_str(), 1, 1, 0, 2048, 4, 0, nullptr), 0);
    ASSERT_EQ(KoFSCompute(fs_, 0, 0x10, nullptr, 0), 0);
    auto v = ko::fs::volumeFromHandle(fs_);
    // A copy by value: the second computation writes to v->layout, and a reference would then be
    // compared with itself.
    const ko::fs::Layout first = v->layout;
    // Children are in name order, so first.bin is 0 and placed.bin is 1.
    const uint32_t placedAt = v->root->children[1]->dataLba, otherAt = v->root->children[0]->dataLba;
    ASSERT_EQ(KoFSCompute(fs_, 0, 0x10, nullptr, 0), 0);
    EXPECT_EQ(v->root->children[1]->dataLba, placedAt);
    EXPECT_EQ(v->root->children[0]->dataLba, otherAt);
    EXPECT_EQ(v->layout.totalSectors, first.totalSectors);
    EXPECT_EQ(placedAt, first.dataStart + 4);
    // first.bin takes two sectors and would fit into the four free ones before placed.bin, but
    // files without a fixed place go behind the placed ones.
    EXPECT_EQ(otherAt, first.dataStart + 5);  // after the placed end
    const std::string image = readAll(generate());
    // The gap in front of a placed file is filled with 0xFF, not with zeros.
    for (uint32_t s = 0; s < 4; ++s) EXPECT_EQ(sectorOf(image, first.dataStart + s), std::string(2048, '\xFF'));
    EXPECT_EQ(sectorOf(image, placedAt), std::string(2048, 'P'));
    EXPECT_EQ(sectorOf(image, otherAt).substr(0, 4), "1111");
}

TEST_F(LayoutTest, AnImageCanStartBeyondSectorZero) {
    addFile("\\a.txt", "start");
    // A start sector is passed as a negative number, so -1000 begins the volume at 1000.
    ASSERT_EQ(KoFSCompute(fs_, -1000, 0x50, nullptr, 0), 0);
    const std::string image = readAll(generate());
    // Addresses inside the volume are absolute: 1000 + 32 for the first table. The image file
    // still begins with the volume's first sector, so 1000 is subtracted below to find a position
    // in it.
    EXPECT_EQ(le32(sectorOf(image, 16), 140), 1032u);
    auto v = ko::fs::volumeFromHandle(fs_);
    EXPECT_EQ(sectorOf(image, v->root->children[0]->dataLba - 1000).substr(0, 5), "start");
    EXPECT_EQ(KoFSCompute(fs_, 5, 0x50, nullptr, 0), 22);  // not a drive handle
}

TEST_F(LayoutTest, WithoutAVideoFolderNoDvdOrderIsMade) {
    addFile("\\a.txt", "a");
    int32_t ordered = -1;
    EXPECT_EQ(KoFSCompute(fs_, 0, 0x50 | KO_FS_UDF, &ordered, 0), 0);
    EXPECT_EQ(ordered, 0);
    ordered = -1;
    EXPECT_EQ(KoFSCompute(fs_, 0, 0x50, &ordered, 0), 0);
    EXPECT_EQ(ordered, 0);
    EXPECT_EQ(ko::fs::volumeFromHandle(fs_)->dvdOrderResult, 202);
}

TEST_F(LayoutTest, Mode2SectorsCarryTheirSubheaders) {
    addFile("\\one.bin", std::string(100, 'o'));
    addFile("\\three.bin", std::string(2 * 2048 + 1, 't'));
    ASSERT_EQ(KoFSCompute(fs_, 0, 0x50 | KO_FS_MODE2, nullptr, 0), 0);
    uint32_t size = 0;
    ASSERT_EQ(KoFSGetImageInfo(fs_, nullptr, &size), 0);
    EXPECT_EQ(size, 2336u);
    const std::string image = readAll(generate("mode2.img"));
    ASSERT_EQ(image.size(), std::size_t(total()) * 2336);
    auto submode = [&](uint32_t lba) {
        const std::string s = sectorOf(image, lba, 2336);
        EXPECT_EQ(s.substr(0, 4), s.substr(4, 4)) << lba;
        return uint8_t(s[2]);
    };
    EXPECT_EQ(submode(0), 0x08);
    EXPECT_EQ(submode(16), 0x09);
    EXPECT_EQ(submode(17), 0x09);
    EXPECT_EQ(submode(32), 0x09);
    EXPECT_EQ(sectorOf(image, 16, 2336).substr(8 + 1024, 8), "CD-XA001");
    auto v = ko::fs::volumeFromHandle(fs_);
    const uint32_t one = v->root->children[0]->dataLba, three = v->root->children[1]->dataLba;
    EXPECT_EQ(submode(one), 0x89);
    EXPECT_EQ(submode(three), 0x08);
    EXPECT_EQ(submode(three + 2), 0x89);
    EXPECT_EQ(submode(total() - 1), 0x08);
    // The 2048 data bytes of each sector form a plain image the peers accept.
    std::string plain;
    for (uint32_t s = 0; s < total(); ++s) plain += sectorOf(image, s, 2336).substr(8, 2048);
    writeAll(path("plain.iso"), plain);
    const Outcome x = shellRun("isovfy " + quote(path("plain.iso")));
    EXPECT_NE(x.out.find("No errors found"), std::string::npos) << x.out;
    EXPECT_EQ(sectorOf(plain, three + 2).substr(0, 1), "t");
}

// The 7-byte dates are local time with the offset in force that day, so a UTC
// reader sees the sources' UTC times, summer and winter alike.
TEST_F(LayoutTest, DatesCarryTheLocalOffsetOfTheirDay) {
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    const int64_t january = 1673784000;  // 2023-01-15 12:00:00 UTC
    const int64_t july = 1689422400;     // 2023-07-15 12:00:00 UTC
    addFile("\\winter.txt", "w", january);
    addFile("\\summer.txt", "s", july);
    ASSERT_EQ(KoFSCompute(fs_, 0, 0x50, nullptr, 0), 0);
    const std::string image = readAll(generate());
    auto v = ko::fs::volumeFromHandle(fs_);
    const std::string root = sectorOf(image, v->root->isoExtent);
    std::size_t at = uint8_t(root[0]);
    at += uint8_t(root[at]);
    // summer.txt sorts first: 13:00 local... 14:00 CEST, offset +8 quarters.
    EXPECT_EQ(uint8_t(root[at + 18]), 123);
    EXPECT_EQ(uint8_t(root[at + 19]), 7);
    EXPECT_EQ(uint8_t(root[at + 21]), 14);
    EXPECT_EQ(int8_t(root[at + 24]), 8);
    at += uint8_t(root[at]);
    EXPECT_EQ(uint8_t(root[at + 21]), 13);
    EXPECT_EQ(int8_t(root[at + 24]), 4);
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    const Outcome l = shellRun("TZ=UTC 7z l -tiso " + quote(path("image.iso")));
    EXPECT_NE(l.out.find("2023-01-15 12:00:00"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("2023-07-15 12:00:00"), std::string::npos) << l.out;
}

TEST_F(LayoutTest, TimesOutsideTheDateRangeAreClampedNotWrapped) {
    addFile("\\early.txt", "e", -86400 * 400);
    addFile("\\late.txt", "l", int64_t(1) << 33);
    ASSERT_EQ(KoFSCompute(fs_, 0, 0x10, nullptr, 0), 0);
    const std::string image = readAll(generate());
    const Outcome l = shellRun("TZ=UTC 7z l -tiso " + quote(path("image.iso")));
    EXPECT_NE(l.out.find("2106-02-07"), std::string::npos) << l.out;
    EXPECT_EQ(l.out.find("1968-"), std::string::npos) << l.out;
}

// A sparse file of 5 GiB: one record per extent below 4 GiB, and each peer
// reads the whole size. The image is written sparse too.
TEST_F(LayoutTest, FilesOf4GiBAndMoreGetOneRecordPerExtent) {
    const std::string src = path("big.bin");
    {
        FILE* f = std::fopen(src.c_str(), "wb");
        ASSERT_TRUE(f);
        ASSERT_EQ(ftruncate(fileno(f), off_t(5) << 30), 0);
        std::fseek(f, (off_t(5) << 30) - 4, SEEK_SET);
        std::fwrite("tail", 1, 4, f);
        std::fclose(f);
    }
    const uint64_t size = uint64_t(5) << 30;
    ASSERT_EQ(KoFSNewFile(fs_, "\\big.bin", src.c_str(), 1700000000, 1700000000, uint32_t(size >> 32), uint32_t(size),
                          0, 0, nullptr),
              0);
    addFile("\\after.txt", "after");
    ASSERT_EQ(KoFSCompute(fs_, 0, 0x50, nullptr, 0), 0);
    // The peers read directories only: the run stops (as a recorder leaving
    // would) once the big file's data begins, and the rest stays a hole.
    auto vol = ko::fs::volumeFromHandle(fs_);
    const ko::fs::Node& big = *vol->root->children[1];
    ASSERT_EQ(big.name(), "big.bin");
    EXPECT_EQ(big.extents(), 2u);
    std::unique_ptr<ko::flow::Generator> g;
    ASSERT_EQ(ko::fs::makeGenerator(fs_, &g), 0);
    const std::string out = path("big.iso");
    FILE* f = std::fopen(out.c_str(), "wb");
    CheckingSink sink(1, 2048, f);
    sink.stopAfter = big.dataLba + 1;
    EXPECT_EQ(g->run(sink, nullptr, 0), 0);
    EXPECT_TRUE(sink.ok);
    ASSERT_EQ(ftruncate(fileno(f), off_t(g->totalSectors()) * 2048), 0);
    std::fclose(f);
    EXPECT_GT(g->totalSectors(), uint32_t(size / 2048));
    g.reset();
    const std::string q = quote(out);
    const Outcome x = shellRun("xorriso -abort_on FAILURE -indev " + q + " -find / -exec lsdl");
    EXPECT_NE(x.out.find("5368709120"), std::string::npos) << x.out;
    const Outcome s = shellRun("7z l -tiso " + q);
    EXPECT_NE(s.out.find("5368709120"), std::string::npos) << s.out;
    // isoinfo lists the extents as they are: 4 GiB less a sector, then the rest.
    const Outcome i = shellRun("isoinfo -l -i " + q);
    EXPECT_NE(i.out.find("4294965248"), std::string::npos) << i.out;
    EXPECT_NE(i.out.find(std::to_string(size - 4294965248u)), std::string::npos) << i.out;
    const Outcome j = shellRun("isoinfo -J -l -i " + q);
    EXPECT_NE(j.out.find("big.bin"), std::string::npos) << j.out;
}

class StreamTest : public FsTest {};

TEST_F(StreamTest, SlotsOfEverySizeHandOverExactlyTheImage) {
    addFile("\\a.bin", std::string(10000, 'a'));
    addFile("\\b\\c.bin", std::string(3, 'c'));
    ASSERT_EQ(KoFSCompute(fs_, 0, 0x50, nullptr, 0), 0);
    std::string reference;
    // 7 does not divide 304, so that run ends with a partial slot of 3 sectors. The last size
    // makes claimSlot() hold about 2 GB of memory.
    for (uint32_t slot : {1u, 7u, 16u, 304u, 1000000u}) {
        std::unique_ptr<ko::flow::Generator> g;
        ASSERT_EQ(ko::fs::makeGenerator(fs_, &g), 0);
        CheckingSink sink(slot, 2048);
        EXPECT_EQ(g->run(sink, nullptr, 0), 0);
        EXPECT_TRUE(sink.ok) << slot;
        EXPECT_EQ(sink.next, 304u);
        if (slot >= 304) {
            EXPECT_EQ(sink.calls, 1u);  // the whole image at the end
        }
        if (reference.empty()) reference.assign(sink.image.begin(), sink.image.end());
        // The sink fills a slot with 0xA5 after each hand-over, so a byte the generator forgot to
        // write would differ between slot sizes. Sectors meant to be zero must be written as zero.
        EXPECT_EQ(std::string(sink.image.begin(), sink.image.end()), reference) << slot;
    }
}

TEST_F(StreamTest, NoConsumerLeftEndsTheRunNormally) {
    addFile("\\a.bin", std::string(100000, 'a'));
    ASSERT_EQ(KoFSCompute(fs_, 0, 0x10, nullptr, 0), 0);
    std::unique_ptr<ko::flow::Generator> g;
    ASSERT_EQ(ko::fs::makeGenerator(fs_, &g), 0);
    CheckingSink sink(8, 2048);
    // 40 is five slots of 8. The file's 49 sectors start at 35, so the sink stops in the middle of
    // its data and its answer of 28 must become a result of 0.
    sink.stopAfter = 40;
    EXPECT_EQ(g->run(sink, nullptr, 0), 0);
    EXPECT_TRUE(sink.stopped);
    EXPECT_EQ(sink.next, 40u);  // nothing more was offered
}

TEST_F(StreamTest, SourcesThatChangedAfterTheyWereAdded) {
    const std::string gone = addFile("\\gone.txt", "gone");
    const std::string shrunk = addFile("\\shrunk.bin", std::string(5000, 's'));
    const std::string grown = addFile("\\grown.bin", std::string(100, 'g'));
    writeAll(shrunk, std::string(10, 's'));
    writeAll(grown, std::string(100, 'g') + std::string(3000, 'G'));
    ASSERT_EQ(KoFSCompute(fs_, 0, 0x10, nullptr, 0), 0);
    generate();
    EXPECT_EQ(runResult, 0);
    std::remove(gone.c_str());
    generate();
    EXPECT_EQ(runResult, 202);
    EXPECT_EQ(failingPath, gone);
    writeAll(gone, "gone");
    const std::string image = readAll(generate());
    ASSERT_EQ(runResult, 0);
    auto v = ko::fs::volumeFromHandle(fs_);
    const ko::fs::Node& g = *v->root->children[1];
    const ko::fs::Node& s = *v->root->children[2];
    ASSERT_EQ(g.name(), "grown.bin");
    EXPECT_EQ(sectorOf(image, g.dataLba), std::string(100, 'g') + std::string(1948, '\0'));
    EXPECT_EQ(image.substr(std::size_t(s.dataLba) * 2048, 3 * 2048), std::string(10, 's') + std::string(6134, '\0'));
    const stdfs::path out = dir_ / "x";
    ASSERT_EQ(shellRun("7z x -y -tiso -o" + quote(out.string()) + " " + quote(path("image.iso"))).exitCode, 0);
    EXPECT_EQ(stdfs::file_size(out / "SHRUNK.BIN"), 5000u);  // the declared size
    EXPECT_EQ(readAll(out / "GROWN.BIN"), std::string(100, 'g'));
}

TEST_F(StreamTest, SourcesThatAreNotFilesFailWithoutWaiting) {
    const std::string fifo = path("fifo");
    // Opening a FIFO for reading normally blocks until a writer comes. No writer exists here, so a
    // plain open would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = path("folder");
    stdfs::create_directories(folder);
    struct Case {
        // A reference is enough, since both strings live until the loop is done.
        const std::string& source;
        int32_t code;
    };
    for (const Case& c : {Case{fifo, 203}, Case{folder, 210}}) {
        KoFSEnd(fs_);
        ASSERT_EQ(KoFSInit(&fs_), 0);
        ASSERT_EQ(KoFSNewFile(fs_, "\\x", c.source.c_str(), 0, 0, 0, 10, 0, 0, nullptr), 0);
        // The computation succeeds for both sources; their kind is noticed when the generator
        // comes to read them.
        ASSERT_EQ(KoFSCompute(fs_, 0, 0x10, nullptr, 0), 0);
        generate();
        EXPECT_EQ(runResult, c.code);
        EXPECT_EQ(failingPath, c.source);
    }
}

TEST_F(StreamTest, EmptyFilesTakeNoSectorAndHiddenOnesAreFlagged) {
    addFile("\\empty", "");
    addFile("\\hidden.txt", "h", 1700000000, KO_FS_NODE_HIDDEN);
    ASSERT_EQ(KoFSCompute(fs_, 0, 0x50, nullptr, 0), 0);
    auto v = ko::fs::volumeFromHandle(fs_);
    EXPECT_EQ(v->layout.dataSectors, 1u);
    // The empty file gets the address at which the next file starts, so two nodes may share one
    // dataLba.
    EXPECT_EQ(v->root->children[0]->dataLba, v->root->children[1]->dataLba);
    const std::string image = readAll(generate());
    const std::string root = sectorOf(image, v->root->isoExtent);
    // Three steps pass ".", ".." and the empty file's record. Byte 25 of the next one holds the
    // flags, with hidden as bit 0.
    std::size_t at = uint8_t(root[0]);
    at += uint8_t(root[at]);
    at += uint8_t(root[at]);
    EXPECT_EQ(uint8_t(root[at + 25]) & 1, 1);  // hidden.txt
}

}  // namespace

namespace {

// The same image through the engine's own data path: a file-system input
// feeding a DiscImage job, as miru-cli image and the recorder use it.
class InputTest : public FsTest {
protected:
    int32_t waitFor(auto poll) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // 2 means still running. After 60 seconds it is returned as it is, so a stuck job fails
        // the caller's comparison and does not hang the suite.
        int32_t r = 2;
        while ((r = poll()) == 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return r;
    }
};

TEST_F(InputTest, AFileSystemInputFeedsADiscImageJobTheGeneratorsSectors) {
    addFile("\\a.bin", std::string(300000, 'a'));
    addFile("\\docs\\b.txt", "b");
    // Data starts at 40 behind both trees. 300000 bytes take 147 sectors and b.txt one, so the
    // content ends at 188, rounds to 192 and with the padding gives 352.
    ASSERT_EQ(KoFSCompute(fs_, 0, 0x50 | KO_FS_PAD_END, nullptr, 0), 0);
    const std::string reference = readAll(generate());
    KoInputHandle in = 0;
    int32_t next = 0, size = 0;
    ASSERT_EQ(KoInputFSOpen(&in, &next, &size, fs_, KO_SES_SAO | KO_SES_CDDA_CDROM), 0);
    EXPECT_EQ(uint32_t(size), total());
    // An open input holds the volume, and ending it is refused with 29 until KoInputClose() has
    // been called.
    EXPECT_EQ(KoFSEnd(fs_), 29);  // the input still streams it
    // The second round shows that one input can be started again after KoInputEnd() and streams
    // the same sectors from the beginning.
    for (int copy = 0; copy < 2; ++copy) {
        const std::string d = path("copy" + std::to_string(copy) + ".di");
        KoDriveHandle job = 0;
        // The job is attached to the input before the input starts, so it receives the stream from
        // its first sector.
        ASSERT_EQ(KoDI(d.c_str(), &job, in, KO_DI_NO_SPLIT), 0);
        ASSERT_EQ(KoInputStart(in, KO_INPUT_BUFFER(1, 16)), 0);
        EXPECT_EQ(waitFor([&] { return KoComoVa(job, nullptr, nullptr, nullptr, nullptr, nullptr); }), 0);
        EXPECT_EQ(waitFor([&] { return KoInputComoVa(in, nullptr, nullptr, nullptr); }), 0);
        EXPECT_EQ(KoInputEnd(in), 0);
        // The job puts the track's data in a file named after the image with 01a appended.
        EXPECT_EQ(readAll(d + "01a"), reference) << copy;
    }
    EXPECT_EQ(KoInputClose(in), 0);
    EXPECT_EQ(KoFSEnd(fs_), 0);
    // The handle is already ended here, so TearDown must not pass it to KoFSEnd() again.
    fs_ = 0;
}

TEST_F(InputTest, AMissingSourceFailsTheInputWithItsPath) {
    const std::string src = addFile("\\gone.txt", "gone");
    ASSERT_EQ(KoFSCompute(fs_, 0, 0x10, nullptr, 0), 0);
    std::remove(src.c_str());
    KoInputHandle in = 0;
    // Opening succeeds although the source is gone; the failure comes with the streaming.
    ASSERT_EQ(KoInputFSOpen(&in, nullptr, nullptr, fs_, KO_SES_SAO | KO_SES_CDDA_CDROM), 0);
    KoDriveHandle job = 0;
    ASSERT_EQ(KoDI(path("x.di").c_str(), &job, in, KO_DI_NO_SPLIT), 0);
    ASSERT_EQ(KoInputStart(in, KO_INPUT_BUFFER(1, 16)), 0);
    EXPECT_NE(waitFor([&] { return KoComoVa(job, nullptr, nullptr, nullptr, nullptr, nullptr); }), 0);
    char failing[KO_FAILING_PATH_SIZE] = {};
    // The job merely has to fail, while the input must give the reason: 202 and the path of the
    // source.
    EXPECT_EQ(waitFor([&] { return KoInputComoVa(in, nullptr, nullptr, failing); }), 202);
    EXPECT_EQ(std::string(failing), src);
    KoInputEnd(in);
    // The input has to be closed before TearDown ends the volume, as an open one would make that
    // call fail.
    KoInputClose(in);
}

}  // namespace
