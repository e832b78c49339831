// The sector reader against virtual recorders over the device service's socket:
// every blocking, the P-Q clearing, retries, zero-on-error, DVD reads and the
// block-length fallback of drives without READ CD.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "disc_ready.h"
#include "kokit.h"
#include "kowdm_fixture.h"
#include "shell.h"

using miru::test::shellExit;

namespace {

using miru::test::KowdmService;

constexpr uint8_t kSync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};

// Fixture for one virtual recorder. A test calls start(), or startService() followed by
// insertMedium(), and then works on drive_, type_ and image_. The service must run first, because
// both the generated image and the medium request depend on svc_.
class ReaderOnRecorder : public ::testing::Test {
protected:
    // The word "iso" stands for a freshly generated image; other strings go to the insert request
    // unchanged.
    void start(const std::string& personality, const std::string& medium) {
        startService(personality);
        insertMedium(medium == "iso" ? makeIso() : medium);
    }
    // Returns void because the ASSERT macros leave the enclosing function with a plain return.
    void startService(const std::string& personality) {
        // The configuration lists a single drive, which the control requests below address as
        // drive 0.
        svc_ = std::make_unique<KowdmService>(
            nlohmann::json{{"drives", nlohmann::json::array({{{"personality", personality}}})}});
        // Set before the engine starts, with overwrite on, so the socket path left by an earlier
        // test's service is replaced.
        setenv("KOWDM_DEVICE", svc_->socketPath().c_str(), 1);
        ASSERT_EQ(KoInit(KO_TRANSPORT_WDM, nullptr), 0);
        int32_t count = 0;
        ASSERT_GE(KoScanDrives(&count, nullptr), 0);
        ASSERT_EQ(KoGetDriveHandle("h100t0", &drive_), 0);
    }
    void insertMedium(const std::string& source) {
        // A reply without an "ok" field counts as a refusal, and the whole reply is printed.
        auto reply = svc_->control({{"op", "insert"}, {"drive", 0}, {"medium", source}});
        ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
        int32_t type = 0;
        ASSERT_EQ(miru::test::readDiscType(drive_, &type), 0);
        type_ = uint32_t(type);
    }
    // drive_ stays 0 when startup stopped before a handle was obtained, so nothing is released
    // then. The handle goes before the engine is terminated, and svc_ is destroyed only
    // afterwards, with the fixture, so the service is still there during both calls.
    void TearDown() override {
        if (drive_) KoReleaseDriveHandle(drive_);
        KoTerminate();
    }
    // A small ISO 9660 image with recognisable sectors.
    std::string makeIso() {
        const std::string dir = svc_->folder() + "/isoroot";
        shellExit("mkdir -p '" + dir + "'");
        std::ofstream f(dir + "/data.bin", std::ios::binary);
        // 2048 * 7 is a multiple of 256, so the first term repeats in each sector; adding the
        // sector number makes neighbours differ. Sector 0 starts with 0, sector 1 with 1, and the
        // pattern returns after 256 sectors.
        for (int i = 0; i < 600 * 2048; ++i) f.put(char((i * 7 + i / 2048) & 0xFF));
        // Closing flushes the file, which genisoimage reads in full just below.
        f.close();
        iso_ = svc_->folder() + "/disc.iso";
        std::string cmd = "genisoimage -quiet -V MIRUTEST -o '" + iso_ + "' '" + dir + "' 2>/dev/null";
        EXPECT_EQ(shellExit(cmd), 0);
        std::ifstream in(iso_, std::ios::binary);
        // Keeps the finished image, file system structures included, so the expected user data of
        // sector n is at n * 2048.
        image_.assign(std::istreambuf_iterator<char>(in), {});
        return iso_;
    }
    // The block length in the drive's MODE SENSE(6) block descriptor.
    uint32_t blockLength() {
        std::vector<uint8_t> d(128);
        // The allocation length of 128 in the command matches the size of d.
        auto r = svc_->execute(100, 0, 0, {0x1A, 0, 0x01, 0, 128, 0}, miru::test::kDataIn, d);
        EXPECT_TRUE(r.good());
        // The mode header takes 4 bytes and its byte 3 gives the descriptor length. The block
        // length is in the last three bytes of the 8-byte descriptor, bytes 9 to 11 of the reply:
        // 00 08 00 gives 2048. A short reply or a missing descriptor gives 0, a length no test
        // expects.
        if (r.data.size() < 12 || r.data[3] < 8) return 0;
        return uint32_t(r.data[9]) << 16 | uint32_t(r.data[10]) << 8 | r.data[11];
    }
    // Takes the request by value, so adding the two common fields leaves the caller's object
    // alone. Callers check "ok" in the reply themselves.
    nlohmann::json fault(nlohmann::json f) {
        f["op"] = "fault";
        f["drive"] = 0;
        return svc_->control(f);
    }

