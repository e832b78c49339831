// The settings record as stored: size and signature gates, per-field repair,
// and the save/erase files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <random>

#include "app/core/settings.h"
#include "app_test_env.h"
#include "miru/platform/folders.h"

using namespace miru::core;

namespace {

// Writes record files byte by byte, loads them through SettingsStore and checks both the outcome
// and the fields. A file must first have the right size and signature, or the defaults are used as
// a whole; after that, single fields are repaired and the others kept. The tests start from a
// record whose values differ from the defaults, so a kept value can be told from a replaced one.
// The folder must exist before raw bytes are written, either through an earlier save or through
// makeDirs.
void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// The stored form is the record's memory as it stands, so the string has exactly the size of the
// struct.
std::string recordBytes(const SettingsRecord& s) { return std::string(reinterpret_cast<const char*>(&s), sizeof s); }

// These values are in range but differ from the defaults: 2 against 1 for the taskbar, 100 against
// 16 for the cache, 10113 against 3113 for the interval, and 0x5A against 0 in the robotics block.
SettingsRecord changedRecord() {
    SettingsRecord s;
    setDefaults(s);
    s.taskbarMode = 2;
    s.recordCacheMb = 100;
    s.trackingInterval = 10113;
    std::strcpy(s.driveSelection, "D: E: ");
    s.roboticsBlock[5] = 0x5A;
    return s;
}

}  // namespace

TEST(SettingsRecord, DefaultsFollowTheFieldTable) {
    SettingsRecord s;
    setDefaults(s, WorkArea{0, 0, 1700, 1020}, "/var/tmp");
    EXPECT_EQ(s.signature, 6969);
    EXPECT_EQ(s.taskbarMode, 1);
    EXPECT_EQ(s.trackingInterval, 3113);
    EXPECT_EQ(s.recordCacheMb, 16);
    EXPECT_EQ(s.writeCommandLength, 64);
    EXPECT_EQ(s.blockAutoplay, 1);
    EXPECT_EQ(s.dataDefaults.cdRecordingType, 0x2101);
    EXPECT_EQ(s.dataDefaults.dvdFileSystem, 0x1010);
    EXPECT_STREQ(s.tempFolder, "/var/tmp");
    // 700 x 420 centred, top at a fifth of the free height.
    EXPECT_EQ(s.mainWindowRect.left, 500);
    // Left is (1700 - 700) / 2 = 500, so right is 1200. The free height is 1020 - 420 = 600, a
    // fifth of it is 120, and 120 + 420 gives the bottom at 540.
    EXPECT_EQ(s.mainWindowRect.right, 1200);
    EXPECT_EQ(s.mainWindowRect.top, 120);
    EXPECT_EQ(s.mainWindowRect.bottom, 540);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(s.driveColumnOrder[i], i);
    // The defaults must pass their own checks, or a repaired field could be reported again at the
    // next load.
    EXPECT_TRUE(repairFields(s).empty());
}

TEST(SettingsStore, OnlyAWholeSignedRecordIsTaken) {
    miru::test::PrivateHome home;
    SettingsStore store(home.path("config/kiwa"));
    // The save also creates the folder, which writeBytes below needs because a file stream does
    // not make directories.
    ASSERT_TRUE(store.save(changedRecord()));
    const std::string good = recordBytes(changedRecord());
    std::string badSignature = good;
    // The signature fills the last four bytes. In little-endian order this is its lowest byte, so
    // 6969 (0x1B39) becomes 0x1B01 while the size stays right.
    badSignature[kSettingsSize - 4] = 0x01;
    struct Case {
        const char* name;
        std::string bytes;
        LoadOutcome outcome;
    } cases[] = {
        {"7975 bytes", good.substr(0, 7975), LoadOutcome::WrongSize},
        {"7976 bytes", good, LoadOutcome::Loaded},
        {"7977 bytes", good + "x", LoadOutcome::WrongSize},
        {"beyond the read limit", good + std::string(100, 'x'), LoadOutcome::WrongSize},
        {"wrong signature", badSignature, LoadOutcome::WrongSignature},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(store.recordPath(), c.bytes);
        SettingsRecord s;
        EXPECT_EQ(store.load(s), c.outcome);
        // A refused file still leaves a usable record: load fills in the defaults and takes
        // nothing from the file, even where most of its bytes are good.
        EXPECT_EQ(s.taskbarMode, c.outcome == LoadOutcome::Loaded ? 2 : 1);
        EXPECT_EQ(s.recordCacheMb, c.outcome == LoadOutcome::Loaded ? 100 : 16);
        EXPECT_EQ(s.roboticsBlock[5], c.outcome == LoadOutcome::Loaded ? 0x5A : 0);
    }
    ::unlink(store.recordPath().c_str());
    SettingsRecord s;
    EXPECT_EQ(store.load(s), LoadOutcome::Missing);
}

