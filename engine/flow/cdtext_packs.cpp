// CD-Text pack building. The texts come from the user, from WAV tags or from a
// source disc, so every length is checked against the view it came in and no
// block may outgrow the one-byte sequence number.
#include "flow/cdtext_packs.h"

#include <array>
#include <cstring>

#include "flow/input.h"
#include "frame/profile.h"

namespace ko::flow {
namespace {

constexpr uint8_t kSeparator = 0x1E;
constexpr int kTextFields = 6;  // 0x80..0x84 and 0x87; UPC/ISRC is not packed here
constexpr uint8_t kFieldTypes[kTextFields] = {0x80, 0x81, 0x82, 0x83, 0x84, 0x87};
constexpr uint8_t kSizeInfo = 0x8F;
constexpr uint8_t kDoubleByteLanguage = 105;

// One language block of an exchange text. The fields are views into that text, so it has to
// outlive the block. `present` stays false without a usable language code, though the fields may
// still be filled.
struct Block {
    bool present = false;
    uint8_t language = 0;
    std::array<std::string_view, kTextFields> fields{};
};

// Splits one exchange text into its language blocks.
std::array<Block, kCdTextMaxBlocks> parse(std::string_view text) {
    // The slot number is the block's position in the text. buildCdTextPacks pairs disc block k
    // with block k of every track by that position alone, so a block with an unusable code still
    // takes up its slot.
    std::array<Block, kCdTextMaxBlocks> blocks{};
    size_t at = 0;
    for (int k = 0; k < kCdTextMaxBlocks && at < text.size(); ++k) {
        size_t end = text.find('\0', at);
        // The last block may lack its NUL. `at` then lands one past the end and the loop condition
        // stops the scan before another find.
        if (end == std::string_view::npos) end = text.size();
        std::string_view b = text.substr(at, end - at);
        at = end + 1;
        if (b.empty()) break;  // the closing empty block
        Block& blk = blocks[k];
        if (b.size() >= 3 && b[0] >= '0' && b[0] <= '9' && b[1] >= '0' && b[1] <= '9' && b[2] >= '0' && b[2] <= '9') {
            const int code = (b[0] - '0') * 100 + (b[1] - '0') * 10 + (b[2] - '0');
            // The code is kept in one byte, so "256" to "999" leave the block not present.
            if (code <= 255) {
                blk.present = true;
                blk.language = uint8_t(code);
            }
        }
        std::string_view rest = b.size() >= 3 ? b.substr(3) : std::string_view{};
        // Missing fields at the end stay empty, and whatever follows the sixth separator is
        // ignored. Without a separator substr takes the whole remainder as the last field.
        for (int f = 0; f < kTextFields && !rest.empty(); ++f) {
            const size_t sep = rest.find(char(kSeparator));
            blk.fields[f] = rest.substr(0, sep);
            rest = sep == std::string_view::npos ? std::string_view{} : rest.substr(sep + 1);
        }
    }
    return blocks;
}

// Writes the packs of one block. Sequence numbers and type counts start at zero in each writer,
// while all writers append to the same vector. Between calls `fill_` is 0 to 11, the number of
// text bytes waiting in `pack_`.
class PackWriter {
public:
    PackWriter(std::vector<uint8_t>& out, uint8_t blockNo, bool dbcs) : out_(out), blockNo_(blockNo), dbcs_(dbcs) {}

    // Appends the texts of one pack type: item 0 (disc), then the tracks.
    bool putField(uint8_t type, std::span<const std::string_view> items) {
        const size_t unit = dbcs_ ? 2 : 1;
        type_ = type;
        fill_ = 0;
        item_ = 0;
        chars_ = 0;
        for (std::string_view text : items) {
            // A double-byte text is whole characters only, or its terminator
            // would be read one byte off and every later track shifted.
            const size_t len = text.size() - text.size() % unit;
            for (size_t i = 0; i < len; i += unit) {
                if (!put(uint8_t(text[i]))) return false;
                if (dbcs_ && !put(uint8_t(text[i + 1]))) return false;
                ++chars_;
            }
            // Every item gets its terminator, even an empty one, because the reader counts
            // terminators to find the track. Single-byte items "AB", "" and "C" become 41 42 00 00
            // 43 00, and six zeros then fill the pack.
            for (size_t i = 0; i < unit; ++i)
                if (!put(0)) return false;
            ++item_;
            chars_ = 0;
        }
        // put() has already sent a full pack and reset `fill_`, so a text that ends exactly on
        // byte 12 adds no pack of padding.
        if (fill_ > 0) {
            std::memset(pack_.data() + 4 + fill_, 0, 12 - fill_);
            if (!emit()) return false;
        }
        return true;
    }

