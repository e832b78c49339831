// The command log: what the transport records after each command, the
// command-log window's engine side (ring, rows, menu commands, Save As), and the
// command monitor.
#include "device/command_log.h"

#include <miru/platform/clock.h>
#include <miru/platform/sync.h>
#include <miru/platform/thread.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "device/bus_table.h"
#include "device/drive_record.h"
#include "device/transport.h"
#include "device/transports/module.h"
#include "frame/codes.h"
#include "frame/engine.h"
#include "frame/trace.h"

namespace ko::device {
namespace {

constexpr std::size_t kWindowStack = 128 * 1024;
constexpr uint32_t kGreenOnBlackBackground = 0x000000, kGreenOnBlackText = 0x00FF80;

// The log state of one bus-table index. recordCommand and the window thread share the ring under
// the log lock, while the formatted rows have their own mutex, so list work does not hold up
// commands.
struct LogBlock {
    // Read by the transport without locks; changed under the log lock.
    std::atomic<bool> windowOpen{false};
    std::atomic<bool> paused{false};
    std::atomic<bool> monitorOn{false};
    KoCommandMonitor monitor = nullptr;
    void* monitorContext = nullptr;

    // Opening a new window does not reset this, so numbering runs on until closeAllCommandLogs.
    int32_t counter = 0;
    std::array<CommandRecord, kRingSize> ring;
    // writeIndex is the next slot to fill and readIndex the oldest unseen one. They are equal both
    // when the ring is empty and when it is full; the record's filled flag tells the two apart.
    int writeIndex = 0, readIndex = 0;

