/*
 * Looks up user-interface texts by number, fills in their arguments and formats counts, sizes and
 * lengths for display. A lookup tries the overlay lines first, then the built-in table, then falls
 * back to a visible placeholder; format passes the result on to formatText, which walks the
 * pattern once and consumes the arguments from left to right. The number helpers keep no state.
 * The shared table is created on first use and has no lock, so an overlay must be loaded before
 * other threads read texts.
 */
#include "app/core/strings.h"

#include <langinfo.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <fstream>

#include "app/core/string_texts.h"

namespace miru::core {

StringTable::StringTable() = default;

// May be called more than once: entries are added to those already held, and a later file
// overrides an earlier one.
bool StringTable::loadOverlay(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line;
    // The cap covers the whole overlay, not one file, and bounds memory if the input is huge.
    // Lines past it are left unread and the result is still true.
    while (std::getline(in, line) && overlay_.size() < 100000) {
        // The file is opened in binary mode, so a CRLF line keeps its carriage return, which would
        // otherwise end up in the text.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto tab = line.find('\t');
        // The tab position is the digit count. One to six digits give at most 999999, so the stoi
        // below can neither overflow nor meet an empty string.
        if (tab == std::string::npos || tab == 0 || tab > 6) continue;
        // The tab is itself no digit, so the search stops there at the latest; stopping earlier
        // means the number part holds something else, such as a sign or a space.
        if (line.find_first_not_of("0123456789") < tab) continue;
        overlay_.emplace_back(std::stoi(line.substr(0, tab)), line.substr(tab + 1));
    }
    return true;
}

bool StringTable::has(int32_t id) const {
    for (const auto& [n, t] : overlay_)
        if (n == id) return true;
    return builtinText(id) != nullptr;
}

// Searches the overlay from the back so that the last of several lines with the same number wins.
// The result is a copy and stays valid if the overlay grows later.
std::string StringTable::text(int32_t id) const {
    for (auto it = overlay_.rbegin(); it != overlay_.rend(); ++it)
        if (it->first == id) return it->second;
    if (const char* t = builtinText(id)) return t;
    return "<rs" + std::to_string(id) + ">";
}

std::string StringTable::format(int32_t id, const std::vector<TextArg>& args) const {
    return formatText(text(id), args);
}

std::string StringTable::withList(int32_t id, const std::vector<std::string>& items) const {
    std::string list = "(";
    for (const std::string& i : items) list += i + " ";
    // Each item brought a trailing space, and the last one becomes the closing bracket: "a" and
    // "b" give "(a b " and then "(a b)". With no items the list is still "(" and ends as "()".
    if (list.back() == ' ') list.back() = ')';
    else list += ")";
    return id == 0 ? list : text(id) + " " + list;
}

const StringTable& strings() { return mutableStrings(); }
StringTable& mutableStrings() {
    static StringTable table;
    return table;
}

namespace {

int64_t asNumber(const TextArg* a) {
    if (!a) return 0;
    if (const int64_t* n = std::get_if<int64_t>(a)) return *n;
    return 0;
}

std::string asText(const TextArg* a) {
    if (!a) return {};
    if (const std::string* s = std::get_if<std::string>(a)) return *s;
    return std::to_string(std::get<int64_t>(*a));
}

// Fills the body up to width bytes and never shortens it. Zeros go between the sign and the
// digits, so "-5" at width 4 becomes "-005", while spaces go before the sign.
std::string pad(std::string body, int width, bool left, bool zero) {
    if (width <= 0 || int(body.size()) >= width) return body;
    const std::size_t fill = std::size_t(width) - body.size();
    if (left) return body + std::string(fill, ' ');
    if (zero) {
        const std::size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
        return body.substr(0, sign) + std::string(fill, '0') + body.substr(sign);
    }
    return std::string(fill, ' ') + body;
}

}  // namespace

std::string formatText(std::string_view p, const std::vector<TextArg>& args) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] != '%') {
            out += p[i];
            continue;
        }
        // Remembers where the percent sign stands, so that an unfinished or unknown conversion can
        // be copied out exactly as written.
        const std::size_t start = i++;
        bool left = false, zero = false, plus = false;
        for (; i < p.size() && (p[i] == '-' || p[i] == '0' || p[i] == '+' || p[i] == ' ' || p[i] == '#'); ++i) {
            left |= p[i] == '-';
            zero |= p[i] == '0';
            plus |= p[i] == '+';
        }
        int width = 0, precision = -1;
        // Clamping at every digit keeps the sum far from overflow and limits how much padding a
        // pattern can ask for.
        for (; i < p.size() && p[i] >= '0' && p[i] <= '9'; ++i) width = std::min(width * 10 + (p[i] - '0'), 4096);
        if (i < p.size() && p[i] == '.') {
            precision = 0;
            for (++i; i < p.size() && p[i] >= '0' && p[i] <= '9'; ++i)
                precision = std::min(precision * 10 + (p[i] - '0'), 4096);
        }
        while (i < p.size() && (p[i] == 'l' || p[i] == 'h' || p[i] == 'I' || p[i] == '6' || p[i] == '4')) ++i;
        if (i >= p.size()) {
            out.append(p.substr(start));
            break;
        }
        const char c = p[i];
        const TextArg* arg = nullptr;
        // Called only by conversions that use a value, so "%%" and unknown ones do not shift the
        // later arguments. The index advances even when the list has run out.
        auto take = [&] {
            arg = next < args.size() ? &args[next] : nullptr;
            ++next;
        };
        std::string body;
        switch (c) {
            case '%': out += '%'; continue;
            case 'd':
            case 'i': {
                take();
                const int64_t v = asNumber(arg);
                body = std::to_string(v);
                if (plus && v >= 0) body = "+" + body;
                // As in printf, a precision switches off zero filling to the width; the precision
                // then sets the least number of digits. The extra place for a minus sign makes -5
                // with "%.3d" come out as "-005".
                if (precision >= 0) zero = false;
                if (precision > 0) body = pad(body, precision + (v < 0), false, true);
                break;
            }
            case 'u': {
                take();
                // Values are cut to 32 bits, so -1 prints as 4294967295.
                body = std::to_string(uint32_t(asNumber(arg)));
                if (precision > 0) body = pad(body, precision, false, true);
                break;
            }
            case 'x':
            case 'X': {
                take();
                char buf[32];
                std::snprintf(buf, sizeof buf, c == 'x' ? "%x" : "%X", unsigned(asNumber(arg)));
                body = buf;
                if (precision > 0) body = pad(body, precision, false, true);
                break;
            }
            case 'c': {
                take();
                if (arg && std::holds_alternative<std::string>(*arg)) {
                    const std::string s = asText(arg);
                    body = s.empty() ? std::string() : s.substr(0, 1);
                } else {
                    body = std::string(1, char(asNumber(arg)));
                }
                zero = false;
                break;
            }
            case 's': {
                take();
                body = asText(arg);
                if (precision >= 0 && std::size_t(precision) < body.size()) body.resize(std::size_t(precision));
                zero = false;
                break;
            }
            default:
                // Not a conversion of ours (a typed "%n" among them): the text stays as written.
                out.append(p.substr(start, i - start + 1));
                continue;
        }
        // Left alignment beats the zero flag, since zeros after a number would change its value.
        out += pad(body, width, left, zero && !left);
    }
    return out;
}

