// WAV description, conversion to CD audio and WAV writing.
#include "formats/wav.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kokit.h"
#include "shell.h"

using miru::test::shellExit;
namespace fs = std::filesystem;
using namespace ko::formats;

namespace {

using Bytes = std::vector<uint8_t>;

// One object owns one directory and everything below it, so each test writes under fixed names
// without meeting files of another run.
class TempDir {
  public:
    TempDir() {
        // mkdtemp replaces the six X characters inside the string it is given, so the template has
        // to be a writable copy. If it fails, path_ stays empty.
        std::string tmpl = (fs::temp_directory_path() / "kowav-XXXXXX").string();
        char* made = ::mkdtemp(tmpl.data());
        if (made) path_ = made;
    }
    ~TempDir() {
        // The error_code form reports a failed removal without throwing out of a destructor. The
        // check for an empty path keeps a failed mkdtemp from reaching remove_all.
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const fs::path& path() const { return path_; }
    // Lists one level in no defined order, so the tests compare it with a single name or with
    // nothing. Leftover temporary files show up here too.
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename());
        return out;
    }

  private:
    fs::path path_;
};

// Appends the low byte first, as RIFF stores its numbers: 44100 is 0xAC44 and becomes 44 AC 00 00.
void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void put16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
// Takes exactly four characters, so shorter names need their spaces, as in "fmt ". The terminator
// is not written.
void putId(Bytes& b, const char* id) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(id[i]));
}
// The reverse of put32. The caller makes sure that at + 3 lies inside the buffer. Each byte is
// widened to unsigned first, because a byte of 0x80 or more shifted by 24 would not fit a signed
// int.
uint32_t get32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

// Gives 24 bytes: an 8-byte chunk header and 16 bytes of format. Bytes per second and bytes per
// frame are derived from the arguments, so 44100 Hz, 16 bit, stereo gives 176400 and 4. Tests that
// need a longer or shorter chunk patch the size, whose low byte is at index 4.
Bytes fmtChunk(uint32_t rate, uint16_t bits, uint16_t channels, uint16_t tag = 1) {
    Bytes b;
    putId(b, "fmt ");
    put32(b, 16);
    put16(b, tag);
    put16(b, channels);
    put32(b, rate);
    put32(b, rate * channels * (bits / 8));
    put16(b, uint16_t(channels * (bits / 8)));
    put16(b, bits);
    return b;
}

