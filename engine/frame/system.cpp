// Operating-system identification, waits, and the text and time helpers.
#include "frame/system.h"

#include <miru/platform/clock.h>
#include <miru/platform/os.h>
#include <miru/platform/text.h>
#include <miru/platform/thread.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "frame/codes.h"
#include "frame/trace.h"
#include "kokit.h"

namespace ko::frame {
namespace {

// Converts text between UTF-8, UTF-16 and CP437, formats the time, and offers traced calls for the
// system name, waits and a per-thread pump. Conversions out of UTF-8 go through one decoder that
// advances the caller's index, so malformed input is treated alike whether the target is UTF-16 or
// CP437. The CP437 table is built on first use and only read afterwards. Registering a pump
// changes how later KoPumpWait calls on that same thread wait; KoSleep ignores it.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 character at s[i], advancing i; malformed input gives U+FFFD
// and moves on by one byte.
char32_t decodeUtf8(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    int len = miru::platform::utf8SequenceLength(b);
    if (b >= 0x80 && len == 1) {
        ++i;
        return kReplacement;
    }
    if (len == 1) {
        ++i;
        return b;
    }
    // A sequence cut off by the end of the text is malformed. This test also keeps the loop below
    // from reading past s.
    if (i + std::size_t(len) > s.size()) {
        ++i;
        return kReplacement;
    }
    // Keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    // For E2 82 AC this gives 2, and the loop then builds 0x20AC.
    char32_t c = b & (0xFF >> (len + 1));
    for (int k = 1; k < len; ++k) {
        auto cb = static_cast<unsigned char>(s[i + std::size_t(k)]);
        if ((cb & 0xC0) != 0x80) {
            ++i;
            return kReplacement;
        }
        c = (c << 6) | (cb & 0x3F);
    }
    // Smallest value each length may carry, indexed by len. It catches overlong forms: E0 80 80
    // decodes to 0, which is below 0x800.
    static const char32_t minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < minimum[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++i;
        return kReplacement;
    }
    i += std::size_t(len);
    return c;
}

// Needs up to four bytes at out and adds no NUL. It does not check c, so the caller must already
// have replaced surrogates. U+20AC becomes E2 82 AC.
std::size_t encodeUtf8(char32_t c, char* out) {
    if (c < 0x80) {
        out[0] = char(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = char(0xC0 | (c >> 6));
        out[1] = char(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = char(0xE0 | (c >> 12));
        out[1] = char(0x80 | ((c >> 6) & 0x3F));
        out[2] = char(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = char(0xF0 | (c >> 18));
    out[1] = char(0x80 | ((c >> 12) & 0x3F));
    out[2] = char(0x80 | ((c >> 6) & 0x3F));
    out[3] = char(0x80 | (c & 0x3F));
    return 4;
}

// Unicode of the CP437 bytes 0x80..0xFF, read once from the system's converter.
struct Cp437 {
    std::array<char32_t, 128> high{};
    Cp437() {
        for (int b = 0x80; b < 0x100; ++b) {
            char byte = char(b);
            std::string u8;
            char32_t c = kReplacement;
            // A byte the converter cannot map keeps U+FFFD as its entry, so the table always has
            // 128 entries.
            if (miru::platform::cp437ToUtf8(std::string_view(&byte, 1), u8) && !u8.empty()) {
                std::size_t i = 0;
                c = decodeUtf8(u8, i);
            }
            high[std::size_t(b - 0x80)] = c;
        }
    }
    // ASCII passes straight through; anything else is a linear search whose index plus 0x80 is the
    // CP437 byte.
    char fromUnicode(char32_t c) const {
        if (c < 0x80) return char(c);
        for (std::size_t k = 0; k < high.size(); ++k)
            if (high[k] == c) return char(0x80 + k);
        return '?';
    }
};

const Cp437& cp437() {
    static const Cp437 t;
    return t;
}

}  // namespace

bool validUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        // A malformed byte decodes to U+FFFD and moves on by one; the
        // character U+FFFD itself takes three.
        if (decodeUtf8(text, i) == kReplacement && i - at == 1) return false;
    }
    return true;
}

std::size_t ansiToUtf16(std::string_view ansi, std::span<char16_t> out) {
    std::size_t limit = std::min(out.size(), kMaxUtf16Chars);
    std::size_t n = 0;
    for (std::size_t i = 0; i < ansi.size();) {
        char32_t c = decodeUtf8(ansi, i);
        if (c >= 0x10000) {
            // Stops before a pair that would not fit whole, even if one unit is still free.
            if (n + 2 > limit) break;
            // U+1F600 leaves 0xF600, which gives the pair D83D DE00.
            c -= 0x10000;
            out[n++] = char16_t(0xD800 + (c >> 10));
            out[n++] = char16_t(0xDC00 + (c & 0x3FF));
        } else {
            if (n + 1 > limit) break;
            out[n++] = char16_t(c);
        }
    }
    return n;
}

std::size_t ansiToUtf16BE(std::string_view ansi, std::span<uint8_t> out) {
    std::array<char16_t, kMaxUtf16Chars> units{};
    // Half of out.size() rounds down, so an odd last byte stays untouched. The result counts
    // 16-bit units, not bytes.
    std::size_t n = ansiToUtf16(ansi, std::span<char16_t>(units.data(), std::min(units.size(), out.size() / 2)));
    for (std::size_t k = 0; k < n; ++k) {
        out[2 * k] = uint8_t(units[k] >> 8);
        out[2 * k + 1] = uint8_t(units[k]);
    }
    return n;
}

std::size_t utf16BEToAnsi(std::span<const uint8_t> in, std::span<char> out) {
    if (out.empty()) return 0;
    // Clearing the low bit drops a trailing odd byte, so in[k + 1] is always inside the input.
    std::size_t bytes = std::min<std::size_t>(in.size(), 300) & ~std::size_t(1);
    std::size_t n = 0;
    for (std::size_t k = 0; k < bytes; k += 2) {
        char32_t c = char32_t(in[k] << 8 | in[k + 1]);
        if (c >= 0xD800 && c <= 0xDBFF && k + 3 < bytes) {
            char32_t lo = char32_t(in[k + 2] << 8 | in[k + 3]);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                // Skips the low surrogate just consumed, on top of the loop's own step.
                k += 2;
            } else {
                // Only the unpaired high surrogate is replaced; the unit after it is decoded on
                // the next turn.
                c = kReplacement;
            }
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = kReplacement;
        }
        char enc[4];
        std::size_t len = encodeUtf8(c, enc);
        // The extra 1 reserves room for the NUL written after the loop.
        if (n + len + 1 > out.size()) break;
        std::memcpy(out.data() + n, enc, len);
        n += len;
    }
    out[n] = '\0';
    return n;
}

std::size_t ansiToOem(std::string_view ansi, std::span<char> out) {
    const Cp437& t = cp437();
    std::size_t n = 0;
    for (std::size_t i = 0; i < ansi.size() && n < out.size();) out[n++] = t.fromUnicode(decodeUtf8(ansi, i));
    // When the text fills out exactly there is no NUL, so callers must rely on the returned
    // length.
    if (n < out.size()) out[n] = '\0';
    return n;
}

std::size_t ansiToOemIdentifier(std::string_view ansi, std::span<char> out) {
    std::size_t n = ansiToOem(ansi, out);
    for (std::size_t k = 0; k < n; ++k) {
        // Works on CP437 bytes, so accented letters are not upper-cased; they become the marker,
        // as does the '?' of an unmappable character.
        char c = out[k];
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        bool keep = c == ' ' || c == '.' || c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
        out[k] = keep ? c : kIdentifierMarker;
    }
    return n;
}

std::string timeText(int64_t utcSeconds, int32_t offsetSeconds) {
    time_t t = time_t(utcSeconds);
    tm u{};
    gmtime_r(&t, &u);
    char buf[64];
    // Dividing by 900 gives quarter hours: 3600 seconds prints as +04, -12600 as -14.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d:%03d %+03d", u.tm_year + 1900, u.tm_mon + 1,
                  u.tm_mday, u.tm_hour, u.tm_min, u.tm_sec, 0, offsetSeconds / 900);
    return buf;
}

void currentTimeText(char* out, std::size_t size) {
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    // The local time is needed only for its offset, which includes daylight saving in force; the
    // printed clock fields stay UTC.
    std::snprintf(out, size, "%s", timeText(int64_t(now), int32_t(local.tm_gmtoff)).c_str());
}

}  // namespace ko::frame

