// CD-Text packs for the lead-in, built from the engine's CD-Text exchange text
// (per language block: "%03d" language code, then title, performer,
// songwriter, composer, arranger, the 0x87 field and UPC/ISRC, each ended by
// 0x1E; blocks ended by NUL, the text by an empty block).
#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ko::flow {

struct Input;

constexpr int kCdTextPackBytes = 18;
constexpr int kCdTextHeaderBytes = 4;
constexpr int kCdTextMaxBlocks = 8;
constexpr int kCdTextMaxPacksPerBlock = 256;  // the sequence number is one byte

// The exchange text that starts at `text`, up to and including its closing
// empty block (at most `limit` bytes); empty for a null pointer.
std::string_view cdTextView(const char* text, size_t limit = 8192);

// Builds the 4-byte header and the packs of every block the disc text has a
// language code for. `tracks` holds the exchange texts of the first session's
// tracks (an empty view is a track without CD-Text). `out` is left empty when
// there is nothing to write. 22 when a block needs more than 256 packs or the
// session has more than 99 tracks; `out` is then empty too.
int32_t buildCdTextPacks(std::string_view disc, std::span<const std::string_view> tracks, std::vector<uint8_t>& out);

// The packs of an input's first session, kept in the input: built once when
// the input starts, so that every recorder burning it shares them and a text
// too long for the lead-in is refused before any drive is touched. Empty for
// an input without CD-Text; 22 as buildCdTextPacks.
int32_t buildInputCdTextPacks(Input& in);

// The packs after the header, as the lead-in carries them.
inline std::span<const uint8_t> cdTextPackBytes(std::span<const uint8_t> built) {
    return built.size() > kCdTextHeaderBytes ? built.subspan(kCdTextHeaderBytes) : std::span<const uint8_t>{};
}

}  // namespace ko::flow
