// Dates, numbers and directory records in their on-disc byte forms.
#include "fs/records.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace ko::fs {

// Low byte first whatever the host's byte order: 0x1234 is stored as 34 12.
void putLe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void putLe32(uint8_t* p, uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = uint8_t(v >> (8 * k));
}
void putBoth16(uint8_t* p, uint16_t v) {
    putLe16(p, v);
    putBe16(p + 2, v);
}
void putBoth32(uint8_t* p, uint32_t v) {
    putLe32(p, v);
    putBe32(p + 4, v);
}

int64_t clampTime(int64_t t) {
    if (t < 0) return 0;
    if (t > 0xFFFFFFFFll) return 0xFFFFFFFFll;
    return t;
}

namespace {
// Local time of t, and its offset from UTC in seconds.
tm localOf(int64_t t, long& offset) {
    time_t tt = time_t(clampTime(t));
    tm local{};
    localtime_r(&tt, &local);
    offset = local.tm_gmtoff;
    return local;
}
}  // namespace

void putDate7(uint8_t* p, int64_t t) {
    long offset = 0;
    tm l = localOf(t, offset);
    // Years since 1900 fit the byte because localOf clamps the time: 2106 gives 206.
    p[0] = uint8_t(l.tm_year);
    p[1] = uint8_t(l.tm_mon + 1);
    p[2] = uint8_t(l.tm_mday);
    p[3] = uint8_t(l.tm_hour);
    p[4] = uint8_t(l.tm_min);
    p[5] = uint8_t(l.tm_sec);
    // Signed quarter hours, kept as two's complement: UTC+2 is 7200 / 900 = 8, UTC-5 is -20,
    // stored as 0xEC.
    p[6] = uint8_t(int8_t(offset / 900));
}

void putDate17(uint8_t* p, int64_t t) {
    long offset = 0;
    tm l = localOf(t, offset);
    // Standard time: the daylight-saving hour taken off the clock and the offset alike.
    const long standard = offset - (l.tm_isdst > 0 ? 3600 : 0);
    // The offset is added first so that gmtime_r, which knows no time zone, yields standard-time
    // clock fields. In summer at UTC+2, standard is 3600 and the last byte becomes 4.
    time_t shifted = time_t(clampTime(t) + standard);
    tm s{};
    gmtime_r(&shifted, &s);
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d00", (s.tm_year + 1900) % 10000, s.tm_mon + 1,
                  s.tm_mday, s.tm_hour, s.tm_min, s.tm_sec);
    // Only the 16 digits are copied; the terminator would fall on the offset byte.
    std::memcpy(p, text, 16);
    p[16] = uint8_t(int8_t(standard / 900));
}

std::size_t recordLength(std::size_t idLength, std::size_t extraLength) {
    // An 11-byte identifier needs no pad: 33 + 11 = 44. A 12-byte one gets it: 33 + 12 + 1 = 46.
    std::size_t n = 33 + idLength + (idLength % 2 == 0 ? 1 : 0) + extraLength;
    return n + (n & 1);
}

std::size_t putRecord(uint8_t* p, const Record& r) {
    const std::size_t len = recordLength(r.id.size(), r.extra.size());
    // Clearing first gives the pad bytes and the fields not set below their zeros.
    std::memset(p, 0, len);
    // The length has a single byte, so callers must keep the record within kMaxRecord.
    p[0] = uint8_t(len);
    putBoth32(p + 2, r.extent);
    putBoth32(p + 10, r.size);
    putDate7(p + 18, r.time);
    p[25] = r.flags;
    putBoth16(p + 28, 1);
    p[32] = uint8_t(r.id.size());
    std::memcpy(p + 33, r.id.data(), r.id.size());
    // Must follow the same pad rule as recordLength, or the extra bytes would run past the length
    // reported.
    std::size_t at = 33 + r.id.size() + (r.id.size() % 2 == 0 ? 1 : 0);
    if (!r.extra.empty()) std::memcpy(p + at, r.extra.data(), r.extra.size());
    return len;
}

}  // namespace ko::fs
