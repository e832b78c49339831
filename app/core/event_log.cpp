/*
 * Keeps log records back to back in one fixed byte buffer and converts that buffer to and from a
 * zlib-compressed file. Bytes below used_ are whole records and a two-byte end mark follows them,
 * so whatever changes used_ calls terminate() afterwards. append() drops old records from the
 * front when space runs out; loadBytes() replaces the whole buffer and lets walk() work out used_
 * from the content. Numbers are stored in the host's byte order.
 */
#include "app/core/event_log.h"

#include <zlib.h>

#include <cstring>

#include "app/core/strings.h"
#include "miru/platform/files.h"

namespace miru::core {

namespace {
constexpr std::size_t kHeader = 6;  // identifier and time
constexpr std::size_t kArgLimit = 4096;

// memcpy is used because records have no alignment: texts of any length can put the next one at
// any offset.
void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint16_t get16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
uint32_t get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Length of the record at `at`, or 0 when it is not a whole record inside `end`.
std::size_t recordLength(const uint8_t* base, std::size_t at, std::size_t end) {
    if (at + kHeader > end) return 0;
    std::size_t p = at + kHeader;
    // Four NUL-terminated texts follow the header, so the shortest record is 6 + 4 = 10 bytes. The
    // search never reads at or past end.
    for (int i = 0; i < 4; ++i) {
        const void* nul = std::memchr(base + p, 0, end - p);
        if (!nul) return 0;
        p = std::size_t(static_cast<const uint8_t*>(nul) - base) + 1;
    }
    return p - at;
}
}  // namespace

Severity severityOf(uint16_t id) {
    if (id <= 1800) return Severity::Info;
    if (id <= 1900) return Severity::Warning;
    return Severity::Error;
}

EventLog::EventLog() : buffer_(kLogBufferSize, 0) { terminate(); }

void EventLog::terminate() { put16(&buffer_[used_], kLogEnd); }

void EventLog::clear() {
    used_ = 0;
    terminate();
}

std::size_t EventLog::append(uint16_t id, const std::vector<std::string>& args, uint32_t time) {
    if (id == 0 || id == kLogEnd) return 0;  // these would end every walk here
    std::array<std::string, 4> a;
    for (std::size_t i = 0; i < 4 && i < args.size(); ++i) {
        // Text is cut at its first NUL, since an embedded one would end the argument early and
        // shift those after it. Without one, find() gives npos and min() picks the limit.
        a[i] = args[i].substr(0, std::min(args[i].find('\0'), kArgLimit));
    }
    std::size_t size = kHeader;
    for (const auto& s : a) size += s.size() + 1;

    std::size_t dropped = 0;
    if (used_ + size + 3 > kLogBufferSize) {
        std::size_t cut = 0;
        // Cuts whole records only, until at least 25000 bytes are gone and the new one fits. The
        // largest record takes 6 + 4 * 4097 = 16394 bytes, so one pass is enough.
        while (cut < used_ && (cut < kLogDropAtLeast || used_ - cut + size + 3 > kLogBufferSize)) {
            const std::size_t n = recordLength(buffer_.data(), cut, used_);
            if (n == 0) {
                // An unreadable record hides where the next one starts, so everything is
                // discarded.
                cut = used_;
                break;
            }
            cut += n;
            ++dropped;
        }
        std::memmove(buffer_.data(), buffer_.data() + cut, used_ - cut);
        used_ -= cut;
    }
    uint8_t* p = &buffer_[used_];
    put16(p, id);
    put32(p + 2, time ? time : uint32_t(std::time(nullptr)));
    p += kHeader;
    for (const auto& s : a) {
        std::memcpy(p, s.data(), s.size());
        p[s.size()] = 0;
        p += s.size() + 1;
    }
    used_ += size;
    terminate();
    return dropped;
}

std::size_t EventLog::walk() const {
    std::size_t at = 0;
    while (at + 2 <= kLogBufferSize) {
        const uint16_t id = get16(&buffer_[at]);
        if (id == kLogEnd || id == 0) break;
        // The limit leaves two bytes for the end mark that terminate() writes at used_.
        const std::size_t n = recordLength(buffer_.data(), at, kLogBufferSize - 2);
        if (n == 0) break;
        at += n;
    }
    return at;
}

std::vector<LogRecord> EventLog::records() const {
    std::vector<LogRecord> out;
    std::size_t at = 0;
    while (at < used_) {
        const std::size_t n = recordLength(buffer_.data(), at, used_);
        if (n == 0) break;
        LogRecord r;
        r.id = get16(&buffer_[at]);
        r.time = get32(&buffer_[at + 2]);
        const char* s = reinterpret_cast<const char*>(&buffer_[at + kHeader]);
        for (auto& arg : r.args) {
            // Reads up to the NUL, which recordLength() has already found inside used_.
            arg = s;
            s += arg.size() + 1;
        }
        out.push_back(std::move(r));
        at += n;
    }
    return out;
}

bool EventLog::loadBytes(const std::string& compressed) {
    // Clearing first means that a failure below leaves an empty log.
    clear();
    if (compressed.empty() || compressed.size() > kLogReadLimit) return false;
    std::vector<uint8_t> out(kLogBufferSize, 0);
    uLongf length = kLogBufferSize;
    if (uncompress(out.data(), &length, reinterpret_cast<const Bytef*>(compressed.data()), uLong(compressed.size())) != Z_OK)
        return false;
    std::fill(out.begin() + long(length), out.end(), 0);
    buffer_ = std::move(out);
    used_ = walk();
    terminate();
    return true;
}

bool EventLog::load(const std::string& path) {
    auto data = platform::readWholeFile(path, kLogReadLimit);
    if (!data) {
        clear();
        return false;
    }
    return loadBytes(*data);
}

std::string EventLog::compressed() const {
    // The end mark is included, so even an empty log yields a non-empty stream and save() can take
    // an empty string as failure.
    const uLong source = uLong(used_ + 2);
    std::string out(compressBound(source), '\0');
    uLongf length = uLongf(out.size());
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &length, buffer_.data(), source, 9) != Z_OK) return {};
    out.resize(length);
    return out;
}

bool EventLog::save(const std::string& path) const {
    const std::string bytes = compressed();
    return !bytes.empty() && platform::writeFileAtomic(path, bytes, 0600);
}

std::string EventLog::messageText(const LogRecord& r) {
    std::vector<TextArg> args(r.args.begin(), r.args.end());
    return strings().format(r.id, args);
}

std::string EventLog::eventText(const LogRecord& r) {
    const std::time_t t = r.time;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    // tm_year counts from 1900 and tm_mon from 0. Id 42 prints as 0042.
    std::snprintf(buf, sizeof buf, "%04d   %04d-%02d-%02d  %02d:%02d:%02d", int(r.id), tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

}  // namespace miru::core
