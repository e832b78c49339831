// The volume table and the tree: handles, insertion, replacement, limits, sorting.
#include "fs_fixture.h"
#include "fs/volume.h"

using namespace fs_test;

namespace {

// Gives the tests two views of the volume behind fs_: a lookup by path and a node count. Both
// fetch the volume again on each call, so they still work after a test has ended fs_ and opened
// another one.
class TreeTest : public FsTest {
protected:
    // Walks down one component at a time. The scan starts at index 1, so the path must begin with
    // a backslash. Names are compared folded: looking up \Case.txt also finds a node now named
    // case.TXT, so a test that cares about spelling has to check name() itself. A missing
    // component makes n null, which ends the loop and becomes the result.
    ko::fs::Node* find(const std::string& path) {
        auto v = ko::fs::volumeFromHandle(fs_);
        ko::fs::Node* n = v->root;
        std::size_t at = 1;
        while (at <= path.size() && n) {
            std::size_t end = path.find('\\', at);
            std::string part = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
            ko::fs::Node* next = nullptr;
            for (ko::fs::Node* c : n->children)
                if (ko::fs::sameFolded(c->name(), part)) next = c;
            n = next;
            if (end == std::string::npos) break;
            at = end + 1;
        }
        return n;
    }
    // Counts the root as well. Comparing the count before and after a refused call shows that no
    // parent folder was left behind by it.
    std::size_t nodes() {
        std::size_t count = 0;
        std::vector<ko::fs::Node*> stack{ko::fs::volumeFromHandle(fs_)->root};
        while (!stack.empty()) {
            ko::fs::Node* n = stack.back();
            stack.pop_back();
            ++count;
            for (ko::fs::Node* c : n->children) stack.push_back(c);
        }
        return count;
    }
};

// A plain TEST that starts and stops the engine itself, because the first two calls must meet a
// stopped one and return 23.
TEST(FsHandles, RangeFreedSlotsAndAStoppedEngine) {
    KoFSHandle h = 0;
    EXPECT_EQ(KoFSInit(&h), 23);
    EXPECT_EQ(KoFSEnd(5001), 23);
    ASSERT_EQ(KoInit(KO_TRANSPORT_ASPI, nullptr), 0);
    std::vector<KoFSHandle> all;
    // Handles come out in slot order, 5001 to 5024, and the 25th request finds the table full and
    // gets 27.
    for (int k = 0; k < 24; ++k) {
        ASSERT_EQ(KoFSInit(&h), 0);
        EXPECT_EQ(h, 5001 + k);
        all.push_back(h);
    }
    EXPECT_EQ(KoFSInit(&h), 27);
    // The first two values lie just outside the range on either side: 5000 is one below the first
    // handle, 5025 one above the last.
    for (int32_t bad : {5000, 5025, 0, -1})
        EXPECT_EQ(KoFSNewDir(bad, "\\a", 0, 0, nullptr), 22) << bad;
    EXPECT_EQ(KoFSEnd(all[3]), 0);
    EXPECT_EQ(KoFSEnd(all[3]), 22);
    EXPECT_EQ(KoFSCompute(all[3], 0, 0x10, nullptr, 0), 22);
    // Slot 3 is the one free slot in a full table, so the next volume must get its number, 5004,
    // again.
    EXPECT_EQ(KoFSInit(&h), 0);
    EXPECT_EQ(h, all[3]);
    EXPECT_EQ(KoTerminate(), 0);
    // The table is empty again after a restart.
    ASSERT_EQ(KoInit(KO_TRANSPORT_ASPI, nullptr), 0);
    EXPECT_EQ(KoFSNewDir(5001, "\\a", 0, 0, nullptr), 22);
    EXPECT_EQ(KoFSInit(&h), 0);
    EXPECT_EQ(h, 5001);
    KoTerminate();
}

TEST_F(TreeTest, DirectoriesAndFilesAreInsertedOnceWithTheirPathsCreated) {
    EXPECT_EQ(KoFSNewDir(fs_, "\\A\\B", 10, 0, nullptr), 0);
    EXPECT_EQ(KoFSNewDir(fs_, "\\A\\B\\", 10, 0, nullptr), 102);
    EXPECT_EQ(KoFSNewDir(fs_, "\\a\\b", 10, 0, nullptr), 102);
    // Neither \X nor \X\Y exists yet. Both are created on the way and take the file's times, 111
    // and 222.
    EXPECT_EQ(KoFSNewFile(fs_, "\\X\\Y\\x.txt", "/nowhere", 111, 222, 0, 5, 0, 0, nullptr), 0);
    ko::fs::Node* x = find("\\X");
    ko::fs::Node* y = find("\\X\\Y");
    ASSERT_TRUE(x && y);
    EXPECT_TRUE(x->isDir() && y->isDir());
    EXPECT_EQ(x->createTime, 111);
    EXPECT_EQ(y->modifyTime, 222);
    // The 10 given to KoFSNewDir does not reach modifyTime, which stays 0.
    EXPECT_EQ(find("\\A\\B")->modifyTime, 0);
}

// The return value cannot tell the outcomes apart: 205 means the path was already there, whether
// the old entry was kept or replaced. Each step therefore looks at the node itself.
TEST_F(TreeTest, ANewerFileReplacesTheOlderOneInPlace) {
    const std::vector<uint8_t> big(150, 0xAB);
    ASSERT_EQ(KoFSNewFile(fs_, "\\Docs\\Read.me", "/s/a", 1, 100, 0, 10, 0, 0, nullptr), 0);
    // Same path apart from case, older: kept.
    EXPECT_EQ(KoFSNewFile(fs_, "\\DOCS\\READ.ME", "/s/b", 1, 50, 0, 20, 0, 0, nullptr), 205);
    EXPECT_EQ(find("\\Docs\\Read.me")->source(), "/s/a");
    // Newer, with a longer name form, source and extra bytes than before.
    const std::string longSource = "/s/" + std::string(3000, 'z');
    // The size comes in two halves, high then low: 1 and 30 make 2^32 + 30. Name, source, size and
    // extra bytes must all change together, while the folder still holds one child.
    EXPECT_EQ(KoFSNewFile(fs_, "\\DOCS\\READ.ME", longSource.c_str(), 2, 200, 1, 30, 0, 150, big.data()), 205);
    ko::fs::Node* n = find("\\Docs\\Read.me");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->name(), "READ.ME");
    EXPECT_EQ(n->source(), longSource);
    EXPECT_EQ(n->size, (1ull << 32) + 30);
    EXPECT_EQ(std::vector<uint8_t>(n->extra().begin(), n->extra().end()), big);
    EXPECT_EQ(n->flags, 0);
    EXPECT_EQ(find("\\Docs")->children.size(), 1u);
    // An imported entry loses its earlier-session address when replaced.
    ASSERT_EQ(KoFSNewFile(fs_, "\\old.bin", "bogus", 1, 1, 0, 4096, 0x80000000u | 500, 0, nullptr), 0);
    EXPECT_TRUE(find("\\old.bin")->imported());
    EXPECT_EQ(KoFSNewFile(fs_, "\\old.bin", "/new", 1, 9, 0, 4096, 0, 0, nullptr), 205);
    EXPECT_FALSE(find("\\old.bin")->imported());
    EXPECT_EQ(find("\\old.bin")->fixedLba, 0u);
    // Two entries of a disc whose names differ only in case: the newer keeps
    // its own recorded address, never none (its source reads nothing).
    ASSERT_EQ(KoFSNewFile(fs_, "\\Case.txt", "bogus", 1, 1, 0, 10, 0x80000000u | 700, 0, nullptr), 0);
    // The replacement is imported too, so the node must end up with 900: neither the old 700 nor
    // the 0 that a replacement from a local file leaves.
    EXPECT_EQ(KoFSNewFile(fs_, "\\case.TXT", "bogus", 1, 5, 0, 12, 0x80000000u | 900, 0, nullptr), 205);
    ko::fs::Node* c = find("\\Case.txt");
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->imported());
    EXPECT_EQ(c->fixedLba, 0x80000000u | 900);
    EXPECT_EQ(c->size, 12u);
}

