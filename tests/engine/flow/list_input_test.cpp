// List inputs end to end: tracks from raw files, WAV files and callbacks,
// extracted into DiscImages that are read back and compared byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

#include "flow_test_support.h"
#include "kokit.h"

namespace {

using flow_test::EngineWithoutDrives;
using flow_test::extract;
using flow_test::patterned;
using flow_test::readAll;
using flow_test::writeAll;

// Fixture for the list tests; path() and dir_ come from its base. The helpers that return a value
// check with EXPECT, because a gtest ASSERT can only stand in a function returning void, so a
// failed helper call is reported and the test goes on.
class ListInput : public EngineWithoutDrives {
protected:
    KoInputHandle open(uint32_t sessionFlags = 0x1201) {
        KoInputHandle in = 0;
        EXPECT_EQ(KoInputListOpen(&in, 0, sessionFlags, nullptr, nullptr), 0);
        EXPECT_NE(in, 0u);
        return in;
    }
    // v starts at -12345 so that a read which leaves it untouched cannot pass for an expected 0,
    // such as "Track 01 Start".
    int32_t keyInt(const std::string& descriptor, const std::string& key) {
        int32_t v = -12345;
        EXPECT_EQ(KoProfileGetInt(descriptor.c_str(), key.c_str(), &v), 0) << key;
        return v;
    }
    // Builds the name of a track's data file from the descriptor's path: track 1 with letter 'a'
    // of "list.di" is "list.di01a". The track number has at least two digits.
    std::string part(const std::string& d, int track, char letter) {
        char s[8];
        std::snprintf(s, sizeof s, "%02d%c", track, letter);
        return d + s;
    }
    // A WAV file: fmt, data and optionally a chunk after the data.
    std::string wav(const std::string& name, uint32_t rate, uint16_t channels, const std::vector<uint8_t>& samples,
                    bool trailingChunk = false) {
        std::vector<uint8_t> f;
        // RIFF numbers are little-endian, so the low byte goes first: 44100 (0xAC44) becomes 44 AC
        // 00 00.
        auto u32 = [&](uint32_t v) {
            for (int i = 0; i < 4; ++i) f.push_back(uint8_t(v >> (8 * i)));
        };
        auto u16 = [&](uint16_t v) {
            f.push_back(uint8_t(v));
            f.push_back(uint8_t(v >> 8));
        };
        auto tag = [&](const char* t) { f.insert(f.end(), t, t + 4); };
        tag("RIFF");
        // Placeholder for the RIFF size, which is known only once every chunk is in place; it is
        // filled in at the end.
        u32(0);
        tag("WAVE");
        tag("fmt ");
        u32(16);
        // Format 1 is plain PCM. The byte rate and block size below follow from 16-bit samples:
        // 44100 Hz stereo gives 176400 bytes a second in blocks of 4.
        u16(1);
        u16(channels);
        u32(rate);
        u32(rate * channels * 2);
        u16(uint16_t(channels * 2));
        u16(16);
        tag("data");
        u32(uint32_t(samples.size()));
        f.insert(f.end(), samples.begin(), samples.end());
        // RIFF chunks start at even offsets, so odd data gets a pad byte that the size written
        // above does not count.
        if (samples.size() % 2) f.push_back(0);
        if (trailingChunk) {
            tag("LIST");
            // The extra chunk is filled with 0x5A, not zeros, so that a reader running past the
            // data chunk leaves bytes that cannot be mistaken for silence.
            u32(4000);
            for (int i = 0; i < 4000; ++i) f.push_back(0x5A);
        }
        // The RIFF size leaves out the tag and the size field itself, 8 bytes together. It is
        // copied in host byte order, which is the file's order on a little-endian machine.
        const uint32_t riff = uint32_t(f.size() - 8);
        std::memcpy(f.data() + 4, &riff, 4);
        const std::string p = path(name);
        writeAll(p, f);
        return p;
    }
};

TEST_F(ListInput, AddRefusesWhatCannotBeATrack) {
    const std::string file = path("t.bin");
    writeAll(file, patterned(10, 2048, 1));
    // 0x1E separates the path from an optional first sector and sector count: path, 0x1E, "1",
    // 0x1E, "5" asks for five sectors from sector 1 on.
    const std::string sep = "\x1E";
    struct Case {
        const char* what;
        std::string path;
        int32_t type, bps, pregap;
        uint32_t flags;
        const char* isrc;
        int32_t result;
    } cases[] = {
        {"sector size 0", file, 1, 0, 0, KO_TRK_MODE1, nullptr, 22},
        {"sector size 4096", file, 1, 4096, 0, KO_TRK_MODE1, nullptr, 22},
        {"sector size 2000", file, 1, 2000, 0, KO_TRK_MODE1, nullptr, 22},
        {"negative suffix", file + sep + "-3" + sep + "5", 1, 2048, 0, KO_TRK_MODE1, nullptr, 22},
        {"zero length suffix", file + sep + "0" + sep + "0", 1, 2048, 0, KO_TRK_MODE1, nullptr, 22},
        {"suffix not a number", file + sep + "x" + sep + "5", 1, 2048, 0, KO_TRK_MODE1, nullptr, 22},
        {"suffix length not a number", file + sep + "1" + sep + "5b", 1, 2048, 0, KO_TRK_MODE1, nullptr, 22},
        {"raw file with an ISRC", file, 1, 2048, 0, KO_TRK_MODE1, "USABC0000001", 22},
        {"raw file pregap below 150", file, 1, 2048, 100, KO_TRK_MODE1, nullptr, 22},
        {"unknown type", file, 3, 2048, 0, KO_TRK_MODE1, nullptr, 22},
        {"WAV that is no WAV", file, 2, 2352, 0, KO_TRK_AUDIO, nullptr, 22},
        {"missing file", path("nothing.bin"), 1, 2048, 0, KO_TRK_MODE1, nullptr, 202},
        {"a folder", dir_.string(), 1, 2048, 0, KO_TRK_MODE1, nullptr, 210},
    };
    // Each case gets a new input, so no case depends on what an earlier one left in the list.
    // Closing must also succeed after a refused add.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KoInputHandle in = open();
        int32_t next = -1, total = -1;
        EXPECT_EQ(KoInputListAdd(in, &next, &total, c.path.c_str(), c.type, c.bps, c.pregap, c.flags, c.isrc, nullptr),
                  c.result);
        EXPECT_EQ(KoInputClose(in), 0);
    }
    // A handle that no open returned gives the same 22 as a bad argument, here with arguments that
    // are otherwise valid.
    EXPECT_EQ(KoInputListAdd(0x7777777, nullptr, nullptr, file.c_str(), 1, 2048, 0, KO_TRK_MODE1, nullptr, nullptr), 22);
}