    // The window.
    char title[64] = {};
    // Live as long as the block: a window thread that is still leaving never
    // meets an event that a new window replaced. `ended` is set while no
    // window thread runs.
    miru::platform::Event wake;
    // Starts set, so the first KoShowCommandLog does not wait and endWindow returns at once for a
    // block that never had a window.
    miru::platform::Event ended{true};
    std::atomic<bool> stop{false};
    // Recursive because provider callbacks run with it held, and one may call
    // KoCommandLogWindowCommand again on the same thread.
    std::recursive_mutex rowsMutex;  // the list, its flags and colours
    std::vector<KoCommandLogRow> rows;
    KoCommandLogView view{0, 1, 0, kGreenOnBlackBackground, kGreenOnBlackText};
    // Written by the window thread before it sets `created`, and read by the opener after waiting
    // for that event.
    int32_t createResult = 0;
    miru::platform::Event created;
};

struct LogState {
    std::array<LogBlock, kMaxDrives> blocks;
    std::mutex providerMutex;
    KoCommandLogProvider provider{};
    bool haveProvider = false;
    std::mutex windowsMutex;  // opening and closing windows
};

LogState& logState() {
    static LogState s;
    return s;
}

// Hands out a copy so that callbacks run without the provider mutex. A window thread keeps its
// copy for life, even if the provider is replaced meanwhile.
bool providerCopy(KoCommandLogProvider& out) {
    LogState& s = logState();
    std::lock_guard lock(s.providerMutex);
    out = s.provider;
    return s.haveProvider;
}

// Copies the bytes themselves, since the window thread formats the record later, when the
// command's buffers may hold something else. The command block is cut to 12 bytes and the data to
// the record's array, but length keeps the full count for display. Direction 3 means no data. A
// failed command's sense pointer must cover the record's whole sense array.
void fillRecord(CommandRecord& r, const CommandTrace& t, int64_t end, int32_t sequence) {
    r.sequence = sequence;
    r.start = t.start;
    r.end = end;
    r.cdbLength = uint8_t(std::min<uint32_t>(t.cdbLength, 12));
    std::memset(r.cdb, 0, sizeof r.cdb);
    std::memcpy(r.cdb, t.cdb, r.cdbLength);
    r.direction = t.direction;
    r.length = t.length;
    std::memset(r.data, 0, sizeof r.data);
    if (t.direction != 3 && t.data)
        std::memcpy(r.data, t.data, std::min<uint32_t>(t.length, sizeof r.data));
    r.timeoutSeconds = t.timeoutSeconds;
    r.result = t.result;
    std::memset(r.sense, 0, sizeof r.sense);
    if (t.result != 0 && t.sense) std::memcpy(r.sense, t.sense, sizeof r.sense);
    r.filled = true;
}

// Appends to a string that is already terminated. Each byte takes three characters and is written
// only if it fits whole: an empty buffer of 10 takes three bytes and the terminator, and the rest
// is dropped silently.
void appendHex(char* out, std::size_t size, const uint8_t* bytes, std::size_t n) {
    std::size_t at = std::strlen(out);
    for (std::size_t i = 0; i < n && at + 3 < size; ++i, at += 3)
        std::snprintf(out + at, size - at, "%02X ", bytes[i]);
}

// The window thread: turns ring entries into rows until told to stop.
void windowThread(void* arg) {
    int index = int(reinterpret_cast<intptr_t>(arg));
    LogBlock& b = logState().blocks[std::size_t(index)];
    KoCommandLogProvider p{};
    bool have = providerCopy(p);
    char title[128];
    {
        // The scope ends the table lock before the provider is called, so a slow create callback
        // does not block users of the table.
        TableLock lock;
        std::snprintf(title, sizeof title, "%s - Command Log - %s", busEntry(index).name, b.title);
    }
    // Without a create callback the result is non-zero, so the thread skips its loop and goes
    // straight to the cleanup. The event is set either way, because KoShowCommandLog waits for it
    // without a time limit.
    b.createResult = have && p.create ? p.create(p.context, index, title, 24 * index) : 21;
    b.created.set();
    if (b.createResult == 0) {
        if (p.view) p.view(p.context, index, &b.view);
        int64_t frequency = ko::frame::counterFrequency();
        // Room for one ring's worth of rows, so that taking them never allocates.
        std::vector<KoCommandLogRow> fresh(kRingSize);
        for (;;) {
            b.wake.wait(UINT32_MAX);
            // Reset before the ring is drained: a command recorded during the drain sets the event
            // again and brings another pass. Resetting afterwards could lose that wake-up.
            b.wake.reset();
            if (b.stop) break;
            std::size_t taken = 0;
            // Only formatting happens under the log lock; list and callback work follows without
            // it. If the lock is not obtained, the entries stay in the ring for the next wake-up.
            if (lockLog(1000)) {
                while (taken < fresh.size() && b.ring[std::size_t(b.readIndex)].filled) {
                    CommandRecord& r = b.ring[std::size_t(b.readIndex)];
                    formatRow(r, frequency, fresh[taken++]);
                    // Hands the slot back to recordCommand, which treats a filled slot at
                    // readIndex as unseen.
                    r.filled = false;
                    b.readIndex = (b.readIndex + 1) % kRingSize;
                }
                unlockLog();
            }
            if (taken == 0) continue;
            std::lock_guard rows(b.rowsMutex);
            int32_t drop = 0;
            // Dropping a block of 1000 old rows (or all, if there are fewer) saves erasing from
            // the front on each pass once the list is full. The provider gets the same count
            // below, so its list stays in step.
            if (b.rows.size() + taken > std::size_t(kMaxListRows)) {
                drop = int32_t(std::min<std::size_t>(1000, b.rows.size()));
                b.rows.erase(b.rows.begin(), b.rows.begin() + drop);
            }
            try {
                b.rows.insert(b.rows.end(), fresh.begin(), fresh.begin() + std::ptrdiff_t(taken));
            } catch (const std::bad_alloc&) {
                // The window still shows the rows; only Save As misses them.
            }
            // Called with the rows mutex still held, so a Clear cannot slip in between the change
            // to the list and the provider's copy of it.
            if (p.rows) p.rows(p.context, index, drop, fresh.data(), int32_t(taken));
        }
        if (p.destroy) p.destroy(p.context, index);
    }
    {
        std::lock_guard rows(b.rowsMutex);
        b.rows.clear();
        b.rows.shrink_to_fit();
    }
    // Cleared before `ended` is set. A thread waiting in KoShowCommandLog may open a new window as
    // soon as the event fires, and the other order could wipe out that window's flag.
    b.windowOpen = false;
    b.ended.set();
}

// The stop flag goes up before the wake-up, so the woken thread is sure to see it. The caller must
// not hold the rows mutex, which the thread needs for its cleanup, and must not be the window
// thread itself.
void endWindow(LogBlock& b) {
    if (b.ended.isSet()) return;
    b.stop = true;
    b.wake.set();
    b.ended.wait(UINT32_MAX);
}

// Tries the login name, then the password entry of the user id, then USER. getlogin_r fails for
// processes without a terminal, so the fallbacks are needed.
std::string userName() {
    char buf[256];
    if (getlogin_r(buf, sizeof buf) == 0) return buf;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name) return pw->pw_name;
    if (const char* u = std::getenv("USER")) return u;
    return "";
}

// Day and month names are spelled out here so that the text does not depend on the locale. With a
// four-digit year it is 24 characters, so the 20-character field in writeCommandLogFile adds no
// padding.
std::string dateText() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s %s %02d %02d:%02d:%02d %d", kDays[tm.tm_wday % 7],
                  kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  tm.tm_year + 1900);
    return buf;
}

