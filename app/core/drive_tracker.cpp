/*
 * Keeps one row of disc facts per drive and decides, against a clock passed in, when a row is
 * polled or read and when the whole list is due for a new scan. Requests, busy marks and system
 * notices only change row state or a due time; the port is called from tick() alone, which turns
 * that state into reads and returns the rows to redraw. Re-scans take a separate path: they are
 * scheduled here, then collected through takeRescan(), after which setDrives() starts the rows
 * afresh. The functions at the end pack selected names into a fixed-size field and match them to
 * rows again.
 */
#include "app/core/drive_tracker.h"

#include <algorithm>
#include <cstring>

#include "app/core/strings.h"
#include "miru/platform/clock.h"

namespace miru::core {

int64_t SteadyClock::nowMs() const { return platform::counter() / 1'000'000; }

DriveTracker::DriveTracker(const Clock& clock, DrivePort& port) : clock_(clock), port_(port) {}

void DriveTracker::setTracking(bool privateTracking, int32_t trackingIntervalMs) {
    privateTracking_ = privateTracking;
    interval_ = privateTracking && trackingIntervalMs > 0 ? trackingIntervalMs : 1000;
}

void DriveTracker::setDrives(const std::vector<std::string>& letters) {
    rows_.clear();
    for (const std::string& l : letters) rows_.push_back(Row{l, DiscFacts{}, kRefreshFull, false});
    // With no last tick the next tick() runs at once instead of waiting out the interval. A
    // re-scan already scheduled stays scheduled.
    lastTick_.reset();
    scanText_.clear();
}

void DriveTracker::setBusy(std::size_t i, bool busy) {
    if (i >= rows_.size()) return;
    rows_[i].busy = busy;
    // An action's end leaves the disc changed behind the list's back.
    if (!busy) rows_[i].request = kRefreshFull;
}

bool DriveTracker::anyBusy() const {
    return std::any_of(rows_.begin(), rows_.end(), [](const Row& r) { return r.busy; });
}

void DriveTracker::requestAll(int level) {
    for (std::size_t i = 0; i < rows_.size(); ++i) requestRefresh(i, level);
}

void DriveTracker::requestRefresh(std::size_t i, int level) {
    // A request for a busy row is dropped, not queued; nothing is lost, since setBusy(false) asks
    // for a full read.
    if (i >= rows_.size() || rows_[i].busy) return;
    // A weaker request never lowers a waiting one: with 2 pending, a new 1 leaves 2.
    rows_[i].request = std::max(rows_[i].request, std::clamp(level, kRefreshNone, kRefreshFull));
}

std::vector<std::size_t> DriveTracker::tick() {
    std::vector<std::size_t> changed;
    const int64_t now = clock_.nowMs();
    if (lastTick_ && now - *lastTick_ < interval_) return changed;
    lastTick_ = now;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        Row& r = rows_[i];
        if (r.busy) {
            // The row is reported once, on entering the busy state, and its old disc facts are
            // wiped then.
            if (r.facts.state != DiscState::Busy) {
                r.facts = DiscFacts{};
                r.facts.state = DiscState::Busy;
                changed.push_back(i);
            }
            continue;
        }
        if (r.request == kRefreshNone) {
            const PollResult p = port_.poll(i);
            if (p == PollResult::Same) continue;
            if (p != PollResult::Changed) {
                const DiscState s = p == PollResult::NoDisc ? DiscState::NoDisc : DiscState::NotReady;
                if (r.facts.state == s) continue;
            }
            // A changed medium, or a status that differs from the row's: the
            // disc is read in full so no facts of an earlier disc survive.
            r.request = kRefreshFull;
        }
        const int level = r.request;
        // Cleared before the read, so a finished read leaves no request; the pending and not-ready
        // cases below put one back.
        r.request = kRefreshNone;
        DiscFacts f = port_.read(i, level);
        if (f.state == DiscState::Pending) {
            // A slow drive answers later; the row keeps what it shows.
            r.request = level;
            continue;
        }
        // A drive that is not ready yet (spinning up) is asked again next tick.
        if (f.state == DiscState::NotReady) r.request = kRefreshFull;
        // Compared before the move below empties f. Other facts are stored even when they differ,
        // but do not report the row.
        const bool differs = f.state != r.facts.state || contentCell(f, {}) != contentCell(r.facts, {}) ||
                             f.freeSectors != r.facts.freeSectors;
        r.facts = std::move(f);
        if (differs) changed.push_back(i);
    }
    return changed;
}