TEST_F(ListInput, StartsAreDiscAddressesAndPregapsFollowTheRules) {
    const std::string a = path("a.bin"), b = path("b.bin");
    writeAll(a, patterned(225, 2048, 1));
    writeAll(b, patterned(100, 2048, 2));
    KoInputHandle in = open();
    int32_t next = 0, total = 0;
    ASSERT_EQ(KoInputListAdd(in, &next, &total, a.c_str(), 1, 2048, 0, KO_TRK_MODE1, nullptr, nullptr), 0);
    // The first track starts at address 0, so the next free address equals its 225 sectors. The
    // 150 sectors before address 0 are not counted.
    EXPECT_EQ(next, 225);
    ASSERT_EQ(KoInputListAdd(in, &next, &total, b.c_str(), 1, 2048, 0, KO_TRK_MODE1, nullptr, nullptr), 0);
    EXPECT_EQ(next, 325);
    EXPECT_EQ(total, 325);
    ASSERT_EQ(KoInputListAdd(in, &next, &total, b.c_str(), 1, 2048, 150, KO_TRK_MODE1, nullptr, nullptr), 0);
    // The third track's pregap moves its start from 325 to 475, and its 100 sectors then end at
    // 575.
    EXPECT_EQ(next, 325 + 150 + 100);
    const std::string d = path("list.di");
    EXPECT_EQ(extract(in, d), 0);
    EXPECT_EQ(KoInputClose(in), 0);
    // The first pregap lies before address 0; a later track's own pregap comes before its start.
    EXPECT_EQ(keyInt(d, "Track 01 Pregap"), 150);
    EXPECT_EQ(keyInt(d, "Track 01 Start"), 0);
    EXPECT_EQ(keyInt(d, "Track 02 Pregap"), 0);
    EXPECT_EQ(keyInt(d, "Track 02 Start"), 225);
    EXPECT_EQ(keyInt(d, "Track 03 Start"), 475);
    EXPECT_EQ(keyInt(d, "Type"), 1);
    // Only sectors taken from the files count here: 225 + 100 + 100. The third track's 150 pregap
    // sectors are left out.
    EXPECT_EQ(keyInt(d, "Total Sectors"), 425);
    EXPECT_EQ(KoProfileVerify(d.c_str()), 0);
    // A list's tracks are its files whole, even in Track At Once.
    EXPECT_EQ(readAll(part(d, 1, 'a')), readAll(a));
    EXPECT_EQ(readAll(part(d, 2, 'a')), readAll(b));
    EXPECT_EQ(readAll(part(d, 3, 'a')), readAll(b));
}