// Resolves a handle to its bus-table index under the table lock.
int32_t indexForHandle(int32_t handle, int& index) {
    if (!ko::frame::engineStarted() || transportKind() == kNone) return kSequenceError;
    DriveRecord* d = driveFromHandle(handle);
    if (!d) return kParameterError;
    TableLock lock;
    if (!lock.held()) return kInternalError;
    index = findBusEntry(d->busName);
    // The bus table has one entry more than there are log blocks, so the upper bound keeps the
    // index usable for blocks. The table lock ends on return; the index is only as fresh as this
    // call.
    if (index < 0 || index >= kMaxDrives) return kDriveNotFound;
    return kOk;
}

// A null monitor removes the current one. Function and context change together under the log lock,
// the same lock recordCommand holds while calling them, so once this returns kOk the previous
// monitor is neither running nor called again. Refused while the drive's log window is open.
int32_t setMonitor(int32_t handle, void* context, KoCommandMonitor monitor) {
    int index = -1;
    if (int32_t r = indexForHandle(handle, index); r != kOk) return r;
    LogBlock& b = logState().blocks[std::size_t(index)];
    if (b.windowOpen) return kSequenceError;
    if (!lockLog(1000)) return kInternalError;
    b.monitor = monitor;
    b.monitorContext = context;
    b.monitorOn = monitor != nullptr;
    unlockLog();
    return kOk;
}

// The application's command-log files, one per drive handle.
struct LogFile {
    int32_t handle = 0;
    // Null marks a free slot.
    std::FILE* file = nullptr;
};
constexpr int kMaxLogFiles = 16;

// A slot's address serves as the monitor's context, so the slots sit in a fixed array and do not
// move.
struct LogFiles {
    std::mutex mutex;
    std::array<LogFile, kMaxLogFiles> files;
};
LogFiles& logFiles() {
    static LogFiles f;
    return f;
}

void writeFileHeader(std::FILE* f) {
    std::fputs(kCommandLogFileHeader, f);
    std::fflush(f);
}

// Runs inside recordCommand with the log lock held and then takes the file mutex. That fixes the
// lock order: code holding the file mutex must not call setMonitor, which takes the log lock.
void logFileMonitor(void* context, int32_t, double start, double end, const uint8_t* cdb,
                    int32_t cdbLength, int32_t direction, const void* data, int32_t length,
                    int32_t timeout, int32_t result, const uint8_t*) {
    auto* slot = static_cast<LogFile*>(context);
    std::string line =
        commandLogFileLine(result, start, end, cdb, cdbLength, direction, data, length, timeout);
    std::lock_guard lock(logFiles().mutex);
    if (!slot->file) return;
    std::fwrite(line.data(), 1, line.size(), slot->file);
    // Flushed line by line, so the file is up to date while logging goes on and little is lost if
    // the program dies.
    std::fflush(slot->file);
}

// The caller holds the file mutex. Testing `file` as well matters because cleared slots all have
// handle 0.
LogFile* logFileFor(int32_t handle) {
    for (LogFile& f : logFiles().files)
        if (f.file && f.handle == handle) return &f;
    return nullptr;
}

}  // namespace

const char* const kCommandLogFileHeader =
    "Result    In s.mmmuuu  Duration  Command                    TO  Data\r\n"
    "----------------------------------------------------------------------------------------------"
    "------"
    "------\r\n";

