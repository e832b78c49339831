// Compressed audio through miru_audio, checked against the ffmpeg program
// (same libraries, so 44.1 kHz stereo must match it byte for byte), ffprobe
// and sox. The fixtures are short tones made by sox and encoded by ffmpeg
// when the suite starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "audio.h"
#include "kokit.h"
#include "shell.h"
#include "pcm_stream.h"

namespace fs = std::filesystem;
using namespace ko::audio;

namespace {

using Bytes = std::vector<uint8_t>;

// path() resolves against this folder. While the shared fixtures are being made it points at the
// shared folder, afterwards at this process's own copy. All tests of the suite use the same
// folder, so a file one test adds stays visible to the tests after it.
std::string g_dir;

std::string path(const std::string& name) { return g_dir + "/" + name; }

using miru::test::shellExit;
using miru::test::shellStdout;

// A file that cannot be opened gives an empty vector, not an error, so callers check the size or
// compare against known data.
Bytes readFile(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}
// Replaces an existing file. An empty vector leaves a file of zero bytes, which the empty.mp3 case
// needs.
void writeFile(const std::string& p, const Bytes& b) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// What the ffmpeg program decodes: 44100 Hz 16-bit stereo.
Bytes ffmpegDecode(const std::string& file) {
    // The raw file lands beside the input, and -y lets a second decode of the same fixture replace
    // it: s16.flac and vbr.mp3 are decoded in more than one test.
    const std::string raw = file + ".ref.raw";
    EXPECT_EQ(shellExit("ffmpeg -nostdin -v error -y -i '" + file + "' -f s16le -ar 44100 -ac 2 '" + raw + "'"), 0);
    return readFile(raw);
}

// Everything the decoding loop delivers, up to its real end.
Bytes decodeAll(const std::string& file) {
    // Drives the stream directly instead of going through Decoder, whose reads are filled with
    // silence past the end. The size of the result is therefore the real decoded length.
    detail::PcmStream s;
    detail::Origin o;
    o.path = file;
    Bytes out;
    EXPECT_EQ(s.open(o), 0) << file;
    // The request is larger than any fixture can fill, so fill() returns because the stream ran
    // out, and ended() below confirms that.
    EXPECT_EQ(s.fill(out, SIZE_MAX / 2), 0) << file;
    EXPECT_TRUE(s.ended());
    return out;
}

// Reads total bytes through the callback in pieces of the given size.
Bytes readThrough(Decoder& d, size_t total, size_t piece) {
    // Runs one whole open, read and close cycle (operations 1, 2 and 3), so the same decoder can
    // be passed in again. The piece size must not be zero, or the loop would not advance.
    Bytes out(total);
    uint32_t delivered = 0;
    EXPECT_EQ(d.operate(1, nullptr, 0, &delivered), 0);
    for (size_t at = 0; at < total;) {
        // The last piece is cut to what remains: a total of 10 with pieces of 4 is read as 4, 4
        // and 2.
        const size_t n = std::min(piece, total - at);
        EXPECT_EQ(d.operate(2, out.data() + at, uint32_t(n), &delivered), 0);
        // A read has to report the full amount even where the audio has already ended, since
        // callers ask for more than the file holds.
        EXPECT_EQ(delivered, uint32_t(n));
        at += n;
    }
    EXPECT_EQ(d.operate(3, nullptr, 0, &delivered), 0);
    return out;
}

// Level of the difference between two signals relative to the first, in dB.
double differenceDb(const Bytes& a, const Bytes& b) {
    // Counts 16-bit samples, not stereo frames, and stops at the shorter signal. A difference in
    // length goes unnoticed here, so the caller compares lengths itself.
    const size_t n = std::min(a.size(), b.size()) / 2;
    double sig = 0, diff = 0;
    for (size_t i = 0; i < n; ++i) {
        int16_t x, y;
        // memcpy reads the sample without any demand on alignment. The bytes are taken in host
        // order, which matches ffmpeg's s16le on a little-endian machine.
        std::memcpy(&x, a.data() + 2 * i, 2);
        std::memcpy(&y, b.data() + 2 * i, 2);
        sig += double(x) * x;
        diff += double(x - y) * (x - y);
    }
    // Identical signals would lead to the logarithm of zero, so they get a floor of -200 dB. For
    // scale: an error of one thousandth of the signal's amplitude is 1e-6 of its power, which is
    // -60 dB.
    if (diff == 0) return -200;
    return 10 * std::log10(diff / sig);
}

// Not a whole number of CD sectors: 66000 / 588 is 112 with 144 frames left over, so the sector
// checks also show that the count is rounded down.
constexpr int kSamples = 66000;  // about 1.5 s at 44.1 kHz

// One encoded file to make and what describe() must report for it. The last three numbers describe
// the encoded source, not the 44.1 kHz stereo that decoding delivers.
struct Fixture {
    const char* name;
    // makeFixtures() parses this with sscanf and builds the WAV's name from it, so entries with
    // the same text share one tone.
    const char* source;   // sox tone: "RATE CHANNELS BITS"
    const char* encode;   // ffmpeg output options
    int32_t type;
    int32_t rate;
    int32_t channels;
    bool exact;           // 44.1 kHz stereo: must equal ffmpeg's bytes
    bool exactCount;      // FLAC: the source's sample count
};

// The finished files are kept between runs and are rebuilt only when kFixtureVersion differs from
// the stored marker. A change to this table or to the commands below needs a new version, or the
// old files stay in use.
const Fixture kFixtures[] = {
    {"cbr.mp3", "44100 2 16", "-c:a libmp3lame -b:a 128k", kTypeMp3, 44100, 2, true, false},
    {"vbr.mp3", "44100 2 16", "-c:a libmp3lame -q:a 4", kTypeMp3, 44100, 2, true, false},
    {"noxing.mp3", "44100 2 16", "-c:a libmp3lame -b:a 96k -write_xing 0", kTypeMp3, 44100, 2, true, false},
    {"mono22.mp3", "22050 1 16", "-c:a libmp3lame -b:a 64k", kTypeMp3, 22050, 1, false, false},
    {"v1.wma", "44100 2 16", "-c:a wmav1 -b:a 128k", kTypeWma, 44100, 2, true, false},
    {"v2.wma", "44100 2 16", "-c:a wmav2 -b:a 128k", kTypeWma, 44100, 2, true, false},
    {"v2_48.wma", "48000 2 16", "-c:a wmav2 -b:a 128k", kTypeWma, 48000, 2, false, false},
    {"s16.flac", "44100 2 16", "-c:a flac", kTypeFlac, 44100, 2, true, true},
    {"s24_48.flac", "48000 1 24", "-c:a flac", kTypeFlac, 48000, 1, false, true},
    {"tone.ogg", "44100 2 16", "-c:a libvorbis -q:a 4", kTypeVorbis, 44100, 2, true, false},
    {"tone.opus", "48000 2 16", "-c:a libopus -b:a 96k", kTypeOpus, 48000, 2, false, false},
};

// Makes the fixtures in g_dir.
void makeFixtures() {
    // Unlike the commands below, this one has no -y, and with -nostdin ffmpeg cannot ask about
    // replacing a file. It relies on sharedFixtures() having emptied the folder. A failed ASSERT
    // leaves just this function, so the caller has to look for the failure.
    ASSERT_EQ(shellExit("ffmpeg -nostdin -v error -f lavfi -i color=c=red:s=16x16 -frames:v 1 '" +
                        path("cover.png") + "'"),
              0);
    // Serves as a set of the WAV files already made, so that the tone behind several fixtures is
    // synthesized once.
    std::map<std::string, std::string> tones;
    for (const Fixture& f : kFixtures) {
        int rate, ch, bits;
        std::sscanf(f.source, "%d %d %d", &rate, &ch, &bits);
        // Gives names such as tone_44100_2_16.wav. Tests open that WAV by its literal name, so the
        // pattern cannot change alone.
        const std::string tone = path(std::string("tone_") + std::to_string(rate) + "_" +
                                      std::to_string(ch) + "_" + std::to_string(bits) + ".wav");
        if (!tones.count(tone)) {
            // The same duration at every rate: kSamples at 44.1 kHz.
            const int n = int(int64_t(kSamples) * rate / 44100);
            // -D turns off dithering, so the tone is the same on each run, and the "s" after the
            // length makes it a count of samples. The count is computed in 64 bits because 66000 *
            // 48000 exceeds a 32-bit int; it comes to 71836 samples at 48 kHz and 33000 at 22.05
            // kHz.
            ASSERT_EQ(shellExit("sox -D -r " + std::to_string(rate) + " -c " + std::to_string(ch) + " -n -b " +
                                std::to_string(bits) + " '" + tone + "' synth " + std::to_string(n) +
                                "s sine 440 vol 0.5"),
                      0);
            tones[tone] = tone;
        }
        // The tags hold characters outside ASCII, so describing a fixture also checks that UTF-8
        // text survives the container's own tag format.
        ASSERT_EQ(shellExit("ffmpeg -nostdin -v error -y -i '" + tone + "' " + f.encode +
                            " -metadata title='Tïtle ✓' -metadata artist='Ärtist' '" + path(f.name) + "'"),
                  0)
            << f.name;
    }
    // Cover art: a second, video, stream that must not make the file unusable.
    ASSERT_EQ(shellExit("ffmpeg -nostdin -v error -y -i '" + path("cbr.mp3") + "' -i '" + path("cover.png") +
                        "' -map 0 -map 1 -c copy -id3v2_version 3 -disposition:v attached_pic '" +
                        path("cover.mp3") + "'"),
              0);
    ASSERT_EQ(shellExit("ffmpeg -nostdin -v error -y -i '" + path("s16.flac") + "' -i '" + path("cover.png") +
                        "' -map 0 -map 1 -c copy -disposition:v attached_pic '" + path("cover.flac") + "'"),
              0);
}

// Every test process reads the same fixtures: the first one to arrive makes
// them in the build tree (under a lock), the others copy them into a folder
// of their own, where tests may add files.
constexpr const char* kFixtureVersion = "1";

void sharedFixtures(const std::string& mine) {
    const std::string shared = MIRU_AUDIO_FIXTURES;
    fs::create_directories(shared);
    // O_CLOEXEC keeps the descriptor out of the sox and ffmpeg children. An flock lasts as long as
    // any copy of its descriptor is open, so a lingering child could otherwise keep the other test
    // processes waiting.
    const int lock = ::open((shared + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    // Blocks until the process that is making the files has finished. The later ones then read its
    // marker and skip the work.
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    const std::string marker = shared + "/.complete";
    std::ifstream m(marker);
    std::string version;
    std::getline(m, version);
    // A missing marker leaves the string empty, which counts as a different version and starts a
    // rebuild.
    if (version != kFixtureVersion) {
        // Clears what an older version or a broken run left behind. Names with a leading dot stay,
        // because .lock must remain the very file other processes are waiting on.
        for (const auto& e : fs::directory_iterator(shared))
            if (e.path().filename().string()[0] != '.') fs::remove_all(e.path());
        // makeFixtures() writes wherever path() points, so the shared folder becomes the current
        // one for the length of the call.
        g_dir = shared;
        makeFixtures();
        // Written last and only after success. If a step failed, the marker does not match, and
        // the next process clears the folder and starts again.
        if (!::testing::Test::HasFatalFailure()) std::ofstream(marker) << kFixtureVersion << "\n";
    }
    ::close(lock);
    // Must happen even when making the fixtures failed: the suite's teardown deletes whatever
    // g_dir names, and that must not be the shared folder. The copying runs without the lock,
    // since processes of the same version do not rewrite a completed set.
    g_dir = mine;
    for (const auto& e : fs::directory_iterator(shared))
        if (e.path().filename().string()[0] != '.') fs::copy_file(e.path(), mine + "/" + e.path().filename().string());
}

// The library is started once and the fixtures are copied once for the whole suite. Tests add
// files under their own names in the common folder, and nothing is cleaned up between them.
class AudioTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the chosen name back into the template, so this string is modified in
        // place and afterwards holds the real folder.
        std::string tmpl = (fs::temp_directory_path() / "koaudio-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        // Set before the steps that can fail, so that teardown removes the folder in that case
        // too.
        g_dir = tmpl;
        ASSERT_EQ(KoInit(KO_TRANSPORT_SPTI, nullptr), 0);
        sharedFixtures(tmpl);
    }
    static void TearDownTestSuite() {
        KoTerminate();
        // With an error code, a file that cannot be removed does not throw out of the teardown.
        std::error_code ec;
        fs::remove_all(g_dir, ec);
    }
};

// Describe and decode every format: the type, the stream facts, a length that
// is what the decoder delivers, and the samples ffmpeg itself decodes.
TEST_F(AudioTest, EveryFormatDescribesAndDecodesAsFfmpegDoes) {
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.name);
        Description d;
        ASSERT_EQ(describe(path(f.name), d), 0);
        EXPECT_EQ(d.type, f.type);
        // The same value is later handed to KoInputListAddCallBack as the format of the callback's
        // samples.
        EXPECT_EQ(d.sampleFormat, 0);
        EXPECT_EQ(d.rate, f.rate);
        EXPECT_EQ(d.channels, f.channels);
        EXPECT_GT(d.bitRate, 0);
        EXPECT_EQ(d.title, "Tïtle ✓");
        EXPECT_EQ(d.artist, "Ärtist");

        const Bytes ours = decodeAll(path(f.name));
        const Bytes ref = ffmpegDecode(path(f.name));
        // Four bytes make one frame: two channels of 16 bits.
        const int64_t frames = int64_t(ours.size() / 4);
        // The described length is held against the bytes that really came out, so a length
        // estimated from the bit rate that is one frame off would fail.
        EXPECT_EQ(d.cdFrames, frames);
        // A CD sector holds 588 frames (2352 bytes). The remainder is dropped: 66000 frames give
        // 112 sectors.
        EXPECT_EQ(d.sectors, frames / 588);
        if (f.exactCount) {
            // Repeats the arithmetic of makeFixtures(). The 48 kHz FLAC has 71836 source samples,
            // which cdFramesFor() converts to frames at 44.1 kHz.
            EXPECT_EQ(frames, detail::cdFramesFor(int64_t(kSamples) * f.rate / 44100, f.rate));
        }
        // At 44.1 kHz stereo nothing is resampled or mixed, so the bytes must agree. The other
        // fixtures pass through a conversion, where one frame of length and an error below -60 dB
        // are tolerated.
        if (f.exact) {
            EXPECT_EQ(ours.size(), ref.size());
            EXPECT_TRUE(ours == ref);
        } else {
            EXPECT_NEAR(double(frames), double(ref.size() / 4), 1.0);
            EXPECT_LT(differenceDb(ref, ours), -60.0);
        }
    }
}

