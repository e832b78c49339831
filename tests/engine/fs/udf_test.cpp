// The UDF bridge judged by udfinfo, udflabel and 7z (which checks every tag's
// CRC on the way), plus the few on-disc values the peers do not print: the
// extents of a file, where identifiers fall around block ends, the partition
// start and the time-zone offset.
#include <unistd.h>

#include <map>
#include <optional>

#include "frame/profile.h"
#include "fs/volume.h"
#include "fs_fixture.h"

using namespace fs_test;

namespace {

// The casts to uint8_t keep a byte of 0x80 or more from being sign-extended where char is signed.
// The bytes 34 12 give 0x1234. Neither reader checks bounds, so the caller must pass a string that
// reaches past the offset.
uint16_t le16(const std::string& s, std::size_t at) { return uint16_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8); }
uint32_t le32(const std::string& s, std::size_t at) { return uint32_t(le16(s, at)) | uint32_t(le16(s, at + 2)) << 16; }

// For units of several UTF-8 bytes, which the repeating constructor of std::string cannot take.
std::string repeat(const std::string& unit, int n) {
    std::string s;
    for (int k = 0; k < n; ++k) s += unit;
    return s;
}

// A descriptor tag as a reader checks it: identifier, checksum, CRC and location.
void expectTag(const std::string& d, uint16_t id, uint32_t location, const std::string& where) {
    // The size check comes first because the reads below go up to byte 15.
    ASSERT_GE(d.size(), 16u) << where;
    EXPECT_EQ(le16(d, 0), id) << where;
    // The checksum is the sum of the 16 tag bytes modulo 256, leaving out byte 4, where it is
    // itself stored.
    uint8_t sum = 0;
    for (int k = 0; k < 16; ++k)
        if (k != 4) sum = uint8_t(sum + uint8_t(d[k]));
    EXPECT_EQ(uint8_t(d[4]), sum) << where;
    // The tag says how many bytes after it the CRC covers. That length comes from the image, so it
    // is checked against the descriptor's size before the CRC reads that far.
    const uint16_t length = le16(d, 10);
    ASSERT_LE(16u + length, d.size()) << where;
    EXPECT_EQ(le16(d, 8), ko::frame::crc16Xmodem(d.data() + 16, length)) << where;
    EXPECT_EQ(le32(d, 12), location) << where;
}

// Reads UDF structures straight out of a generated image and compares them with the node and
// layout values of the volume that produced it. It also puts TZ back after each test, since
// timestamps depend on the zone and the environment is shared by the whole process.
class UdfTest : public FsTest {
protected:
    void SetUp() override {
        FsTest::SetUp();
        const char* tz = std::getenv("TZ");
        // The value is copied because a later setenv may invalidate the pointer from getenv. An
        // empty optional means TZ was not set, and TearDown then removes it instead of setting it.
        savedTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    }
    void TearDown() override {
        if (savedTz_)
            setenv("TZ", savedTz_->c_str(), 1);
        else
            unsetenv("TZ");
        // The C library keeps its own copy of the zone rules, so the restored TZ has to be read in
        // again.
        tzset();
        FsTest::TearDown();
    }
    // Sets the volume label alone; the null arguments leave the other strings as they are. It has
    // to run before KoFSCompute for the label to be in the layout.
    void label(const std::string& l) {
        ASSERT_EQ(KoFSSetStrings(fs_, l.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr),
                  0);
    }
    // Looked up on every call, because many tests end fs_ and open a new volume in a loop; a
    // pointer kept from an earlier round would show the old tree.
    std::shared_ptr<ko::fs::Volume> volume() { return ko::fs::volumeFromHandle(fs_); }
    // Unlike a lookup by folded name, this compares exactly and searches one level only. It
    // returns null when nothing matches, so callers assert before using the result.
    const ko::fs::Node* child(const ko::fs::Node& dir, const std::string& name) {
        for (const ko::fs::Node* c : dir.children)
            if (c->name() == name) return c;
        return nullptr;
    }
    // The sector of a partition block in an image that starts at sector 0.
    std::string block(const std::string& image, uint32_t b) {
        return sectorOf(image, volume()->layout.partitionStart + b);
    }
    // A directory's identifiers as readers see them: the byte stream of its
    // blocks, each entry checked and returned with the block it begins in.
    struct Fid {
        // The id keeps its leading compression byte, 8 for names of one byte per character. The
        // icb is the block of the entry's own file entry, and at is the byte offset in the
        // directory's stream, so at / 2048 is the block it begins in.
        uint8_t characteristics;
        std::string id;
        uint32_t icb, at;
    };
    // Follows a directory from its file entry to its identifiers. The entry must hold a single
    // 8-byte allocation descriptor (length at 308, position at 312) that covers the whole stream
    // and points to the block right after the entry. The stream is then joined from its blocks
    // before it is cut into identifiers, because one may cross a block end.
    std::vector<Fid> fidsOf(const std::string& image, const ko::fs::Node& dir) {
        const std::string fe = block(image, dir.udfBlock);
        expectTag(fe, 261, dir.udfBlock, "directory entry");
        const uint32_t bytes = le32(fe, 56);
        EXPECT_EQ(bytes, dir.udfDirBytes);
        EXPECT_EQ(le32(fe, 172), 8u);
        EXPECT_EQ(le32(fe, 308), bytes);
        const uint32_t first = le32(fe, 312);
        EXPECT_EQ(first, dir.udfBlock + 1);
        std::string stream;
        // Rounds up to whole blocks: 2048 bytes take one, 2096 take two.
        for (uint32_t k = 0; k < (bytes + 2047) / 2048; ++k) stream += block(image, first + k);
        // What is left of the last block after the final identifier must be zero.
        EXPECT_EQ(stream.substr(bytes), std::string(stream.size() - bytes, '\0'));
        std::vector<Fid> out;
        for (std::size_t at = 0; at < bytes;) {
            const std::string f = stream.substr(at, 38 + uint8_t(stream[at + 19]));
            // An identifier is 38 fixed bytes plus the name, padded to a multiple of 4. The parent
            // entry has no name and takes 40; a 5-character name has 6 bytes with its compression
            // byte and takes 44.
            const uint32_t len = uint32_t((38 + uint8_t(stream[at + 19]) + 3) / 4 * 4);
            // The tag names the block where the identifier begins, even if it ends in the next
            // one.
            expectTag(stream.substr(at, len), 257, first + uint32_t(at / 2048), "identifier at " + std::to_string(at));
            out.push_back({uint8_t(f[18]), f.substr(38), le32(f, 24), uint32_t(at)});
            at += len;
        }
        return out;
    }
    std::optional<std::string> savedTz_;
};