// Names are padded to ten characters. With ": " and 12 bytes of three characters each, a command
// text is 48 characters, the width of its column in the saved log.
const char* commandName(uint8_t op) {
    static constexpr struct {
        uint8_t op;
        const char* name;
    } kNames[] = {
        {0x00, "TstUnitRdy"}, {0x04, "    Format"}, {0x12, "   Inquiry"}, {0x15, "OldMdeSlct"},
        {0x1A, "OldMdeSens"}, {0x1B, "Start/Stop"}, {0x1E, "PrevntAllw"}, {0x23, "RdFormtCap"},
        {0x28, "      Read"}, {0x2A, "     Write"}, {0x35, "Sync Cache"}, {0x42, "Rd Subchan"},
        {0x43, "  Read TOC"}, {0x45, "Play Audio"}, {0x46, "Get Config"}, {0x4A, " Get Event"},
        {0x4E, "Stop Audio"}, {0x51, "Rd DiscInf"}, {0x52, "Rd Trk Inf"}, {0x53, "Resrve Trk"},
        {0x54, "  Send OPC"}, {0x55, "ModeSelect"}, {0x5A, "Mode Sense"}, {0x5B, "Close Sess"},
        {0x5C, "Buf Capcty"}, {0x5D, "Send CueSh"}, {0xA1, "Blank Disc"}, {0xA8, "  Read(12)"},
        {0xAC, "Get Perfor"}, {0xAD, "Rd DVD Str"}, {0xB6, " Set Strmg"}, {0xBB, "Set CD Spd"},
        {0xBE, "   Read CD"}, {0xBF, "SndDVDStrc"},
    };
    for (const auto& n : kNames)
        if (n.op == op) return n.name;
    return "   Command";
}

void formatRow(const CommandRecord& r, int64_t frequency, KoCommandLogRow& row) {
    row = KoCommandLogRow{};
    // Counter ticks per microsecond, at least 1 so that a counter slower than 1 MHz does not cause
    // a division by zero. At 1,000,000,000 ticks per second this is 1000, and a start of
    // 2,500,000,000 ticks prints as 2.500000.
    int64_t perMicro = std::max<int64_t>(frequency / 1000000, 1);
    // A record that displaced an unseen one has a negative number: 42 prints as 00042, -42 as
    // -0042.
    std::snprintf(row.number, sizeof row.number, "%05d", r.sequence);
    std::snprintf(row.start, sizeof row.start, "%.6f", double(r.start / perMicro) * 0.000001);
    std::snprintf(row.duration, sizeof row.duration, "%.6f",
                  double((r.end - r.start) / perMicro) * 0.000001);
    std::snprintf(row.command, sizeof row.command, "%s: ", commandName(r.cdb[0]));
    appendHex(row.command, sizeof row.command, r.cdb, r.cdbLength);
    std::snprintf(row.timeout, sizeof row.timeout, "%d", int(r.timeoutSeconds));
    if (r.direction == 1)
        std::snprintf(row.dataKind, sizeof row.dataKind, "In  %d", int(r.length));
    else if (r.direction == 2)
        std::snprintf(row.dataKind, sizeof row.dataKind, "Out %d", int(r.length));
    else
        std::snprintf(row.dataKind, sizeof row.dataKind, "No");
    // Data sent to the drive is shown even on failure, but a failed read may not have filled its
    // buffer, so its bytes are left out.
    bool showData = r.direction == 2 || (r.direction == 1 && r.result == 0);
    if (showData) appendHex(row.data, sizeof row.data, r.data, std::min<uint32_t>(r.length, 32));
    if (r.result == 0) {
        std::snprintf(row.result, sizeof row.result, "OK");
    } else {
        std::snprintf(row.result, sizeof row.result, "%02X-%02X-%02X", scsiSenseKey(r.result),
                      scsiAsc(r.result), scsiAscq(r.result));
        appendHex(row.sense, sizeof row.sense, r.sense, sizeof r.sense);
    }
}

