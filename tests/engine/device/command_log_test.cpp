// The command log: monitor call-backs, the window's engine side and the log files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "engine_on_service.h"

namespace {

using devtest::EngineOnService;
using devtest::recorderName;
using namespace std::chrono_literals;

// TEST UNIT READY: six zero bytes, no data phase. It succeeds on a ready drive and fails with
// sense data when there is no medium, which makes it a cheap command to log.
const uint8_t kTur[6] = {0x00, 0, 0, 0, 0, 0};

// A window provider that keeps what it was asked to show; its first row delivery
// can be held to play a window thread that falls behind.
struct TestWindow {
    // Taken by each call-back before it touches the fields, since rows are delivered from a thread
    // other than the test's.
    std::mutex mutex;
    // Signalled after a row delivery, on destroy and on release().
    std::condition_variable changed;
    // Runs parallel to rows: the same length and order, with each row's number as a string for
    // easy comparison.
    std::vector<std::string> numbers;
    std::vector<KoCommandLogRow> rows;
    std::string title;
    int created = 0, raised = 0, destroyed = 0, views = 0;
    // With holdFirst set, the first delivery blocks until release() sets released.
    bool holdFirst = false, released = false;
    int deliveries = 0;
    // What create() returns; a value other than 0 tells the engine that no window could be made.
    int32_t createResult = 0;
    // The positive drop counts in the order they came; a clear is not recorded here.
    std::vector<int32_t> drops;