// The size counts the body alone. No pad byte follows an odd body, so a caller that puts another
// chunk behind one appends the pad itself.
Bytes chunk(const char* id, const Bytes& body) {
    Bytes b;
    putId(b, id);
    put32(b, uint32_t(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// "RIFF" size "WAVE" and the chunks, with the RIFF size they add up to.
Bytes riff(const std::vector<Bytes>& chunks) {
    Bytes b;
    putId(b, "RIFF");
    // Holds the place of the size, which is known once all chunks are in.
    put32(b, 0);
    putId(b, "WAVE");
    for (const Bytes& c : chunks) b.insert(b.end(), c.begin(), c.end());
    // The RIFF size leaves out the "RIFF" id and the size field, 8 bytes together. With 2352 data
    // bytes the file has 2396 bytes and the field says 2388.
    const uint32_t size = uint32_t(b.size() - 8);
    std::memcpy(b.data() + 4, &size, 4);
    return b;
}

// The samples start at byte 44: 12 bytes of RIFF header, 24 of fmt and 8 of data header. Tests
// rely on this layout when they patch the RIFF size at 4, the fmt size at 16 and the data size at
// 40.
Bytes pcmWav(uint32_t rate, uint16_t bits, uint16_t channels, size_t dataBytes) {
    return riff({fmtChunk(rate, bits, channels), chunk("data", Bytes(dataBytes, 0x80))});
}

// Replaces whatever the path held. The stream is a temporary that closes at the end of the
// statement, so the bytes are written out before the caller opens the file again.
void writeFile(const std::string& path, const Bytes& b) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
// A file that can't be opened reads as empty, which the size and content checks of the callers
// then report.
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The first three fields start at -99, which no test expects, so a value that KoAudioInfo failed
// to set can't pass for a real answer.
struct Info {
    int32_t result = -99, kind = -99, code = -99, bits = 0, rate = 0, channels = 0, bitRate = 0,
            sectors = 0, ms = 0;
    uint32_t offset = 0;
    std::string title, artist;
};

// Calls KoAudioInfo with every output connected. The two text buffers start uninitialised and are
// copied whatever the result is, so the call has to leave terminated strings in them even when it
// reports an error such as 202.
Info describe(const std::string& path) {
    Info i;
    char title[KO_AUDIO_TEXT_SIZE], artist[KO_AUDIO_TEXT_SIZE];
    i.result = KoAudioInfo(path.c_str(), &i.kind, &i.code, &i.bits, &i.rate, &i.channels,
                           &i.bitRate, &i.sectors, &i.ms, title, artist, &i.offset);
    i.title = title;
    i.artist = artist;
    return i;
}

// The shell's own lookup exits with 0 if the command exists. Its output is discarded to keep the
// test log readable.
bool haveSox() {
    return shellExit("command -v sox >/dev/null 2>&1") == 0;
}

// The engine runs once for the whole suite, while dir_ is new for each test because the framework
// builds a fixture object per test. A test that stops the engine has to start it again for those
// after it.
class WavFiles : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(KoInit(KO_TRANSPORT_SPTI, nullptr), 0); }
    static void TearDownTestSuite() { KoTerminate(); }
    TempDir dir_;
};

// ---------------------------------------------------------------- code table

TEST(WavSampleFormats, CodesAndRatiosFollowTheSourceFormat) {
    // The ratio is bytes of CD audio per source byte in lowest terms. For 8000 Hz, 16 bit, mono it
    // is 44100/8000 for the rate times 2 for the second channel, 441/40. Formats without a
    // conversion have code -1 and ratio 0/0.
    struct Case {
        uint32_t rate, bits, channels;
        int32_t code;
        uint32_t num, den;
    } cases[] = {
        {44100, 16, 2, 0, 1, 1},      {8000, 16, 2, 3, 441, 80},    {8000, 16, 1, 4, 441, 40},
        {11025, 8, 2, 5, 8, 1},       {11025, 8, 1, 6, 16, 1},      {11025, 16, 1, 8, 8, 1},
        {12000, 16, 2, 11, 147, 40},  {16000, 8, 1, 14, 441, 40},   {22050, 8, 1, 18, 8, 1},
        {22050, 16, 2, 19, 2, 1},     {24000, 16, 1, 24, 147, 40},  {32000, 16, 2, 27, 441, 320},
        {32000, 16, 1, 28, 441, 160}, {44100, 8, 1, 30, 4, 1},      {44100, 16, 1, 32, 2, 1},
        {48000, 8, 2, 33, 147, 80},   {48000, 16, 2, 35, 147, 160}, {48000, 16, 1, 36, 147, 80},
        {96000, 16, 2, -1, 0, 0},     {44100, 24, 2, -1, 0, 0},     {44100, 16, 6, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz " << c.bits << " bit " << c.channels);
        EXPECT_EQ(sampleFormatCode(c.rate, c.bits, c.channels), c.code);
        // Starting at 7 shows that a refused code sets both numbers to 0 and doesn't just leave
        // them alone.
        uint32_t num = 7, den = 7;
        EXPECT_EQ(conversionRatio(c.code, num, den), c.code != -1);
        EXPECT_EQ(num, c.num);
        EXPECT_EQ(den, c.den);
    }
    uint32_t num, den;
    // 31 lies between valid codes but belongs to no format, so a plain range check on the code
    // would not be enough.
    EXPECT_FALSE(conversionRatio(31, num, den));
    EXPECT_EQ(sampleFormats().size(), 36u);
}

// The input thread reads a track in runs of sectors; whatever the run sizes,
// the runs must take the same source bytes in total, never more than the
// file holds for the track's length.
TEST(WavSampleFormats, TrackLengthAndRunsAgree) {
    // Neighbouring runs differ in length, so their borders fall on different fractions of a source
    // frame. At 32000 Hz a sector needs 426 2/3 source frames, and only three sectors together
    // need a whole number, 1280.
    const uint32_t runs[] = {1, 7, 26, 3, 2};
    for (const SampleFormat& f : sampleFormats()) {
        SCOPED_TRACE(f.code);
        // Three seconds and 5 bytes, then an odd length: neither is chosen to end on a sector
        // border, so the rounding of the track length is exercised.
        for (uint64_t dataBytes : {uint64_t(f.rate) * f.frameBytes() * 3 + 5, uint64_t(999999)}) {
            const uint32_t sectors = cdSectors(f.code, dataBytes);
            uint64_t taken = 0;
            uint64_t s = 0;
            for (size_t k = 0; s < sectors; ++k) {
                // The last run is shortened so that it ends exactly with the track.
                const uint32_t n = std::min<uint64_t>(runs[k % 5], sectors - s);
                taken += sourceBytes(f.code, s, n);
                s += n;
            }
            // Holds only if the rounding follows the absolute sector position. Rounding each run
            // by itself would lose or repeat a source frame at the borders.
            EXPECT_EQ(taken, sourceBytes(f.code, 0, sectors));
            EXPECT_LE(taken, dataBytes);
            // One more sector would need more than the file has.
            // and the length wastes less than a sector's worth of them.
            EXPECT_GT(sourceBytes(f.code, 0, sectors + 2), dataBytes);
            // The buffer has to hold the source as well as the result, since conversion happens in
            // place. Code 35 (48000 Hz, 16 bit, stereo) is the one whose source is larger: 640
            // frames of 4 bytes, 2560 per sector against 2352 of CD audio.
            EXPECT_LE(conversionBufferBytes(f.code, 0, 26), 26u * (f.code == 35 ? 2560 : 2352));
        }
    }
}

// ---------------------------------------------------------------- conversion

// Source frame i carries its own number (as far as the frame's bits reach),
// so the converted buffer shows which source frame every CD frame came from.
TEST(WavConversion, InPlaceRepetitionCoversEverySourceFrameInOrder) {
    for (const SampleFormat& f : sampleFormats()) {
        // The starting sector changes how the source position is rounded, so both small and
        // distant starts are tried.
        for (uint64_t first : {0u, 1u, 2u, 1000u}) {
            for (uint32_t sectors : {1u, 3u, 26u}) {
                SCOPED_TRACE(testing::Message()
                             << "code " << f.code << " first " << first << " sectors " << sectors);
                // m is the number of source frames in the run and M the number of CD frames made
                // from them. One sector of 22050 Hz audio has m = 294 and M = 588.
                const uint64_t src = sourceBytes(f.code, first, sectors);
                const uint64_t m = src / f.frameBytes();
                const uint64_t M = uint64_t(sectors) * kCdFramesPerSector;
                // The filler 0xEE makes bytes that the conversion left unwritten stand out.
                Bytes buf(conversionBufferBytes(f.code, first, sectors), 0xEE);
                // A frame can carry 8, 16 or 32 bits of its number, so in 8-bit mono the number
                // wraps after 255. The mask below treats 32 bits apart because shifting a 32-bit
                // value by 32 is undefined.
                const uint32_t bitsOfIndex = f.bits * f.channels;
                // Frame numbers are stored low byte first across the channels, the order in which
                // the loop below reads them back.
                for (uint64_t i = 0; i < m; ++i)
                    for (uint32_t b = 0; b < f.frameBytes(); ++b)
                        buf[i * f.frameBytes() + b] = uint8_t(i >> (8 * b));
                ASSERT_EQ(convertToCdAudio(f.code, buf, first, sectors, src), 0);

                // Decode the index from each CD frame; consecutive indices step by
                // at most 2, so the low bits are enough.
                const uint64_t mask = bitsOfIndex >= 32 ? 0xFFFFFFFFu : (1u << bitsOfIndex) - 1;
                std::vector<uint32_t> uses(m, 0);
                uint64_t index = 0;
                // Follows the source position from CD frame to CD frame, rebuilding the full index
                // from the few bits each frame carries and counting how often each source frame is
                // used.
                for (uint64_t j = 0; j < M; ++j) {
                    const uint8_t* p = &buf[j * 4];
                    uint32_t raw;
                    // An 8-bit sample is unsigned in the file and ends up as the high byte of a
                    // signed 16-bit one, with its top bit flipped. The XOR with 0x80 undoes that
                    // flip. Stereo has its second byte in p[3], the high byte of the right
                    // channel.
                    if (f.bits == 16 && f.channels == 2)
                        raw = get32(buf, j * 4);
                    else if (f.bits == 16)
                        raw = p[0] | p[1] << 8;
                    else if (f.channels == 2)
                        raw = uint8_t(p[1] ^ 0x80) | uint8_t(p[3] ^ 0x80) << 8;
                    else
                        raw = uint8_t(p[1] ^ 0x80);
                    // Widened 8-bit samples have nothing to put in the low byte, so it must be
                    // zero.
                    if (f.bits == 8) {
                        ASSERT_TRUE(p[0] == 0 && p[2] == 0) << j;
                    }
                    // A mono sample has to appear in both channels with the same value.
                    if (f.channels == 1) {
                        ASSERT_TRUE(p[0] == p[2] && p[1] == p[3]) << j;
                    }
                    // Subtracting modulo the mask survives the wrap: in 8-bit mono, index 255
                    // followed by raw 0 gives (0 - 255) & 0xFF = 1. A step backwards would come
                    // out as a large number and fail the next check.
                    const uint64_t step = (raw - index) & mask;
                    ASSERT_LE(step, 2u) << "CD frame " << j;
                    index += step;
                    // An index of m or more would mean that the conversion read past the source it
                    // was given.
                    ASSERT_LT(index, m);
                    ++uses[index];
                }
                // The last CD frame takes source frame (M - 1) * m / M, rounded down. For one
                // sector at 48000 Hz that is 587 * 640 / 588 = 638, so the final source frame,
                // 639, is not used.
                EXPECT_EQ(index, (M - 1) * m / M);
                // Upsampled: each source frame is repeated evenly (5 or 6 times for
                // 8000 Hz, 1 or 2 times for 32000 Hz); downsampled: none used twice.
                const uint64_t low = M / m, high = (M + m - 1) / m;
                // Where m divides M both bounds are equal: 588 / 294 asks for exactly 2 uses of
                // each frame.
                for (uint64_t i = 0; i < m; ++i) {
                    if (M >= m)
                        ASSERT_TRUE(uses[i] == low || uses[i] == high) << i << ": " << uses[i];
                    else
                        ASSERT_LE(uses[i], 1u) << i;
                }
            }
        }
    }
}

TEST(WavConversion, ShortReadEndsInSilenceAndBadArgumentsAreRefused) {
    const uint64_t src = sourceBytes(18, 0, 2);  // 22050 Hz 8-bit mono: 588 bytes
    Bytes buf(conversionBufferBytes(18, 0, 2), 0x00);
    // Only the first half counts as read. The rest stays 0x00, which as an 8-bit sample would
    // become -32768 and not silence, so zeros in the result prove that the tail was filled and not
    // converted.
    std::fill(buf.begin(), buf.begin() + src / 2, 0xFF);
    ASSERT_EQ(convertToCdAudio(18, buf, 0, 2, src / 2), 0);
    // The 294 valid bytes become 588 CD frames, the first sector. 0xFF turns into 0x7F00, which is
    // 32512, and the second sector has to be 0.
    for (size_t j = 0; j < 2 * kCdFramesPerSector; ++j) {
        const int16_t left = int16_t(buf[j * 4] | buf[j * 4 + 1] << 8);
        ASSERT_EQ(left, j < kCdFramesPerSector ? 32512 : 0) << j;
    }
    // One byte less than two sectors of CD audio, the smallest shortfall there can be.
    Bytes small(2 * kCdSectorBytes - 1);
    EXPECT_EQ(convertToCdAudio(18, small, 0, 2, src), 22);
    EXPECT_EQ(convertToCdAudio(-1, buf, 0, 2, src), 22);
    EXPECT_EQ(convertToCdAudio(31, buf, 0, 2, src), 22);
}

TEST(WavConversion, RunsFitTheBufferTheyAreSizedFor) {
    for (const SampleFormat& f : sampleFormats()) {
        SCOPED_TRACE(f.code);
        for (uint32_t slot : {1u, 26u, 27u, 100u}) {
            const size_t bytes = size_t(slot) * 2448;
            const uint32_t n = sectorsFitting(f.code, bytes);
            // Code 35 needs 2560 bytes per sector, more than the 2448 given for each, so it gets
            // fewer sectors than asked for. With a slot of 1 it gets none.
            EXPECT_EQ(n >= slot, f.code != 35);
            // The buffer size may vary with the starting sector because of rounding, so one count
            // has to fit at each of many starts.
            for (uint64_t first = 0; first < 300; ++first)
                ASSERT_LE(conversionBufferBytes(f.code, first, n), bytes) << first;
        }
    }
    // 26 * 2448 is 63648 bytes, and 63648 / 2560 rounds down to 24.
    EXPECT_EQ(sectorsFitting(35, 26 * 2448), 24u);
    EXPECT_EQ(sectorsFitting(-1, 26 * 2448), 0u);
}

// A file cut short after KoAudioInfo described it gives silence and 204.
TEST(WavConversion, ReadingPastTheEndOfTheFileGivesSilenceAnd204) {
    TempDir dir;
    const std::string path = dir.file("cut.wav");
    Bytes file = pcmWav(22050, 8, 1, 294);  // one and a half sectors at 22050 Hz mono
    // The loudest 8-bit value, from the end of the 44-byte header on, makes real samples easy to
    // tell from silence.
    std::fill(file.begin() + 44, file.end(), 0xFF);
    writeFile(path, file);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Bytes buf(conversionBufferBytes(18, 0, 2));
    // 294 source bytes at this format become 588 CD frames, so the file fills sector 0 and has
    // nothing for sector 1.
    EXPECT_EQ(readCdAudio(fd, 44, 18, 0, 2, buf), 204);
    EXPECT_EQ(buf[1], 0x7F);  // 0xFF x 256 - 32768, high byte
    // The last CD frame starts 4 bytes before the end, so 3 before it is the high byte of its left
    // sample.
    EXPECT_EQ(buf[2 * kCdSectorBytes - 3], 0x00);
    // Sector 0 alone lies wholly in the file, so the same call gives 0 when it stays within the
    // data.
    EXPECT_EQ(readCdAudio(fd, 44, 18, 0, 1, buf), 0);
    EXPECT_EQ(readCdAudio(fd, 44, 31, 0, 1, buf), 22);
    ::close(fd);
}

// Positive-going zero crossings of one channel, with the crossing time
// interpolated: the frequency of a clean tone.
double frequency(const Bytes& cd, int channel) {
    // One CD frame is 4 bytes, left sample first, each sample 16 bits with the low byte first.
    const size_t frames = cd.size() / 4;
    auto sample = [&](size_t j) {
        return double(int16_t(cd[j * 4 + 2 * channel] | cd[j * 4 + 2 * channel + 1] << 8));
    };
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t j = 1; j < frames; ++j) {
        const double a = sample(j - 1), b = sample(j);
        // Tests the sign change in one direction, so each period counts once. Here b - a is above
        // zero and the division below is defined.
        if (a < 0 && b >= 0) {
            // With a = -300 and b = 100 the tone passes zero 0.75 of a frame after frame j - 1.
            const double t = double(j - 1) + (-a) / (b - a);
            if (first < 0) first = t;
            last = t;
            ++crossings;
        }
    }
    // One crossing spans no period. Silence has none and gives 0.
    if (crossings < 2) return 0;
    // A number of crossings encloses one period fewer. At 1000 Hz, 1000 crossings lie 999 * 44.1 =
    // 44055.9 frames apart, which gives 1000 again.
    return (crossings - 1) * double(kCdRate) / (last - first);
}

// Root of the mean square of one channel, used to compare levels. The buffer must hold at least
// one frame, because the sum is divided by the frame count.
double rms(const Bytes& cd, int channel) {
    double sum = 0;
    const size_t frames = cd.size() / 4;
    for (size_t j = 0; j < frames; ++j) {
        const double v = int16_t(cd[j * 4 + 2 * channel] | cd[j * 4 + 2 * channel + 1] << 8);
        sum += v * v;
    }
    return std::sqrt(sum / double(frames));
}

// The worst sector's error energy against the reference, relative to the
// reference's, at the best small lag (repetition delays a tone by up to a
// source frame). A sector taken from the wrong place in the file shows here.
double worstSectorError(const Bytes& cd, const Bytes& ref) {
    auto at = [](const Bytes& b, size_t frame, int channel) {
        return double(int16_t(b[frame * 4 + 2 * channel] | b[frame * 4 + 2 * channel + 1] << 8));
    };
    const size_t frames = std::min(cd.size(), ref.size()) / 4;
    double worst = 0;
    // Starts 8 frames in and stops 8 before the end, so a lag of up to 7 either way stays inside
    // both buffers. With fewer than 604 frames nothing is compared and the result is 0, so the
    // caller checks the length separately.
    for (size_t first = 8; first + kCdFramesPerSector + 8 <= frames; first += kCdFramesPerSector) {
        double best = 1e300;
        // The longest repeat is that of 8000 Hz, 441/80 or about 5.5 CD frames for each source
        // frame, which 7 covers.
        for (int lag = -7; lag <= 7; ++lag) {
            double err = 0, energy = 0;
            for (size_t j = first; j < first + kCdFramesPerSector; ++j)
                for (int c = 0; c < 2; ++c) {
                    const double r = at(ref, size_t(long(j) + lag), c);
                    err += (at(cd, j, c) - r) * (at(cd, j, c) - r);
                    energy += r * r;
                }
            // Dividing by the reference's energy makes the limit independent of loudness. The
            // reference must not be silent, or this divides by zero.
            best = std::min(best, err / energy);
        }
        // Keeps the worst sector and takes no average, so one misplaced sector among many good
        // ones still counts.
        worst = std::max(worst, best);
    }
    return worst;
}

// Reads a WAV file as the input thread does: the data offset and length from
// KoAudioInfo, then runs of sectors of varied size read and converted in place.
Bytes cdAudioOf(const std::string& path, int32_t& code) {
    const Info info = describe(path);
    EXPECT_EQ(info.result, 0);
    EXPECT_EQ(info.kind, 2);
    code = info.code;
    if (info.code < 0) return {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const uint32_t runs[] = {26, 1, 7, 3};
    Bytes cd;
    for (uint64_t s = 0, k = 0; s < uint64_t(info.sectors); ++k) {
        const uint32_t n = std::min<uint64_t>(runs[k % 4], info.sectors - s);
        // Sized again for every run, because the source bytes of a run depend on both its length
        // and its starting sector.
        Bytes buf(conversionBufferBytes(code, s, n));
        EXPECT_EQ(readCdAudio(fd, info.offset, code, s, n, buf), 0) << "sector " << s;
        // Keeps only the CD audio. For code 35 the buffer is longer than that, as it first held
        // 2560 source bytes per sector.
        cd.insert(cd.end(), buf.begin(), buf.begin() + long(n) * kCdSectorBytes);
        s += n;
    }
    ::close(fd);
    return cd;
}

// A suite of its own, so the engine is started and stopped for it separately.
class WavTone : public WavFiles {};

// Every code converts a one-second tone to the length and pitch of the same
// tone made by sox at 44100 Hz. Stereo sources carry 1000 Hz left and 500 Hz
// right, so a swapped or mixed channel shows.
TEST_F(WavTone, EveryCodeGivesTheLengthAndPitchOfTheToneAt44100Hz) {
    if (!haveSox()) GTEST_SKIP() << "sox is not installed";
    auto make = [&](const std::string& name, uint32_t rate, uint32_t bits, uint32_t channels) {
        const std::string path = dir_.file(name);
        const std::string tones = channels == 2 ? "sine 1000 sine 500" : "sine 1000";
        // -D turns off sox's random dither, which keeps the files the same from run to run. Half
        // volume leaves room below full scale.
        const std::string cmd = "sox -D -n -r " + std::to_string(rate) + " -b " +
                                std::to_string(bits) + " -c " + std::to_string(channels) + " " +
                                path + " synth 1 " + tones + " vol 0.5 2>/dev/null";
        EXPECT_EQ(shellExit(cmd), 0) << cmd;
        return path;
    };
    int32_t refCode = -1;
    const Bytes ref = cdAudioOf(make("ref.wav", 44100, 16, 2), refCode);
    ASSERT_EQ(refCode, 0);
    // One second is 44100 / 588 = 75 sectors.
    ASSERT_EQ(ref.size(), 75u * kCdSectorBytes);
    const double refLeft = frequency(ref, 0), refRight = frequency(ref, 1), refRms = rms(ref, 0);
    // Mono sources have 1000 Hz in both channels, so the stereo reference with 500 Hz on the right
    // can't serve for them.
    const Bytes monoRef = cdAudioOf(make("mono.wav", 44100, 16, 1), refCode);
    ASSERT_EQ(refCode, 32);

    for (const SampleFormat& f : sampleFormats()) {
        SCOPED_TRACE(testing::Message() << "code " << f.code << ": " << f.rate << " Hz " << f.bits
                                        << " bit " << f.channels << " ch");
        // -2 is no code that can be returned, so the check below fails if cdAudioOf doesn't set
        // it.
        int32_t code = -2;
        const Bytes cd = cdAudioOf(
            make("t" + std::to_string(f.code) + ".wav", f.rate, f.bits, f.channels), code);
        ASSERT_EQ(code, f.code);
        EXPECT_EQ(cd.size(), ref.size());
        EXPECT_NEAR(frequency(cd, 0), refLeft, 3.0);
        // For mono the right channel must have the left one's pitch.
        EXPECT_NEAR(frequency(cd, 1), f.channels == 2 ? refRight : refLeft, 3.0);
        EXPECT_NEAR(rms(cd, 0) / refRms, 1.0, 0.1);
        const double error = worstSectorError(cd, f.channels == 2 ? ref : monoRef);
        EXPECT_LT(error, 0.2);
    }
}

// ---------------------------------------------------------------- KoAudioInfo

TEST_F(WavFiles, DescribesPcmWaveFiles) {
    // Sectors and milliseconds are rounded down. 64000 bytes at 32000 Hz, 16 bit, stereo last half
    // a second, 37.5 sectors, and give 37. 2351 bytes are one short of a sector and give 0 sectors
    // but 13 ms. Formats with code -1 are still described in full.
    struct Case {
        uint32_t rate;
        uint16_t bits, channels;
        size_t dataBytes;
        int32_t code, sectors, ms;
    } cases[] = {
        {44100, 16, 2, 176400, 0, 75, 1000},  {22050, 8, 1, 22050, 18, 75, 1000},
        {48000, 16, 2, 192000, 35, 75, 1000}, {48000, 16, 1, 96000, 36, 75, 1000},
        {8000, 16, 1, 16000, 4, 75, 1000},    {32000, 16, 2, 64000, 27, 37, 500},
        {96000, 16, 2, 384000, -1, 75, 1000}, {44100, 24, 2, 264600, -1, 75, 1000},
        {44100, 16, 6, 529200, -1, 75, 1000}, {44100, 16, 2, 2351, 0, 0, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz " << c.bits << " bit " << c.channels);
        const std::string path = dir_.file("a.wav");
        writeFile(path, pcmWav(c.rate, c.bits, c.channels, c.dataBytes));
        const Info i = describe(path);
        EXPECT_EQ(i.result, 0);
        EXPECT_EQ(i.kind, 2);
        EXPECT_EQ(i.code, c.code);
        EXPECT_EQ(i.bits, c.bits);
        EXPECT_EQ(i.rate, int32_t(c.rate));
        EXPECT_EQ(i.channels, c.channels);
        EXPECT_EQ(i.bitRate, int32_t(c.rate * c.channels * c.bits));
        EXPECT_EQ(i.sectors, c.sectors);
        EXPECT_EQ(i.ms, c.ms);
        EXPECT_EQ(i.offset, 44u);
    }
    uint32_t num, den;
    ASSERT_TRUE(conversionRatio(18, num, den));
    EXPECT_EQ(num / den, 8u);
}

TEST_F(WavFiles, WalksOtherChunksAndAcceptsExtensiblePcm) {
    // An odd-sized chunk with its pad byte before the fmt chunk.
    Bytes junk = chunk("junk", Bytes(3, 'x'));
    // The pad byte is not part of the chunk's size of 3. A reader that forgets it looks for the
    // fmt chunk one byte too early.
    junk.push_back(0);
    Bytes ext = fmtChunk(44100, 16, 2, 0xFFFE);
    // The body grows from 16 to 40 bytes: 2 + 2 + 4 + 16 follow.
    ext[4] = 40;
    put16(ext, 22);
    put16(ext, 16);
    put32(ext, 3);
    const uint8_t guid[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    ext.insert(ext.end(), guid, guid + 16);
    const std::string path = dir_.file("ext.wav");
    writeFile(path, riff({junk, ext, chunk("fact", Bytes(4, 0)), chunk("data", Bytes(2352 * 2))}));
    const Info i = describe(path);
    EXPECT_EQ(i.kind, 2);
    EXPECT_EQ(i.code, 0);
    EXPECT_EQ(i.sectors, 2);
    // The terms are the RIFF header, junk with its pad byte, the extended fmt chunk, fact and the
    // data header, together 92.
    EXPECT_EQ(i.offset, 12u + 12 + 48 + 12 + 8);
}

// Other writers keep the INFO list inside the RIFF chunk, before or after the
// samples, often with other texts first and pad bytes after odd sizes.
TEST_F(WavFiles, ReadsInfoListsInsideTheRiffChunk) {
    Bytes info;
    putId(info, "INFO");
    for (const auto& [id, text] :
         {std::pair{"ISFT", std::string("Lavf")}, std::pair{"INAM", std::string("Two")},
          std::pair{"IART", std::string("Me")}}) {
        Bytes body(text.begin(), text.end());
        body.push_back(0);
        Bytes c = chunk(id, body);
        // The pad comes after the text and outside its size. "Lavf" with its terminator has 5
        // bytes, so the title behind it is found only if the pad is skipped.
        if (body.size() % 2) c.push_back(0);
        info.insert(info.end(), c.begin(), c.end());
    }
    const Bytes list = chunk("LIST", info);
    const Bytes fmt = fmtChunk(44100, 16, 2);
    const Bytes data = chunk("data", Bytes(2352));
    // The same list once before and once after the samples, so finding the data chunk must not end
    // the search for texts.
    for (const Bytes& file : {riff({fmt, list, data}), riff({fmt, data, list})}) {
        const std::string path = dir_.file("other.wav");
        writeFile(path, file);
        const Info i = describe(path);
        EXPECT_EQ(i.kind, 2);
        EXPECT_EQ(i.sectors, 1);
        EXPECT_EQ(i.title, "Two");
        EXPECT_EQ(i.artist, "Me");
    }
}

// Damaged files are "not a WAVE file" (kind -1, result 0) and are never read
// past their end.
TEST_F(WavFiles, DamagedFilesAreNotWaveFiles) {
    const Bytes good = pcmWav(44100, 16, 2, 4 * 2352);
    // Returns a copy of the good file with one 32-bit field replaced, so each such case has a
    // single defect.
    auto with = [&](size_t at, uint32_t v) {
        Bytes b = good;
        std::memcpy(b.data() + at, &v, 4);
        return b;
    };
    Bytes shortFmt = fmtChunk(44100, 16, 2);
    // The size and the bytes shrink together, which keeps the next chunk where the size says. The
    // only defect is the 14-byte format.
    shortFmt[4] = 14;
    shortFmt.resize(8 + 14);
    // Some sizes miss by very little: the RIFF size equal to the whole file is 8 too large, and
    // one data size is a single byte beyond the end.
    struct Case {
        const char* what;
        Bytes file;
    } cases[] = {
        {"empty", {}},
        {"not RIFF",
         [&] {
             Bytes b = good;
             b[0] = 'X';
             return b;
         }()},
        {"not WAVE",
         [&] {
             Bytes b = good;
             b[8] = 'X';
             return b;
         }()},
        {"cut inside the header", Bytes(good.begin(), good.begin() + 10)},
        {"RIFF size beyond the file", with(4, uint32_t(good.size()))},
        {"RIFF size 0xFFFFFFFF", with(4, 0xFFFFFFFF)},
        {"fmt size beyond the file", with(16, 0x7FFFFFF0)},
        {"data size beyond the file", with(40, 4 * 2352 + 1)},
        {"data size 0xFFFFFFFF", with(40, 0xFFFFFFFF)},
        {"file cut inside the data", Bytes(good.begin(), good.end() - 1)},
        {"fmt shorter than 16 bytes", riff({shortFmt, chunk("data", Bytes(16))})},
        {"float samples", riff({fmtChunk(44100, 32, 2, 3), chunk("data", Bytes(16))})},
        {"no channels", riff({fmtChunk(44100, 16, 0), chunk("data", Bytes(16))})},
        {"no data chunk", riff({fmtChunk(44100, 16, 2), chunk("fact", Bytes(4))})},
        {"data before fmt", riff({chunk("data", Bytes(16)), fmtChunk(44100, 16, 2)})},
        {"no fmt chunk", riff({chunk("data", Bytes(16))})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir_.file("bad.wav");
        writeFile(path, c.file);
        const Info i = describe(path);
        EXPECT_EQ(i.result, 0);
        EXPECT_EQ(i.kind, -1);
        EXPECT_EQ(i.code, -1);
        EXPECT_EQ(i.sectors, 0);
    }
}

TEST_F(WavFiles, FileErrorsAreReported) {
    // A missing file and a missing directory on the way to it give the same code, while a
    // directory in place of the file gives 210.
    EXPECT_EQ(describe(dir_.file("missing.wav")).result, 202);
    EXPECT_EQ(describe(dir_.file("missing/a.wav")).result, 202);
    EXPECT_EQ(describe(dir_.path().string()).result, 210);
    EXPECT_EQ(KoAudioInfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr),
              22);
    // A FIFO is not read (and does not block the call).
    const std::string fifo = dir_.file("pipe.wav");
    // Opening a FIFO for reading normally waits for a writer. None exists here, so a plain
    // blocking open would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Info i = describe(fifo);
    EXPECT_EQ(i.result, 0);
    EXPECT_EQ(i.kind, -1);
}

// ---------------------------------------------------------------- writing

TEST_F(WavFiles, WritesTheHeaderAndTheListChunkAfterTheRiffChunk) {
    const std::string path = dir_.file("out.wav");
    KoWAVWriter w = 0;
    ASSERT_EQ(KoWAVWriteOpen(&w, path.c_str(), "A", nullptr), 0);
    EXPECT_NE(w, 0u);
    Bytes samples(2352 * 3);
    // The pattern repeats every 256 bytes and 2352 is no multiple of that, so a block written
    // twice or in the wrong order changes the data.
    for (size_t k = 0; k < samples.size(); ++k) samples[k] = uint8_t(k * 7);
    ASSERT_EQ(KoWAVWrite(w, samples.data(), 2352), 0);
    ASSERT_EQ(KoWAVWrite(w, samples.data() + 2352, 2 * 2352), 0);
    ASSERT_EQ(KoWAVWriteClose(w), 0);
    // After the close the directory holds the finished file and nothing else, so no working file
    // may remain.
    EXPECT_EQ(dir_.entries(), std::vector<std::string>{"out.wav"});

    const Bytes b = readFile(path);
    // The header takes 12 + 24 + 12 + 8 = 56 bytes, with a fact chunk that pcmWav doesn't have.
    // The list adds an 8-byte header and 14 bytes.
    ASSERT_EQ(b.size(), 56 + samples.size() + 8 + 14);
    const uint32_t data = uint32_t(samples.size());
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    // 48 is the header without its first 8 bytes. The list is not counted, as it lies behind the
    // RIFF chunk.
    EXPECT_EQ(get32(b, 4), data + 48);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    const uint8_t fmt[] = {16, 0, 0,    0,    1, 0, 2, 0, 0x44, 0xAC,
                           0,  0, 0x10, 0xB1, 2, 0, 4, 0, 16,   0};
    EXPECT_EQ(Bytes(b.begin() + 16, b.begin() + 36), Bytes(std::begin(fmt), std::end(fmt)));
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "fact");
    EXPECT_EQ(get32(b, 40), 4u);
    // The fact chunk counts frames: 7056 / 4 = 1764.
    EXPECT_EQ(get32(b, 44), data / 4);
    EXPECT_EQ(std::string(b.begin() + 48, b.begin() + 52), "data");
    EXPECT_EQ(get32(b, 52), data);
    EXPECT_EQ(Bytes(b.begin() + 56, b.begin() + 56 + data), samples);
    // The size 14 is "INFO", the 8-byte header of INAM, and "A" with its terminator. The null
    // artist adds no entry.
    const uint8_t list[] = {'L', 'I', 'S', 'T', 14,  0, 0, 0, 'I', 'N', 'F',
                            'O', 'I', 'N', 'A', 'M', 2, 0, 0, 0,   'A', 0};
    EXPECT_EQ(Bytes(b.begin() + 56 + data, b.end()), Bytes(std::begin(list), std::end(list)));

    const Info i = describe(path);
    EXPECT_EQ(i.kind, 2);
    EXPECT_EQ(i.code, 0);
    EXPECT_EQ(i.sectors, 3);
    EXPECT_EQ(i.offset, 56u);
    EXPECT_EQ(i.title, "A");
    EXPECT_EQ(i.artist, "");
    if (shellExit("command -v soxi >/dev/null 2>&1") == 0) {
        // soxi -s prints the samples per channel, 3 * 588 = 1764.
        const std::string cmd = "test \"$(soxi -s " + path + " 2>/dev/null)\" = 1764";
        EXPECT_EQ(shellExit(cmd), 0) << "soxi does not read the file";
    }
}

TEST_F(WavFiles, TitlesAndArtistsRoundTripAndAreCutToTheBuffer) {
    const std::string path = dir_.file("t.wav");
    // 1024 two-byte characters: the 1023-byte buffer takes 511 of them.
    std::string longTitle;
    // Each character is two bytes in UTF-8. Cutting at 1023 bytes would split one, so the expected
    // title ends at 1022, while the one-byte artist fills all 1023.
    for (int k = 0; k < 1024; ++k) longTitle += "\xC3\xA9";
    const std::string longArtist(2048, 'a');
    struct Case {
        const char* title;
        const char* artist;
        std::string wantTitle, wantArtist;
    } cases[] = {
        {"Song", "Band", "Song", "Band"},
        {nullptr, "Band", "", "Band"},
        {"", "", "", ""},
        {longTitle.c_str(), longArtist.c_str(), longTitle.substr(0, 1022), std::string(1023, 'a')},
    };
    for (const Case& c : cases) {
        KoWAVWriter w = 0;
        // No samples are written, so this also shows that an empty recording closes into a valid
        // wave file.
        ASSERT_EQ(KoWAVWriteOpen(&w, path.c_str(), c.title, c.artist), 0);
        ASSERT_EQ(KoWAVWriteClose(w), 0);
        const Info i = describe(path);
        EXPECT_EQ(i.kind, 2);
        EXPECT_EQ(i.title, c.wantTitle);
        EXPECT_EQ(i.artist, c.wantArtist);
    }
    KoWAVWriter w = 0;
    // One byte above the 2048 that the last case has just used successfully.
    const std::string tooLong(2049, 'a');
    EXPECT_EQ(KoWAVWriteOpen(&w, path.c_str(), tooLong.c_str(), nullptr), 22);
    EXPECT_EQ(KoWAVWriteOpen(&w, path.c_str(), nullptr, tooLong.c_str()), 22);
    EXPECT_EQ(w, 0u);
}

TEST_F(WavFiles, ForgedAndStaleWritersAreRefused) {
    const std::string path = dir_.file("h.wav");
    KoWAVWriter w = 0;
    ASSERT_EQ(KoWAVWriteOpen(&w, path.c_str(), nullptr, nullptr), 0);
    const uint8_t four[4] = {};
    EXPECT_EQ(KoWAVWrite(w + 64, four, 4), 23);
    EXPECT_EQ(KoWAVWrite(0, four, 4), 23);
    EXPECT_EQ(KoWAVWriteClose(0xFFFFFFFF), 23);
    // Bad arguments on a live handle give 22 and leave the writer usable, as the successful close
    // below shows.
    EXPECT_EQ(KoWAVWrite(w, nullptr, 4), 22);
    EXPECT_EQ(KoWAVWrite(w, four, -1), 22);
    ASSERT_EQ(KoWAVWriteClose(w), 0);
    EXPECT_EQ(KoWAVWrite(w, four, 4), 23);
    EXPECT_EQ(KoWAVWriteClose(w), 23);
    // A new writer in the freed slot does not answer to the old handle.
    KoWAVWriter again = 0;
    // The freed handle must stay refused even while another writer is open, or a late call would
    // write into a stranger's file.
    ASSERT_EQ(KoWAVWriteOpen(&again, path.c_str(), nullptr, nullptr), 0);
    EXPECT_NE(again, w);
    EXPECT_EQ(KoWAVWrite(w, four, 4), 23);
    EXPECT_EQ(KoWAVWriteClose(again), 0);
}

TEST_F(WavFiles, OpenErrorsLeaveNothingBehind) {
    // Starts nonzero to show that a failed open clears the handle.
    KoWAVWriter w = 7;
    EXPECT_EQ(KoWAVWriteOpen(&w, dir_.file("no/such/dir.wav").c_str(), nullptr, nullptr), 202);
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(KoWAVWriteOpen(&w, dir_.path().c_str(), nullptr, nullptr), 210);
    EXPECT_EQ(KoWAVWriteOpen(&w, "", nullptr, nullptr), 22);
    EXPECT_EQ(KoWAVWriteOpen(nullptr, dir_.file("x.wav").c_str(), nullptr, nullptr), 22);
    // Root may write whatever the permission bits say, so the refusal can be tested only as
    // another user.
    if (::geteuid() != 0) {
        const std::string locked = dir_.file("locked");
        // Mode 0500 allows entering and listing the directory but not creating files in it. The
        // mode is restored and the directory removed afterwards, since the last check wants dir_
        // empty.
        ASSERT_EQ(::mkdir(locked.c_str(), 0500), 0);
        EXPECT_EQ(KoWAVWriteOpen(&w, (locked + "/a.wav").c_str(), nullptr, nullptr), 203);
        ::chmod(locked.c_str(), 0700);
        ::rmdir(locked.c_str());
    }
    EXPECT_TRUE(dir_.entries().empty());
}

// The file size limit makes the write fail part way, as a full disk does.
TEST_F(WavFiles, AFailedWriteRemovesThePartialFileAndKeepsTheOldOne) {
    const std::string path = dir_.file("rip.wav");
    const Bytes old = pcmWav(44100, 16, 2, 2352);
    writeFile(path, old);

    KoWAVWriter w = 0;
    ASSERT_EQ(KoWAVWriteOpen(&w, path.c_str(), "T", "A"), 0);
    const Bytes chunk(64 * 1024, 0x11);
    // Written before the limit is lowered, so the failure comes in the middle of a recording and
    // not at its start.
    ASSERT_EQ(KoWAVWrite(w, chunk.data(), int32_t(chunk.size())), 0);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ ends the process. Ignored, it lets the write fail with an
    // error that the writer can report.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // 56 + 65536 bytes stay below 102400, and a second block would pass it. Only the soft limit
    // changes, so it can be raised again without privileges.
    small.rlim_cur = 100 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and checked later. A failed assertion here would return with the limit
    // and the handler still changed for all following tests.
    const int32_t failed = KoWAVWrite(w, chunk.data(), int32_t(chunk.size()));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(failed, 206);
    // The error stays with the writer: even 4 bytes are refused, though the limit is back to
    // normal.
    EXPECT_EQ(KoWAVWrite(w, chunk.data(), 4), 206);
    // Closing a failed writer gives 0 although no recording results, so a caller learns of the
    // failure from the write.
    EXPECT_EQ(KoWAVWriteClose(w), 0);
    EXPECT_EQ(dir_.entries(), std::vector<std::string>{"rip.wav"});
    EXPECT_EQ(readFile(path), old);
}

TEST_F(WavFiles, StoppingTheEngineEndsOpenWriters) {
    KoWAVWriter w = 0;
    ASSERT_EQ(KoWAVWriteOpen(&w, dir_.file("open.wav").c_str(), nullptr, nullptr), 0);
    const Bytes sector(2352, 1);
    ASSERT_EQ(KoWAVWrite(w, sector.data(), 2352), 0);
    ASSERT_EQ(KoTerminate(), 0);
    // Later tests of the suite and its teardown need a running engine. The old handle must stay
    // refused in the restarted one as well.
    ASSERT_EQ(KoInit(KO_TRANSPORT_SPTI, nullptr), 0);
    EXPECT_EQ(KoWAVWrite(w, sector.data(), 2352), 23);
    EXPECT_EQ(KoWAVWriteClose(w), 23);
    EXPECT_TRUE(dir_.entries().empty());
}

TEST_F(WavFiles, ASuccessfulCloseReplacesAnExistingFile) {
    const std::string path = dir_.file("again.wav");
    // Longer than the new file, so the size check below would notice old bytes left at the end.
    // With neither title nor artist no list is written, which makes 56 + 2352 exact.
    writeFile(path, Bytes(100000, 'z'));
    KoWAVWriter w = 0;
    ASSERT_EQ(KoWAVWriteOpen(&w, path.c_str(), nullptr, nullptr), 0);
    const Bytes sector(2352, 1);
    ASSERT_EQ(KoWAVWrite(w, sector.data(), 2352), 0);
    ASSERT_EQ(KoWAVWriteClose(w), 0);
    EXPECT_EQ(fs::file_size(path), 56u + 2352u);
    EXPECT_EQ(describe(path).sectors, 1);
}

// Each call writes its closing trace line with the values it reports.
TEST_F(WavFiles, CallsAreTraced) {
    const std::string log = dir_.file("trace.log");
    const std::string path = dir_.file("traced.wav");
    KoSetTrace(KO_TRACE_ON, log.c_str());
    KoWAVWriter w = 0;
    ASSERT_EQ(KoWAVWriteOpen(&w, path.c_str(), "A", nullptr), 0);
    const uint8_t four[4] = {};
    ASSERT_EQ(KoWAVWrite(w, four, 4), 0);
    ASSERT_EQ(KoWAVWriteClose(w), 0);
    EXPECT_EQ(KoWAVWriteClose(w), 23);
    const Info i = describe(path);
    // The calls of interest, describe included, lie between the two KoSetTrace calls. The log is
    // read after tracing has ended.
    KoSetTrace(KO_TRACE_OFF, nullptr);
    ASSERT_EQ(i.kind, 2);

    const Bytes b = readFile(log);
    const std::string text(b.begin(), b.end());
    char handle[16];
    // The trace shows the handle in hexadecimal. At most 2 + 8 characters and the terminator are
    // needed, so 16 bytes are enough.
    std::snprintf(handle, sizeof handle, "*x%X", w);
    // The write's line is searched in two pieces, since what stands between them is not fixed.
    // Results are hexadecimal, 17 for 23, and so is the data offset, 38 for 56. Each text is
    // looked for anywhere in the log, so order is not checked.
    for (const std::string& line : {
             "x00000000 = KoWAVWriteOpen ( ... " + path + ", A, (NULL) ) \r\n",
             "x00000000 = KoWAVWrite ( " + std::string(handle) + ", ",
             std::string(", 4 ) \r\n"),
             "x00000000 = KoWAVWriteClose ( " + std::string(handle) + " ) \r\n",
             "x00000017 = KoWAVWriteClose ( " + std::string(handle) + " ) \r\n",
             "x00000000 = KoAudioInfo ( " + path +
                 ", *2, *0, *16, *44100, *2, *1411200, *0, *0, *4, A, , 38 ) \r\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
}

// Uses no fixture, so nothing starts the engine here, and the suites above stop it when they
// finish.
TEST(WavEngineStopped, EveryCallGives23) {
    char text[KO_AUDIO_TEXT_SIZE];
    // Starts at 5 to show that the kind is set to -1 even when the call is refused.
    int32_t kind = 5;
    EXPECT_EQ(KoAudioInfo("/dev/null", &kind, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, text, nullptr, nullptr),
              23);
    EXPECT_EQ(kind, -1);
    KoWAVWriter w = 0;
    EXPECT_EQ(KoWAVWriteOpen(&w, "/tmp/never.wav", nullptr, nullptr), 23);
    EXPECT_EQ(KoWAVWrite(1, text, 4), 23);
    EXPECT_EQ(KoWAVWriteClose(1), 23);
}

}  // namespace