// Returns 207 when the file cannot be opened and 206 when writing fails, in which case the partial
// file is deleted. The rows must not change during the call; KoCommandLogWindowCommand holds their
// mutex for that.
int32_t writeCommandLogFile(const char* path, const std::vector<KoCommandLogRow>& rows,
                            const char* user, const char* when) {
    if (!path || !*path) return kParameterError;
    std::FILE* f = std::fopen(path, "wb");
    if (!f) return 207;
    std::fprintf(f, "\r\n Command log made by %s", user);
    // "%-020s" in the layout: the minus sign wins over the zero, so it is %-20s.
    std::fprintf(f, " on %-20s (%d entries)\r\n\r\n", when, int(rows.size()));
    std::string header =
        " No.    In s.mmmuuu   Command                                            TO  Data";
    // In a row, the fields before the duration take 6+1+12+3+48+1+4+2+10+1+96 = 184 characters, so
    // padding to 185 puts this heading just inside the duration column. Changing a width in the
    // row format means changing this too.
    header.resize(185, ' ');
    header += "D. s.mmmuuu   Result     Sense\r\n";
    std::fputs(header.c_str(), f);
    std::fputs(std::string(252, '=').c_str(), f);
    std::fputs("\r\n\r\n", f);
    for (const KoCommandLogRow& r : rows)
        std::fprintf(f, "%6s %12s   %-48s %4s  %-10s %-96s%12s %10s   %s\r\n", r.number, r.start,
                     r.command, r.timeout, r.dataKind, r.data, r.duration, r.result, r.sense);
    // The stream's error flag is sticky, so one test covers all the writes above. fclose counts as
    // well, because it writes out what is still buffered.
    bool ok = std::ferror(f) == 0;
    if (std::fclose(f) != 0) ok = false;
    if (!ok) {
        std::remove(path);
        return 206;
    }
    return kOk;
}

std::string commandLogFileLine(int32_t result, double start, double end, const uint8_t* cdb,
                               int32_t cdbLength, int32_t direction, const void* data,
                               int32_t length, int32_t timeout) {
    char cdbText[40] = {};
    int n = std::clamp(cdbLength, 0, 12);
    std::size_t at = 0;
    // Runs 12 times whatever the length, with blanks for missing bytes, so the column stays 3 + 11
    // * 2 = 25 characters wide. A ten-byte read comes out as 28-000000100000000100 and four
    // spaces.
    for (int i = 0; i < 12; ++i) {
        if (i < n)
            at +=
                std::snprintf(cdbText + at, sizeof cdbText - at, i == 0 ? "%02X-" : "%02X", cdb[i]);
        else
            at += std::snprintf(cdbText + at, sizeof cdbText - at, i == 0 ? "   " : "  ");
    }
    char kind[24];
    if (direction == 1)
        std::snprintf(kind, sizeof kind, "In  %-5d ", length);
    else if (direction == 2)
        std::snprintf(kind, sizeof kind, "Out %-5d ", length);
    else
        std::snprintf(kind, sizeof kind, "No");
    char bytes[40] = {};
    if (direction != 3 && data && length > 0) {
        auto* p = static_cast<const uint8_t*>(data);
        std::size_t b = 0;
        // Sixteen bytes at most, which is 32 of the buffer's 40 characters.
        for (int i = 0; i < std::min(length, 16); ++i)
            b += std::snprintf(bytes + b, sizeof bytes - b, "%02X", p[i]);
    }
    char line[256];
    // Start is zero-padded to 11 characters: 1.5 seconds prints as 0001.500000.
    std::snprintf(line, sizeof line, "%08X  %011.6f  %-9.6f %s  %-3d %s%s\r\n", unsigned(result),
                  start, end - start, cdbText, timeout, kind, bytes);
    return line;
}

// Takes no lock, so it is cheap to ask for each command. The answer may be out of date a moment
// later, so recordCommand tests the flags again itself.
bool commandLogActive(int index) {
    if (index < 0 || index >= kMaxDrives) return false;
    const LogBlock& b = logState().blocks[std::size_t(index)];
    return (b.windowOpen && !b.paused) || b.monitorOn;
}