TEST_F(UdfTest, PeersReadTheBridgeAndExtractEveryFileByteForByte) {
    // The two long names sit exactly at the limit of 255 bytes including the compression byte: 254
    // + 1 for Latin-1 and 127 * 2 + 1 for Cyrillic.
    const std::map<std::string, std::string> files = {
        {"\\docs\\Привет мир.txt", "cyrillic"},
        {"\\docs\\日本語.txt", std::string(5000, 'j')},
        {"\\emoji 😀.txt", "emoji"},
        {"\\" + std::string(254, 'L'), "254 Latin-1 characters"},
        {"\\" + repeat("Ж", 127), "127 Cyrillic characters"},
        {"\\empty.bin", ""},
        {"\\deep\\a\\b\\c\\leaf.txt", "leaf"},
    };
    for (const auto& [disc, content] : files) addFile(disc, content);
    addFile("\\.secret", "hidden file", 1700000000, KO_FS_NODE_HIDDEN);
    ASSERT_EQ(KoFSNewDirEx(fs_, "\\.hidden dir", 1700000000, 0, nullptr, KO_FS_NODE_HIDDEN), 0);
    ASSERT_EQ(KoFSNewDir(fs_, "\\empty dir", 1700000000, 0, nullptr), 0);
    label("Bridge Test");
    // Starts at -1 so that the 0 expected below proves the call has written it.
    int32_t ordered = -1;
    ASSERT_EQ(KoFSCompute(fs_, 0, 0x50 | KO_FS_UDF, &ordered, 0), 0);
    EXPECT_EQ(ordered, 0);
    const std::string file = generate();
        const std::string image = readAll(file);
    ASSERT_EQ(runResult, 0);
    const std::string q = quote(file);
    const uint32_t last = total() - 1;

    const Outcome info = shellRun("udfinfo " + q);
    ASSERT_EQ(info.exitCode, 0) << info.out;
    // Eight files are the seven of the map and .secret. Eight directories are the root, docs,
    // deep, a, b, c and the two empty ones. The line end added to each text in the search keeps
    // numfiles=8 from matching numfiles=80.
    for (const std::string& want :
         {std::string("udfrev=1.02"), std::string("integrity=closed"), std::string("label=Bridge Test"),
          std::string("lvid=Bridge Test"), std::string("vid=Bridge Test"), std::string("numfiles=8"),
          std::string("numdirs=8"), std::string("blocks=") + std::to_string(total()),
          std::string("start=16, blocks=6, type=VRS"), std::string("start=32, blocks=16, type=MVDS"),
          std::string("start=48, blocks=16, type=RVDS"), std::string("start=64, blocks=1, type=LVID"),
          std::string("start=256, blocks=1, type=ANCHOR"),
          "start=" + std::to_string(last) + ", blocks=1, type=ANCHOR"})
        EXPECT_NE(info.out.find(want + "\n"), std::string::npos) << want << "\n" << info.out;
    const Outcome ul = shellRun("udflabel " + q);
    EXPECT_EQ(ul.out, "Bridge Test\n");

    const Outcome t = shellRun("7z t -tudf " + q);
    EXPECT_EQ(t.exitCode, 0) << t.out;
    EXPECT_NE(t.out.find("Everything is Ok"), std::string::npos) << t.out;
    const stdfs::path x = dir_ / "x";
    const Outcome e = shellRun("7z x -y -tudf -o" + quote(x.string()) + " " + q);
    ASSERT_EQ(e.exitCode, 0) << e.out;
    for (const auto& [disc, content] : files) {
        // Turns a disc path into the relative path 7z extracts to: the leading backslash goes, the
        // others become slashes.
        std::string rel = disc.substr(1);
        for (char& c : rel)
            if (c == '\\') c = '/';
        EXPECT_EQ(readAll(x / rel), content) << rel;
        // For empty.bin the content is an empty string, so the file's presence is checked
        // separately.
        EXPECT_TRUE(stdfs::is_regular_file(x / rel)) << rel;
    }
    EXPECT_EQ(readAll(x / ".secret"), "hidden file");
    EXPECT_TRUE(stdfs::is_directory(x / "empty dir"));
    // The ISO side of the bridge still stands on its own.
    const Outcome v = shellRun("xorriso -abort_on FAILURE -indev " + q + " -find / -exec lsdl");
    EXPECT_EQ(v.exitCode, 0) << v.out;
    EXPECT_NE(v.out.find("/.secret"), std::string::npos) << v.out;

    // Hidden entries carry the existence bit; the root's parent is the root.
    auto vol = volume();
    const std::vector<Fid> root = fidsOf(image, *vol->root);
    ASSERT_FALSE(root.empty());
    // 0x0A is the directory bit 0x02 with the parent bit 0x08: the first identifier of a directory
    // leads to its parent.
    EXPECT_EQ(root[0].characteristics, 0x0A);
    EXPECT_EQ(root[0].icb, vol->root->udfBlock);
    std::map<std::string, uint8_t> ch;
    for (const Fid& f : root) ch[f.id] = f.characteristics;
    // The compression byte is a string of its own because a hex escape takes every hex digit that
    // follows: written in one literal, the e of "empty dir" would become part of the escape.
    EXPECT_EQ(ch[std::string("\x08") + ".secret"], 0x01);
    EXPECT_EQ(ch[std::string("\x08") + ".hidden dir"], 0x03);
    EXPECT_EQ(ch[std::string("\x08") + "empty dir"], 0x02);
    EXPECT_EQ(ch[std::string("\x08") + "empty.bin"], 0x00);
    // The root's unique id is 0, every other node's its id + 15.
    const std::string rootFe = block(image, vol->root->udfBlock);
    EXPECT_EQ(le32(rootFe, 160), 0u);
    const ko::fs::Node* empty = child(*vol->root, "empty.bin");
    ASSERT_TRUE(empty);
    const std::string emptyFe = block(image, empty->udfBlock);
    EXPECT_EQ(le32(emptyFe, 160), empty->id + 15);
    EXPECT_EQ(le32(emptyFe, 172), 8u);   // one descriptor...
    EXPECT_EQ(le32(emptyFe, 308), 0u);   // ...of length 0
}

