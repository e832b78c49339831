// System services of the engine: text conversions for the file-system builder,
// the current time text and 64-bit helpers on (high, low) word pairs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ko::frame {

// The program's ("ANSI") text is UTF-8; bytes that are not valid UTF-8 become U+FFFD.
constexpr std::size_t kMaxUtf16Chars = 512;

// Whether every byte belongs to a well-formed UTF-8 character (no overlong
// form, surrogate or value past U+10FFFF).
bool validUtf8(std::string_view text);

// UTF-8 to UTF-16, at most min(out.size(), 512) units, never half a surrogate pair.
std::size_t ansiToUtf16(std::string_view ansi, std::span<char16_t> out);
// UTF-8 to big-endian UTF-16 (Joliet): at most out.size() / 2 characters; the count is returned.
std::size_t ansiToUtf16BE(std::string_view ansi, std::span<uint8_t> out);
// Big-endian UTF-16 (at most 300 bytes are read) to UTF-8 in out, NUL-terminated
// and cut at a character boundary; the length without the NUL is returned.
std::size_t utf16BEToAnsi(std::span<const uint8_t> in, std::span<char> out);
// UTF-8 to the OEM code page (CP437); characters it lacks become '?'. NUL-terminated
// when room is left; the length is returned.
std::size_t ansiToOem(std::string_view ansi, std::span<char> out);
// As ansiToOem, then upper-cased, and every byte that is not a space, ".", a digit,
// "A"-"Z" or "_" replaced by kIdentifierMarker.
constexpr char kIdentifierMarker = 0x1E;
std::size_t ansiToOemIdentifier(std::string_view ansi, std::span<char> out);

// "%04d-%02d-%02d %02d:%02d:%02d:%03d %+03d": UTC now, milliseconds 000, and the
// local offset from UTC in quarter hours. out holds at least 32 bytes.
void currentTimeText(char* out, std::size_t size);
// The same for a given moment and offset (seconds east of UTC).
std::string timeText(int64_t utcSeconds, int32_t offsetSeconds);

// 64-bit arithmetic on (high, low) pairs.
inline void add64(uint32_t& high, uint32_t& low, uint32_t value) {
    uint64_t v = ((uint64_t(high) << 32) | low) + value;
    high = uint32_t(v >> 32);
    low = uint32_t(v);
}
inline void sub64(uint32_t& high, uint32_t& low, uint32_t value) {
    uint64_t v = ((uint64_t(high) << 32) | low) - value;
    high = uint32_t(v >> 32);
    low = uint32_t(v);
}
// (value + divisor - 1) / divisor; a divisor of 0 gives 0.
inline uint64_t divRoundUp(uint64_t value, uint32_t divisor) {
    return divisor == 0 ? 0 : value / divisor + (value % divisor != 0 ? 1 : 0);
}
inline uint64_t half64(uint64_t value) { return value >> 1; }
// value * numerator / denominator without overflow of the product; 0 for a 0 denominator.
inline uint64_t mulDiv(uint64_t value, uint32_t numerator, uint32_t denominator) {
    if (denominator == 0) return 0;
    return uint64_t((unsigned __int128)value * numerator / denominator);
}

}  // namespace ko::frame