void recordCommand(int index, const CommandTrace& t) {
    if (index < 0 || index >= kMaxDrives) return;
    LogBlock& b = logState().blocks[std::size_t(index)];
    // If the log lock is not free within a second, the command goes unrecorded rather than holding
    // up the drive any longer.
    if (b.windowOpen && !b.paused && lockLog(1000)) {
        int64_t end = miru::platform::counter();
        int32_t sequence = ++b.counter;
        CommandRecord& slot = b.ring[std::size_t(b.writeIndex)];
        // A filled slot with equal indices means the ring is full. With both at 5, readIndex moves
        // to 6 and slot 5 is overwritten by the new record.
        if (slot.filled && b.writeIndex == b.readIndex) {
            // The window fell behind: the oldest unseen entry goes, and the
            // negative number marks the gap.
            b.readIndex = (b.readIndex + 1) % kRingSize;
            sequence = -sequence;
        }
        fillRecord(slot, t, end, sequence);
        b.writeIndex = (b.writeIndex + 1) % kRingSize;
        unlockLog();
        // Signalled after the unlock, so the window thread does not wake only to wait for the
        // lock.
        b.wake.set();
    }
    if (b.monitorOn && lockLog(1000)) {
        // Checked again under the lock, since setMonitor may have removed the monitor after the
        // flag was read.
        if (b.monitor) {
            int64_t end = miru::platform::counter();
            double f = double(ko::frame::counterFrequency());
            // Takes the old value, so after a reset monitors count from 0, while the window path
            // counts from 1.
            int32_t sequence = b.counter++;
            // The monitor gets the command's own buffers, not copies, so it must take what it
            // needs before returning. Data is null for direction 3 and sense is null on success.
            // The call is made under the log lock, so a slow monitor delays logging.
            b.monitor(b.monitorContext, sequence, double(t.start) / f, double(end) / f, t.cdb,
                      int32_t(t.cdbLength), t.direction, t.direction == 3 ? nullptr : t.data,
                      int32_t(t.length), int32_t(t.timeoutSeconds), t.result,
                      t.result == 0 ? nullptr : t.sense);
        }
        unlockLog();
    }
}

void closeAllCommandLogs() {
    LogState& s = logState();
    // Held throughout, so no window can open while the blocks are being reset.
    std::lock_guard lock(s.windowsMutex);
    for (LogBlock& b : s.blocks) {
        // The window thread has to be gone before its ring and indices are reset.
        endWindow(b);
        b.monitorOn = false;
        b.monitor = nullptr;
        b.monitorContext = nullptr;
        b.counter = 0;
        b.writeIndex = b.readIndex = 0;
        for (CommandRecord& r : b.ring) r.filled = false;
        b.paused = false;
    }
    LogFiles& files = logFiles();
    // Keeps logFileMonitor from writing to a file while it is being closed; afterwards that
    // function finds a null file and returns.
    std::lock_guard fl(files.mutex);
    for (LogFile& f : files.files) {
        if (f.file) std::fclose(f.file);
        f = LogFile{};
    }
}

void closeMonitorFor(int32_t handle) {
    LogFiles& files = logFiles();
    {
        std::lock_guard fl(files.mutex);
        // Without a log file there is nothing to undo, and a monitor the application set itself
        // stays in place. The scope releases the file mutex before setMonitor, because
        // logFileMonitor takes the two locks in the opposite order and holding both here could
        // deadlock.
        if (!logFileFor(handle)) return;
    }
    // Monitors run under the log lock: once removed, none is writing any more.
    setMonitor(handle, nullptr, nullptr);
    std::lock_guard fl(files.mutex);
    // Looked up again because the mutex was released in between and another call may have closed
    // the file.
    if (LogFile* f = logFileFor(handle)) {
        std::fclose(f->file);
        *f = LogFile{};
    }
}

}  // namespace ko::device

using namespace ko;

// The structure is copied, so the caller's need not outlive the call. Null removes the provider
// for later windows.
extern "C" void KoSetCommandLogProvider(const KoCommandLogProvider* provider) {
    device::LogState& s = device::logState();
    std::lock_guard lock(s.providerMutex);
    s.haveProvider = provider != nullptr;
    s.provider = provider ? *provider : KoCommandLogProvider{};
}

