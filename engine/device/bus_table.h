// The drive bus table: the names the last scan gave the drives and how each is reached.
#pragma once
#include <cstdint>

namespace ko::device {

constexpr int kBusEntries = 24;  // the entry after the last drive stays all zero
constexpr int kMaxDrives = 23;

struct BusEntry {
    char name[8] = {};  // "h1t0" or "E:"; empty for an unused entry
    uint8_t bus = 0, target = 0, lun = 0;
    char busType = 0;        // 's', 'a', 'u', 'f', 'x' from the device service; else 0
    uint32_t alignMask = 0;  // pass-through only
    int commandFd = -1;      // pass-through: the device opened for commands
    int controlFd = -1;      // pass-through: the device opened for address requests
    char device[24] = {};    // pass-through and ASPI: the device node
};

// Callers hold the table lock ("Ko pdp Mutex").
BusEntry& busEntry(int index);
int busEntryCount();                  // entries before the first empty one
int findBusEntry(const char* name);   // index, or -1
void resetBusEntry(BusEntry& entry);  // zeroes the entry (handles must be closed first)

// The table lock ("Ko pdp Mutex") and the command-log lock ("Ko clo Mutex").
bool lockTable(uint32_t timeoutMs = 10000);
void unlockTable();
bool lockLog(uint32_t timeoutMs = 1000);
void unlockLog();

class TableLock {
  public:
    explicit TableLock(uint32_t timeoutMs = 10000) : held_(lockTable(timeoutMs)) {}
    ~TableLock() { release(); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
    bool held() const { return held_; }
    void release() {
        if (held_) unlockTable();
        held_ = false;
    }
    bool retake(uint32_t timeoutMs = 10000) {
        if (!held_) held_ = lockTable(timeoutMs);
        return held_;
    }

  private:
    bool held_;
};

}  // namespace ko::device
