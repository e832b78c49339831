// Describing a WAV file: KoAudioInfo.
//
// Every size read from the file is checked against the file before it is
// used, so a damaged or hostile file is reported as "not a WAVE file" and
// nothing is ever read past its end.
#include <fcntl.h>
#include <miru/platform/errors.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "formats/unique_fd.h"
#include "formats/wav.h"
#include "frame/codes.h"
#include "frame/engine.h"
#include "frame/trace.h"
#include "kokit.h"

namespace ko::formats {
namespace {

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
bool isId(const uint8_t* p, const char* id) {
    return std::memcmp(p, id, 4) == 0;
}

// The PCM sub-format of WAVE_FORMAT_EXTENSIBLE, after its first two bytes.
constexpr uint8_t kPcmGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                      0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

class FileView {
  public:
    FileView(int fd, uint64_t size) : fd_(fd), size_(size) {}
    uint64_t size() const { return size_; }

    // Reads exactly n bytes at pos inside the file; an error reports through err.
    bool read(uint64_t pos, void* buf, size_t n) {
        if (pos > size_ || n > size_ - pos) return false;
        auto* p = static_cast<uint8_t*>(buf);
        while (n > 0) {
            const ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(pos));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                err_ = miru::platform::resultFromErrno(errno);
                return false;
            }
            if (got == 0) return false;  // the file shrank under us
            p += got;
            pos += uint64_t(got);
            n -= size_t(got);
        }
        return true;
    }
    int32_t error() const { return err_; }

    // RIFF chunks are word aligned, but some writers leave out the pad byte
    // after an odd size. A chunk id never starts with a zero byte, so a zero
    // there is the pad.
    uint64_t next(uint64_t bodyEnd, uint32_t size, uint64_t limit) {
        if ((size & 1) == 0 || bodyEnd >= limit) return bodyEnd;
        uint8_t b = 1;
        return read(bodyEnd, &b, 1) && b == 0 ? bodyEnd + 1 : bodyEnd;
    }

  private:
    int fd_;
    uint64_t size_;
    int32_t err_ = 0;
};

// Copies a text chunk into out, cut to its size, at the first zero byte and,
// when cut short, before an incomplete UTF-8 sequence.
void readText(FileView& f, uint64_t pos, uint32_t size, std::span<char> out) {
    if (out.empty()) return;
    const size_t room = out.size() - 1;
    const size_t n = std::min<size_t>(size, room);
    if (!f.read(pos, out.data(), n)) {
        out[0] = 0;
        return;
    }
    size_t len = std::find(out.data(), out.data() + n, '\0') - out.data();
    if (len == n && size > room) {
        size_t lead = len;
        while (lead > 0 && (uint8_t(out[lead - 1]) & 0xC0) == 0x80) --lead;
        if (lead > 0) {
            const uint8_t c = uint8_t(out[lead - 1]);
            const size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (len - (lead - 1) < want) len = lead - 1;
        }
    }
    out[len] = 0;
}

// Reads INAM and IART from a "LIST" "INFO" chunk at pos. False when there is no
// such chunk there (or its size does not fit the file).
bool readInfoList(FileView& f, uint64_t pos, std::span<char> title, std::span<char> artist) {
    uint8_t h[12];
    if (!f.read(pos, h, sizeof h) || !isId(h, "LIST") || !isId(h + 8, "INFO")) return false;
    const uint64_t end = pos + 8 + le32(h + 4);
    if (end > f.size() || le32(h + 4) < 4) return false;
    uint64_t p = pos + 12;
    while (p + 8 <= end) {
        uint8_t s[8];
        if (!f.read(p, s, sizeof s)) break;
        const uint32_t size = le32(s + 4);
        if (size > end - p - 8) break;
        if (isId(s, "INAM")) readText(f, p + 8, size, title);
        if (isId(s, "IART")) readText(f, p + 8, size, artist);
        p = f.next(p + 8 + size, size, end);
    }
    return true;
}

