// Writing a ripped WMA track through FFmpeg's ASF muxer and Windows Media
// encoders (WAV rips are the engine's own writer's).
//
// The WMA goes to a temporary file beside the target, renamed over it when
// the trailer is written, so a failed or abandoned rip leaves nothing.
// Timestamps count samples: adding a per-write duration in 100 ns units
// would drift by a rounding step each write.
#include <fcntl.h>
#include <miru/platform/errors.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "codec_table.h"
#include "glue.h"
#include "input.h"

namespace ko::audio::glue {
namespace {

// Turns 16-bit stereo CD audio into a tagged WMA file. open creates the temporary file, sets up
// muxer and encoder and writes the header. write splits its bytes into CD frames for put, which
// fills one encoder frame; a full one goes through sendFrame and drain to the muxer, whose output
// leaves by writeFd. close sends what is left, writes the trailer and renames the file. They all
// work on one State, whose open descriptor marks a temporary file that must still be removed.
constexpr int kCdRate = 44100;
constexpr int kIoBufferBytes = 65536;

struct OutputCloser {
    void operator()(AVFormatContext* c) const { avformat_free_context(c); }
};

// FFmpeg 5.1 declares the write callback with a non-const buffer.
int writeFd(void* opaque, uint8_t* buf, int size) {
    const int fd = *static_cast<int*>(opaque);
    int done = 0;
    // A write may take only part of the buffer, so the loop goes on from done until the block is
    // out. A write of zero bytes counts as a full disk, which keeps the loop from spinning.
    while (done < size) {
        const ssize_t w = ::write(fd, buf + done, size_t(size - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return AVERROR(w < 0 ? errno : ENOSPC);
        done += int(w);
    }
    return size;
}

int64_t seekFd(void* opaque, int64_t offset, int whence) {
    const int fd = *static_cast<int*>(opaque);
    // FFmpeg asks for the file size through this flag, not for a seek, so the position is put back
    // once the end is measured.
    if (whence & AVSEEK_SIZE) {
        const off_t cur = ::lseek(fd, 0, SEEK_CUR);
        const off_t end = ::lseek(fd, 0, SEEK_END);
        ::lseek(fd, cur, SEEK_SET);
        return end;
    }
    const off_t r = ::lseek(fd, off_t(offset), whence & ~AVSEEK_FORCE);
    return r < 0 ? AVERROR(errno) : int64_t(r);
}

}  // namespace

// Lives on the heap and does not move, because the I/O context keeps the address of fd.
struct WmaWriter::State {
    std::string target;
    std::string temp;
    int fd = -1;
    detail::AvioPtr io;
    std::unique_ptr<AVFormatContext, OutputCloser> format;
    detail::CodecPtr codec;
    detail::FramePtr frame;
    detail::PacketPtr packet;
    AVStream* stream = nullptr;
    int frameFill = 0;    // frames in `frame` so far
    int64_t samples = 0;  // timestamp of the next frame
    uint8_t partial[4] = {};
    size_t partialBytes = 0;
    int32_t error = 0;
    bool done = false;

    ~State() { discard(); }
    // An fd of 0 or more means the temporary file still has to go. close sets it to -1 after the
    // rename, so the destructor then removes nothing.
    void discard() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
            ::unlink(temp.c_str());
        }
    }
    // Moves finished packets from the encoder to the muxer. EAGAIN (more input needed) and EOF
    // (flushed) both end the loop as success; an encoder failure gives 21, a muxer failure 206.
    int32_t drain() {
        for (;;) {
            const int r = avcodec_receive_packet(codec.get(), packet.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
            if (r < 0) return 21;
            // The encoder counts in 1/44100 s, while the muxer may have chosen another time base
            // for the stream when the header was written.
            av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            if (av_interleaved_write_frame(format.get(), packet.get()) < 0) return 206;
        }
    }
    int32_t sendFrame() {
        // The timestamp is the number of samples sent before this frame: with 2048-sample frames
        // 0, 2048, 4096.
        frame->pts = samples;
        samples += frame->nb_samples;
        frameFill = 0;
        if (avcodec_send_frame(codec.get(), frame.get()) < 0) return 21;
        const int32_t r = drain();
        // The encoder may still hold a reference to the frame's buffers, so the frame needs
        // buffers of its own before put writes the next samples.
        if (r == 0 && av_frame_make_writable(frame.get()) < 0) return 21;
        return r;
    }
    // One CD frame (little-endian 16-bit left and right) into the planar float frame.
    int32_t put(const uint8_t* p) {
        auto* left = reinterpret_cast<float*>(frame->data[0]);
        auto* right = reinterpret_cast<float*>(frame->data[1]);
        // The bytes 00 80 make 0x8000, which is -32768 and so -1.0; FF 7F make 32767, just under
        // 1.0.
        left[frameFill] = float(int16_t(uint16_t(p[0] | p[1] << 8))) / 32768.0f;
        right[frameFill] = float(int16_t(uint16_t(p[2] | p[3] << 8))) / 32768.0f;
        return ++frameFill == frame->nb_samples ? sendFrame() : 0;
    }
};

WmaWriter::WmaWriter() : state_(std::make_unique<State>()) {}
WmaWriter::~WmaWriter() = default;

int32_t WmaWriter::open(std::unique_ptr<WmaWriter>& out, const std::string& path, uint32_t codec, uint32_t format,
                     const std::string& album, const std::string& title, const std::string& artist) {
    out.reset();
    if (path.empty() || album.size() > kMaxWriterText || title.size() > kMaxWriterText ||
        artist.size() > kMaxWriterText)
        return 22;
    std::unique_ptr<WmaWriter> w(new WmaWriter());
    State& s = *w->state_;
    const auto encoders = detail::wmaEncoders();
    const auto rates = detail::wmaBitRates();
    // Variable bit rate (bit 31, with bit 30 for two passes) has no encoder here.
    if (codec >= encoders.size() || (format & kVariableOnePass) || format >= rates.size()) return 22;

    s.target = path;
    const std::filesystem::path dir = std::filesystem::path(path).parent_path();
    static std::atomic<uint32_t> counter{0};
    // A name already in use gives EEXIST and the next counter value is tried, up to 64 times; any
    // other failure is returned at once. Process 1000 with counter 0 gives ~Ko3E8BB8.tmp.
    for (int attempt = 0; attempt < 64 && s.fd < 0; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "~Ko%06X.tmp", (uint32_t(::getpid()) * 4099u + counter++) & 0xFFFFFFu);
        s.temp = (dir.empty() ? std::filesystem::path(name) : dir / name).string();
        s.fd = ::open(s.temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (s.fd < 0 && errno != EEXIST) return miru::platform::resultFromErrno(errno);
    }
    if (s.fd < 0) return 205;

    AVFormatContext* oc = nullptr;
    if (avformat_alloc_output_context2(&oc, nullptr, "asf", nullptr) < 0 || !oc) return 21;
    s.format.reset(oc);
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
    AVIOContext* io = buffer ? avio_alloc_context(buffer, kIoBufferBytes, 1, &s.fd, nullptr, writeFd, seekFd) : nullptr;
    if (!io) {
        av_free(buffer);
        return 21;
    }
    s.io.reset(io);
    oc->pb = io;
    oc->flags |= AVFMT_FLAG_CUSTOM_IO;

    const AVCodec* enc = encoders[codec];
    s.stream = avformat_new_stream(oc, nullptr);
    s.codec.reset(avcodec_alloc_context3(enc));
    s.frame.reset(av_frame_alloc());
    s.packet.reset(av_packet_alloc());
    if (!s.stream || !s.codec || !s.frame || !s.packet) return 21;
    AVCodecContext* c = s.codec.get();
    c->sample_fmt = enc->sample_fmts ? enc->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
    // put writes planar floats, so an encoder that wants another format is refused.
    if (c->sample_fmt != AV_SAMPLE_FMT_FLTP) return 32;
    c->sample_rate = kCdRate;
    const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    av_channel_layout_copy(&c->ch_layout, &stereo);
    c->bit_rate = rates[format];
    c->time_base = AVRational{1, kCdRate};
    // Has to be set before the encoder is opened. The stream's parameters are copied after that,
    // since opening fills in the extradata and the frame size.
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(c, enc, nullptr) < 0) return 21;
    if (avcodec_parameters_from_context(s.stream->codecpar, c) < 0) return 21;
    s.stream->time_base = c->time_base;

