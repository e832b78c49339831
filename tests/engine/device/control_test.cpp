// Drive status and control, and the shared command routines, against virtual recorders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "device/drive_record.h"
#include "device/transport.h"
#include "disc_ready.h"
#include "engine_on_service.h"

namespace {

using devtest::drivesConfig;
using devtest::EngineOnService;
using devtest::recorderName;
using Clock = std::chrono::steady_clock;

// Every command the engine sends to one drive, as the monitor sees it.
struct Seen {
    // The three vectors grow together under this lock, so index i in each of them belongs to the
    // same command.
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> cdbs;
    std::vector<std::vector<uint8_t>> data;
    std::vector<int32_t> results;
    // Static, so that it can be handed over as a plain function pointer; ctx brings back the Seen
    // object. Command and data bytes are copied, so the record does not depend on the caller's
    // buffers afterwards.
    static void monitor(void* ctx, int32_t, double, double, const uint8_t* cdb, int32_t cdbLength,
                        int32_t, const void* data, int32_t length, int32_t, int32_t result,
                        const uint8_t*) {
        auto* s = static_cast<Seen*>(ctx);
        std::lock_guard lock(s->mutex);
        s->cdbs.emplace_back(cdb, cdb + cdbLength);
        auto* p = static_cast<const uint8_t*>(data);
        // With a null data pointer the range is empty but still adds an entry, which keeps data in
        // step with cdbs.
        s->data.emplace_back(p, p + (p ? length : 0));
        s->results.push_back(result);
    }
    // Reduces each command block to its first byte, the SCSI operation code, for tests that check
    // the order of commands.
    std::vector<uint8_t> opcodes() {
        std::lock_guard lock(mutex);
        std::vector<uint8_t> ops;
        for (auto& c : cdbs) ops.push_back(c[0]);
        return ops;
    }
};

class Control : public EngineOnService {
  protected:
    // A handle is given out for a name that a scan has found, so the order has to be service,
    // scan, open.
    KoDriveHandle openFirst(nlohmann::json config = nullptr) {
        startService(std::move(config));
        scan();
        return open(recorderName(0));
    }
    void waitReady(KoDriveHandle h) { ASSERT_EQ(miru::test::waitDiscReady(h), 0); }
};

TEST_F(Control, ReadyAndMediumStatusFollowInsertAndEject) {
    KoDriveHandle h = openFirst();
    ko::device::DriveRecord* d = ko::device::driveFromHandle(h);
    ASSERT_NE(d, nullptr);
    control({{"op", "eject"}, {"drive", 0}, {"remove", true}});
    // Plants a disc type, so that the check below sees it being cleared; a type that was never set
    // would pass without any work done.
    d->disc.type = 0x2;
    int32_t r = KoGetReadyStatus(h);
    // The result packs 0x80 plus the sense key, then ASC, ASCQ and the operation code, one byte
    // each. Key 2 and ASC 3A (no medium) from TEST UNIT READY (00) give 82 3A xx 00. The mask
    // drops the ASCQ, which may differ with the tray's position.
    EXPECT_EQ(uint32_t(r) & 0xFFFF00FFu, 0x823A0000u) << std::hex << r;
    EXPECT_FALSE(d->disc.typeKnown());  // a failure forgets the disc
    // -1 is neither answer, so an output left unwritten fails the checks.
    int32_t present = -1, open = -1;
    ASSERT_EQ(KoGetMediumStatus(h, &present, &open), 0);
    EXPECT_EQ(present, 0);
    EXPECT_EQ(open, 1);

    control({{"op", "insert"}, {"drive", 0}, {"medium", "blank:CD-R"}});
    waitReady(h);
    ASSERT_EQ(KoGetMediumStatus(h, &present, &open), 0);
    EXPECT_EQ(present, 1);
    EXPECT_EQ(open, 0);
    EXPECT_EQ(KoGetMediumStatus(h, nullptr, nullptr), 0);
}

TEST_F(Control, EjectOpensAndClosesTheTray) {
    KoDriveHandle h = openFirst();
    control({{"op", "insert"}, {"drive", 0}, {"medium", "blank:CD-R"}});
    waitReady(h);
    // The expected positions alternate, starting from the tray closed by the insert, so each mode
    // has to move it. A mode that did nothing would leave the previous position and fail.
    struct Case {
        int32_t mode;
        const char* tray;
    } cases[] = {{2, "open"},   {0, "closed"}, {3, "open"},
                 {1, "closed"}, {2, "open"},   {4, "closed"}};
    for (const Case& c : cases) {
        settle(recorderName(0).c_str());  // closing the tray reports a medium change
        EXPECT_EQ(KoEject(h, c.mode), 0) << c.mode;
        // The tray moves on its own after the command; wait for it, generously.
        std::string tray;
        // Ends at the expected position or at the deadline; either way tray holds the last state
        // read, so a failure prints it.
        for (auto until = Clock::now() + std::chrono::seconds(30);;) {
            tray = status(0).value("tray", "");
            if (tray == c.tray || Clock::now() > until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(tray, c.tray) << c.mode;
    }
}

TEST_F(Control, ReserveLocksTheTrayAndGuardsTheDrive) {
    KoDriveHandle h = openFirst();
    settle(recorderName(0).c_str());
    EXPECT_EQ(KoReserve(h, 0), 0);
    ASSERT_EQ(KoReserve(h, KO_RESERVE_LOCK), 0);
    // The fallback is the opposite of the expected value, here and in the checks below, so a reply
    // without the field fails.
    EXPECT_TRUE(status(0).value("locked", false));
    int32_t r = KoEject(h, KO_EJECT_OPEN);
    // Negative marks a sense error and the low byte 1B is START STOP UNIT, so the refusal is the
    // drive's answer to the tray command, not an engine code such as 29.
    EXPECT_TRUE(r < 0 && (uint32_t(r) & 0xFF) == 0x1B)
        << std::hex << r;  // a locked tray stays shut
    ASSERT_EQ(KoReserve(h, KO_RESERVE_UNLOCK), 0);
    EXPECT_FALSE(status(0).value("locked", true));
    // The guard on stays pending in the service: after two seconds that counts as success.
    auto t0 = Clock::now();
    EXPECT_EQ(KoReserve(h, KO_RESERVE_LOCK | KO_RESERVE_GUARD_ON), 0);
    // The lower bound proves that the wait took place. The lock asked for in the same call must
    // hold all the same, as the next check shows.
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - t0).count(), 1.9);
    EXPECT_TRUE(status(0).value("locked", false));
    EXPECT_EQ(KoReserve(h, KO_RESERVE_UNLOCK | KO_RESERVE_GUARD_OFF), 0);
    EXPECT_FALSE(status(0).value("locked", true));
}

TEST_F(Control, ARunningJobKeepsTheDriveToItself) {
    KoDriveHandle h = openFirst();
    settle(recorderName(0).c_str());
    ko::device::DriveRecord* d = ko::device::driveFromHandle(h);
    ASSERT_NE(d, nullptr);
    // No job is started: the test sets the record's field by hand. 0 and 1 both hold the drive, -1
    // releases it.
    for (int32_t state : {0, 1}) {
        d->jobState = state;
        EXPECT_EQ(KoGetReadyStatus(h), 29);
        EXPECT_EQ(KoGetMediumStatus(h, nullptr, nullptr), 29);
        EXPECT_EQ(KoEject(h, 2), 29);
        // Unlocking is not held back by a job, nor is a raw command that names the drive instead
        // of using a handle.
        EXPECT_EQ(KoReserve(h, KO_RESERVE_UNLOCK), 0);
        uint8_t tur[6] = {};
        // Whatever the drive answers will do here, as long as the engine does not refuse the
        // command as busy.
        EXPECT_NE(KoCommand(recorderName(0).c_str(), tur, 6, KO_DIR_NONE, nullptr, 0, 5), 29);
    }
    d->jobState = -1;
    EXPECT_EQ(KoEject(h, 2), 0);
}

TEST_F(Control, ResetBringsTheDriveBackToDefaults) {
    KoDriveHandle h = openFirst();
    control({{"op", "insert"}, {"drive", 0}, {"medium", "blank:CD-R"}});
    waitReady(h);
    // Locked first, so that the reset has a lock to undo; the monitor follows, so that its first
    // entry is the reset's own first command.
    ASSERT_EQ(KoReserve(h, KO_RESERVE_LOCK), 0);
    Seen seen;
    ASSERT_EQ(KoSetCommandMonitor(h, &seen, Seen::monitor), 0);
    EXPECT_EQ(KoResetDrive(h, 0x1234), 0);
    EXPECT_FALSE(status(0).value("locked", true));
    std::vector<uint8_t> ops = seen.opcodes();
    // Stops the test if the list is short, because the checks below index backwards from its end.
    ASSERT_GE(ops.size(), 6u);
    // 35 is SYNCHRONIZE CACHE. At the end come 1E (PREVENT ALLOW MEDIUM REMOVAL), 5A (MODE SENSE)
    // and 55 (MODE SELECT): unlock, read the defaults, write them back.
    EXPECT_EQ(ops.front(), 0x35);
    EXPECT_EQ(ops[ops.size() - 3], 0x1E);
    EXPECT_EQ(ops[ops.size() - 2], 0x5A);
    // Byte 2 holds the page control in its top two bits and the page code in the lower six: 0x80 |
    // 0x05 = 0x85.
    EXPECT_EQ(seen.cdbs[ops.size() - 2][2], 0x85);  // default values of page 5
    EXPECT_EQ(ops.back(), 0x55);
}

TEST_F(Control, WaitForDriveKeepsWaitingOnlyForTheListedConditions) {
    KoDriveHandle h = openFirst();
    control({{"op", "insert"}, {"drive", 0}, {"medium", "blank:CD-R"}});
    waitReady(h);
    ko::device::DriveRecord* d = ko::device::driveFromHandle(h);
    ASSERT_NE(d, nullptr);
    // Becoming ready past the limit: 29.
    control({{"op", "fault"},
             {"drive", 0},
             {"kind", "sense"},
             {"opcode", 0x00},
             {"sense", {2, 0x04, 0x01}}});
    // The fault stays set until the clear below, so the one-second limit is what has to end this
    // wait.
    auto t0 = Clock::now();
    EXPECT_EQ(ko::device::waitForDrive(*d, 1, 0), 29);
    // About four seconds of settling plus the one-second limit; the rest is room for a loaded machine.
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 10.0);
    control({{"op", "fault"}, {"drive", 0}, {"action", "clear"}});
    // A medium error ends the wait with that error.
    control({{"op", "fault"},
             {"drive", 0},
             {"kind", "sense"},
             {"opcode", 0x00},
             {"sense", {3, 0x11, 0x00}},
             {"count", 1}});
    // 0x80 plus key 3 gives 83, then ASC 11, ASCQ 00 and operation code 00.
    EXPECT_EQ(uint32_t(ko::device::waitForDrive(*d, 60, 0)), 0x83110000u);
    // The medium-change unit attention is waited out.
    control({{"op", "fault"},
             {"drive", 0},
             {"kind", "sense"},
             {"opcode", 0x00},
             {"sense", {6, 0x28, 0x00}},
             {"count", 2}});
    // The fault answers twice and is then used up, so 0 means that the wait passed both attentions
    // and found the drive ready.
    EXPECT_EQ(ko::device::waitForDrive(*d, 60, 0), 0);
}

