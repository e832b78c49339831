// Drive inputs and DiscImage jobs against virtual recorders over the device
// service's socket: ISO images checked with isoinfo and cmp, every medium of
// the test media, unreadable sectors near and far from a track's end, a stop
// half-way, two jobs on one input, and an image extracted again from itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "disc_ready.h"
#include "flow_test_support.h"
#include "kokit.h"
#include "kowdm_fixture.h"
#include "shell.h"

using miru::test::shellExit;

namespace {

using flow_test::readAll;
using miru::test::KowdmService;

std::string mediaPath(const std::string& name) { return std::string(MIRU_TEST_MEDIA_DIR) + "/" + name; }

// The path already ends in ".di", so part("x.di", 1, 'a') gives "x.di01a": a track's data lies
// beside the descriptor, under its name plus two digits and a letter.
std::string part(const std::string& d, int track, char letter) {
    char s[8];
    std::snprintf(s, sizeof s, "%02d%c", track, letter);
    return d + s;
}

// Gives a test its own recorder service, library session and output folder, so faults and media
// set in one test cannot reach the next. Tests call insert() first, then openDrive(), then run one
// or more image jobs on the input and look at the descriptor's keys and the part files.
class DriveExtract : public ::testing::Test {
protected:
    void SetUp() override {
        svc_ = std::make_unique<KowdmService>(
            nlohmann::json{{"drives", nlohmann::json::array({{{"personality", "dvd-burner"}}})}});
        // Must come before KoInit and the scan, so that the library already sees this service's
        // socket when it looks for drives.
        setenv("KOWDM_DEVICE", svc_->socketPath().c_str(), 1);
        ASSERT_EQ(KoInit(KO_TRANSPORT_WDM, nullptr), 0);
        int32_t count = 0;
        ASSERT_GE(KoScanDrives(&count, nullptr), 0);
        // The service is started with one drive, and the tests rely on the scan listing it under
        // this name.
        ASSERT_EQ(KoGetDriveHandle("h100t0", &drive_), 0);
        dir_ = svc_->folder() + "/out";
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        // gtest runs TearDown even when an ASSERT in SetUp failed, so the handle may still be 0.
        // The drive goes back before KoTerminate, and svc_ is destroyed later still, so the
        // service outlives the library session.
        if (drive_) KoReleaseDriveHandle(drive_);
        KoTerminate();
    }
    // Takes an ISO image or one of the JSON media alike. An ASSERT in here leaves this helper but
    // not the calling test, which then runs on with the previous type_.
    void insert(const std::string& medium) {
        auto reply = svc_->control({{"op", "insert"}, {"drive", 0}, {"medium", medium}});
        ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
        int32_t type = 0;
        ASSERT_EQ(miru::test::readDiscType(drive_, &type), 0);
        type_ = uint32_t(type);
    }
    // Builds an ISO holding one file of kib KiB and returns its path. The volume label set here is
    // the one the isoinfo check searches for.
    std::string makeIso(const std::string& name, int kib) {
        const std::string root = svc_->folder() + "/" + name + "_root";
        std::filesystem::create_directories(root);
        std::vector<uint8_t> data(size_t(kib) * 1024);
        // Since 2048 * 7 is a multiple of 256, sector n of the file starts with byte n mod 256: at
        // i = 6144 the product contributes 0 and i / 2048 adds 3. Neighbouring sectors therefore
        // differ, which exposes a shifted or swapped read, and none is all zeros.
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + i / 2048);
        flow_test::writeAll(root + "/data.bin", data);
        const std::string iso = svc_->folder() + "/" + name + ".iso";
        const std::string cmd = "genisoimage -quiet -V MIRUFLOW -o '" + iso + "' '" + root + "' 2>/dev/null";
        EXPECT_EQ(shellExit(cmd), 0);
        return iso;
    }
    // Reads a descriptor key that has to exist. A failed lookup is recorded but the test goes on;
    // the odd start value keeps it from passing for a real 0 or 1 if the call left v alone.
    int32_t key(const std::string& d, const std::string& k) {
        int32_t v = -12345;
        EXPECT_EQ(KoProfileGetInt(d.c_str(), k.c_str(), &v), 0) << k;
        return v;
    }
    // Any non-zero result counts as absent, so use this for keys that may be missing and key() for
    // those that must be there.
    bool hasKey(const std::string& d, const std::string& k) {
        char v[KO_PROFILE_VALUE_SIZE];
        return KoProfileGet(d.c_str(), k.c_str(), v) == 0;
    }
    // Opens an input on the fixture's drive. Both outputs may be left null; when given, next
    // receives the end of the last visible track and total the sectors the input will deliver, as
    // EveryMedium checks.
    KoInputHandle openDrive(uint32_t flags = 0, int32_t* next = nullptr, int32_t* total = nullptr) {
        KoInputHandle in = 0;
        EXPECT_EQ(KoInputDriveOpen(&in, next, total, drive_, KO_SPEED_MAX, flags), 0);
        return in;
    }
    // Completes a fault description for drive 0 and sends it. The caller has to check "ok" in the
    // reply, or a refused fault would leave the test running against a healthy drive.
    nlohmann::json fault(nlohmann::json f) {
        f["op"] = "fault";
        f["drive"] = 0;
        f["action"] = "set";
        return svc_->control(f);
    }