TEST(SettingsStore, AFieldOutOfRangeTakesItsDefaultAndTheRestIsKept) {
    // One row spoils one field. The checks are not all plain ranges: 4113 lies between the
    // accepted intervals 3113 and 10113 and is still refused, and a column order with 0 twice
    // fails although both entries are valid by themselves.
    struct Case {
        const char* field;
        void (*spoil)(SettingsRecord&);
        bool (*isDefault)(const SettingsRecord&);
    } cases[] = {
        {"recordCacheMb", [](SettingsRecord& s) { s.recordCacheMb = 129; }, [](const SettingsRecord& s) { return s.recordCacheMb == 16; }},
        {"recordCacheMb", [](SettingsRecord& s) { s.recordCacheMb = 0; }, [](const SettingsRecord& s) { return s.recordCacheMb == 16; }},
        {"writeCommandLength", [](SettingsRecord& s) { s.writeCommandLength = 31; }, [](const SettingsRecord& s) { return s.writeCommandLength == 64; }},
        {"readCommandLength", [](SettingsRecord& s) { s.readCommandLength = 257; }, [](const SettingsRecord& s) { return s.readCommandLength == 64; }},
        {"trackingInterval", [](SettingsRecord& s) { s.trackingInterval = 4113; }, [](const SettingsRecord& s) { return s.trackingInterval == 3113; }},
        {"taskbarMode", [](SettingsRecord& s) { s.taskbarMode = 4; }, [](const SettingsRecord& s) { return s.taskbarMode == 1; }},
        {"showSectors", [](SettingsRecord& s) { s.showSectors = 2; }, [](const SettingsRecord& s) { return s.showSectors == 1; }},
        {"driveColumnOrder", [](SettingsRecord& s) { s.driveColumnOrder[1] = 0; }, [](const SettingsRecord& s) { return s.driveColumnOrder[1] == 1; }},
        {"tempFolder", [](SettingsRecord& s) { std::memset(s.tempFolder, 'a', sizeof s.tempFolder); }, [](const SettingsRecord& s) { return std::strlen(s.tempFolder) < sizeof s.tempFolder; }},
        {"recentDocuments", [](SettingsRecord& s) { std::memset(s.recentDocuments, 'b', sizeof s.recentDocuments); s.recentDocuments[511] = 0; }, [](const SettingsRecord& s) { return s.recentDocuments[0] == 0; }},
        {"mainWindowRect", [](SettingsRecord& s) { s.mainWindowRect.right = s.mainWindowRect.left; }, [](const SettingsRecord& s) { return s.mainWindowRect.right - s.mainWindowRect.left == 700; }},
    };
    miru::test::PrivateHome home;
    SettingsStore store(home.path("config/kiwa"));
    ASSERT_TRUE(miru::platform::makeDirs(store.folder()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        // Starting again from a good record keeps one row's damage out of the next.
        SettingsRecord spoiled = changedRecord();
        c.spoil(spoiled);
        writeBytes(store.recordPath(), recordBytes(spoiled));
        SettingsRecord s;
        std::vector<std::string> repaired;
        ASSERT_EQ(store.load(s, {}, {}, &repaired), LoadOutcome::Loaded);
        // The list must hold exactly this name, so a repair that touched a second field would fail
        // here.
        EXPECT_EQ(repaired, std::vector<std::string>{c.field});
        EXPECT_TRUE(c.isDefault(s));
        // In the taskbarMode row this field goes back to 1, so the kept value 2 can be expected
        // only in the other rows.
        if (std::string(c.field) != "taskbarMode") {
            EXPECT_EQ(s.taskbarMode, 2);
        }
        EXPECT_STREQ(s.driveSelection, "D: E: ");
        EXPECT_EQ(s.roboticsBlock[5], 0x5A);
    }
}

TEST(SettingsStore, RandomBytesWithSizeAndSignatureLoadInRange) {
    miru::test::PrivateHome home;
    SettingsStore store(home.path("config/kiwa"));
    ASSERT_TRUE(miru::platform::makeDirs(store.folder()));
    // The fixed seed gives the same bytes in each run, so a failing round can be repeated.
    std::mt19937 rng(1234);
    for (int round = 0; round < 50; ++round) {
        std::string bytes(kSettingsSize, '\0');
        for (char& c : bytes) c = char(rng());
        const int32_t sig = kSettingsSignature;
        // The signature is written over the random bytes last. Without it the file would be
        // refused and no field check would run.
        std::memcpy(&bytes[kSettingsSize - 4], &sig, 4);
        writeBytes(store.recordPath(), bytes);
        SettingsRecord s;
        ASSERT_EQ(store.load(s), LoadOutcome::Loaded);
        EXPECT_TRUE(repairFields(s).empty());  // every field now passes its check
        EXPECT_TRUE(validCacheMb(s.recordCacheMb));
        // A length below the buffer size means there is a terminator inside the buffer, which
        // random bytes do not guarantee.
        EXPECT_LT(std::strlen(s.tempFolder), sizeof s.tempFolder);
        EXPECT_FALSE(describeFields(s).empty());
    }
}

TEST(SettingsStore, SaveEraseAndAnUnwritableFolder) {
    miru::test::PrivateHome home;
    SettingsStore store(home.path("config/VelmarTechnology/Kiwa2"));
    const SettingsRecord original = changedRecord();
    ASSERT_TRUE(store.save(original));
    struct stat st{};
    ASSERT_EQ(::stat(store.recordPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, off_t(kSettingsSize));
    SettingsRecord back;
    ASSERT_EQ(store.load(back), LoadOutcome::Loaded);
    // Compares the complete memory of both records, so a field that no check names is covered too.
    EXPECT_EQ(std::memcmp(&back, &original, sizeof back), 0);

    writeBytes(store.logPath(), "log");
    // A foreign file in the same folder. Erasing removes the record and the log by name and must
    // leave this one, and so the folder, in place.
    writeBytes(store.folder() + "/Other", "kept");
    EXPECT_TRUE(store.erase());
    EXPECT_NE(::access(store.recordPath().c_str(), F_OK), 0);
    EXPECT_NE(::access(store.logPath().c_str(), F_OK), 0);
    EXPECT_EQ(::access((store.folder() + "/Other").c_str(), F_OK), 0);

    // A folder that cannot be made (a file stands in its way) refuses the save.
    std::ofstream(home.path("config/plain")) << "a file";
    SettingsStore blocked(home.path("config/plain/Kiwa2"));
    EXPECT_FALSE(blocked.save(original));
}

TEST(SettingsLists, PushFrontKeepsOneCopyAndFitsTheBuffer) {
    // The newest entry comes first. Each path below takes 10 characters and a terminator, so three
    // need 33 of the 64 bytes.
    char list[64] = {};
    listPushFront(list, sizeof list, "/a/one.kwd");
    listPushFront(list, sizeof list, "/a/two.kwd");
    listPushFront(list, sizeof list, "/A/ONE.kwd");
    // Paths that differ by case are different files here.
    EXPECT_EQ(listEntries(list, sizeof list), (std::vector<std::string>{"/A/ONE.kwd", "/a/two.kwd", "/a/one.kwd"}));
    listPushFront(list, sizeof list, std::string(45, 'x'));
    auto entries = listEntries(list, sizeof list);
    // The new entry takes 46 bytes. One older entry makes 57, a second would make 68, so just the
    // most recent of the old ones stays.
    ASSERT_EQ(entries.size(), 2u);  // the oldest no longer fits
    EXPECT_EQ(entries[0], std::string(45, 'x'));
    EXPECT_EQ(list[sizeof list - 1], 0);
}
