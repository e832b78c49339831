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

#include "glue.h"
#include "kokit.h"
#include "pcm_stream.h"
#include "text.h"

namespace ko::audio::glue {
namespace {

constexpr int32_t kCdFramesPerSector = 588;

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
    out.title = detail::cleanText(tag(in.format.get(), in.stream, "title"));
    out.artist = detail::cleanText(tag(in.format.get(), in.stream, "artist"));
    if (out.artist.empty()) out.artist = detail::cleanText(tag(in.format.get(), in.stream, "author"));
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

}  // namespace ko::audio::glue