// The name's length is stored in one byte that also counts the compression byte, so 255 is the
// most it can hold. Latin-1 reaches it at 254 characters, wide names at 127 UTF-16 units. An emoji
// takes two units: 63 of them and an x make 127 * 2 + 1 = 255, while 64 make 257.
TEST_F(UdfTest, IdentifiersLongerThan255BytesFailTheLayoutNeverWrap) {
    struct Case {
        const char* what;
        std::string name;
        int32_t result;
    };
    const Case cases[] = {
        {"254 Latin-1", std::string(250, 'a') + "é.tx", 0},
        {"255 Latin-1", std::string(251, 'a') + "é.tx", KO_FS_NAME_TOO_LONG},
        {"127 Cyrillic", repeat("Я", 127), 0},
        {"128 Cyrillic", repeat("Я", 128), KO_FS_NAME_TOO_LONG},
        {"63 emoji (126 units)", repeat("😀", 63) + "x", 0},
        {"64 emoji (128 units)", repeat("😀", 64), KO_FS_NAME_TOO_LONG},
    };
    for (const Case& c : cases) {
        KoFSEnd(fs_);
        ASSERT_EQ(KoFSInit(&fs_), 0);
        addFile("\\dir\\" + c.name, "x");
        EXPECT_EQ(KoFSCompute(fs_, 0, 0x50 | KO_FS_UDF, nullptr, 0), c.result) << c.what;
        // The failed computation must also leave the volume as not computed: both the image info
        // and the input refuse it with 23.
        if (c.result != 0) {
            // Nothing half-computed is left to stream.
            EXPECT_EQ(KoFSGetImageInfo(fs_, nullptr, nullptr), 23) << c.what;
            KoInputHandle in = 0;
            EXPECT_EQ(KoInputFSOpen(&in, nullptr, nullptr, fs_, KO_SES_SAO | KO_SES_CDDA_CDROM), 23) << c.what;
        }
        // The same tree without UDF is fine: its names get shortened.
        EXPECT_EQ(KoFSCompute(fs_, 0, 0x50, nullptr, 0), 0) << c.what;
        if (c.result != 0) continue;
        // The computation just above replaced the layout with one without UDF, so the bridge has
        // to be computed again before it is written.
        ASSERT_EQ(KoFSCompute(fs_, 0, 0x50 | KO_FS_UDF, nullptr, 0), 0);
        const std::string file = generate();
        const std::string image = readAll(file);
        const stdfs::path x = dir_ / "x";
        stdfs::remove_all(x);
        const Outcome l = shellRun("7z l -tudf " + quote(file));
        EXPECT_EQ(l.exitCode, 0) << l.out;
        EXPECT_NE(l.out.find("dir/" + c.name), std::string::npos) << c.what << "\n" << l.out;
    }
}

