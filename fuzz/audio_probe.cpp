// Describe and decode of compressed audio held in memory, through the same
// container whitelist as files: a result code or CD audio, never a crash.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "audio.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_audio_probe: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ko::audio;
    const std::span<const uint8_t> bytes(data, size);
    Description d;
    const int32_t r = describeMemory(bytes, d);
    check(r == 0 || r == 21 || r == 22 || r == 32, "unexpected result code");
    if (r != 0) return 0;
    check(d.sectors >= 0 && d.cdFrames >= 0, "negative length");
    check(d.title.size() < kTextSize && d.artist.size() < kTextSize, "text not cut");
    auto decoder = Decoder::forMemory(bytes);
    uint32_t got = 0;
    if (decoder->operate(1, nullptr, 0, &got) != 0) return 0;
    // A bounded amount: a forged header may claim hours.
    std::vector<uint8_t> buf(2352 * 7 + 1);
    for (int i = 0; i < 16; ++i) {
        if (decoder->operate(2, buf.data(), uint32_t(buf.size()), &got) != 0) break;
        check(got == buf.size(), "short read");
    }
    check(decoder->operate(3, nullptr, 0, &got) == 0, "close failed");
    return 0;
}