TEST_F(ListInput, SuffixPaddingAndShortFiles) {
    const std::string big = path("big.bin"), odd = path("odd.bin");
    const auto bigData = patterned(5000, 2048, 3);
    writeAll(big, bigData);
    auto oddData = patterned(3, 2336, 4);
    oddData.resize(oddData.size() - 1000);  // not a whole number of sectors
    // 3 x 2336 - 1000 leaves 6008 bytes: two whole sectors and 1336 bytes of a third, which the
    // list must round up to 3 sectors.
    writeAll(odd, oddData);
    KoInputHandle in = open(0x2201);
    int32_t next = 0, total = 0;
    // The literals are kept apart because a hex escape takes every hex digit that follows:
    // "\x1E300" would be read as one oversized character. The suffix selects 4500 sectors from
    // sector 300 on.
    const std::string suffixed = big + "\x1E" "300" "\x1E" "4500";
    ASSERT_EQ(KoInputListAdd(in, &next, &total, suffixed.c_str(), 1, 2048, 0, KO_TRK_MODE1, nullptr, nullptr), 0);
    EXPECT_EQ(total, 4500);
    // A suffix beyond the file's end leaves zeros, the padding flag adds 150 sectors and a 750-sector track.
    ASSERT_EQ(KoInputListAdd(in, &next, &total, odd.c_str(), 1, 2336, 0, KO_TRK_MODE2 | KO_TRK_PADDING, nullptr, nullptr), 0);
    // Here the total does include the padding track: 4500 + 3 + 150 + 750 = 5403. The descriptor's
    // "Total Sectors" further down gives 4653 for the same list.
    EXPECT_EQ(total, 4500 + 3 + 150 + 750);
    const std::string d = path("pad.di");
    EXPECT_EQ(extract(in, d), 0);
    EXPECT_EQ(KoInputClose(in), 0);
    // Sectors 300 to 4799 of the source; the end iterator is one past the last, at 300 + 4500.
    std::vector<uint8_t> want(bigData.begin() + 300 * 2048, bigData.begin() + 4800 * 2048);
    EXPECT_EQ(readAll(part(d, 1, 'a')), want);
    std::vector<uint8_t> second = oddData;
    // The missing 1000 bytes of the third sector and the 150 added sectors are all zeros, and they
    // belong to track 2's own file, not to the padding track.
    second.resize(size_t(3 + 150) * 2336, 0);
    EXPECT_EQ(readAll(part(d, 2, 'a')), second);
    // Two adds made three tracks, since the flag appends the padding track by itself.
    EXPECT_EQ(keyInt(d, "Num Of Tracks"), 3);
    EXPECT_EQ(keyInt(d, "Track 03 Len"), 750);
    EXPECT_EQ(keyInt(d, "Track 03 Pregap"), 300);
    // The file holds the 750 track sectors alone; the padding track's pregap of 300 is not stored
    // in it. Its sectors have the 2336 bytes of the track it pads.
    EXPECT_EQ(readAll(part(d, 3, 'a')), std::vector<uint8_t>(750 * 2336, 0));
    // The padding track supplies nothing: the input's total leaves it out.
    EXPECT_EQ(keyInt(d, "Total Sectors"), 4500 + 153);
}

