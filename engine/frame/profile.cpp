// Key-value profile files: append, read by key prefix, banner, CheckKey.
#include "frame/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <miru/platform/errors.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "frame/codes.h"
#include "frame/engine.h"
#include "frame/files.h"
#include "frame/trace.h"
#include "kokit.h"

namespace ko::frame {
namespace {

constexpr std::size_t kLineMax = KO_PROFILE_LINE_MAX;  // with its line end
constexpr const char kCheckKey[] = "CheckKey";
constexpr const char kBanner[] =
    "*************************************************\r\n"
    "*                                               *\r\n"
    "*      This file is generated automatically     *\r\n"
    "*                                               *\r\n"
    "*           PLEASE, DO NOT MODIFY IT            *\r\n"
    "*                                               *\r\n"
    "*************************************************\r\n";

constexpr std::array<uint16_t, 256> buildCrcTable() {
    std::array<uint16_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i << 8;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
        t[i] = uint16_t(crc);
    }
    return t;
}
constexpr std::array<uint16_t, 256> kCrcTable = buildCrcTable();

int32_t lastError() { return miru::platform::resultFromErrno(errno); }

// Reads a profile text line by line through a fixed buffer, so that memory
// stays bounded whatever the file. A line longer than kLineMax bytes is handed
// out in pieces of at most kLineMax bytes: the first piece starts the line and
// is what key lookups see (the line is cut there), the rest only count for the
// integrity value, so one over-long line neither stops the reading nor changes
// what the CheckKey covers. A NUL byte means the text is not a profile file (30).
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // The next piece (a whole line with its LF, the last line possibly without
    // it, or a piece of an over-long line); false at the end or on an error,
    // which error() then tells.
    bool next(std::string_view& piece) {
        for (;;) {
            const char* lf = static_cast<const char*>(std::memchr(buf_.data() + start_, '\n', end_ - start_));
            if (lf) {
                std::size_t len = std::size_t(lf - (buf_.data() + start_)) + 1;
                if (len <= kLineMax) return take(len, piece);
            }
            if (end_ - start_ >= kLineMax && (lf || end_ - start_ > kLineMax)) return take(kLineMax, piece);
            if (eof_) {
                if (end_ == start_) return false;
                return take(end_ - start_, piece);
            }
            if (start_ > 0) {
                std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
                end_ -= start_;
                start_ = 0;
            }
            ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(lastError());
            }
            if (n == 0) eof_ = true;
            end_ += std::size_t(n);
        }
    }
    // Whether the piece last handed out begins a line.
    bool startsLine() const { return pieceStartsLine_; }
    int32_t error() const { return error_; }
    bool endsWithLf() const { return lastEndedLf_; }

private:
    bool take(std::size_t len, std::string_view& piece) {
        piece = std::string_view(buf_.data() + start_, len);
        if (piece.find('\0') != std::string_view::npos) return fail(kFileFormatError);
        start_ += len;
        pieceStartsLine_ = lastEndedLf_;
        lastEndedLf_ = piece.back() == '\n';
        return true;
    }
    bool fail(int32_t r) {
        error_ = r;
        return false;
    }

    int fd_;
    std::array<char, 4096> buf_{};
    std::size_t start_ = 0, end_ = 0;
    bool eof_ = false;
    bool lastEndedLf_ = true;
    bool pieceStartsLine_ = true;
    int32_t error_ = kOk;
};

std::string_view skipLeadingSpaces(std::string_view line) {
    std::size_t k = line.find_first_not_of(' ');
    return k == std::string_view::npos ? std::string_view{} : line.substr(k);
}

// The value of a line that begins (after its leading spaces) with the key: after
// the key and every following space, tab or "=", up to CR, LF or the end.
bool matchKey(std::string_view line, std::string_view key, std::string_view& value) {
    std::string_view rest = skipLeadingSpaces(line);
    if (rest.substr(0, key.size()) != key) return false;
    rest.remove_prefix(key.size());
    std::size_t v = rest.find_first_not_of(" \t=");
    rest = v == std::string_view::npos ? std::string_view{} : rest.substr(v);
    std::size_t e = rest.find_first_of("\r\n");
    value = e == std::string_view::npos ? rest : rest.substr(0, e);
    return true;
}

bool validKey(const char* key) {
    return key && key[0] && std::strpbrk(key, "\r\n") == nullptr;
}

