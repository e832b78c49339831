// Demux, decode and resample one compressed file to CD audio.
#include "pcm_stream.h"

#include <algorithm>
#include <cstring>

namespace ko::audio::detail {
namespace {

constexpr int kCdRate = 44100;
constexpr size_t kFrameBytes = 4;
// Demuxers that hit garbage may report it packet after packet; this many in
// a row without one good packet ends the stream instead of spinning.
constexpr int kMaxBadReads = 1024;
// The end is padded to the described length by at most this much; more would
// mean the source changed its rate midway and the count no longer applies.
constexpr int64_t kMaxEndPad = kCdRate;

}  // namespace

int64_t cdFramesFor(int64_t sourceSamples, int rate) {
    if (rate <= 0 || sourceSamples <= 0) return 0;
    if (rate == kCdRate) return sourceSamples;
    return av_rescale_rnd(sourceSamples, kCdRate, rate, AV_ROUND_NEAR_INF);
}

int32_t PcmStream::open(const Origin& origin) {
    swr_.reset();
    av_channel_layout_uninit(&swrLayout_);
    swrRate_ = 0;
    swrFormat_ = -1;
    sourceSamples_ = 0;
    origin_ = 0;
    haveOrigin_ = false;
    cdFrames_ = 0;
    demuxEnded_ = false;
    ended_ = false;
    const int32_t r = openInput(origin, in_);
    if (r != 0) return r;
    packet_.reset(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    if (!packet_ || !frame_) return 21;
    rate_ = in_.codec->sample_rate;
    return 0;
}

int32_t PcmStream::configure(const AVFrame& f) {
    AVChannelLayout inLayout{};
    if (f.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || f.ch_layout.nb_channels <= 0) {
        const int n = f.ch_layout.nb_channels > 0 ? f.ch_layout.nb_channels : in_.codec->ch_layout.nb_channels;
        av_channel_layout_default(&inLayout, n);
    } else if (av_channel_layout_copy(&inLayout, &f.ch_layout) < 0) {
        return 21;
    }
    if (swr_ && swrRate_ == f.sample_rate && swrFormat_ == f.format &&
        av_channel_layout_compare(&swrLayout_, &inLayout) == 0) {
        av_channel_layout_uninit(&inLayout);
        return 0;
    }
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    SwrContext* s = nullptr;
    if (swr_alloc_set_opts2(&s, &stereo, AV_SAMPLE_FMT_S16, kCdRate, &inLayout,
                            AVSampleFormat(f.format), f.sample_rate, 0, nullptr) < 0 ||
        swr_init(s) < 0) {
        swr_free(&s);
        av_channel_layout_uninit(&inLayout);
        return 21;
    }
    swr_.reset(s);
    av_channel_layout_uninit(&swrLayout_);
    swrLayout_ = inLayout;
    swrRate_ = f.sample_rate;
    swrFormat_ = f.format;
    return 0;
}

void PcmStream::appendSilence(std::vector<uint8_t>& out, int64_t frames) {
    if (frames <= 0) return;
    out.resize(out.size() + size_t(frames) * kFrameBytes, 0);
    cdFrames_ += frames;
}

int32_t PcmStream::convertFrame(std::vector<uint8_t>& out) {
    AVFrame& f = *frame_;
    if (f.nb_samples <= 0 || f.sample_rate <= 0) return 0;
    if (configure(f) != 0) return 21;
    const int room = swr_get_out_samples(swr_.get(), f.nb_samples);
    if (room < 0) return 21;
    const size_t at = out.size();
    out.resize(at + size_t(room) * kFrameBytes);
    uint8_t* dst = out.data() + at;
    const int got = swr_convert(swr_.get(), &dst, room, const_cast<const uint8_t**>(f.extended_data),
                                f.nb_samples);
    if (got < 0) {
        out.resize(at);
        return 21;
    }
    out.resize(at + size_t(got) * kFrameBytes);
    cdFrames_ += got;
    return 0;
}

void PcmStream::finish(std::vector<uint8_t>& out, bool convert) {
    ended_ = true;
    if (!convert) return;
    if (swr_) {
        for (;;) {
            const int room = std::max(swr_get_out_samples(swr_.get(), 0), 4096);
            const size_t at = out.size();
            out.resize(at + size_t(room) * kFrameBytes);
            uint8_t* dst = out.data() + at;
            const int got = swr_convert(swr_.get(), &dst, room, nullptr, 0);
            out.resize(at + size_t(std::max(got, 0)) * kFrameBytes);
            if (got <= 0) break;
            cdFrames_ += got;
        }
    }
    // Cut or pad the end to the length the source samples give.
    const int64_t target = cdFramesFor(sourceSamples_, rate_);
    if (cdFrames_ > target) {
        // Everything in out is still undelivered, so the surplus can go.
        const int64_t cut = std::min(cdFrames_ - target, int64_t(out.size() / kFrameBytes));
        out.resize(out.size() - size_t(cut) * kFrameBytes);
        cdFrames_ -= cut;
    } else if (cdFrames_ < target) {
        appendSilence(out, std::min(target - cdFrames_, kMaxEndPad));
    }
}

// A frame the decoder dropped (damaged beyond concealment) leaves its time
// empty: the next frame's timestamp lies ahead of the samples delivered.
// Silence of that length keeps the later audio in its place.
void PcmStream::fillGap(std::vector<uint8_t>& out, bool convert) {
    const int64_t ts = frame_->best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE) return;
    const int64_t at = av_rescale_q(ts, in_.stream->time_base, AVRational{1, rate_});
    if (!haveOrigin_) {
        origin_ = at;
        haveOrigin_ = true;
        return;
    }
    const int64_t gap = at - origin_ - sourceSamples_;
    // Container clocks in milliseconds round by up to a millisecond a frame.
    const int64_t slack = std::max<int64_t>(rate_ / 500, 32);
    if (gap <= slack || gap > int64_t(rate_) * 10) return;
    sourceSamples_ += gap;
    if (convert) appendSilence(out, cdFramesFor(gap, rate_));
}

int32_t PcmStream::fill(std::vector<uint8_t>& out, size_t want, bool convert) {
    AVCodecContext* codec = in_.codec.get();
    int badReads = 0;
    while (!ended_ && (!convert || out.size() < want)) {
        const int r = avcodec_receive_frame(codec, frame_.get());
        if (r == 0) {
            fillGap(out, convert);
            sourceSamples_ += frame_->nb_samples;
            const int32_t c = convert ? convertFrame(out) : 0;
            av_frame_unref(frame_.get());
            if (c != 0) return c;
            continue;
        }
        if (r == AVERROR_EOF || (r != AVERROR(EAGAIN) && demuxEnded_)) {
            finish(out, convert);
            continue;
        }
        // EAGAIN, or a damaged frame the decoder gave up on: it wants input.
        if (demuxEnded_) {
            finish(out, convert);
            continue;
        }
        const int rr = av_read_frame(in_.format.get(), packet_.get());
        if (rr == AVERROR_EOF || (rr == AVERROR_INVALIDDATA && ++badReads > kMaxBadReads)) {
            demuxEnded_ = true;
            avcodec_send_packet(codec, nullptr);
            continue;
        }
        if (rr == AVERROR(EAGAIN) || rr == AVERROR_INVALIDDATA) continue;
        if (rr < 0) {
            // A truncated file ends like any other; only a failing read is an error.
            if (avio_feof(in_.format->pb) && !in_.format->pb->error) {
                demuxEnded_ = true;
                avcodec_send_packet(codec, nullptr);
                continue;
            }
            return 21;
        }
        badReads = 0;
        if (packet_->stream_index != in_.stream->index) {
            av_packet_unref(packet_.get());
            continue;
        }
        const int s = avcodec_send_packet(codec, packet_.get());
        if (s < 0 && s != AVERROR(EAGAIN)) {
            // A packet the decoder refuses still took its time in the file:
            // silence of its length keeps later audio in place.
            const int64_t d = packet_->duration > 0
                                  ? av_rescale_q(packet_->duration, in_.stream->time_base, AVRational{1, rate_})
                                  : 0;
            sourceSamples_ += d;
            if (convert) appendSilence(out, cdFramesFor(d, rate_));
        }
        av_packet_unref(packet_.get());
    }
    return 0;
}

}  // namespace ko::audio::detail
