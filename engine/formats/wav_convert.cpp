// The sample-format code table and the in-place conversion to CD audio.
#include <miru/platform/errors.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <numeric>

#include "formats/wav.h"
#include "frame/codes.h"

namespace ko::formats {
namespace {

// CD bytes a second, the numerator of every ratio before reduction.
constexpr uint32_t kCdBytesPerSecond = kCdRate * 4;

constexpr SampleFormat row(int32_t code, uint32_t rate, uint16_t bits, uint16_t channels) {
    const uint32_t sourceBytesPerSecond = rate * uint32_t(bits / 8) * channels;
    const uint32_t g = std::gcd(kCdBytesPerSecond, sourceBytesPerSecond);
    return {code, rate, bits, channels, kCdBytesPerSecond / g, sourceBytesPerSecond / g};
}

// Columns per rate: 8-bit stereo, 8-bit mono, 16-bit stereo, 16-bit mono.
// 44100 Hz 16-bit stereo is CD audio and has code 0; 31 stays unused.
// clang-format off
constexpr std::array<SampleFormat, 36> kFormats = {
    row(0, 44100, 16, 2),
    row(1, 8000, 8, 2),   row(2, 8000, 8, 1),   row(3, 8000, 16, 2),   row(4, 8000, 16, 1),
    row(5, 11025, 8, 2),  row(6, 11025, 8, 1),  row(7, 11025, 16, 2),  row(8, 11025, 16, 1),
    row(9, 12000, 8, 2),  row(10, 12000, 8, 1), row(11, 12000, 16, 2), row(12, 12000, 16, 1),
    row(13, 16000, 8, 2), row(14, 16000, 8, 1), row(15, 16000, 16, 2), row(16, 16000, 16, 1),
    row(17, 22050, 8, 2), row(18, 22050, 8, 1), row(19, 22050, 16, 2), row(20, 22050, 16, 1),
    row(21, 24000, 8, 2), row(22, 24000, 8, 1), row(23, 24000, 16, 2), row(24, 24000, 16, 1),
    row(25, 32000, 8, 2), row(26, 32000, 8, 1), row(27, 32000, 16, 2), row(28, 32000, 16, 1),
    row(29, 44100, 8, 2), row(30, 44100, 8, 1),                        row(32, 44100, 16, 1),
    row(33, 48000, 8, 2), row(34, 48000, 8, 1), row(35, 48000, 16, 2), row(36, 48000, 16, 1),
};
// clang-format on

constexpr const SampleFormat* lookup(int32_t code) {
    for (const SampleFormat& f : kFormats)
        if (f.code == code) return &f;
    return nullptr;
}

// The ratios the input thread has always used for the classic codes.
static_assert(lookup(0)->num == 1 && lookup(0)->den == 1);
static_assert(lookup(3)->num == 441 && lookup(3)->den == 80);
static_assert(lookup(5)->num == 8 && lookup(6)->num == 16 && lookup(7)->num == 4);
static_assert(lookup(18)->num == 8 && lookup(18)->den == 1);
static_assert(lookup(19)->num == 2 && lookup(20)->num == 4);
static_assert(lookup(27)->num == 441 && lookup(27)->den == 320);
static_assert(lookup(29)->num == 2 && lookup(30)->num == 4 && lookup(32)->num == 2);

// Source frames in the first k sectors of a track. 44100 / 588 = 75 sectors a
// second, so that is k x rate / 75 rounded down.
constexpr uint64_t framesBefore(const SampleFormat& f, uint64_t sector) {
    return sector * f.rate / 75;
}

// Writes the CD frame made from source frame i at dst. The source bytes are
// read into locals before dst is written, as dst may overlap them.
template <uint32_t Bits, uint32_t Channels>
inline void emitFrame(const uint8_t* src, uint64_t i, uint8_t* dst) {
    uint8_t out[4];
    if constexpr (Bits == 16 && Channels == 2) {
        std::memcpy(out, src + i * 4, 4);
    } else if constexpr (Bits == 16) {
        out[0] = out[2] = src[i * 2];
        out[1] = out[3] = src[i * 2 + 1];
    } else if constexpr (Channels == 2) {
        // sample x 256 - 32768 in little-endian: a zero low byte and the
        // sample with its top bit flipped.
        out[0] = out[2] = 0;
        out[1] = uint8_t(src[i * 2] ^ 0x80);
        out[3] = uint8_t(src[i * 2 + 1] ^ 0x80);
    } else {
        out[0] = out[2] = 0;
        out[1] = out[3] = uint8_t(src[i] ^ 0x80);
    }
    std::memcpy(dst, out, 4);
}

// Output frame j takes source frame floor(j x m / M). When the result is at
// least as long as the source, it is written from the end backwards: output
// frame j ends at 4j + 4 while every source frame still to be read ends at or
// before 4j. Otherwise (only 48000 Hz 16-bit stereo) source frame i >= j, and
// front to back is the safe order.
template <uint32_t Bits, uint32_t Channels>
void resample(uint8_t* buf, uint64_t m, uint64_t M) {
    constexpr uint64_t fb = (Bits / 8) * Channels;
    if (M * 4 >= m * fb) {
        const unsigned __int128 last = static_cast<unsigned __int128>(M - 1) * m;
        uint64_t q = static_cast<uint64_t>(last / M);
        int64_t r = static_cast<int64_t>(last % M);
        for (uint64_t j = M; j-- > 0;) {
            emitFrame<Bits, Channels>(buf, q, buf + j * 4);
            r -= static_cast<int64_t>(m);
            while (r < 0) {
                r += static_cast<int64_t>(M);
                --q;
            }
        }
    } else {
        uint64_t q = 0, r = 0;
        for (uint64_t j = 0; j < M; ++j) {
            emitFrame<Bits, Channels>(buf, q, buf + j * 4);
            r += m;
            while (r >= M) {
                r -= M;
                ++q;
            }
        }
    }
}

}  // namespace

std::span<const SampleFormat> sampleFormats() {
    return kFormats;
}

const SampleFormat* findSampleFormat(int32_t code) {
    return lookup(code);
}

int32_t sampleFormatCode(uint32_t rate, uint32_t bits, uint32_t channels) {
    for (const SampleFormat& f : kFormats)
        if (f.rate == rate && f.bits == bits && f.channels == channels) return f.code;
    return kNoSampleFormat;
}

bool conversionRatio(int32_t code, uint32_t& num, uint32_t& den) {
    const SampleFormat* f = lookup(code);
    num = f ? f->num : 0;
    den = f ? f->den : 0;
    return f != nullptr;
}

uint64_t sourceBytes(int32_t code, uint64_t firstSector, uint32_t sectors) {
    const SampleFormat* f = lookup(code);
    if (!f) return 0;
    return (framesBefore(*f, firstSector + sectors) - framesBefore(*f, firstSector)) *
           f->frameBytes();
}

uint64_t conversionBufferBytes(int32_t code, uint64_t firstSector, uint32_t sectors) {
    if (!lookup(code)) return 0;
    return std::max<uint64_t>(sourceBytes(code, firstSector, sectors),
                              uint64_t(sectors) * kCdSectorBytes);
}

uint32_t cdSectors(int32_t code, uint64_t dataBytes) {
    const SampleFormat* f = lookup(code);
    if (!f) return 0;
    const uint64_t sectors = dataBytes / f->frameBytes() * 75 / f->rate;
    return static_cast<uint32_t>(std::min<uint64_t>(sectors, INT32_MAX));
}

uint32_t sectorsFitting(int32_t code, size_t bufferBytes) {
    const SampleFormat* f = lookup(code);
    if (!f) return 0;
    // A run's source frames are n x rate / 75 rounded up or down by position.
    const uint64_t frames = bufferBytes / f->frameBytes();
    const uint64_t bySource = frames == 0 ? 0 : (frames - 1) * 75 / f->rate;
    return static_cast<uint32_t>(
        std::min<uint64_t>({bySource, bufferBytes / kCdSectorBytes, UINT32_MAX}));
}

int32_t readCdAudio(int fd, uint64_t dataOffset, int32_t code, uint64_t firstSector,
                    uint32_t sectors, std::span<uint8_t> buffer) {
    const SampleFormat* f = lookup(code);
    if (!f) return kParameterError;
    const uint64_t want = sourceBytes(code, firstSector, sectors);
    if (buffer.size() < conversionBufferBytes(code, firstSector, sectors)) return kParameterError;
    uint64_t pos = dataOffset + framesBefore(*f, firstSector) * f->frameBytes();
    size_t got = 0;
    while (got < want) {
        const ssize_t n = ::pread(fd, buffer.data() + got, want - got, static_cast<off_t>(pos));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return miru::platform::resultFromErrno(errno);
        if (n == 0) break;
        got += size_t(n);
        pos += uint64_t(n);
    }
    const int32_t r = convertToCdAudio(code, buffer, firstSector, sectors, got);
    return r == kOk && got < want ? kEndOfFile : r;
}

int32_t convertToCdAudio(int32_t code, std::span<uint8_t> buffer, uint64_t firstSector,
                         uint32_t sectors, size_t bytesRead) {
    const SampleFormat* f = lookup(code);
    if (!f) return kParameterError;
    const uint64_t m = framesBefore(*f, firstSector + sectors) - framesBefore(*f, firstSector);
    const uint64_t M = uint64_t(sectors) * kCdFramesPerSector;
    const uint64_t need = m * f->frameBytes();
    if (buffer.size() < std::max(need, M * 4)) return kParameterError;
    if (bytesRead < need) {
        // A short read ends in silence, which is 0x80 for unsigned 8-bit samples.
        std::fill(buffer.begin() + bytesRead, buffer.begin() + need,
                  uint8_t(f->bits == 8 ? 0x80 : 0));
    }
    if (M == 0 || code == kCdAudioCode) return kOk;
    uint8_t* p = buffer.data();
    if (f->bits == 16 && f->channels == 2)
        resample<16, 2>(p, m, M);
    else if (f->bits == 16)
        resample<16, 1>(p, m, M);
    else if (f->channels == 2)
        resample<8, 2>(p, m, M);
    else
        resample<8, 1>(p, m, M);
    return kOk;
}

}  // namespace ko::formats