std::optional<std::size_t> DriveTracker::find(const std::string& letter) const {
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].letter == letter) return i;
    return std::nullopt;
}

void DriveTracker::scheduleRescan(int64_t delayMs) {
    const int64_t at = clock_.nowMs() + delayMs;
    // The earliest time wins, so a stream of notices cannot keep pushing the re-scan back.
    if (!rescanAt_ || at < *rescanAt_) rescanAt_ = at;
}

std::string DriveTracker::deviceChange(const DeviceChange& c) {
    scanText_ = strings().text(c.arrival ? 162 : 163) + " " + c.letter;
    if ((c.arrival && c.optical) || (!c.arrival && find(c.letter))) scheduleRescan(kRescanDelayMs);
    return scanText_;
}

std::string DriveTracker::deviceListChanged(const std::vector<DeviceChange>& changes) {
    for (const DeviceChange& c : changes) deviceChange(c);
    if (changes.empty()) scanText_ = strings().text(96);
    scheduleRescan(kRescanDelayMs);
    return scanText_;
}

void DriveTracker::mediaChange(const std::string& letter) {
    // With private tracking the notice is dropped, and the poll in tick() has to find the change.
    if (privateTracking_) return;
    if (const auto i = find(letter)) requestRefresh(*i, kRefreshFull);
}

void DriveTracker::userRescan() {
    scanText_ = strings().text(96);
    scheduleRescan(kUserRescanDelayMs);
}

bool DriveTracker::takeRescan() {
    // The due time is kept while a drive is busy, so an overdue re-scan is taken at the first call
    // after the last one ends.
    if (!rescanAt_ || anyBusy() || clock_.nowMs() < *rescanAt_) return false;
    rescanAt_.reset();
    return true;
}

int64_t DriveTracker::msUntilDue() const {
    const int64_t now = clock_.nowMs();
    int64_t due = lastTick_ ? std::max<int64_t>(0, *lastTick_ + interval_ - now) : 0;
    // A re-scan held back by a busy drive is left out; once overdue it would give 0 every time and
    // keep the timer firing.
    if (rescanAt_ && !anyBusy()) due = std::min(due, std::max<int64_t>(0, *rescanAt_ - now));
    return due;
}

std::string encodeDriveSelection(const std::vector<std::string>& names, std::size_t field) {
    std::string out;
    for (const std::string& n : names) {
        // A name with a space could not be told apart when read back; a name
        // that does not fit whole is left out rather than cut.
        if (n.empty() || n.find(' ') != std::string::npos) continue;
        // One byte stays free for a closing zero. With 64 bytes, fifteen names like "sr0" take 60;
        // a sixteenth would need 64, above 63, and ends the loop.
        if (out.size() + n.size() + 1 > field - 1) break;
        out += n + " ";
    }
    return out;
}

std::vector<std::string> decodeDriveSelection(const char* field, std::size_t size) {
    // Bounded by size, so a field filled to its last byte without a zero is not read past its end.
    const std::size_t len = strnlen(field, size);
    std::vector<std::string> out;
    std::string cur;
    for (std::size_t i = 0; i < len; ++i) {
        if (field[i] == ' ') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += field[i];
        }
    }
    // A last name with no space after it was cut when stored: never matched.
    return out;
}

std::vector<std::size_t> restoreSelection(const std::vector<std::string>& rowNames, const std::vector<std::string>& selected) {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < rowNames.size(); ++i)
        if (std::find(selected.begin(), selected.end(), rowNames[i]) != selected.end()) rows.push_back(i);
    // No match falls back to the first row; only an empty list gives an empty selection.
    if (rows.empty() && !rowNames.empty()) rows.push_back(0);
    return rows;
}

}  // namespace miru::core
