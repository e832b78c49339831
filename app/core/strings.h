// The user-interface texts by number, and the formatting rules every text
// goes through: arguments are substituted by this module alone, so a text
// typed by the user or read from a disc is never a format.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace miru::core {

using TextArg = std::variant<std::string, int64_t>;

class StringTable {
public:
    // The program's own texts; an overlay file may replace any of them.
    StringTable();
    // Reads "number<TAB>text" lines (a translation beside the program); lines
    // that are not of that form are skipped. False when the file cannot be read.
    bool loadOverlay(const std::string& path);
    // The text of a number: overlay first, then the program's; "<rs%d>" when neither has it.
    std::string text(int32_t id) const;
    bool has(int32_t id) const;

    std::string format(int32_t id, const std::vector<TextArg>& args = {}) const;
    // Menu-item variants: the text followed by "...", or by " ", the argument and "...".
    std::string withEllipsis(int32_t id) const { return text(id) + "..."; }
    std::string withArgEllipsis(int32_t id, const std::string& arg) const { return text(id) + " " + arg + "..."; }
    // The text followed by " (" and the items separated by spaces, then ")"; with
    // number 0 only the parenthesised list.
    std::string withList(int32_t id, const std::vector<std::string>& items) const;

private:
    std::vector<std::pair<int32_t, std::string>> overlay_;
};

// The one table every part of the program shares.
const StringTable& strings();
StringTable& mutableStrings();

// printf-like substitution of %d %i %u %x %X %c %s %% with flags, width and
// precision, on arguments given as values. A missing argument counts as empty
// or 0; a conversion this module does not know is copied as it stands.
std::string formatText(std::string_view pattern, const std::vector<TextArg>& args);

// "1,234,567" with the given separator.
std::string groupThousands(int64_t value, const std::string& separator);
// The separator from the locale's LC_NUMERIC grouping character when it is
// non-empty and shorter than 6 bytes, else ",".
std::string thousandsSeparatorFromLocale();
std::string chooseThousandsSeparator(const char* localeValue);
// A size in KB as "%dKB", "%d.%02dMB" or "%d.%02dGB".
std::string sizeText(int64_t kb);
// CD sectors (75 a second) as "%d:%02d", with sectors shown also ".%02d [count]".
std::string lengthText(int64_t sectors, bool showSectors, const std::string& separator);

}  // namespace miru::core