// Whether the chunk at pos, whose header is h, is a "LIST" of type "INFO".
bool isInfoList(FileView& f, uint64_t pos, const uint8_t* h) {
    uint8_t type[4];
    return isId(h, "LIST") && le32(h + 4) >= 4 && f.read(pos + 8, type, 4) && isId(type, "INFO");
}

struct Fmt {
    uint16_t tag = 0;
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint32_t byteRate = 0;
    uint16_t blockAlign = 0;
    uint16_t bits = 0;
};

// Reads the fmt chunk; false when it is not integer PCM or cannot describe any sound.
bool readFmt(FileView& f, uint64_t body, uint32_t size, Fmt& fmt) {
    uint8_t b[40];
    const size_t n = std::min<size_t>(size, sizeof b);
    if (size < 16 || !f.read(body, b, n)) return false;
    fmt.tag = le16(b);
    fmt.channels = le16(b + 2);
    fmt.rate = le32(b + 4);
    fmt.byteRate = le32(b + 8);
    fmt.blockAlign = le16(b + 12);
    fmt.bits = le16(b + 14);
    bool pcm = fmt.tag == 1;
    if (fmt.tag == 0xFFFE && n >= 40)
        pcm = le16(b + 24) == 1 && std::memcmp(b + 26, kPcmGuidTail, sizeof kPcmGuidTail) == 0;
    return pcm && fmt.channels > 0 && fmt.rate > 0 && fmt.bits > 0 && fmt.blockAlign > 0;
}

int32_t clampInt(uint64_t v) {
    return static_cast<int32_t>(std::min<uint64_t>(v, INT32_MAX));
}

}  // namespace

int32_t describeWav(int fd, WavDescription& out, std::span<char> title, std::span<char> artist) {
    out = WavDescription{};
    if (!title.empty()) title[0] = 0;
    if (!artist.empty()) artist[0] = 0;

    struct stat st {};
    if (::fstat(fd, &st) != 0) return miru::platform::resultFromErrno(errno);
    FileView f(fd, static_cast<uint64_t>(st.st_size));

    uint8_t h[12];
    if (!f.read(0, h, sizeof h) || !isId(h, "RIFF") || !isId(h + 8, "WAVE")) return f.error();
    const uint64_t riffEnd = 8 + uint64_t(le32(h + 4));
    if (riffEnd > f.size()) return f.error();

    Fmt fmt;
    bool haveFmt = false;
    bool haveData = false;
    uint64_t innerList = 0;
    uint64_t afterData = riffEnd;
    for (uint64_t pos = 12; pos + 8 <= riffEnd;) {
        uint8_t c[8];
        if (!f.read(pos, c, sizeof c)) return f.error();
        const uint32_t size = le32(c + 4);
        const uint64_t body = pos + 8;
        if (size > riffEnd - body) return f.error();
        if (isId(c, "fmt ")) {
            if (!readFmt(f, body, size, fmt)) return f.error();
            haveFmt = true;
        } else if (isId(c, "data")) {
            // Samples before their format cannot be read.
            if (!haveFmt || body > UINT32_MAX) return f.error();
            out.dataOffset = static_cast<uint32_t>(body);
            out.dataBytes = size;
            haveData = true;
            afterData = f.next(body + size, size, riffEnd);
            break;
        } else if (innerList == 0 && isInfoList(f, pos, c)) {
            innerList = pos;
        }
        pos = f.next(body + size, size, riffEnd);
    }
    if (!haveData) return f.error();

    out.kind = kKindWave;
    out.bits = fmt.bits;
    out.rate = clampInt(fmt.rate);
    out.channels = fmt.channels;
    out.bitRate = clampInt(uint64_t(fmt.byteRate) * 8);
    if (fmt.blockAlign == uint32_t(fmt.channels) * (fmt.bits / 8) && fmt.bits % 8 == 0)
        out.code = sampleFormatCode(fmt.rate, fmt.bits, fmt.channels);
    if (out.code != kNoSampleFormat)
        out.sectors = clampInt(cdSectors(out.code, out.dataBytes));
    else
        out.sectors = clampInt(out.dataBytes / fmt.blockAlign * 75 / fmt.rate);
    if (fmt.byteRate > 0) out.milliseconds = clampInt(out.dataBytes * 1000 / fmt.byteRate);

    if (!title.empty() || !artist.empty()) {
        // Our own files keep the INFO list right after the RIFF chunk; other
        // writers put it inside, which is read when there is none outside.
        bool found = readInfoList(f, riffEnd, title, artist);
        if (!found && (riffEnd & 1) != 0) found = readInfoList(f, riffEnd + 1, title, artist);
        // Chunks after the samples are not needed to play them, so a bad size
        // there only ends the search.
        for (uint64_t pos = afterData; !found && innerList == 0 && pos + 8 <= riffEnd;) {
            uint8_t c[8];
            if (!f.read(pos, c, sizeof c) || le32(c + 4) > riffEnd - pos - 8) break;
            if (isInfoList(f, pos, c)) innerList = pos;
            pos = f.next(pos + 8 + le32(c + 4), le32(c + 4), riffEnd);
        }
        if (!found && innerList != 0) readInfoList(f, innerList, title, artist);
    }
    return kOk;
}

}  // namespace ko::formats