    std::unique_ptr<KowdmService> svc_;
    KoDriveHandle drive_ = 0;
    // Disc type as read after the latest insert, kept to compare with the descriptor's "Type" and
    // to choose the DVD checks.
    uint32_t type_ = 0;
    std::string dir_;
};

TEST_F(DriveExtract, IsoOnACdComesBackWholeAndReadable) {
    const std::string iso = makeIso("cd", 3000);
    insert(iso);
    KoInputHandle in = openDrive();
    const std::string d = dir_ + "/cd.di";
    ASSERT_EQ(flow_test::extract(in, d), 0);
    EXPECT_EQ(KoProfileVerify(d.c_str()), 0);
    const auto isoBytes = readAll(iso);
    const auto got = readAll(part(d, 1, 'a'));
    // The track may be longer than the ISO, so the sizes are compared with >=, the common part
    // byte for byte, and whatever follows must be zeros.
    ASSERT_GE(got.size(), isoBytes.size());
    EXPECT_TRUE(std::equal(isoBytes.begin(), isoBytes.end(), got.begin())) << "the ISO's sectors, in order";
    for (size_t i = isoBytes.size(); i < got.size(); ++i) ASSERT_EQ(got[i], 0) << i;
    EXPECT_EQ(got.size(), size_t(key(d, "Track 01 Len")) * 2048);
    const std::string check = "isoinfo -d -i '" + part(d, 1, 'a') + "' | grep -q 'Volume id: MIRUFLOW'";
    EXPECT_EQ(shellExit(check), 0) << "isoinfo reads the extracted track";
    EXPECT_EQ(KoInputClose(in), 0);

    // The image extracted again from itself is the same, descriptor and parts.
    KoInputHandle again = 0;
    int32_t next = 0, total = 0;
    ASSERT_EQ(KoInputDIOpen(&again, &next, &total, d.c_str(), 0), 0);
    EXPECT_EQ(total, key(d, "Track 01 Len"));
    const std::string d2 = dir_ + "/copy.di";
    ASSERT_EQ(flow_test::extract(again, d2), 0);
    EXPECT_EQ(KoInputClose(again), 0);
    // The two images have different names yet must match byte for byte, so the descriptor may not
    // hold anything that depends on its own path.
    EXPECT_EQ(readAll(d2), readAll(d));
    EXPECT_EQ(readAll(part(d2, 1, 'a')), got);
}

// Every medium of the test media: its tracks' keys and files.
struct MediumCase {
    const char* file;
    int tracks;
    int sessions;
};

class EveryMedium : public DriveExtract, public ::testing::WithParamInterface<MediumCase> {};

