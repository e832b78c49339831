// A DVD+RW on a virtual recorder, recorded once and then grown in place twice:
// every growth lists the files already on the disc at their old sectors and
// adds new ones after the old file system. The exported disc is judged by the
// tools users trust (7z, isoinfo, xorriso) and, with QEMU, by the kernel.
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "fs/volume.h"
#include "fs_fixture.h"
#include "kowdm_fixture.h"
#include "shell.h"

using namespace fs_test;

namespace {

constexpr uint32_t kSes = KO_SES_DVD_INCREMENTAL | KO_SES_CLOSED | KO_SES_CDDA_CDROM;
// Level 1, long Joliet names and the UDF bridge: the disc a DVD+RW gets.
constexpr uint32_t kFlags = KO_FS_UDF | 0x90;
// Without the bridge: files from sector 32 on.
constexpr uint32_t kIsoOnly = 0x10090;

std::string md5(const std::string& bytes) {
    const std::string f = "/tmp/miru-grow-md5-" + std::to_string(::getpid());
    writeAll(f, bytes);
    const std::string out = miru::test::shell("md5sum " + quote(f));
    stdfs::remove(f);
    return out.substr(0, 32);
}

class Grow : public ::testing::Test {
protected:
    void SetUp() override {
        nlohmann::json d = {{"personality", "dvd-burner"}, {"loadMs", 50}, {"closeMs", 100}, {"formatMs", 200}};
        svc_ = std::make_unique<miru::test::KowdmService>(nlohmann::json{{"drives", nlohmann::json::array({d})}});
        setenv("KOWDM_DEVICE", svc_->socketPath().c_str(), 1);
        ASSERT_EQ(KoInit(KO_TRANSPORT_WDM, nullptr), 0);
        int32_t count = 0;
        ASSERT_GE(KoScanDrives(&count, nullptr), 0);
        ASSERT_EQ(KoGetDriveHandle("h100t0", &drive_), 0);
        ASSERT_TRUE(svc_->control({{"op", "insert"}, {"drive", 0}, {"medium", "blank:dvd+rw"}}).value("ok", false));
        readDisc();
    }
    void TearDown() override {
        for (KoFSHandle h : volumes_) KoFSEnd(h);
        KoReleaseDriveHandle(drive_);
        KoTerminate();
    }
    std::string path(const std::string& name) const { return svc_->folder() + "/" + name; }
    void readDisc() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (KoGetReadyStatus(drive_) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int32_t type = KO_DISC_REREAD;
        ASSERT_EQ(KoGetDiscBasicInfo(drive_, &type, nullptr, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(KoGetDiscAdvancedInfo(drive_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, nullptr, nullptr),
                  0);
    }

    // A volume of the given files (disc path -> content). With `previous`,
    // the volume grows that one in place: its files are entered as the disc
    // holds them, as loading the existing session does.
    KoFSHandle volume(const std::map<std::string, std::string>& files, KoFSHandle previous = 0) {
        KoFSHandle fs = 0;
        EXPECT_EQ(KoFSInit(&fs), 0);
        volumes_.push_back(fs);
        EXPECT_EQ(KoFSSetStrings(fs, "GROWN", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr),
                  0);
        if (previous) {
            auto old = ko::fs::volumeFromHandle(previous);
            importTree(fs, *old->root, "");
            auto v = ko::fs::volumeFromHandle(fs);
            v->sessionMode = 2;
            v->inPlaceStart = old->layout.totalSectors;
        }
        for (const auto& [disc, content] : files) {
            const std::string src = path("src" + std::to_string(sources_++));
            writeAll(src, content);
            EXPECT_EQ(KoFSNewFile(fs, disc.c_str(), src.c_str(), 1700000000, 1700000000, 0, uint32_t(content.size()), 0,
                                  0, nullptr),
                      0)
                << disc;
            contents_[disc] = content;
        }
        return fs;
    }
    static void importTree(KoFSHandle fs, const ko::fs::Node& dir, const std::string& at) {
        for (const ko::fs::Node* c : dir.children) {
            const std::string p = at + "\\" + std::string(c->name());
            if (c->isDir()) {
                EXPECT_EQ(KoFSNewDir(fs, p.c_str(), c->createTime, 0, nullptr), 0) << p;
                importTree(fs, *c, p);
                continue;
            }
            EXPECT_EQ(KoFSNewFile(fs, p.c_str(), "bogus", c->createTime, c->modifyTime, uint32_t(c->size >> 32),
                                  uint32_t(c->size), c->dataLba | KO_FS_FIXED_IMPORTED, 0, nullptr),
                      0)
                << p;
        }
    }

    // Computes the volume for the drive and records it; the job's result.
    int32_t record(KoFSHandle fs, int32_t where, nlohmann::json fault = nullptr, uint32_t flags = kFlags) {
        if (int32_t r = KoFSCompute(fs, where, flags, nullptr, 0); r != 0) return 1000 + r;
        KoInputHandle in = 0;
        EXPECT_EQ(KoInputFSOpen(&in, nullptr, nullptr, fs, kSes), 0);
        if (!fault.is_null()) {
            fault.update({{"op", "fault"}, {"drive", 0}, {"action", "set"}});
            EXPECT_TRUE(svc_->control(fault).value("ok", false));
        }
        EXPECT_EQ(KoRecord(drive_, in, KO_SPEED_MAX, 0), 0);
        EXPECT_EQ(KoInputStart(in, KO_INPUT_BUFFER(2, 16)), 0);
        const int32_t r = waitJob();
        KoInputEnd(in);
        KoInputClose(in);
        svc_->control({{"op", "fault"}, {"drive", 0}, {"action", "clear"}});
        readDisc();
        return r;
    }
    int32_t waitJob() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        int32_t r = 2;
        while ((r = KoComoVa(drive_, nullptr, nullptr, nullptr, nullptr, nullptr)) == 2 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return r;
    }
    std::string exported(const std::string& name) {
        const auto reply = svc_->control({{"op", "export"}, {"drive", 0}, {"path", path(name)}, {"format", "iso"}});
        EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
        return path(name);
    }

    // File -> extent as isoinfo reads the Joliet tree.
    static std::map<std::string, long> extents(const std::string& iso) {
        const std::string out = miru::test::shell("isoinfo -J -l -i " + quote(iso));
        std::map<std::string, long> m;
        std::string dir;
        std::istringstream ss(out);
        const std::regex dirLine(R"(^Directory listing of (.*)$)"), fileLine(R"(^-\S+\s.*\[\s*(\d+)\s+\d+\]\s+(.+?)(;1)?\s*$)");
        for (std::string line; std::getline(ss, line);) {
            std::smatch mt;
            if (std::regex_match(line, mt, dirLine)) dir = mt[1];
            else if (std::regex_match(line, mt, fileLine)) m[dir + std::string(mt[2])] = std::stol(mt[1]);
        }
        return m;
    }
    // Every file the volumes so far put on the disc, with its content, as 7z
    // extracts it through each file system (Joliet names, UDF), as xorriso
    // lists it and as udfinfo counts the UDF tree.
    void everyFileIsThere(const std::string& iso, const std::string& when, bool udf = true) {
        std::set<std::string> want, dirs;
        for (const auto& [disc, content] : contents_) {
            std::string p = disc;
            std::replace(p.begin(), p.end(), '\\', '/');
            want.insert(p);
            for (size_t k = p.find('/', 1); k != std::string::npos; k = p.find('/', k + 1)) dirs.insert(p.substr(0, k));
        }
        std::vector<const char*> kinds{"iso"};
        if (udf) kinds.push_back("udf");
        for (const char* kind : kinds) {
            const stdfs::path x = path("x-" + when + "-" + kind);
            const auto z = run("7z x -y -t" + std::string(kind) + " -o" + quote(x.string()) + " " + quote(iso));
            ASSERT_EQ(z.exitCode, 0) << kind << "\n" << z.out;
            std::set<std::string> found;
            for (const auto& e : stdfs::recursive_directory_iterator(x))
                if (e.is_regular_file()) found.insert("/" + stdfs::relative(e.path(), x).string());
            EXPECT_EQ(found, want) << when << " " << kind;
            for (const auto& [disc, content] : contents_) {
                std::string p = disc;
                std::replace(p.begin(), p.end(), '\\', '/');
                EXPECT_EQ(md5(readAll(x / p.substr(1))), md5(content)) << when << " " << kind << " " << p;
            }
        }
        const auto xo = run("xorriso -indev " + quote(iso) + " -find / -type f 2>/dev/null");
        for (const auto& p : want) EXPECT_NE(xo.out.find("'" + p + "'"), std::string::npos) << when << " " << p << "\n" << xo.out;
        if (!udf) return;
        const auto ui = run("udfinfo " + quote(iso));
        EXPECT_EQ(ui.exitCode, 0) << ui.out;
        EXPECT_NE(ui.out.find("numfiles=" + std::to_string(want.size()) + "\n"), std::string::npos) << when << "\n" << ui.out;
        EXPECT_NE(ui.out.find("numdirs=" + std::to_string(dirs.size() + 1) + "\n"), std::string::npos) << when << "\n" << ui.out;
    }

    std::unique_ptr<miru::test::KowdmService> svc_;
    KoDriveHandle drive_ = 0;
    std::vector<KoFSHandle> volumes_;
    std::map<std::string, std::string> contents_;
    int sources_ = 0;
};

TEST_F(Grow, TwiceInPlaceEveryFileKeepsItsSectors) {
    const KoFSHandle first = volume({{"\\a.txt", "first"}, {"\\dir\\b.bin", std::string(300000, 'b')}});
    // A DVD+RW offers no next writable address: a new file system starts at 0.
    ASSERT_EQ(record(first, 0), 0);
    const std::string iso1 = exported("one.iso");
    everyFileIsThere(iso1, "recorded");
    const auto before = extents(iso1);
    ASSERT_EQ(before.size(), 2u);

    const KoFSHandle second = volume({{"\\c.txt", "second"}, {"\\dir\\d.bin", std::string(70000, 'd')}}, first);
    ASSERT_EQ(record(second, drive_), 0);
    const std::string iso2 = exported("two.iso");
    everyFileIsThere(iso2, "first growth");
    auto after = extents(iso2);
    for (const auto& [file, lba] : before) EXPECT_EQ(after[file], lba) << file << " moved";
    // The new files lie after the whole first file system.
    const uint32_t firstEnd = ko::fs::volumeFromHandle(first)->layout.totalSectors;
    EXPECT_GE(after["/c.txt"], long(firstEnd));
    EXPECT_GE(after["/dir/d.bin"], long(firstEnd));

    const KoFSHandle third = volume({{"\\e\\e.txt", "third"}}, second);
    ASSERT_EQ(record(third, drive_), 0);
    const std::string iso3 = exported("three.iso");
    everyFileIsThere(iso3, "second growth");
    const auto last = extents(iso3);
    for (const auto& [file, lba] : after) EXPECT_EQ(last.at(file), lba) << file << " moved";
    EXPECT_EQ(last.size(), 5u);
}

// A growth whose very first new sector cannot be written leaves the old disc:
// the sectors of the first file system are unchanged, byte for byte.
TEST_F(Grow, AGrowthThatFailsAtOnceLeavesTheDiscAsItWas) {
    const KoFSHandle first = volume({{"\\a.txt", "first"}, {"\\dir\\b.bin", std::string(300000, 'b')}});
    ASSERT_EQ(record(first, 0), 0);
    const std::string old = readAll(exported("before.iso"));
    const uint32_t end = ko::fs::volumeFromHandle(first)->layout.totalSectors;
    ASSERT_GE(old.size(), size_t(end) * 2048);
    const std::map<std::string, std::string> kept = contents_;

    const KoFSHandle second = volume({{"\\c.txt", "second"}}, first);
    const nlohmann::json fault = {
        {"kind", "sense"}, {"opcode", 0x2A}, {"lba", {(end + 15) / 16 * 16, (end + 15) / 16 * 16}}, {"sense", {3, 0x0C, 0}}};
    EXPECT_NE(record(second, drive_, fault), 0);
    const std::string iso = exported("after.iso");
    const std::string now = readAll(iso);
    ASSERT_GE(now.size(), size_t(end) * 2048);
    EXPECT_TRUE(now.compare(0, size_t(end) * 2048, old, 0, size_t(end) * 2048) == 0) << "the old file system changed";
    contents_ = kept;
    everyFileIsThere(iso, "failed growth");
}

// A file system recorded without the UDF bridge has its files in the sectors
// a growth in place rewrites: the layout refuses, and the disc keeps them.
TEST_F(Grow, OldFilesInTheHeaderSectorsAreNeverOverwritten) {
    const KoFSHandle first = volume({{"\\a.txt", "first"}, {"\\dir\\b.bin", std::string(300000, 'b')}});
    ASSERT_EQ(record(first, 0, nullptr, kIsoOnly), 0);
    const KoFSHandle second = volume({{"\\c.txt", "second"}}, first);
    EXPECT_EQ(KoFSCompute(second, drive_, kFlags, nullptr, 0), 26);
    KoInputHandle in = 0;
    EXPECT_EQ(KoInputFSOpen(&in, nullptr, nullptr, second, kSes), 23) << "nothing computed, nothing to record";
    contents_.erase("\\c.txt");
    everyFileIsThere(exported("kept.iso"), "refused growth", false);
}

}  // namespace