int32_t openForReading(const char* path, EngineFile& file, int& fd) {
    if (!path || !path[0]) return kParameterError;
    int raw = -1;
    if (int32_t r = file.openRaw(path, O_RDONLY | O_NOCTTY | O_NONBLOCK, &raw); r != kOk) return r;
    struct stat st{};
    if (fstat(raw, &st) != 0) return lastError();
    if (S_ISDIR(st.st_mode)) return kIsDirectory;
    if (!S_ISREG(st.st_mode)) return kFileFormatError;
    fd = raw;
    return kOk;
}

// Appends text in one write; a short write is taken back so that no half line remains.
int32_t appendText(const char* path, const char* text, std::size_t len) {
    if (!path || !path[0]) return kParameterError;
    EngineFile file;
    int raw = -1;
    if (int32_t r = file.openRaw(path, O_WRONLY | O_CREAT | O_APPEND | O_NOCTTY, &raw); r != kOk) return r;
    struct stat st{};
    if (fstat(raw, &st) != 0) return lastError();
    if (!S_ISREG(st.st_mode)) return kAccessDenied;
    ssize_t n;
    do {
        n = ::write(raw, text, len);
    } while (n < 0 && errno == EINTR);
    if (n == ssize_t(len)) return kOk;
    int32_t r = n < 0 ? lastError() : kDiskFull;
    if (r != kDiskFull && r != kDiskPhysicalError) r = kDiskFull;
    if (ftruncate(raw, st.st_size) != 0) {
        // Nothing more can be done; the caller learns that the write failed.
    }
    return r;
}

int32_t appendLine(const char* path, const char* key, const char* value) {
    if (!validKey(key) || !value || std::strpbrk(value, "\r\n")) return kParameterError;
    char line[KO_PROFILE_VALUE_SIZE];
    int n = std::snprintf(line, sizeof line, "%s = %s\r\n", key, value);
    // A line that does not fit is refused whole rather than cut.
    if (n < 0 || std::size_t(n) > kLineMax) return kParameterError;
    return appendText(path, line, std::size_t(n));
}

}  // namespace

uint16_t crc16Xmodem(const void* data, std::size_t size, uint16_t crc) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) crc = uint16_t((crc << 8) ^ kCrcTable[((crc >> 8) ^ p[i]) & 0xFF]);
    return crc;
}

bool parseProfileNumber(const char* text, int32_t* value) {
    const char* p = text;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
        uint64_t v = 0;
        int digits = 0;
        for (;; ++p, ++digits) {
            int d;
            if (*p >= '0' && *p <= '9') d = *p - '0';
            else if (*p >= 'a' && *p <= 'f') d = *p - 'a' + 10;
            else if (*p >= 'A' && *p <= 'F') d = *p - 'A' + 10;
            else break;
            v = v * 16 + uint64_t(d);
            if (v > UINT32_MAX) return false;
        }
        if (digits == 0) return false;
        *value = int32_t(uint32_t(v));
        return true;
    }
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    if (*p < '0' || *p > '9') return false;
    uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + uint64_t(*p - '0');
        if (v > UINT32_MAX) return false;
    }
    if (negative && v > uint64_t(INT32_MAX) + 1) return false;
    // Unsigned values written with "%u" come back as their 32-bit pattern.
    *value = negative ? int32_t(-int64_t(v)) : int32_t(uint32_t(v));
    return true;
}

std::string_view profileBanner() { return {kBanner, sizeof kBanner - 1}; }

bool profileMatchKey(std::string_view line, std::string_view key, std::string_view& value) {
    return matchKey(line, key, value);
}

int32_t profileGetFd(int fd, const char* key, char* value) {
    if (!validKey(key) || !value) return kParameterError;
    LineReader reader(fd);
    std::string_view line, found;
    while (reader.next(line)) {
        if (reader.startsLine() && matchKey(line, key, found)) {
            std::size_t n = std::min<std::size_t>(found.size(), KO_PROFILE_VALUE_SIZE - 1);
            std::memcpy(value, found.data(), n);
            value[n] = '\0';
            return kOk;
        }
    }
    return reader.error() != kOk ? reader.error() : kProfileNotFound;
}

int32_t profileGetIntFd(int fd, const char* key, int32_t* value) {
    if (!value) return kParameterError;
    char text[KO_PROFILE_VALUE_SIZE];
    if (int32_t r = profileGetFd(fd, key, text); r != kOk) return r;
    return parseProfileNumber(text, value) ? kOk : kFileFormatError;
}