TEST_P(EveryMedium, ExtractsToAConsistentImage) {
    const MediumCase& c = GetParam();
    insert(mediaPath(c.file));
    int32_t next = 0, total = 0;
    KoInputHandle in = openDrive(0, &next, &total);
    const std::string d = dir_ + "/m.di";
    ASSERT_EQ(flow_test::extract(in, d, 0, KO_INPUT_BUFFER(8, 64)), 0);
    EXPECT_EQ(KoInputClose(in), 0);
    EXPECT_EQ(KoProfileVerify(d.c_str()), 0);
    EXPECT_EQ(key(d, "Num Of Tracks"), c.tracks);
    EXPECT_EQ(key(d, "Num Of Sessions"), c.sessions);
    EXPECT_EQ(uint32_t(key(d, "Type")), type_);
    // Sums over the visible tracks, to be compared after the loop with what opening the input
    // reported.
    int64_t visible = 0, lastEnd = 0;
    for (int t = 1; t <= c.tracks; ++t) {
        char k[40];
        // The lambda reuses one buffer for the key name. That works because key() returns a plain
        // number before the next call overwrites k.
        auto tk = [&](const char* what) {
            std::snprintf(k, sizeof k, "Track %02d %s", t, what);
            return key(d, k);
        };
        const uint32_t flags = uint32_t(tk("Flags"));
        const int32_t len = tk("Len"), blocking = tk("Blocking");
        if (type_ & KO_DISC_DVD_MASK) { EXPECT_EQ(blocking, 2048); }
        if (flags & KO_TRK_INVISIBLE) {
            EXPECT_FALSE(std::filesystem::exists(part(d, t, 'a'))) << "an invisible track has no data";
            // Skipping here also keeps the track out of visible and lastEnd. If a visible track
            // starts at 0 with 1000 sectors and an invisible one follows, total and next must both
            // be 1000.
            continue;
        }
        visible += len;
        lastEnd = tk("Start") + len;
        // The size follows the track's own blocking, because one disc can mix data sectors of 2048
        // bytes with audio sectors of 2352.
        EXPECT_EQ(std::filesystem::file_size(part(d, t, 'a')), uint64_t(len) * uint64_t(blocking)) << t;
        // The whole track has to fit in part 'a', with no second part begun.
        EXPECT_FALSE(std::filesystem::exists(part(d, t, 'b')));
    }
    EXPECT_EQ(total, visible) << "total leaves the invisible track out";
    EXPECT_EQ(next, lastEnd);
    if (type_ & KO_DISC_DVD_MASK) { EXPECT_EQ(key(d, "Track 01 Pregap"), 150); }
}

INSTANTIATE_TEST_SUITE_P(Media, EveryMedium,
                         ::testing::Values(MediumCase{"tao_data_cdr.json", 1, 1}, MediumCase{"closed_cdr.json", 1, 1},
                                           MediumCase{"multisession_cdr.json", 3, 3},
                                           MediumCase{"cd_extra.json", 3, 2}, MediumCase{"mixed_mode.json", 3, 1},
                                           MediumCase{"dvd_r_closed.json", 1, 1},
                                           MediumCase{"dvd_plus_r_open.json", 2, 2}),
                         [](const auto& info) {
                             // gtest does not accept a dot in a parameter name, so "cd_extra.json"
                             // becomes "cd_extra".
                             std::string n = info.param.file;
                             n = n.substr(0, n.find('.'));
                             return n;
                         });

TEST_F(DriveExtract, AudioDiscKeepsIsrcUpcAndCdText) {
    insert(mediaPath("audio12_cdtext.json"));
    KoInputHandle in = openDrive();
    const std::string d = dir_ + "/audio.di";
    ASSERT_EQ(flow_test::extract(in, d, 0, KO_INPUT_BUFFER(16, 256)), 0);
    EXPECT_EQ(KoInputClose(in), 0);
    char v[KO_PROFILE_VALUE_SIZE] = {};
    ASSERT_EQ(KoProfileGet(d.c_str(), "UPC", v), 0);
    EXPECT_STREQ(v, "0724384960650");
    ASSERT_EQ(KoProfileGet(d.c_str(), "Track 02 ISRC", v), 0);
    EXPECT_STREQ(v, "USABC0400002");
    // For track 3 the key must be missing altogether; a key with an empty value would fail here.
    EXPECT_FALSE(hasKey(d, "Track 03 ISRC"));
    ASSERT_EQ(KoProfileGet(d.c_str(), "CDText", v), 0);
    // rfind with position 0 tests for a prefix, so further fields may follow. The character 0x1E
    // closes a field: title first, then performer.
    EXPECT_EQ(std::string(v).rfind("009Twelve Songs\x1E" "The Band\x1E", 0), 0u) << v;
    ASSERT_EQ(KoProfileGet(d.c_str(), "Track 12 CDText", v), 0);
    EXPECT_EQ(std::string(v).rfind("009Song 12\x1E", 0), 0u) << v;
    EXPECT_EQ(key(d, "Num Of Tracks"), 12);
    // Read back as an input, the image keeps its descriptions.
    KoInputHandle back = 0;
    int32_t total = 0;
    ASSERT_EQ(KoInputDIOpen(&back, nullptr, &total, d.c_str(), 0), 0);
    EXPECT_EQ(KoInputClose(back), 0);
}