// An add with the padding flag takes two of the 99 track numbers, so the limit is tested both by a
// plain add and by a padded one.
TEST_F(ListInput, NinetyNineTracksAndThePaddingTrackCounts) {
    const std::string f = path("one.bin");
    writeAll(f, patterned(1, 2048, 5));
    KoInputHandle in = open();
    for (int i = 0; i < 97; ++i)
        ASSERT_EQ(KoInputListAdd(in, nullptr, nullptr, f.c_str(), 1, 2048, 0, KO_TRK_MODE1, nullptr, nullptr), 0) << i;
    // The 98th with its padding track makes 99.
    ASSERT_EQ(KoInputListAdd(in, nullptr, nullptr, f.c_str(), 1, 2048, 0, KO_TRK_MODE1 | KO_TRK_PADDING, nullptr, nullptr), 0);
    EXPECT_EQ(KoInputListAdd(in, nullptr, nullptr, f.c_str(), 1, 2048, 0, KO_TRK_MODE1, nullptr, nullptr), 22);
    EXPECT_EQ(KoInputClose(in), 0);
    in = open();
    for (int i = 0; i < 98; ++i)
        ASSERT_EQ(KoInputListAdd(in, nullptr, nullptr, f.c_str(), 1, 2048, 0, KO_TRK_MODE1, nullptr, nullptr), 0) << i;
    // With 98 tracks in the list, a padded add would need numbers 99 and 100, so it is refused as
    // a whole. The plain add after it still succeeds, which shows that the refusal left no
    // half-added track behind.
    EXPECT_EQ(KoInputListAdd(in, nullptr, nullptr, f.c_str(), 1, 2048, 0, KO_TRK_MODE1 | KO_TRK_PADDING, nullptr, nullptr), 22);
    ASSERT_EQ(KoInputListAdd(in, nullptr, nullptr, f.c_str(), 1, 2048, 0, KO_TRK_MODE1, nullptr, nullptr), 0);
    EXPECT_EQ(KoInputListAdd(in, nullptr, nullptr, f.c_str(), 1, 2048, 0, KO_TRK_MODE1, nullptr, nullptr), 22);
    EXPECT_EQ(KoInputClose(in), 0);
}

TEST_F(ListInput, RawTrackGetsTheTocOfASingleDataTrack) {
    const std::string f = path("raw.bin");
    // A raw sector of 2448 bytes is the 2352 bytes of a full CD sector followed by 96 bytes of
    // sub-channel.
    writeAll(f, patterned(600, 2448, 6));
    KoInputHandle in = open(0x1206);
    ASSERT_EQ(KoInputListAdd(in, nullptr, nullptr, f.c_str(), 1, 2448, 0, KO_TRK_MODE1 | KO_TRK_RAW_PW, nullptr, nullptr), 0);
    // A second raw track is refused in a raw session.
    EXPECT_EQ(KoInputListAdd(in, nullptr, nullptr, f.c_str(), 1, 2448, 0, KO_TRK_MODE1 | KO_TRK_RAW_PW, nullptr, nullptr), 22);
    const std::string d = path("raw.di");
    EXPECT_EQ(extract(in, d), 0);
    EXPECT_EQ(KoInputClose(in), 0);
    // Four descriptors: 2 + 4 x 11 bytes (a length of 70 would not be whole descriptors).
    EXPECT_EQ(keyInt(d, "TOC Data Length"), 46);
    char none[KO_PROFILE_VALUE_SIZE] = {};
    // Descriptors are numbered from 00, so four of them end at 03 and a read of 04 must fail.
    EXPECT_NE(KoProfileGet(d.c_str(), "TOC Descr 04", none), 0);
    char v[KO_PROFILE_VALUE_SIZE] = {};
    ASSERT_EQ(KoProfileGet(d.c_str(), "TOC Descr 02", v), 0);
    // Lead-out at 600 + 150 sectors: 00:10:00, binary as in a disc's TOC (BCD would be 0x10).
    EXPECT_STREQ(v, "01 14 00 A2 00 00 00 00 00 0A 00");
    ASSERT_EQ(KoProfileGet(d.c_str(), "TOC Descr 03", v), 0);
    // Track 1 starts at address 0, which is 150 sectors into the disc's time: 00:02:00.
    EXPECT_STREQ(v, "01 14 00 01 00 00 00 00 00 02 00");
    EXPECT_EQ(readAll(part(d, 1, 'a')), readAll(f));
}