extern "C" int32_t KoShowCommandLog(KoDriveHandle handle, const char* title) {
    return frame::tracedCall(
        [&] {
            int index = -1;
            int32_t r = device::indexForHandle(handle, index);
            KoCommandLogProvider p{};
            if (r == kOk && !device::providerCopy(p)) r = kInternalError;
            if (r == kOk) {
                device::LogState& s = device::logState();
                // Makes opening one window at a time, and keeps it apart from closeAllCommandLogs.
                std::lock_guard lock(s.windowsMutex);
                device::LogBlock& b = s.blocks[std::size_t(index)];
                // A drive has one log window; asking again only raises it, and the new title is
                // ignored.
                if (b.windowOpen) {
                    if (p.raise) p.raise(p.context, index);
                } else {
                    // A window that ended by itself has left its thread's events behind.
                    b.ended.wait(UINT32_MAX);
                    std::snprintf(b.title, sizeof b.title, "%s", title ? title : "");
                    // The events are reset before the thread starts, since a later reset could
                    // erase a signal the thread has already given.
                    b.ended.reset();
                    b.wake.reset();
                    b.created.reset();
                    b.stop = false;
                    b.paused = false;
                    {
                        std::lock_guard rows(b.rowsMutex);
                        b.rows.clear();
                        b.view = KoCommandLogView{0, 1, 0, 0x000000, 0x00FF80};
                    }
                    // Throws away entries the previous window did not get to show.
                    if (device::lockLog(1000)) {
                        for (device::CommandRecord& rec : b.ring) rec.filled = false;
                        b.writeIndex = b.readIndex = 0;
                        device::unlockLog();
                    }
                    // Set before the thread starts. A thread whose create callback fails clears
                    // the flag quickly, and setting it afterwards would leave it on with no window
                    // behind it.
                    b.windowOpen = true;
                    if (miru::platform::startThread(
                            device::windowThread, reinterpret_cast<void*>(intptr_t(index)),
                            device::kWindowStack, miru::platform::ThreadPriority::Normal) != 0) {
                        b.windowOpen = false;
                        // No thread exists to set this, and the next KoShowCommandLog would
                        // otherwise wait forever.
                        b.ended.set();
                        r = kInternalError;
                    } else {
                        b.created.wait(UINT32_MAX);
                        if (b.createResult != 0) {
                            // Waits for the thread's cleanup, so the drive no longer counts as
                            // having a window when the failure is reported.
                            b.ended.wait(UINT32_MAX);
                            r = kInternalError;
                        }
                    }
                }
            }
            return r;
        },
        [&](uint32_t seq, int32_t r) {
            frame::traceClose(seq, r, "KoShowCommandLog ( x%04X %s, %s ) ", unsigned(handle),
                              device::driveTraceName(handle), title ? title : "(NULL)");
        });
}

// The window number is the bus-table index that was passed to the provider's create callback.
extern "C" int32_t KoCommandLogWindowCommand(int32_t window, int32_t command, const char* path) {
    if (window < 0 || window >= device::kMaxDrives) return kParameterError;
    device::LogBlock& b = device::logState().blocks[std::size_t(window)];
    if (!b.windowOpen) return kParameterError;
    KoCommandLogProvider p{};
    device::providerCopy(p);
    std::lock_guard rows(b.rowsMutex);
    bool viewChanged = true;
    switch (command) {
        case KO_CLOG_CLOSE:
            // Only asks the thread to stop. Waiting for it here would deadlock, because its
            // cleanup needs the rows mutex held by this call.
            b.stop = true;
            b.wake.set();
            return kOk;
        case KO_CLOG_CLEAR:
            b.rows.clear();
            // A drop count of -1 tells the provider that the whole list was emptied.
            if (p.rows) p.rows(p.context, window, -1, nullptr, 0);
            return kOk;
        case KO_CLOG_PAUSE:
            // While paused, recordCommand skips the ring altogether, so those commands do not turn
            // up after resuming.
            b.paused = !b.paused;
            b.view.paused = b.paused ? 1 : 0;
            break;
        case KO_CLOG_AUTOSCROLL:
            b.view.autoScroll = !b.view.autoScroll;
            break;
        case KO_CLOG_GRID:
            b.view.grid = !b.view.grid;
            break;
        case KO_CLOG_ORANGE_ON_YELLOW:
            // Colours are 0xBBGGRR, with red in the low byte: 0x0040FF is full red with some
            // green, which gives orange.
            b.view.background = 0xC0FFFF, b.view.text = 0x0040FF;
            break;
        case KO_CLOG_WHITE_ON_BLUE:
            b.view.background = 0x800000, b.view.text = 0xFFFFFF;
            break;
        case KO_CLOG_BLACK_ON_WHITE:
            b.view.background = 0xFFFFFF, b.view.text = 0;
            break;
        case KO_CLOG_GREEN_ON_BLACK:
            b.view.background = 0, b.view.text = 0x00FF80;
            break;
        case KO_CLOG_SAVE_AS: {
            viewChanged = false;
            // The rows mutex stays held while the file is written, so the window thread waits and
            // new commands collect in the ring. A missing path is rejected by the callee.
            return device::writeCommandLogFile(path, b.rows, device::userName().c_str(),
                                               device::dateText().c_str());
        }
        default:
            return kParameterError;
    }
    if (viewChanged && p.view) p.view(p.context, window, &b.view);
    return kOk;
}

