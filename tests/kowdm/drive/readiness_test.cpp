// Readiness, refusals, identity, capabilities and mode pages.
#include <chrono>
#include <thread>

#include <algorithm>
#include <fstream>
#include <map>

#include "rig.h"

namespace kowdm::test {
namespace {

// The array behind an initializer list with static lifetime lives as long as the list itself, so
// sharing this one between tests is sound.
const std::initializer_list<uint8_t> kTur = {0, 0, 0, 0, 0, 0};

TEST(DriveReadiness, EmptyDriveAndOpenTrayAreTold) {
    Rig rig;
    // The last sense byte tells the two empty states apart: 1 is a closed tray without a disc and
    // 2 is an open tray.
    EXPECT_SENSE(rig.none(kTur), 2, 0x3A, 0x01);
    ASSERT_TRUE(rig.none({0x1B, 0, 0, 0, 0x02, 0}).good());  // open the tray
    EXPECT_SENSE(rig.none(kTur), 2, 0x3A, 0x02);
    // Polls for media events. In the reply, bit 0 of byte 5 means the tray is open and bit 1 that
    // a medium is present, so 0x01 is an open tray with nothing in it.
    auto ev = rig.in({0x4A, 0x01, 0, 0, 0x10, 0, 0, 0, 8, 0}, 8);
    ASSERT_TRUE(ev.good());
    EXPECT_EQ(ev.data[2], 0x04);
    EXPECT_EQ(ev.data[5], 0x01);  // tray open, no medium
    // An unknown opcode and an unknown inquiry page get different answers: the command itself is
    // refused in the first case and one of its fields in the second.
    EXPECT_SENSE(rig.none({0xFF, 0, 0, 0, 0, 0}), 5, 0x20, 0x00);
    EXPECT_SENSE(rig.in({0x12, 0x01, 0x99, 0, 36, 0}, 36), 5, 0x24, 0x00);
}

TEST(DriveReadiness, PowerOnAttentionSparesIdentityCommands) {
    Rig rig(nlohmann::json{{"powerOnAttention", true}});
    // INQUIRY must neither report the pending attention nor use it up, or the sense read next
    // would find nothing.
    EXPECT_TRUE(rig.in({0x12, 0, 0, 0, 36, 0}, 36).good());
    // REQUEST SENSE succeeds and returns the attention as its data, so the checks look at the data
    // bytes and not at the sense of a failed command.
    auto rs = rig.in({0x03, 0, 0, 0, 18, 0}, 18);  // tells the attention and clears it
    EXPECT_EQ(rs.data[2], 6);
    EXPECT_EQ(rs.data[12], 0x29);
    EXPECT_SENSE(rig.none(kTur), 2, 0x3A, 0x01);
    // Powering up again raises a new attention. This time an ordinary command meets it, which
    // fails once and then gets the real state of the drive.
    rig.reopen();
    EXPECT_TRUE(rig.in({0x46, 0x02, 0, 0, 0, 0, 0, 0x08, 0, 0}, 2048).good());
    EXPECT_SENSE(rig.none(kTur), 6, 0x29, 0x00);
    EXPECT_SENSE(rig.none(kTur), 2, 0x3A, 0x01);
}

TEST(DriveReadiness, LoadingReportsChangeThenBecomingReady) {
    // Long enough for the three commands below to land while the drive loads,
    // however slowly the machine answers them.
    Rig rig(nlohmann::json{{"loadMs", 2000}});
    // The request goes straight to the control channel because the test has to watch the loading
    // phase itself, starting with the first command after the insert.
    ASSERT_TRUE(rig.control({{"op", "insert"}, {"medium", "blank:CD-R"}})["ok"].get<bool>());
    auto ev = rig.in({0x4A, 0x01, 0, 0, 0x10, 0, 0, 0, 8, 0}, 8);
    EXPECT_EQ(ev.data[4], 2);  // new media
    EXPECT_EQ(ev.data[5], 0x02);
    // The order matters to a host: the change is told once, and after that the drive is merely not
    // ready yet. The event poll above did not use up this attention.
    EXPECT_SENSE(rig.none(kTur), 6, 0x28, 0x00);
    EXPECT_SENSE(rig.none(kTur), 2, 0x04, 0x01);
    auto ready = rig.whileNotReady(kTur, 0x04, 0x01);
    EXPECT_TRUE(ready.good()) << senseText(ready);
    ev = rig.in({0x4A, 0x01, 0, 0, 0x10, 0, 0, 0, 8, 0}, 8);
    // The first poll took the new media event, so a second one finds no event, although the disc
    // is still there.
    EXPECT_EQ(ev.data[4], 0);  // reported once
}

TEST(DriveReadiness, LockedTrayRefusesToOpen) {
    Rig rig;
    rig.insert("blank:cd-r");
    ASSERT_TRUE(rig.none({0x1E, 0, 0, 0, 1, 0}).good());
    EXPECT_SENSE(rig.none({0x1B, 0, 0, 0, 0x02, 0}), 5, 0x53, 0x02);
    // The lock binds the control channel as well as the command set, so a disc can't be taken out
    // behind the back of the host that locked it.
    EXPECT_FALSE(rig.control({{"op", "eject"}})["ok"].get<bool>());
    ASSERT_TRUE(rig.none({0x1E, 0, 0, 0, 0, 0}).good());
    EXPECT_TRUE(rig.none({0x1B, 0, 0, 0, 0x02, 0}).good());
    EXPECT_SENSE(rig.none(kTur), 2, 0x3A, 0x02);
    EXPECT_TRUE(rig.none({0x1B, 0, 0, 0, 0x03, 0}).good());  // close: the disc is back
    // Closing the tray counts as a medium change even though the same disc returns, so the first
    // command fails with the attention and the second finds the drive ready.
    EXPECT_SENSE(rig.none(kTur), 6, 0x28, 0x00);
    EXPECT_TRUE(rig.none(kTur).good());
}

TEST(DriveReadiness, LongOperationReportsProgressUntilItEnds) {
    Rig rig(nlohmann::json{{"blankMs", 2000}});
    rig.insert("blank:cd-rw");
    // The immediate bit makes the command return at once while the blanking runs on for the
    // configured two seconds. The checks that follow depend on that window.
    ASSERT_TRUE(rig.none({0xA1, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}).good());  // full blank, immediate
    auto t = rig.none(kTur);
    EXPECT_SENSE(t, 2, 0x04, 0x07);
    // Bit 7 marks the progress field as valid. Without it a host must ignore the two bytes that
    // follow.
    EXPECT_EQ(t.sense[15] & 0x80, 0x80);
    // Asking for sense during the operation succeeds and gives the same state as data, so a host
    // can follow progress without provoking errors. INQUIRY is answered meanwhile too.
    auto rs = rig.in({0x03, 0, 0, 0, 18, 0}, 18);
    ASSERT_TRUE(rs.good());
    EXPECT_EQ(rs.data[2], 2);
    EXPECT_EQ(rs.data[12], 0x04);
    EXPECT_EQ(rs.data[13], 0x07);
    EXPECT_EQ(rs.data[15], 0x80);
    EXPECT_TRUE(rig.in({0x12, 0, 0, 0, 36, 0}, 36).good());
    auto done = rig.whileNotReady(kTur, 0x04, 0x07);
    EXPECT_TRUE(done.good()) << senseText(done);
}

TEST(DriveIdentity, InquiryNamesTheConfiguredDrive) {
    Rig rig(nlohmann::json{{"vendor", "ACME"}, {"product", "Burner 9000"}, {"revision", "2.10"}});
    auto r = rig.in({0x12, 0, 0, 0, 36, 0}, 36);
    ASSERT_TRUE(r.good());
    ASSERT_EQ(r.data.size(), 36u);
    EXPECT_EQ(r.data[0], 0x05);
    EXPECT_EQ(r.data[1], 0x80);
    // Names have fixed widths of 8, 16 and 4 characters and are padded with spaces, not zeros.
    EXPECT_EQ(std::string(r.data.begin() + 8, r.data.begin() + 16), "ACME    ");
    EXPECT_EQ(std::string(r.data.begin() + 16, r.data.begin() + 32), "Burner 9000     ");
    EXPECT_EQ(std::string(r.data.begin() + 32, r.data.begin() + 36), "2.10");
}

// One row pairs a drive with a disc and states what the drive must claim. A feature in neither
// list isn't checked by the loops, but 0x2E is special: the test expects it unless the row lists
// it as absent.
struct ConfigCase {
    const char* personality;
    const char* medium;  // blank:TYPE, or empty
    uint16_t currentProfile;
    std::vector<uint16_t> current;  // features that must be current
    std::vector<uint16_t> absent;   // features that must not be listed
};

// Names the case in test lists by what it sets up, not by its bytes.
void PrintTo(const ConfigCase& c, std::ostream* os) {
    *os << c.personality << (*c.medium ? " " : "") << c.medium;
}

class GetConfiguration : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(GetConfiguration, ProfilesAndFeaturesFollowDriveAndMedium) {
    const auto& p = GetParam();
    Rig rig(nlohmann::json{{"personality", p.personality}});
    if (*p.medium) rig.insert(p.medium);
    // Request type 0 lists features whether or not they are current, which lets the test tell "not
    // current" from "not there".
    auto r = rig.in({0x46, 0x00, 0, 0, 0, 0, 0, 0x10, 0, 0}, 4096);
    ASSERT_TRUE(r.good());
    EXPECT_EQ(r.be16(6), p.currentProfile);
    std::map<uint16_t, bool> features;
    // The length in the first four bytes doesn't count itself, hence the plus 4, and the smaller
    // bound keeps the walk inside a truncated reply. Each feature has a 4-byte header whose last
    // byte gives the size of the rest: one with 8 further bytes moves the position by 12.
    for (size_t at = 8; at + 4 <= std::min<size_t>(r.data.size(), r.be32(0) + 4);) {
        uint16_t code = static_cast<uint16_t>(r.be16(at));
        features[code] = r.data[at + 2] & 1;
        at += 4 + r.data[at + 3];
    }
    // The count comes first because indexing the map would add a missing feature and make it look
    // listed to the loop below.
    for (uint16_t f : p.current) EXPECT_TRUE(features.count(f) && features[f]) << std::hex << f;
    for (uint16_t f : p.absent) EXPECT_FALSE(features.count(f)) << std::hex << f;
    // One feature with RT 2: present means data length > 4.
    auto one = rig.in({0x46, 0x02, 0x00, 0x2E, 0, 0, 0, 0x08, 0, 0}, 2048);
    // A row for a drive without this feature has to name 0x2E as absent, or the test will expect
    // it to be there. A reply with no feature has length 4, the part of the header after the
    // length field.
    const bool mastering = std::find(p.absent.begin(), p.absent.end(), 0x2E) == p.absent.end();
    EXPECT_EQ(one.be32(0) > 4, mastering);
}

// The same kind of disc can give different profiles: a burner names the writable type, while the
// reader shows a blank DVD+R as plain DVD-ROM, 0x10. With no disc the profile is 0.
INSTANTIATE_TEST_SUITE_P(
    Personalities, GetConfiguration,
    ::testing::Values(
        ConfigCase{"dvd-burner", "blank:dvd+r-dl", 0x2B, {0x0000, 0x0003, 0x003B, 0x0010, 0x0108}, {}},
        ConfigCase{"dvd-burner", "blank:dvd+rw", 0x1A, {0x002A, 0x0023}, {}},
        ConfigCase{"dvd-burner", "blank:cd-r", 0x09, {0x001E, 0x002D, 0x002E, 0x0021}, {}},
        ConfigCase{"dvd-burner", "blank:dvd-r", 0x11, {0x002F}, {}},
        ConfigCase{"cd-burner", "", 0x00, {0x0003}, {0x001F, 0x002B, 0x003B}},
        ConfigCase{"cd-reader", "", 0x00, {0x0003}, {0x002D, 0x002E, 0x002F, 0xFF00}},
        ConfigCase{"dvd-reader", "blank:dvd+r", 0x10, {0x001F}, {0x002E, 0x002F}}));

TEST(DriveIdentity, OlderDriveHasOnlyTheCapabilitiesPage) {
    Rig rig(nlohmann::json{{"personality", "legacy-cd-burner"}});
    // This personality doesn't know GET CONFIGURATION at all, so a host has to fall back on the
    // capabilities page to learn what it can write.
    EXPECT_SENSE(rig.in({0x46, 0x02, 0, 0, 0, 0, 0, 0x08, 0, 0}, 2048), 5, 0x20, 0x00);
    auto r = rig.in({0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 254, 0}, 254);
    ASSERT_TRUE(r.good());
    EXPECT_EQ(r.data[8], 0x2A);
    EXPECT_EQ(r.data[9], 24);
    EXPECT_EQ(r.data[8 + 3] & 0x03, 0x03);  // writes CD-R and CD-RW
}

TEST(ModePages, CapabilitiesWriteParametersAndPageControls) {
    Rig rig;
    rig.insert("blank:cd-r");
    auto cap = rig.in({0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 254, 0}, 254);
    ASSERT_TRUE(cap.good());
    // The page starts right behind the 8-byte header, as no block descriptor comes between. The
    // length check below adds up the same parts: 8, the 2-byte page header and the page length.
    const uint8_t* p = cap.data.data() + 8;
    EXPECT_EQ(p[0], 0x2A);
    EXPECT_EQ(p[2] & 0x09, 0x09);             // reads CD-R and DVD-ROM
    EXPECT_EQ((p[12] << 8 | p[13]), 2048);    // buffer KB
    EXPECT_GT(p[30] << 8 | p[31], 0);         // write speed descriptors
    EXPECT_EQ(cap.be16(0) + 2u, 8u + 2 + p[1]);

    // The top two bits of byte 2 choose the view of a page: 0x00 current values, 0x40 a mask of
    // changeable bits and 0x80 defaults. The defaults equal the current values here because
    // nothing has been selected yet.
    auto cur = rig.in({0x5A, 0, 0x05, 0, 0, 0, 0, 0, 254, 0}, 254);
    auto chg = rig.in({0x5A, 0, 0x45, 0, 0, 0, 0, 0, 254, 0}, 254);
    auto def = rig.in({0x5A, 0, 0x85, 0, 0, 0, 0, 0, 254, 0}, 254);
    ASSERT_TRUE(cur.good() && chg.good() && def.good());
    EXPECT_EQ(chg.data[8 + 2], 0x7F);
    EXPECT_EQ(def.data, cur.data);
    // Select Session At Once with test write, read it back.
    std::vector<uint8_t> sel = cur.modeData10();
    // The data length has a meaning when reading a page but is reserved when sending one, so it is
    // zeroed before the page goes back.
    sel[0] = sel[1] = 0;
    // The low four bits hold the write type, where 2 is Session At Once, and bit 4 turns on the
    // test write.
    sel[8 + 2] = 0x12;
    ASSERT_TRUE(rig.out({0x55, 0x10, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(sel.size()), 0}, sel).good());
    auto now = rig.in({0x5A, 0, 0x05, 0, 0, 0, 0, 0, 254, 0}, 254);
    EXPECT_EQ(now.data[8 + 2], 0x12);
    // A field that is not changeable, and a block type that does not exist, change nothing.
    std::vector<uint8_t> bad = sel;
    bad[8 + 6] = 0x55;  // reserved byte
    EXPECT_SENSE(rig.out({0x55, 0x10, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(bad.size()), 0}, bad), 5, 0x26, 0);
    bad = sel;
    bad[8 + 4] = 0x07;
    EXPECT_SENSE(rig.out({0x55, 0x10, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(bad.size()), 0}, bad), 5, 0x26, 0);
    EXPECT_EQ(rig.in({0x5A, 0, 0x05, 0, 0, 0, 0, 0, 254, 0}, 254).data, now.data);
    EXPECT_SENSE(rig.in({0x5A, 0, 0x19, 0, 0, 0, 0, 0, 254, 0}, 254), 5, 0x24, 0);
    auto vendor = rig.in({0x5A, 0, 0x30, 0, 0, 0, 0, 0, 64, 0}, 64);
    ASSERT_TRUE(vendor.good());
    EXPECT_EQ(vendor.data[8 + 2] & 0x21, 0x21);
}

TEST(ModePages, DriveWithoutReadCdSwitchesBlockLength) {
    Rig rig(nlohmann::json{{"personality", "no-read-cd"}});
    nlohmann::json desc = {{"type", "cd-rom"},
                           {"sessions", {{{"tracks", {{{"mode", "audio"}, {"length", 300}}}}}}}};
    std::string path = rig.dir() + "/audio.json";
    std::ofstream(path) << desc.dump();
    rig.insert(path);
    EXPECT_SENSE(rig.in({0xBE, 0, 0, 0, 0, 0, 0, 0, 1, 0x10, 0, 0}, 2352), 5, 0x20, 0x00);
    // Blocks are 2048 bytes until told otherwise, and audio can't be read that way. The same kind
    // of read succeeds further down once the block length is 2352.
    EXPECT_SENSE(rig.in({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 2048), 5, 0x64, 0x00);
    auto ms = rig.in({0x1A, 0, 0x01, 0, 128, 0}, 128);
    ASSERT_TRUE(ms.good());
    // The short mode header has 4 bytes and the descriptor 8. The block length is the last three
    // bytes of the descriptor, which puts it at offsets 9 to 11.
    ASSERT_EQ(ms.data[3], 8);
    EXPECT_EQ((ms.data[9] << 16 | ms.data[10] << 8 | ms.data[11]), 2048);
    std::vector<uint8_t> sel = ms.modeData6();
    // 0x0930 is 9 * 256 + 48, or 2352, the size of a raw audio sector.
    sel[9] = 0x00, sel[10] = 0x09, sel[11] = 0x30;  // 2352
    sel[0] = 0;
    ASSERT_TRUE(rig.out({0x15, 0x10, 0, 0, static_cast<uint8_t>(sel.size()), 0}, sel).good());
    auto rd = rig.in({0x28, 0, 0, 0, 0, 10, 0, 0, 2, 0}, 2 * 2352);
    ASSERT_TRUE(rd.good()) << senseText(rd);
    EXPECT_EQ(rd.data.size(), 2u * 2352);
}

}  // namespace
}  // namespace kowdm::test

namespace kowdm::test {
namespace {

TEST(Speeds, SelectedSpeedsShowInPageAndPerformance) {
    Rig rig;
    rig.insert("blank:dvd+r");
    auto perf = rig.in({0xAC, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0x03, 0}, 520);
    ASSERT_TRUE(perf.good());
    const uint32_t len = perf.be32(0);
    // Speed descriptors have 16 bytes, so these bounds allow from 1 to 15 of them. The fastest
    // comes first, with its write speed in the last four bytes.
    EXPECT_GE(len - 4, 16u);
    EXPECT_LE(len - 4, 255u);
    const uint32_t fastest = perf.be32(8 + 12);
    EXPECT_EQ(fastest, 22160u);  // 16x DVD
    // SET STREAMING at 4x (5540 kB/s) for writing.
    std::vector<uint8_t> d(28, 0);
    // Stores a 32-bit value with its high byte first, as the command set wants it.
    auto put = [&](int at, uint32_t v) {
        for (int k = 0; k < 4; ++k) d[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
    };
    // A speed is given as an amount of data over a time in milliseconds. 5540 kB in 1000 ms is 4
    // times 1385 kB/s, the single DVD speed. Reading gets its own pair of fields and is set to
    // 16x.
    put(8, 2295103);
    put(12, 22160);
    put(16, 1000);
    put(20, 5540);
    put(24, 1000);
    ASSERT_TRUE(rig.out({0xB6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 28, 0}, d).good());
    auto cap = rig.in({0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 254, 0}, 254);
    EXPECT_EQ(cap.data[8 + 28] << 8 | cap.data[8 + 29], 5540);
    // Byte 8 names the type of the data sent. The descriptor is the one just accepted, so the
    // refusal comes from the type alone.
    EXPECT_SENSE(rig.out({0xB6, 0, 0, 0, 0, 0, 0, 0, 5, 0, 28, 0}, d), 5, 0x24, 0x00);
}

TEST(Speeds, CdSpeedIsTheNearestSupportedOneBelow) {
    Rig rig;
    rig.insert("blank:cd-r");
    ASSERT_TRUE(rig.none({0xBB, 0, 0xFF, 0xFF, 0x1B, 0x90, 0, 0, 0, 0, 0, 0}).good());  // write 7056 kB/s = 40x
    auto cap = rig.in({0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 254, 0}, 254);
    EXPECT_EQ(cap.data[8 + 28] << 8 | cap.data[8 + 29], 7056);
    // 24x would be about 4234 kB/s and exceed the request, so the drive goes down to 16x, or 2822.
    // A speed is never rounded up past what the host asked for.
    ASSERT_TRUE(rig.none({0xBB, 0, 0xFF, 0xFF, 0x10, 0x00, 0, 0, 0, 0, 0, 0}).good());  // 4096: 16x is below
    cap = rig.in({0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 254, 0}, 254);
    EXPECT_EQ(cap.data[8 + 28] << 8 | cap.data[8 + 29], 2822);
}

TEST(DriveIdentity, OlderDriveGivesTheFullTocInBcd) {
    Rig rig(nlohmann::json{{"personality", "legacy-cd-burner"}});
    nlohmann::json desc = {{"type", "cd-rom"}, {"sessions", {{{"tracks", {{{"mode", "mode1"}, {"length", 60000}}}}}}}};
    std::string path = rig.dir() + "/long.json";
    std::ofstream(path) << desc.dump();
    rig.insert(path);
    auto full = rig.in({0x43, 0, 2, 0, 0, 0, 0, 0x10, 0, 0}, 4096);
    ASSERT_TRUE(full.good());
    // Without this flag the test would pass on a reply that has no lead-out entry.
    bool saw = false;
    for (size_t at = 4; at + 11 <= std::min<size_t>(full.data.size(), full.be16(0) + 2); at += 11) {
        if (full.data[at + 3] != 0xA2) continue;
        saw = true;
        // lead-out at LBA 60000 = 13:22:00 in BCD
        EXPECT_EQ(full.data[at + 8], 0x13);
        EXPECT_EQ(full.data[at + 9], 0x22);
        EXPECT_EQ(full.data[at + 10], 0x00);
    }
    EXPECT_TRUE(saw);
}

}  // namespace
}  // namespace kowdm::test