TEST_F(ListInput, WavTracksKeepEverySampleAndNothingAfterTheData) {
    // 44.1 kHz stereo, not a whole number of sectors, with a chunk after the data.
    std::vector<uint8_t> cd(2352 * 10 + 400);
    // 13 is odd, so 256 bytes in a row all differ. A shifted, dropped or repeated sample therefore
    // shows up in the comparison.
    for (size_t i = 0; i < cd.size(); ++i) cd[i] = uint8_t(i * 13 + 1);
    const std::string w1 = wav("cd.wav", 44100, 2, cd, true);
    // 22.05 kHz mono: converted, 2 seconds.
    std::vector<uint8_t> mono(22050 * 2 * 2, 0x11);
    const std::string w2 = wav("mono.wav", 22050, 1, mono);
    // 48 kHz stereo: more source bytes than a slot holds as CD audio.
    std::vector<uint8_t> hi(48000 * 4 * 3, 0x22);
    const std::string w3 = wav("hi.wav", 48000, 2, hi);
    KoInputHandle in = open(0x1201);
    int32_t total = 0;
    // A WAV track takes a sector size of 0, which is refused for a raw file; the descriptor still
    // gets a blocking of 2352.
    ASSERT_EQ(KoInputListAdd(in, nullptr, &total, w1.c_str(), 2, 0, 0, KO_TRK_AUDIO, nullptr, nullptr), 0);
    // Ten whole sectors and 400 bytes round up to 11.
    EXPECT_EQ(total, 11);
    ASSERT_EQ(KoInputListAdd(in, nullptr, &total, w2.c_str(), 2, 0, 150, KO_TRK_AUDIO, nullptr, nullptr), 0);
    // The 150 added is the track's length, 2 seconds at 75 sectors a second, not its pregap, which
    // happens to be 150 too. Counting both would give 311.
    EXPECT_EQ(total, 11 + 150);
    ASSERT_EQ(KoInputListAdd(in, nullptr, &total, w3.c_str(), 2, 0, 150, KO_TRK_AUDIO, nullptr, nullptr), 0);
    // Three seconds come to 225 sectors whatever the source's rate: 576000 bytes at 48 kHz become
    // 529200 bytes of CD audio.
    EXPECT_EQ(total, 11 + 150 + 225);
    const std::string d = path("audio.di");
    EXPECT_EQ(extract(in, d, 0, KO_INPUT_BUFFER(2, 32)), 0);
    EXPECT_EQ(KoInputClose(in), 0);
    auto t1 = readAll(part(d, 1, 'a'));
    // This must stop the test on a wrong size, because the comparison below reads as many bytes of
    // t1 as cd holds without checking t1's end.
    ASSERT_EQ(t1.size(), size_t(11) * 2352);
    EXPECT_TRUE(std::equal(cd.begin(), cd.end(), t1.begin())) << "every sample of the data chunk";
    for (size_t i = cd.size(); i < t1.size(); ++i) ASSERT_EQ(t1[i], 0) << "silence after the data, byte " << i;
    // The two converted tracks are checked by length alone; their sample values depend on the
    // conversion.
    EXPECT_EQ(readAll(part(d, 2, 'a')).size(), size_t(150) * 2352);
    EXPECT_EQ(readAll(part(d, 3, 'a')).size(), size_t(225) * 2352);
    EXPECT_EQ(keyInt(d, "Track 01 Blocking"), 2352);
}

// A callback source: a counter pattern, ending early or over-delivering on request.
struct Feed {
    uint32_t bytes = 0;      // delivered so far
    uint32_t limit = 0;      // then 0 bytes (end of source)
    bool overDeliver = false;
    int opens = 0, closes = 0, zeroReads = 0;
};

// The ctx pointer is the test's own Feed, so the test can read the counts after the run.
// Operations other than a read return before buffer and delivered are touched.
int32_t feed(void* ctx, int32_t op, void* buffer, uint32_t count, uint32_t* delivered) {
    auto* f = static_cast<Feed*>(ctx);
    if (op == KO_CALLBACK_OPEN) ++f->opens;
    if (op == KO_CALLBACK_CLOSE) ++f->closes;
    if (op != KO_CALLBACK_READ) return 0;
    // Claims one byte more than was asked for and leaves the buffer alone; the engine has to judge
    // by the count.
    if (f->overDeliver) {
        *delivered = count + 1;
        return 0;
    }
    // Small pieces, so the engine has to ask again for the rest.
    uint32_t n = std::min<uint32_t>({count, 1000, f->limit - f->bytes});
    auto* p = static_cast<uint8_t*>(buffer);
    // The value follows from the position in the whole stream, not in this piece, so the result is
    // the same however the engine splits its reads: stream byte 100 is 300 mod 256 = 44.
    for (uint32_t i = 0; i < n; ++i) p[i] = uint8_t((f->bytes + i) * 3);
    // n never exceeds what is left, so bytes stops at limit and the unsigned subtraction above
    // cannot wrap.
    f->bytes += n;
    *delivered = n;
    f->zeroReads += n == 0;
    return 0;
}

