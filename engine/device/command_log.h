// The command log: per-drive rings of recent commands for the command-log
// window, the command monitor call-back, and the application's log files.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kokit.h"

namespace ko::device {

constexpr int kRingSize = 32;
constexpr int kMaxListRows = 9999;

// What the transport hands over after each command to a bus-table drive.
struct CommandTrace {
    int64_t start = 0;
    const uint8_t* cdb = nullptr;
    uint32_t cdbLength = 0;
    int32_t direction = 3;
    const void* data = nullptr;
    uint32_t length = 0;
    uint32_t timeoutSeconds = 0;
    int32_t result = 0;
    const uint8_t* sense = nullptr;  // at least 14 bytes
};

struct CommandRecord {
    int32_t sequence = 0;
    int64_t start = 0, end = 0;
    uint8_t cdb[12] = {};
    uint8_t cdbLength = 0;
    int32_t direction = 3;
    uint8_t data[32] = {};
    uint32_t length = 0;
    uint32_t timeoutSeconds = 0;
    int32_t result = 0;
    uint8_t sense[14] = {};
    bool filled = false;
};

// True when the drive at this bus-table index has its window open (and not
// paused) or a monitor registered; cheap, read without locks.
bool commandLogActive(int index);
void recordCommand(int index, const CommandTrace& trace);
// Ends every window thread (closing the transport).
void closeAllCommandLogs();
// Closes the log file of a drive handle that is being released.
void closeMonitorFor(int32_t handle);

// Texts of the window.
const char* commandName(uint8_t opcode);
void formatRow(const CommandRecord& record, int64_t frequency, KoCommandLogRow& row);
// Writes the Save As file; 0, or the file error of the engine (207 not created).
int32_t writeCommandLogFile(const char* path, const std::vector<KoCommandLogRow>& rows,
                            const char* user, const char* when);
// One line of the application's log file.
std::string commandLogFileLine(int32_t result, double startSeconds, double endSeconds,
                               const uint8_t* cdb, int32_t cdbLength, int32_t direction,
                               const void* data, int32_t length, int32_t timeoutSeconds);
extern const char* const kCommandLogFileHeader;

}  // namespace ko::device
