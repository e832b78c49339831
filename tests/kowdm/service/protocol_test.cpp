// The socket protocol of kowdmd, spoken raw against a running service.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "kowdm_fixture.h"
#include "wire.h"

namespace {

using miru::test::KowdmClient;
using miru::test::KowdmService;
namespace wire = kowdm::wire;

// Packs the five header fields into 20 bytes by hand, so a test can send a wrong magic or a length
// that does not match what follows. Callers append the input themselves.
std::vector<uint8_t> header(uint32_t id, uint32_t code, uint32_t inLength, uint32_t outCapacity,
                            uint32_t magic = wire::kMagic) {
    std::vector<uint8_t> h(20);
    const uint32_t v[5] = {magic, id, code, inLength, outCapacity};
    // Each field goes out low byte first whatever the host's byte order: an id of 41 fills bytes 4
    // to 7 with 29 00 00 00 in hex.
    for (int i = 0; i < 5; ++i)
        for (int b = 0; b < 4; ++b) h[size_t(i * 4 + b)] = uint8_t(v[i] >> (8 * b));
    return h;
}

// Keeps only the low byte of each two-byte unit, which suits ASCII text. It stops at a zero unit,
// and the i + 1 bound keeps it inside the buffer when the text has no end mark or an odd byte is
// left.
std::string utf16At(const std::vector<uint8_t>& out, size_t at) {
    std::string s;
    for (size_t i = at; i + 1 < out.size() && (out[i] || out[i + 1]); i += 2) s += char(out[i]);
    return s;
}

TEST(KowdmProtocol, ListsVirtualRecordersAfterRealDrivesWithTheirOwnBuses) {
    // Three empty drive entries give three virtual recorders, whose addresses differ in the first
    // byte: 100, 101 and 102.
    KowdmService svc({{"drives", {nlohmann::json::object(), nlohmann::json::object(), nlohmann::json::object()}}});
    auto a = svc.client().request(wire::kListDevices, {}, 99);
    ASSERT_EQ(a.wireStatus, 0);
    EXPECT_EQ(a.out, (std::vector<uint8_t>{100, 0, 0, 101, 0, 0, 102, 0, 0, 0xFF}));
    // A small buffer takes whole records and the end mark only.
    a = svc.client().request(wire::kListDevices, {}, 5);
    // After one 3-byte record, 2 of the 5 bytes are left. That is too few for a second record but
    // enough for the 0xFF mark, so 4 bytes come back.
    EXPECT_EQ(a.out, (std::vector<uint8_t>{100, 0, 0, 0xFF}));
}

TEST(KowdmProtocol, DescribesAVirtualRecorderAsScsi) {
    KowdmService svc;
    const uint8_t address[3] = {101, 0, 0};
    auto a = svc.client().request(wire::kDescribe, address, wire::kDescribeSize);
    ASSERT_EQ(a.wireStatus, 0);
    ASSERT_EQ(a.out.size(), wire::kDescribeSize);
    EXPECT_EQ(a.out[0], 101);
    EXPECT_EQ(utf16At(a.out, 3), "SCSI");
    // The second text is read 260 bytes after the first, at a fixed offset that does not depend on
    // how long "SCSI" is.
    EXPECT_EQ(utf16At(a.out, 263), "KOWDM\\VIRTUAL\\0001");

    // The three refusals differ: an address without a drive is ENODEV, a reply buffer below
    // kDescribeSize is ENOBUFS, and an address of 2 bytes instead of 3 is EINVAL.
    const uint8_t nobody[3] = {7, 0, 0};
    EXPECT_EQ(svc.client().request(wire::kDescribe, nobody, wire::kDescribeSize).wireStatus, ENODEV);
    EXPECT_EQ(svc.client().request(wire::kDescribe, address, 100).wireStatus, ENOBUFS);
    EXPECT_EQ(svc.client().request(wire::kDescribe, std::span<const uint8_t>(address, 2), wire::kDescribeSize).wireStatus,
              EINVAL);
}

TEST(KowdmProtocol, ExecutesInquiryOnAVirtualRecorder) {
    KowdmService svc;
    std::vector<uint8_t> data(96, 0xEE);
    auto r = svc.execute(100, 0, 0, {0x12, 0, 0, 0, 96, 0}, miru::test::kDataIn, data);
    ASSERT_TRUE(r.good()) << r.wireStatus << " " << r.status;
    // The data-in phase is exactly the record's length.
    EXPECT_EQ(r.data.size(), 96u);
    // The low five bits of the first INQUIRY byte are the peripheral device type, and 5 is a
    // CD/DVD device. The upper three bits are masked off.
    EXPECT_EQ(r.data[0] & 0x1F, 5);
}

TEST(KowdmProtocol, ALargeDataInPhaseIsAnsweredOnAFreshConnection) {
    KowdmService svc;
    // The first request of a connection that needs more room for its reply than it sent.
    for (uint32_t length : {65536u, 1u << 20}) {
        // A new client for each length keeps every request the first one on its connection.
        KowdmClient c(svc.socketPath());
        std::vector<uint8_t> data(length, 0xEE);
        // The command's allocation length is 0xFF, so the drive returns at most 255 bytes while
        // the data-in phase is 65536 bytes or 1 MiB. The reply must still have the full length.
        auto r = c.execute(100, 0, 0, std::vector<uint8_t>{0x12, 0, 0, 0, 0xFF, 0}, miru::test::kDataIn, data, 5000);
        ASSERT_EQ(r.wireStatus, 0) << length;
        EXPECT_EQ(r.data.size(), length);
        EXPECT_EQ(r.data[0] & 0x1F, 5);
        // The request buffer was filled with 0xEE, so a zero here cannot be that fill coming back.
        EXPECT_EQ(r.data[length - 1], 0) << "beyond what the drive wrote the data-in phase is zero";
    }
}

TEST(KowdmProtocol, RefusesMalformedExecuteRequestsAndStaysUsable) {
    KowdmService svc;
    KowdmClient& c = svc.client();
    // A 69-byte execute record with no data behind it. Byte 0 starts the address, byte 7 is the
    // CDB length, byte 24 the direction and byte 25 the low byte of the data length.
    std::vector<uint8_t> rec(69, 0);
    rec[0] = 100;
    rec[7] = 6;
    struct Case {
        const char* what;
        std::vector<uint8_t> input;
        uint32_t capacity;
        int expected;
    };
    // Edits a copy, so the cases do not build on each other's changes.
    auto with = [&](auto edit) {
        auto r = rec;
        edit(r);
        return r;
    };
    // Each case breaks one rule and keeps the rest valid, so the expected code can only come from
    // that rule. For example, 8 bytes of data-in with an 80-byte input has 11 bytes too many,
    // while its capacity of 200 is ample.
    const Case cases[] = {
        {"short record", std::vector<uint8_t>(30, 0), 69, EINVAL},
        {"cdb length 0", with([](auto& r) { r[7] = 0; r[24] = 2; }), 69, EINVAL},
        {"cdb length 17", with([](auto& r) { r[7] = 17; r[24] = 2; }), 69, EINVAL},
        {"direction 5", with([](auto& r) { r[24] = 5; }), 69, EINVAL},
        {"data out longer than sent", with([](auto& r) { r[24] = 0; r[25] = 16; }), 69, EINVAL},
        {"data in with extra bytes", [&] { auto r = rec; r[24] = 1; r[25] = 8; r.resize(80); return r; }(), 200, EINVAL},
        {"data in beyond the caller's buffer", with([](auto& r) { r[24] = 1; r[25] = 36; }), 69, ENOBUFS},
        {"unknown address", with([](auto& r) { r[0] = 9; r[24] = 2; }), 69, ENODEV},
    };
    // The cases share one client, so a refusal that upset the exchange would show in the next
    // case.
    for (const Case& k : cases) {
        EXPECT_EQ(c.request(wire::kExecute, k.input, k.capacity).wireStatus, k.expected) << k.what;
    }
    EXPECT_EQ(c.request(0x123456, {}, 64).wireStatus, EINVAL) << "unknown code";
    std::vector<uint8_t> none;
    // An all-zero CDB is TEST UNIT READY. Only the wire status is compared, so what the drive
    // itself says about its readiness does not matter.
    EXPECT_EQ(svc.execute(100, 0, 0, {0x00, 0, 0, 0, 0, 0}, miru::test::kNoData, none).wireStatus, 0);
}

TEST(KowdmProtocol, ClosesTheConnectionOnAnUntrustworthyHeader) {
    KowdmService svc;
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // Only the 20 header bytes are sent, so the service has to decide before any input arrives.
    const Case cases[] = {
        {"bad magic", header(1, wire::kListDevices, 0, 99, 0x12345678)},
        {"input over the limit", header(1, wire::kExecute, wire::kMaxInput + 1, 99)},
    };
    for (const Case& k : cases) {
        KowdmClient c(svc.socketPath());
        ASSERT_TRUE(c.sendRaw(k.bytes));
        uint32_t id, code, status;
        std::vector<uint8_t> out;
        EXPECT_FALSE(c.readReply(id, code, status, out, 5000)) << k.what;
    }
    // A truncated request followed by a hang-up leaves the service serving others.
    {
        KowdmClient c(svc.socketPath());
        // The header promises 4165 bytes of input, but 100 follow before the client goes out of
        // scope.
        auto h = header(1, wire::kExecute, 69 + 4096, 69);
        h.resize(h.size() + 100);
        ASSERT_TRUE(c.sendRaw(h));
    }
    EXPECT_EQ(svc.client().list().size(), 2u);
}

TEST(KowdmProtocol, HoldsGuardOnUntilGuardOffOrHangUp) {
    KowdmService svc;
    KowdmClient c(svc.socketPath());
    const uint8_t address[3] = {100, 0, 0};
    auto on = header(41, wire::kGuardOn, 3, 4);
    on.insert(on.end(), address, address + 3);
    ASSERT_TRUE(c.sendRaw(on));
    uint32_t id, code, status;
    std::vector<uint8_t> out;
    // No reply within 300 ms is the wanted result: the request stays pending.
    EXPECT_FALSE(c.readReply(id, code, status, out, 300)) << "guard on answered at once";

    // Other requests on the same connection are answered meanwhile.
    auto list = header(42, wire::kListDevices, 0, 99);
    ASSERT_TRUE(c.sendRaw(list));
    ASSERT_TRUE(c.readReply(id, code, status, out, 5000));
    // The later request overtakes the pending one, so replies have to be matched by id and not by
    // order.
    EXPECT_EQ(id, 42u);

    // Guard off from another client does not lift this client's guard.
    EXPECT_EQ(svc.client().request(wire::kGuardOff, address, 4).wireStatus, 0);
    EXPECT_FALSE(c.readReply(id, code, status, out, 200));

    auto off = header(43, wire::kGuardOff, 3, 4);
    off.insert(off.end(), address, address + 3);
    ASSERT_TRUE(c.sendRaw(off));
    std::vector<uint32_t> ids;
    // Two replies are due: one for the guard off itself and one for the guard on it releases.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(c.readReply(id, code, status, out, 5000));
        EXPECT_EQ(status, 0u);
        ids.push_back(id);
    }
    // The order is fixed too: guard off (43) is answered before the guard on (41) it ends.
    EXPECT_EQ(ids, (std::vector<uint32_t>{43, 41}));

