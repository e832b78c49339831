// The call trace: header, opening and closing lines, and where they go.
#include "frame/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <miru/platform/clock.h>
#include <miru/platform/folders.h>
#include <miru/platform/thread.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "frame/engine.h"
#include "kokit.h"

namespace ko::frame {
namespace {

constexpr std::size_t kLineBuffer = 2048;  // a line holds at most 2047 characters
constexpr std::size_t kMaxDestination = 255;

struct TraceState {
    std::atomic<int32_t> mode{0};
    std::atomic<uint32_t> sequence{0};
    // Guards the texts below and keeps whole lines from interleaving.
    std::mutex m;
    std::string destination = "F";
    std::string lastPath;  // the file written to last; empty at process start
    std::string infPath;
};

TraceState& ts() {
    static TraceState s;
    return s;
}

void writeAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        n -= std::size_t(w);
    }
}

// "Wed Jan 02 02:03:55 1980", always in English whatever the locale.
std::string dateText() {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %s %02d %02d:%02d:%02d %d", days[t.tm_wday % 7],
                  months[t.tm_mon % 12], t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900);
    return buf;
}

// A file destination: created anew with the banner when it is not the file
// written to last, else appended to; opened and closed for every line so that
// each line is on disk when the call returns. A file that cannot be opened
// loses the line. The banner names `bannerName`: the path itself for a named
// file, the program for the file beside it.
void writeToFile(TraceState& s, const std::string& path, const std::string& bannerName, const char* line,
                 std::size_t len) {
    if (path != s.lastPath) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return;
        char banner[kLineBuffer];
        int n = std::snprintf(banner, sizeof banner, "\r\n Ko Kit Build %s - PalDebug from %s on %s\r\n\r\n\r\n",
                              kBuildText, bannerName.c_str(), dateText().c_str());
        if (n > 0) writeAll(fd, banner, std::min<std::size_t>(std::size_t(n), sizeof banner - 1));
        writeAll(fd, line, len);
        ::close(fd);
        s.lastPath = path;
        return;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    writeAll(fd, line, len);
    ::close(fd);
}

// Message-box and debugger destinations: one line on standard error, without
// the CR LF framing of the file form.
void writeToStderr(const char* prefix, const char* line, std::size_t len) {
    while (len > 0 && (*line == '\r' || *line == '\n')) {
        ++line;
        --len;
    }
    while (len > 0 && (line[len - 1] == '\r' || line[len - 1] == '\n')) --len;
    std::string out = prefix;
    out.append(line, len);
    out += '\n';
    writeAll(2, out.data(), out.size());
}

void emit(TraceState& s, const char* line, std::size_t len) {
    const std::string& dest = s.destination;
    if (dest.size() > 2) {
        writeToFile(s, dest, dest, line, len);
        return;
    }
    char c = dest.empty() ? 'F' : dest[0];
    switch (c) {
        case 'B': case 'b': case 'M': case 'm': {
            std::string prefix = "PalDebug from " + miru::platform::executablePath() + ": ";
            writeToStderr(prefix.c_str(), line, len);
            return;
        }
        case 'F': case 'f': case 'L': case 'l':
            if (s.infPath.empty()) s.infPath = miru::platform::programPathWithExtension(".inf");
            writeToFile(s, s.infPath, miru::platform::executablePath(), line, len);
            return;
        default:
            writeToStderr("", line, len);
    }
}

// Cuts a formatted line so that it ends in CR LF within 2047 characters, and
// never in the middle of a UTF-8 sequence.
std::size_t finishLine(char* buf, std::size_t len) {
    constexpr std::size_t kMax = kLineBuffer - 1;
    if (len + 2 > kMax) {
        len = kMax - 2;
        std::size_t i = len;
        while (i > 0 && (static_cast<unsigned char>(buf[i]) & 0xC0) == 0x80) --i;
        len = i;
    }
    buf[len++] = '\r';
    buf[len++] = '\n';
    buf[len] = '\0';
    return len;
}

void nowText(char* out) { formatTraceTime(miru::platform::counter(), counterFrequency(), out); }

}  // namespace

void formatTraceTime(int64_t counter, int64_t frequency, char* out) {
    int64_t perMicro = frequency / 1'000'000;
    if (perMicro <= 0) perMicro = 1;
    auto micros = static_cast<uint32_t>(static_cast<uint64_t>(counter / perMicro));
    std::snprintf(out, 16, "%05u.%06u", micros / 1'000'000u, micros % 1'000'000u);
}

bool traceOn() { return ts().mode.load(std::memory_order_relaxed) != 0; }

uint32_t traceOpen() {
    TraceState& s = ts();
    std::lock_guard lk(s.m);
    if (s.sequence.load() == 0) {
        static const char header[] =
            " Sequence | sssss.mmmuuu | Thr. |     Reply = KoCall(...) \r\n"
            "==========|==============|======|===================================================\r\n"
            "          |              |      |             \r\n";
        // Each of the three goes out as a line of its own.
        const char* p = header;
        while (*p) {
            const char* e = std::strstr(p, "\r\n") + 2;
            emit(s, p, std::size_t(e - p));
            p = e;
        }
    }
    uint32_t seq = s.sequence.fetch_add(1) + 1;
    char when[16];
    nowText(when);
    char line[kLineBuffer];
    int n = std::snprintf(line, sizeof line, "\r\n%06u      %s   %04X\r\n", seq, when,
                          miru::platform::currentThreadId());
    emit(s, line, std::size_t(n));
    return seq;
}

void traceClose(uint32_t seq, int32_t result, const char* fmt, ...) {
    char when[16];
    nowText(when);
    char line[kLineBuffer];
    int n = std::snprintf(line, sizeof line, "   %06u   %s   %04X   x%08X = ", seq, when,
                          miru::platform::currentThreadId(), static_cast<uint32_t>(result));
    std::size_t len = std::size_t(n);
    va_list ap;
    va_start(ap, fmt);
    int m = std::vsnprintf(line + len, sizeof line - len, fmt, ap);
    va_end(ap);
    if (m > 0) len = std::min(len + std::size_t(m), sizeof line - 1);
    len = finishLine(line, len);
    TraceState& s = ts();
    std::lock_guard lk(s.m);
    emit(s, line, len);
}

}  // namespace ko::frame

extern "C" void KoSetTrace(int32_t mode, const char* destination) {
    ko::frame::TraceState& s = ko::frame::ts();
    std::lock_guard lk(s.m);
    if (destination && destination[0]) {
        s.destination.assign(destination, strnlen(destination, ko::frame::kMaxDestination));
    } else {
        s.destination = "F";
    }
    s.sequence.store(0);
    s.mode.store(mode);
}