using namespace ko;

extern "C" int32_t KoGetOSVersion(int32_t* code, char* name) {
    // Callable before KoInit: the application checks the system before it
    // starts the engine.
    return frame::tracedCallWithoutGate(
        [&] {
            int32_t os = miru::platform::osCode();
            if (code) *code = os;
            if (name) {
                std::string text = miru::platform::osDisplayName();
                std::size_t len = std::min<std::size_t>(text.size(), KO_OS_NAME_SIZE - 1);
                // text[len] is the first byte dropped. While it is a continuation byte the cut
                // would split a character, so the cut moves back to that character's start.
                while (len > 0 && len < text.size() && (static_cast<unsigned char>(text[len]) & 0xC0) == 0x80)
                    --len;
                std::memcpy(name, text.data(), len);
                name[len] = '\0';
            }
            return int32_t(kOk);
        },
        [&](uint32_t seq, int32_t r) {
            frame::traceClose(seq, r, "KoGetOSVersion ( *%d, *%s ) ", code ? *code : 0, frame::traceText(name));
        });
}

extern "C" void KoSleep(uint32_t milliseconds) {
    frame::tracedCallWithoutGate(
        [&] {
            miru::platform::sleepMs(milliseconds);
            return int32_t(kOk);
        },
        [&](uint32_t seq, int32_t r) { frame::traceClose(seq, r, "KoSleep ( %u ) ", milliseconds); });
}