TEST_F(TreeTest, FilesAndDirectoriesNeverTakeEachOthersPlace) {
    ASSERT_EQ(KoFSNewFile(fs_, "\\f", "/s", 1, 1, 0, 1, 0, 0, nullptr), 0);
    ASSERT_EQ(KoFSNewDir(fs_, "\\d", 1, 0, nullptr), 0);
    // The node count taken here must hold through four refused calls. The files among them carry
    // the newer time 99, which would win against an older file but must not win against a folder.
    const std::size_t before = nodes();
    EXPECT_EQ(KoFSNewFile(fs_, "\\D", "/s", 1, 99, 0, 1, 0, 0, nullptr), 205);   // a file at a folder's path
    EXPECT_EQ(KoFSNewDir(fs_, "\\F", 1, 0, nullptr), 102);                      // a folder at a file's path
    EXPECT_EQ(KoFSNewFile(fs_, "\\f\\g", "/s", 1, 99, 0, 1, 0, 0, nullptr), 205);  // through a file
    EXPECT_EQ(KoFSNewDir(fs_, "\\f\\g\\h", 1, 0, nullptr), 102);
    EXPECT_EQ(nodes(), before);
    EXPECT_TRUE(find("\\d")->isDir());
    EXPECT_FALSE(find("\\f")->isDir());
}

