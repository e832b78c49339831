// Opening a compressed audio file with FFmpeg, shared by the description and
// the decoder, so both see the same container, stream and decoder.
//
// FFmpeg takes a name as a URL and picks a demuxer by probing the content, so
// a ".mp3" could be a playlist or a concat script that reaches other files.
// Files are opened as "file:" plus the absolute path, with only the file
// protocol and only the four containers we read allowed.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace ko::audio::detail {

struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketCloser {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameCloser {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwrCloser {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct AvioCloser {
    void operator()(AVIOContext* io) const {
        if (!io) return;
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;
using PacketPtr = std::unique_ptr<AVPacket, PacketCloser>;
using FramePtr = std::unique_ptr<AVFrame, FrameCloser>;
using SwrPtr = std::unique_ptr<SwrContext, SwrCloser>;
using AvioPtr = std::unique_ptr<AVIOContext, AvioCloser>;

// Where the bytes come from: a file by path, or a buffer the caller keeps alive.
struct Origin {
    std::string path;
    std::span<const uint8_t> memory;
    bool inMemory = false;
};

// Reads from an Origin for the memory AVIOContext.
struct MemoryReader {
    std::span<const uint8_t> data;
    int64_t pos = 0;
};

// An open file: its container, the one audio stream, and an opened decoder.
struct Input {
    std::unique_ptr<MemoryReader> reader;  // before io and format: they use it
    AvioPtr io;
    FormatPtr format;
    CodecPtr codec;
    AVStream* stream = nullptr;
    int32_t type = 0;  // kTypeMp3 ...
};

// Opens origin: 0, 202 (no such file), 22 (not openable, no audio, or more
// than one audio stream), 32 (codec missing, DRM-protected WMA).
int32_t openInput(const Origin& origin, Input& in);

}  // namespace ko::audio::detail