int32_t profileVerifyFd(int fd) {
    LineReader reader(fd);
    std::string_view line, found;
    uint16_t crc = 0;
    while (reader.next(line)) {
        std::string_view rest = skipLeadingSpaces(line);
        if (reader.startsLine() && rest.substr(0, 8) == kCheckKey) {
            crc = crc16Xmodem(line.data(), line.size() - rest.size(), crc);
            matchKey(line, kCheckKey, found);
            char text[KO_PROFILE_VALUE_SIZE];
            std::memcpy(text, found.data(), found.size());
            text[found.size()] = '\0';
            int32_t stored;
            if (!parseProfileNumber(text, &stored)) return kProfileNotFound;
            return checkMatches(uint32_t(stored), crc) ? kOk : kProfileNotFound;
        }
        crc = crc16Xmodem(line.data(), line.size(), crc);
    }
    return reader.error() != kOk ? reader.error() : kProfileNotFound;
}

int32_t profileAppend(const char* path, const char* key, const char* value) {
    return appendLine(path, key, value);
}

int32_t profileAppendInt(const char* path, const char* key, int32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    return appendLine(path, key, text);
}

int32_t profileAppendHex(const char* path, const char* key, uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return appendLine(path, key, text);
}

int32_t profileGet(const char* path, const char* key, char* value) {
    if (!validKey(key) || !value) return kParameterError;
    EngineFile file;
    int fd = -1;
    if (int32_t r = openForReading(path, file, fd); r != kOk) return r;
    return profileGetFd(fd, key, value);
}

int32_t profileGetInt(const char* path, const char* key, int32_t* value) {
    if (!validKey(key) || !value) return kParameterError;
    EngineFile file;
    int fd = -1;
    if (int32_t r = openForReading(path, file, fd); r != kOk) return r;
    return profileGetIntFd(fd, key, value);
}

int32_t profileVerify(const char* path) {
    EngineFile file;
    int fd = -1;
    if (int32_t r = openForReading(path, file, fd); r != kOk) return r;
    return profileVerifyFd(fd);
}

int32_t profileSign(const char* path) {
    EngineFile file;
    int fd = -1;
    if (int32_t r = openForReading(path, file, fd); r != kOk) return r;
    LineReader reader(fd);
    std::string_view line;
    uint16_t crc = 0;
    bool any = false;
    while (reader.next(line)) {
        crc = crc16Xmodem(line.data(), line.size(), crc);
        any = true;
    }
    if (reader.error() != kOk) return reader.error();
    file.close();
    char text[64];
    std::size_t n = 0;
    // A last line without its end would swallow the CheckKey line; it is ended first.
    if (any && !reader.endsWithLf()) {
        std::memcpy(text, "\r\n", 2);
        crc = crc16Xmodem(text, 2, crc);
        n = 2;
    }
    n += std::size_t(std::snprintf(text + n, sizeof text - n, "%s = %u\r\n", kCheckKey, scrambleCheck(crc)));
    return appendText(path, text, n);
}

int32_t profileAddBanner(const char* path) {
    if (!path || !path[0]) return kParameterError;
    // The new text is written beside the file and renamed over it, so that a
    // failure half-way never leaves the old content cut off.
    std::string target = path;
    struct stat st{};
    bool exists = ::lstat(path, &st) == 0;
    if (exists && S_ISLNK(st.st_mode)) {
        char* real = ::realpath(path, nullptr);
        if (!real) return lastError();
        target = real;
        std::free(real);
        exists = ::stat(target.c_str(), &st) == 0;
    }
    if (!exists && errno != ENOENT) return lastError();
    if (exists && S_ISDIR(st.st_mode)) return kIsDirectory;
    if (exists && !S_ISREG(st.st_mode)) return kAccessDenied;

    // The operation takes one slot of the file table, for the new text, so that
    // it works while a single slot is free; the old text is read through a
    // descriptor of this call's own that never outlives it.
    int in = -1;
    if (exists) {
        in = ::open(target.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (in < 0) return lastError();
    }
    struct CloseOnExit {
        int& fd;
        ~CloseOnExit() {
            if (fd >= 0) ::close(fd);
        }
    } closeSource{in};
    if (in >= 0) {
        struct stat now{};
        if (fstat(in, &now) != 0) return lastError();
        if (!S_ISREG(now.st_mode)) return kFileFormatError;
    }
    // The slot is taken before the temporary file is created, so a full table
    // leaves nothing behind; O_EXCL|O_NOFOLLOW keeps a planted name from being used.
    EngineFile sink;
    std::string temp;
    int out = -1;
    static std::atomic<uint32_t> serial{0};
    for (int attempt = 0;; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".~ko%X.%X", unsigned(::getpid()), unsigned(serial.fetch_add(1)));
        temp = target + suffix;
        int32_t r = sink.openRaw(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, &out);
        if (r == kOk) break;
        if (r != kFileExists || attempt >= 100) return r;
    }
    // A new file keeps the mode it was created with (0666 under the umask,
    // applied by the kernel: reading the umask would mean setting it, for
    // every thread at once); a replaced one keeps its own.
    int32_t r = kOk;
    auto put = [&](const char* p, std::size_t n) {
        while (n > 0 && r == kOk) {
            ssize_t w = ::write(out, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                r = w < 0 ? lastError() : kDiskFull;
                break;
            }
            p += w;
            n -= std::size_t(w);
        }
    };
    put(kBanner, sizeof kBanner - 1);
    if (in >= 0) {
        char buf[16384];
        for (;;) {
            ssize_t n = ::read(in, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                r = lastError();
                break;
            }
            if (n == 0) break;
            put(buf, std::size_t(n));
            if (r != kOk) break;
        }
    }
    if (r == kOk && ((exists && ::fchmod(out, st.st_mode & 07777) != 0) || ::fsync(out) != 0)) r = lastError();
    sink.close();
    if (r == kOk && ::rename(temp.c_str(), target.c_str()) != 0) r = lastError();
    if (r != kOk) ::unlink(temp.c_str());
    return r;
}

}  // namespace ko::frame