    std::unique_ptr<KowdmService> svc_;
    KoDriveHandle drive_ = 0;
    uint32_t type_ = 0;
    std::string iso_;
    // Bytes of the generated image; empty when the test inserted another medium.
    std::vector<char> image_;
};

// size is the number of bytes one sector takes in the caller's buffer. raw means that the sector
// begins with its sync pattern, which puts the user data at byte 16 instead of 0.
struct Blocking {
    uint32_t bits;
    uint32_t size;
    bool raw;
};
// The raw sizes are 2352 bytes of sector plus 16 bytes of sub-channel (2368) or 96 bytes (2448).
constexpr Blocking kCdBlockings[] = {
    {KO_BLOCKING_MODE1, 2048, false},        {KO_BLOCKING_MODE2, 2336, false},
    {KO_BLOCKING_MODE1_RAW_PQ, 2368, true},  {KO_BLOCKING_MODE2_RAW_PQ, 2368, true},
    {KO_BLOCKING_MODE1_RAW_PW, 2448, true},  {KO_BLOCKING_MODE2_RAW_PW, 2448, true},
};

TEST_F(ReaderOnRecorder, EveryBlockingOnACdDataTrack) {
    start("dvd-burner", "iso");
    // Holds when type_ has no bit outside the CD mask.
    ASSERT_EQ(type_ & KO_DISC_CD_MASK, type_) << "a small ISO is a CD";
    constexpr int kCount = 4;
    constexpr int kFirst = 20;
    for (const Blocking& b : kCdBlockings) {
        SCOPED_TRACE(b.bits);
        int32_t reader = 0;
        ASSERT_EQ(KoGetSectorsOpen(&reader, drive_, b.bits, KO_SPEED_MAX, 0), 0);
        EXPECT_GE(reader, 5001);
        EXPECT_LE(reader, 5024);
        // One sector more than is read, filled with 0xA5, so an overrun shows up in the tail.
        std::vector<uint8_t> buf(size_t(kCount + 1) * KO_SECTOR_MAX, 0xA5);
        ASSERT_EQ(KoGetSectors(reader, buf.data(), kFirst, kCount), 0);
        // Nothing beyond count x sector size is touched.
        for (size_t i = size_t(kCount) * b.size; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xA5) << i;
        for (int s = 0; s < kCount; ++s) {
            const uint8_t* sector = buf.data() + size_t(s) * b.size;
            if (b.raw) {
                EXPECT_EQ(std::memcmp(sector, kSync, 12), 0) << "sector " << s << " starts with the sync pattern";
                // The user data of a Mode 1 sector follows 12 sync bytes and 4 header bytes.
                EXPECT_EQ(std::memcmp(sector + 16, image_.data() + size_t(kFirst + s) * 2048, 2048), 0);
                if (b.size == 2368) {
                    // The 16 sub-channel bytes start at 2352, so these are their last four, 2352 +
                    // 12 to 2352 + 15.
                    for (int i = 2364; i < 2368; ++i) EXPECT_EQ(sector[i], 0) << "byte " << i;
                }
            } else {
                // 2048 user bytes; 2336 adds the EDC, zeros and ECC of a Mode 1 sector after them.
                EXPECT_EQ(std::memcmp(sector, image_.data() + size_t(kFirst + s) * 2048, 2048), 0);
            }
        }
        EXPECT_EQ(KoGetSectorsClose(reader), 0);
    }
}