TEST_F(Control, FlushFallsBackWhenTheDriveRefusesTheImmediateBit) {
    KoDriveHandle h = openFirst(drivesConfig({"no-sync-immediate"}));
    control({{"op", "insert"}, {"drive", 0}, {"medium", "blank:CD-R"}});
    waitReady(h);
    Seen seen;
    ASSERT_EQ(KoSetCommandMonitor(h, &seen, Seen::monitor), 0);
    ko::device::DriveRecord* d = ko::device::driveFromHandle(h);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(ko::device::flushCacheAndWait(*d), 0);
    // One refused attempt and one retry. Byte 1 is 02 (the immediate bit) in the first command and
    // 00 in the second.
    ASSERT_EQ(seen.cdbs.size(), 2u);
    EXPECT_EQ(seen.cdbs[0][1], 0x02);
    // Sense 5/24 is an invalid field in the command; the mask leaves out the low byte, the
    // operation code.
    EXPECT_EQ(uint32_t(seen.results[0]) & 0xFFFFFF00u, 0x85240000u);
    EXPECT_EQ(seen.cdbs[1][1], 0x00);
}

TEST_F(Control, SpeedsAndTheNextWritableAddress) {
    KoDriveHandle h = openFirst();
    control({{"op", "insert"}, {"drive", 0}, {"medium", "blank:CD-R"}});
    waitReady(h);
    ko::device::DriveRecord* d = ko::device::driveFromHandle(h);
    ASSERT_NE(d, nullptr);
    Seen seen;
    ASSERT_EQ(KoSetCommandMonitor(h, &seen, Seen::monitor), 0);
    // The type in the record, not the disc inserted, picks the command: 0x2 leads to SET CD SPEED
    // (BB), 0x80 further down to SET STREAMING (B6).
    d->disc.type = 0x2;
    EXPECT_EQ(ko::device::setDriveSpeeds(*d, 480, -1), 0);
    ASSERT_EQ(seen.cdbs.size(), 1u);
    EXPECT_EQ(seen.cdbs[0][0], 0xBB);
    // Speeds are given in tenths: 480 is 48x, and 48 * 179 = 8592 goes into the read field. The -1
    // for writing comes out as 179, single speed.
    EXPECT_EQ(seen.cdbs[0][2] << 8 | seen.cdbs[0][3], 8592);
    EXPECT_EQ(seen.cdbs[0][4] << 8 | seen.cdbs[0][5], 179);
    d->disc.type = 0x80;
    EXPECT_EQ(ko::device::setDriveSpeeds(*d, int32_t(0x80000000), 40), 0);
    ASSERT_EQ(seen.cdbs.size(), 2u);
    EXPECT_EQ(seen.cdbs[1][0], 0xB6);
    EXPECT_EQ(seen.cdbs[1][10], 28);
    const std::vector<uint8_t>& p = seen.data[1];
    ASSERT_EQ(p.size(), 28u);
    // Bytes 8 to 11 are the end address, 12 to 15 the read size and 20 to 23 the write size. The
    // most negative read speed becomes all ones, while 40 (4x) becomes 40 * 1385 / 10 = 5540.
    EXPECT_EQ(p[8] << 24 | p[9] << 16 | p[10] << 8 | p[11], 2295103);
    EXPECT_EQ(uint32_t(p[12] << 24 | p[13] << 16 | p[14] << 8 | p[15]), 0xFFFFFFFFu);
    EXPECT_EQ(p[20] << 24 | p[21] << 16 | p[22] << 8 | p[23], 40 * 1385 / 10);

    // A blank CD-R: track 1 starts at 0, and page 5 is restored afterwards.
    d->disc.type = 0x2;
    // A start value other than 0 proves that the call wrote the address.
    uint32_t address = 0xFFFFFFFF;
    EXPECT_EQ(ko::device::getNextWritableAddress(*d, 1, &address), 0);
    EXPECT_EQ(address, 0u);
    std::vector<uint8_t> ops = seen.opcodes();
    // The last four commands are compared, since the monitor also holds the two speed commands:
    // MODE SENSE, MODE SELECT, READ TRACK INFORMATION, then the MODE SELECT that restores the
    // page.
    EXPECT_EQ(std::vector<uint8_t>(ops.end() - 4, ops.end()),
              (std::vector<uint8_t>{0x5A, 0x55, 0x52, 0x55}));
    d->disc.type = 0x800;
    address = 77;
    EXPECT_EQ(ko::device::getNextWritableAddress(*d, 1, &address), 0);
    EXPECT_EQ(address, 0u);
    d->disc.type = 0x1;
    address = 77;
    // For type 0x1 the call succeeds but leaves the address alone, so the 77 has to survive; for
    // 0x800 it was overwritten with 0.
    EXPECT_EQ(ko::device::getNextWritableAddress(*d, 1, &address), 0);
    EXPECT_EQ(address, 77u);
}

}  // namespace

