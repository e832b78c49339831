// The persistent event log: records packed back to back in one fixed buffer,
// the oldest dropped in bulk when it fills, stored deflated beside the settings.
#pragma once
#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace miru::core {

constexpr std::size_t kLogBufferSize = 100000;
constexpr std::size_t kLogReadLimit = 50000;   // stored (compressed) bytes read back at most
constexpr std::size_t kLogDropAtLeast = 25000;  // bytes freed at once when the buffer is full
constexpr uint16_t kLogEnd = 0xFFFF;

enum class Severity { Info, Warning, Error };
Severity severityOf(uint16_t id);

struct LogRecord {
    uint16_t id = 0;
    uint32_t time = 0;  // seconds since 1970 (UTC)
    std::array<std::string, 4> args;
};

class EventLog {
public:
    EventLog();
    // Appends a record with the current time; returns how many old records were
    // dropped to make room. Each argument is cut to 4096 bytes so that the newest
    // record always fits.
    std::size_t append(uint16_t id, const std::vector<std::string>& args = {}, uint32_t time = 0);
    void clear();
    std::vector<LogRecord> records() const;  // oldest first
    std::size_t usedBytes() const { return used_; }  // without the terminator
    const uint8_t* data() const { return buffer_.data(); }

    // The stored value: inflated into the buffer. A missing, oversized or
    // damaged value leaves an empty log (false).
    bool load(const std::string& path);
    bool loadBytes(const std::string& compressed);
    // Deflates (level 9) the used bytes and the terminator; false on a write failure.
    bool save(const std::string& path) const;
    std::string compressed() const;

    // The message of a record through the string table, and its event text
    // ("%04d   " and the local date and time).
    static std::string messageText(const LogRecord& r);
    static std::string eventText(const LogRecord& r);

private:
    // Where the well-formed records end; a walk stops at 0xFFFF, at 0 and at a
    // record that runs past the buffer.
    std::size_t walk() const;
    void terminate();
    std::vector<uint8_t> buffer_;
    std::size_t used_ = 0;
};

}  // namespace miru::core
