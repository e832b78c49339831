// Arbitrary exchange texts for the disc and its tracks: the first byte gives
// the track count, byte 0xFF splits the disc text from each track's. Checks
// the invariants a lead-in relies on: a header that counts whole packs, at
// most 256 packs a block, and valid CRCs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "flow/cdtext_packs.h"
#include "frame/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t tracks = data[0] % 101;
    std::vector<std::string_view> parts;
    const char* p = reinterpret_cast<const char*>(data + 1);
    const char* end = reinterpret_cast<const char*>(data + size);
    const char* at = p;
    for (const char* c = p; c <= end; ++c)
        if (c == end || uint8_t(*c) == 0xFF) {
            parts.emplace_back(at, size_t(c - at));
            at = c + 1;
        }
    const std::string_view disc = parts.empty() ? std::string_view{} : parts[0];
    std::vector<std::string_view> trackTexts(tracks);
    for (size_t i = 0; i < tracks && i + 1 < parts.size(); ++i) trackTexts[i] = parts[i + 1];
    std::vector<uint8_t> out;
    const int32_t rc = ko::flow::buildCdTextPacks(disc, trackTexts, out);
    if (rc != 0 && !out.empty()) std::abort();
    if (out.empty()) return 0;
    const size_t packs = (out.size() - 4) / 18;
    if ((out.size() - 4) % 18 || size_t(out[0] << 8 | out[1]) != out.size() - 2) std::abort();
    size_t perBlock[8] = {};
    for (size_t i = 0; i < packs; ++i) {
        const uint8_t* pk = out.data() + 4 + 18 * i;
        if (++perBlock[(pk[3] >> 4) & 7] > 256) std::abort();
        const uint16_t crc = uint16_t(~ko::frame::crc16Xmodem(pk, 16));
        if (pk[16] != uint8_t(crc >> 8) || pk[17] != uint8_t(crc)) std::abort();
    }
    return 0;
}
