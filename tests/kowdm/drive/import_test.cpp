// Media coming in and going out where the input is hostile or the service dies
// halfway: CUE sheets that make no sense, named files that are not files, texts
// that are not UTF-8, inserts that fail, links planted where an export goes, and
// what an interrupted insert or export leaves behind.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "medium.h"
#include "rig.h"

namespace kowdm::test {
namespace {

namespace fs = std::filesystem;

std::string slurpText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBin(const std::string& path, int sectors, uint8_t seed) {
    std::ofstream bin(path, std::ios::binary);
    for (int i = 0; i < sectors * 2352; ++i) bin.put(static_cast<char>(i % 251 + seed));
}

TEST(CueImport, NonsenseIsRefusedWithItsLineNumber) {
    Rig rig;
    rig.insert("blank:cd-r");
    writeBin(rig.dir() + "/a.bin", 3000, 0);
    struct Case {
        const char* what;
        const char* body;  // after the FILE line (line 1)
        const char* line;
    };
    const Case cases[] = {
        {"index 00 after index 01", "  TRACK 01 AUDIO\n    INDEX 01 00:00:10\n    INDEX 00 00:00:20\n", "line 4"},
        {"minutes that overflow", "  TRACK 01 AUDIO\n    INDEX 01 1000000:00:00\n", "line 3"},
        {"sixty seconds", "  TRACK 01 AUDIO\n    INDEX 01 00:60:00\n", "line 3"},
        {"seventy-five frames", "  TRACK 01 AUDIO\n    INDEX 01 00:00:75\n", "line 3"},
        {"negative seconds", "  TRACK 01 AUDIO\n    INDEX 01 00:-1:00\n", "line 3"},
        {"index 01 where index 00 is", "  TRACK 01 AUDIO\n    INDEX 00 00:01:00\n    INDEX 01 00:01:00\n", "line 4"},
        {"a track that starts before the one before it",
         "  TRACK 01 AUDIO\n    INDEX 01 00:10:00\n  TRACK 02 AUDIO\n    INDEX 01 00:05:00\n", "line 5"},
        {"a track without index 01", "  TRACK 01 AUDIO\n    INDEX 00 00:00:00\n  TRACK 02 AUDIO\n    INDEX 01 00:05:00\n",
         "line 2"},
        {"a pregap of 99 frames", "  TRACK 01 AUDIO\n    PREGAP 00:00:99\n    INDEX 01 00:00:00\n", "line 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string cue = rig.dir() + "/bad.cue";
        std::ofstream(cue) << "FILE \"a.bin\" BINARY\n" << c.body;
        auto r = rig.control({{"op", "insert"}, {"medium", cue}});
        EXPECT_FALSE(r.value("ok", true));
        EXPECT_NE(r.value("error", std::string()).find(c.line), std::string::npos) << r.dump();
    }
    EXPECT_EQ(rig.control({{"op", "status"}})["medium"]["type"], "cd-r") << "the medium in the drive stays";
    // A sheet within the rules still goes in.
    std::ofstream(rig.dir() + "/good.cue") << "FILE \"a.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                              "  TRACK 02 AUDIO\n    INDEX 00 00:10:00\n    INDEX 01 00:12:00\n";
    EXPECT_TRUE(rig.control({{"op", "insert"}, {"medium", rig.dir() + "/good.cue"}})["ok"].get<bool>());
}

// A FIFO named by a description or a CUE sheet would block the reading drive, and with
// it every client waiting for it: it is refused at once, like any file that is not
// a regular one, and the drive goes on answering.
TEST(Import, NamedFilesThatAreNotRegularAreRefusedAtOnce) {
    Rig rig;
    rig.insert("blank:cd-r");
    const std::string dir = rig.dir();
    ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir + "/pipe.json").c_str(), 0600), 0);
    writeBin(dir + "/a.bin", 300, 1);
    std::ofstream(dir + "/data-fifo.json")
        << nlohmann::json{{"type", "cd-rom"},
                          {"sessions", {{{"tracks", {{{"mode", "audio"}, {"length", 300}, {"file", "pipe"}}}}}}}}
               .dump();
    std::ofstream(dir + "/file-fifo.cue") << "FILE \"pipe\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n";
    std::ofstream(dir + "/text-fifo.cue")
        << "CDTEXTFILE \"pipe\"\nFILE \"a.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n";
    for (const char* name : {"data-fifo.json", "file-fifo.cue", "text-fifo.cue", "pipe.json"}) {
        SCOPED_TRACE(name);
        auto r = rig.control({{"op", "insert"}, {"medium", dir + "/" + name}});
        EXPECT_FALSE(r.value("ok", true)) << r.dump();
        auto inquiry = rig.in({0x12, 0, 0, 0, 36, 0}, 36);
        EXPECT_TRUE(inquiry.good()) << "the drive still answers";
    }
    EXPECT_EQ(rig.control({{"op", "status"}})["medium"]["type"], "cd-r");
}

