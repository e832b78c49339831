// A file-system input that grows a disc's file system in place, fed by a small
// generator whose sectors tell the disc address they belong at, recorded onto
// a virtual DVD+RW that already holds data. The stream is the new area first
// and the 272 header sectors last: the record job puts every run at its own
// address, and a growth that fails or stops before its end leaves the disc's
// first sectors, and so the disc, as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "flow/generator.h"
#include "flow_test_support.h"
#include "kokit.h"
#include "disc_ready.h"
#include "kowdm_fixture.h"

namespace {

using namespace ko::flow;
using flow_test::patterned;
using flow_test::readAll;
using miru::test::KowdmService;

constexpr uint32_t kOldSectors = 1024;  // what the disc holds before the growth
constexpr uint32_t kArea = 600;         // the new area, from kOldSectors on
constexpr uint32_t kProduced = kArea + kInPlaceHeaderSectors;
constexpr uint32_t kSes = KO_SES_DVD_INCREMENTAL | KO_SES_CLOSED | KO_SES_CDDA_CDROM;

// The bytes the growth puts at a disc address.
void fillFor(uint32_t address, uint8_t* sector) {
    for (uint32_t i = 0; i < 2048; ++i) sector[i] = uint8_t(address * 13 + i * 3 + 0x5A);
}

// Publishes the new area, then the header, completing the slot at the jump
// as the file-system generator does.
class InPlaceGenerator final : public Generator {
public:
    uint32_t totalSectors() const override { return kProduced; }
    uint32_t sectorSize() const override { return 2048; }
    uint32_t inPlaceStart() const override { return kOldSectors; }
    int32_t run(HandOverSink& sink, char*, uint32_t) override {
        for (uint32_t at = 0; at < kProduced;) {
            const uint32_t segmentEnd = at < kArea ? kArea : kProduced;
            const uint32_t n = std::min(sink.slotSectors(), segmentEnd - at);
            int32_t r = 0;
            uint8_t* slot = sink.claimSlot(&r);
            if (!slot) return r == 28 ? 0 : r;
            for (uint32_t k = 0; k < n; ++k) fillFor(inPlaceAddress(at + k, kProduced, kOldSectors), slot + k * 2048);
            r = sink.publishSlot(at, n);
            if (r == 28) return 0;
            if (r != 0) return r;
            at += n;
        }
        return 0;
    }
};

int32_t provide(int32_t fs, uint32_t, std::unique_ptr<Generator>* out) {
    if (fs != 5001) return 22;
    *out = std::make_unique<InPlaceGenerator>();
    return 0;
}

class InPlace : public ::testing::Test {
protected:
    void SetUp() override {
        nlohmann::json d = {{"personality", "dvd-burner"}, {"loadMs", 50}, {"closeMs", 100}, {"formatMs", 200}};
        svc_ = std::make_unique<KowdmService>(nlohmann::json{{"drives", nlohmann::json::array({d})}});
        setenv("KOWDM_DEVICE", svc_->socketPath().c_str(), 1);
        ASSERT_EQ(KoInit(KO_TRANSPORT_WDM, nullptr), 0);
        int32_t count = 0;
        ASSERT_GE(KoScanDrives(&count, nullptr), 0);
        ASSERT_EQ(KoGetDriveHandle("h100t0", &drive_), 0);
        setGeneratorProvider(provide);
        // The old content: a DVD+RW holding a patterned image from sector 0.
        flow_test::writeAll(path("old.iso"), patterned(kOldSectors, 2048, 7));
        const auto reply = svc_->control({{"op", "insert"}, {"drive", 0}, {"path", path("old.iso")}, {"type", "dvd+rw"}});
        ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
        readDisc();
        old_ = exported("before.iso");
        ASSERT_GE(old_.size(), size_t(kOldSectors) * 2048);
        old_.resize(size_t(kOldSectors) * 2048);
    }
    void TearDown() override {
        setGeneratorProvider(nullptr);
        KoReleaseDriveHandle(drive_);
        KoTerminate();
    }
    std::string path(const std::string& name) const { return svc_->folder() + "/" + name; }
    void readDisc() { ASSERT_EQ(miru::test::readDiscInfo(drive_), 0); }
    // Records the input; `during` runs once the job has started. The job's result.
    int32_t record(KoInputHandle in, const std::function<void()>& during = {}) {
        EXPECT_EQ(KoRecord(drive_, in, KO_SPEED_MAX, 0), 0);
        EXPECT_EQ(KoInputStart(in, KO_INPUT_BUFFER(2, 16)), 0);
        if (during) during();
        const int32_t r = flow_test::waitJob(drive_, 120);
        flow_test::waitInput(in);
        KoInputEnd(in);
        readDisc();
        return r;
    }
    std::vector<uint8_t> exported(const std::string& name) {
        const auto reply = svc_->control({{"op", "export"}, {"drive", 0}, {"path", path(name)}, {"format", "iso"}});
        EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
        return readAll(path(name));
    }
    KoInputHandle growth() {
        KoInputHandle in = 0;
        EXPECT_EQ(KoInputFSOpen(&in, nullptr, nullptr, 5001, kSes), 0);
        return in;
    }

