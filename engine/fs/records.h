// The byte forms shared by the ISO 9660 and Joliet writers: dates, both-endian
// numbers and directory records.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "disc/tables.h"

namespace ko::fs {

using ko::disc::putBe16;
using ko::disc::putBe32;
void putLe16(uint8_t* p, uint16_t v);
void putLe32(uint8_t* p, uint32_t v);
void putBoth16(uint8_t* p, uint16_t v);  // little-endian, then big-endian
void putBoth32(uint8_t* p, uint32_t v);

// Moments outside what the seven-byte form and 32-bit times hold (1970..2106)
// are clamped to its ends, never wrapped.
int64_t clampTime(int64_t t);
// Years since 1900, month, day, hour, minute, second of the local time and the
// offset from UTC in 15-minute units, daylight saving time included.
void putDate7(uint8_t* p, int64_t t);
// "YYYYMMDDhhmmss00" of the local standard time and the standard offset.
void putDate17(uint8_t* p, int64_t t);

// Bytes of a directory record: the pad byte after an even-length identifier,
// the extra bytes, and the whole rounded up to even.
std::size_t recordLength(std::size_t idLength, std::size_t extraLength);
// The largest record any identifier of these levels may give.
constexpr std::size_t kMaxRecord = 255;

struct Record {
    uint32_t extent = 0;
    uint32_t size = 0;
    int64_t time = 0;
    uint8_t flags = 0;
    std::string_view id;
    std::span<const uint8_t> extra;
};
// Writes the record at p (recordLength bytes) and returns its length.
std::size_t putRecord(uint8_t* p, const Record& r);

// ISO directory record flags.
constexpr uint8_t kRecordHidden = 0x01;
constexpr uint8_t kRecordDir = 0x02;
constexpr uint8_t kRecordMultiExtent = 0x80;

}  // namespace ko::fs
