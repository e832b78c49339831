// Describing an audio file: what KoAudioInfo reports, for compressed files.
//
// The length must be what the decoder delivers: the input reads exactly the
// declared sectors, so a short count cuts the song and a long one pads it.
// Container durations are often estimates (an MP3 without a Xing header is
// timed from its bit rate, ASF in milliseconds), so the count comes from the
// exact places: FLAC's STREAMINFO, MP3 frames with the encoder delay and
// padding the file declares, else decoding (ASF, Ogg).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "audio.h"
#include "kokit.h"
#include "pcm_stream.h"

namespace ko::audio {
namespace {

constexpr int32_t kCdFramesPerSector = 588;

// Titles go into document lines and CD-Text: invalid UTF-8 and control
// characters become '?', and the text is cut, at a character boundary, to
// what KoAudioInfo's buffers hold.
std::string cleanText(const char* raw) {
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

const char* tag(const AVFormatContext* f, const AVStream* s, const char* key) {
    // Vorbis comments and Opus tags sit on the stream, the others on the file.
    const AVDictionaryEntry* e = av_dict_get(f->metadata, key, nullptr, 0);
    if (!e || !*e->value) e = av_dict_get(s->metadata, key, nullptr, 0);
    return e && *e->value ? e->value : nullptr;
}

// Total samples from FLAC's STREAMINFO (the codec's extradata): 36 bits
// after 20 bits of rate, 3 of channels and 5 of sample size. 0 when unknown.
int64_t streamInfoSamples(const AVCodecParameters* p) {
    if (!p->extradata || p->extradata_size < 18) return 0;
    const uint8_t* d = p->extradata;
    return (int64_t(d[13] & 0x0F) << 32) | (int64_t(d[14]) << 24) | (int64_t(d[15]) << 16) |
           (int64_t(d[16]) << 8) | int64_t(d[17]);
}

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Walks the packets: their durations, less the samples the side data tells
// the decoder to drop at the start (encoder delay) and end (padding).
// -1 when a packet has no duration, so the count must come from decoding.
int64_t packetSamples(detail::Input& in) {
    detail::PacketPtr pkt(av_packet_alloc());
    if (!pkt) return -1;
    const AVRational samples{1, in.codec->sample_rate};
    int64_t total = 0;
    int bad = 0;
    for (;;) {
        const int r = av_read_frame(in.format.get(), pkt.get());
        if (r == AVERROR_EOF) break;
        if (r == AVERROR_INVALIDDATA || r == AVERROR(EAGAIN)) {
            if (++bad > 1024) break;
            continue;
        }
        if (r < 0) return avio_feof(in.format->pb) && !in.format->pb->error ? total : -2;
        bad = 0;
        if (pkt->stream_index == in.stream->index) {
            if (pkt->duration <= 0) {
                av_packet_unref(pkt.get());
                return -1;
            }
            int64_t d = av_rescale_q(pkt->duration, in.stream->time_base, samples);
            size_t size = 0;
            const uint8_t* skip = av_packet_get_side_data(pkt.get(), AV_PKT_DATA_SKIP_SAMPLES, &size);
            if (skip && size >= 8) d -= int64_t(le32(skip)) + int64_t(le32(skip + 4));
            total += d;
        }
        av_packet_unref(pkt.get());
    }
    return std::max<int64_t>(total, 0);
}

int32_t describeOrigin(const detail::Origin& origin, Description& out) {
    out = Description{};
    detail::PcmStream stream;
    int32_t r = stream.open(origin);
    // A file that cannot be opened is a parameter error here; only the
    // decoder's open reports it as not found.
    if (r == 202) return 22;
    if (r != 0) return r;
    detail::Input& in = stream.input();
    const AVCodecParameters* par = in.stream->codecpar;
    const int rate = in.codec->sample_rate;

    int64_t samples = in.type == kTypeFlac ? streamInfoSamples(par) : 0;
    // Ogg packet durations disagree with the decoder at both ends (Vorbis
    // windows, Opus pre-skip), and ASF's are milliseconds: those decode.
    if (samples <= 0 && in.type == kTypeMp3) {
        samples = packetSamples(in);
        if (samples == -2) return 21;
    }
    if (samples <= 0) {
        // No exact count in the file: decode it, as the decoder will.
        detail::PcmStream counter;
        if ((r = counter.open(origin)) != 0) return r;
        std::vector<uint8_t> none;
        if ((r = counter.fill(none, 0, false)) != 0) return r;
        samples = counter.sourceSamples();
    }

    out.type = in.type;
    out.sampleFormat = KO_SAMPLE_FORMAT_CD;
    out.bits = par->bits_per_raw_sample > 0 && par->bits_per_raw_sample <= 32 ? par->bits_per_raw_sample : 16;
    out.rate = rate;
    out.channels = in.codec->ch_layout.nb_channels;
    out.cdFrames = detail::cdFramesFor(samples, rate);
    out.sectors = int32_t(std::min<int64_t>(out.cdFrames / kCdFramesPerSector, INT32_MAX));
    out.milliseconds = int32_t(std::min<int64_t>(av_rescale(samples, 1000, rate), INT32_MAX));
    int64_t bitRate = par->bit_rate > 0 ? par->bit_rate : in.format->bit_rate;
    if (bitRate <= 0 && samples > 0) {
        const int64_t bytes = origin.inMemory ? int64_t(origin.memory.size()) : avio_size(in.format->pb);
        if (bytes > 0) bitRate = av_rescale(bytes * 8, rate, samples);
    }
    out.bitRate = int32_t(std::clamp<int64_t>(bitRate, 0, INT32_MAX));
    out.title = cleanText(tag(in.format.get(), in.stream, "title"));
    out.artist = cleanText(tag(in.format.get(), in.stream, "artist"));
    if (out.artist.empty()) out.artist = cleanText(tag(in.format.get(), in.stream, "author"));
    return 0;
}

}  // namespace

int32_t describe(const std::string& path, Description& out) {
    detail::Origin origin;
    origin.path = path;
    return describeOrigin(origin, out);
}

int32_t describeMemory(std::span<const uint8_t> data, Description& out) {
    detail::Origin origin;
    origin.memory = data;
    origin.inMemory = true;
    return describeOrigin(origin, out);
}

int32_t describeAudio(const std::string& path, Description& out, std::string& typeText) {
    typeText.clear();
    out = Description{};
    int32_t kind = KO_AUDIO_KIND_NONE, code = KO_SAMPLE_FORMAT_NONE;
    int32_t bits = 0, rate = 0, channels = 0, bitRate = 0, sectors = 0, ms = 0;
    char title[KO_AUDIO_TEXT_SIZE] = {}, artist[KO_AUDIO_TEXT_SIZE] = {};
    uint32_t offset = 0;
    const int32_t w = KoAudioInfo(path.c_str(), &kind, &code, &bits, &rate, &channels, &bitRate, &sectors,
                                  &ms, title, artist, &offset);
    char text[64];
    if (w == 0 && kind == KO_AUDIO_KIND_WAVE) {
        // A WAV file is the engine's own; FFmpeg never decodes one it refused.
        if (code == KO_SAMPLE_FORMAT_NONE) return 22;
        out = Description{kTypeWav, code, bits, rate, channels, bitRate, sectors, ms,
                          cleanText(title), cleanText(artist), int64_t(sectors) * kCdFramesPerSector};
        char chan[16];
        if (channels == 1)
            std::snprintf(chan, sizeof chan, "mono");
        else if (channels == 2)
            std::snprintf(chan, sizeof chan, "stereo");
        else
            std::snprintf(chan, sizeof chan, "%dchan.", channels);
        std::snprintf(text, sizeof text, "Wave %dHz %dbit %s", rate, bits, chan);
        typeText = text;
        return 0;
    }
    const int32_t r = describe(path, out);
    if (r != 0) return r;
    static constexpr const char* kNames[] = {"", "Wave", "MP3", "WMA", "FLAC", "Vorbis", "Opus"};
    std::snprintf(text, sizeof text, "%s %dKbps", kNames[out.type], out.bitRate / 1000);
    typeText = text;
    return 0;
}

}  // namespace ko::audio
