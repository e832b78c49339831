// Opening a compressed audio file: container, the one audio stream, decoder.
#include "input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "audio.h"

namespace ko::audio::detail {
namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kParameter = 22;
constexpr int32_t kNotSupported = 32;
constexpr int32_t kNotFound = 202;

// FFmpeg's short demuxer names. typeOf compares against the same names, so a container added here
// needs a case there or it ends as not supported.
constexpr const char* kContainers = "mp3,asf,flac,ogg";
constexpr int kMemoryBufferBytes = 32768;

// FFmpeg reports damaged frames on stderr; a library must not. MIRU_FFMPEG_LOG=1
// brings its messages back when a file needs looking into.
void quietLibraries() {
    // The log level is global to the process, so it is set once, on the first open; later changes
    // to the variable have no effect.
    static std::once_flag once;
    std::call_once(once, [] {
        const char* v = std::getenv("MIRU_FFMPEG_LOG");
        av_log_set_level(v && *v == '1' ? AV_LOG_WARNING : AV_LOG_QUIET);
    });
}

// Read callback of the memory AVIOContext. The end is reported as AVERROR_EOF, since FFmpeg does
// not take 0 as end of file. With 100 bytes left and a size of 32768 it returns 100, and the next
// call returns the end.
int readMemory(void* opaque, uint8_t* buf, int size) {
    auto* r = static_cast<MemoryReader*>(opaque);
    const int64_t left = int64_t(r->data.size()) - r->pos;
    if (left <= 0) return AVERROR_EOF;
    const int n = int(std::min<int64_t>(left, size));
    std::memcpy(buf, r->data.data() + r->pos, size_t(n));
    r->pos += n;
    return n;
}

int64_t seekMemory(void* opaque, int64_t offset, int whence) {
    auto* r = static_cast<MemoryReader*>(opaque);
    const int64_t size = int64_t(r->data.size());
    // A size query, not a move: it answers the length and leaves pos alone, so it has to come
    // before the switch.
    if (whence & AVSEEK_SIZE) return size;
    int64_t to = 0;
    // AVSEEK_FORCE is a flag that may be added to whence; it is masked off so the plain cases
    // match.
    switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET: to = offset; break;
        case SEEK_CUR: to = r->pos + offset; break;
        case SEEK_END: to = size + offset; break;
        default: return AVERROR(EINVAL);
    }
    // Seeking exactly to the end is allowed and makes the next read report the end. A refused seek
    // keeps the old position.
    if (to < 0 || to > size) return AVERROR(EINVAL);
    r->pos = to;
    return to;
}

