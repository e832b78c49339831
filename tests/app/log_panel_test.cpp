// The log panel's rows, counters, filters, saved file and pages.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "app/core/log_panel.h"
#include "app_test_env.h"

using namespace miru::core;

// TZ is set to UTC and applied with tzset because the expected rows hold dates and times of day
// that would otherwise shift with the machine's zone.
TEST(LogPanel, SeveritiesCountersAndFilters) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EventLog log;
    const struct {
        uint16_t id;
        Severity severity;
    } cases[] = {{1800, Severity::Info}, {1801, Severity::Warning}, {1900, Severity::Warning}, {1901, Severity::Error}};
    for (const auto& c : cases) {
        EXPECT_EQ(severityOf(c.id), c.severity) << c.id;
        // 86400 seconds is exactly one day, so these rows read 1970-01-02 00:00:00.
        log.append(c.id, {"Copy"}, 86400);
    }
    log.append(1703, {"%s%n", "h1t0"}, 86401);  // an argument is text, never a format
    LogPanelModel panel;
    panel.load(log);
    ASSERT_EQ(panel.rows().size(), 5u);
    EXPECT_EQ(panel.rows().front().message, "Starting action %s%n on h1t0");  // newest on top
    EXPECT_EQ(panel.rows().front().event, "1703   1970-01-02  00:00:01");
    EXPECT_EQ(panel.rows().back().message, "<rs1800>");
    // 1801 and 1900 are the warnings and 1901 the error; the Info rows 1800 and 1703 count only
    // towards the total.
    EXPECT_EQ(panel.statusText(), "5 Entries  (2  Warnings, 1 Errors)");

    panel.setSeverityShown(Severity::Info, false);
    EXPECT_EQ(panel.visibleRows().size(), 3u);
    // The text filter ignores case and works on top of the severity filter: of the three rows
    // left, only 1901 contains "failure".
    panel.setTextFilter("FAILURE");
    ASSERT_EQ(panel.visibleRows().size(), 1u);
    // The record has one argument for a message with two places, so the second place stays empty.
    EXPECT_EQ(panel.visibleRows()[0]->message, "Action Copy terminated in failure (while )");
    EXPECT_EQ(copiedRows(panel.visibleRows()),
              "  Error   1901   1970-01-02  00:00:00   Action Copy terminated in failure (while )\r\n");
    // Counters stay those of every row held, whatever the view.
    EXPECT_EQ(panel.warnings(), 2u);

    // Records the log dropped from its front leave the bottom of the list.
    LogRecord r;
    r.id = 1702;
    r.time = 86402;
    // Two rows leave the bottom (1800 and 1801) and one arrives on top: 5 - 2 + 1 = 4. The warning
    // count drops to 1 because 1801 is gone.
    panel.appended(r, 2);
    EXPECT_EQ(panel.rows().size(), 4u);
    EXPECT_EQ(panel.rows().front().message, "Application closed");
    EXPECT_EQ(panel.statusText(), "4 Entries  (1  Warnings, 1 Errors)");
    // A drop count above the rows held empties the old list but must still keep the new row.
    panel.appended(r, 100);
    EXPECT_EQ(panel.rows().size(), 1u);
}

TEST(LogPanel, SavedBytesAndAFailedSaveLeavesNothing) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EventLog log;
    log.append(1702, {}, 1);
    log.append(1802, {"Erase Disc"}, 60);
    log.append(1903, {"Extract", "/x.di"}, 3600);
    const std::string title = logPanelTitle("&Log Panel\tCtrl+L", "MIRU");
    EXPECT_EQ(title, " Log Panel - MIRU");
    EXPECT_EQ(menuTextPlain("Save && &Print"), "Save & Print");
    const std::string bytes = savedLog(log, title);
    // The saved file runs oldest first, the reverse of the panel, with CRLF line ends and the
    // severity right-aligned to seven characters.
    EXPECT_EQ(bytes,
              "\r\n Log Panel - MIRU\r\n\r\n"
              "   Info   1702   1970-01-01  00:00:01   Application closed\r\n"
              "Warning   1802   1970-01-01  00:01:00   Action Erase Disc has been canceled\r\n"
              "  Error   1903   1970-01-01  01:00:00   Action Extract - Error writing DiscImage /x.di\r\n"
              "\r\n");

    miru::test::PrivateHome home;
    std::string error;
    const std::string path = home.path("out.log");
    ASSERT_TRUE(writeLogFile(path, bytes, error));
    std::ifstream in(path, std::ios::binary);
    std::stringstream back;
    back << in.rdbuf();
    EXPECT_EQ(back.str(), bytes);
    // A folder that does not exist: a message with the path and reason.
    const std::string bad = home.path("missing/out.log");
    EXPECT_FALSE(writeLogFile(bad, bytes, error));
    // rfind from position 0 is a prefix test; the size check below then proves that a reason
    // follows the colon and space.
    EXPECT_EQ(error.rfind(bad + ": ", 0), 0u);
    EXPECT_GT(error.size(), bad.size() + 2);
    struct stat st {};
    EXPECT_NE(::stat(bad.c_str(), &st), 0);
}

TEST(LogPanel, Pagination) {
    const struct {
        std::size_t lines;
        int page, line, first;
        std::vector<std::size_t> pages;
    } cases[] = {
        {0, 1000, 10, 100, {0}},
        {10, 1000, 10, 100, {10}},
        {88, 1000, 10, 100, {88}},     // 100 + 88 * 10 = 980 = 1000 - 2 lines: the last that fits
        {89, 1000, 10, 100, {88, 1}},
        {200, 1000, 10, 100, {88, 88, 24}},
        {3, 50, 10, 100, {1, 1, 1}},  // a page too small still makes progress
    };
    // The first offset counts on every page, so 200 lines split into 88 + 88 + 24. With 89 lines,
    // 100 + 89 * 10 = 990 passes 980 and one line moves on.
    for (const auto& c : cases) EXPECT_EQ(paginate(c.lines, c.page, c.line, c.first), c.pages) << c.lines << " " << c.page;
}