TEST_F(DriveExtract, UnreadableSectorsNearTheEndBecomeZerosEarlierTheyFail) {
    // An ISO of recognisable data (no sector of it is zero), 1700-odd sectors.
    const std::string iso = makeIso("faults", 3400);
    insert(iso);
    const auto isoBytes = readAll(iso);
    const size_t isoSectors = isoBytes.size() / 2048;
    KoInputHandle in = openDrive();
    const std::string d = dir_ + "/near.di";
    // The track's length as the drive reports it, which can exceed the ISO's sector count. A
    // second input is opened just to ask for it and is closed without being started.
    int32_t length = 0;
    {
        KoInputHandle probe = openDrive(0, nullptr, &length);
        EXPECT_EQ(KoInputClose(probe), 0);
    }
    ASSERT_GE(size_t(length), isoSectors);
    // Within the last 225 sectors of the track, on sectors that hold file data.
    const uint32_t bad = uint32_t(isoSectors) - 60;
    ASSERT_GT(uint32_t(length) - bad, 2u);
    ASSERT_LE(uint32_t(length) - bad, 225u);
    // The range includes both ends, so two sectors fail: bad and bad + 1. The zero check below
    // covers exactly these.
    ASSERT_TRUE(fault({{"kind", "unreadable"}, {"lba", {bad, bad + 1}}}).value("ok", false));
    ASSERT_EQ(flow_test::extract(in, d, 0, KO_INPUT_BUFFER(4, 64)), 0);
    EXPECT_EQ(KoInputClose(in), 0);
    const auto got = readAll(part(d, 1, 'a'));
    ASSERT_EQ(got.size(), size_t(length) * 2048);
    for (size_t i = size_t(bad) * 2048; i < size_t(bad + 2) * 2048; ++i) ASSERT_EQ(got[i], 0) << i;
    EXPECT_TRUE(std::equal(isoBytes.begin(), isoBytes.begin() + ptrdiff_t(bad) * 2048, got.begin()));
    EXPECT_TRUE(std::equal(isoBytes.begin() + ptrdiff_t(bad + 2) * 2048, isoBytes.end(), got.begin() + ptrdiff_t(bad + 2) * 2048))
        << "the readable neighbours keep their data";

    // Removes the first fault, so that sector 300 is the one cause of the failure expected next.
    // It lies far more than 225 sectors before the end.
    ASSERT_TRUE(svc_->control({{"op", "fault"}, {"drive", 0}, {"action", "clear"}}).value("ok", false));
    ASSERT_TRUE(fault({{"kind", "unreadable"}, {"lba", {300, 300}}}).value("ok", false));
    in = openDrive();
    KoDriveHandle job = 0;
    const std::string d2 = dir_ + "/far.di";
    // The job is attached before the input starts, because an input without consumers finishes at
    // once. KoDI is called directly here to get at the job's own result, which must be negative
    // and equal to the input's.
    ASSERT_EQ(KoDI(d2.c_str(), &job, in, 0), 0);
    ASSERT_EQ(KoInputStart(in, KO_INPUT_BUFFER(4, 64)), 0);
    const int32_t r = flow_test::waitJob(job);
    EXPECT_LT(r, 0) << "the job fails with the drive's SCSI error";
    EXPECT_EQ(flow_test::waitInput(in), r);
    EXPECT_NE(KoProfileVerify(d2.c_str()), 0) << "no CheckKey";
    EXPECT_EQ(KoInputEnd(in), 0);
    EXPECT_EQ(KoInputClose(in), 0);
}