    const std::pair<const char*, const std::string*> tags[] = {{"album", &album}, {"title", &title}, {"artist", &artist}};
    for (const auto& [key, value] : tags)
        if (!value->empty() && av_dict_set(&oc->metadata, key, value->c_str(), 0) < 0) return 22;
    if (avformat_write_header(oc, nullptr) < 0) return 21;

    AVFrame* f = s.frame.get();
    f->nb_samples = c->frame_size > 0 ? c->frame_size : 2048;
    f->format = c->sample_fmt;
    f->sample_rate = kCdRate;
    av_channel_layout_copy(&f->ch_layout, &stereo);
    if (av_frame_get_buffer(f, 0) < 0) return 21;
    // Only here does the caller get a writer. On an earlier return w is destroyed, and State
    // removes the temporary file.
    out = std::move(w);
    return 0;
}

int32_t WmaWriter::write(std::span<const uint8_t> data) {
    State& s = *state_;
    if (s.done) return 22;
    // The first failure sticks: later writes return it, and close reports it and discards the
    // file.
    if (s.error) return s.error;
    // data may end anywhere within a 4-byte CD frame. Of 6 bytes, 4 are encoded and 2 wait in
    // partial; the next call takes its first 2 bytes to complete them.
    size_t i = 0;
    while (s.partialBytes > 0 && s.partialBytes < 4 && i < data.size()) s.partial[s.partialBytes++] = data[i++];
    if (s.partialBytes == 4) {
        s.partialBytes = 0;
        if ((s.error = s.put(s.partial)) != 0) return s.error;
    }
    for (; i + 4 <= data.size(); i += 4)
        if ((s.error = s.put(data.data() + i)) != 0) return s.error;
    while (i < data.size()) s.partial[s.partialBytes++] = data[i++];
    return 0;
}

int32_t WmaWriter::close() {
    State& s = *state_;
    if (s.done) return 22;
    // Set before anything can fail, so a second close gives 22 whatever the first returned.
    s.done = true;
    int32_t r = s.error;
    if (r == 0 && s.frameFill > 0) {
        // The encoder takes whole frames only: the last one is padded with silence.
        for (int ch = 0; ch < 2; ++ch) {
            auto* p = reinterpret_cast<float*>(s.frame->data[ch]);
            std::fill(p + s.frameFill, p + s.frame->nb_samples, 0.0f);
        }
        r = s.sendFrame();
    }
    // A null frame starts the flush: the encoder gives up its delayed packets and drain runs until
    // EOF.
    if (r == 0) r = avcodec_send_frame(s.codec.get(), nullptr) < 0 ? 21 : s.drain();
    if (r == 0 && av_write_trailer(s.format.get()) < 0) r = 206;
    if (r == 0) {
        // A write error may surface only when the buffer is emptied, so the I/O context's own
        // error is checked after the flush.
        avio_flush(s.io.get());
        if (s.io->error < 0) r = 206;
    }
    // The rename comes after the data has reached the disk, so an existing target is replaced only
    // by a finished file.
    if (r == 0 && ::fsync(s.fd) != 0) r = miru::platform::resultFromErrno(errno);
    if (r == 0 && ::rename(s.temp.c_str(), s.target.c_str()) != 0) r = miru::platform::resultFromErrno(errno);
    if (r != 0) {
        s.discard();
        return r;
    }
    ::close(s.fd);
    s.fd = -1;
    return 0;
}

}  // namespace ko::audio::glue
