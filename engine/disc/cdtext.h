// CD-Text of the lead-in (READ TOC format 5) turned into the engine's CD-Text
// text: per language block the language code "%03d", then title, performer,
// songwriter, composer, arranger and the 0x87 field, each ended by 0x1E, the
// block ended by a NUL; one more NUL after the last block.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace ko::disc {

// Room for the text of one item in every block: 8 blocks of a language code,
// six fields of at most 160 bytes with their 0x1E, and the NULs.
constexpr size_t kCdTextTextSize = 8192;
constexpr size_t kCdTextFieldMax = 160;

// `cache` is the reply as read (header and packs, without the padding). `item` is
// 0 for the album, n for track n. Writes at most `capacity` bytes (always ended
// by the two NULs when capacity >= 2) and returns the bytes written.
size_t cdTextForItem(std::span<const uint8_t> cache, uint32_t item, char* out, size_t capacity);

}  // namespace ko::disc
