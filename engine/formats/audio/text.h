// Titles and artists as the audio lists take them, from FFmpeg's tags and
// from the engine's WAV reader alike.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "audio.h"

namespace ko::audio::detail {

// Titles go into document lines and CD-Text: invalid UTF-8 and control
// characters become '?', and the text is cut, at a character boundary, to
// what KoAudioInfo's buffers hold.
inline std::string cleanText(const char* raw) {
    std::string out;
    if (!raw) return out;
    const auto* p = reinterpret_cast<const uint8_t*>(raw);
    const size_t n = std::strlen(raw);
    size_t i = 0;
    while (i < n) {
        const uint8_t c = p[i];
        size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past Unicode are not text.
        static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (!ok) len = 1;
        const bool control = !ok || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
        const size_t add = control ? 1 : len;
        if (out.size() + add > kTextSize - 1) break;
        if (control)
            out += '?';
        else
            out.append(raw + i, len);
        i += len;
    }
    return out;
}

}  // namespace ko::audio::detail
