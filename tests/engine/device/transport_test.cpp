// Transport 11 against kowdmd, and the rules every transport shares.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "device/transport.h"
#include "engine_on_service.h"

namespace {

using devtest::EngineOnService;
using devtest::recorderName;
using Clock = std::chrono::steady_clock;

const uint8_t kTur[6] = {0x00, 0, 0, 0, 0, 0};
const uint8_t kInquiry[6] = {0x12, 0, 0, 0, 36, 0};

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

TEST(TransportOpen, ChoicesAndRefusals) {
    uint8_t data[36];
    EXPECT_EQ(KoCommand("@100:0:0", kInquiry, 6, KO_DIR_IN, data, 36, 3), 23);
    setenv("KOWDM_DEVICE", "/nonexistent/kowdm/KoWDMDevice0", 1);
    EXPECT_EQ(KoInit(KO_TRANSPORT_WDM, nullptr), 21);
    EXPECT_EQ(KoInit(KO_TRANSPORT_VXD, nullptr), 22);
    EXPECT_EQ(KoInit(99, nullptr), 22);
    // The system pass-through works on names only: an explicit address cannot reach a device.
    ASSERT_EQ(KoInit(KO_TRANSPORT_SPTI, nullptr), 0);
    EXPECT_EQ(KoCommand("@0:0:0", kInquiry, 6, KO_DIR_IN, data, 36, 3), 21);
    EXPECT_EQ(KoCommand("Q:", kInquiry, 6, KO_DIR_IN, data, 36, 3), 24);
    int32_t count = -1;
    char names[KO_DRIVE_NAME_LIST_SIZE];
    std::memset(names, 'x', sizeof names);
    int32_t r = KoScanDrives(&count, names);
    EXPECT_TRUE(r == 0 || r == 1);
    if (count == 0) {
        EXPECT_EQ(names[0], 0);  // no optical drive here: an empty list
    }
    EXPECT_EQ(KoTerminate(), 0);
    EXPECT_EQ(KoInit(KO_TRANSPORT_ASPI, nullptr), 0);
    EXPECT_EQ(KoCommand("h99t9", kInquiry, 6, KO_DIR_IN, data, 36, 3), 24);
    EXPECT_EQ(KoTerminate(), 0);
}

class Transport : public EngineOnService {};

TEST_F(Transport, NamesNeedAScanExplicitAddressesDoNot) {
    startService();
    uint8_t data[36] = {};
    EXPECT_EQ(KoCommand(recorderName(0).c_str(), kInquiry, 6, KO_DIR_IN, data, 36, 3), 24);
    ASSERT_EQ(KoCommand("@100:0:0", kInquiry, 6, KO_DIR_IN, data, 36, 3), 0);
    EXPECT_EQ(data[0] & 0x1F, 5);
    EXPECT_EQ(KoCommand("@100:0", kInquiry, 6, KO_DIR_IN, data, 36, 3), 24);
    EXPECT_EQ(KoCommand("@100:0:0x", kInquiry, 6, KO_DIR_IN, data, 36, 3), 24);
    EXPECT_EQ(KoCommand(nullptr, kInquiry, 6, KO_DIR_IN, data, 36, 3), 24);
    scan();
    EXPECT_EQ(KoCommand(recorderName(0).c_str(), kTur, 6, KO_DIR_NONE, nullptr, 0, 3) != 24, true);
    EXPECT_EQ(KoCommand("H100T0", kTur, 6, KO_DIR_NONE, nullptr, 0, 3), 24);  // case counts
    // Malformed requests are refused before they reach the drive.
    EXPECT_EQ(KoCommand(recorderName(0).c_str(), kInquiry, 0, KO_DIR_IN, data, 36, 3), 22);
    EXPECT_EQ(KoCommand(recorderName(0).c_str(), kInquiry, 17, KO_DIR_IN, data, 36, 3), 22);
    EXPECT_EQ(KoCommand(recorderName(0).c_str(), kInquiry, 6, 4, data, 36, 3), 22);
    EXPECT_EQ(KoCommand(recorderName(0).c_str(), kInquiry, 6, KO_DIR_IN, nullptr, 36, 3), 22);
}

TEST_F(Transport, SenseFailuresWithoutSenseAndTimeouts) {
    startService();
    const char* d = "@100:0:0";
    control({{"op", "fault"},
             {"drive", 0},
             {"kind", "sense"},
             {"opcode", 0x00},
             {"sense", {3, 0x11, 0x05}},
             {"count", 1}});
    EXPECT_EQ(uint32_t(KoCommand(d, kTur, 6, KO_DIR_NONE, nullptr, 0, 5)), 0x83110500u);

    // A failed data-in command leaves the caller's buffer as it was.
    uint8_t data[36];
    std::memset(data, 0x5A, sizeof data);
    control({{"op", "fault"},
             {"drive", 0},
             {"kind", "sense"},
             {"opcode", 0x12},
             {"sense", {5, 0x24, 0}},
             {"count", 1}});
    EXPECT_EQ(uint32_t(KoCommand(d, kInquiry, 6, KO_DIR_IN, data, 36, 5)), 0x85240012u);
    for (uint8_t b : data) ASSERT_EQ(b, 0x5A);

    // A failure without sense data is sent once more; a second one is a communication failure.
    control({{"op", "fault"}, {"drive", 0}, {"kind", "nosense"}, {"opcode", 0x12}, {"count", 1}});
    EXPECT_EQ(KoCommand(d, kInquiry, 6, KO_DIR_IN, data, 36, 5), 0);
    control({{"op", "fault"}, {"drive", 0}, {"kind", "nosense"}, {"opcode", 0x12}, {"count", 2}});
    EXPECT_EQ(uint32_t(KoCommand(d, kInquiry, 6, KO_DIR_IN, data, 36, 5)), 0x8C000012u);
    EXPECT_EQ(KoCommand(d, kInquiry, 6, KO_DIR_IN, data, 36, 5), 0);

    // A command that never completes ends after its time-out plus five seconds.
    control({{"op", "fault"}, {"drive", 0}, {"kind", "never"}, {"opcode", 0x00}, {"count", 1}});
    auto t0 = Clock::now();
    EXPECT_EQ(uint32_t(KoCommand(d, kTur, 6, KO_DIR_NONE, nullptr, 0, 1)), 0x8D000000u);
    double took = secondsSince(t0);
    EXPECT_GE(took, 5.5);
    EXPECT_LT(took, 9.0);  // room for a loaded machine, well short of a second wait
    // The connection still works, and the answer is this command's.
    std::memset(data, 0, sizeof data);
    ASSERT_EQ(KoCommand(d, kInquiry, 6, KO_DIR_IN, data, 36, 5), 0);
    EXPECT_EQ(data[0] & 0x1F, 5);
}

TEST_F(Transport, ALateReplyIsDroppedAndTheNextCommandGetsItsOwn) {
    startService();
    const char* d = "@100:0:0";
    settle(d);
    control({{"op", "fault"},
             {"drive", 0},
             {"kind", "slow"},
             {"opcode", 0x12},
             {"delayMs", 9000},
             {"count", 1}});
    uint8_t data[36] = {};
    auto t0 = Clock::now();
    EXPECT_EQ(uint32_t(KoCommand(d, kInquiry, 6, KO_DIR_IN, data, 36, 0)), 0x8D000012u);
    // Gave up after about six seconds, before the reply: the reply is late, not lost.
    EXPECT_LT(secondsSince(t0), 8.5);
    // Mode sense of the capabilities page comes back while the INQUIRY reply is late.
    uint8_t ms[10] = {0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 254, 0};
    uint8_t page[254] = {};
    EXPECT_EQ(KoCommand(d, ms, 10, KO_DIR_IN, page, 254, 10), 0);
    EXPECT_EQ(page[8] & 0x3F, 0x2A);
    // Past the moment the late reply comes in.
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(10500));
    std::memset(data, 0, sizeof data);
    ASSERT_EQ(KoCommand(d, kInquiry, 6, KO_DIR_IN, data, 36, 5), 0);
    EXPECT_EQ(data[0] & 0x1F, 5);
}

