// How kowdmd schedules requests: overlap on one connection, concurrency across
// drives, commands that never complete, and media that outlive a restart.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kowdm_fixture.h"
#include "shell.h"
#include "wire.h"

namespace {

using miru::test::KowdmClient;
using miru::test::KowdmService;
using Clock = std::chrono::steady_clock;
namespace wire = kowdm::wire;

// Lays out a 20-byte header (magic, id, code, input length, output room) followed by a 69-byte
// block that starts at offset 20. Direction 1 means data in, 2 means no data, and 0 is turned into
// data out by the caller that needs it. Bytes not set here stay zero.
std::vector<uint8_t> executeRequest(uint32_t id, uint8_t bus, std::vector<uint8_t> cdb, uint8_t direction,
                                    uint32_t length, uint32_t timeoutMs = 10000) {
    std::vector<uint8_t> r(20 + 69, 0);
    // Writes a value lowest byte first, one byte at a time, because offsets 23 and 45 are not
    // aligned for a uint32_t. A time-out of 300 (0x12C) at offset 23 becomes 2C 01 00 00.
    auto le = [&](size_t at, uint32_t v) {
        for (int b = 0; b < 4; ++b) r[at + size_t(b)] = uint8_t(v >> (8 * b));
    };
    le(0, wire::kMagic);
    le(4, id);
    le(8, wire::kExecute);
    le(12, 69);
    // The output room must cover the 69-byte block as well as the data: a 36-byte INQUIRY asks for
    // 69 + 36 = 105, the size the tests expect back.
    le(16, 69 + (direction == 1 ? length : 0));
    r[20] = bus;
    le(23, timeoutMs);
    r[27] = uint8_t(cdb.size());
    // The command bytes have offsets 28 to 43, so at most 16 fit; a longer cdb would run into the
    // direction byte at 44.
    std::memcpy(&r[28], cdb.data(), cdb.size());
    r[44] = direction;
    le(45, direction == 2 ? 0 : length);
    return r;
}

// INQUIRY with an allocation length of 36 in byte 4, which has to match the length passed to
// executeRequest.
const std::vector<uint8_t> kInquiry = {0x12, 0, 0, 0, 36, 0};
const std::vector<uint8_t> kTestUnitReady = {0, 0, 0, 0, 0, 0};

// The slow request goes out first, so a service that ran requests one after another would answer
// id 1 before id 2. Bus 100 is drive index 0 and bus 101 is index 1.
TEST(KowdmDispatch, DifferentDrivesRunConcurrentlyOnOneConnection) {
    KowdmService svc;
    // The 4000 ms delay stays below the default 10000 ms time-out of the request, so the slow
    // command still completes and is answered.
    auto set = svc.control({{"op", "fault"}, {"drive", 0}, {"kind", "slow"}, {"opcode", 0x12}, {"delayMs", 4000}});
    ASSERT_TRUE(set.value("ok", false)) << set.dump();
    KowdmClient c(svc.socketPath());
    const auto start = Clock::now();
    ASSERT_TRUE(c.sendRaw(executeRequest(1, 100, kInquiry, 1, 36)));
    ASSERT_TRUE(c.sendRaw(executeRequest(2, 101, kInquiry, 1, 36)));
    uint32_t id, code, status;
    std::vector<uint8_t> out;
    ASSERT_TRUE(c.readReply(id, code, status, out, 10000));
    EXPECT_EQ(id, 2u) << "the fast drive answers first";
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3000));  // well before the slow drive
    EXPECT_EQ(out.size(), 69u + 36u);
    ASSERT_TRUE(c.readReply(id, code, status, out, 10000));
    EXPECT_EQ(id, 1u);
    // The clock started before the request was sent, so the full delay lies inside the measured
    // time; 100 ms are left for timer differences.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(3900));
}