// A directory's identifiers run on across block ends as one byte stream: one
// that ends a block exactly leaves the next to start the following block, one
// that crosses keeps the block where it starts as its tag location.
TEST_F(UdfTest, IdentifiersCrossAndExactlyFillBlocks) {
    struct Case {
        const char* what;
        int five, nine;           // children with 5- and 9-character names (44- and 48-byte entries)
        uint32_t bytes, blocks;
    };
    // The sums include the 40-byte parent entry: 40 + 2 * 44 + 40 * 48 = 2048, one more entry of
    // 48 gives 2096, and 40 + 42 * 48 = 2056.
    const Case cases[] = {
        {"exactly one block", 2, 40, 2048, 1},
        {"one more starts the next block", 2, 41, 2096, 2},
        {"one crosses the end", 0, 42, 2056, 2},
    };
    for (const Case& c : cases) {
        KoFSEnd(fs_);
        ASSERT_EQ(KoFSInit(&fs_), 0);
        char name[32];
        for (int k = 0; k < c.five; ++k) {
            // Each file's content is its own disc path, so a file entry pointing at another file's
            // data would show when g00000000 is read back.
            std::snprintf(name, sizeof name, "\\d\\f%04d", k);
            addFile(name, name);
        }
        for (int k = 0; k < c.nine; ++k) {
            std::snprintf(name, sizeof name, "\\d\\g%08d", k);
            addFile(name, name);
        }
        addFile("\\z after.txt", "after");  // its entry follows the directory's blocks
        ASSERT_EQ(KoFSCompute(fs_, 0, 0x50 | KO_FS_UDF, nullptr, 0), 0);
        const std::string file = generate();
        const std::string image = readAll(file);
        auto vol = volume();
        const ko::fs::Node* d = child(*vol->root, "d");
        ASSERT_TRUE(d);
        EXPECT_EQ(d->udfDirBytes, c.bytes) << c.what;
        const std::vector<Fid> fids = fidsOf(image, *d);
        ASSERT_EQ(fids.size(), std::size_t(1 + c.five + c.nine)) << c.what;
        const ko::fs::Node* after = child(*vol->root, "z after.txt");
        // Between the two entries lie d's own entry, its identifier blocks and one entry for each
        // of its files. In the first case that is 1 + 1 + 42 = 44 blocks.
        ASSERT_TRUE(after);
        // The next file entry follows the last identifier block.
        EXPECT_EQ(after->udfBlock, d->udfBlock + 1 + c.blocks + uint32_t(c.five + c.nine)) << c.what;
        // The first block is exactly full, so the last identifier starts at the first byte of the
        // second.
        if (c.bytes == 2096) {
            EXPECT_EQ(fids.back().at, 2048u);
        }
        // The last identifier runs from 2008 to 2056, eight bytes into the second block. fidsOf
        // has already checked that its tag still names the first.
        if (c.bytes == 2056) {
            EXPECT_EQ(fids.back().at, 2008u);
        }
        const stdfs::path x = dir_ / "x";
        // Files left from the previous case would be counted below as well.
        stdfs::remove_all(x);
        const Outcome e = shellRun("7z x -y -tudf -o" + quote(x.string()) + " " + quote(file));
        ASSERT_EQ(e.exitCode, 0) << e.out;
        EXPECT_EQ(readAll(x / "d" / "g00000000"), "\\d\\g00000000") << c.what;
        EXPECT_EQ(readAll(x / "z after.txt"), "after") << c.what;
        std::size_t n = 0;
        for (const auto& de : stdfs::directory_iterator(x / "d")) n += de.is_regular_file() ? 1 : 0;
        EXPECT_EQ(n, std::size_t(c.five + c.nine)) << c.what;
    }
}