// A drive has a single monitor, shared with KoCommandLogFileOpen, so the later of the two calls
// replaces the earlier one.
extern "C" int32_t KoSetCommandMonitor(KoDriveHandle handle, void* context,
                                       KoCommandMonitor monitor) {
    return frame::tracedCall(
        [&] { return device::setMonitor(handle, context, monitor); },
        [&](uint32_t seq, int32_t r) {
            frame::traceClose(seq, r, "KoSetCommandMonitor ( x%04X %s, x%08X, %s ) ", unsigned(handle),
                              device::driveTraceName(handle),
                              unsigned(reinterpret_cast<uintptr_t>(context)),
                              monitor ? "set" : "(NULL)");
        });
}

extern "C" int32_t KoCommandLogFileOpen(KoDriveHandle handle, const char* path) {
    return frame::tracedCall(
        [&] {
            int32_t r = kOk;
            device::LogFiles& files = device::logFiles();
            device::LogFile* slot = nullptr;
            if (!device::driveFromHandle(handle)) {
                r = kParameterError;
            } else if (!path || !*path) {
                r = kParameterError;
            } else {
                // Finding a free slot and filling it happen under one lock, so two calls cannot
                // claim the same slot or open two files for one handle.
                std::lock_guard fl(files.mutex);
                if (device::logFileFor(handle)) {
                    r = kSequenceError;
                } else {
                    for (device::LogFile& f : files.files)
                        if (!f.file) {
                            slot = &f;
                            break;
                        }
                    if (!slot) r = kNoMoreHandles;
                }
                if (slot) {
                    std::FILE* f = std::fopen(path, "wb");
                    if (!f) {
                        r = 207;
                        slot = nullptr;
                    } else {
                        device::writeFileHeader(f);
                        slot->file = f;
                        slot->handle = handle;
                    }
                }
            }
            if (slot) {
                // Called after the file mutex is released, in keeping with the lock order of
                // logFileMonitor. Lines can arrive from here on, so the header had to be written
                // first.
                r = device::setMonitor(handle, slot, device::logFileMonitor);
                if (r != kOk) {
                    // Undoes the open, so a refused monitor leaves neither a used slot nor a file
                    // holding just the header.
                    std::lock_guard fl(files.mutex);
                    std::fclose(slot->file);
                    std::remove(path);
                    *slot = device::LogFile{};
                }
            }
            return r;
        },
        [&](uint32_t seq, int32_t r) {
            frame::traceClose(seq, r, "KoCommandLogFileOpen ( x%04X %s, %s ) ", unsigned(handle),
                              device::driveTraceName(handle), path ? path : "(NULL)");
        });
}

extern "C" int32_t KoCommandLogFileRestart(KoDriveHandle handle) {
    return frame::tracedCall(
        [&] {
            device::LogFiles& files = device::logFiles();
            // Held to the end, so no log line can land between the truncation and the new header.
            std::lock_guard fl(files.mutex);
            device::LogFile* f = device::logFileFor(handle);
            if (!f) return int32_t(kParameterError);
            int32_t r = kOk;
            // Empties the stdio buffer first, or old lines could reach the file after the cut.
            std::fflush(f->file);
            if (ftruncate(fileno(f->file), 0) != 0) r = kDiskFull;
            // ftruncate does not move the file position; without the rewind the header would land
            // at the old offset behind a run of zero bytes.
            std::rewind(f->file);
            device::writeFileHeader(f->file);
            return r;
        },
        [&](uint32_t seq, int32_t r) {
            frame::traceClose(seq, r, "KoCommandLogFileRestart ( x%04X %s ) ", unsigned(handle),
                              device::driveTraceName(handle));
        });
}

extern "C" int32_t KoCommandLogFileClose(KoDriveHandle handle) {
    return frame::tracedCall(
        [&] {
            bool open;
            {
                // The lock covers just the check, since closeMonitorFor takes the same
                // non-recursive mutex itself.
                std::lock_guard fl(device::logFiles().mutex);
                open = device::logFileFor(handle) != nullptr;
            }
            if (!open) return int32_t(kParameterError);
            device::closeMonitorFor(handle);
            return int32_t(kOk);
        },
        [&](uint32_t seq, int32_t r) {
            frame::traceClose(seq, r, "KoCommandLogFileClose ( x%04X %s ) ", unsigned(handle),
                              device::driveTraceName(handle));
        });
}