TEST_F(ReaderOnRecorder, DvdIgnoresTheBlocking) {
    start("dvd-burner", "blank:dvd+rw-formatted");
    ASSERT_EQ(type_, KO_DISC_DVDPLUSRW);
    for (const Blocking& b : kCdBlockings) {
        int32_t reader = 0;
        ASSERT_EQ(KoGetSectorsOpen(&reader, drive_, b.bits, KO_SPEED_MAX, 0), 0);
        std::vector<uint8_t> buf(3 * KO_SECTOR_MAX, 0xA5);
        ASSERT_EQ(KoGetSectors(reader, buf.data(), 100, 2), 0) << b.bits;
        // The formatted blank reads as zeros, so the 0xA5 fill shows exactly how much was written:
        // 2 * 2048 = 4096 bytes. With 2368-byte sectors it would be 4736.
        for (size_t i = 0; i < 2 * 2048; ++i) ASSERT_EQ(buf[i], 0) << i;
        for (size_t i = 2 * 2048; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xA5) << i;
        EXPECT_EQ(KoGetSectorsClose(reader), 0);
    }
    // Zero-on-error fills 2048 bytes a sector on a DVD, raw bits or not.
    ASSERT_TRUE(fault({{"kind", "unreadable"}, {"lba", {200, 201}}}).value("ok", false));
    int32_t reader = 0;
    ASSERT_EQ(KoGetSectorsOpen(&reader, drive_, KO_BLOCKING_MODE1_RAW_PW, KO_SPEED_MAX, KO_READ_ZERO_ON_ERROR), 0);
    // The fill is not zero, so the zeros expected below must come from the call; the last 64 bytes
    // are the guard.
    std::vector<uint8_t> buf(2 * 2048 + 64, 0xA5);
    EXPECT_EQ(KoGetSectors(reader, buf.data(), 200, 2), 0);
    for (size_t i = 0; i < 2 * 2048; ++i) ASSERT_EQ(buf[i], 0) << i;
    for (size_t i = 2 * 2048; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xA5) << i;
    EXPECT_EQ(KoGetSectorsClose(reader), 0);
}

TEST_F(ReaderOnRecorder, RetriesZeroOnErrorAndSingleTry) {
    start("dvd-burner", "iso");
    std::vector<uint8_t> buf(4 * 2048, 0xA5);
    int32_t reader = 0;
    // A read that fails twice succeeds on the third attempt; with single try it fails.
    ASSERT_EQ(KoGetSectorsOpen(&reader, drive_, KO_TRK_MODE1, KO_SPEED_MAX, 0), 0);
    // The sense triple is key 3, ASC 0x11, ASCQ 0, returned for READ CD (0xBE). A count of 2
    // leaves the third attempt to succeed.
    ASSERT_TRUE(fault({{"kind", "sense"}, {"opcode", 0xBE}, {"sense", {3, 0x11, 0}}, {"count", 2}}).value("ok", false));
    EXPECT_EQ(KoGetSectors(reader, buf.data(), 16, 1), 0);
    EXPECT_EQ(KoGetSectorsClose(reader), 0);

    ASSERT_EQ(KoGetSectorsOpen(&reader, drive_, KO_TRK_MODE1, KO_SPEED_MAX, KO_READ_SINGLE_TRY), 0);
    ASSERT_TRUE(fault({{"kind", "sense"}, {"opcode", 0xBE}, {"sense", {3, 0x11, 0}}, {"count", 1}}).value("ok", false));
    int32_t r = KoGetSectors(reader, buf.data(), 16, 1);
    // The value packs the sense and the opcode: 0x83 is key 3 with the top bit set, then ASC 0x11,
    // ASCQ 0, and 0xBE in the low byte. The top bit makes it negative as an int32_t.
    EXPECT_EQ(uint32_t(r), 0x83110000u | 0xBE) << "the SCSI error value of the one READ CD";
    EXPECT_EQ(KoGetSectors(reader, buf.data(), 16, 1), 0) << "the fault was used up by one command";
    EXPECT_EQ(KoGetSectorsClose(reader), 0);

    // Unreadable sectors: zeros and success with the flag, the error without it.
    ASSERT_TRUE(fault({{"kind", "unreadable"}, {"lba", {30, 31}}}).value("ok", false));
    ASSERT_EQ(KoGetSectorsOpen(&reader, drive_, KO_TRK_MODE1, KO_SPEED_MAX, KO_READ_ZERO_ON_ERROR), 0);
    EXPECT_EQ(KoGetSectors(reader, buf.data(), 30, 2), 0);
    for (size_t i = 0; i < 2 * 2048; ++i) ASSERT_EQ(buf[i], 0) << i;
    EXPECT_EQ(buf[2 * 2048], 0xA5);
    EXPECT_EQ(KoGetSectorsClose(reader), 0);
    ASSERT_EQ(KoGetSectorsOpen(&reader, drive_, KO_TRK_MODE1, KO_SPEED_MAX, 0), 0);
    r = KoGetSectors(reader, buf.data(), 30, 2);
    // Only the sign and the opcode in the low byte are checked here, not the exact sense.
    EXPECT_LT(r, 0);
    EXPECT_EQ(r & 0xFF, 0xBE);
    EXPECT_EQ(KoGetSectorsClose(reader), 0);
    // Raw reads leave the buffer as it is, and still report success.
    ASSERT_EQ(KoGetSectorsOpen(&reader, drive_, KO_BLOCKING_MODE1_RAW_PQ, KO_SPEED_MAX, KO_READ_ZERO_ON_ERROR), 0);
    // A fill of its own, 0x5A, tells an untouched buffer from a zeroed one.
    std::vector<uint8_t> raw(2 * 2368, 0x5A);
    EXPECT_EQ(KoGetSectors(reader, raw.data(), 30, 2), 0);
    EXPECT_EQ(raw[100], 0x5A);
    EXPECT_EQ(KoGetSectorsClose(reader), 0);
}