TEST(KowdmDispatch, ACommandThatNeverCompletesGetsNoReplyAndTheConnectionStaysUsable) {
    KowdmService svc;
    // The fault matches operation code 0x00 only, so the INQUIRY (0x12) sent later to the same
    // drive is not caught by it.
    auto set = svc.control({{"op", "fault"}, {"drive", 0}, {"kind", "never"}, {"opcode", 0x00}, {"count", 1}});
    ASSERT_TRUE(set.value("ok", false)) << set.dump();
    KowdmClient c(svc.socketPath());
    ASSERT_TRUE(c.sendRaw(executeRequest(7, 100, kTestUnitReady, 2, 0, 300)));
    uint32_t id, code, status;
    std::vector<uint8_t> out;
    // The wait of 1000 ms is longer than the request's own 300 ms, so an error reply sent when the
    // time-out expires would be seen here.
    EXPECT_FALSE(c.readReply(id, code, status, out, 1000)) << "no reply, not even after the time-out";
    // The same drive and the same connection carry on.
    ASSERT_TRUE(c.sendRaw(executeRequest(8, 100, kInquiry, 1, 36)));
    ASSERT_TRUE(c.readReply(id, code, status, out, 5000));
    // An id of 8 also shows that no late reply to request 7 was left in the stream ahead of this
    // one.
    EXPECT_EQ(id, 8u);
    EXPECT_EQ(status, 0u);
}

TEST(KowdmDispatch, CommandsToOneDriveKeepTheirOrder) {
    KowdmService svc;
    KowdmClient c(svc.socketPath());
    // All fifty requests are sent before the first reply is read, so they can pile up at the
    // drive. Matching ids by position then proves that none overtook another.
    for (uint32_t i = 1; i <= 50; ++i) ASSERT_TRUE(c.sendRaw(executeRequest(i, 101, kInquiry, 1, 36)));
    for (uint32_t i = 1; i <= 50; ++i) {
        uint32_t id, code, status;
        std::vector<uint8_t> out;
        ASSERT_TRUE(c.readReply(id, code, status, out, 5000));
        EXPECT_EQ(id, i);
    }
}

TEST(KowdmDispatch, ManyClientsAtOnceAndClientsThatHangUpMidBurst) {
    KowdmService svc;
    // Shared by the eight reading threads, hence atomic; it is compared with zero only after all
    // of them have been joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            KowdmClient c(svc.socketPath());
            for (int i = 0; i < 100; ++i) {
                std::vector<uint8_t> data(36);
                // Adding t makes even and odd threads start on opposite drives, so both drives see
                // traffic from several connections at once.
                auto r = c.execute(100 + (i + t) % 2, 0, 0, kInquiry, miru::test::kDataIn, data, 5000);
                // The low five bits of the first INQUIRY byte are the peripheral device type, and
                // 5 is a CD/DVD device. A reply mixed up with another one could fail here even
                // with good status values.
                if (r.wireStatus != 0 || r.status != 0 || (data[0] & 0x1F) != 5) ++wrong;
            }
        });
    }
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Fifty requests in flight, then gone without reading a reply.
            KowdmClient c(svc.socketPath());
            for (uint32_t i = 1; i <= 50; ++i) c.sendRaw(executeRequest(i, 100 + i % 2, kInquiry, 1, 36));
        });
    }
    // The threads use svc and wrong by reference, so they must end before either is checked or the
    // service is stopped.
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(svc.client().list().size(), 2u);
    // stop() gives the raw wait status, so 0 means a normal exit with code 0 and no signal.
    EXPECT_EQ(svc.stop(), 0) << "ends cleanly after all that";
}

TEST(KowdmDispatch, SigtermEndsPromptlyWithRequestsQueuedAndTheReaderOutOfRoom) {
    KowdmService svc;
    auto set = svc.control({{"op", "fault"}, {"drive", 0}, {"kind", "slow"}, {"opcode", 0x2A}, {"delayMs", 1500}});
    ASSERT_TRUE(set.value("ok", false)) << set.dump();
    // Six 16 MiB writes: more than a client may have in flight, so the reader stops reading.
    constexpr uint32_t kLength = 16u * 1024u * 1024u;
    std::thread sender([&] {
        KowdmClient c(svc.socketPath());
        // WRITE(10) with 0x20, 0x00 in bytes 7 and 8 asks for 8192 blocks; at 2048 bytes each that
        // is 16 MiB, the same as kLength.
        std::vector<uint8_t> request = executeRequest(1, 100, {0x2A, 0, 0, 0, 0, 0, 0, 0x20, 0, 0}, 0, kLength);
        // executeRequest describes data in: make it a data-out request carrying its data.
        auto le = [&](size_t at, uint32_t v) {
            for (int b = 0; b < 4; ++b) request[at + size_t(b)] = uint8_t(v >> (8 * b));
        };
        // The data travels with the request, so the input length grows to 69 + 16777216 = 16777285
        // while the reply needs room for the 69-byte block alone.
        le(12, 69 + kLength);
        le(16, 69);
        // The lambda indexes the vector by reference, so it can still patch the id after this
        // resize has moved the buffer.
        request.resize(20 + 69 + kLength, 0x11);
        for (uint32_t i = 1; i <= 6; ++i) {
            le(4, i);
            if (!c.sendRaw(request)) break;  // the service went away
        }
    });
    // Gives the sender time to fill the connection. With a 1500 ms delay, a write begun during
    // this pause is still running when the stop comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const auto start = Clock::now();
    EXPECT_EQ(svc.stop(), 0);
    // The command running finishes; the queued ones are not run.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(4500));
    // The checks before this are EXPECTs: an early return would destroy a thread that is still
    // joinable, which calls std::terminate.
    sender.join();
}