TEST_F(ListInput, CallbackTracksEndEarlyWithSilenceAndOverDeliveryFails) {
    Feed ok;
    // Covers 20 sectors and 100 bytes of a 40-sector track, so the source ends in the middle of a
    // sector.
    ok.limit = 2352 * 20 + 100;
    KoInputHandle in = open();
    // Three refusals that each differ from the valid add below in one argument: type 15 instead of
    // 16, a data mode instead of audio, and a pregap of 100. The single open counted later shows
    // that only the accepted track used the source.
    EXPECT_EQ(KoInputListAddCallBack(in, nullptr, nullptr, &ok, feed, 15, 0, 40, 0, KO_TRK_AUDIO, nullptr, nullptr), 22);
    EXPECT_EQ(KoInputListAddCallBack(in, nullptr, nullptr, &ok, feed, 16, 0, 40, 0, KO_TRK_MODE1, nullptr, nullptr), 22);
    EXPECT_EQ(KoInputListAddCallBack(in, nullptr, nullptr, &ok, feed, 16, 0, 40, 100, KO_TRK_AUDIO, nullptr, nullptr), 22);
    ASSERT_EQ(KoInputListAddCallBack(in, nullptr, nullptr, &ok, feed, 16, 0, 40, 0, KO_TRK_AUDIO, nullptr, nullptr), 0);
    const std::string d = path("cb.di");
    EXPECT_EQ(extract(in, d), 0);
    EXPECT_EQ(ok.opens, 1);
    EXPECT_EQ(ok.closes, 1);
    EXPECT_EQ(ok.zeroReads, 1) << "an ended source is not asked again";
    auto t = readAll(part(d, 1, 'a'));
    ASSERT_EQ(t.size(), size_t(40) * 2352);
    for (uint32_t i = 0; i < ok.limit; ++i) ASSERT_EQ(t[i], uint8_t(i * 3)) << i;
    for (size_t i = ok.limit; i < t.size(); ++i) ASSERT_EQ(t[i], 0) << i;
    EXPECT_EQ(KoInputClose(in), 0);

    Feed bad;
    bad.overDeliver = true;
    in = open();
    ASSERT_EQ(KoInputListAddCallBack(in, nullptr, nullptr, &bad, feed, 16, 0, 40, 0, KO_TRK_AUDIO, nullptr, nullptr), 0);
    int32_t inputResult = 0;
    // The input's failure is the job's: state 4 with the input's error.
    EXPECT_EQ(extract(in, path("bad.di"), 0, KO_INPUT_BUFFER(4, 32), &inputResult), 22);
    EXPECT_EQ(inputResult, 22);
    EXPECT_NE(KoProfileVerify(path("bad.di").c_str()), 0) << "no CheckKey on a failed image";
    EXPECT_EQ(KoInputClose(in), 0);
}

// A caller that saw its job finish ends the input next, while the input
// thread may still be closing a slow source (a decoder): the end waits for
// it rather than refusing, and the input then runs again.
int32_t slowClose(void* ctx, int32_t op, void* buffer, uint32_t count, uint32_t* delivered) {
    // The delay comes before feed() counts the close, so the count rises only when the slow close
    // is nearly over.
    if (op == KO_CALLBACK_CLOSE) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return feed(ctx, op, buffer, count, delivered);
}

TEST_F(ListInput, EndAfterTheJobWaitsForASlowSourceClose) {
    Feed f;
    // More than the ring holds, so the close follows the job's last wake-up.
    f.limit = 2352 * 2000;
    KoInputHandle in = open();
    ASSERT_EQ(KoInputListAddCallBack(in, nullptr, nullptr, &f, slowClose, 16, 0, 2000, 0, KO_TRK_AUDIO, nullptr, nullptr), 0);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        // Opening does not rewind the Feed, so the test does it by hand; otherwise the second run
        // would meet an ended source at once.
        f.bytes = 0;
        KoDriveHandle job = 0;
        // The job is attached before the input starts, and the input is ended only after the job
        // has finished; the second run repeats this order on the same handle.
        ASSERT_EQ(KoDI(path("slow" + std::to_string(run) + ".di").c_str(), &job, in, 0), 0);
        ASSERT_EQ(KoInputStart(in, KO_INPUT_BUFFER(1, 16)), 0);
        EXPECT_EQ(flow_test::waitJob(job), 0);
        EXPECT_EQ(KoInputEnd(in), 0);
    }
    // One close for each run. Both have been counted by now because each KoInputEnd waited for its
    // own.
    EXPECT_EQ(f.closes, 2);
    EXPECT_EQ(KoInputClose(in), 0);
}