    // Turns the context pointer back into the object that provider() put there.
    static TestWindow* of(void* c) { return static_cast<TestWindow*>(c); }
    static int32_t create(void* c, int32_t, const char* title, int32_t) {
        std::lock_guard lock(of(c)->mutex);
        of(c)->created++;
        of(c)->title = title;
        return of(c)->createResult;
    }
    static void raise(void* c, int32_t) {
        std::lock_guard lock(of(c)->mutex);
        of(c)->raised++;
    }
    // Applies one delivery to the copied list. A negative drop empties it, a positive one removes
    // that many of the oldest rows, and then the n new rows are appended. With 9990 rows, a drop
    // of 1000 and n = 20, 9010 remain. The drop must not exceed the rows held.
    static void rowsIn(void* c, int32_t, int32_t drop, const KoCommandLogRow* rows, int32_t n) {
        TestWindow* w = of(c);
        std::unique_lock lock(w->mutex);
        if (drop < 0) {
            w->rows.clear();
            w->numbers.clear();
        } else if (drop > 0) {
            w->drops.push_back(drop);
            w->rows.erase(w->rows.begin(), w->rows.begin() + drop);
            w->numbers.erase(w->numbers.begin(), w->numbers.begin() + drop);
        }
        for (int i = 0; i < n; ++i) {
            w->rows.push_back(rows[i]);
            w->numbers.push_back(rows[i].number);
        }
        w->deliveries++;
        w->changed.notify_all();
        // The rows are stored and announced before the wait, so waitRows(1) returns while this
        // thread hangs. Waiting gives up the mutex, which lets the test inspect the fields and
        // call release().
        if (w->holdFirst && w->deliveries == 1) w->changed.wait(lock, [w] { return w->released; });
    }
    static void view(void* c, int32_t, const KoCommandLogView*) {
        std::lock_guard lock(of(c)->mutex);
        of(c)->views++;
    }
    static void destroy(void* c, int32_t) {
        std::lock_guard lock(of(c)->mutex);
        of(c)->destroyed++;
        of(c)->changed.notify_all();
    }
    // The initialisers are positional and must keep the order of the struct's members. The
    // provider carries a bare pointer to this object, which has to outlive its use by the engine.
    KoCommandLogProvider provider() {
        return KoCommandLogProvider{this, create, raise, rowsIn, view, destroy};
    }
    // Waits for at least n rows, not exactly n, and returns false after 10 seconds. Rows that
    // arrived before the call count, because the predicate is tested first.
    bool waitRows(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return rows.size() >= n; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

class CommandLog : public EngineOnService {
  protected:
    // Outlives TearDown, which ends any window still open.
    TestWindow w;
    // The base class goes first, while the provider is still set, so that ending an open window
    // can still reach w; only then is the provider removed.
    void TearDown() override {
        EngineOnService::TearDown();
        KoSetCommandLogProvider(nullptr);
    }
    // The order matters: the service must run before the scan, and the scan must find the drive
    // before it can be opened.
    KoDriveHandle openFirst() {
        startService();
        scan();
        return open(recorderName(0));
    }
    // Results are ignored on purpose, since a failing command is logged as well.
    void commands(int n) {
        for (int i = 0; i < n; ++i)
            KoCommand(recorderName(0).c_str(), kTur, 6, KO_DIR_NONE, nullptr, 0, 5);
    }
};

// Keeps its records without a lock; the test reads them after it has removed the monitor.
struct MonitorCalls {
    std::vector<int32_t> sequences;
    std::vector<bool> senseGiven;
    std::vector<double> durations;
    static void call(void* ctx, int32_t seq, double start, double end, const uint8_t*, int32_t,
                     int32_t, const void*, int32_t, int32_t, int32_t result, const uint8_t* sense) {
        auto* m = static_cast<MonitorCalls*>(ctx);
        m->sequences.push_back(seq);
        m->senseGiven.push_back(sense != nullptr);
        m->durations.push_back(end - start);
        // A sense pointer must be given exactly when the command failed.
        EXPECT_EQ(result == 0, sense == nullptr);
    }
};

// Of six commands sent, four are expected: the three failing ones and the INQUIRY. The one sent to
// an explicit address and the one after the monitor was removed must not appear.
TEST_F(CommandLog, TheMonitorSeesEveryCommandOfItsDrive) {
    KoDriveHandle h = openFirst();
    MonitorCalls calls;
    ASSERT_EQ(KoSetCommandMonitor(h, &calls, MonitorCalls::call), 0);
    control({{"op", "eject"}, {"drive", 0}, {"remove", true}});
    commands(3);  // no medium: each fails with sense data
    uint8_t inq[6] = {0x12, 0, 0, 0, 36, 0};
    uint8_t data[36];
    EXPECT_EQ(KoCommand(recorderName(0).c_str(), inq, 6, KO_DIR_IN, data, 36, 5), 0);
    KoCommand("@100:0:0", kTur, 6, KO_DIR_NONE, nullptr, 0,
              5);  // explicit addresses are not recorded
    ASSERT_EQ(KoSetCommandMonitor(h, nullptr, nullptr), 0);
    commands(1);
    // Checked as fatal because the loop below indexes four entries. Only the steps between
    // sequence numbers are fixed, not the first number.
    ASSERT_EQ(calls.sequences.size(), 4u);
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_EQ(calls.sequences[i], calls.sequences[0] + int32_t(i));
    // INQUIRY works without a medium, so the fourth call comes without sense data.
    EXPECT_EQ(calls.senseGiven, (std::vector<bool>{true, true, true, false}));
    for (double d : calls.durations) {
        EXPECT_GE(d, 0.0);
        EXPECT_LT(d, 5.0);
    }
    // A handle that was never given out is refused with 22.
    EXPECT_EQ(KoSetCommandMonitor(12345, &calls, MonitorCalls::call), 22);
}

// Covers both ways of having no window, no provider at all and a create() that reports failure;
// each gives 21.
TEST_F(CommandLog, WithoutAWindowProviderThereIsNoWindow) {
    KoDriveHandle h = openFirst();
    KoSetCommandLogProvider(nullptr);
    EXPECT_EQ(KoShowCommandLog(h, "Test"), 21);
    w.createResult = 1;  // the application could not make its window
    KoCommandLogProvider p = w.provider();
    KoSetCommandLogProvider(&p);
    EXPECT_EQ(KoShowCommandLog(h, "Test"), 21);
    EXPECT_EQ(KoSetCommandMonitor(h, nullptr, nullptr), 0);  // nothing was left open
}

// Sends 41 commands while the window is stuck on the first, to show which rows survive and how the
// lost ones are marked.
TEST_F(CommandLog, ABurstWhileTheWindowIsBusyMarksTheGap) {
    KoDriveHandle h = openFirst();
    w.holdFirst = true;
    KoCommandLogProvider p = w.provider();
    KoSetCommandLogProvider(&p);
    ASSERT_EQ(KoShowCommandLog(h, "Burst"), 0);
    EXPECT_EQ(w.title, "h100t0 - Command Log - Burst");
    EXPECT_EQ(KoShowCommandLog(h, "Burst"), 0);  // open already: brought to the front
    EXPECT_EQ(w.raised, 1);
    MonitorCalls calls;
    // While the window is open, a monitor of one's own is refused with 23.
    EXPECT_EQ(KoSetCommandMonitor(h, &calls, MonitorCalls::call), 23);

    commands(1);
    ASSERT_TRUE(w.waitRows(1));  // the window thread now hangs in its first delivery
    // These are numbers 2 to 41. Numbers 2 to 33 fill 32 places; 34 to 41 then push out 2 to 9 and
    // carry a minus sign. So 10 to 41 remain, and with the first row that makes 33.
    commands(40);
    w.release();
    ASSERT_TRUE(w.waitRows(33));
    // waitRows is content with more than 33 rows, so surplus rows get time to turn up before the
    // exact count.
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(w.mutex);
    ASSERT_EQ(w.numbers.size(), 33u);
    EXPECT_EQ(w.numbers[0], "00001");
    EXPECT_EQ(w.numbers[1], "00010");
    EXPECT_EQ(w.numbers[24], "00033");
    EXPECT_EQ(w.numbers[25], "-0034");
    EXPECT_EQ(w.numbers[32], "-0041");
}

// Follows one window through a failed read, a pause, a clear, a save and its closing, with the row
// numbers running on throughout.
TEST_F(CommandLog, PauseClearAndSaveAs) {
    KoDriveHandle h = openFirst();
    KoCommandLogProvider p = w.provider();
    KoSetCommandLogProvider(&p);
    ASSERT_EQ(KoShowCommandLog(h, "Save"), 0);
    control({{"op", "insert"}, {"drive", 0}, {"medium", "blank:CD-R"}});
    // Makes each READ(10) fail with sense 3, 11, 00, which the row shows as "03-11-00".
    control({{"op", "fault"},
             {"drive", 0},
             {"kind", "sense"},
             {"opcode", 0x28},
             {"sense", {3, 0x11, 0}}});
    // READ(10) for one block at address 16; the buffer below holds its 2048 bytes.
    uint8_t read10[10] = {0x28, 0, 0, 0, 0, 16, 0, 0, 1, 0};
    std::vector<uint8_t> sector(2048);
    commands(2);
    KoCommand(recorderName(0).c_str(), read10, 10, KO_DIR_IN, sector.data(), 2048, 10);
    ASSERT_TRUE(w.waitRows(3));
    {
        std::lock_guard lock(w.mutex);
        EXPECT_STREQ(w.rows[2].result, "03-11-00");
        EXPECT_EQ(std::string(w.rows[2].command).substr(0, 12), "      Read: ");
        EXPECT_STREQ(w.rows[2].data, "");
    }
    // Paused: nothing is counted for the window.
    ASSERT_EQ(KoCommandLogWindowCommand(0, KO_CLOG_PAUSE, nullptr), 0);
    commands(5);
    // The same command ends the pause, so it works as a toggle.
    ASSERT_EQ(KoCommandLogWindowCommand(0, KO_CLOG_PAUSE, nullptr), 0);
    commands(1);
    ASSERT_TRUE(w.waitRows(4));
    {
        std::lock_guard lock(w.mutex);
        // Three rows came before the pause. The five commands during it took no numbers, so the
        // next one is 4.
        EXPECT_EQ(w.numbers.back(), "00004");
    }

    char dir[] = "/tmp/device-clog-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/saved.log";
    // Clearing empties the list but does not reset the count, so the three rows that follow are 5,
    // 6 and 7.
    ASSERT_EQ(KoCommandLogWindowCommand(0, KO_CLOG_CLEAR, nullptr), 0);
    commands(3);
    ASSERT_TRUE(w.waitRows(3));
    // Four older rows could already satisfy the wait above, so the clear and the new rows get a
    // moment to settle before the save.
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(KoCommandLogWindowCommand(0, KO_CLOG_SAVE_AS, path.c_str()), 0);
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    std::string text = s.str();
    EXPECT_NE(text.find("(3 entries)\r\n\r\n"), std::string::npos) << text;
    std::size_t rule = text.find(std::string(252, '=') + "\r\n\r\n");
    ASSERT_NE(rule, std::string::npos);
    // 252 equals signs and two line ends of two bytes each make 256, so the rest starts at the
    // first saved row.
    std::string rows = text.substr(rule + 256);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 3);
    EXPECT_EQ(rows.substr(0, 7), " 00005 ");
    EXPECT_EQ(KoCommandLogWindowCommand(0, 999, nullptr), 22);
    EXPECT_EQ(KoCommandLogWindowCommand(5, KO_CLOG_GRID, nullptr), 22);  // no window there

    ASSERT_EQ(KoCommandLogWindowCommand(0, KO_CLOG_CLOSE, nullptr), 0);
    {
        std::unique_lock lock(w.mutex);
        EXPECT_TRUE(w.changed.wait_for(lock, 5s, [&] { return w.destroyed == 1; }));
    }
    // Closing finishes in the background: the drive still answers 23 until the window is gone. It
    // is asked up to 50 times, 20 ms apart, before the final check.
    for (int i = 0; i < 50 && KoSetCommandMonitor(h, nullptr, nullptr) == 23; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(KoSetCommandMonitor(h, nullptr, nullptr), 0);
}

// Overflow removes 1000 rows at once from the front of the list, not one row for each new one.
TEST_F(CommandLog, TheListKeepsAtMost9999Rows) {
    KoDriveHandle h = openFirst();
    KoCommandLogProvider p = w.provider();
    KoSetCommandLogProvider(&p);
    ASSERT_EQ(KoShowCommandLog(h, "Long"), 0);
    // A window thread that falls behind loses rows to the ring, so keep going
    // until the list has overflowed once. How long that takes depends on the
    // machine: one loaded core gets through about 6000 rows in 30 s.
    auto until = std::chrono::steady_clock::now() + 180s;
    bool dropped = false;
    while (!dropped && std::chrono::steady_clock::now() < until) {
        commands(500);
        // The lock lasts for one turn of the loop only, so the window thread can deliver rows
        // during the next 500 commands.
        std::lock_guard lock(w.mutex);
        dropped = !w.drops.empty();
    }
    std::this_thread::sleep_for(300ms);
    std::lock_guard lock(w.mutex);
    ASSERT_FALSE(w.drops.empty()) << w.rows.size() << " rows";
    EXPECT_EQ(w.drops.front(), 1000);
    EXPECT_LE(w.rows.size(), 9999u);
    // Removing 1000 rows from a full list leaves about 9000; 32 rows of slack are allowed below
    // that.
    EXPECT_GE(w.rows.size(), 9000u - 32u);
}

// Ends the engine while the window is still open; its destroy() must have run by the time
// KoTerminate returns, as nothing waits for it here.
TEST_F(CommandLog, TerminateEndsAnOpenWindow) {
    KoDriveHandle h = openFirst();
    KoCommandLogProvider p = w.provider();
    KoSetCommandLogProvider(&p);
    ASSERT_EQ(KoShowCommandLog(h, "End"), 0);
    KoReleaseDriveHandle(h);
    // The test released the handle and ended the engine itself, so the fixture's own records are
    // brought into line with that.
    handles.clear();
    EXPECT_EQ(KoTerminate(), 0);
    started = false;
    std::lock_guard lock(w.mutex);
    EXPECT_EQ(w.destroyed, 1);
}

// Reads in binary so that the carriage returns survive. A file that cannot be opened gives an
// empty string.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Reads the file while it is still open for logging, so the header and each line must reach the
// disk at once.
TEST_F(CommandLog, TheRunsLogFileGetsAHeaderAndALinePerCommand) {
    KoDriveHandle h = openFirst();
    char dir[] = "/tmp/device-clogfile-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/Command Log Drive D.log";
    const std::string header =
        "Result    In s.mmmuuu  Duration  Command                    TO  Data\r\n" +
        std::string(106, '-') + "\r\n";
    ASSERT_EQ(KoCommandLogFileOpen(h, path.c_str()), 0);
    EXPECT_EQ(readFile(path), header);
    commands(2);
    std::string text = readFile(path);
    ASSERT_EQ(text.substr(0, header.size()), header);
    std::string lines = text.substr(header.size());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
    EXPECT_NE(lines.find("00-0000000000              5   No\r\n"), std::string::npos) << lines;
    // Between rounds the file starts again.
    ASSERT_EQ(KoCommandLogFileRestart(h), 0);
    EXPECT_EQ(readFile(path), header);
    commands(1);
    ASSERT_EQ(KoCommandLogFileClose(h), 0);
    commands(1);
    text = readFile(path);
    // Two line ends belong to the header and one to the command after the restart. The command
    // sent after closing adds none.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    // A second close finds no open file and returns 22; a path that cannot be created gives 207
    // below.
    EXPECT_EQ(KoCommandLogFileClose(h), 22);
    EXPECT_EQ(KoCommandLogFileOpen(h, (std::string(dir) + "/no/such/dir.log").c_str()), 207);

    // Sixteen files at once.
    std::vector<KoDriveHandle> many;
    // One drive may be opened many times, and the files belong to handles. Sixteen handles get a
    // file each, and the seventeenth is refused with 27.
    for (int i = 0; i < 17; ++i) many.push_back(open(recorderName(0)));
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(
            KoCommandLogFileOpen(many[i], (std::string(dir) + "/" + std::to_string(i)).c_str()), 0);
    EXPECT_EQ(KoCommandLogFileOpen(many[16], (std::string(dir) + "/x").c_str()), 27);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(KoCommandLogFileClose(many[i]), 0);
}

}  // namespace