namespace {

// The pump of the calling thread: an application that keeps a message loop on
// a thread registers it there, so that its waits keep that loop turning and
// can end early (a Cancel). Threads never see each other's pumps.
struct Pump {
    KoPumpCallBack callBack = nullptr;
    void* context = nullptr;
};
// Being thread-local, it needs no lock.
thread_local Pump tPump;

// Longest sleep between two calls of the pump, and so roughly the delay before a cancel is
// noticed.
constexpr uint32_t kPumpIntervalMs = 10;

}  // namespace

// Without a pump this is a plain wait: the engine owns no windows on this
// system, and callers on worker threads only need the time to pass.
extern "C" void KoPumpWait(uint32_t milliseconds) {
    frame::tracedCallWithoutGate(
        [&] {
            // Working on a copy keeps this wait on one callback and context even if the callback
            // registers or unregisters a pump.
            const Pump pump = tPump;
            if (!pump.callBack) {
                miru::platform::sleepMs(milliseconds);
                return int32_t(kOk);
            }
            const int64_t start = miru::platform::counter();
            const int64_t total = int64_t(milliseconds) * 1'000'000;
            for (;;) {
                // Runs before the time check, so the pump is called at least once even for a wait
                // of 0. A nonzero return ends the wait early.
                if (pump.callBack(pump.context) != 0) break;
                const int64_t left = total - (miru::platform::counter() - start);
                if (left <= 0) break;
                // Rounds nanoseconds up to whole milliseconds; rounding down would turn the last
                // fraction into zero-length sleeps and a busy loop. A 25 ms wait sleeps about 10,
                // 10 and 5.
                const int64_t leftMs = (left + 999'999) / 1'000'000;
                miru::platform::sleepMs(uint32_t(std::min<int64_t>(leftMs, kPumpIntervalMs)));
            }
            return int32_t(kOk);
        },
        [&](uint32_t seq, int32_t r) { frame::traceClose(seq, r, "KoPumpWait ( %u ) ", milliseconds); });
}

extern "C" int32_t KoRegisterPumpCallBack(KoPumpCallBack callBack, void* context) {
    return frame::tracedCall(
        [&] {
            // A null callback is refused and leaves any registered pump in place.
            if (!callBack) return int32_t(kParameterError);
            // Replaces the thread's earlier pump. The context pointer is kept as given, so it must
            // stay usable until the pump is replaced or unregistered.
            tPump = Pump{callBack, context};
            return int32_t(kOk);
        },
        [&](uint32_t seq, int32_t r) {
            // The trace shows only the low 32 bits of both pointers.
            frame::traceClose(seq, r, "KoRegisterPumpCallBack ( x%08X, x%08X ) ",
                                  uint32_t(reinterpret_cast<uintptr_t>(callBack)),
                                  uint32_t(reinterpret_cast<uintptr_t>(context)));
        });
}

extern "C" int32_t KoUnregisterPumpCallBack(void) {
    return frame::tracedCall(
        [&] {
            // Succeeds also when no pump was registered; later waits on this thread are plain
            // sleeps.
            tPump = Pump{};
            return int32_t(kOk);
        },
        [&](uint32_t seq, int32_t r) { frame::traceClose(seq, r, "KoUnregisterPumpCallBack ( ) "); });
}