TEST(KowdmDispatch, MediaSurviveARestart) {
    KowdmService svc;
    auto inserted = svc.control({{"op", "insert"}, {"drive", 1}, {"medium", "blank:CD-R"}});
    ASSERT_TRUE(inserted.value("ok", false)) << inserted.dump();
    svc.restart();
    // Index 1 and h101t0 name the same drive, so the medium is looked up under its other name
    // after the restart.
    auto status = svc.control({{"op", "status"}, {"drive", "h101t0"}});
    ASSERT_TRUE(status.value("ok", false)) << status.dump();
    EXPECT_FALSE(status["medium"].is_null()) << status.dump();
    // Drive 0 was left empty; checking it shows that the medium came back in the right drive and
    // not in both.
    auto other = svc.control({{"op", "status"}, {"drive", 0}});
    EXPECT_TRUE(other["medium"].is_null()) << other.dump();
}

TEST(KowdmDispatch, ControlNamesDrivesByIndexOrBusName) {
    KowdmService svc;
    for (const nlohmann::json& drive : {nlohmann::json(1), nlohmann::json("1"), nlohmann::json("h101t0")}) {
        EXPECT_TRUE(svc.control({{"op", "status"}, {"drive", drive}}).value("ok", false)) << drive.dump();
    }
    // With two drives, index 2 is the first one out of range; null and an array are JSON types
    // that cannot name a drive.
    for (const nlohmann::json& drive : {nlohmann::json(2), nlohmann::json("h102t0"), nlohmann::json(nullptr),
                                        nlohmann::json::array()}) {
        auto r = svc.control({{"op", "status"}, {"drive", drive}});
        // The default is true here, so a reply without an "ok" member fails the check instead of
        // passing as a refusal.
        EXPECT_FALSE(r.value("ok", true)) << drive.dump();
        EXPECT_TRUE(r["error"].is_string());
    }
    // In turn: empty text, JSON that is not an object, an op of the wrong type, a missing op, and
    // bytes that are not valid UTF-8.
    for (const char* bad : {"", "[]", "{\"op\": 3}", "{\"drive\": 0}", "\xff\xfe"}) {
        const std::string text = bad;
        auto a = svc.client().request(wire::kVirtualControl,
                                      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 4096);
        // A refused command is still a successful exchange on the wire; the error is found in the
        // JSON of the reply.
        ASSERT_EQ(a.wireStatus, 0);
        auto r = nlohmann::json::parse(a.out.begin(), a.out.end(), nullptr, false);
        EXPECT_FALSE(r.value("ok", true)) << text;
    }
}