TEST_F(ReaderOnRecorder, DriveWithoutReadCdGetsItsBlockLengthBack) {
    start("no-read-cd", "iso");
    const uint32_t before = blockLength();
    ASSERT_EQ(before, 2048u);
    // The casts give the list one element type, which the loop needs to deduce it.
    for (uint32_t bits : {uint32_t(KO_TRK_MODE1), uint32_t(KO_TRK_MODE2), uint32_t(KO_TRK_AUDIO)}) {
        SCOPED_TRACE(bits);
        const uint32_t size = bits == KO_TRK_MODE1 ? 2048 : bits == KO_TRK_MODE2 ? 2336 : 2352;
        int32_t reader = 0;
        ASSERT_EQ(KoGetSectorsOpen(&reader, drive_, bits, KO_SPEED_MAX, 0), 0);
        std::vector<uint8_t> buf(4 * KO_SECTOR_MAX, 0xA5);
        for (int pass = 0; pass < 2; ++pass) {  // the first read switches, the second reads at once
            ASSERT_EQ(KoGetSectors(reader, buf.data(), 20, 3), 0);
            // The drive keeps the switched length between reads; closing the reader is what brings
            // the old one back, as checked after the loop.
            EXPECT_EQ(blockLength(), size);
            for (size_t i = 3 * size; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xA5) << i;
            if (size == 2048) {
                EXPECT_EQ(std::memcmp(buf.data(), image_.data() + 20 * 2048, 3 * 2048), 0);
            } else if (size == 2352) {
                EXPECT_EQ(std::memcmp(buf.data(), kSync, 12), 0);
                // Comparing the second sector, block 21, also proves that sectors lie 2352 bytes
                // apart.
                EXPECT_EQ(std::memcmp(buf.data() + 2352 + 16, image_.data() + 21 * 2048, 2048), 0);
            } else {
                // A Mode 1 sector in 2336 bytes: user data, then EDC, zeros and ECC.
                EXPECT_EQ(std::memcmp(buf.data() + 2336, image_.data() + 21 * 2048, 2048), 0);
            }
        }
        EXPECT_EQ(KoGetSectorsClose(reader), 0);
        EXPECT_EQ(blockLength(), before);
    }
}

// Handles number the table's 24 slots from 5001 to 5024, and a closed slot can be given out again.
TEST_F(ReaderOnRecorder, HandlesAndTheReaderTable) {
    start("dvd-burner", "iso");
    std::vector<int32_t> readers;
    for (int i = 0; i < 24; ++i) {
        int32_t h = 0;
        ASSERT_EQ(KoGetSectorsOpen(&h, drive_, KO_TRK_MODE1, KO_SPEED_MAX, 0), 0);
        EXPECT_EQ(h, 5001 + i);
        readers.push_back(h);
    }
    int32_t extra = 0;
    // With all 24 readers open, the next open returns 27.
    EXPECT_EQ(KoGetSectorsOpen(&extra, drive_, KO_TRK_MODE1, KO_SPEED_MAX, 0), 27);
    EXPECT_EQ(KoGetSectorsClose(5007), 0);
    EXPECT_EQ(KoGetSectorsOpen(&extra, drive_, KO_TRK_MODE1, KO_SPEED_MAX, 0), 0);
    EXPECT_EQ(extra, 5007);
    // This closes 5007 as well, which by now belongs to the reader opened last.
    for (int32_t h : readers) EXPECT_EQ(KoGetSectorsClose(h), 0);
    uint8_t buf[2048];
    EXPECT_EQ(KoGetSectors(5007, buf, 0, 1), 22) << "closed";
    EXPECT_EQ(KoGetSectorsClose(5007), 22);
    // One below and one above the handle range.
    EXPECT_EQ(KoGetSectors(5000, buf, 0, 1), 22);
    EXPECT_EQ(KoGetSectors(5025, buf, 0, 1), 22);
    EXPECT_EQ(KoGetSectorsOpen(&extra, 12345, KO_TRK_MODE1, KO_SPEED_MAX, 0), 22);
    // Bad runs are refused before anything is sent.
    ASSERT_EQ(KoGetSectorsOpen(&extra, drive_, KO_TRK_MODE1, KO_SPEED_MAX, 0), 0);
    EXPECT_EQ(KoGetSectors(extra, nullptr, 0, 1), 22);
    EXPECT_EQ(KoGetSectors(extra, buf, 0, 0), 22);
    EXPECT_EQ(KoGetSectors(extra, buf, 0, -5), 22);
    EXPECT_EQ(KoGetSectorsClose(extra), 0);
    // A blocking without a sector format on a CD names no command.
    ASSERT_EQ(KoGetSectorsOpen(&extra, drive_, 0, KO_SPEED_MAX, 0), 0);
    EXPECT_EQ(KoGetSectors(extra, buf, 0, 1), 22);
    EXPECT_EQ(KoGetSectorsClose(extra), 0);
}