TEST_F(ListInput, FailingFileNamesItsPath) {
    const std::string f = path("gone.bin");
    writeAll(f, patterned(100, 2048, 7));
    KoInputHandle in = open();
    ASSERT_EQ(KoInputListAdd(in, nullptr, nullptr, f.c_str(), 1, 2048, 0, KO_TRK_MODE1, nullptr, nullptr), 0);
    // The file goes after a successful add, so the failure has to come from the running input and
    // not from the checks made when a track is added.
    std::filesystem::remove(f);
    KoDriveHandle job = 0;
    ASSERT_EQ(KoDI(path("gone.di").c_str(), &job, in, 0), 0);
    ASSERT_EQ(KoInputStart(in, KO_INPUT_BUFFER(4, 32)), 0);
    // Job and input both report the missing file, with the same 202 that an add gives for a path
    // that does not exist.
    EXPECT_EQ(flow_test::waitJob(job), 202);
    EXPECT_EQ(flow_test::waitInput(in), 202);
    char failing[KO_FAILING_PATH_SIZE] = {};
    EXPECT_EQ(KoInputComoVa(in, nullptr, nullptr, failing), 202);
    EXPECT_EQ(std::string(failing), f);
    EXPECT_EQ(KoInputEnd(in), 0);
    EXPECT_EQ(KoInputClose(in), 0);
    EXPECT_EQ(KoComoVa(job, nullptr, nullptr, nullptr, nullptr, nullptr), 22) << "the job went with its input";
}

}  // namespace