// Sparse sources of exactly one short descriptor's worth and one byte more;
// the image is cut once the directories are out and left sparse after.
TEST_F(UdfTest, AFileBeyondOneExtentGetsASecondOneOfTheRest) {
    // An extent's length has 30 bits, and a full one must end on a block boundary: 0x3FFFF800 is
    // 2^30 - 2048, or 524287 blocks. The second size leaves one byte for another extent.
    const uint64_t sizes[] = {0x3FFFF800ull, 0x3FFFF801ull};
    for (int k = 0; k < 2; ++k) {
        const std::string src = path("big" + std::to_string(k));
        FILE* f = std::fopen(src.c_str(), "wb");
        ASSERT_TRUE(f);
        // Extending an empty file gives it its full size without writing the gigabyte.
        ASSERT_EQ(ftruncate(fileno(f), off_t(sizes[k])), 0);
        std::fclose(f);
        const std::string disc = "\\big" + std::to_string(k) + ".bin";
        ASSERT_EQ(KoFSNewFile(fs_, disc.c_str(), src.c_str(), 1700000000, 1700000000, uint32_t(sizes[k] >> 32),
                              uint32_t(sizes[k]), 0, 0, nullptr),
                  0);
    }
    ASSERT_EQ(KoFSCompute(fs_, 0, 0x50 | KO_FS_UDF, nullptr, 0), 0);
    auto vol = volume();
    const ko::fs::Node* big[2] = {child(*vol->root, "big0.bin"), child(*vol->root, "big1.bin")};
    ASSERT_TRUE(big[0] && big[1]);
    std::unique_ptr<ko::flow::Generator> g;
    // The generator is run by hand here so that its sink can stop early. All structures that lead
    // to the files come before dataStart, so 16 sectors beyond it are enough.
    ASSERT_EQ(ko::fs::makeGenerator(fs_, &g), 0);
    const std::string out = path("big.iso");
    FILE* f = std::fopen(out.c_str(), "wb");
    CheckingSink sink(16, 2048, f);
    sink.stopAfter = vol->layout.dataStart + 16;
    EXPECT_EQ(g->run(sink, nullptr, 0), 0);
    // Gives the image its full length again, so that the extents lie inside it when the tools open
    // it. The cast comes before the multiplication so that the byte count is computed in off_t.
    ASSERT_EQ(ftruncate(fileno(f), off_t(g->totalSectors()) * 2048), 0);
    std::fclose(f);
    g.reset();
    // Only the head of the image holds bytes; the rest is a hole.
    std::string image(std::size_t(vol->layout.dataStart) * 2048, '\0');
    {
        FILE* in = std::fopen(out.c_str(), "rb");
        ASSERT_TRUE(in);
        ASSERT_EQ(std::fread(image.data(), 1, image.size(), in), image.size());
        std::fclose(in);
    }
    const uint32_t p = vol->layout.partitionStart;
    struct Want {
        uint32_t extents;
        uint32_t lengths[2];
    };
    const Want want[2] = {{1, {0x3FFFF800u, 0}}, {2, {0x3FFFF800u, 1}}};
    for (int k = 0; k < 2; ++k) {
        const std::string fe = block(image, big[k]->udfBlock);
        expectTag(fe, 261, big[k]->udfBlock, "big file entry");
        EXPECT_EQ(le32(fe, 56), uint32_t(sizes[k]));
        EXPECT_EQ(le32(fe, 172), 8 * want[k].extents);
        // The CRC covers everything after the 16-byte tag: 292 bytes up to the descriptors at 308,
        // then 8 for each extent.
        EXPECT_EQ(le16(fe, 10), 292 + 8 * want[k].extents);
        for (uint32_t e = 0; e < want[k].extents; ++e) {
            EXPECT_EQ(le32(fe, 308 + 8 * e), want[k].lengths[e]) << k << " " << e;
            // The second extent begins 524287 blocks after the first, directly behind it, so the
            // file's data is contiguous on the disc.
            EXPECT_EQ(le32(fe, 312 + 8 * e), big[k]->dataLba - p + e * 524287) << k << " " << e;
        }
    }
    const Outcome l = shellRun("7z l -tudf " + quote(out));
    EXPECT_NE(l.out.find(std::to_string(0x3FFFF800ull) + "  "), std::string::npos) << l.out;
    EXPECT_NE(l.out.find(std::to_string(0x3FFFF801ull) + "  "), std::string::npos) << l.out;
    const Outcome i = shellRun("udfinfo " + quote(out));
    EXPECT_NE(i.out.find("numfiles=2\n"), std::string::npos) << i.out;
}