    // Reuses `pack_`, which is free here because putField() flushes its last partial pack before
    // it returns true.
    bool putSizeInfo(uint8_t index, const uint8_t data[12]) {
        if (!startPack(kSizeInfo, index, 0)) return false;
        std::memcpy(pack_.data() + 4, data, 12);
        return emit();
    }

    uint8_t lastSequence() const { return uint8_t(sequence_ - 1); }
    int packsOf(uint8_t type) const { return counts_[type & 0x0F]; }
    int sequence() const { return sequence_; }

private:
    bool put(uint8_t byte) {
        // The position has only four bits, so it stops at 15. In a 30-character single-byte title
        // the packs start at characters 0, 12 and 24 and are labelled 0, 12 and 15.
        if (fill_ == 0) {
            // The pack is labelled with the item and position of its first byte.
            const int position = chars_ > 15 ? 15 : int(chars_);
            if (!startPack(type_, uint8_t(item_), uint8_t(position))) return false;
        }
        pack_[4 + fill_++] = byte;
        return fill_ < 12 || emit();
    }
    bool startPack(uint8_t type, uint8_t trackOrIndex, uint8_t position) {
        // Tested before the number is stored, so byte 2 runs from 0 to 255 without wrapping. This
        // refusal is what makes putField() and putSizeInfo() return false.
        if (sequence_ >= kCdTextMaxPacksPerBlock) return false;
        pack_[0] = type;
        pack_[1] = trackOrIndex;
        pack_[2] = uint8_t(sequence_);
        // Double-byte block 1 at position 12 gives 0x80 | 0x10 | 0x0C = 0x9C. Block numbers go up
        // to 7 and so stay clear of the top bit.
        pack_[3] = uint8_t((dbcs_ ? 0x80 : 0) | blockNo_ << 4 | position);
        return true;
    }
    bool emit() {
        out_.insert(out_.end(), pack_.begin(), pack_.begin() + 16);
        out_.push_back(0);
        out_.push_back(0);  // the CRC is set once the size information is complete
        ++counts_[pack_[0] & 0x0F];
        ++sequence_;
        fill_ = 0;
        return true;
    }