// CUE texts are bytes of ISO 8859-1 as often as not. Such a sheet goes in and its
// texts survive the service being killed; an insert that fails after that leaves
// the medium and the files of the state folder exactly as they were.
TEST(Import, SingleByteTextsInsertAndAFailedInsertChangesNothing) {
    Rig rig;
    const std::string dir = rig.dir();
    writeBin(dir + "/album.bin", 600, 2);
    std::ofstream(dir + "/album.cue") << "TITLE \"Caf\xe9 Cr\xe8me\"\nFILE \"album.bin\" BINARY\n  TRACK 01 AUDIO\n"
                                         "    TITLE \"Na\xefve\"\n    INDEX 01 00:00:00\n";
    rig.insert(dir + "/album.cue");
    rig.crash();
    rig.none({0, 0, 0, 0, 0, 0});
    auto text = rig.in({0x43, 0, 5, 0, 0, 0, 0, 0x90, 0, 0}, 0x9000);
    ASSERT_TRUE(text.good()) << senseText(text);
    auto blocks = parseCdTextPacks(text.tocPayload());
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].fields[0], (std::vector<std::string>{"Caf\xe9 Cr\xe8me", "Na\xefve"}));

    // The same texts in a description, as raw packs: saved and shown by their bytes.
    CdTextBlock block;
    block.fields[0] = {"Caf\xe9", "Na\xefve"};
    const auto packs = buildCdTextPacks({block}, 1, 1);
    std::string hex;
    for (uint8_t b : packs) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    std::ofstream(dir + "/described.json")
        << nlohmann::json{{"type", "cd-rom"},
                          {"cdTextPacks", hex},
                          {"sessions", {{{"tracks", {{{"mode", "audio"}, {"length", 600}, {"file", "album.bin"}}}}}}}}
               .dump();
    rig.insert(dir + "/described.json");
    rig.crash();
    rig.none({0, 0, 0, 0, 0, 0});
    text = rig.in({0x43, 0, 5, 0, 0, 0, 0, 0x90, 0, 0}, 0x9000);
    EXPECT_EQ(text.tocPayload(), packs);
    EXPECT_EQ(rig.control({{"op", "status"}})["medium"]["cdText"][0]["title"][0], (nlohmann::json{{"hex", "436166e9"}}));

    const std::string json = slurpText(rig.stateDir() + "/medium.json");
    const std::string bin = slurpText(rig.stateDir() + "/medium.bin");
    ASSERT_FALSE(json.empty());
    auto before = rig.in({0xBE, 0, 0, 0, 0, 20, 0, 0, 1, 0x10, 0, 0}, 2352);
    // Its second track names a file that is not there: found only after the first was copied.
    std::ofstream(dir + "/broken.json")
        << nlohmann::json{{"type", "cd-rom"},
                          {"sessions",
                           {{{"tracks",
                              {{{"mode", "audio"}, {"length", 300}, {"file", "album.bin"}},
                               {{"mode", "audio"}, {"length", 300}, {"file", "gone.bin"}}}}}}}}
               .dump();
    auto r = rig.control({{"op", "insert"}, {"medium", dir + "/broken.json"}});
    EXPECT_FALSE(r.value("ok", true)) << r.dump();
    EXPECT_EQ(slurpText(rig.stateDir() + "/medium.json"), json);
    EXPECT_EQ(slurpText(rig.stateDir() + "/medium.bin"), bin);
    for (const auto& e : fs::directory_iterator(rig.stateDir()))
        EXPECT_TRUE(e.path().filename() == "medium.json" || e.path().filename() == "medium.bin") << e.path();
    auto after = rig.in({0xBE, 0, 0, 0, 0, 20, 0, 0, 1, 0x10, 0, 0}, 2352);
    EXPECT_TRUE(after.good());
    EXPECT_EQ(after.data, before.data);
}