TEST_F(DriveExtract, StoppedJobEndsTheInputWithoutError) {
    insert(mediaPath("dvd_r_closed.json"));
    // Delays each READ(12) of the drive, so the job is still running when KoStop arrives.
    ASSERT_TRUE(fault({{"kind", "slow"}, {"opcode", 0xA8}, {"delayMs", 20}}).value("ok", false));
    KoInputHandle in = openDrive();
    KoDriveHandle job = 0;
    const std::string d = dir_ + "/stop.di";
    ASSERT_EQ(KoDI(d.c_str(), &job, in, 0), 0);
    // Jobs and drives share the handle type, but drive calls must refuse a job's handle with 22
    // and leave the job usable, as the rest of the test shows.
    EXPECT_EQ(KoReleaseDriveHandle(job), 22) << "a job handle is no drive";
    EXPECT_EQ(KoGetReadyStatus(job), 22);
    ASSERT_EQ(KoInputStart(in, KO_INPUT_BUFFER(2, 16)), 0);
    EXPECT_EQ(KoInputStart(in, KO_INPUT_BUFFER(2, 16)), 23) << "already running";
    int32_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Status 2 means the job is running. Waiting for 2000 sectors puts the stop in the middle of
    // the transfer; the deadline keeps a stalled job from hanging the test.
    while (KoComoVa(job, nullptr, &done, nullptr, nullptr, nullptr) == 2 && done < 2000 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(KoStop(job), 0);
    // A stopped job reports 28, while its input reports 0, so a stop can be told apart from a read
    // error, where both give the same negative code.
    EXPECT_EQ(flow_test::waitJob(job), 28);
    EXPECT_EQ(flow_test::waitInput(in), 0) << "the last consumer stopped: finished, no error";
    EXPECT_EQ(KoStop(job), 23) << "no longer running";
    EXPECT_NE(KoProfileVerify(d.c_str()), 0);
    EXPECT_EQ(KoInputEnd(in), 0);
    EXPECT_EQ(KoInputClose(in), 0);
}

// Counts the READ commands of the drive by first LBA.
struct ReadLog {
    std::mutex m;
    std::map<uint32_t, uint32_t> reads;  // lba -> sectors
    // Counts reads that start at an address already seen. A read that partly covers an earlier one
    // is not counted here, but shows in the sector sum.
    int overlaps = 0;
    std::vector<uint32_t> failed;
    uint64_t sectors = 0;
    uint32_t largest = 0;
};

void monitor(void* ctx, int32_t, double, double, const uint8_t* cdb, int32_t, int32_t, const void*, int32_t, int32_t,
             int32_t result, const uint8_t*) {
    auto* log = static_cast<ReadLog*>(ctx);
    // 0xA8 is READ(12), 0xBE is READ CD; other commands are ignored.
    if (cdb[0] != 0xA8 && cdb[0] != 0xBE) return;
    const uint32_t lba = uint32_t(cdb[2]) << 24 | uint32_t(cdb[3]) << 16 | uint32_t(cdb[4]) << 8 | cdb[5];
    // Both commands carry the address in bytes 2 to 5, high byte first, but differ in the length:
    // four bytes from 6 for READ(12), three for READ CD. Bytes 00 00 00 20 in a READ(12) mean 32
    // sectors.
    const uint32_t n = cdb[0] == 0xA8 ? (uint32_t(cdb[6]) << 24 | uint32_t(cdb[7]) << 16 | uint32_t(cdb[8]) << 8 | cdb[9])
                                      : (uint32_t(cdb[6]) << 16 | uint32_t(cdb[7]) << 8 | cdb[8]);
    std::lock_guard lk(log->m);
    if (result != 0) {
        log->failed.push_back(lba);
        return;
    }
    log->sectors += n;
    log->largest = std::max(log->largest, n);
    // emplace keeps the first entry and returns false when the address is already there.
    if (!log->reads.emplace(lba, n).second) log->overlaps++;
}

TEST_F(DriveExtract, ThreeJobsOnOneInputReadEachSectorOnce) {
    insert(mediaPath("dvd_plus_r_open.json"));
    ReadLog log;
    // Set before the input is opened, so reads made while opening are logged too.
    ASSERT_EQ(KoSetCommandMonitor(drive_, &log, monitor), 0);
    KoInputHandle in = openDrive();
    KoDriveHandle jobs[3] = {};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(KoDI((dir_ + "/j" + std::to_string(i) + ".di").c_str(), &jobs[i], in, 0), 0);
    ASSERT_EQ(KoInputStart(in, KO_INPUT_BUFFER(2, 32)), 0);
    for (KoDriveHandle j : jobs) EXPECT_EQ(flow_test::waitJob(j), 0);
    EXPECT_EQ(flow_test::waitInput(in), 0);
    // The log lives on this test's stack, so the monitor is detached before the log is examined
    // and goes out of scope.
    KoSetCommandMonitor(drive_, nullptr, nullptr);
    EXPECT_EQ(KoInputEnd(in), 0);
    EXPECT_EQ(KoInputClose(in), 0);
    // Runs of one command each, each within what an ATAPI drive carries, none read twice
    // (only the lone first read of the spin-up repeats the track's first sector).
    EXPECT_LE(uint64_t(log.largest) * 2048, 128u * 1024u);
    EXPECT_LE(log.overlaps, 1);
    for (uint32_t f : log.failed) ADD_FAILURE() << "failed read at " << f;
    const int32_t length = key(dir_ + "/j0.di", "Track 01 Len");
    // The one extra sector is the repeated first one: a track of 1000 sectors must give 1001.
    // Three jobs reading on their own would give about three times the length.
    EXPECT_EQ(log.sectors, uint64_t(length) + 1u);
    const auto a = readAll(part(dir_ + "/j0.di", 1, 'a'));
    EXPECT_EQ(a.size(), size_t(length) * 2048);
    EXPECT_EQ(readAll(part(dir_ + "/j1.di", 1, 'a')), a);
    EXPECT_EQ(readAll(part(dir_ + "/j2.di", 1, 'a')), a);
}

// Two codes are told apart here: 22 for a handle or parameter that is not valid, 23 for a valid
// handle in the wrong state.
TEST_F(DriveExtract, DriveBusyAndUnknownHandles) {
    insert(mediaPath("closed_cdr.json"));
    KoInputHandle in = 0;
    EXPECT_EQ(KoInputDriveOpen(&in, nullptr, nullptr, 12345, KO_SPEED_MAX, 0), 22);
    EXPECT_EQ(KoInputStart(0x999999, KO_INPUT_BUFFER(4, 16)), 22);
    EXPECT_EQ(KoInputComoVa(0x999999, nullptr, nullptr, nullptr), 22);
    EXPECT_EQ(KoComoVa(drive_, nullptr, nullptr, nullptr, nullptr, nullptr), 23) << "the drive never ran a job";
    EXPECT_EQ(KoStop(12345), 22);
    in = openDrive();
    // Buffer parameters: the slot count must lie within 16 .. 4096.
    struct {
        uint32_t mib, slot;
        int32_t result;
    } params[] = {{1, 64, 22}, {0, 16, 22}, {8192, 16, 22}};
    // The two values are judged together: 64 is refused with 1 MiB, while other tests start with 2
    // or 4 MiB and 64. A refused start must leave the input idle, since the same handle starts
    // successfully afterwards.
    for (auto& p : params) EXPECT_EQ(KoInputStart(in, KO_INPUT_BUFFER(p.mib, p.slot)), p.result) << p.mib << " " << p.slot;
    // Nobody consumes: the thread ends at once, finished.
    EXPECT_EQ(KoInputStart(in, KO_INPUT_BUFFER(1, 0)), 0);
    EXPECT_EQ(flow_test::waitInput(in), 0);
    // A finished input still counts as started until KoInputEnd, even though its thread has
    // nothing left to do.
    EXPECT_EQ(KoInputStart(in, KO_INPUT_BUFFER(1, 16)), 23) << "not ended yet";
    EXPECT_EQ(KoInputEnd(in), 0);
    EXPECT_EQ(KoInputClose(in), 0);
    EXPECT_EQ(KoInputClose(in), 22);
}

}  // namespace