// ASF objects are named by GUIDs stored with their first three fields little-endian.
using Guid = std::array<uint8_t, 16>;
constexpr Guid kAsfHeader = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                             0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr Guid kAsfHeaderExtension = {0xB5, 0x03, 0xBF, 0x5F, 0x2E, 0xA9, 0xCF, 0x11,
                                      0x8E, 0xE3, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr Guid kAsfStreamProperties = {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11,
                                       0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
// Content Encryption, Extended Content Encryption and Advanced Content
// Encryption: any of them means the samples are scrambled for a licence we
// do not hold, and decoding them would record noise.
constexpr std::array<Guid, 3> kAsfEncryption = {{
    {0xFB, 0xB3, 0x11, 0x22, 0x23, 0xBD, 0xD2, 0x11, 0xB4, 0xB7, 0x00, 0xA0, 0xC9, 0x55, 0xFC, 0x6E},
    {0x14, 0xE6, 0x8A, 0x29, 0x22, 0x26, 0x17, 0x4C, 0xB9, 0x35, 0xDA, 0xE0, 0x7E, 0xE9, 0x28, 0x9C},
    {0x33, 0x85, 0x05, 0x43, 0x81, 0x69, 0xE6, 0x49, 0x9B, 0x74, 0xAD, 0x12, 0xCB, 0x86, 0xD5, 0x8C},
}};
constexpr uint16_t kAsfStreamEncrypted = 0x8000;

uint64_t le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Walks sibling ASF objects from pos up to end. Each starts with 24 bytes: a 16-byte GUID and a
// 64-bit size that counts those 24 bytes too. False means no mark was found before the walk
// stopped, which includes a failed read or an impossible size.
template <typename Read>
bool objectsEncrypted(Read& read, uint64_t pos, uint64_t end, int depth) {
    // A header has a few dozen objects; the bound keeps a forged one from looping long.
    for (int count = 0; pos + 24 <= end && count < 4096; ++count) {
        uint8_t h[24];
        if (!read(pos, h, sizeof h)) return false;
        Guid g;
        std::memcpy(g.data(), h, 16);
        const uint64_t size = le64(h + 16);
        // A size under 24 would not step past the object's own head, and 0 would visit it again.
        // Comparing with end - pos, which the loop condition keeps at 24 or more, avoids a sum
        // that could wrap.
        if (size < 24 || size > end - pos) return false;
        for (const Guid& e : kAsfEncryption)
            if (g == e) return true;
        // The flags follow the 24-byte head, two GUIDs, an 8-byte time offset and two 4-byte
        // lengths: 24 + 32 + 8 + 8 = 72. They are low byte first, so bytes 01 80 read as 0x8001,
        // stream 1 with the encrypted bit set.
        if (g == kAsfStreamProperties && size >= 74) {
            uint8_t flags[2];
            if (read(pos + 72, flags, 2) && (flags[0] | (flags[1] << 8)) & kAsfStreamEncrypted)
                return true;
        }
        // The extension's nested objects start after its head, a GUID, a 2-byte field and a 4-byte
        // data size: 24 + 16 + 2 + 4 = 46. The depth test limits the recursion to one level.
        if (g == kAsfHeaderExtension && depth == 0 && size >= 46 &&
            objectsEncrypted(read, pos + 46, pos + size, depth + 1))
            return true;
        pos += size;
    }
    return false;
}

// Whether the ASF header at the start of the file announces encrypted content.
template <typename Read>
bool asfEncrypted(Read&& read) {
    // The top header is a GUID, a size, a 4-byte object count and 2 reserved bytes, so its
    // children start at 30. It sits at file offset 0, so its size is also the offset where they
    // end.
    uint8_t h[30];
    if (!read(0, h, sizeof h) || std::memcmp(h, kAsfHeader.data(), 16) != 0) return false;
    return objectsEncrypted(read, 30, le64(h + 16), 0);
}

bool encrypted(const Origin& origin) {
    if (origin.inMemory) {
        return asfEncrypted([&](uint64_t off, void* p, size_t n) {
            // Testing off first keeps the subtraction from wrapping.
            if (off > origin.memory.size() || n > origin.memory.size() - off) return false;
            std::memcpy(p, origin.memory.data() + off, n);
            return true;
        });
    }
    const int fd = ::open(origin.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool result = asfEncrypted([fd](uint64_t off, void* p, size_t n) {
        // pread carries its own offset, so reads need no seek; a short read counts as failure.
        return ::pread(fd, p, n, off_t(off)) == ssize_t(n);
    });
    ::close(fd);
    return result;
}

// The container settles the type except in Ogg, where the codec decides; FLAC gets one type in
// either container.
int32_t typeOf(const AVFormatContext* f, const AVCodecParameters* p) {
    const std::string name = f->iformat->name;
    if (name == "mp3") return kTypeMp3;
    if (name == "asf") return kTypeWma;
    if (name == "flac") return kTypeFlac;
    if (p->codec_id == AV_CODEC_ID_VORBIS) return kTypeVorbis;
    if (p->codec_id == AV_CODEC_ID_OPUS) return kTypeOpus;
    if (p->codec_id == AV_CODEC_ID_FLAC) return kTypeFlac;
    return 0;  // Speex and the like in Ogg: not a type we record
}

}  // namespace

// On failure, in may be partly filled; its members own what was opened and release it when it is
// destroyed.
int32_t openInput(const Origin& origin, Input& in) {
    quietLibraries();
    in = Input{};
    std::string url;
    if (!origin.inMemory) {
        if (origin.path.empty()) return kParameter;
        struct stat st {};
        // Checked before FFmpeg so that a missing file gives 202 and other failures 22.
        if (::stat(origin.path.c_str(), &st) != 0)
            return errno == ENOENT || errno == ENOTDIR ? kNotFound : kParameter;
        if (!S_ISREG(st.st_mode) || st.st_size == 0) return kParameter;
        std::error_code ec;
        const auto abs = std::filesystem::absolute(origin.path, ec);
        if (ec) return kParameter;
        url = "file:" + abs.string();
    }

    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    av_dict_set(&opts, "format_whitelist", kContainers, 0);
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) {
        av_dict_free(&opts);
        return 21;
    }
    if (origin.inMemory) {
        // The reader lives on the heap because the AVIOContext keeps its raw address, which must
        // hold even if the Input is moved.
        in.reader = std::make_unique<MemoryReader>(MemoryReader{origin.memory, 0});
        auto* buffer = static_cast<uint8_t*>(av_malloc(kMemoryBufferBytes));
        AVIOContext* io = buffer ? avio_alloc_context(buffer, kMemoryBufferBytes, 0, in.reader.get(),
                                                      readMemory, nullptr, seekMemory)
                                 : nullptr;
        if (!io) {
            // Without a context nobody else owns the buffer yet. Once one exists, AvioCloser frees
            // io->buffer instead, as FFmpeg may have replaced the original.
            av_free(buffer);
            av_dict_free(&opts);
            avformat_free_context(raw);
            return 21;
        }
        in.io.reset(io);
        raw->pb = io;
        // Tells avformat_close_input to leave pb alone, since in.io owns it.
        raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    // The whitelist is also a field of the context: the option alone would
    // leave nested opens (there are none for these demuxers) unrestricted.
    raw->format_whitelist = av_strdup(kContainers);
    raw->protocol_whitelist = av_strdup("file");
    int r = avformat_open_input(&raw, origin.inMemory ? "" : url.c_str(), nullptr, &opts);
    av_dict_free(&opts);
    // avformat_open_input frees the context itself when it fails, so in.format takes it only after
    // success.
    if (r < 0) return r == AVERROR(ENOENT) ? kNotFound : kParameter;
    in.format.reset(raw);
    if (avformat_find_stream_info(raw, nullptr) < 0) return kParameter;

    // Cover art arrives as a video stream; only the audio streams count.
    int audio = -1;
    for (unsigned i = 0; i < raw->nb_streams; ++i) {
        AVStream* s = raw->streams[i];
        if (s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            // A second audio stream is refused rather than picking one.
            if (audio >= 0) return kParameter;
            audio = int(i);
        } else {
            s->discard = AVDISCARD_ALL;
        }
    }
    if (audio < 0) return kParameter;
    in.stream = raw->streams[audio];
    const AVCodecParameters* par = in.stream->codecpar;
    in.type = typeOf(raw, par);
    if (in.type == 0) return kNotSupported;
    if (in.type == kTypeWma && encrypted(origin)) return kNotSupported;

    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    if (!decoder) return kNotSupported;
    in.codec.reset(avcodec_alloc_context3(decoder));
    if (!in.codec) return 21;
    if (avcodec_parameters_to_context(in.codec.get(), par) < 0) return kParameter;
    in.codec->pkt_timebase = in.stream->time_base;
    in.codec->thread_count = 1;
    if (avcodec_open2(in.codec.get(), decoder, nullptr) < 0) return kParameter;
    // Checked after opening, as a decoder may set these itself; describeOrigin later divides by
    // the rate.
    if (in.codec->sample_rate <= 0 || in.codec->ch_layout.nb_channels <= 0) return kParameter;
    return kOk;
}

}  // namespace ko::audio::detail
