// A DVD+RW on a virtual recorder, recorded once and then grown in place:
// every growth loads the files already on the disc, lists them at their old
// sectors and adds new ones after the old file system. The exported disc is
// judged by the tools users trust (7z, isoinfo, xorriso, udfinfo) and, with
// QEMU, by the kernel; growths that fail or stop leave the old disc.
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "fs_fixture.h"
#include "disc_ready.h"
#include "kowdm_fixture.h"
#include "shell.h"

using namespace fs_test;

namespace {

using Files = std::map<std::string, std::string>;  // disc path ("/dir/name") -> content

constexpr uint32_t kSes = KO_SES_DVD_INCREMENTAL | KO_SES_CLOSED | KO_SES_CDDA_CDROM;
// Level 1, long Joliet names and the UDF bridge: the disc a DVD+RW gets.
constexpr uint32_t kFlags = KO_FS_UDF | 0x90;
// Without the bridge: files from sector 32 on.
constexpr uint32_t kIsoOnly = 0x10090;

std::string md5(const std::string& bytes, const std::string& scratch) {
    const std::string f = scratch + "/md5.tmp";
    writeAll(f, bytes);
    const std::string out = miru::test::shell("md5sum " + quote(f));
    stdfs::remove(f);
    return out.substr(0, 32);
}

// File -> extent as isoinfo reads the Joliet tree.
std::map<std::string, long> extents(const std::string& iso) {
    const std::string out = miru::test::shell("isoinfo -J -l -i " + quote(iso));
    std::map<std::string, long> m;
    std::string dir;
    std::istringstream ss(out);
    const std::regex dirLine(R"(^Directory listing of (.*)$)"),
        fileLine(R"(^-\S+\s.*\[\s*(\d+)\s+\d+\]\s+(.+?)(;1)?\s*$)");
    for (std::string line; std::getline(ss, line);) {
        std::smatch mt;
        if (std::regex_match(line, mt, dirLine))
            dir = mt[1];
        else if (std::regex_match(line, mt, fileLine))
            m[dir + std::string(mt[2])] = std::stol(mt[1]);
    }
    return m;
}

// Every file, with its content, as 7z extracts it through each file system
// (Joliet names, UDF), as xorriso lists it and as udfinfo counts the UDF tree.
void everyFileIsThere(const Files& files, const std::string& iso, const std::string& scratch, const std::string& when,
                      bool udf = true) {
    std::set<std::string> want, dirs;
    for (const auto& [p, content] : files) {
        want.insert(p);
        for (size_t k = p.find('/', 1); k != std::string::npos; k = p.find('/', k + 1)) dirs.insert(p.substr(0, k));
    }
    std::vector<std::string> kinds{"iso"};
    if (udf) kinds.push_back("udf");
    for (const std::string& kind : kinds) {
        const stdfs::path x = stdfs::path(scratch) / ("x-" + when + "-" + kind);
        const auto z = run("7z x -y -t" + kind + " -o" + quote(x.string()) + " " + quote(iso));
        ASSERT_EQ(z.exitCode, 0) << kind << "\n" << z.out;
        std::set<std::string> found;
        for (const auto& e : stdfs::recursive_directory_iterator(x))
            if (e.is_regular_file()) found.insert("/" + stdfs::relative(e.path(), x).string());
        EXPECT_EQ(found, want) << when << " " << kind;
        for (const auto& [p, content] : files)
            EXPECT_EQ(md5(readAll(x / p.substr(1)), scratch), md5(content, scratch)) << when << " " << kind << " " << p;
    }
    const auto xo = run("xorriso -indev " + quote(iso) + " -find / -type f 2>/dev/null");
    for (const auto& p : want)
        EXPECT_NE(xo.out.find("'" + p + "'"), std::string::npos) << when << " " << p << "\n" << xo.out;
    if (!udf) return;
    const auto ui = run("udfinfo " + quote(iso));
    EXPECT_EQ(ui.exitCode, 0) << ui.out;
    EXPECT_NE(ui.out.find("numfiles=" + std::to_string(want.size()) + "\n"), std::string::npos) << when << "\n"
                                                                                                << ui.out;
    EXPECT_NE(ui.out.find("numdirs=" + std::to_string(dirs.size() + 1) + "\n"), std::string::npos) << when << "\n"
                                                                                                  << ui.out;
}

nlohmann::json recorderConfig() {
    nlohmann::json d = {{"personality", "dvd-burner"}, {"loadMs", 50}, {"closeMs", 100}, {"formatMs", 200}};
    return nlohmann::json{{"drives", nlohmann::json::array({d})}};
}

// ---- miru-cli record --continue ------------------------------------------------

class GrowCli : public ::testing::Test {
protected:
    void SetUp() override {
        svc_ = std::make_unique<miru::test::KowdmService>(recorderConfig());
        ASSERT_TRUE(svc_->control({{"op", "insert"}, {"drive", 0}, {"medium", medium()}}).value("ok", false));
    }
    virtual std::string medium() const { return "blank:dvd+rw"; }
    std::string path(const std::string& name) const { return svc_->folder() + "/" + name; }
    // Writes the files under a folder of their own and records it onto the disc.
    Outcome record(const std::string& name, const Files& files, const std::string& options) {
        for (const auto& [p, content] : files) {
            writeAll(path(name) + p, content);
            all_[p] = content;
        }
        return run("KOWDM_DEVICE=" + quote(svc_->socketPath()) + " " + MIRU_CLI + " record h100t0 --files " +
                   quote(path(name)) + "=/ " + options);
    }
    std::string exported(const std::string& name) {
        const auto reply = svc_->control({{"op", "export"}, {"drive", 0}, {"path", path(name)}, {"format", "iso"}});
        EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
        return path(name);
    }