namespace {

// The recorder's own CUE/BIN export as the judge: bchunk splits the BIN into
// an ISO and WAV files that must equal the tracks extracted through the
// engine, and cd-info reads the starts from the sheet.
TEST_F(DriveExtract, MixedModeTracksEqualWhatBchunkSplitsFromTheExport) {
    if (shellExit("command -v bchunk >/dev/null 2>&1") != 0) GTEST_SKIP() << "bchunk is not installed";
    insert(mediaPath("mixed_mode.json"));
    const std::string bin = svc_->folder() + "/export";
    ASSERT_TRUE(svc_->control({{"op", "export"}, {"drive", 0}, {"path", bin + ".cue"}, {"format", "cue"}}).value("ok", false));
    KoInputHandle in = openDrive();
    const std::string d = dir_ + "/mixed.di";
    ASSERT_EQ(flow_test::extract(in, d, 0, KO_INPUT_BUFFER(8, 64)), 0);
    EXPECT_EQ(KoInputClose(in), 0);
    // The BIN file is looked up by extension instead of assuming its name. The search does not
    // enter subfolders, so the extracted image in "out" is not considered.
    std::string binFile;
    for (auto& e : std::filesystem::directory_iterator(svc_->folder()))
        if (e.path().extension() == ".bin" || e.path().extension() == ".BIN") binFile = e.path().string();
    ASSERT_FALSE(binFile.empty());
    // A name prefix, not a folder: bchunk appends the track number and extension, giving t01.iso,
    // t02.wav and t03.wav.
    const std::string split = svc_->folder() + "/split/t";
    std::filesystem::create_directories(svc_->folder() + "/split");
    ASSERT_EQ(shellExit("bchunk -w '" + binFile + "' '" + bin + ".cue' '" + split + "' >/dev/null 2>&1"), 0);
    const auto iso = readAll(split + "01.iso");
    EXPECT_EQ(readAll(part(d, 1, 'a')), iso) << "the data track";
    for (int t = 2; t <= 3; ++t) {
        auto wav = readAll(split + "0" + std::to_string(t) + ".wav");
        ASSERT_GT(wav.size(), 44u);
        // Drops the 44-byte WAV header, leaving the bare samples to compare with the raw audio
        // track.
        std::vector<uint8_t> samples(wav.begin() + 44, wav.end());
        // A disc's track runs to the next track's start, so it also holds the
        // next pregap, which bchunk gives to the next track.
        const auto got = readAll(part(d, t, 'a'));
        // 150 sectors of 2352 bytes are 352800 bytes, two seconds of audio. Track 3 is the last,
        // so nothing is added to it.
        const size_t nextPregap = t < 3 ? 150 * 2352 : 0;
        ASSERT_EQ(got.size(), samples.size() + nextPregap) << "audio track " << t;
        EXPECT_TRUE(std::equal(samples.begin(), samples.end(), got.begin())) << "audio track " << t;
    }
    // cd-info reads the same starts from the sheet as the image holds.
    const std::string info = svc_->folder() + "/cdinfo.txt";
    // The exit status is not checked; if cd-info printed no track list, the row search below fails
    // and shows the text it did get.
    shellExit("cd-info --no-header --no-device-info --no-analyze --cue-file '" + bin + ".cue' > '" + info + "' 2>/dev/null");
    const auto text = readAll(info);
    const std::string s(text.begin(), text.end());
    for (int t = 1; t <= 3; ++t) {
        char k[32];
        std::snprintf(k, sizeof k, "Track %02d Start", t);
        const int32_t start = key(d, k);
        char row[32];
        // Pads the number as cd-info's track list does: track 1 is searched as "  1: ".
        std::snprintf(row, sizeof row, "%3d: ", t);
        const size_t at = s.find(row);
        ASSERT_NE(at, std::string::npos) << s;
        const std::string line = s.substr(at, s.find('\n', at) - at);
        char lba[16];
        // Six digits with a space on both sides, so a start of 5000 is searched as " 005000 " and
        // cannot match inside a longer number.
        std::snprintf(lba, sizeof lba, " %06d ", start);
        EXPECT_NE(line.find(lba), std::string::npos) << line << " vs " << start;
    }
}

}  // namespace