std::string groupThousands(int64_t value, const std::string& sep) {
    const bool negative = value < 0;
    // Subtracting in unsigned arithmetic also works for the smallest int64_t, whose positive value
    // does not fit the signed type.
    const uint64_t magnitude = negative ? uint64_t(0) - uint64_t(value) : uint64_t(value);
    const std::string digits = std::to_string(magnitude);
    std::string out;
    const std::size_t n = digits.size();
    for (std::size_t i = 0; i < n; ++i) {
        // A separator goes in where the digits still to come are a multiple of three: for 1234567
        // that is before the 2 and before the 5.
        if (i > 0 && (n - i) % 3 == 0) out += sep;
        out += digits[i];
    }
    return negative ? "-" + out : out;
}

std::string chooseThousandsSeparator(const char* v) {
    if (v && v[0] && std::char_traits<char>::length(v) < 6) return v;
    return ",";
}

// The separator is copied into a string before the locale is set back, because the pointer from
// nl_langinfo may not survive another setlocale. Both calls act on the whole process, so no other
// thread should format or parse numbers meanwhile.
std::string thousandsSeparatorFromLocale() {
    std::setlocale(LC_NUMERIC, "");
    const std::string sep = chooseThousandsSeparator(nl_langinfo(THOUSEP));
    std::setlocale(LC_NUMERIC, "C");
    return sep;
}

std::string sizeText(int64_t kb) {
    if (kb < 1024) return std::to_string(kb) + "KB";
    const bool mb = kb < 1048576;
    // Integer hundredths are cut off, not rounded: 1536 gives 150 and "1.50MB", and 1048575 gives
    // "1023.99MB" instead of reaching 1024.
    const int64_t hundredths = kb * 100 / (mb ? 1024 : 1048576);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%lld.%02lld%s", static_cast<long long>(hundredths / 100),
                  static_cast<long long>(hundredths % 100), mb ? "MB" : "GB");
    return buf;
}

// Whole seconds come from integer division and the remainder is shown as sectors: 4510 gives
// "1:00", or "1:00.10 [4,510]" with sectors shown and a comma as separator.
std::string lengthText(int64_t sectors, bool showSectors, const std::string& sep) {
    char buf[64];
    const int64_t seconds = sectors / 75;
    std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(seconds / 60), static_cast<long long>(seconds % 60));
    std::string out = buf;
    if (showSectors) {
        std::snprintf(buf, sizeof buf, ".%02lld", static_cast<long long>(sectors % 75));
        out += buf;
        out += " [" + groupThousands(sectors, sep) + "]";
    }
    return out;
}

}  // namespace miru::core