    // A guard on for a drive that does not exist is answered at once.
    const uint8_t nobody[3] = {50, 0, 0};
    EXPECT_EQ(svc.client().request(wire::kGuardOn, nobody, 4).wireStatus, ENODEV);
}


// Control requests are bounded before they are parsed: a request nested a hundred
// thousand levels deep used to overflow the service's stack.
TEST(KowdmProtocol, DeepOrHugeControlRequestsAreRefusedAndTheServiceLives) {
    KowdmService svc;
    // A depth of 3 gives "drive":[[[]]], which is balanced, valid JSON, so only the depth can be
    // objected to.
    auto nested = [](size_t depth) {
        return "{\"op\":\"status\",\"drive\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    // The cases separate the two limits: 1000 levels take only about 2 KB, while the megabyte of
    // text is not nested at all.
    const struct {
        const char* what;
        std::string request;
    } cases[] = {
        {"nested 100000 deep", nested(100000)},
        {"nested 1000 deep", nested(1000)},
        {"a megabyte of text", "{\"op\":\"status\",\"drive\":\"" + std::string(1 << 20, 'x') + "\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = svc.client().request(
            wire::kVirtualControl,
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.request.data()), c.request.size()), 4096);
        // The refusal is a JSON reply and not a wire error, so the request still counts as carried
        // out on the wire.
        ASSERT_EQ(a.wireStatus, 0);
        // With exceptions turned off, text that does not parse gives a discarded value, which
        // fails the is_object check below.
        auto reply = nlohmann::json::parse(a.out.begin(), a.out.end(), nullptr, false);
        ASSERT_TRUE(reply.is_object()) << std::string(a.out.begin(), a.out.end());
        // The default is true, so a reply without "ok" fails here as well.
        EXPECT_FALSE(reply.value("ok", true));
        EXPECT_NE(reply.value("error", std::string()).find("refused"), std::string::npos) << reply.dump();
    }
    // Nesting a request needs stays allowed, and the service still serves.
    EXPECT_TRUE(svc.control({{"op", "fault"}, {"drive", 0}, {"kind", "sense"}, {"lba", {1, 2}}, {"sense", {3, 0x11, 0}}})
                    .value("ok", false));
    EXPECT_EQ(svc.client().list().size(), 2u);
}

}  // namespace
