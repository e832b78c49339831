// The event log store: packing, dropping from the front, and the stored value.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "app/core/event_log.h"
#include "app_test_env.h"

using namespace miru::core;

// Fills event logs, packs and stores them, reads them back and turns their records into text.
// append returns how many old records it had to drop, and the fixed times given to it let a test
// tell which ones are left. save and load pass through a file in a PrivateHome, and a load that
// fails must leave the log empty.
TEST(EventLog, AFullBufferDropsAtLeastAQuarterInWholeRecords) {
    EventLog log;
    const std::string arg(990, 'a');  // records of 6 + 991 + 3 = 1000 bytes
    int appended = 0;
    std::size_t dropped = 0;
    // Stops at the first append that drops anything, so the count comes from a single overflow.
    while (dropped == 0) {
        // Record n gets the time 1000 + n. The last digit varies while the length stays at 991, so
        // all records are the same size.
        dropped = log.append(1703, {arg + std::to_string(appended % 10)}, 1000 + appended);
        ++appended;
    }
    const auto records = log.records();
    EXPECT_GE(dropped, 25u);  // 25 000 bytes of 1 000-byte records
    EXPECT_EQ(records.size(), std::size_t(appended) - dropped);
    EXPECT_EQ(records.back().time, uint32_t(1000 + appended - 1));  // the newest is kept
    EXPECT_EQ(records.front().time, uint32_t(1000 + dropped));      // whole records gone from the front
    EXPECT_LE(log.usedBytes() + 2, kLogBufferSize);
}

TEST(EventLog, StoredValueRoundTripsAndBadValuesLeaveItEmpty) {
    miru::test::PrivateHome home;
    const std::string path = home.path("Log");
    EventLog log;
    log.append(1701, {"MIRU", "0.1.000 (KoKit 2.0.297 via SPTI)", "Linux", "59.37.100"}, 42);
    log.append(1702);
    ASSERT_TRUE(log.save(path));
    EventLog back;
    ASSERT_TRUE(back.load(path));
    auto r = back.records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].id, 1701);
    EXPECT_EQ(r[0].time, 42u);
    EXPECT_EQ(r[0].args[1], "0.1.000 (KoKit 2.0.297 via SPTI)");
    // The arguments are put into the message by position; the first, MIRU, opens it.
    EXPECT_EQ(EventLog::messageText(r[0]), "Starting MIRU version 0.1.000 (KoKit 2.0.297 via SPTI) - Linux with WMA 59.37.100");
    EXPECT_EQ(EventLog::messageText(r[1]), "Application closed");

    // A log whose stored form exceeds 50 000 bytes is not read back.
    EventLog big;
    // Random text hardly shrinks: 90 different characters need about 6.5 bits each, so 90,000 of
    // them stay near 73,000 bytes. The fixed seed makes each run the same.
    std::mt19937 rng(7);
    for (int i = 0; i < 90; ++i) {
        std::string noise(1000, '\0');
        for (char& c : noise) c = char('!' + rng() % 90);
        big.append(1703, {noise});
    }
    ASSERT_GT(big.compressed().size(), kLogReadLimit);
    // Saving isn't bound by the limit; the refusal comes when the file is loaded.
    ASSERT_TRUE(big.save(path));
    EventLog none;
    EXPECT_FALSE(none.load(path));
    EXPECT_TRUE(none.records().empty());

    // An empty file is refused just as damaged data is, so a log without records isn't assumed.
    for (const std::string& junk : {std::string("not deflated"), std::string()}) {
        std::ofstream(path, std::ios::binary) << junk;
        EventLog damaged;
        EXPECT_FALSE(damaged.load(path));
        EXPECT_TRUE(damaged.records().empty());
    }
}

TEST(EventLog, SeverityBoundaries) {
    // Each limit is tested from both sides: 1800 is the last Info and 1900 the last Warning.
    struct {
        uint16_t id;
        Severity s;
    } cases[] = {{1701, Severity::Info}, {1800, Severity::Info}, {1801, Severity::Warning},
                 {1900, Severity::Warning}, {1901, Severity::Error}, {1932, Severity::Error}};
    for (auto c : cases) EXPECT_EQ(severityOf(c.id), c.s) << c.id;
}

TEST(EventLog, MessagesWithMissingArgumentsOrUnknownNumbers) {
    EventLog log;
    log.append(1703, {}, 1);
    log.append(1699, {"x"}, 2);
    const auto r = log.records();
    // Missing arguments become empty text and the words around them stay, hence the two spaces and
    // the one at the end.
    EXPECT_EQ(EventLog::messageText(r[0]), "Starting action  on ");
    // A number without a message shows the number itself, so the record isn't lost from view.
    EXPECT_EQ(EventLog::messageText(r[1]), "<rs1699>");
    EXPECT_EQ(EventLog::eventText(r[0]).substr(0, 7), "1703   ");
}
