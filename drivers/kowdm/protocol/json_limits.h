// Limits on the JSON the device service takes from outside (control requests, media
// descriptions, its own state files). The JSON library walks nested values
// recursively when it prints or frees them, so a request nested a hundred thousand
// levels deep would overflow the stack: the depth is checked on the raw bytes,
// before anything is parsed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace kowdm::wire {

// Far more than any request or description needs (a description is five levels deep).
constexpr int kMaxJsonDepth = 64;
// A control request is a line of JSON; a media description of 99 tracks with CD-Text
// in eight languages stays well below this.
constexpr size_t kMaxControlBytes = 64u * 1024u;
constexpr size_t kMaxDescriptionBytes = 4u * 1024u * 1024u;

// True when no array or object in `text` is nested deeper than `maxDepth`. Brackets
// inside strings do not count; the text need not be valid JSON (the parser judges that).
inline bool jsonDepthWithin(std::span<const uint8_t> text, int maxDepth = kMaxJsonDepth) {
    int depth = 0;
    bool inString = false, escaped = false;
    for (const uint8_t ch : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (ch == '\\') escaped = true;
            else if (ch == '"') inString = false;
        } else if (ch == '"') {
            inString = true;
        } else if (ch == '[' || ch == '{') {
            if (++depth > maxDepth) return false;
        } else if (ch == ']' || ch == '}') {
            if (depth > 0) --depth;
        }
    }
    return true;
}

inline bool jsonDepthWithin(const char* text, size_t length, int maxDepth = kMaxJsonDepth) {
    return jsonDepthWithin(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text), length), maxDepth);
}

}  // namespace kowdm::wire
