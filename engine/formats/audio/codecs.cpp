// The output formats a rip may choose.
//
// FFmpeg's Windows Media encoders are constant bit rate and take any rate in
// a range, so the formats are a table of our own: 44.1 kHz stereo at the
// usual rates. Variable bit rate does not exist here; its lists stay empty.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "codec_table.h"
#include "glue.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace ko::audio {
namespace detail {

std::span<const int32_t> wmaBitRates() {
    // The encoder refuses less than 24 kbps for stereo; above 192 kbps WMA
    // is no better than the CD it came from.
    static constexpr int32_t kRates[] = {32000, 48000, 64000, 80000, 96000, 128000, 160000, 192000};
    return kRates;
}

std::vector<const AVCodec*> wmaEncoders() {
    std::vector<const AVCodec*> out;
    void* it = nullptr;
    while (const AVCodec* c = av_codec_iterate(&it)) {
        if (!av_codec_is_encoder(c) || c->type != AVMEDIA_TYPE_AUDIO || !c->long_name) continue;
        std::string name = c->long_name;
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
        if (name.find("windows media") != std::string::npos) out.push_back(c);
    }
    return out;
}

}  // namespace detail

}  // namespace ko::audio

namespace ko::audio::glue {

std::vector<ListEntry> encoders() {
    std::vector<ListEntry> out;
    const auto list = detail::wmaEncoders();
    for (size_t i = 0; i < list.size(); ++i)
        out.push_back({std::string(list[i]->long_name).substr(0, 64) + " (.wma)", uint32_t(i)});
    return out;
}

int32_t formats(uint32_t codec, std::vector<ListEntry>& out) {
    out.clear();
    if (codec >= detail::wmaEncoders().size()) return 22;
    const auto rates = detail::wmaBitRates();
    for (size_t i = 0; i < rates.size(); ++i) {
        char text[64];
        std::snprintf(text, sizeof text, "%d kbps, 44 kHz, stereo (Constant Bit Rate)", rates[i] / 1000);
        const bool seen = std::any_of(out.begin(), out.end(), [&](const ListEntry& e) { return e.text == text; });
        if (!seen) out.push_back({text, uint32_t(i)});
    }
    return 0;
}

}  // namespace ko::audio::glue
