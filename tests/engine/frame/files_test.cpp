/*
 * Checks the file, event, folder walk and pump calls on a running engine, and the text, time and
 * arithmetic helpers without one. File and event handles are numbers counted up from 1001 and 201,
 * each kind backed by a table of 32 slots, so several tests fill a table, free a slot and look at
 * what comes next. The walk tests build a small tree and gather what the callback is told into a
 * Walk, which they then compare. The lock tests let a second thread hold a table lock while the
 * calls under test run into their wait limit.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <thread>
#include <map>
#include <vector>

#include "frame/system.h"
#include "frame_fixture.h"

namespace {

using frame_test::readAll;
using frame_test::writeAll;
namespace fs = std::filesystem;

using FilesTest = frame_test::StartedEngine;

// Bit 4 asks for creation and counts only together with bit 2: modes 4 and 5 are refused with 22,
// while 6 creates a missing file. A missing file or parent folder gives 202, and a folder given as
// the file gives 210.
TEST_F(FilesTest, OpenModes) {
    std::string existing = path("e.bin");
    writeAll(existing, "keep me");
    int32_t h = 0;
    struct Case {
        std::string file;
        uint32_t mode;
        int32_t result;
    } cases[] = {
        {existing, 5, 22},         {existing, 0, 22},          {existing, 4, 22},
        {existing, 8 | 1, 22},     {path("missing"), 1, 202},  {path("missing"), 2, 202},
        {path("no/dir/f"), 6, 202}, {dir_.string(), 1, 210},   {dir_.string(), 2, 210},
        {"", 1, 22},
    };
    for (const Case& c : cases) EXPECT_EQ(KoOpenFile(c.file.c_str(), c.mode, &h), c.result) << c.file << " " << c.mode;
    EXPECT_FALSE(fs::exists(path("missing")));
    EXPECT_EQ(KoOpenFile(existing.c_str(), 1, nullptr), 22);
    // Create when missing never truncates what exists.
    ASSERT_EQ(KoOpenFile(existing.c_str(), 6, &h), 0);
    EXPECT_EQ(KoCloseFile(h), 0);
    EXPECT_EQ(readAll(existing), "keep me");
    ASSERT_EQ(KoOpenFile(path("new").c_str(), 6, &h), 0);
    EXPECT_EQ(KoCloseFile(h), 0);
    EXPECT_TRUE(fs::exists(path("new")));
}

TEST_F(FilesTest, TheThirtyThirdOpenIsRefusedAndLeavesNothing) {
    std::vector<int32_t> handles;
    for (int i = 0; i < 32; ++i) {
        int32_t h = 0;
        ASSERT_EQ(KoOpenFile(path("f" + std::to_string(i)).c_str(), 6, &h), 0);
        // A handle is 1001 plus its slot, so the full table ends at 1032. That is why 1000 and
        // 1033 serve as bad handles at the end.
        EXPECT_EQ(h, 1001 + i);
        handles.push_back(h);
    }
    int32_t h = 0;
    EXPECT_EQ(KoOpenFile(path("extra").c_str(), 6, &h), 201);
    // The slot has to be found before the file is created, or the refused call would leave an
    // empty file behind.
    EXPECT_FALSE(fs::exists(path("extra")));
    // Profile operations share the table.
    EXPECT_EQ(KoProfileAppend(path("p").c_str(), "A", "1"), 201);
    EXPECT_FALSE(fs::exists(path("p"))) << "a full table creates nothing";
    EXPECT_EQ(KoCloseFile(handles[5]), 0);
    EXPECT_EQ(KoCloseFile(handles[5]), 22);
    ASSERT_EQ(KoOpenFile(path("extra").c_str(), 6, &h), 0);
    // Slot 5 is the only free one, so the new handle is 1006 again. The loop below therefore
    // closes "extra" too, through the old number.
    EXPECT_EQ(h, handles[5]) << "a freed slot is used again";
    for (int32_t x : handles) KoCloseFile(x);
    for (int32_t bad : {0, 1000, 1033, -1}) EXPECT_EQ(KoCloseFile(bad), 22);
}

TEST_F(FilesTest, SeekReadAndWrite) {
    int32_t h = 0;
    ASSERT_EQ(KoOpenFile(path("rw").c_str(), 7, &h), 0);
    uint32_t n = 0;
    ASSERT_EQ(KoWriteFile(h, "hello world", 11, &n), 0);
    EXPECT_EQ(n, 11u);
    int32_t high = 0;
    uint32_t low = 6;
    ASSERT_EQ(KoSeekFile(h, KO_SEEK_START, &high, &low), 0);
    EXPECT_EQ(low, 6u);
    char buf[16] = {};
    // Sixteen bytes are asked for and five are left after offset 6. A short read still succeeds,
    // and only the count tells how much arrived.
    ASSERT_EQ(KoReadFile(h, buf, 16, &n), 0);
    EXPECT_EQ(n, 5u);
    EXPECT_STREQ(buf, "world");
    high = 0;
    low = 0;
    ASSERT_EQ(KoSeekFile(h, KO_SEEK_END, &high, &low), 0);
    EXPECT_EQ(low, 11u);
    high = -1;
    low = uint32_t(-5);  // -5 as a 64-bit pair
    ASSERT_EQ(KoSeekFile(h, KO_SEEK_CURRENT, &high, &low), 0);
    EXPECT_EQ(low, 6u);
    EXPECT_EQ(high, 0);
    low = uint32_t(-2);  // without the high word: a signed 32-bit distance
    // From 6 the distance -2 leads to 4. Read as unsigned, the same bits would mean 4294967294
    // bytes forward.
    ASSERT_EQ(KoSeekFile(h, KO_SEEK_CURRENT, nullptr, &low), 0);
    EXPECT_EQ(low, 4u);
    high = 1;
    low = 16;  // beyond 4 GiB
    // The pair means 1 * 4294967296 + 16. The file has 11 bytes, so a position past its end is
    // accepted.
    ASSERT_EQ(KoSeekFile(h, KO_SEEK_START, &high, &low), 0);
    EXPECT_EQ(high, 1);
    EXPECT_EQ(low, 16u);
    high = -1;
    low = 0;
    EXPECT_EQ(KoSeekFile(h, KO_SEEK_START, &high, &low), 22) << "before the start";
    EXPECT_EQ(KoSeekFile(h, 0, &high, &low), 22);
    EXPECT_EQ(KoSeekFile(h, 4, &high, &low), 22);
    EXPECT_EQ(KoSeekFile(h, KO_SEEK_START, &high, nullptr), 22);
    // A null buffer is allowed as long as no bytes are asked for.
    EXPECT_EQ(KoReadFile(h, nullptr, 0, &n), 0);
    EXPECT_EQ(KoReadFile(h, nullptr, 1, &n), 22);
    EXPECT_EQ(KoCloseFile(h), 0);
    EXPECT_EQ(KoReadFile(h, buf, 1, &n), 22) << "a closed handle";

    ASSERT_EQ(KoOpenFile(path("rw").c_str(), KO_FILE_WRITE, &h), 0);
    // An open handle without the needed access answers 203, which keeps it apart from the 22 of a
    // closed handle.
    EXPECT_EQ(KoReadFile(h, buf, 1, &n), 203);
    EXPECT_EQ(KoCloseFile(h), 0);
    ASSERT_EQ(KoOpenFile(path("rw").c_str(), KO_FILE_READ, &h), 0);
    EXPECT_EQ(KoWriteFile(h, buf, 1, &n), 203);
    EXPECT_EQ(KoCloseFile(h), 0);
}

TEST_F(FilesTest, ProbeAndDelete) {
    writeAll(path("empty"), "");
    writeAll(path("one"), "x");
    writeAll(path("data"), std::string(100000, 'd'));
    // One byte is enough to pass, and only an empty file gets 208. A path that goes on below a
    // plain file counts as missing, not as a different error.
    struct Case {
        std::string file;
        int32_t result;
    } cases[] = {
        {path("empty"), 208}, {path("one"), 0}, {path("data"), 0}, {dir_.string(), 210}, {path("missing"), 202},
        {path("one/below"), 202}, {"", 22},
    };
    for (const Case& c : cases) EXPECT_EQ(KoProbeFile(c.file.c_str()), c.result) << c.file;
    // The probe closes its file every time.
    for (int i = 0; i < 40; ++i) ASSERT_EQ(KoProbeFile(path("data").c_str()), 0);

    EXPECT_EQ(KoDeleteFile(path("one").c_str()), 0);
    EXPECT_FALSE(fs::exists(path("one")));
    EXPECT_EQ(KoDeleteFile(path("one").c_str()), 202);
    EXPECT_EQ(KoDeleteFile(dir_.string().c_str()), 210);
}

struct Seen {
    std::string path;
    int32_t folder;
    uint64_t size;
    int64_t written;
    uint32_t attributes;
    uint32_t mode;
};

struct Walk {
    std::vector<Seen> seen;
    std::size_t stopAfter = SIZE_MAX;
};

// Joins the two size halves, so high 1 and low 16 become 4294967312. The entry is stored before
// the limit is tested, so a walk with stopAfter 1 still holds one entry. Returning 1 goes on and 0
// stops the walk.
int32_t collect(void* ctx, const char* p, int64_t, int64_t written, uint32_t high, uint32_t low, int32_t folder,
                const KoFindData* fd) {
    auto* w = static_cast<Walk*>(ctx);
    w->seen.push_back({p, folder, (uint64_t(high) << 32) | low, written, fd->attributes, fd->mode});
    return w->seen.size() < w->stopAfter ? 1 : 0;
}

class WalkTest : public frame_test::StartedEngine {
protected:
    void SetUp() override {
        // The base set-up comes first because the tree is built below its dir_.
        StartedEngine::SetUp();
        fs::create_directories(dir_ / "a/sub");
        writeAll(dir_ / "a/x.txt", "12345");
        writeAll(dir_ / "a/sub/y.txt", "");
        writeAll(dir_ / "b.txt", "1");
        writeAll(dir_ / ".hidden", "");
        // A walker that entered linked folders would go round here without end.
        fs::create_directory_symlink(dir_, dir_ / "a/sub/up");  // a loop back to the top
        timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
        // Set after the file is written, since writing would replace the time that the listing
        // test expects.
        utimensat(AT_FDCWD, (dir_ / "b.txt").c_str(), times, 0);
    }
    std::vector<std::string> paths(const Walk& w) {
        std::vector<std::string> r;
        std::string base = dir_.string();
        // A path that does not begin with the test folder is kept whole, so a wrong prefix shows
        // up in the comparison.
        for (const Seen& s : w.seen) r.push_back(s.path.rfind(base, 0) == 0 ? s.path.substr(base.size()) : s.path);
        return r;
    }
};

TEST_F(WalkTest, RecursiveListingReportsEachFolderBeforeItsContents) {
    Walk w;
    ASSERT_EQ(KoWalkFolder((dir_.string() + "/*").c_str(), 1, &w, collect), 0);
    // Names come sorted within their folder, and folders end in a slash. The link "up" is reported
    // as a folder but nothing below it appears. The checks below index this order: 1 is "/a/", 5
    // is "/a/x.txt" and 6 is "/b.txt".
    std::vector<std::string> expected = {"/.hidden", "/a/", "/a/sub/", "/a/sub/up/", "/a/sub/y.txt", "/a/x.txt", "/b.txt"};
    EXPECT_EQ(paths(w), expected);
    for (const Seen& s : w.seen) {
        bool folder = s.path.back() == '/';
        EXPECT_EQ(s.folder, folder ? 1 : 0) << s.path;
        EXPECT_EQ((s.attributes & KO_FILE_ATTRIBUTE_DIRECTORY) != 0, folder);
    }
    EXPECT_EQ(w.seen[5].size, 5u);
    EXPECT_EQ(w.seen[1].size, 0u) << "folders report size 0";
    EXPECT_EQ(w.seen[6].written, 1000000000);
    EXPECT_NE(w.seen[0].attributes & KO_FILE_ATTRIBUTE_HIDDEN, 0u);
    EXPECT_EQ(w.seen[6].attributes & KO_FILE_ATTRIBUTE_HIDDEN, 0u);
}

TEST_F(WalkTest, FlatListingSingleEntriesPatternsAndStops) {
    Walk flat;
    ASSERT_EQ(KoWalkFolder((dir_.string() + "/*").c_str(), 0, &flat, collect), 0);
    EXPECT_EQ(paths(flat), (std::vector<std::string>{"/.hidden", "/a/", "/b.txt"}));

    Walk one;
    ASSERT_EQ(KoWalkFolder((dir_.string() + "/a/").c_str(), 1, &one, collect), 0);
    ASSERT_EQ(one.seen.size(), 1u) << "without a wildcard only the entry itself";
    // The trailing slash of the request is dropped, and the contents stay out even though
    // recursion is on.
    EXPECT_EQ(one.seen[0].path, dir_.string() + "/a");
    EXPECT_EQ(one.seen[0].folder, 1);

    Walk txt;
    ASSERT_EQ(KoWalkFolder((dir_.string() + "/a/*.txt").c_str(), 1, &txt, collect), 0);
    // "/a/sub/y.txt" is absent although the walk is recursive: the folder "sub" does not match
    // "*.txt", so it is neither reported nor entered.
    EXPECT_EQ(paths(txt), (std::vector<std::string>{"/a/x.txt"}));

    Walk stop;
    stop.stopAfter = 1;
    EXPECT_EQ(KoWalkFolder((dir_.string() + "/*").c_str(), 1, &stop, collect), 28);
    EXPECT_EQ(stop.seen.size(), 1u);
    Walk deepStop;
    // The fourth entry is "/a/sub/up/", two folders below the start, so the stop has to pass out
    // through every level.
    deepStop.stopAfter = 4;
    EXPECT_EQ(KoWalkFolder((dir_.string() + "/*").c_str(), 1, &deepStop, collect), 28) << "a stop deep down ends it all";
    EXPECT_EQ(deepStop.seen.size(), 4u);

    Walk none;
    // A missing folder, a missing entry and a pattern without a match all give 202. They share one
    // Walk, so a stray callback from any of them would leave an entry in it.
    EXPECT_EQ(KoWalkFolder(path("missing/*").c_str(), 1, &none, collect), 202);
    EXPECT_EQ(KoWalkFolder(path("missing").c_str(), 1, &none, collect), 202);
    EXPECT_EQ(KoWalkFolder((dir_.string() + "/*.none").c_str(), 1, &none, collect), 202);
    EXPECT_TRUE(none.seen.empty());
    fs::create_directory(dir_ / "void");
    EXPECT_EQ(KoWalkFolder(path("void/*").c_str(), 1, &none, collect), 0) << "an empty folder is no missing folder";
    EXPECT_EQ(KoWalkFolder(path("void/*").c_str(), 1, &none, nullptr), 22);
}

// The iterator's own descriptor is counted too, but equally in both calls, so the counts can be
// compared.
int openDescriptors() { return int(std::distance(fs::directory_iterator("/proc/self/fd"), {})); }

// Deeper than the walker keeps folders open for: the entries down there are
// looked at by their full path, with the same facts, and no descriptor stays.
TEST_F(WalkTest, DeepTreesAndDanglingLinksKeepTheirFacts) {
    fs::path deep = dir_ / "deep";
    std::string rel = "/deep/";
    for (int i = 0; i < 80; ++i) {
        deep /= "d";
        rel += "d/";
    }
    fs::create_directories(deep);
    writeAll(deep / "f.bin", std::string(4097, 'x'));
    fs::create_symlink(deep / "gone", deep / "link");
    const int before = openDescriptors();
    Walk w;
    ASSERT_EQ(KoWalkFolder(path("deep/*").c_str(), 1, &w, collect), 0);
    EXPECT_EQ(openDescriptors(), before);
    std::map<std::string, Seen> byPath;
    // "deep" itself is not reported because the pattern asks for what lies in it, which leaves 80
    // + 2 entries.
    for (const Seen& s : w.seen) byPath[s.path.substr(dir_.string().size())] = s;
    EXPECT_EQ(byPath.size(), 82u) << "80 folders, the file and the link";
    // The presence check must come first, since operator[] on the map would quietly add an empty
    // entry.
    ASSERT_TRUE(byPath.count(rel + "f.bin"));
    EXPECT_EQ(byPath[rel + "f.bin"].size, 4097u);
    EXPECT_TRUE(S_ISREG(byPath[rel + "f.bin"].mode));
    ASSERT_TRUE(byPath.count(rel + "link"));
    EXPECT_TRUE(S_ISLNK(byPath[rel + "link"].mode)) << "a dangling link is reported as the link";
    EXPECT_EQ(byPath[rel + "link"].folder, 0);
    EXPECT_EQ(byPath[rel].folder, 1);
}

using EventTest = frame_test::StartedEngine;

TEST_F(EventTest, ManualResetEventsAndTheirTable) {
    int32_t e = 0;
    ASSERT_EQ(KoCreateEvent(&e), 0);
    EXPECT_EQ(e, 201);
    EXPECT_EQ(KoWaitEvent(e, 20), KO_WAIT_TIMEOUT);
    EXPECT_EQ(KoSetEvent(e, 1), 0);
    EXPECT_EQ(KoWaitEvent(e, 10000), 0);
    EXPECT_EQ(KoWaitEvent(e, 0), 0) << "stays set";
    EXPECT_EQ(KoSetEvent(e, 0), 0);
    EXPECT_EQ(KoWaitEvent(e, 0), KO_WAIT_TIMEOUT);
    std::thread t([e] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        KoSetEvent(e, 1);
    });
    // The event was reset above, so only the thread's KoSetEvent can end this wait with 0.
    EXPECT_EQ(KoWaitEvent(e, 10000), 0);
    t.join();

    std::vector<int32_t> all{e};
    for (int i = 1; i < 32; ++i) {
        int32_t h = 0;
        ASSERT_EQ(KoCreateEvent(&h), 0);
        EXPECT_EQ(h, 201 + i);
        all.push_back(h);
    }
    int32_t h = 0;
    EXPECT_EQ(KoCreateEvent(&h), 27);
    EXPECT_EQ(KoCreateEvent(nullptr), 22);
    for (int32_t x : all) EXPECT_EQ(KoCloseEvent(x), 0);
    // The first is a handle closed just now; 200 and 233 lie on either side of the valid 201 to
    // 232.
    for (int32_t bad : {e, 200, 233, 0}) {
        EXPECT_EQ(KoSetEvent(bad, 1), 22);
        EXPECT_EQ(KoWaitEvent(bad, 0), 22);
        EXPECT_EQ(KoCloseEvent(bad), 22);
    }
}

TEST_F(EventTest, ClosingWhileAnotherThreadWaitsIsSafe) {
    // The waiter has to be inside KoWaitEvent when the event closes. A loaded
    // machine may start the thread only after the close, and then the wait
    // rightly reports a stale handle; that round says nothing, so run another.
    std::atomic<int32_t> r{-1};
    for (int round = 0; round < 20; ++round) {
        int32_t e = 0;
        ASSERT_EQ(KoCreateEvent(&e), 0);
        r = -1;
        std::thread t([&r, e] { r = KoWaitEvent(e, 1000); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The close does not cut the wait short with an error. A waiter already inside runs out
        // its 1000 ms and reports a timeout.
        EXPECT_EQ(KoCloseEvent(e), 0);
        t.join();
        if (r != 22) break;
    }
    // If all 20 rounds closed too early, r is still 22 and the test fails here.
    EXPECT_EQ(r, KO_WAIT_TIMEOUT);
}

TEST(SystemText, ConversionsForTheFileSystemBuilder) {
    using namespace ko::frame;
    uint8_t be[16] = {};
    // The result counts UTF-16 units, not bytes: the three-byte euro sign becomes the single unit
    // 20 AC, so three units fill six bytes.
    EXPECT_EQ(ansiToUtf16BE("AB\xE2\x82\xAC", be), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(be), 6), std::string("\x00\x41\x00\x42\x20\xAC", 6));
    uint8_t small[5] = {};
    EXPECT_EQ(ansiToUtf16BE("ABCDEF", small), 2u) << "at most bytes / 2 characters";
    uint8_t pair[4] = {};
    // "A" takes two of the four bytes. The next character needs a surrogate pair of four bytes, so
    // it is left out whole.
    EXPECT_EQ(ansiToUtf16BE("A\xF0\x9F\x8E\xB5", std::span<uint8_t>(pair, 4)), 1u) << "never half a pair";

    char out[256];
    EXPECT_EQ(utf16BEToAnsi(std::span<const uint8_t>(be, 6), out), 5u);
    EXPECT_STREQ(out, "AB\xE2\x82\xAC");
    const uint8_t lone[] = {0xDC, 0x00, 0x00, 0x41};
    utf16BEToAnsi(lone, out);
    // A low surrogate without its partner becomes U+FFFD. The literal is split because "A" would
    // otherwise be read as another hex digit of the escape.
    EXPECT_STREQ(out, "\xEF\xBF\xBD" "A");
    std::vector<uint8_t> many(600, 0);
    for (std::size_t i = 1; i < many.size(); i += 2) many[i] = 'z';
    // The input holds 300 characters in 600 bytes; reading stops after 300 bytes, which makes 150.
    EXPECT_EQ(utf16BEToAnsi(many, out), 150u) << "at most 300 bytes are read";
    char tiny[4];
    // Four bytes hold "AB", the terminator and one spare byte, too little for the three bytes of
    // the euro sign.
    EXPECT_EQ(utf16BEToAnsi(std::span<const uint8_t>(be, 6), tiny), 2u) << "cut before a whole character";

    char oem[32];
    std::size_t n = ansiToOem("\xC3\xA9t\xC3\xA9\xE2\x82\xAC", oem);
    // The accented letter has a one-byte form, 0x82, while the euro sign has none and turns into a
    // question mark.
    EXPECT_EQ(std::string(oem, n), "\x82t\x82?");
    n = ansiToOemIdentifier("read me-\xC3\xA9.txt", oem);
    // Letters are raised to upper case, and the space and the dot stay. The hyphen and the
    // accented letter each become one 0x1E.
    EXPECT_EQ(std::string(oem, n), "READ ME\x1E\x1E.TXT");
    char16_t u16[600];
    // The limit is 512 units even though the buffer has room for 600.
    EXPECT_EQ(ansiToUtf16(std::string(700, 'a'), u16), 512u);
    EXPECT_EQ(ansiToUtf16("a\xFF" "b", u16), 3u);
    EXPECT_EQ(u16[1], u'\xFFFD');

    // Well-formed or not: the replacement character itself is text, a stray
    // or overlong byte, a surrogate or a cut sequence is not.
    const struct {
        const char* text;
        bool valid;
    } utf8[] = {{"", true},          {"plain", true},        {"\xC3\xA9t\xC3\xA9", true}, {"\xEF\xBF\xBD", true},
                {"\xF0\x9F\x8E\xB5", true}, {"\xE9t\xE9", false},    {"\xC0\xAF", false},     {"\xED\xA0\x80", false},
                {"\xF4\x90\x80\x80", false}, {"ab\xE2\x82", false}};
    for (const auto& c : utf8) EXPECT_EQ(validUtf8(c.text), c.valid) << c.text;
}

TEST(SystemText, TimeTextAndArithmetic) {
    using namespace ko::frame;
    // The suffix is the offset in quarter hours: 3600 / 900 gives +04 and -19800 / 900 gives -22.
    // The offset only labels the text and does not shift the clock time.
    EXPECT_EQ(timeText(0, 3600), "1970-01-01 00:00:00:000 +04");
    EXPECT_EQ(timeText(951782400 + 86399, -19800), "2000-02-29 23:59:59:000 -22");
    char now[32];
    currentTimeText(now, sizeof now);
    EXPECT_EQ(std::strlen(now), 27u);
    uint32_t high = 0, low = 0xFFFFFFFF;
    // 0xFFFFFFFF + 2 is 0x100000001, so the carry goes into the high word. The subtraction below
    // borrows it back.
    add64(high, low, 2);
    EXPECT_EQ(high, 1u);
    EXPECT_EQ(low, 1u);
    sub64(high, low, 2);
    EXPECT_EQ(high, 0u);
    EXPECT_EQ(low, 0xFFFFFFFFu);
    EXPECT_EQ(divRoundUp(4097, 2048), 3u);
    EXPECT_EQ(divRoundUp(4096, 2048), 2u);
    // A zero divisor gives 0 instead of a division fault.
    EXPECT_EQ(divRoundUp(5, 0), 0u);
    // The lowest bit of the high word must move down into the low word, and the odd remainder is
    // dropped.
    EXPECT_EQ(half64(0x100000001ull), 0x80000000ull);
    // The product needs about 72 bits, so a 64-bit intermediate would lose its top.
    EXPECT_EQ(mulDiv(0xFFFFFFFFFFull, 0xFFFFFFFF, 0xFFFFFFFF), 0xFFFFFFFFFFull) << "no overflow of the product";
}

}  // namespace

#include <miru/platform/sync.h>

#include "frame/engine.h"

namespace {

// Holds a table lock on another thread; the locks are this process's own
// (MIRU_LOCK_SCOPE), so other test processes are not held up.
class HeldLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The scope has to be set before startEngine, because the start makes the named locks.
        setenv("MIRU_LOCK_SCOPE", ("held-" + std::to_string(getpid())).c_str(), 1);
        dir_ = frame_test::makeTempDir();
        ASSERT_EQ(frame_test::startEngine(), 0);
    }
    void TearDown() override {
        KoTerminate();
        fs::remove_all(dir_);
        // The names are removed after the engine has stopped and while MIRU_LOCK_SCOPE is still
        // set, so the removal concerns this test's own locks.
        for (const char* n : {"Ko pdp Mutex", "Ko clo Mutex", "Ko hf Mutex", "Ko he Mutex"})
            miru::platform::NamedMutex::remove(n);
        unsetenv("MIRU_LOCK_SCOPE");
    }
    // Runs fn while another thread holds the lock.
    template <typename Fn>
    void whileHeld(miru::platform::NamedMutex* m, Fn fn) {
        // "taken" keeps fn from running before the lock is really held, and "done" keeps the
        // holder from letting go too early. The holder waits at most 30 seconds, so fn has to
        // finish within that time for its results to mean anything.
        miru::platform::Event taken, done;
        std::thread holder([&] {
            ASSERT_TRUE(m->lock(1000));
            taken.set();
            done.wait(30000);
            m->unlock();
        });
        ASSERT_TRUE(taken.wait(10000));
        fn();
        done.set();
        holder.join();
    }
    fs::path dir_;
};

TEST_F(HeldLockTest, TableOperationsGiveUpAfterTheWaitLimit) {
    std::string p = (dir_ / "f").string();
    int32_t file = 0, event = 0;
    ASSERT_EQ(KoOpenFile(p.c_str(), 6, &file), 0);
    ASSERT_EQ(KoCreateEvent(&event), 0);
    whileHeld(ko::frame::hfMutex(), [&] {
        int32_t h = 0;
        EXPECT_EQ(KoOpenFile(p.c_str(), 6, &h), 21);
        EXPECT_EQ(KoProfileAppend(p.c_str(), "A", "1"), 21);
        EXPECT_EQ(KoCloseFile(file), 21);  // closed all the same
        // 22 instead of 21 shows that the first close gave up the handle although it reported the
        // lock timeout. A stale handle is refused even while the lock is held.
        EXPECT_EQ(KoCloseFile(file), 22);
    });
    whileHeld(ko::frame::heMutex(), [&] {
        int32_t h = 0;
        EXPECT_EQ(KoCreateEvent(&h), 21);
        EXPECT_EQ(KoSetEvent(event, 1), 0) << "using a handle takes no table lock";
        EXPECT_EQ(KoCloseEvent(event), 21);
        // Events behave as files do: the close that timed out has still ended the handle.
        EXPECT_EQ(KoSetEvent(event, 1), 22);
    });
    int32_t h = 0;
    EXPECT_EQ(KoOpenFile(p.c_str(), 6, &h), 0);
    EXPECT_EQ(KoCloseFile(h), 0);
}

// A pump registered on a thread runs on that thread during its waits, ends a
// wait as soon as it asks to, and is never seen by another thread's waits.
struct PumpLog {
    std::atomic<int> calls{0};
    int stopAfter = 0;  // 0: never ask to stop
    pid_t thread = 0;
    bool otherThread = false;
};

int32_t countingPump(void* context) {
    auto* log = static_cast<PumpLog*>(context);
    if (gettid() != log->thread) log->otherThread = true;
    int n = ++log->calls;
    // The count includes the current call. With stopAfter 3, the first two calls return 0 and the
    // third returns 1, which ends the wait.
    return log->stopAfter != 0 && n >= log->stopAfter;
}

TEST_F(FilesTest, PumpWaitCallsTheThreadsPumpAndEndsWhenItSaysSo) {
    EXPECT_EQ(KoRegisterPumpCallBack(nullptr, nullptr), 22);
    PumpLog log;
    log.thread = gettid();
    log.stopAfter = 3;
    ASSERT_EQ(KoRegisterPumpCallBack(countingPump, &log), 0);
    // Far longer than the test may take: only the pump's answer ends the wait.
    KoPumpWait(600000);
    EXPECT_EQ(log.calls.load(), 3) << "called until it asked to stop, then not again";
    EXPECT_FALSE(log.otherThread);

    // A pump that never stops the wait is still called while the time runs.
    log.calls = 0;
    log.stopAfter = 0;
    KoPumpWait(200);
    EXPECT_GE(log.calls.load(), 2) << "called at the start and again before the time is up";

    // Another thread's wait is a plain wait.
    log.calls = 0;
    std::thread([] { KoPumpWait(20); }).join();
    EXPECT_EQ(log.calls.load(), 0);

    // The registration holds the address of the local log, so it has to end before this function
    // returns.
    ASSERT_EQ(KoUnregisterPumpCallBack(), 0);
    KoPumpWait(20);
    EXPECT_EQ(log.calls.load(), 0);
}

}  // namespace