TEST_F(AudioTest, CoverArtDoesNotHideTheAudio) {
    for (const char* name : {"cover.mp3", "cover.flac"}) {
        SCOPED_TRACE(name);
        Description d;
        ASSERT_EQ(describe(path(name), d), 0);
        // The MP3 has to give 112 sectors as well. Counting 444 or more frames of encoder padding
        // as audio would already make it 113.
        EXPECT_EQ(d.sectors, kSamples / 588);
        EXPECT_EQ(decodeAll(path(name)).size() / 4, size_t(d.cdFrames));
    }
}

// Reads of any size concatenate to one read; a read past the end is silence;
// a second open gives the same bytes.
TEST_F(AudioTest, ReadSizesCarryOverAndZeroFill) {
    // One decoder serves all the passes below. Each readThrough() opens it again, so a state left
    // over from the previous pass would show as different bytes.
    auto d = Decoder::forFile(path("cbr.mp3"));
    Description info;
    ASSERT_EQ(describe(path("cbr.mp3"), info), 0);
    const size_t real = size_t(info.cdFrames) * 4;
    // Asks for 10000 bytes, or 2500 frames, beyond the real end.
    const size_t total = real + 10000;
    const Bytes whole = readThrough(*d, total, total);
    EXPECT_TRUE(std::all_of(whole.begin() + std::ptrdiff_t(real), whole.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(Bytes(whole.begin(), whole.begin() + std::ptrdiff_t(real)) == decodeAll(path("cbr.mp3")));
    // None of these sizes is a multiple of 4, and all are odd, so reads end inside a frame and
    // even inside a sample. The decoder must keep the rest for the next call. 2352 * 7 + 1 also
    // crosses several sectors.
    for (size_t piece : {size_t(1), size_t(3), size_t(4097), size_t(2352 * 7 + 1)}) {
        SCOPED_TRACE(piece);
        EXPECT_TRUE(readThrough(*d, total, piece) == whole);
    }
}

TEST_F(AudioTest, CallbackOperationsInOrder) {
    auto d = Decoder::forFile(path("s16.flac"));
    uint8_t buf[64];
    uint32_t got = 0;
    EXPECT_EQ(decodeCallBack(d.get(), 2, buf, sizeof buf, &got), 22);  // read before open
    EXPECT_EQ(decodeCallBack(d.get(), 3, nullptr, 0, &got), 22);        // close before open
    // An operation number outside 1 to 3.
    EXPECT_EQ(decodeCallBack(d.get(), 7, nullptr, 0, &got), 22);
    EXPECT_EQ(decodeCallBack(nullptr, 1, nullptr, 0, &got), 22);
    ASSERT_EQ(decodeCallBack(d.get(), 1, nullptr, 0, &got), 0);
    // A null buffer with a length is refused while the decoder is open, and it stays open: the
    // close after it succeeds.
    EXPECT_EQ(decodeCallBack(d.get(), 2, nullptr, 16, &got), 22);
    EXPECT_EQ(decodeCallBack(d.get(), 3, nullptr, 0, &got), 0);
    EXPECT_EQ(decodeCallBack(d.get(), 3, nullptr, 0, &got), 22);  // closed twice
    // Making a decoder for a missing file succeeds. The failure comes with the open, as 202,
    // whereas describe() answers 22 for a missing file.
    auto missing = Decoder::forFile(path("nothing.mp3"));
    EXPECT_EQ(decodeCallBack(missing.get(), 1, nullptr, 0, &got), 202);
}

// FFmpeg probes content and takes names as URLs: a name with ':' must still be
// a plain file, and a playlist or concat script named .mp3 must open nothing.
TEST_F(AudioTest, OpensOnlyPlainFilesOfOurContainers) {
    const std::string colon = path("a:b http:x.mp3");
    fs::copy_file(path("cbr.mp3"), colon);
    Description d;
    EXPECT_EQ(describe(colon, d), 0);
    EXPECT_EQ(d.type, kTypeMp3);

    // The scripts point at a real, decodable MP3 by its absolute path. If one of them were
    // followed, it would open, so a result of 22 shows a refusal and not a dead reference.
    const std::string target = path("cbr.mp3");
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"concat.mp3", "ffconcat version 1.0\nfile '" + target + "'\n"},
        {"list.mp3", "#EXTM3U\n#EXTINF:1,\n" + target + "\n"},
        {"hls.mp3", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nfile:" + target + "\n#EXT-X-ENDLIST\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path(c.name), Bytes(c.text.begin(), c.text.end()));
        EXPECT_EQ(describe(path(c.name), d), 22);
        // The description and the decoder are separate ways in, so each is tried on the same file.
        auto dec = Decoder::forFile(path(c.name));
        uint32_t got = 0;
        EXPECT_EQ(dec->operate(1, nullptr, 0, &got), 22);
    }
    // WAV belongs to the engine's reader, never to FFmpeg.
    EXPECT_EQ(describe(path("tone_44100_2_16.wav"), d), 22);
}

TEST_F(AudioTest, AudioDescriptionAsksTheWavReaderFirst) {
    Description d;
    std::string text;
    ASSERT_EQ(describeAudio(path("tone_44100_2_16.wav"), d, text), 0);
    EXPECT_EQ(d.type, kTypeWav);
    EXPECT_EQ(text, "Wave 44100Hz 16bit stereo");
    EXPECT_EQ(d.sectors, kSamples / 588);
    // This WAV is well formed and differs in its rate. It is refused, although compressed files at
    // other rates are resampled.
    ASSERT_EQ(shellExit("sox -D -r 96000 -c 2 -n -b 16 '" + path("hi.wav") + "' synth 0.1 sine 440"), 0);
    EXPECT_EQ(describeAudio(path("hi.wav"), d, text), 22);  // code -1 stays refused
    struct {
        const char* file;
        const char* prefix;
    } cases[] = {{"cbr.mp3", "MP3 128Kbps"}, {"v2.wma", "WMA 128Kbps"}, {"s16.flac", "FLAC "},
                 {"tone.ogg", "Vorbis "},    {"tone.opus", "Opus "}};
    for (const auto& c : cases) {
        ASSERT_EQ(describeAudio(path(c.file), d, text), 0) << c.file;
        // rfind with position 0 is a test for a prefix. Just the two 128k files have their bit
        // rate checked; for the rest the format's name is enough.
        EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
    }
}

// A WMA whose ASF header carries a content-encryption object is refused,
// never decoded into noise.
TEST_F(AudioTest, ProtectedWmaIsRefused) {
    Bytes b = readFile(path("v2.wma"));
    // The patching below needs the fixed start of an ASF header: 16 bytes of identifier, 8 of
    // size, 4 for the number of objects and 2 reserved, 30 in all.
    ASSERT_GT(b.size(), 30u);
    const uint8_t guid[16] = {0xFB, 0xB3, 0x11, 0x22, 0x23, 0xBD, 0xD2, 0x11,
                              0xB4, 0xB7, 0x00, 0xA0, 0xC9, 0x55, 0xFC, 0x6E};
    Bytes object(guid, guid + 16);
    const uint64_t size = 24 + 16;  // header and an empty secret, protection type, key and URL
    // ASF numbers are little-endian, so the size 40 is stored as 0x28 followed by seven zero
    // bytes. That completes the 24-byte object header, and the resize adds 16 zero bytes of
    // content.
    for (int i = 0; i < 8; ++i) object.push_back(uint8_t(size >> (8 * i)));
    object.resize(size, 0);
    uint64_t headerSize = 0;
    // Reads the 64-bit header size at offset 16, beginning with its most significant byte. It must
    // grow by the 40 inserted bytes, or the header would seem to end too early.
    for (int i = 7; i >= 0; --i) headerSize = (headerSize << 8) | b[16 + size_t(i)];
    headerSize += size;
    for (int i = 0; i < 8; ++i) b[16 + size_t(i)] = uint8_t(headerSize >> (8 * i));
    // Raises just the low byte of the object count, which is correct as long as the count is below
    // 255.
    b[24] = uint8_t(b[24] + 1);  // one object more
    // Right behind the 30 fixed bytes, so the new object becomes the first one in the header.
    b.insert(b.begin() + 30, object.begin(), object.end());
    writeFile(path("drm.wma"), b);
    Description d;
    // 32 sets a protected file apart from one that is not recognized, which gives 22.
    EXPECT_EQ(describe(path("drm.wma"), d), 32);
    auto dec = Decoder::forFile(path("drm.wma"));
    uint32_t got = 0;
    EXPECT_EQ(dec->operate(1, nullptr, 0, &got), 32);
}

// Broken files give a result code or concealed audio: never a crash or a hang.
TEST_F(AudioTest, BadFilesFailCleanly) {
    const Bytes mp3 = readFile(path("cbr.mp3"));
    // Five frames in the middle with scrambled contents but intact headers:
    // the decoder conceals them and the audio after them stays in place.
    Bytes damaged = mp3;
    int hit = 0;
    // Starts a third into the file, well past the tags and the first frames. The bound keeps the
    // scrambled range, which ends at i + 379, inside the buffer.
    for (size_t i = mp3.size() / 3; i + 400 < mp3.size() && hit < 5; ++i) {
        if (mp3[i] != 0xFF || mp3[i + 1] != 0xFB) continue;
        // At 128 kbit/s and 44.1 kHz a frame takes 417 or 418 bytes, so writing from byte 8 to 379
        // stays within one frame and leaves its 4-byte header alone. Skipping 400 bytes afterwards
        // stops just short of the next header.
        for (size_t k = i + 8; k < i + 380; ++k) damaged[k] = uint8_t(k * 131);
        ++hit;
        i += 400;
    }
    // Without this, a file in which no frame was found would pass as a damaged one that decodes
    // perfectly.
    ASSERT_EQ(hit, 5);
    Bytes garbage(20000);
    // A fixed formula instead of random numbers, so that a failure can be repeated with the same
    // bytes.
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t((i * 2654435761u) >> 13);
    struct Case {
        const char* name;
        Bytes bytes;
        bool opens;
    } cases[] = {
        {"empty.mp3", {}, false},
        {"garbage.mp3", garbage, false},
        {"truncated.mp3", Bytes(mp3.begin(), mp3.begin() + std::ptrdiff_t(mp3.size() / 2)), true},
        {"damaged.mp3", damaged, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path(c.name), c.bytes);
        Description d;
        const int32_t r = describe(path(c.name), d);
        if (!c.opens) {
            EXPECT_EQ(r, 22);
            continue;
        }
        ASSERT_EQ(r, 0);
        const Bytes out = decodeAll(path(c.name));
        // For the truncated file this means that the length follows what can still be decoded, not
        // what the start of the file may declare for the whole.
        EXPECT_EQ(int64_t(out.size() / 4), d.cdFrames);
    }
    // A damaged middle keeps the timeline: the same length, and the same
    // audio once the damage is a few frames behind.
    const Bytes good = decodeAll(path("cbr.mp3"));
    const Bytes bad = decodeAll(path("damaged.mp3"));
    ASSERT_EQ(bad.size(), good.size());
    // The last 10000 frames, about 0.23 s. The damage covers five frames of 1152 samples beginning
    // near a third of the file, so it lies far ahead of this part.
    const size_t tail = 4 * 10000;
    EXPECT_TRUE(std::equal(good.end() - std::ptrdiff_t(tail), good.end(), bad.end() - std::ptrdiff_t(tail)));
    Description d;
    EXPECT_EQ(describe(path("missing.flac"), d), 22);
    EXPECT_EQ(describe(g_dir, d), 22);
}

TEST_F(AudioTest, UnusualStreamsDecodeToCdAudio) {
    // 8 channels downmixed, 384 kHz resampled.
    ASSERT_EQ(shellExit("sox -D -r 44100 -c 8 -n -b 16 '" + path("c8.wav") + "' synth 0.5 sine 440 vol 0.5 && ffmpeg -nostdin -v error -y -i '" +
                        path("c8.wav") + "' -c:a flac '" + path("c8.flac") + "'"),
              0);
    ASSERT_EQ(shellExit("sox -D -r 384000 -c 2 -n -b 24 '" + path("hi.wav") + "' synth 0.5 sine 440 vol 0.5 && ffmpeg -nostdin -v error -y -i '" +
                        path("hi.wav") + "' -c:a flac '" + path("hi.flac") + "'"),
              0);
    struct {
        const char* name;
        int32_t channels, rate;
    } cases[] = {{"c8.flac", 8, 44100}, {"hi.flac", 2, 384000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Description d;
        ASSERT_EQ(describe(path(c.name), d), 0);
        // The description keeps the source's own channels and rate, while the length below is
        // counted in CD frames.
        EXPECT_EQ(d.channels, c.channels);
        EXPECT_EQ(d.rate, c.rate);
        // Half a second at 44.1 kHz. For the second file, 192000 samples at 384 kHz come down to
        // the same 22050 frames.
        EXPECT_EQ(d.cdFrames, 22050);
        EXPECT_EQ(decodeAll(path(c.name)).size(), size_t(22050 * 4));
    }
}

TEST_F(AudioTest, TagsAreCleanedAndCut) {
    // Control characters, a 2000-byte title and bytes that are not UTF-8.
    const std::string longTitle(2000, 'x');
    // -map_metadata -1 first drops the fixture's own tags. The printf runs in the shell and
    // produces a tab, the byte 0x01 and the byte 0xFF, which could not be typed into the command
    // directly.
    ASSERT_EQ(shellExit("ffmpeg -nostdin -v error -y -i '" + path("s16.flac") + "' -map_metadata -1 -metadata title='" +
                        longTitle + "' -metadata artist=\"$(printf 'a\\tb\\001c\\377d')\" -c copy '" +
                        path("tags.flac") + "'"),
              0);
    Description d;
    ASSERT_EQ(describe(path("tags.flac"), d), 0);
    // The cut leaves room for a terminating zero within kTextSize.
    EXPECT_EQ(d.title, std::string(kTextSize - 1, 'x'));
    // Each unusable byte becomes one question mark, so the text keeps its length.
    EXPECT_EQ(d.artist, "a?b?c?d");
}

TEST_F(AudioTest, OutputLists) {
    const auto codecs = outputCodecs();
    ASSERT_GE(codecs.size(), 3u);
    EXPECT_EQ(codecs[0].text, "Wave uncompressed PCM (.wav)");
    EXPECT_EQ(codecs[0].value, kWavSelector);
    // Entry 0 is the WAV writer; the rest must be WMA codecs, each with at least one format, and
    // no two formats of a codec may read the same to the user.
    for (size_t i = 1; i < codecs.size(); ++i) {
        EXPECT_NE(codecs[i].text.find("Windows Media"), std::string::npos);
        EXPECT_EQ(codecs[i].text.substr(codecs[i].text.size() - 7), " (.wma)");
        std::vector<ListEntry> formats;
        ASSERT_EQ(outputFormats(codecs[i].value, formats), 0);
        ASSERT_FALSE(formats.empty());
        for (size_t a = 0; a < formats.size(); ++a) {
            EXPECT_NE(formats[a].text.find("(Constant Bit Rate)"), std::string::npos);
            for (size_t b = a + 1; b < formats.size(); ++b) EXPECT_NE(formats[a].text, formats[b].text);
        }
    }
    std::vector<ListEntry> wav;
    ASSERT_EQ(outputFormats(kWavSelector, wav), 0);
    ASSERT_EQ(wav.size(), 1u);
    EXPECT_EQ(wav[0].text, "44.1 kHz, 16 bit, stereo");
    // The length of the list is not a selector of any entry and must be refused.
    EXPECT_EQ(outputFormats(uint32_t(codecs.size()), wav), 22);
}

// Finds a codec by its displayed text, so the tests do not depend on its place in the list.
// UINT32_MAX means that nothing matched.
uint32_t codecNamed(const char* needle) {
    for (const auto& c : outputCodecs())
        if (c.text.find(needle) != std::string::npos) return c.value;
    return UINT32_MAX;
}

// A written WMA as ffprobe sees it, and decoded again: pitch and length hold.
TEST_F(AudioTest, WritesWmaThatToolsRead) {
    const uint32_t v2 = codecNamed("Windows Media Audio 2");
    ASSERT_NE(v2, UINT32_MAX);
    const Bytes pcm = decodeAll(path("s16.flac"));
    const std::string out = path("rip.wma");
    std::unique_ptr<Writer> w;
    // Format 5 is the one that ffprobe reports below as 128000 bit/s, 44.1 kHz, stereo.
    ASSERT_EQ(Writer::open(w, out, v2, 5, "Albüm", "Tïtle", "Ärtist"), 0);
    // Odd write sizes: frames split across calls must survive.
    for (size_t at = 0; at < pcm.size();) {
        // 3001 is not a multiple of 4, so nearly all the writes start or end in the middle of a
        // frame.
        const size_t n = std::min<size_t>(pcm.size() - at, 3001);
        ASSERT_EQ(w->write({pcm.data() + at, n}), 0);
        at += n;
    }
    // Until close() the data is under a temporary name, so nobody can find a half-written file
    // under the final one.
    EXPECT_FALSE(fs::exists(out));
    ASSERT_EQ(w->close(), 0);
    const std::string probe = shellStdout("ffprobe -v error -show_streams -show_format '" + out + "'");
    for (const char* want : {"codec_name=wmav2", "sample_rate=44100", "channels=2", "bit_rate=128000",
                             "TAG:album=Albüm", "TAG:title=Tïtle", "TAG:artist=Ärtist"})
        EXPECT_NE(probe.find(want), std::string::npos) << want << "\n" << probe;
    const Bytes back = decodeAll(out);
    // The codec works in whole blocks, so the decoded length may differ from the source by up to
    // 2048 frames.
    EXPECT_NEAR(double(back.size() / 4), double(kSamples), 2048);
    writeFile(path("back.raw"), back);
    // remix 1 measures the left channel alone, and sox prints its statistics to stderr, hence the
    // redirection.
    const std::string stat = shellStdout("sox -t s16 -r 44100 -c 2 '" + path("back.raw") + "' -n remix 1 stat 2>&1");
    const auto at = stat.find("Rough   frequency:");
    ASSERT_NE(at, std::string::npos) << stat;
    // The label searched for is 18 characters long; atof skips the blanks after it and reads the
    // number.
    EXPECT_NEAR(std::atof(stat.c_str() + at + 18), 440.0, 10.0);
    // The "~Ko" prefix marks the writer's temporary files, none of which may outlive the close.
    for (const auto& e : fs::directory_iterator(g_dir)) EXPECT_NE(e.path().filename().string().rfind("~Ko", 0), 0u);
}

TEST_F(AudioTest, WriterRefusalsLeaveNothing) {
    const uint32_t v2 = codecNamed("Windows Media Audio 2");
    std::unique_ptr<Writer> w;
    const std::string out = path("refused.wma");
    EXPECT_EQ(Writer::open(w, out, v2, 5 | kVariableOnePass, "", "", ""), 22);
    EXPECT_EQ(Writer::open(w, out, v2, 99, "", "", ""), 22);
    EXPECT_EQ(Writer::open(w, out, 77, 0, "", "", ""), 22);
    // A title that is too long is refused here, whereas one read from a file is cut.
    EXPECT_EQ(Writer::open(w, out, v2, 5, "", std::string(2049, 't'), ""), 22);
    EXPECT_EQ(Writer::open(w, path("no/such/dir/x.wma"), v2, 5, "", "", ""), 202);
    // A writer dropped without close (a cancelled rip) leaves no file.
    ASSERT_EQ(Writer::open(w, out, v2, 5, "", "t", "a"), 0);
    const Bytes some(2352 * 10, 1);
    ASSERT_EQ(w->write(some), 0);
    // Destroying the writer is what cancels: the temporary file with the ten sectors written so
    // far must go with it.
    w.reset();
    EXPECT_FALSE(fs::exists(out));
    for (const auto& e : fs::directory_iterator(g_dir)) EXPECT_NE(e.path().filename().string().rfind("~Ko", 0), 0u);
}

TEST_F(AudioTest, WavSelectorWritesThroughTheEngine) {
    std::unique_ptr<Writer> w;
    const std::string out = path("rip.wav");
    ASSERT_EQ(Writer::open(w, out, kWavSelector, kWavSelector, "album", "Title", "Artist"), 0);
    // 75 sectors are one second of CD audio.
    const Bytes pcm(2352 * 75, 0x11);
    ASSERT_EQ(w->write(pcm), 0);
    ASSERT_EQ(w->close(), 0);
    Description d;
    std::string text;
    ASSERT_EQ(describeAudio(out, d, text), 0);
    EXPECT_EQ(d.type, kTypeWav);
    EXPECT_EQ(d.sectors, 75);
    EXPECT_EQ(d.title, "Title");
    EXPECT_EQ(d.artist, "Artist");
}

TEST_F(AudioTest, MemoryOpenMatchesFileOpen) {
    const Bytes bytes = readFile(path("tone.ogg"));
    Description a, b;
    ASSERT_EQ(describe(path("tone.ogg"), a), 0);
    ASSERT_EQ(describeMemory(bytes, b), 0);
    EXPECT_EQ(a.cdFrames, b.cdFrames);
    auto fromFile = Decoder::forFile(path("tone.ogg"));
    auto fromMemory = Decoder::forMemory(bytes);
    const size_t n = size_t(a.cdFrames) * 4;
    // Both decoders are read in pieces of 27 sectors, with a shorter piece at the end.
    EXPECT_TRUE(readThrough(*fromFile, n, 2352 * 27) == readThrough(*fromMemory, n, 2352 * 27));
}

// The decoder as a list input's callback track: a DiscImage of the input holds
// ffmpeg's samples for the declared sectors, and a second run (the input
// starts the callback again) the same bytes.
TEST_F(AudioTest, FeedsAListInput) {
    Description d;
    ASSERT_EQ(describe(path("vbr.mp3"), d), 0);
    auto decoder = Decoder::forFile(path("vbr.mp3"));
    KoInputHandle in = 0;
    ASSERT_EQ(KoInputListOpen(&in, 0, KO_SES_SAO | KO_SES_CLOSED | KO_SES_CDDA_CDROM, nullptr, nullptr), 0);
    int32_t next = 0, total = 0;
    // The list gets a raw pointer to the decoder as the callback's context, so the decoder has to
    // outlive the input. It does: the input is closed at the end of the test.
    ASSERT_EQ(KoInputListAddCallBack(in, &next, &total, decoder.get(), decodeCallBack, KO_INPUT_CALLBACK,
                                     d.sampleFormat, d.sectors, 0, KO_TRK_AUDIO, nullptr, nullptr),
              0);
    EXPECT_EQ(total, d.sectors);
    const Bytes ref = ffmpegDecode(path("vbr.mp3"));
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const std::string di = path("fed" + std::to_string(run) + ".di");
        KoDriveHandle job = 0;
        // The job is attached to the input first, and KoInputStart then sets the data moving.
        // KoInputEnd finishes the run but keeps the input for the next one.
        ASSERT_EQ(KoDI(di.c_str(), &job, in, 0), 0);
        ASSERT_EQ(KoInputStart(in, KO_INPUT_BUFFER(4, 27)), 0);
        // A result of 2 means the job is still running. Waiting is limited to 6000 turns of 5 ms,
        // about 30 seconds, so a stuck job fails instead of hanging the suite.
        for (int i = 0; i < 6000 && KoComoVa(job, nullptr, nullptr, nullptr, nullptr, nullptr) == 2; ++i) ::usleep(5000);
        EXPECT_EQ(KoComoVa(job, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(KoInputEnd(in), 0);
        const Bytes track = readFile(di + "01a");
        // The reference may go on for part of a sector after the last declared one, so the size is
        // checked first and the comparison covers the track's length.
        ASSERT_EQ(track.size(), size_t(d.sectors) * 2352);
        EXPECT_TRUE(std::equal(track.begin(), track.end(), ref.begin()));
    }
    EXPECT_EQ(KoInputClose(in), 0);
}

// The command line: audio-info's exit code, decode into a WAV file, and an
// interrupted decode that leaves nothing behind.
TEST_F(AudioTest, CommandLine) {
    const std::string cli = std::string(MIRU_CLI_PATH) + " --transport 12 ";
    EXPECT_EQ(shellExit(cli + "audio-info '" + path("cbr.mp3") + "' '" + path("tone.opus") + "' > /dev/null"), 0);
    const std::string info = shellStdout(cli + "audio-info '" + path("cbr.mp3") + "'");
    EXPECT_NE(info.find("MP3 128Kbps"), std::string::npos) << info;
    EXPECT_NE(info.find("title: Tïtle ✓"), std::string::npos) << info;
    // No test here creates garbage.bin, so the second argument is a missing file. One good file
    // must not hide the failure of another.
    EXPECT_NE(shellExit(cli + "audio-info '" + path("cbr.mp3") + "' '" + path("garbage.bin") + "' > /dev/null"), 0);

    const std::string wav = path("decoded.wav");
    ASSERT_EQ(shellExit(cli + "decode '" + path("s16.flac") + "' -o '" + wav + "'"), 0);
    Description d;
    std::string text;
    ASSERT_EQ(describeAudio(wav, d, text), 0);
    EXPECT_EQ(d.sectors, kSamples / 588);
    const Bytes pcm = readFile(wav);
    const Bytes ref = ffmpegDecode(path("s16.flac"));
    // The samples are expected 56 bytes into the WAV. Checking the size first keeps the comparison
    // inside the buffer.
    ASSERT_GE(pcm.size(), 56u + size_t(d.sectors) * 2352);
    EXPECT_TRUE(std::equal(ref.begin(), ref.begin() + std::ptrdiff_t(d.sectors) * 2352, pcm.begin() + 56));
    EXPECT_NE(shellStdout(cli + "codecs").find("Windows Media Audio 2 (.wma)"), std::string::npos);

    // A long decode, interrupted once its temporary file exists.
    const std::string outDir = path("interrupt");
    fs::create_directories(outDir);
    // Five minutes of audio, so the decode is still busy when the signal arrives.
    ASSERT_EQ(shellExit("sox -D -r 44100 -c 2 -n -b 16 '" + path("long.wav") + "' synth 300 sine 440 vol 0.5 && ffmpeg -nostdin -v error -y -i '" +
                        path("long.wav") + "' -c:a flac '" + path("long.flac") + "'"),
              0);
    // fork and exec instead of a shell, so that the signal goes to the program itself and its own
    // exit status comes back.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // If exec fails, the child leaves through _exit, which runs no exit handlers and no teardown
    // of the test process it was copied from.
    if (child == 0) {
        const std::string in = path("long.flac"), out = outDir + "/x.wav";
        ::execl(MIRU_CLI_PATH, MIRU_CLI_PATH, "--transport", "12", "decode", in.c_str(), "-o", out.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    bool started = false;
    for (int i = 0; i < 6000 && !started; ++i) {
        for (const auto& e : fs::directory_iterator(outDir)) started |= e.path().filename().string().rfind("~Ko", 0) == 0;
        if (!started) ::usleep(5000);
    }
    // Not an ASSERT, because the child must still be signalled and collected when this fails.
    EXPECT_TRUE(started);
    ::kill(child, SIGINT);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The program has to catch the signal and exit with 1. Dying from SIGINT would make WIFEXITED
    // false.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(outDir)) left.push_back(e.path().filename());
    // The message is evaluated on failure alone, when the list has at least one entry.
    EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace

namespace {

// A program without the module beside it: WAV still works, compressed audio
// is refused, and the user reads which module is missing. A module of the
// same name in the current folder is not taken.
TEST_F(AudioTest, MissingModuleIsNamedAndWavStillWorks) {
    const fs::path alone = fs::path(g_dir) / "alone";
    const fs::path elsewhere = fs::path(g_dir) / "elsewhere";
    fs::create_directories(alone);
    fs::create_directories(elsewhere);
    fs::copy_file(MIRU_CLI_PATH, alone / "miru-cli");
    // The module is put into the folder the commands run from, not beside the program. If the
    // loader looked in the current folder, it would find it and the checks below would fail.
    fs::copy_file(fs::path(MIRU_CLI_PATH).parent_path() / "miru-audio-ffmpeg.so", elsewhere / "miru-audio-ffmpeg.so");
    const std::string cli = "cd '" + elsewhere.string() + "' && '" + (alone / "miru-cli").string() + "' --transport 12 ";

    const miru::test::ShellOutcome codecs = miru::test::shellRun(cli + "codecs");
    // The WAV entry is still printed, but the exit code reports that the list is incomplete.
    EXPECT_EQ(codecs.exitCode, 1);
    EXPECT_NE(codecs.out.find("Wave uncompressed PCM (.wav)"), std::string::npos) << codecs.out;
    EXPECT_EQ(codecs.out.find("Windows Media"), std::string::npos) << codecs.out;
    const std::string missing = (alone / "miru-audio-ffmpeg.so").string();
    EXPECT_NE(codecs.out.find("compressed audio is not available: the module " + missing), std::string::npos)
        << codecs.out;

    const miru::test::ShellOutcome mp3 = miru::test::shellRun(cli + "audio-info '" + path("cbr.mp3") + "'");
    EXPECT_EQ(mp3.exitCode, 1);
    EXPECT_NE(mp3.out.find("refused (result 32)"), std::string::npos) << mp3.out;
    EXPECT_NE(mp3.out.find(missing), std::string::npos) << mp3.out;
    const miru::test::ShellOutcome decode =
        miru::test::shellRun(cli + "decode '" + path("s16.flac") + "' -o '" + (alone / "x.wav").string() + "'");
    EXPECT_EQ(decode.exitCode, 1);
    EXPECT_NE(decode.out.find(missing), std::string::npos) << decode.out;
    // The refused decode must not leave an output file, not even an empty one.
    EXPECT_FALSE(fs::exists(alone / "x.wav"));

    const miru::test::ShellOutcome wav = miru::test::shellRun(cli + "audio-info '" + path("tone_44100_2_16.wav") + "'");
    EXPECT_EQ(wav.exitCode, 0) << wav.out;
    EXPECT_NE(wav.out.find("Wave 44100Hz 16bit stereo"), std::string::npos) << wav.out;
}

}  // namespace