TEST_F(TreeTest, PathsThatNoRecordMayCarryAreRefused) {
    // With the leading backslash this is 512 characters. The accepted path below has 1 + 250 + 1 +
    // 259 = 511, so the two stand on either side of the limit.
    const std::string tooLong = "\\" + std::string(511, 'a');
    const std::string longest = "\\" + std::string(250, 'a') + "\\" + std::string(259, 'b');
    // The last two literals before tooLong hold real control characters: byte 1 in the first, a
    // tab between "tab" and "here" in the second.
    const char* bad[] = {"", "a\\b", "\\", "\\\\", "\\a\\\\b", "\\.", "\\a\\..", "\\a\\.\\b", "\\a\x01z", "\\tab\there",
                         tooLong.c_str()};
    const std::size_t before = nodes();
    for (const char* p : bad) {
        EXPECT_EQ(KoFSNewDir(fs_, p, 0, 0, nullptr), 22) << p;
        EXPECT_EQ(KoFSNewFile(fs_, p, "/s", 0, 0, 0, 1, 0, 0, nullptr), 22) << p;
    }
    EXPECT_EQ(KoFSNewDir(fs_, nullptr, 0, 0, nullptr), 22);
    EXPECT_EQ(KoFSNewFile(fs_, "\\ok", nullptr, 0, 0, 0, 1, 0, 0, nullptr), 22);
    EXPECT_EQ(KoFSNewFile(fs_, "\\ok", "", 0, 0, 0, 1, 0, 0, nullptr), 22);
    // One byte more than the 200 that the extra data may have. The temporary vector lives until
    // the call has returned.
    EXPECT_EQ(KoFSNewFile(fs_, "\\ok", "/s", 0, 0, 0, 1, 0, 201, std::vector<uint8_t>(201).data()), 22);
    EXPECT_EQ(nodes(), before);
    EXPECT_EQ(KoFSNewFile(fs_, longest.c_str(), "/s", 0, 0, 0, 1, 0, 0, nullptr), 0);
    // "..." and names with dots are ordinary names.
    EXPECT_EQ(KoFSNewDir(fs_, "\\...", 0, 0, nullptr), 0);
}

// Folding to upper case decides where the underscore goes: "a_" compares as "A_", and 0x5F sorts
// after the 0x42 of "AB". Folded to lower case it would come before "ab". The tilde (0x7E) and the
// UTF-8 bytes of é follow the letters.
TEST_F(TreeTest, SortingListsEveryChildInUpperCaseByteOrder) {
    const char* names[] = {"b", "A", "ab", "a_", "Z", "aB1", "c", "0", "~x", "y", "aa", "X", "m", "é", "AB"};
    for (const char* n : names) {
        const std::string p = std::string("\\") + n;
        // "AB" meets the existing "ab" and is no newer, so it returns 205 and the sorted list has
        // 14 names for 15 calls.
        EXPECT_EQ(KoFSNewFile(fs_, p.c_str(), "/s", 0, 0, 0, 1, 0, 0, nullptr), std::string(n) == "AB" ? 205 : 0) << n;
    }
    ASSERT_EQ(KoFSSort(fs_), 0);
    std::vector<std::string> got;
    for (ko::fs::Node* c : ko::fs::volumeFromHandle(fs_)->root->children) got.push_back(std::string(c->name()));
    const std::vector<std::string> want = {"0", "A", "aa", "ab", "aB1", "a_", "b", "c", "m", "X", "y", "Z", "~x", "é"};
    EXPECT_EQ(got, want);
}

