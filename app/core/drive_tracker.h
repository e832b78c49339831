// Which drive rows need reading, and when the drive list is scanned again.
// Drive work is slow and may hang on a sick drive, so the tracker only decides;
// the port it calls does the drive work, on whatever thread owns the tracker
// (the window keeps it on a worker, never on its own thread).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/drive_cells.h"

namespace miru::core {

class Clock {
public:
    virtual ~Clock() = default;
    virtual int64_t nowMs() const = 0;
};

// The monotonic clock of the process.
class SteadyClock : public Clock {
public:
    int64_t nowMs() const override;
};

// The answer of a cheap poll: TEST UNIT READY and GET EVENT STATUS
// NOTIFICATION sent as plain commands. Asking the engine for its ready status
// instead would repeat the ready test after a unit attention and keep the
// facts of a disc that was swapped between two polls.
enum class PollResult { Same, Changed, NotReady, NoDisc };

class DrivePort {
public:
    virtual ~DrivePort() = default;
    virtual PollResult poll(std::size_t index) = 0;
    // level 1 reads what the engine knows; level 2 has it read the disc anew.
    virtual DiscFacts read(std::size_t index, int level) = 0;
};

// Refresh requests of a row: 0 none, 1 refresh, 2 full refresh.
constexpr int kRefreshNone = 0, kRefreshNormal = 1, kRefreshFull = 2;
constexpr int64_t kRescanDelayMs = 500;
constexpr int64_t kUserRescanDelayMs = 100;

struct DeviceChange {
    bool arrival = true;
    std::string letter;   // the volume's drive letter text or bus name
    bool optical = false;  // an arriving drive is a CD/DVD drive
};

class DriveTracker {
public:
    DriveTracker(const Clock& clock, DrivePort& port);

    // The timer interval: trackingInterval with private tracking, else 1000 ms.
    void setTracking(bool privateTracking, int32_t trackingIntervalMs);
    int64_t intervalMs() const { return interval_; }
    bool privateTracking() const { return privateTracking_; }

    // A new drive list (after a scan): every row is read in full at the next tick.
    void setDrives(const std::vector<std::string>& letters);
    std::size_t count() const { return rows_.size(); }
    const DiscFacts& facts(std::size_t i) const { return rows_.at(i).facts; }
    int request(std::size_t i) const { return rows_.at(i).request; }

    // Busy marks: a busy drive belongs to its action; nothing here touches it.
    void setBusy(std::size_t i, bool busy);
    bool busy(std::size_t i) const { return rows_.at(i).busy; }
    bool anyBusy() const;

    // F5 (and Ctrl+F5 for full): every drive that is not busy.
    void requestAll(int level);
    void requestRefresh(std::size_t i, int level);

    // Reads the rows that need it when the interval has passed since the last
    // tick; returns the rows whose facts changed. Rows without a request are
    // polled; a changed medium gives request 2 and is read at once.
    std::vector<std::size_t> tick();

    // Volume arrival or removal: the scan text to show, and a re-scan requested
    // when it concerns an optical drive or a listed one.
    std::string deviceChange(const DeviceChange& change);
    // The device service's list changed: drives came or went (the changes
    // found, possibly none when a drive left and came back between two
    // looks). Always a re-scan, waiting for busy drives like any other.
    std::string deviceListChanged(const std::vector<DeviceChange>& changes);
    // A media change notice from the system for a listed drive.
    void mediaChange(const std::string& letter);
    // Re-Scan from the menu. A scan releases every drive handle, a running
    // action's too, so it waits for busy drives like a device change does.
    void userRescan();

    // A requested re-scan whose time has come and that no busy drive holds
    // back; taking it clears the request.
    bool takeRescan();
    bool rescanPending() const { return rescanAt_.has_value(); }
    // The status bar's second part while a re-scan waits for busy drives.
    std::string pendingText() const { return rescanAt_ && anyBusy() ? "..." : std::string(); }
    const std::string& scanText() const { return scanText_; }
    // Time until the tracker next has work (a tick or a re-scan), for the timer.
    int64_t msUntilDue() const;

private:
    struct Row {
        std::string letter;
        DiscFacts facts;
        int request = kRefreshFull;
        bool busy = false;
    };
    std::optional<std::size_t> find(const std::string& letter) const;
    void scheduleRescan(int64_t delayMs);

    const Clock& clock_;
    DrivePort& port_;
    std::vector<Row> rows_;
    bool privateTracking_ = false;
    int64_t interval_ = 1000;
    std::optional<int64_t> lastTick_;
    std::optional<int64_t> rescanAt_;
    std::string scanText_;
};

// driveSelection: the selected drives' names, each followed by one space, in
// a 64-byte field. Only whole names are stored; reading matches whole names.
std::string encodeDriveSelection(const std::vector<std::string>& names, std::size_t field = 64);
std::vector<std::string> decodeDriveSelection(const char* field, std::size_t size);
// Rows to select after a scan: those named in the selection, else the first.
std::vector<std::size_t> restoreSelection(const std::vector<std::string>& rowNames, const std::vector<std::string>& selected);

}  // namespace miru::core