    std::vector<uint8_t>& out_;
    uint8_t blockNo_;
    bool dbcs_;
    std::array<uint8_t, 16> pack_{};
    std::array<int, 16> counts_{};
    int sequence_ = 0;
    uint8_t type_ = 0;
    size_t fill_ = 0;
    uint32_t item_ = 0;
    uint32_t chars_ = 0;
};

}  // namespace

std::string_view cdTextView(const char* text, size_t limit) {
    if (!text) return {};
    size_t at = 0;
    while (at < limit) {
        const size_t len = strnlen(text + at, limit - at);
        at += len + 1;
        if (len == 0) break;
    }
    // "009A" with its NUL and the empty block moves `at` to 5 and then 6, giving a 6-byte view. If
    // no NUL comes before the limit, `at` ends one past it and has to be cut back.
    return std::string_view(text, at < limit ? at : limit);
}

int32_t buildCdTextPacks(std::string_view disc, std::span<const std::string_view> tracks, std::vector<uint8_t>& out) {
    out.clear();
    if (tracks.size() > 99) return 22;
    const auto discBlocks = parse(disc);
    std::vector<std::array<Block, kCdTextMaxBlocks>> trackBlocks;
    trackBlocks.reserve(tracks.size());
    for (std::string_view t : tracks) trackBlocks.push_back(parse(t));

    std::vector<uint8_t> packs;
    std::array<uint8_t, kCdTextMaxBlocks> lastSequence{}, language{};
    std::vector<size_t> sizeInfoAt;  // offsets of pack 1 of each block, patched at the end
    for (int k = 0; k < kCdTextMaxBlocks; ++k) {
        const Block& blk = discBlocks[k];
        if (!blk.present) continue;
        const bool dbcs = blk.language == kDoubleByteLanguage;
        PackWriter w(packs, uint8_t(k), dbcs);
        std::vector<std::string_view> items(tracks.size() + 1);
        for (int f = 0; f < kTextFields; ++f) {
            if (blk.fields[f].empty()) continue;
            items[0] = blk.fields[f];
            // Tracks without this field supply an empty view, which keeps item t + 1 in step with
            // track t.
            for (size_t t = 0; t < tracks.size(); ++t) items[t + 1] = trackBlocks[t][k].fields[f];
            if (!w.putField(kFieldTypes[f], items)) {
                out.clear();
                return 22;
            }
        }
        uint8_t info[3][12] = {};
        info[0][0] = dbcs ? 0x80 : 0x00;
        info[0][1] = 1;
        info[0][2] = uint8_t(tracks.size());
        for (int t = 0; t < 8; ++t) info[0][4 + t] = uint8_t(w.packsOf(uint8_t(0x80 + t)));
        for (int t = 0; t < 7; ++t) info[1][t] = uint8_t(w.packsOf(uint8_t(0x88 + t)));
        // The three size packs count themselves. They are not written yet when the counts are
        // read, so packsOf() cannot supply this number.
        info[1][7] = 3;
        // An offset rather than a pointer, since later blocks grow the vector and may move its
        // storage.
        const size_t first = packs.size();
        for (uint8_t i = 0; i < 3; ++i)
            if (!w.putSizeInfo(i, info[i])) {
                out.clear();
                return 22;
            }
        sizeInfoAt.push_back(first);
        lastSequence[k] = w.lastSequence();
        language[k] = blk.language;
    }
    if (packs.empty()) return 0;
    // Each block's size information lists the last sequence number and language of all eight
    // blocks, so it can be filled in only after the last block is written. Slots of absent blocks
    // stay 0.
    for (size_t at : sizeInfoAt) {
        uint8_t* p1 = packs.data() + at + kCdTextPackBytes;
        uint8_t* p2 = p1 + kCdTextPackBytes;
        std::memcpy(p1 + 4 + 8, lastSequence.data(), 4);
        std::memcpy(p2 + 4, lastSequence.data() + 4, 4);
        std::memcpy(p2 + 8, language.data(), 8);
    }
    // Must follow the patching above, as the CRC covers the 12 data bytes along with the 4 header
    // bytes. It is stored inverted, high byte first.
    for (size_t at = 0; at + kCdTextPackBytes <= packs.size(); at += kCdTextPackBytes) {
        const uint16_t crc = uint16_t(~frame::crc16Xmodem(packs.data() + at, 16));
        packs[at + 16] = uint8_t(crc >> 8);
        packs[at + 17] = uint8_t(crc);
    }
    // The length counts the two zero bytes after it but not itself: 4 packs give 72 + 2 = 74.
    // Eight full blocks give 36866, which still fits 16 bits.
    const size_t length = packs.size() + 2;
    out.reserve(packs.size() + kCdTextHeaderBytes);
    out.push_back(uint8_t(length >> 8));
    out.push_back(uint8_t(length));
    out.push_back(0);
    out.push_back(0);
    out.insert(out.end(), packs.begin(), packs.end());
    return 0;
}

int32_t buildInputCdTextPacks(Input& in) {
    in.cdTextPacks.clear();
    // File systems carry no CD-Text; only lists, DiscImages and discs do.
    if (in.kind == InputKind::kFileSystem || !in.hasCdText || in.sessions.empty()) return 0;
    const Session& first = in.sessions[0];
    std::vector<std::string_view> tracks;
    // The second bound keeps a session whose track range runs past the track table from reading
    // beyond it.
    for (uint32_t t = first.firstTrack; t < first.firstTrack + first.trackCount && t < in.tracks.size(); ++t)
        tracks.emplace_back(in.tracks[t].hasCdText ? std::string_view(in.tracks[t].cdText) : std::string_view{});
    return buildCdTextPacks(in.cdText, tracks, in.cdTextPacks);
}

}  // namespace ko::flow