    std::unique_ptr<miru::test::KowdmService> svc_;
    Files all_;
};

// The overwritable DVDs: a DVD+RW, and a DVD-RW that its first recording
// leaves in restricted overwrite.
class GrowMedia : public GrowCli, public ::testing::WithParamInterface<const char*> {
protected:
    std::string medium() const override { return GetParam(); }
};

TEST_P(GrowMedia, TwoGrowthsKeepEveryFileAtItsSectors) {
    const Outcome first = record("s1", {{"/a.txt", "first"}, {"/dir/b.bin", std::string(300000, 'b')}},
                                 "--fs 0x1090 --volume GROWN");
    ASSERT_EQ(first.exitCode, 0) << first.out;
    const std::string iso1 = exported("one.iso");
    everyFileIsThere(all_, iso1, svc_->folder(), "recorded");
    const auto before = extents(iso1);
    ASSERT_EQ(before.size(), 2u);

    const Outcome second =
        record("s2", {{"/c.txt", "second"}, {"/dir/d.bin", std::string(70000, 'd')}}, "--continue --volume GROWN");
    ASSERT_EQ(second.exitCode, 0) << second.out;
    EXPECT_NE(second.out.find("grows in place"), std::string::npos) << second.out;
    const std::string iso2 = exported("two.iso");
    everyFileIsThere(all_, iso2, svc_->folder(), "first growth");
    const auto after = extents(iso2);
    for (const auto& [file, lba] : before) EXPECT_EQ(after.at(file), lba) << file << " moved";
    // The new files lie after the first file system, none in its sectors.
    EXPECT_GT(after.at("/c.txt"), before.at("/dir/b.bin"));
    EXPECT_GT(after.at("/dir/d.bin"), before.at("/dir/b.bin"));

    // Verified as well: the disc is read back by the same mapping.
    const Outcome third = record("s3", {{"/e/e.txt", "third"}}, "--continue --volume GROWN --verify");
    ASSERT_EQ(third.exitCode, 0) << third.out;
    const std::string iso3 = exported("three.iso");
    everyFileIsThere(all_, iso3, svc_->folder(), "second growth");
    const auto last = extents(iso3);
    for (const auto& [file, lba] : after) EXPECT_EQ(last.at(file), lba) << file << " moved";
    EXPECT_EQ(last.size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Overwritable, GrowMedia, ::testing::Values("blank:dvd+rw", "blank:dvd-rw-ro"),
                         [](const auto& info) {
                             return std::string(info.param) == "blank:dvd+rw" ? "DvdPlusRw" : "DvdRwRestrictedOverwrite";
                         });

// A file system recorded without the UDF bridge keeps files in the sectors a
// growth in place rewrites: --continue says so and writes nothing.
TEST_F(GrowCli, OldFilesInTheHeaderSectorsAreNeverOverwritten) {
    const Outcome first = record("s1", {{"/a.txt", "first"}, {"/dir/b.bin", std::string(300000, 'b')}}, "");
    ASSERT_EQ(first.exitCode, 0) << first.out;
    const std::string before = readAll(exported("before.iso"));
    const Outcome second = record("s2", {{"/c.txt", "second"}}, "--continue");
    EXPECT_NE(second.exitCode, 0) << second.out;
    EXPECT_NE(second.out.find("first 272 sectors"), std::string::npos) << second.out;
    EXPECT_TRUE(readAll(exported("after.iso")) == before) << "the disc changed";
    all_.erase("/c.txt");
    everyFileIsThere(all_, path("after.iso"), svc_->folder(), "refused growth", false);
}

TEST_F(GrowCli, ContinueNeedsFilesOneDriveAndADiscToContinue) {
    const std::string cli = "KOWDM_DEVICE=" + quote(svc_->socketPath()) + " " + MIRU_CLI;
    EXPECT_EQ(run(cli + " record h100t0 h101t0 --files " + quote(svc_->folder()) + " --continue").exitCode, 2);
    EXPECT_EQ(run(cli + " record h100t0 --image " + quote(path("x.iso")) + " --continue").exitCode, 2);
    const Outcome blank = record("s1", {{"/a.txt", "first"}}, "--continue");
    EXPECT_EQ(blank.exitCode, 1) << blank.out;
    EXPECT_NE(blank.out.find("no data track to continue"), std::string::npos) << blank.out;
}

// ---- growths that end early, through the engine ---------------------------------

class Grow : public ::testing::Test {
protected:
    void SetUp() override {
        svc_ = std::make_unique<miru::test::KowdmService>(recorderConfig());
        setenv("KOWDM_DEVICE", svc_->socketPath().c_str(), 1);
        ASSERT_EQ(KoInit(KO_TRANSPORT_WDM, nullptr), 0);
        int32_t count = 0;
        ASSERT_GE(KoScanDrives(&count, nullptr), 0);
        ASSERT_EQ(KoGetDriveHandle("h100t0", &drive_), 0);
        ASSERT_TRUE(svc_->control({{"op", "insert"}, {"drive", 0}, {"medium", "blank:dvd+rw"}}).value("ok", false));
        readDisc();
        // The disc to grow: one recording of the UDF bridge from sector 0.
        const KoFSHandle first = volume({{"/a.txt", "first"}, {"/dir/b.bin", std::string(300000, 'b')}}, false);
        ASSERT_EQ(KoFSCompute(first, 0, kFlags, nullptr, 0), 0);
        ASSERT_EQ(record(first), 0);
        KoFSGetImageInfo(first, &oldEnd_, nullptr);
        old_ = readAll(exported("before.iso"));
        ASSERT_GE(old_.size(), size_t(oldEnd_) * 2048);
        old_.resize(size_t(oldEnd_) * 2048);
    }
    void TearDown() override {
        for (KoFSHandle h : volumes_) KoFSEnd(h);
        KoReleaseDriveHandle(drive_);
        KoTerminate();
    }
    std::string path(const std::string& name) const { return svc_->folder() + "/" + name; }
    void readDisc() { ASSERT_EQ(miru::test::readDiscInfo(drive_), 0); }
    // A volume of the files; `continuing` loads the disc's session first.
    KoFSHandle volume(const Files& files, bool continuing) {
        KoFSHandle fs = 0;
        EXPECT_EQ(KoFSInit(&fs), 0);
        volumes_.push_back(fs);
        if (continuing) {
            EXPECT_EQ(KoFSLoadExisting(fs, drive_, 0, 0), 0);
            uint32_t mode = 0;
            EXPECT_EQ(KoFSGetImportInfo(fs, nullptr, nullptr, nullptr, &mode, nullptr), 0);
            EXPECT_EQ(mode, 2u) << "a DVD+RW grows in place";
        }
        for (const auto& [p, content] : files) {
            const std::string src = path("src" + std::to_string(sources_++));
            writeAll(src, content);
            std::string disc = p;
            std::replace(disc.begin(), disc.end(), '/', '\\');
            EXPECT_EQ(KoFSNewFile(fs, disc.c_str(), src.c_str(), 1700000000, 1700000000, 0, uint32_t(content.size()), 0,
                                  0, nullptr),
                      0)
                << p;
            if (!continuing) all_[p] = content;
        }
        return fs;
    }
    // Records the computed volume; `during` runs once the job has started. The job's result.
    int32_t record(KoFSHandle fs, const std::function<void()>& during = {}) {
        KoInputHandle in = 0;
        EXPECT_EQ(KoInputFSOpen(&in, nullptr, nullptr, fs, kSes), 0);
        EXPECT_EQ(KoRecord(drive_, in, KO_SPEED_MAX, 0), 0);
        EXPECT_EQ(KoInputStart(in, KO_INPUT_BUFFER(2, 16)), 0);
        if (during) during();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        int32_t r = 2;
        while ((r = KoComoVa(drive_, nullptr, nullptr, nullptr, nullptr, nullptr)) == 2 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        KoInputEnd(in);
        KoInputClose(in);
        svc_->control({{"op", "fault"}, {"drive", 0}, {"action", "clear"}});
        readDisc();
        return r;
    }
    std::string exported(const std::string& name) {
        const auto reply = svc_->control({{"op", "export"}, {"drive", 0}, {"path", path(name)}, {"format", "iso"}});
        EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
        return path(name);
    }
    // The old file system's sectors as they were, and its files as readers see them.
    void discIsAsItWas(const std::string& when) {
        const std::string iso = exported(when + ".iso");
        std::string now = readAll(iso);
        ASSERT_GE(now.size(), old_.size()) << when;
        now.resize(old_.size());
        EXPECT_TRUE(now == old_) << when << ": the old file system changed";
        everyFileIsThere(all_, iso, svc_->folder(), when);
    }

    std::unique_ptr<miru::test::KowdmService> svc_;
    KoDriveHandle drive_ = 0;
    std::vector<KoFSHandle> volumes_;
    Files all_;  // what the disc holds before any growth
    int sources_ = 0;
    uint32_t oldEnd_ = 0;
    std::string old_;
};

// The growth's first new sector cannot be written: nothing of it reaches the disc.
TEST_F(Grow, AGrowthThatFailsAtOnceLeavesTheDiscAsItWas) {
    const KoFSHandle next = volume({{"/c.txt", "second"}}, true);
    ASSERT_EQ(KoFSCompute(next, drive_, kFlags, nullptr, 0), 0);
    const uint32_t start = (oldEnd_ + 15) / 16 * 16;
    ASSERT_TRUE(svc_->control({{"op", "fault"}, {"drive", 0}, {"action", "set"}, {"kind", "sense"}, {"opcode", 0x2A},
                               {"lba", {start, start}}, {"sense", {3, 0x0C, 0}}})
                    .value("ok", false));
    EXPECT_NE(record(next), 0);
    discIsAsItWas("failed");
}

// Stopped while its new files are written: the old descriptors stay in charge.
TEST_F(Grow, AStopMidGrowthLeavesTheOldDiscReadable) {
    const KoFSHandle next = volume({{"/big.bin", std::string(4 << 20, 'g')}}, true);
    ASSERT_EQ(KoFSCompute(next, drive_, kFlags, nullptr, 0), 0);
    svc_->control({{"op", "fault"}, {"drive", 0}, {"action", "set"}, {"kind", "slow"}, {"opcode", 0x2A}, {"delayMs", 20}});
    const int32_t r = record(next, [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int32_t done = 0;
        while (KoComoVa(drive_, nullptr, &done, nullptr, nullptr, nullptr) == 2 && done < 256 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        KoStop(drive_);
    });
    EXPECT_EQ(r, 28);
    discIsAsItWas("stopped");
}

}  // namespace