TEST_F(Transport, CommandsToDifferentDrivesOverlap) {
    startService();
    control({{"op", "fault"},
             {"drive", 0},
             {"kind", "slow"},
             {"opcode", 0x00},
             {"delayMs", 6000},
             {"count", 1}});
    std::thread slow([] { KoCommand("@100:0:0", kTur, 6, KO_DIR_NONE, nullptr, 0, 10); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    uint8_t data[36] = {};
    auto t0 = Clock::now();
    EXPECT_EQ(KoCommand("@101:0:0", kInquiry, 6, KO_DIR_IN, data, 36, 5), 0);
    EXPECT_LT(secondsSince(t0), 3.0);  // well short of the six seconds the other drive takes
    slow.join();
}

TEST_F(Transport, TheServiceComingBackIsReachedAgain) {
    startService();
    uint8_t data[36] = {};
    ASSERT_EQ(KoCommand("@100:0:0", kInquiry, 6, KO_DIR_IN, data, 36, 5), 0);
    service->stop();
    EXPECT_EQ(KoCommand("@100:0:0", kInquiry, 6, KO_DIR_IN, data, 36, 5), 21);
    service->start();
    EXPECT_EQ(KoCommand("@100:0:0", kInquiry, 6, KO_DIR_IN, data, 36, 5), 0);
}

TEST_F(Transport, DataOutReachesTheDrive) {
    startService();
    settle("@100:0:0");
    // MODE SELECT of the write parameters page as read, then read back.
    uint8_t sense[10] = {0x5A, 0, 0x05, 0, 0, 0, 0, 0, 254, 0};
    uint8_t page[254] = {};
    ASSERT_EQ(KoCommand("@100:0:0", sense, 10, KO_DIR_IN, page, 254, 8), 0);
    uint32_t bd = uint32_t(page[6]) << 8 | page[7];
    uint8_t* p = page + 8 + bd;
    ASSERT_EQ(p[0] & 0x3F, 0x05);
    uint32_t length = 8 + bd + 2 + p[1];
    p[4] = (p[4] & 0xF0) | 0x0A;  // Mode 2 data block type
    page[0] = page[1] = 0;
    p[0] &= 0x7F;
    uint8_t select[10] = {0x55, 0x10, 0, 0, 0, 0, 0, uint8_t(length >> 8), uint8_t(length), 0};
    ASSERT_EQ(KoCommand("@100:0:0", select, 10, KO_DIR_OUT, page, length, 25), 0);
    uint8_t again[254] = {};
    ASSERT_EQ(KoCommand("@100:0:0", sense, 10, KO_DIR_IN, again, 254, 8), 0);
    EXPECT_EQ(again[8 + bd + 4] & 0x0F, 0x0A);
}

// What a drive did not deliver of a data-in phase travels back: the service
// puts the residual in the reply's record, the engine reports the bytes that
// came and never leaves the caller's old bytes behind them.
TEST_F(Transport, DataInResidualTravelsBack) {
    startService();
    settle("@100:0:0");
    constexpr uint32_t kAsk = 255;
    // The wire form: the 69-byte record, the residual at byte 29 of the reply.
    std::vector<uint8_t> record(69, 0);
    record[0] = 100;
    record[3] = 0x10;  // 4096 ms
    record[7] = 6;
    const uint8_t inquiry[6] = {0x12, 0, 0, 0, uint8_t(kAsk), 0};
    std::memcpy(&record[8], inquiry, 6);
    record[24] = 1;  // data in
    record[25] = uint8_t(kAsk);
    miru::test::WireAnswer a = service->client().request(0x22200B, record, 69 + kAsk);
    ASSERT_EQ(a.wireStatus, 0);
    ASSERT_EQ(a.out.size(), 69u + kAsk);
    const uint32_t residual = uint32_t(a.out[29]) | uint32_t(a.out[30]) << 8 | uint32_t(a.out[31]) << 16 |
                              uint32_t(a.out[32]) << 24;
    const uint32_t delivered = uint32_t(a.out[69 + 4]) + 5;  // INQUIRY's own length
    ASSERT_LT(delivered, kAsk);
    EXPECT_EQ(residual, kAsk - delivered);

    uint8_t buf[kAsk];
    std::memset(buf, 0xA5, sizeof buf);
    uint32_t transferred = 0;
    ASSERT_EQ(ko::device::sendCommand("@100:0:0", inquiry, 6, ko::device::kDataIn, buf, kAsk, 10, &transferred), 0);
    EXPECT_EQ(transferred, delivered);
    for (uint32_t i = delivered; i < kAsk; ++i) ASSERT_EQ(buf[i], 0) << i;
    // A command without data delivers nothing, whatever it answers.
    transferred = 1;
    ko::device::sendCommand("@100:0:0", kTur, 6, ko::device::kNoData, nullptr, 0, 10, &transferred);
    EXPECT_EQ(transferred, 0u);
}

}  // namespace