// Where the partition starts and what the end rounds to; tag locations are
// absolute for the volume structures wherever the image starts.
TEST_F(UdfTest, PartitionStartEndAndTagLocations) {
    struct Case {
        const char* what;
        int32_t where;
        bool importedLow;
        uint32_t start;
    };
    const Case cases[] = {
        {"first session", 0, false, 0},
        {"later session", -3000, false, 3000},
        {"earlier data below the partition", -3000, true, 3000},
    };
    for (const Case& c : cases) {
        KoFSEnd(fs_);
        ASSERT_EQ(KoFSInit(&fs_), 0);
        addFile("\\new.txt", "new");
        if (c.importedLow) {
            // Sector 40 lies below the new session. Block numbers are unsigned and count from the
            // partition start, so the partition has to begin at 0 to reach it.
            ASSERT_EQ(KoFSNewFile(fs_, "\\old.txt", "bogus", 1, 1, 0, 5000, KO_FS_FIXED_IMPORTED | 40, 0, nullptr),
                      0);
        }
        ASSERT_EQ(KoFSCompute(fs_, c.where, 0x50 | KO_FS_UDF, nullptr, 0), 0);
        auto vol = volume();
        const ko::fs::Layout& l = vol->layout;
        EXPECT_EQ(l.startLba, c.start);
        EXPECT_EQ(l.relocationBase, c.start);
        EXPECT_EQ(l.areaStart, c.start + 272) << c.what;
        // Three rules: 0 when older data must be reachable, the file set itself for a first
        // session, and sector 272 of the disc for a later one.
        const uint32_t wantPartition = c.importedLow ? 0 : c.where == 0 ? l.udfAreaStart : 272;
        EXPECT_EQ(l.partitionStart, wantPartition) << c.what;
        // The file set, file entries and identifiers are what the area holds.
        EXPECT_EQ(l.udfBlocks, 2u + 1 + 1 + (c.importedLow ? 1u : 0u) + 1) << c.what;
        const uint32_t unrounded = 272 + l.isoPathTableSectors2 + l.isoDirSectors + l.jolietPathTableSectors2 +
                                   l.jolietDirSectors + l.udfBlocks + l.dataSectors;
        // Rounds up to a multiple of 16 with at least two sectors to spare, the last of which is
        // the closing anchor. 300 and 302 both give 304, but 303 gives 320.
        EXPECT_EQ(l.totalSectors, (unrounded + 1) / 16 * 16 + 16) << c.what;
        const std::string file = generate();
        const std::string image = readAll(file);
        ASSERT_EQ(runResult, 0);
        const std::string pd = sectorOf(image, 34);
        expectTag(pd, 5, c.start + 34, c.what);
        EXPECT_EQ(le32(pd, 188), wantPartition);
        // The partition ends just before the last sector, so the closing anchor stays outside it.
        EXPECT_EQ(le32(pd, 192), c.start + l.totalSectors - wantPartition - 1) << c.what;
        expectTag(sectorOf(image, 256), 2, c.start + 256, c.what);
        // The anchor points to both copies of the descriptor sequence, the main one at 32 and the
        // reserve at 48.
        EXPECT_EQ(le32(sectorOf(image, 256), 20), c.start + 32);
        EXPECT_EQ(le32(sectorOf(image, 256), 28), c.start + 48);
        expectTag(sectorOf(image, l.totalSectors - 1), 2, c.start + l.totalSectors - 1, c.what);
        // The third descriptor of the reserve sequence is again the partition, as in sector 34,
        // but its tag carries its own location.
        expectTag(sectorOf(image, 48 + 2), 5, c.start + 50, c.what);
        expectTag(sectorOf(image, 64), 9, c.start + 64, c.what);
        const std::string lvd = sectorOf(image, 35);
        EXPECT_EQ(le32(lvd, 436), c.start + 64);
        EXPECT_EQ(le32(lvd, 252), l.udfAreaStart - wantPartition);  // the file set's block
        // The file set sits at its block, the file's extent at its data.
        const std::string fsd = sectorOf(image, l.udfAreaStart - c.start);
        expectTag(fsd, 256, l.udfAreaStart - wantPartition, c.what);
        EXPECT_EQ(le32(fsd, 404), vol->root->udfBlock);
        for (const ko::fs::Node* n : vol->root->children) {
            // From block to disc sector by adding the partition start, then to a position in the
            // image by subtracting its first sector.
            const std::string fe = sectorOf(image, wantPartition + n->udfBlock - c.start);
            expectTag(fe, 261, n->udfBlock, c.what);
            EXPECT_EQ(le32(fe, 312), n->dataLba - wantPartition) << c.what << " " << n->name();
        }
        // Addresses in the image are those of the disc, so only an image that starts at sector 0
        // can be opened as a plain file.
        if (c.where == 0) {
            const stdfs::path x = dir_ / "x";
            stdfs::remove_all(x);
            ASSERT_EQ(shellRun("7z x -y -tudf -o" + quote(x.string()) + " " + quote(file)).exitCode, 0);
            EXPECT_EQ(readAll(x / "new.txt"), "new");
        }
    }
}