namespace {

// Adds nothing to ListInput; it gives the disc image tests a suite name of their own.
class DiscImageParts : public ListInput {};

TEST_F(DiscImageParts, ATrackReadsAcrossItsPartsAndAMissingPartIs26) {
    const std::string f = path("t.bin");
    const auto data = patterned(100, 2352, 9);
    writeAll(f, data);
    KoInputHandle in = open(0x2201);
    ASSERT_EQ(KoInputListAdd(in, nullptr, nullptr, f.c_str(), 1, 2352, 0, KO_TRK_AUDIO, nullptr, nullptr), 0);
    const std::string d = path("split.di");
    ASSERT_EQ(extract(in, d), 0);
    EXPECT_EQ(KoInputClose(in), 0);
    // Split the track's data over parts a and b by hand, 37 and 63 sectors.
    writeAll(part(d, 1, 'a'), std::vector<uint8_t>(data.begin(), data.begin() + 37 * 2352));
    // Part b takes the remaining 63 sectors, 37 to 99. The descriptor is not touched, and the
    // check below must still accept the image.
    writeAll(part(d, 1, 'b'), std::vector<uint8_t>(data.begin() + 37 * 2352, data.end()));
    ASSERT_EQ(KoDICheck(d.c_str(), nullptr, nullptr, nullptr), 0);
    KoInputHandle back = 0;
    ASSERT_EQ(KoInputDIOpen(&back, nullptr, nullptr, d.c_str(), 0), 0);
    const std::string copy = path("copy.di");
    ASSERT_EQ(extract(back, copy, 0, KO_INPUT_BUFFER(1, 16)), 0);
    EXPECT_EQ(KoInputClose(back), 0);
    // The copy is written as one part again, so comparing it with the whole source shows that the
    // reader joined a and b in order.
    EXPECT_EQ(readAll(part(copy, 1, 'a')), data) << "no gap at the part boundary";
    std::filesystem::remove(part(d, 1, 'b'));
    // The missing part is found when the image is opened, not at the first read that needs it.
    EXPECT_EQ(KoInputDIOpen(&back, nullptr, nullptr, d.c_str(), 0), 26);
}

TEST_F(DiscImageParts, AStoppedImageHasNoCheckKey) {
    Feed endless;
    // The track asks for 200000 x 2352 = 470400000 bytes, well below this limit, so the source
    // cannot end before the stop.
    endless.limit = UINT32_MAX;
    KoInputHandle in = open();
    ASSERT_EQ(KoInputListAddCallBack(in, nullptr, nullptr, &endless, feed, 16, 0, 200000, 0, KO_TRK_AUDIO, nullptr, nullptr), 0);
    KoDriveHandle job = 0;
    const std::string d = path("stopped.di");
    ASSERT_EQ(KoDI(d.c_str(), &job, in, 0), 0);
    ASSERT_EQ(KoInputStart(in, KO_INPUT_BUFFER(1, 16)), 0);
    EXPECT_EQ(KoTerminate(), 23) << "the engine does not stop under a running input";
    // The loop waits for 1000 sectors, so the stop meets an image that already holds data. It also
    // leaves when the job is no longer in state 2, so a job that fails early cannot hang the test.
    int32_t done = 0;
    while (KoComoVa(job, nullptr, &done, nullptr, nullptr, nullptr) == 2 && done < 1000) std::this_thread::yield();
    EXPECT_EQ(KoStop(job), 0);
    EXPECT_EQ(flow_test::waitJob(job), 28);
    // The job ends as stopped, 28, while the input it was reading from ends without an error.
    EXPECT_EQ(flow_test::waitInput(in), 0);
    EXPECT_EQ(KoDICheck(d.c_str(), nullptr, nullptr, nullptr), 30);
    EXPECT_EQ(KoInputEnd(in), 0);
    EXPECT_EQ(KoInputClose(in), 0);
    // Deleting does not need a complete image: the descriptor and the track file both go, although
    // the check has just refused them.
    EXPECT_EQ(KoDIDelete(d.c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(d));
    EXPECT_FALSE(std::filesystem::exists(part(d, 1, 'a')));
}

// One part holds exactly 524288 sectors; the 524289th starts part b.
TEST_F(DiscImageParts, APartHoldsExactly524288Sectors) {
    const std::string f = path("big.bin");
    constexpr uint64_t kSectors = 524288 + 16;
    {
        std::ofstream o(f, std::ios::binary);
        // Seeking to the last sector and writing one byte gives the file its length without
        // writing a gigabyte. The last sector is short, and the list rounds it up.
        o.seekp(std::streamoff((kSectors - 1) * 2048));
        o.put(0);
    }
    // Marks on both sides of the boundary.
    {
        // Opening with in and out together keeps the file's contents; out alone would truncate it.
        std::fstream o(f, std::ios::binary | std::ios::in | std::ios::out);
        o.seekp(std::streamoff(524287 * 2048));
        o.write("LAST", 4);
        o.seekp(std::streamoff(524288 * 2048));
        o.write("NEXT", 4);
    }
    KoInputHandle in = open();
    ASSERT_EQ(KoInputListAdd(in, nullptr, nullptr, f.c_str(), 1, 2048, 0, KO_TRK_MODE1, nullptr, nullptr), 0);
    const std::string d = path("big.di");
    ASSERT_EQ(extract(in, d, 0, KO_INPUT_BUFFER(32, 256)), 0);
    EXPECT_EQ(KoInputClose(in), 0);
    EXPECT_EQ(std::filesystem::file_size(part(d, 1, 'a')), uint64_t(524288) * 2048);
    // Sectors 524288 to 524303 are left for part b, the short last one filled up to 2048 bytes.
    EXPECT_EQ(std::filesystem::file_size(part(d, 1, 'b')), uint64_t(16) * 2048);
    std::ifstream a(part(d, 1, 'a'), std::ios::binary), b(part(d, 1, 'b'), std::ios::binary);
    // The fifth byte stays zero and ends the string for both four-byte reads.
    char mark[5] = {};
    a.seekg(std::streamoff(524287 * 2048));
    a.read(mark, 4);
    EXPECT_STREQ(mark, "LAST");
    b.read(mark, 4);
    EXPECT_STREQ(mark, "NEXT");
    int32_t files = 0;
    EXPECT_EQ(KoDICheck(d.c_str(), &files, nullptr, nullptr), 0);
    // The descriptor and the two parts.
    EXPECT_EQ(files, 3);
    KoDIDelete(d.c_str());
    std::filesystem::remove(f);
}

}  // namespace