TEST_F(ReaderOnRecorder, AudioTrackAsPcmAndWithSubChannel) {
    // The service starts without a medium because the audio files must first be written into its
    // folder.
    startService("dvd-burner");
    // One audio track of 300 sectors of recognisable samples.
    const std::string folder = svc_->folder();
    std::vector<uint8_t> pcm(300 * 2352);
    // Each sector starts 113 higher than the one before, modulo 256 (2352 * 13 + 1 = 30577), so a
    // read from the wrong sector does not match.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = uint8_t(i * 13 + i / 2352);
    // The temporary stream is destroyed at the end of the statement, which closes the file before
    // the medium is inserted.
    std::ofstream(folder + "/audio.bin", std::ios::binary).write(reinterpret_cast<const char*>(pcm.data()), long(pcm.size()));
    std::ofstream(folder + "/audio.json") << nlohmann::json{
        {"type", "cd-rom"},
        {"sessions", {{{"tracks", {{{"mode", "audio"}, {"length", 300}, {"file", "audio.bin"}, {"sectorSize", 2352}}}}}}}};
    insertMedium(folder + "/audio.json");

    int32_t reader = 0;
    ASSERT_EQ(KoGetSectorsOpen(&reader, drive_, KO_TRK_AUDIO, KO_SPEED_MAX, 0), 0);
    std::vector<uint8_t> buf(5 * 2368, 0xA5);
    ASSERT_EQ(KoGetSectors(reader, buf.data(), 10, 4), 0);
    EXPECT_EQ(std::memcmp(buf.data(), pcm.data() + 10 * 2352, 4 * 2352), 0);
    EXPECT_EQ(buf[4 * 2352], 0xA5);
    EXPECT_EQ(KoGetSectorsClose(reader), 0);

    // Here the sub-channel is asked for in the last argument, not in the blocking bits; sectors
    // grow from 2352 to 2368 bytes.
    ASSERT_EQ(KoGetSectorsOpen(&reader, drive_, KO_TRK_AUDIO, KO_SPEED_MAX, KO_TRK_RAW_PQ), 0);
    std::fill(buf.begin(), buf.end(), 0xA5);
    ASSERT_EQ(KoGetSectors(reader, buf.data(), 10, 4), 0);
    for (int s = 0; s < 4; ++s) {
        const uint8_t* sector = buf.data() + size_t(s) * 2368;
        EXPECT_EQ(std::memcmp(sector, pcm.data() + size_t(10 + s) * 2352, 2352), 0) << s;
        const uint8_t* q = sector + 2352;
        // The mask drops the control bits in the upper half of the byte.
        EXPECT_EQ(q[0] & 0x0F, 1) << "ADR 1: position";
        EXPECT_EQ(q[1], 0x01) << "track 1";
        EXPECT_EQ(q[2], 0x01) << "index 1";
        for (int i = 12; i < 16; ++i) EXPECT_EQ(q[i], 0) << "Q byte " << i << " is cleared";
    }
    EXPECT_EQ(buf[4 * 2368], 0xA5);
    EXPECT_EQ(KoGetSectorsClose(reader), 0);
}

// Uses no fixture, so the engine is not running; the fixture's TearDown terminates it, so this
// holds after the other tests too. All three calls return 23, not the 22 that a running engine
// gives for a bad handle.
TEST(ReaderWithoutEngine, NotStarted) {
    int32_t h = 0;
    uint8_t buf[16];
    EXPECT_EQ(KoGetSectorsOpen(&h, 26985, KO_TRK_MODE1, KO_SPEED_MAX, 0), 23);
    EXPECT_EQ(KoGetSectors(5001, buf, 0, 1), 23);
    EXPECT_EQ(KoGetSectorsClose(5001), 23);
}

}  // namespace