namespace {

TEST_F(Control, EveryCallIsTracedWithItsArguments) {
    startService(drivesConfig({"cd-reader"}));
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/device-trace-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/trace.log";
    // Tracing starts before the scan, so that the scan and the opening of the handle are in the
    // file as well.
    KoSetTrace(1, path.c_str());
    scan();
    KoDriveHandle h = open(recorderName(0));
    settle(recorderName(0).c_str());
    KoEject(h, 2);
    KoReserve(h, 0);
    // 12345 is no handle: the trace shows it as x3039 with (NULL) for the drive, and the result 22
    // as x16.
    KoGetReadyStatus(12345);
    int32_t present = 0, open = 0;
    KoGetMediumStatus(h, &present, &open);
    KoReleaseDriveHandle(h);
    // The handle has just been released by hand, so the fixture's list must not keep it.
    handles.clear();
    KoSetTrace(0, nullptr);
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    std::string text = s.str();
    // Outputs are traced with a star and the value after the call: *0, *1 is no disc and an open
    // tray, as the eject left it. Where a line begins at the equals sign, its result is not
    // checked.
    const char* expected[] = {
        "x00000000 = KoGetDriveHandle ( h100t0, *6969 ) \r\n",
        " = KoCommand ( h100t0, x0, 6, 3, <data>, 0, 5 ) \r\n",
        "x00000000 = KoEject ( x6969 h100t0, x2 ) \r\n",
        "x00000000 = KoReserve ( x6969 h100t0, x0 ) \r\n",
        "x00000016 = KoGetReadyStatus ( x3039 (NULL) ) \r\n",
        "x00000000 = KoGetMediumStatus ( x6969 h100t0, *0, *1 ) \r\n",
        "x00000000 = KoReleaseDriveHandle ( x6969 ) \r\n",
    };
    for (const char* e : expected) EXPECT_NE(text.find(e), std::string::npos) << e << "\n" << text;
    // A scan may return 0 or 1, depending on whether the set of drives changed, so the result is
    // left out.
    EXPECT_NE(text.find(" = KoScanDrives ( *1, h100t0 ) \r\n"), std::string::npos) << text;
}

}  // namespace