// At start the drive removes what an insert, a save or an export killed halfway left,
// and finishes an insert that had already put its sectors in place.
TEST(StateFolder, LeftoversOfAKilledServiceAreCleanedUpAtStart) {
    Rig rig;
    rig.insert("blank:dvd+r");
    const std::string state = rig.stateDir();
    const std::string json = slurpText(state + "/medium.json");
    ASSERT_NE(json.find("\"trayOpen\": false"), std::string::npos) << json;
    std::string opened = json;
    opened.replace(opened.find("\"trayOpen\": false"), 17, "\"trayOpen\": true");
    std::ofstream(state + "/medium.json.new") << opened;  // the insert's last step, not yet done
    std::ofstream(state + "/medium.json.tmp") << "";
    std::ofstream(state + "/medium.json.~miruAbC123") << "{";
    std::ofstream(rig.dir() + "/out.iso.Xy12Zw") << "half an export";
    std::ofstream(state + "/export-out.iso.Xy12Zw.pending") << rig.dir() + "/out.iso.Xy12Zw";
    rig.crash();
    EXPECT_FALSE(fs::exists(state + "/medium.json.new"));
    EXPECT_FALSE(fs::exists(state + "/medium.json.tmp"));
    EXPECT_FALSE(fs::exists(state + "/medium.json.~miruAbC123"));
    EXPECT_FALSE(fs::exists(state + "/export-out.iso.Xy12Zw.pending"));
    EXPECT_FALSE(fs::exists(rig.dir() + "/out.iso.Xy12Zw"));
    auto status = rig.control({{"op", "status"}});
    EXPECT_EQ(status["tray"], "open") << status.dump();
    EXPECT_EQ(status["medium"]["type"], "dvd+r");

    // With the sectors not yet in place both halves of the insert go, the old medium stays.
    std::ofstream(state + "/medium.bin.new") << std::string(4096, 'x');
    std::ofstream(state + "/medium.json.new") << json;
    rig.crash();
    EXPECT_FALSE(fs::exists(state + "/medium.bin.new"));
    EXPECT_FALSE(fs::exists(state + "/medium.json.new"));
    EXPECT_EQ(rig.control({{"op", "status"}})["tray"], "open");
}

// An export into a shared folder replaces whatever was planted under its names and
// never writes through it; the image is one the tools accept.
TEST(Export, PlantedLinksAreReplacedNeverFollowed) {
    Rig rig;
    const std::string dir = rig.dir();
    fs::create_directories(dir + "/src");
    std::ofstream(dir + "/src/hello.txt") << "hello\n";
    ASSERT_EQ(shell("genisoimage -quiet -V PLANTED -o " + dir + "/in.iso " + dir + "/src && echo ok"), "ok\n");
    rig.insert(dir + "/in.iso");
    for (const char* planted : {"out.iso.part", "out.iso"}) {
        SCOPED_TRACE(planted);
        const std::string shared = dir + "/shared-" + std::string(planted);
        fs::create_directories(shared);
        std::ofstream(shared + "/victim") << "precious";
        fs::create_symlink(shared + "/victim", shared + "/" + planted);
        auto r = rig.control({{"op", "export"}, {"path", shared + "/out.iso"}});
        ASSERT_TRUE(r.value("ok", false)) << r.dump();
        EXPECT_EQ(slurpText(shared + "/victim"), "precious");
        EXPECT_FALSE(fs::is_symlink(shared + "/out.iso"));
        EXPECT_EQ(fs::file_size(shared + "/out.iso"), fs::file_size(dir + "/in.iso"));
        EXPECT_NE(shell("isoinfo -d -i " + shared + "/out.iso").find("Volume id: PLANTED"), std::string::npos);
        int entries = 0;
        for (const auto& e : fs::directory_iterator(shared)) {
            (void)e;
            ++entries;
        }
        EXPECT_EQ(entries, std::string(planted) == "out.iso" ? 2 : 3) << "no temporary left beside them";
    }
}

}  // namespace
}  // namespace kowdm::test
