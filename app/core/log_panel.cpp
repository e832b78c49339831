/*
 * Turns event log records into panel rows and lays them out as text for the status line, the
 * clipboard, the saved file and printed pages. load rebuilds the rows and appended keeps them in
 * step with the log afterwards, both through logRow. savedLog reads the log itself rather than the
 * rows, so clearing or filtering the panel does not change its output. It shares savedLine with
 * copiedRows, which keeps both texts in one layout.
 */
#include "app/core/log_panel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/core/strings.h"
#include "miru/platform/files.h"

namespace miru::core {

namespace {

std::string lower(std::string s) {
    // The lambda takes an unsigned char because tolower is undefined for negative values other
    // than EOF, which bytes above 127 can be in a plain char.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

}  // namespace

LogRow logRow(const LogRecord& r) { return {severityOf(r.id), EventLog::eventText(r), EventLog::messageText(r)}; }

void LogPanelModel::load(const EventLog& log) {
    rows_.clear();
    const std::vector<LogRecord> records = log.records();
    rows_.reserve(records.size());
    for (auto it = records.rbegin(); it != records.rend(); ++it) rows_.push_back(logRow(*it));
}

void LogPanelModel::appended(const LogRecord& r, std::size_t droppedFromFront) {
    // Trims the oldest rows first, while they are still at the back. With 3 rows and 1 dropped
    // record, 2 stay and the insert makes 3 again; min keeps a larger drop count from wrapping
    // below zero.
    rows_.resize(rows_.size() - std::min(droppedFromFront, rows_.size()));
    rows_.insert(rows_.begin(), logRow(r));
}

void LogPanelModel::clear() { rows_.clear(); }

// The pointers lead into rows_, so load, appended or clear can leave them dangling; fetch the list
// again after any of these.
std::vector<const LogRow*> LogPanelModel::visibleRows() const {
    const std::string needle = lower(filter_);
    std::vector<const LogRow*> out;
    for (const LogRow& r : rows_) {
        if (!shown_[std::size_t(r.severity)]) continue;
        if (!needle.empty() && lower(r.event).find(needle) == std::string::npos &&
            lower(r.message).find(needle) == std::string::npos)
            continue;
        out.push_back(&r);
    }
    return out;
}

std::size_t LogPanelModel::warnings() const {
    return std::size_t(std::count_if(rows_.begin(), rows_.end(), [](const LogRow& r) { return r.severity == Severity::Warning; }));
}

std::size_t LogPanelModel::errors() const {
    return std::size_t(std::count_if(rows_.begin(), rows_.end(), [](const LogRow& r) { return r.severity == Severity::Error; }));
}

std::string LogPanelModel::statusText() const {
    return strings().format(86, {int64_t(rows_.size()), int64_t(warnings()), int64_t(errors())});
}

// Padded labels are all 7 characters wide, the length of "Warning", so the columns after them line
// up.
const char* severityLabel(Severity s, bool padded) {
    switch (s) {
        case Severity::Info: return padded ? "   Info" : "Info";
        case Severity::Warning: return "Warning";
        case Severity::Error: return padded ? "  Error" : "Error";
    }
    return "";
}

std::string savedLine(const LogRow& row, bool padded) {
    return std::string(severityLabel(row.severity, padded)) + "   " + row.event + "   " + row.message;
}

std::string savedLog(const EventLog& log, const std::string& title) {
    std::string out = "\r\n" + title + "\r\n\r\n";
    for (const LogRecord& r : log.records()) out += savedLine(logRow(r)) + "\r\n";
    return out + "\r\n";
}

std::string copiedRows(const std::vector<const LogRow*>& rows) {
    std::string out;
    for (const LogRow* r : rows) out += savedLine(*r) + "\r\n";
    return out;
}

bool writeLogFile(const std::string& path, const std::string& bytes, std::string& error) {
    // Cleared first so that an old errno is not reported as the reason; if it is still 0 after a
    // failure, the general text is used.
    errno = 0;
    if (platform::writeFileAtomic(path, bytes, 0644)) return true;
    error = path + ": " + (errno ? std::strerror(errno) : "the file could not be written");
    return false;
}

// "&Open...\tCtrl+O" becomes "Open...", and "A && B" becomes "A & B".
std::string menuTextPlain(const std::string& menuText) {
    std::string out;
    for (std::size_t i = 0; i < menuText.size(); ++i) {
        const char c = menuText[i];
        if (c == '\t') break;  // the accelerator column
        if (c == '&') {
            // "&&" stands for a literal ampersand.
            if (i + 1 < menuText.size() && menuText[i + 1] == '&') out += '&', ++i;
            continue;
        }
        out += c;
    }
    return out;
}

std::string logPanelTitle(const std::string& menuText, const std::string& appName) {
    return " " + menuTextPlain(menuText) + " - " + appName;
}

// Height 1000, line height 20 and first line at 100 leave room for 860, so 43 lines a page; 100
// lines give 43, 43, 14. A line height of 0 or less gives no pages at all, unlike an empty log,
// which gives one page of 0 lines.
std::vector<std::size_t> paginate(std::size_t lines, int pageHeight, int lineHeight, int firstLineY) {
    std::vector<std::size_t> pages;
    if (lineHeight <= 0) return pages;
    // At least one line a page, so a tiny page cannot make the loop endless.
    const int room = pageHeight - 2 * lineHeight - firstLineY;
    const std::size_t perPage = room >= lineHeight ? std::size_t(room / lineHeight) : 1;
    while (lines > 0) {
        const std::size_t n = std::min(lines, perPage);
        pages.push_back(n);
        lines -= n;
    }
    if (pages.empty()) pages.push_back(0);  // the title page of an empty log
    return pages;
}

}  // namespace miru::core
