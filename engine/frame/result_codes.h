// Texts of result codes and SCSI error values, for KoDescribeError and for any
// module that needs the text of a code without a traced call.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ko::frame {

// The longest description the engine writes, without the terminating NUL. Callers of
// KoDescribeError provide kDescriptionMax + 1 bytes.
constexpr std::size_t kDescriptionMax = 92;

// Text of an engine result code (>= 0) after its number ("Drive is busy" for 29);
// nullptr for a code without a row (91, 50, any negative value).
const char* resultText(int32_t code);

// Text of a sense condition ("Medium Not Present" for 02-3A-00), found by the first
// row of the sense table that matches; nullptr when none does.
const char* senseText(uint8_t senseKey, uint8_t asc, uint8_t ascq);

// Writes the description of any result into out, NUL-terminated, cut to
// kDescriptionMax characters and to the room out has: "Err:%d" [" - " text] for codes
// >= 0, "Err:%02X-%02X-%02X Cmd:%02X" [" - " text] for SCSI error values. It checks
// neither the engine state nor a drive: KoDescribeError does that for SCSI values.
// Returns the number of characters written (0 and nothing written for an empty out).
std::size_t describeResult(int32_t code, bool verbose, std::span<char> out);

namespace detail {

// A row of the engine result-code table: the code and its full text "<code> <description>".
struct ResultRow {
    int32_t code;
    const char* row;
};

// A row of the sense text table: "KK-AA-QQ <description>". Key kAnySenseKey matches
// every sense key. A row whose text carries "NN" for the ASCQ stands for a range of
// qualifiers; all other rows have ascqLow == ascqHigh.
constexpr uint8_t kAnySenseKey = 0xDC;
struct SenseRow {
    uint8_t key;
    uint8_t asc;
    uint8_t ascqLow;
    uint8_t ascqHigh;
    const char* row;
};

std::span<const ResultRow> resultRows();
std::span<const SenseRow> senseRows();

// Compile-time checks of the tables: each row's fields agree with its text, texts
// fit a description, and the sense rows keep their order (so that none hides another).
constexpr int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
constexpr int hexByte(std::string_view s) {
    if (s.size() != 2 || hexDigit(s[0]) < 0 || hexDigit(s[1]) < 0) return -1;
    return hexDigit(s[0]) * 16 + hexDigit(s[1]);
}

template <std::size_t N>
constexpr bool resultRowsConsistent(const ResultRow (&rows)[N]) {
    int32_t previous = -1;
    for (const ResultRow& r : rows) {
        std::string_view text = r.row;
        std::size_t space = text.find(' ');
        if (space == std::string_view::npos || space == 0 || space + 1 == text.size()) return false;
        int32_t code = 0;
        for (char c : text.substr(0, space)) {
            if (c < '0' || c > '9') return false;
            code = code * 10 + (c - '0');
        }
        if (code != r.code || code <= previous) return false;
        previous = code;
        // "Err:%d - " with the longest code fits beside the text.
        if (text.size() - space - 1 + 4 + 10 + 3 > kDescriptionMax) return false;
    }
    return true;
}

constexpr bool isTransportKey(uint8_t key) { return key == 0x0C || key == 0x0D; }

template <std::size_t N>
constexpr bool senseRowsConsistent(const SenseRow (&rows)[N]) {
    bool transportSeen = false;
    const SenseRow* previous = nullptr;
    for (const SenseRow& r : rows) {
        std::string_view text = r.row;
        if (text.size() < 10 || text[2] != '-' || text[5] != '-' || text[8] != ' ') return false;
        if (hexByte(text.substr(0, 2)) != r.key || hexByte(text.substr(3, 2)) != r.asc) return false;
        std::string_view q = text.substr(6, 2);
        if (q == "NN") {
            if (r.ascqLow >= r.ascqHigh) return false;
        } else if (hexByte(q) != r.ascqLow || r.ascqLow != r.ascqHigh) {
            return false;
        }
        // "Err:KK-AA-QQ Cmd:OO - " leaves 70 characters for the text.
        if (text.size() - 9 > kDescriptionMax - 22) return false;
        if (isTransportKey(r.key)) {
            transportSeen = true;
            continue;
        }
        if (transportSeen) return false;  // the transport rows stand last
        if (previous != nullptr) {
            bool ascending = previous->key < r.key ||
                             (previous->key == r.key &&
                              (previous->asc < r.asc ||
                               (previous->asc == r.asc && previous->ascqHigh < r.ascqLow)));
            if (!ascending) return false;
        }
        previous = &r;
    }
    return true;
}

}  // namespace detail
}  // namespace ko::frame