    std::unique_ptr<KowdmService> svc_;
    KoDriveHandle drive_ = 0;
    std::vector<uint8_t> old_;
};

TEST_F(InPlace, TheNewAreaGoesAfterTheOldDataAndTheHeaderOverItsStart) {
    KoInputHandle in = 0;
    int32_t next = 0, size = 0;
    ASSERT_EQ(KoInputFSOpen(&in, &next, &size, 5001, kSes), 0);
    // What consumers wait for is what is produced; the disc ends after the new area.
    EXPECT_EQ(size, int32_t(kProduced));
    EXPECT_EQ(next, int32_t(kOldSectors + kArea));

    // No image of a growth: refused before anything of an earlier image goes.
    flow_test::writeAll(path("g.di"), {1, 2, 3});
    KoDriveHandle job = 0;
    EXPECT_EQ(KoDI(path("g.di").c_str(), &job, in, 0), 32);
    EXPECT_EQ(readAll(path("g.di")), (std::vector<uint8_t>{1, 2, 3}));

    ASSERT_EQ(record(in), 0);
    int32_t done = 0, total = 0;
    EXPECT_EQ(KoComoVa(drive_, nullptr, &done, &total, nullptr, nullptr), 0);
    EXPECT_EQ(total, int32_t(kProduced));
    EXPECT_EQ(done, int32_t(kProduced));
    KoInputClose(in);

    const std::vector<uint8_t> disc = exported("grown.iso");
    ASSERT_GE(disc.size(), size_t(kOldSectors + kArea) * 2048);
    std::vector<uint8_t> want(2048);
    auto sectorIs = [&](uint32_t address, const uint8_t* expected) {
        return std::memcmp(disc.data() + size_t(address) * 2048, expected, 2048) == 0;
    };
    for (uint32_t a = 0; a < kOldSectors + kArea; ++a) {
        if (a >= kInPlaceHeaderSectors && a < kOldSectors) {
            ASSERT_TRUE(sectorIs(a, old_.data() + size_t(a) * 2048)) << "old sector " << a << " was overwritten";
            continue;
        }
        fillFor(a, want.data());
        ASSERT_TRUE(sectorIs(a, want.data())) << "sector " << a << " is not the growth's";
    }
}

// A growth that fails in the new area, or at the cache flush that precedes
// the header, never reaches the header: the old disc is there byte for byte.
TEST_F(InPlace, AFailureBeforeTheHeaderLeavesTheDiscAsItWas) {
    struct Case {
        const char* what;
        nlohmann::json fault;
    };
    const Case cases[] = {
        {"first new sector", {{"opcode", 0x2A}, {"lba", {kOldSectors, kOldSectors}}}},
        {"last new sector", {{"opcode", 0x2A}, {"lba", {kOldSectors + kArea - 1, kOldSectors + kArea - 1}}}},
        {"flush before the header", {{"opcode", 0x35}, {"count", 1}}},
    };
    for (const Case& c : cases) {
        nlohmann::json f = {{"op", "fault"}, {"drive", 0}, {"action", "set"}, {"kind", "sense"}, {"sense", {3, 0x0C, 0}}};
        f.update(c.fault);
        ASSERT_TRUE(svc_->control(f).value("ok", false)) << c.what;
        KoInputHandle in = growth();
        EXPECT_NE(record(in), 0) << c.what;
        KoInputClose(in);
        svc_->control({{"op", "fault"}, {"drive", 0}, {"action", "clear"}});
        std::vector<uint8_t> disc = exported("failed.iso");
        ASSERT_GE(disc.size(), old_.size()) << c.what;
        disc.resize(old_.size());
        EXPECT_TRUE(disc == old_) << c.what << ": the old sectors changed";
    }
}

TEST_F(InPlace, AStopMidGrowthLeavesTheOldDisc) {
    svc_->control({{"op", "fault"}, {"drive", 0}, {"action", "set"}, {"kind", "slow"}, {"opcode", 0x2A}, {"delayMs", 50}});
    KoInputHandle in = growth();
    const int32_t r = record(in, [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int32_t done = 0;
        while (KoComoVa(drive_, nullptr, &done, nullptr, nullptr, nullptr) == 2 && done < 64 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_LT(done, int32_t(kArea)) << "the stop came too late to test anything";
        KoStop(drive_);
    });
    EXPECT_EQ(r, 28);
    KoInputClose(in);
    svc_->control({{"op", "fault"}, {"drive", 0}, {"action", "clear"}});
    std::vector<uint8_t> disc = exported("stopped.iso");
    ASSERT_GE(disc.size(), old_.size());
    disc.resize(old_.size());
    EXPECT_TRUE(disc == old_) << "the old sectors changed";
}

}  // namespace