namespace {

TEST_F(DriveExtract, TrackAtOnceRunOutIsZerosAndDvdIsNeverRaw) {
    insert(mediaPath("tao_data_cdr.json"));
    KoInputHandle in = openDrive();
    const std::string d = dir_ + "/tao.di";
    ASSERT_EQ(flow_test::extract(in, d, 0, KO_INPUT_BUFFER(4, 64)), 0);
    EXPECT_EQ(KoInputClose(in), 0);
    const int32_t len = key(d, "Track 01 Len");
    // The last two sectors stay in the track's length and in the file, but not in the count of
    // sectors read. With a Len of 1002, Total Sectors is 1000 and the final 4096 bytes are zeros.
    EXPECT_EQ(key(d, "Total Sectors"), len - 2) << "the run-out is not read";
    const auto got = readAll(part(d, 1, 'a'));
    ASSERT_EQ(got.size(), size_t(len) * 2048);
    for (size_t i = size_t(len - 2) * 2048; i < got.size(); ++i) ASSERT_EQ(got[i], 0) << i;

    // The same drive gets a DVD now. Raw reading is requested for it below and must be dropped
    // without an error: 2048-byte blocks and no raw flag on track or session.
    insert(mediaPath("dvd_r_closed.json"));
    in = openDrive(KO_TRK_RAW_PW);
    const std::string dv = dir_ + "/dvd.di";
    ASSERT_EQ(flow_test::extract(in, dv, 0, KO_INPUT_BUFFER(8, 64)), 0);
    EXPECT_EQ(KoInputClose(in), 0);
    EXPECT_EQ(key(dv, "Track 01 Blocking"), 2048);
    EXPECT_EQ(uint32_t(key(dv, "Track 01 Flags")) & (KO_TRK_RAW_PQ | KO_TRK_RAW_PW), 0u);
    EXPECT_EQ(uint32_t(key(dv, "Session 01 Flags")) & KO_SES_RAW, 0u);
    EXPECT_EQ(std::filesystem::file_size(part(dv, 1, 'a')), uint64_t(key(dv, "Track 01 Len")) * 2048);
}

TEST_F(DriveExtract, RawCdReadsCarryTheSubChannel) {
    insert(mediaPath("closed_cdr.json"));
    KoInputHandle in = openDrive(KO_TRK_RAW_PW);
    const std::string d = dir_ + "/raw.di";
    ASSERT_EQ(flow_test::extract(in, d, 0, KO_INPUT_BUFFER(8, 64)), 0);
    EXPECT_EQ(KoInputClose(in), 0);
    // 2352 bytes of whole sector plus 96 bytes of sub-channel.
    EXPECT_EQ(key(d, "Track 01 Blocking"), 2448);
    EXPECT_NE(uint32_t(key(d, "Session 01 Flags")) & KO_SES_RAW, 0u);
    const auto got = readAll(part(d, 1, 'a'));
    ASSERT_EQ(got.size(), size_t(key(d, "Track 01 Len")) * 2448);
    const uint8_t sync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    // Sector 100 is checked because sector 0 would start correctly whatever the block size; at 100
    // a wrong stride would miss the sync pattern.
    EXPECT_EQ(std::memcmp(got.data() + 2448 * 100, sync, 12), 0) << "whole sectors with their sync";
}

}  // namespace