using ko::formats::WavDescription;

extern "C" int32_t KoAudioInfo(const char* path, int32_t* kind, int32_t* sampleFormat,
                               int32_t* bitsPerSample, int32_t* rate, int32_t* channels,
                               int32_t* bitRate, int32_t* lengthSectors, int32_t* lengthMs,
                               char* title, char* artist, uint32_t* dataOffset) {
    uint32_t seq = 0;
    if (ko::frame::traceOn()) seq = ko::frame::traceOpen();
    WavDescription d;
    int32_t result = ko::kOk;
    std::span<char> titleOut, artistOut;
    if (title) titleOut = {title, ko::formats::kAudioTextSize};
    if (artist) artistOut = {artist, ko::formats::kAudioTextSize};
    if (title) title[0] = 0;
    if (artist) artist[0] = 0;

    if (!ko::frame::engineStarted()) {
        result = ko::kSequenceError;
    } else if (!path || !*path) {
        result = ko::kParameterError;
    } else {
        // Non-blocking so that a FIFO or a device node cannot stall the call.
        ko::formats::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        struct stat st {};
        if (!fd) {
            result = miru::platform::resultFromErrno(errno);
        } else if (::fstat(fd.get(), &st) != 0) {
            result = miru::platform::resultFromErrno(errno);
        } else if (S_ISDIR(st.st_mode)) {
            result = ko::kIsDirectory;
        } else if (S_ISREG(st.st_mode)) {
            result = ko::formats::describeWav(fd.get(), d, titleOut, artistOut);
        }
    }
    if (result != ko::kOk) {
        d = WavDescription{};
        if (title) title[0] = 0;
        if (artist) artist[0] = 0;
    }

    if (kind) *kind = d.kind;
    if (sampleFormat) *sampleFormat = d.code;
    if (bitsPerSample) *bitsPerSample = d.bits;
    if (rate) *rate = d.rate;
    if (channels) *channels = d.channels;
    if (bitRate) *bitRate = d.bitRate;
    if (lengthSectors) *lengthSectors = d.sectors;
    if (lengthMs) *lengthMs = d.milliseconds;
    if (dataOffset) *dataOffset = d.dataOffset;

    if (ko::frame::traceOn()) {
        // The nine numbers are the eight described values and the data size.
        ko::frame::traceClose(
            seq, result,
            "KoAudioInfo ( %s, *%d, *%d, *%d, *%d, *%d, *%d, *%d, *%d, *%d, %s, %s, %X ) ",
            ko::frame::traceText(path), d.kind, d.code, d.bits, d.rate, d.channels, d.bitRate,
            d.sectors, d.milliseconds,
            static_cast<int32_t>(std::min<uint64_t>(d.dataBytes, INT32_MAX)),
            ko::frame::traceText(title), ko::frame::traceText(artist), d.dataOffset);
    }
    return result;
}