// kovirt makes the paths it sends absolute, so relative names work from any folder.
TEST(KowdmDispatch, KovirtInsertsAndExportsAnIsoByRelativePaths) {
    KowdmService svc;
    const std::string dir = svc.folder() + "/iso";
    std::filesystem::create_directories(dir + "/tree");
    {
        FILE* f = std::fopen((dir + "/tree/hello.txt").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("hello from the service test\n", f);
        std::fclose(f);
    }
    const miru::test::ShellOutcome made = miru::test::shellRun("cd " + dir + " && genisoimage -quiet -V SERVICE -o data.iso tree");
    ASSERT_EQ(made.exitCode, 0) << made.out;
    const std::string kovirt = KowdmService::kovirtPath() + " --socket " + svc.socketPath();
    // The bare name resolves only in kovirt's own working folder, so the insert depends on kovirt
    // sending the full path.
    const miru::test::ShellOutcome ins = miru::test::shellRun("cd " + dir + " && " + kovirt + " insert 0 data.iso");
    ASSERT_EQ(ins.exitCode, 0) << ins.out;

    // The primary volume descriptor is where ISO 9660 puts it, once the drive is ready.
    std::vector<uint8_t> sector(2048);
    miru::test::ScsiReply r;
    for (int i = 0; i < 300; ++i) {
        // READ(10) of one block at address 16, which is byte 32768 of the image. The loop retries
        // for about 3 seconds while the drive is not ready yet.
        r = svc.execute(100, 0, 0, {0x28, 0, 0, 0, 0, 16, 0, 0, 1, 0}, miru::test::kDataIn, sector);
        if (r.good()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(r.good()) << int(r.key()) << "/" << int(r.asc()) << "/" << int(r.ascq());
    // Byte 0 of a volume descriptor is its type, so the identifier "CD001" occupies bytes 1 to 5.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&sector[1]), 5), "CD001");

    const miru::test::ShellOutcome exp = miru::test::shellRun("cd " + dir + " && " + kovirt + " export 0 back.iso");
    ASSERT_EQ(exp.exitCode, 0) << exp.out;
    EXPECT_EQ(miru::test::shellRun("cmp " + dir + "/data.iso " + dir + "/back.iso").exitCode, 0);
    const miru::test::ShellOutcome info = miru::test::shellRun("isoinfo -d -i " + dir + "/back.iso");
    EXPECT_NE(info.out.find("Volume id: SERVICE"), std::string::npos) << info.out;

    const miru::test::ShellOutcome list = miru::test::shellRun(kovirt + " list");
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_EQ(list.lines(), 2) << list.out;
}


// Replies wait in the connection's own queue: a client that asks for megabytes and
// never reads them holds no drive, and another client is served at once.
TEST(KowdmDispatch, AClientThatDoesNotReadItsRepliesHoldsNobodyElse) {
    KowdmService svc({{"drives", {{{"loadMs", 0}, {"powerOnAttention", false}}}}});
    {
        std::ofstream iso(svc.folder() + "/disc.iso", std::ios::binary);
        // Makes 512 sectors (1 MiB) in which byte n is n * 7 modulo 256, so a read can be checked
        // without keeping a copy.
        for (int i = 0; i < 512 * 2048; ++i) iso.put(char(i * 7));
    }
    ASSERT_TRUE(svc.control({{"op", "insert"}, {"drive", 0}, {"medium", svc.folder() + "/disc.iso"}}).value("ok", false));
    std::vector<uint8_t> none;
    svc.execute(100, 0, 0, kTestUnitReady, 2, none);  // the medium change's unit attention

    KowdmClient greedy(svc.socketPath());
    // Bytes 7 and 8 hold 0x0200 = 512 blocks, so each read returns the whole 1 MiB image.
    const std::vector<uint8_t> read512 = {0x28, 0, 0, 0, 0, 0, 0, 0x02, 0x00, 0};
    constexpr uint32_t kReads = 24;  // 24 MiB of replies it does not read
    for (uint32_t i = 1; i <= kReads; ++i) ASSERT_TRUE(greedy.sendRaw(executeRequest(i, 100, read512, 1, 512 * 2048)));

    KowdmClient other(svc.socketPath());
    // Goes to the same drive as the unread replies, so it is answered in time only if finished
    // reads do not keep that drive occupied.
    ASSERT_TRUE(other.sendRaw(executeRequest(99, 100, kInquiry, 1, 36)));
    uint32_t id, code, status;
    std::vector<uint8_t> out;
    ASSERT_TRUE(other.readReply(id, code, status, out, 5000)) << "the other client waited for the greedy one";
    EXPECT_EQ(id, 99u);
    EXPECT_EQ(out.size(), 69u + 36u);

    // The greedy client loses nothing by being slow: every reply comes, in order.
    for (uint32_t i = 1; i <= kReads; ++i) {
        ASSERT_TRUE(greedy.readReply(id, code, status, out, 20000)) << i;
        EXPECT_EQ(id, i);
        // ASSERT rather than EXPECT, because the next line indexes into the reply and needs it to
        // be full size.
        ASSERT_EQ(out.size(), 69u + 512u * 2048u);
        // The disc data follows the 69-byte block, so this is byte 5 of the image: 5 * 7 = 35.
        EXPECT_EQ(out[69 + 5], uint8_t(5 * 7));
    }
}

}  // namespace