namespace {

// The speed stays 0 until more than 2048 sectors (half of an unknown drive
// buffer) are done, then is measured from there, in tenths of the DVD 1x rate.
TEST_F(DriveExtract, SpeedIsMeasuredOncePastTheThreshold) {
    insert(mediaPath("dvd_r_closed.json"));
    // Slows the reads so that polling every 20 ms can catch the job both before and after the
    // threshold.
    ASSERT_TRUE(fault({{"kind", "slow"}, {"opcode", 0xA8}, {"delayMs", 5}}).value("ok", false));
    KoInputHandle in = openDrive();
    KoDriveHandle job = 0;
    ASSERT_EQ(KoDI((dir_ + "/speed.di").c_str(), &job, in, 0), 0);
    ASSERT_EQ(KoInputStart(in, KO_INPUT_BUFFER(2, 64)), 0);
    int32_t phase = 0, done = 0, total = 0, speed = -1, fill = 0, best = 0;
    bool zeroBefore = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (KoComoVa(job, &phase, &done, &total, &speed, &fill) == 2 && std::chrono::steady_clock::now() < deadline) {
        // Up to and including 2048 sectors the speed must read 0; a value seen earlier is
        // remembered and reported after the loop.
        if (done <= 2048 && speed != 0) zeroBefore = false;
        best = std::max(best, speed);
        // Leaves at the first measured speed, while the job is still running. That is why KoStop
        // below must return 0 and the job must end with 28.
        if (best > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(zeroBefore);
    EXPECT_GT(best, 0);
    EXPECT_EQ(phase, 1) << "the first track";
    EXPECT_EQ(fill, -1) << "an image job measures no drive buffer";
    EXPECT_EQ(total, 40000);
    EXPECT_EQ(KoStop(job), 0);
    EXPECT_EQ(flow_test::waitJob(job), 28);
    EXPECT_EQ(flow_test::waitInput(in), 0);
    EXPECT_EQ(KoInputEnd(in), 0);
    EXPECT_EQ(KoInputClose(in), 0);
}

}  // namespace