// Timestamps are local time with the zone's offset that day, daylight
// saving included, as 12-bit two's complement: west of UTC it is negative.
TEST_F(UdfTest, TimestampsCarryANegativeOffsetWestOfUtc) {
    setenv("TZ", "America/New_York", 1);
    tzset();
    const int64_t january = 1673784000;  // 2023-01-15 12:00:00 UTC, 07:00 EST
    const int64_t july = 1689422400;     // 2023-07-15 12:00:00 UTC, 08:00 EDT
    addFile("\\winter.txt", "w", january);
    addFile("\\summer.txt", "s", july);
    ASSERT_EQ(KoFSCompute(fs_, 0, 0x50 | KO_FS_UDF, nullptr, 0), 0);
    const std::string file = generate();
        const std::string image = readAll(file);
    auto vol = volume();
    struct Want {
        const char* name;
        int offset, hour;
    };
    for (const Want& w : {Want{"winter.txt", -300, 7}, Want{"summer.txt", -240, 8}}) {
        const std::string fe = block(image, child(*vol->root, w.name)->udfBlock);
        // The three timestamps of a file entry, 12 bytes apart. Each begins with the type and
        // offset word, then the year at +2 and the hour at +6.
        for (std::size_t at : {72u, 84u, 96u}) {
            const uint16_t type = le16(fe, at);
            EXPECT_EQ(type >> 12, 1) << w.name;
            // The upper 4 bits are the type, the lower 12 the offset in minutes. Shifting left by
            // 4 drops the type and brings the offset's sign to the top, and shifting back extends
            // it: 0x1ED4 becomes 0xED40, which is -4800, and then -300.
            EXPECT_EQ(int16_t(uint16_t(type << 4)) >> 4, w.offset) << w.name;
            EXPECT_EQ(le16(fe, at + 2), 2023);
            EXPECT_EQ(uint8_t(fe[at + 6]), w.hour) << w.name;
        }
    }
    // The zone is set for this command alone. Read back in UTC, 07:00 at -300 minutes and 08:00 at
    // -240 must both be 12:00 again.
    const Outcome l = shellRun("TZ=UTC 7z l -tudf " + quote(file));
    EXPECT_NE(l.out.find("2023-01-15 12:00:00"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("2023-07-15 12:00:00"), std::string::npos) << l.out;
}

// Labels go into 32-byte fields as 30 narrow or 15 wide characters (never
// half a surrogate pair) and whole into the 128-byte ones.
TEST_F(UdfTest, LabelsAreCutToTheirFields) {
    struct Case {
        // The label as set, then as expected in the 32-byte volume identifier and in the 128-byte
        // logical volume identifier.
        std::string label, vid, lvid;
    };
    // A 32-byte field loses one byte to the compression code and one to the length, which leaves
    // 30. In the third case 14 letters and an emoji need 16 units; a cut at 15 would split the
    // emoji's pair, so it is dropped whole.
    const Case cases[] = {
        {std::string(32, 'A'), std::string(30, 'A'), std::string(32, 'A')},
        {repeat("Ж", 16), repeat("Ж", 15), repeat("Ж", 16)},
        {repeat("Ж", 14) + "😀", repeat("Ж", 14), repeat("Ж", 14) + "😀"},
        {"Ünïcödé Läbel", "Ünïcödé Läbel", "Ünïcödé Läbel"},
    };
    for (const Case& c : cases) {
        KoFSEnd(fs_);
        ASSERT_EQ(KoFSInit(&fs_), 0);
        addFile("\\a.txt", "a");
        label(c.label);
        ASSERT_EQ(KoFSCompute(fs_, 0, 0x50 | KO_FS_UDF, nullptr, 0), 0);
        const std::string file = generate();
        const std::string image = readAll(file);
        const Outcome i = shellRun("udfinfo " + quote(file));
        // The line break in front matters: without it the search for vid= would also be satisfied
        // by the lvid= line.
        EXPECT_NE(i.out.find("\nvid=" + c.vid + "\n"), std::string::npos) << c.label << "\n" << i.out;
        EXPECT_NE(i.out.find("\nlvid=" + c.lvid + "\n"), std::string::npos) << c.label << "\n" << i.out;
        EXPECT_NE(i.out.find("\nfsid=" + c.vid + "\n"), std::string::npos) << c.label << "\n" << i.out;
        // The length byte ends each 32-byte field.
        const std::string pvd = sectorOf(image, 32);
        // The field starts at byte 24 and its last byte is the length: at most 30 bytes of
        // characters and the compression byte.
        EXPECT_LE(uint8_t(pvd[24 + 31]), 31);
    }
}

// The recognition sequence is contiguous from sector 16 whatever ISO parts
// come with UDF: a zero sector there would end it before NSR02.
TEST_F(UdfTest, TheRecognitionSequenceStartsAtSector16ForEveryNamingLevel) {
    struct Case {
        uint32_t flags;
        int vrsBlocks;
        uint8_t sector16Type;
    };
    const Case cases[] = {{0x1000, 4, 255}, {0x1040, 5, 2}, {0x1010, 5, 1}, {0x1050, 6, 1}};
    for (const Case& c : cases) {
        KoFSEnd(fs_);
        ASSERT_EQ(KoFSInit(&fs_), 0);
        addFile("\\a.txt", "level");
        ASSERT_EQ(KoFSCompute(fs_, 0, c.flags, nullptr, 0), 0);
        const std::string file = generate();
        const std::string image = readAll(file);
        EXPECT_EQ(uint8_t(sectorOf(image, 16)[0]), c.sector16Type) << std::hex << c.flags;
        // NSR02 is the last but one of the sequence: with 6 blocks from sector 16 that is sector
        // 20.
        EXPECT_EQ(sectorOf(image, 16 + c.vrsBlocks - 2).substr(1, 5), "NSR02") << std::hex << c.flags;
        const Outcome i = shellRun("udfinfo " + quote(file));
        EXPECT_NE(i.out.find("start=16, blocks=" + std::to_string(c.vrsBlocks) + ", type=VRS\n"), std::string::npos)
            << std::hex << c.flags << "\n" << i.out;
        const stdfs::path x = dir_ / "x";
        stdfs::remove_all(x);
        ASSERT_EQ(shellRun("7z x -y -tudf -o" + quote(x.string()) + " " + quote(file)).exitCode, 0);
        EXPECT_EQ(readAll(x / "a.txt"), "level") << std::hex << c.flags;
    }
}

// Each run gets a new generator over the same layout and a sink with another slot size, from one
// sector up to more than the image holds. The first image is the reference, so the output must not
// depend on how it is cut into pieces.
TEST_F(UdfTest, EveryRunOfALayoutWritesTheSameImage) {
    addFile("\\a.bin", std::string(10000, 'a'));
    addFile("\\b\\c.txt", "c");
    ASSERT_EQ(KoFSCompute(fs_, 0, 0x50 | KO_FS_UDF | KO_FS_MODE2, nullptr, 0), 0);
    std::string first;
    for (uint32_t slot : {1u, 16u, 100000u}) {
        std::unique_ptr<ko::flow::Generator> g;
        ASSERT_EQ(ko::fs::makeGenerator(fs_, &g), 0);
        CheckingSink sink(slot, g->sectorSize());
        EXPECT_EQ(g->run(sink, nullptr, 0), 0);
        EXPECT_TRUE(sink.ok);
        EXPECT_EQ(sink.next, total());
        const std::string image(sink.image.begin(), sink.image.end());
        if (first.empty()) first = image;
        EXPECT_EQ(image, first) << slot;
    }
    // The 2048 data bytes of each Mode 2 sector make a bridge the peers read.
    std::string plain;
    // A sector here has 2336 bytes, with an 8-byte subheader before the 2048 bytes of data.
    // Keeping only the data gives an image with ordinary sectors that 7z and udfinfo can open.
    for (uint32_t s = 0; s < total(); ++s) plain += first.substr(std::size_t(s) * 2336 + 8, 2048);
    writeAll(path("plain.iso"), plain);
    const Outcome t = shellRun("7z t -tudf " + quote(path("plain.iso")));
    EXPECT_NE(t.out.find("Everything is Ok"), std::string::npos) << t.out;
    const Outcome i = shellRun("udfinfo " + quote(path("plain.iso")));
    EXPECT_NE(i.out.find("numdirs=2\n"), std::string::npos) << i.out;
}

}  // namespace
