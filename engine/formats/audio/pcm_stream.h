// The decoding loop shared by the decoder callback and by the description
// of files whose container holds no exact sample count: demux, decode,
// resample to CD audio.
//
// Its length is fixed by the source: the number of source samples the
// decoder delivered (after the encoder delay and padding the file names),
// scaled to 44100 Hz and rounded to the nearest frame. The resampler's own
// flush may give a frame more or less; the end is cut or padded to that
// count, so the description and the decoded audio always agree.
#pragma once

#include <cstdint>
#include <vector>

#include "input.h"

namespace ko::audio::detail {

// CD frames for a count of source samples at rate.
int64_t cdFramesFor(int64_t sourceSamples, int rate);

class PcmStream {
  public:
    PcmStream() = default;
    ~PcmStream() { av_channel_layout_uninit(&swrLayout_); }
    PcmStream(const PcmStream&) = delete;
    PcmStream& operator=(const PcmStream&) = delete;
    // Opens origin; the result codes of openInput.
    int32_t open(const Origin& origin);
    // Appends CD audio (16-bit stereo, 4 bytes a frame) to out until it holds
    // at least want bytes or the stream has ended. convert = false only counts
    // source samples (nothing is appended). 0, or 21 for a read error.
    int32_t fill(std::vector<uint8_t>& out, size_t want, bool convert = true);
    bool ended() const { return ended_; }
    int64_t sourceSamples() const { return sourceSamples_; }
    Input& input() { return in_; }

  private:
    int32_t convertFrame(std::vector<uint8_t>& out);
    int32_t configure(const AVFrame& f);
    void appendSilence(std::vector<uint8_t>& out, int64_t frames);
    void fillGap(std::vector<uint8_t>& out, bool convert);
    void finish(std::vector<uint8_t>& out, bool convert);

    Input in_;
    PacketPtr packet_;
    FramePtr frame_;
    SwrPtr swr_;
    int swrRate_ = 0;
    int swrFormat_ = -1;
    AVChannelLayout swrLayout_{};
    int rate_ = 0;
    int64_t sourceSamples_ = 0;
    int64_t origin_ = 0;  // timestamp of the first frame, in samples
    bool haveOrigin_ = false;
    int64_t cdFrames_ = 0;
    bool demuxEnded_ = false;
    bool ended_ = false;
};

}  // namespace ko::audio::detail