using namespace ko;

// The profile operations use the engine file table, which exists while the
// engine runs: the traced-call frame's gate covers that.

extern "C" int32_t KoProfileAppend(const char* path, const char* key, const char* value) {
    return frame::tracedCall([&] { return frame::profileAppend(path, key, value); },
                             [&](uint32_t seq, int32_t r) {
                                 frame::traceClose(seq, r, "KoProfileAppend ( %s, %s, %s ) ", frame::traceText(path),
                                                   frame::traceText(key), frame::traceText(value));
                             });
}

extern "C" int32_t KoProfileAppendInt(const char* path, const char* key, int32_t value) {
    return frame::tracedCall([&] { return frame::profileAppendInt(path, key, value); },
                             [&](uint32_t seq, int32_t r) {
                                 frame::traceClose(seq, r, "KoProfileAppendInt ( %s, %s, %d ) ", frame::traceText(path),
                                                   frame::traceText(key), value);
                             });
}

extern "C" int32_t KoProfileAppendHex(const char* path, const char* key, uint32_t value) {
    return frame::tracedCall([&] { return frame::profileAppendHex(path, key, value); },
                             [&](uint32_t seq, int32_t r) {
                                 frame::traceClose(seq, r, "KoProfileAppendHex ( %s, %s, x%08X ) ",
                                                   frame::traceText(path), frame::traceText(key), value);
                             });
}

extern "C" int32_t KoProfileGet(const char* path, const char* key, char* value) {
    return frame::tracedCall([&] { return frame::profileGet(path, key, value); },
                             [&](uint32_t seq, int32_t r) {
                                 frame::traceClose(seq, r, "KoProfileGet ( %s, %s, *%s ) ", frame::traceText(path),
                                                   frame::traceText(key), r == kOk ? value : "");
                             });
}

extern "C" int32_t KoProfileGetInt(const char* path, const char* key, int32_t* value) {
    return frame::tracedCall([&] { return frame::profileGetInt(path, key, value); },
                             [&](uint32_t seq, int32_t r) {
                                 frame::traceClose(seq, r, "KoProfileGetInt ( %s, %s, *%d ) ", frame::traceText(path),
                                                   frame::traceText(key), r == kOk ? *value : 0);
                             });
}

extern "C" int32_t KoProfileAddBanner(const char* path) {
    return frame::tracedCall([&] { return frame::profileAddBanner(path); },
                             [&](uint32_t seq, int32_t r) {
                                 frame::traceClose(seq, r, "KoProfileAddBanner ( %s ) ", frame::traceText(path));
                             });
}

extern "C" int32_t KoProfileSign(const char* path) {
    return frame::tracedCall([&] { return frame::profileSign(path); },
                             [&](uint32_t seq, int32_t r) {
                                 frame::traceClose(seq, r, "KoProfileSign ( %s ) ", frame::traceText(path));
                             });
}

extern "C" int32_t KoProfileVerify(const char* path) {
    return frame::tracedCall([&] { return frame::profileVerify(path); },
                             [&](uint32_t seq, int32_t r) {
                                 frame::traceClose(seq, r, "KoProfileVerify ( %s ) ", frame::traceText(path));
                             });
}
