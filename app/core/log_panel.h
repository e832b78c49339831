// What the log panel shows of the event log, and the file and page layouts of
// its Save and Print. Filters narrow the view only: Save and Print always
// write every record.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "app/core/event_log.h"

namespace miru::core {

constexpr int kLogEventWidth = 180, kLogDescriptionWidth = 2048;
constexpr int kLogPanelWidth = 631, kLogPanelHeight = 200;

struct LogRow {
    Severity severity;
    std::string event;    // "%04d   " and the local date and time
    std::string message;  // the record's text with its arguments
};

class LogPanelModel {
public:
    // Rows from the log, newest first; counters count the rows held.
    void load(const EventLog& log);
    // The row of a newly appended record goes on top; rows of records the log
    // dropped from its front leave the bottom.
    void appended(const LogRecord& r, std::size_t droppedFromFront);
    void clear();

    void setSeverityShown(Severity s, bool shown) { shown_[std::size_t(s)] = shown; }
    bool severityShown(Severity s) const { return shown_[std::size_t(s)]; }
    // Case-insensitive match against the event and message texts.
    void setTextFilter(std::string text) { filter_ = std::move(text); }
    std::vector<const LogRow*> visibleRows() const;
    const std::vector<LogRow>& rows() const { return rows_; }

    std::size_t warnings() const;
    std::size_t errors() const;
    std::string statusText() const;  // string 86

private:
    std::vector<LogRow> rows_;  // newest first
    std::array<bool, 3> shown_{true, true, true};
    std::string filter_;
};

LogRow logRow(const LogRecord& r);
// "   Info", "Warning", "  Error" (saved file) or "Info", "Warning", "Error" (print).
const char* severityLabel(Severity s, bool padded);
// One line of the saved layout, without its line end.
std::string savedLine(const LogRow& row, bool padded = true);
// The whole saved file: "\r\n", title, "\r\n\r\n", every record oldest first, "\r\n".
std::string savedLog(const EventLog& log, const std::string& title);
// The rows in saved-line form, for the clipboard.
std::string copiedRows(const std::vector<const LogRow*>& rows);
// Writes through a temporary file and a rename; on failure the message names
// the path and the reason, and no partial file is left.
bool writeLogFile(const std::string& path, const std::string& bytes, std::string& error);

// The panel's title " %s - %s" from the menu item's text (mnemonic marks and
// the accelerator column removed) and the program name.
std::string menuTextPlain(const std::string& menuText);
std::string logPanelTitle(const std::string& menuText, const std::string& appName);

// Lines per page: every page's first line starts at firstLineY; a new page
// starts when the next line would come within two line heights of the bottom.
std::vector<std::size_t> paginate(std::size_t lines, int pageHeight, int lineHeight, int firstLineY);

}  // namespace miru::core