TEST_F(TreeTest, VolumeStringsAreMeasuredInTheOemCodePage) {
    EXPECT_EQ(KoFSSetStrings(fs_, std::string(32, 'v').c_str(), "pub", nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr),
              0);
    // 32 characters of two UTF-8 bytes each are 32 OEM bytes.
    std::string cyr;
    for (int k = 0; k < 32; ++k) cyr += "ж";
    EXPECT_EQ(KoFSSetStrings(fs_, cyr.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
              0);
    // The strings are stored in argument order up to the first one that is too long. The label
    // "ok" is kept, the 129-byte publisher is refused and leaves "pub" in place, and "kept?" is
    // not reached, so its field is still 128 spaces.
    EXPECT_EQ(KoFSSetStrings(fs_, "ok", std::string(129, 'p').c_str(), "kept?", nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr),
              22);
    auto v = ko::fs::volumeFromHandle(fs_);
    EXPECT_EQ(v->volumeId, "ok");  // stored before the too-long publisher
    EXPECT_EQ(v->strings[0], "pub");
    EXPECT_EQ(v->strings[1], std::string(128, ' '));
    EXPECT_EQ(KoFSSetStrings(fs_, std::string(33, 'v').c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr),
              22);
    EXPECT_EQ(v->volumeId, "ok");
}

// Each half exceeds one limit while staying far from the other: first one folder with 65536 files,
// then many folders with at most 300 children each.
TEST_F(TreeTest, LimitsOfTheFormatsFailTheComputationInsteadOfWrapping) {
    // 65536 children of one folder, then 65536 folders in all.
    for (uint32_t k = 0; k < 65536; ++k) {
        const std::string p = "\\big\\f" + std::to_string(k);
        ASSERT_EQ(KoFSNewFile(fs_, p.c_str(), "/s", 0, 0, 0, 0, 0, 0, nullptr), 0);
    }
    EXPECT_EQ(KoFSCompute(fs_, 0, 0x50, nullptr, 0), KO_FS_TREE_TOO_LARGE);
    KoFSEnd(fs_);
    ASSERT_EQ(KoFSInit(&fs_), 0);
    // Dividing by 300 spreads the leaves over d0 to d218, since 65534 / 300 is 218. The total is
    // 65535 + 219 + 1 = 65755 folders.
    for (uint32_t k = 0; k < 65535; ++k) {
        const std::string p = "\\d" + std::to_string(k / 300) + "\\" + std::to_string(k);
        ASSERT_EQ(KoFSNewDir(fs_, p.c_str(), 0, 0, nullptr), 0);
    }
    // 65535 + 219 folders of the first level + the root.
    EXPECT_EQ(KoFSCompute(fs_, 0, 0x10, nullptr, 0), KO_FS_TREE_TOO_LARGE);
}

// A living generator holds the volume: ending, changing or recomputing it returns 29 until g is
// reset. Without a computed layout there is no generator at all, hence the 23 first.
TEST_F(TreeTest, AVolumeStreamedByAnInputCannotBeEndedOrChanged) {
    addFile("\\a.txt", "a");
    std::unique_ptr<ko::flow::Generator> g;
    EXPECT_EQ(ko::fs::makeGenerator(fs_, &g), 23);  // not computed
    ASSERT_EQ(KoFSCompute(fs_, 0, 0x10, nullptr, 0), 0);
    ASSERT_EQ(ko::fs::makeGenerator(fs_, &g), 0);
    EXPECT_EQ(KoFSEnd(fs_), 29);
    EXPECT_EQ(KoFSNewDir(fs_, "\\late", 0, 0, nullptr), 29);
    EXPECT_EQ(KoFSCompute(fs_, 0, 0x10, nullptr, 0), 29);
    g.reset();
    EXPECT_EQ(KoFSNewDir(fs_, "\\late", 0, 0, nullptr), 0);
    EXPECT_EQ(KoFSEnd(fs_), 0);
    // The volume is already ended, so the fixture's member must not keep its handle.
    fs_ = 0;
}

// The expected text relies on the fixture holding handle 5001, which makes h 5002, or x138A.
// KoFSCompute prints the same handle in decimal. The two size halves 1 and 2 appear as one number
// of 16 hex digits.
TEST_F(TreeTest, TracesNameTheCallsWithTheirArguments) {
    const std::string log = path("trace.log");
    KoSetTrace(KO_TRACE_ON, log.c_str());
    KoFSHandle h = 0;
    ASSERT_EQ(KoFSInit(&h), 0);
    KoFSNewFileEx(h, "\\a.txt", "/src/a", 0x10, 0x20, 1, 2, 0, 0, nullptr, 0x100);
    KoFSCompute(h, 0, 0x50, nullptr, 0);
    KoFSEnd(h);
    KoSetTrace(KO_TRACE_OFF, nullptr);
    const std::string text = readAll(log);
    EXPECT_NE(text.find("= KoFSInit ( *x138A ) \r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("= KoFSNewFileEx ( x138A, \\a.txt, /src/a, 10, 20, 0000000100000002, 0, 0, ..., 100 ) \r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("= KoFSCompute ( 5002, 0, x50 ) \r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("= KoFSEnd ( x138A ) \r\n"), std::string::npos) << text;
}

}  // namespace
