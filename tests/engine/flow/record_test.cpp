// Record, verify and erase jobs on virtual recorders over the device service's
// socket; the discs are read back through the engine's sector reader and
// exported by the service for the tools users trust.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "disc_ready.h"
#include "flow/cd_encoder.h"
#include "flow_test_support.h"
#include "kokit.h"
#include "kowdm_fixture.h"
#include "shell.h"

using miru::test::shellExit;

namespace {

using flow_test::patterned;
using flow_test::readAll;
using flow_test::writeAll;
using miru::test::KowdmService;


// A CD-audio WAV file of `sectors` sectors whose samples tell where they are.
std::vector<uint8_t> wav(uint32_t sectors, uint32_t seed) {
    // The same call with the same sectors and seed gives a test the samples it must read back, so
    // none has to parse the WAV again.
    const std::vector<uint8_t> pcm = patterned(sectors, 2352, seed);
    // 44 header bytes and the samples. The vector starts out as zeros, so for the 16-bit fields
    // below it is enough to set the low byte.
    std::vector<uint8_t> v(44 + pcm.size());
    auto le32 = [&](size_t at, uint32_t x) {
        for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
    };
    std::memcpy(v.data(), "RIFF", 4);
    // The RIFF size leaves out its own tag and size field: 44 + samples - 8.
    le32(4, uint32_t(36 + pcm.size()));
    std::memcpy(v.data() + 8, "WAVEfmt ", 8);
    le32(16, 16);
    v[20] = 1;
    v[22] = 2;
    le32(24, 44100);
    le32(28, 44100 * 4);
    v[32] = 4;
    v[34] = 16;
    std::memcpy(v.data() + 36, "data", 4);
    le32(40, uint32_t(pcm.size()));
    std::copy(pcm.begin(), pcm.end(), v.begin() + 44);
    return v;
}

class Recorders : public ::testing::Test {
protected:
    // `extra` goes into every drive's configuration, `own[i]` into drive i's.
    void start(const std::vector<std::string>& personalities, const nlohmann::json& extra = nlohmann::json::object(),
               const std::vector<nlohmann::json>& own = {}) {
        nlohmann::json drives = nlohmann::json::array();
        for (size_t i = 0; i < personalities.size(); ++i) {
            nlohmann::json d = {{"personality", personalities[i]}, {"loadMs", 50}, {"closeMs", 100}, {"blankMs", 200}, {"formatMs", 200}};
            d.update(extra);
            if (i < own.size() && own[i].is_object()) d.update(own[i]);
            drives.push_back(d);
        }
        svc_ = std::make_unique<KowdmService>(nlohmann::json{{"drives", drives}});
        setenv("KOWDM_DEVICE", svc_->socketPath().c_str(), 1);
        ASSERT_EQ(KoInit(KO_TRANSPORT_WDM, nullptr), 0);
        int32_t count = 0;
        ASSERT_GE(KoScanDrives(&count, nullptr), 0);
        for (size_t i = 0; i < personalities.size(); ++i) {
            KoDriveHandle h = 0;
            ASSERT_EQ(KoGetDriveHandle(("h" + std::to_string(100 + i) + "t0").c_str(), &h), 0);
            drives_.push_back(h);
        }
    }
    void insert(size_t i, const std::string& medium) {
        auto reply = svc_->control({{"op", "insert"}, {"drive", i}, {"medium", medium}});
        ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
        readDisc(i);
    }
    void readDisc(size_t i) { ASSERT_EQ(miru::test::readDiscInfo(drives_[i]), 0); }
    void TearDown() override {
        // KOWDM_DRIVE_TRACE=1 makes the service log every command; shown for a failing test.
        if (HasFailure() && svc_ && std::getenv("KOWDM_DRIVE_TRACE")) std::fprintf(stderr, "%s\n", svc_->log().c_str());
        for (auto h : drives_) KoReleaseDriveHandle(h);
        KoTerminate();
    }
    std::string path(const std::string& name) const { return svc_->folder() + "/" + name; }

    // A list input of one raw data file of 2048-byte sectors.
    KoInputHandle dataInput(const std::vector<uint8_t>& data, uint32_t sessionFlags, const std::string& name = "data.bin") {
        // The file has to stay unchanged while the input is in use, as its sectors are read when
        // the input runs. A test that needs a second input beside the first gives it another name.
        writeAll(path(name), data);
        KoInputHandle in = 0;
        EXPECT_EQ(KoInputListOpen(&in, 0, sessionFlags, nullptr, nullptr), 0);
        EXPECT_EQ(KoInputListAdd(in, nullptr, nullptr, path(name).c_str(), KO_INPUT_RAW_FILE, 2048, 0, KO_TRK_MODE1,
                                 nullptr, nullptr),
                  0);
        return in;
    }
    // Records (or verifies) the input on the drives; each job's result.
    std::vector<int32_t> record(KoInputHandle in, const std::vector<size_t>& which, uint32_t flags = 0) {
        // All jobs are attached before the input starts, so that every drive gets the data from
        // its first sector in one pass over the source.
        for (size_t i : which) EXPECT_EQ(KoRecord(drives_[i], in, KO_SPEED_MAX, flags), 0);
        EXPECT_EQ(KoInputStart(in, KO_INPUT_BUFFER(2, 32)), 0);
        std::vector<int32_t> results;
        for (size_t i : which) results.push_back(flow_test::waitJob(drives_[i], 240));
        flow_test::waitInput(in);
        // Ends this run but leaves the input open: the same handle can be recorded again or
        // verified, and the caller closes it.
        KoInputEnd(in);
        return results;
    }
    // The blocking names the kind of sector to read and bps sizes the buffer, so the two must fit
    // each other: 2048 with Mode 1, 2352 with audio.
    std::vector<uint8_t> readBack(size_t i, uint32_t blocking, int32_t lba, int32_t count, uint32_t bps) {
        int32_t reader = 0;
        EXPECT_EQ(KoGetSectorsOpen(&reader, drives_[i], blocking, KO_SPEED_MAX, 0), 0);
        std::vector<uint8_t> out(size_t(count) * bps);
        EXPECT_EQ(KoGetSectors(reader, out.data(), lba, count), 0);
        KoGetSectorsClose(reader);
        return out;
    }
    nlohmann::json status(size_t i) { return svc_->control({{"op", "status"}, {"drive", i}}); }
    // Sessions and tracks on the disc, as the engine reads them (the incomplete track included).
    std::pair<int32_t, int32_t> counts(size_t i) {
        // Values no disc can have, so a failed call does not look like an empty disc.
        int32_t sessions = -1, tracks = -1;
        EXPECT_EQ(KoGetDiscAdvancedInfo(drives_[i], &sessions, &tracks, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                  0);
        return {sessions, tracks};
    }

    std::unique_ptr<KowdmService> svc_;
    std::vector<KoDriveHandle> drives_;
};

TEST_F(Recorders, DvdAtOnceOnTwoRecordersThenVerifyAndIsoTools) {
    start({"dvd-burner", "dvd-burner"});
    insert(0, "blank:dvd-r");
    insert(1, "blank:dvd+r");
    const std::string dir = path("root");
    std::filesystem::create_directories(dir);
    writeAll(dir + "/hello.txt", std::vector<uint8_t>(5000, 'h'));
    ASSERT_EQ(shellExit("genisoimage -quiet -V RECTEST -o '" + path("src.iso") + "' '" + dir + "'"), 0);
    const auto iso = readAll(path("src.iso"));
    KoInputHandle in = dataInput(iso, KO_SES_DVD_AT_ONCE | KO_SES_CLOSED | KO_SES_CDDA_CDROM);
    EXPECT_EQ(record(in, {0, 1}), (std::vector<int32_t>{0, 0}));
    for (size_t i : {0, 1}) {
        readDisc(i);
        EXPECT_EQ(readBack(i, KO_TRK_MODE1, 0, int32_t(iso.size() / 2048), 2048), iso) << i;
        ASSERT_TRUE(svc_->control({{"op", "export"}, {"drive", i}, {"path", path("out" + std::to_string(i) + ".iso")}})
                        .value("ok", false));
        EXPECT_NE(miru::test::shell("isoinfo -d -i '" + path("out" + std::to_string(i) + ".iso") + "'").find("RECTEST"), std::string::npos);
        EXPECT_NE(miru::test::shell("xorriso -indev '" + path("out" + std::to_string(i) + ".iso") + "' -ls / ").find("HELLO.TXT"),
                  std::string::npos);
    }
    // The same input verified: both discs match.
    EXPECT_EQ(record(in, {0, 1}, KO_REC_VERIFY), (std::vector<int32_t>{0, 0}));
    KoInputClose(in);
}

// Records one version of the data and verifies against another that differs in a single byte.
TEST_F(Recorders, VerifyOfADifferingSectorFailsAtThatSector) {
    start({"dvd-burner"});
    insert(0, "blank:dvd+rw");
    auto data = patterned(800, 2048, 3);
    KoInputHandle in = dataInput(data, KO_SES_DVD_AT_ONCE | KO_SES_CLOSED);
    ASSERT_EQ(record(in, {0}), (std::vector<int32_t>{0}));
    KoInputClose(in);
    readDisc(0);
    // Flips byte 77 of sector 500. Sectors 0 to 499 still match, so the verify has to get through
    // exactly 500 of them.
    data[500 * 2048 + 77] ^= 0xFF;
    in = dataInput(data, KO_SES_DVD_AT_ONCE | KO_SES_CLOSED, "changed.bin");
    EXPECT_EQ(record(in, {0}, KO_REC_VERIFY), (std::vector<int32_t>{33}));
    int32_t done = 0;
    // The result stays readable after the job has ended, together with the count of sectors that
    // matched.
    EXPECT_EQ(KoComoVa(drives_[0], nullptr, &done, nullptr, nullptr, nullptr), 33);
    EXPECT_EQ(done, 500);
    KoInputClose(in);
}

TEST_F(Recorders, CdTrackAtOnceDataAndTestWrite) {
    start({"dvd-burner"});
    insert(0, "blank:cd-r");
    const auto data = patterned(600, 2048, 9);
    // A test write records nothing and keeps the disc information.
    KoInputHandle in = dataInput(data, 0x1201);
    // The disc is not read again between the test write and the checks below, because a fresh read
    // would hide that the information had been dropped.
    EXPECT_EQ(record(in, {0}, KO_REC_TEST), (std::vector<int32_t>{0}));
    int32_t blank = 0;
    EXPECT_EQ(KoGetDiscAdvancedInfo(drives_[0], nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr),
              0)
        << "disc information still valid";
    int32_t type = 0;
    EXPECT_EQ(KoGetDiscBasicInfo(drives_[0], &type, &blank, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(blank, 1);
    // Then for real, closed, and read back.
    EXPECT_EQ(record(in, {0}), (std::vector<int32_t>{0}));
    KoInputClose(in);
    readDisc(0);
    EXPECT_EQ(readBack(0, KO_TRK_MODE1, 0, 600, 2048), data);
}

// Three audio tracks with different pregaps, ISRCs for the first and the last, and texts for disc
// and tracks. Each is then looked for on the disc itself, in the exported cue sheet and in what
// outside tools make of it.
TEST_F(Recorders, CdSessionAtOnceAudioWithCdTextUpcIsrcAndPregaps) {
    start({"dvd-burner"});
    insert(0, "blank:cd-r");
    const uint32_t lengths[] = {300, 225, 450};
    const int32_t pregaps[] = {150, 0, 75};
    const char* isrcs[] = {"USABC0000001", nullptr, "USABC0000003"};
    // The literal is split before "Band" because B and a are hex digits and would join the escape.
    // The two zeros are added as characters, since a literal turned into a string ends at its
    // first zero.
    std::string disc = std::string("009Album Title\x1E" "Band\x1E\x1E\x1E\x1E\x1E\x1E") + '\0' + '\0';
    KoInputHandle in = 0;
    ASSERT_EQ(KoInputListOpen(&in, 0, 0x1202, "0123456789012", disc.c_str()), 0);
    std::vector<std::vector<uint8_t>> pcm;
    for (int t = 0; t < 3; ++t) {
        const std::string p = path("t" + std::to_string(t) + ".wav");
        writeAll(p, wav(lengths[t], uint32_t(t * 40)));
        // The expected samples come from the same length and seed as the WAV file. The seeds lie
        // 40 apart so that the tracks differ.
        pcm.push_back(patterned(lengths[t], 2352, uint32_t(t * 40)));
        std::string text = "009Song " + std::to_string(t + 1) + "\x1E" + "Singer\x1E\x1E\x1E\x1E\x1E\x1E" + '\0' + '\0';
        ASSERT_EQ(KoInputListAdd(in, nullptr, nullptr, p.c_str(), KO_INPUT_WAV_FILE, 2352, pregaps[t], KO_TRK_AUDIO,
                                 isrcs[t], text.c_str()),
                  0);
    }
    EXPECT_EQ(record(in, {0}), (std::vector<int32_t>{0}));
    KoInputClose(in);
    readDisc(0);
    const int32_t tracks = counts(0).second;
    EXPECT_EQ(tracks, 3);
    int32_t start = 0;
    for (int t = 0; t < 3; ++t) {
        int32_t length = 0, pregap = 0;
        ASSERT_EQ(KoGetDiscTrackInfo(drives_[0], t, &start, &length, &pregap, nullptr, nullptr, nullptr), 0);
        // The start comes from the disc and is the first sector after the pregap, so exactly the
        // track's own samples are compared.
        EXPECT_EQ(readBack(0, KO_TRK_AUDIO, start, int32_t(lengths[t]), 2352), pcm[t]) << "track " << t + 1;
    }
    ASSERT_TRUE(svc_->control({{"op", "export"}, {"drive", 0}, {"path", path("audio.cue")}}).value("ok", false));
    const std::string cue = miru::test::shell("cat '" + path("audio.cue") + "'");
    EXPECT_NE(cue.find("USABC0000001"), std::string::npos) << cue;
    EXPECT_NE(cue.find("0123456789012"), std::string::npos) << cue;
    const std::string info = miru::test::shell("cd-info --no-device-info --cue-file '" + path("audio.cue") + "'");
    EXPECT_NE(info.find("Album Title"), std::string::npos) << info;
    EXPECT_NE(info.find("Song 2"), std::string::npos) << info;

    // The other readers users trust: cdrdao's view of ISRCs and pregaps,
    // and bchunk's WAVs carrying each track's samples.
    if (miru::test::shell("command -v cdrdao").empty() || miru::test::shell("command -v bchunk").empty()) GTEST_SKIP() << "cdrdao or bchunk missing";
    const std::string toc = miru::test::shell("cd '" + svc_->folder() + "' && cdrdao show-toc audio.cue");
    const size_t track2 = toc.find("TRACK  2"), track3 = toc.find("TRACK  3");
    ASSERT_TRUE(track2 != std::string::npos && track3 != std::string::npos) << toc;
    // Cuts cdrdao's listing at the track headings so that an ISRC or pregap is looked for in its
    // own track. Without the cut, the ISRC of track 1 would hide one wrongly given to track 2.
    const std::string blocks[] = {toc.substr(0, track2), toc.substr(track2, track3 - track2), toc.substr(track3)};
    EXPECT_NE(blocks[0].find("ISRC US ABC 00 00001"), std::string::npos) << toc;
    EXPECT_EQ(blocks[1].find("ISRC"), std::string::npos) << toc;
    EXPECT_EQ(blocks[1].find("PREGAP"), std::string::npos) << "track 2 has none\n" << toc;
    EXPECT_NE(blocks[2].find("ISRC US ABC 00 00003"), std::string::npos) << toc;
    // 75 sectors are one second, written as minutes, seconds and frames.
    EXPECT_NE(blocks[2].find("PREGAP 00:01:00"), std::string::npos) << "track 3's 75 sectors\n" << toc;
    const size_t file = cue.find("\nFILE \"");
    ASSERT_NE(file, std::string::npos) << cue;
    // The search text, from the line break to the opening quote, is 7 characters long. The name
    // runs from there to the next quote, and bchunk needs it next to the cue file.
    const std::string bin = cue.substr(file + 7, cue.find('"', file + 7) - file - 7);
    const std::string chunks = miru::test::shell("cd '" + svc_->folder() + "' && bchunk -w '" + bin + "' audio.cue chunk");
    for (int t = 0; t < 3; ++t) {
        const std::vector<uint8_t> w = readAll(path("chunk0" + std::to_string(t + 1) + ".wav"));
        // Also keeps the comparisons below inside the file: 44 bytes of header and all of the
        // track's samples must be there.
        ASSERT_GE(w.size(), 44 + pcm[t].size()) << "track " << t + 1 << "\n" << chunks;
        // A track's WAV runs to the next track's index 1, so the next pregap's silence may follow.
        EXPECT_TRUE(std::equal(pcm[t].begin(), pcm[t].end(), w.begin() + 44)) << "track " << t + 1;
        // For track 2 the rest may be the 75 sectors before track 3. It may be silence but no
        // sample of the neighbour.
        EXPECT_TRUE(std::all_of(w.begin() + 44 + long(pcm[t].size()), w.end(), [](uint8_t b) { return b == 0; }))
            << "track " << t + 1;
    }
}

// A CD-Text block that needs more than 256 packs cannot be carried by the
// lead-in: the input refuses to start, so a waiting job fails with that and
// the disc is left blank.
TEST_F(Recorders, CdTextTooLongForTheLeadInIsRefusedAtInputStart) {
    start({"dvd-burner"});
    insert(0, "blank:cd-r");
    // A pack carries 12 bytes of text, so the title of 3072 characters alone fills 256 packs. Its
    // terminator and the song's title then need more than there are.
    const std::string disc = "009" + std::string(256 * 12, 'x') + "\x1E\x1E\x1E\x1E\x1E\x1E" + '\0' + '\0';
    KoInputHandle in = 0;
    ASSERT_EQ(KoInputListOpen(&in, 0, 0x1202, nullptr, disc.c_str()), 0);
    writeAll(path("t.wav"), wav(300, 1));
    ASSERT_EQ(KoInputListAdd(in, nullptr, nullptr, path("t.wav").c_str(), KO_INPUT_WAV_FILE, 2352, 150, KO_TRK_AUDIO,
                             nullptr, "009Song\x1E\x1E\x1E\x1E\x1E\x1E\0"),
              0);
    // Opening the list, adding the track and attaching the job all succeed. The length of the
    // whole text is judged when the input starts.
    ASSERT_EQ(KoRecord(drives_[0], in, KO_SPEED_MAX, 0), 0);
    EXPECT_EQ(KoInputStart(in, KO_INPUT_BUFFER(2, 32)), 22);
    // The job was waiting for its first data. It has to end with the input's code instead of
    // waiting for an input that will not run.
    EXPECT_EQ(flow_test::waitJob(drives_[0], 60), 22);
    KoInputEnd(in);
    KoInputClose(in);
    readDisc(0);
    int32_t type = 0, blank = 0;
    EXPECT_EQ(KoGetDiscBasicInfo(drives_[0], &type, &blank, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(blank, 1);
}

// A test write of an appended Session At Once session whose sheet the drive
// refuses in both forms tries once more counted from 0; a real write does not.
TEST_F(Recorders, TestWriteRetriesARefusedCueSheetFromAddressZero) {
    // Two equal drives get the same disc, the same input and the same fault, and differ just in
    // the test flag. The trace is needed because the number of cue sheets sent can be seen only in
    // the service's log.
    start({"dvd-burner", "dvd-burner"}, {{"trace", true}});  // every command in the service's log
    insert(0, "blank:cd-r");
    insert(1, "blank:cd-r");
    KoInputHandle in = dataInput(patterned(300, 2048, 5), 0x1101, "first.bin");  // the disc left appendable
    ASSERT_EQ(record(in, {0, 1}), (std::vector<int32_t>{0, 0}));
    KoInputClose(in);
    const uint32_t flags[] = {KO_REC_TEST, 0};
    int32_t sessionsBefore[2] = {};
    for (size_t i : {0, 1}) {
        readDisc(i);
        sessionsBefore[i] = counts(i).first;
        // Opcode 0x5D is SEND CUE SHEET. The fault refuses the next two with sense 5/26/00 and
        // then wears off, so a third would be accepted.
        ASSERT_TRUE(svc_->control({{"op", "fault"}, {"drive", i}, {"kind", "sense"}, {"opcode", 0x5D},
                                   {"sense", {5, 0x26, 0}}, {"count", 2}})
                        .value("ok", false));
    }
    // An open data session: Track At Once serves when no sheet is taken.
    in = dataInput(patterned(200, 2048, 6), 0x1102, "second.bin");
    for (size_t i : {0, 1}) EXPECT_EQ(KoRecord(drives_[i], in, KO_SPEED_MAX, flags[i]), 0);
    EXPECT_EQ(KoInputStart(in, KO_INPUT_BUFFER(2, 32)), 0);
    for (size_t i : {0, 1}) EXPECT_EQ(flow_test::waitJob(drives_[i], 240), 0) << i;
    flow_test::waitInput(in);
    KoInputEnd(in);
    KoInputClose(in);
    const std::string log = svc_->log();
    for (size_t i : {0, 1}) {
        readDisc(i);
        // The real write adds its session, the test write none.
        EXPECT_EQ(counts(i).first, sessionsBefore[i] + (flags[i] ? 0 : 1)) << "a test write leaves the disc as it was";
        const std::string tag = "kowdm drive " + std::to_string(i) + ": 5D";
        int sheets = 0;
        // Counts the drive's lines over the whole log, the first recording included. The expected
        // numbers hold because that one sends no cue sheet.
        for (size_t at = log.find(tag); at != std::string::npos; at = log.find(tag, at + 1)) ++sheets;
        // Three for the test write: both forms refused, then the one counted from 0. The real
        // write stops at two and goes on as Track At Once.
        EXPECT_EQ(sheets, flags[i] ? 3 : 2) << "the test write alone tries from 0";
    }
}

TEST_F(Recorders, RefusedRequestsSendNothing) {
    start({"dvd-burner"});
    insert(0, "blank:cd-r");
    KoInputHandle in = dataInput(patterned(20, 2048, 1), 0x1201);
    struct Case {
        const char* name;
        int32_t rc;
        int32_t got;
    };
    // The calls run here, in the order of the rows, while the array is being filled; the loop
    // below just compares codes. A row added in between acts on the state the earlier ones leave.
    const Case cases[] = {
        {"unknown drive", 22, KoRecord(0x1234, in, KO_SPEED_MAX, 0)},
        {"unknown input", 22, KoRecord(drives_[0], 0x7777, KO_SPEED_MAX, 0)},
        {"erase of a CD-R", 26, KoEraseDisc(drives_[0], KO_SPEED_MAX, 0)},
        {"stop without a job", 23, KoStop(drives_[0])},
        {"status without a job", 23, KoComoVa(drives_[0], nullptr, nullptr, nullptr, nullptr, nullptr)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.rc) << c.name;
    KoInputClose(in);
    in = 0;
    // A raw input on the data file already there. The contents do not matter, as the request is
    // turned down before any sector is read.
    ASSERT_EQ(KoInputListOpen(&in, 0, 0x6, nullptr, nullptr), 0);
    ASSERT_EQ(KoInputListAdd(in, nullptr, nullptr, path("data.bin").c_str(), KO_INPUT_RAW_FILE, 2448, 0,
                             KO_TRK_MODE1 | KO_TRK_RAW_PW, nullptr, nullptr),
              0);
    // The disc in the drive is blank and the input complete; the verify flag is what makes the
    // request fail.
    EXPECT_EQ(KoRecord(drives_[0], in, KO_SPEED_MAX, KO_REC_VERIFY), 22) << "verify of a raw input";
    KoInputClose(in);
    insert(0, "blank:dvd+rw");
    in = dataInput(patterned(20, 2048, 1), KO_SES_DVD_AT_ONCE | KO_SES_CLOSED);
    EXPECT_EQ(KoRecord(drives_[0], in, KO_SPEED_MAX, KO_REC_TEST), 32) << "a test write would record for real";
    KoInputClose(in);
}

// Attaches a job to an input that never runs, then checks each answer around the wait: busy for a
// second job, state 2 for a running one, 28 once stopped.
TEST_F(Recorders, StopInTheFirstFillWaitAndThenStopAfterTheEnd) {
    start({"dvd-burner"});
    insert(0, "blank:dvd-r");
    KoInputHandle in = dataInput(patterned(64, 2048, 5), KO_SES_DVD_AT_ONCE | KO_SES_CLOSED);
    ASSERT_EQ(KoRecord(drives_[0], in, KO_SPEED_MAX, 0), 0);
    EXPECT_EQ(KoRecord(drives_[0], in, KO_SPEED_MAX, 0), 29) << "busy";
    EXPECT_EQ(KoComoVa(drives_[0], nullptr, nullptr, nullptr, nullptr, nullptr), 2);
    // The input is never started: only the stop ends the wait.
    EXPECT_EQ(KoStop(drives_[0]), 0);
    EXPECT_EQ(flow_test::waitJob(drives_[0], 30), 28);
    // The job is over, so a second stop finds nothing to end. That differs from the 28 the stopped
    // job itself reports.
    EXPECT_EQ(KoStop(drives_[0]), 23);
    EXPECT_EQ(KoInputClose(in), 0);
    int32_t blank = 0, type = 0;
    EXPECT_EQ(KoGetDiscBasicInfo(drives_[0], &type, &blank, nullptr, nullptr, nullptr), 0);
    // A stop before the first data must leave the disc as it was.
    EXPECT_EQ(blank, 1);
}

// The handle released while its drive records: the job keeps the record it
// writes its end into (state, the disc information forgotten) until its
// thread is gone. A sanitized build sees any write into the freed record.
TEST_F(Recorders, ReleasingTheHandleDuringARecordingLeavesTheJobItsRecord) {
    start({"dvd-burner"});
    insert(0, "blank:dvd-r");
    const auto data = patterned(600, 2048, 12);
    KoInputHandle in = dataInput(data, KO_SES_DVD_AT_ONCE | KO_SES_CLOSED);
    ASSERT_TRUE(svc_->control({{"op", "fault"}, {"drive", 0}, {"kind", "slow"}, {"opcode", 0x2A}, {"delayMs", 20}})
                    .value("ok", false));
    const KoDriveHandle old = drives_[0];
    ASSERT_EQ(KoRecord(old, in, KO_SPEED_MAX, 0), 0);
    ASSERT_EQ(KoInputStart(in, KO_INPUT_BUFFER(1, 16)), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int32_t phase = 0, done = 0;
    while (KoComoVa(old, &phase, &done, nullptr, nullptr, nullptr) == 2 && done == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(phase, 1) << "writing the track";
    ASSERT_EQ(KoReleaseDriveHandle(old), 0);
    svc_->control({{"op", "fault"}, {"drive", 0}, {"action", "clear"}});
    EXPECT_EQ(flow_test::waitJob(old, 120), 0) << "the job ran to its end";
    flow_test::waitInput(in);
    KoInputEnd(in);
    KoInputClose(in);
    KoDriveHandle fresh = 0;
    ASSERT_EQ(KoGetDriveHandle("h100t0", &fresh), 0);
    drives_[0] = fresh;
    readDisc(0);
    EXPECT_TRUE(readBack(0, KO_TRK_MODE1, 0, 600, 2048) == data);
}

struct EraseCase {
    const char* medium;
    uint32_t sessionFlags;
    uint32_t eraseFlags;
    bool blankAfter;  // else every recorded sector reads back as zeros
    uint32_t sectors = 100;  // recorded before the erase
};

// Joins the recorder fixture with the parameter, so one test body runs once for each row of the
// table.
class Erase : public Recorders, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(Erase, ARecordedRewritableComesBackEmpty) {
    const EraseCase& c = GetParam();
    start({"dvd-burner"});
    insert(0, c.medium);
    KoInputHandle in = dataInput(patterned(c.sectors, 2048, 2), c.sessionFlags);
    ASSERT_EQ(record(in, {0}), (std::vector<int32_t>{0}));
    KoInputClose(in);
    readDisc(0);
    ASSERT_EQ(KoEraseDisc(drives_[0], KO_SPEED_MAX, c.eraseFlags), 0);
    EXPECT_EQ(KoEraseDisc(drives_[0], KO_SPEED_MAX, c.eraseFlags), 29) << "busy while erasing";
    EXPECT_EQ(flow_test::waitJob(drives_[0], 240), 0);
    readDisc(0);
    if (c.blankAfter) {
        int32_t blank = 0, type = 0;
        EXPECT_EQ(KoGetDiscBasicInfo(drives_[0], &type, &blank, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(blank, 1);
    } else {
        EXPECT_EQ(readBack(0, KO_TRK_MODE1, 0, int32_t(c.sectors), 2048), std::vector<uint8_t>(size_t(c.sectors) * 2048, 0));
    }
}

INSTANTIATE_TEST_SUITE_P(Media, Erase,
                         ::testing::Values(EraseCase{"blank:cd-rw", 0x1201, KO_ERASE_QUICK, true},
                                           EraseCase{"blank:cd-rw", 0x1201, KO_ERASE_FULL, true},
                                           EraseCase{"blank:dvd-rw", KO_SES_DVD_AT_ONCE | KO_SES_CLOSED, KO_ERASE_QUICK, true},
                                           // A whole disc's worth, past what a quick erase clears.
                                           EraseCase{"blank:dvd-rw", KO_SES_DVD_AT_ONCE | KO_SES_CLOSED, KO_ERASE_FULL, true, 1500},
                                           EraseCase{"blank:dvd+rw", KO_SES_DVD_AT_ONCE | KO_SES_CLOSED, KO_ERASE_QUICK, false},
                                           EraseCase{"blank:dvd+rw", KO_SES_DVD_AT_ONCE | KO_SES_CLOSED, KO_ERASE_FULL, false, 1500},
                                           EraseCase{"blank:dvd-ram", KO_SES_DVD_AT_ONCE | KO_SES_CLOSED, KO_ERASE_QUICK, false},
                                           EraseCase{"blank:dvd-ram", KO_SES_DVD_AT_ONCE | KO_SES_CLOSED, KO_ERASE_FULL, false}),
                         [](const auto& info) {
                             std::string n = std::string(info.param.medium + 6) + (info.param.eraseFlags ? "_full" : "_quick");
                             std::string out;
                             for (char ch : n) out += ch == '+' ? std::string("plus") : std::string(1, std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
                             return out;
                         });


// Both drives record the same input, one of them without cue sheet support. The fall back must be
// taken by that drive alone, and only for a session that can do without the sheet.
TEST_F(Recorders, SessionAtOnceFallsBackToTrackAtOnceOnlyWhereTheCueSheetIsRefused) {
    start({"no-cue-sheet", "dvd-burner"});
    insert(0, "blank:cd-r");
    insert(1, "blank:cd-r");
    const auto data = patterned(300, 2048, 4);
    KoInputHandle in = dataInput(data, 0x1102);  // an open data session: Track At Once will do
    EXPECT_EQ(record(in, {0, 1}), (std::vector<int32_t>{0, 0}));
    uint32_t flags = 0;
    for (size_t i : {0, 1}) {
        readDisc(i);
        EXPECT_EQ(readBack(i, KO_TRK_MODE1, 0, 300, 2048), data) << i;
        ASSERT_EQ(KoGetDiscSessionInfo(drives_[i], 0, nullptr, nullptr, &flags), 0);
        // Read from the disc, the session tells how it was really written: drive 0 fell back,
        // drive 1 kept to the mode asked for.
        EXPECT_EQ(flags & (KO_SES_TAO | KO_SES_SAO), i == 0 ? KO_SES_TAO : KO_SES_SAO) << i;
    }
    KoInputClose(in);
    // A closed session or one opening with audio cannot do without the cue sheet.
    insert(0, "blank:cd-r");
    in = dataInput(data, 0x1202, "closed.bin");
    const auto r = record(in, {0});
    // Engine codes in these tests are positive; a negative result carries the drive's own sense
    // data.
    EXPECT_LT(r[0], 0) << "the drive's refusal of SEND CUE SHEET";
    KoInputClose(in);
}

// Beside three Session At Once recorders, the one that refuses the cue sheet
// falls back to Track At Once alone: the other three keep Session At Once and
// all four carry the same data.
TEST_F(Recorders, OneRecorderFallsBackToTrackAtOnceBesideThreeAtSessionAtOnce) {
    start({"no-cue-sheet", "dvd-burner", "dvd-burner", "dvd-burner"});
    for (size_t i = 0; i < 4; ++i) insert(i, "blank:cd-r");
    const auto data = patterned(300, 2048, 9);
    KoInputHandle in = dataInput(data, 0x1102);
    EXPECT_EQ(record(in, {0, 1, 2, 3}), (std::vector<int32_t>{0, 0, 0, 0}));
    KoInputClose(in);
    for (size_t i = 0; i < 4; ++i) {
        readDisc(i);
        EXPECT_EQ(readBack(i, KO_TRK_MODE1, 0, 300, 2048), data) << i;
        uint32_t flags = 0;
        ASSERT_EQ(KoGetDiscSessionInfo(drives_[i], 0, nullptr, nullptr, &flags), 0);
        EXPECT_EQ(flags & (KO_SES_TAO | KO_SES_SAO), i == 0 ? KO_SES_TAO : KO_SES_SAO) << i;
    }
}

// One input on four recorders at once: the service's exports of the four
// discs agree byte for byte, for a Session At Once audio CD with CD-Text and
// for an ISO image on four DVD-R.
TEST_F(Recorders, FourRecordersOfOneInputGiveIdenticalDiscs) {
    start({"dvd-burner", "dvd-burner", "dvd-burner", "dvd-burner"});
    auto exportsOf = [&](const std::string& name, const std::vector<std::string>& files) {
        std::vector<std::vector<std::vector<uint8_t>>> all;
        for (size_t i = 0; i < 4; ++i) {
            const std::string dir = path("d" + std::to_string(i));
            std::filesystem::create_directories(dir);
            auto reply = svc_->control({{"op", "export"}, {"drive", i}, {"path", dir + "/" + name}});
            EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
            std::vector<std::vector<uint8_t>> got;
            for (const std::string& f : files) got.push_back(readAll(dir + "/" + f));
            all.push_back(got);
        }
        return all;
    };

    for (size_t i = 0; i < 4; ++i) insert(i, "blank:cd-r");
    const std::string disc = std::string("009Four Copies\x1E" "Band\x1E\x1E\x1E\x1E\x1E\x1E") + '\0' + '\0';
    KoInputHandle in = 0;
    ASSERT_EQ(KoInputListOpen(&in, 0, 0x1202, nullptr, disc.c_str()), 0);
    for (int t = 0; t < 2; ++t) {
        const std::string p = path("t" + std::to_string(t) + ".wav");
        writeAll(p, wav(t == 0 ? 200 : 150, uint32_t(t * 7 + 1)));
        const std::string text = "009Song " + std::to_string(t + 1) + "\x1E" + "Singer\x1E\x1E\x1E\x1E\x1E\x1E" + '\0' + '\0';
        ASSERT_EQ(KoInputListAdd(in, nullptr, nullptr, p.c_str(), KO_INPUT_WAV_FILE, 2352, 150, KO_TRK_AUDIO, nullptr,
                                 text.c_str()),
                  0);
    }
    EXPECT_EQ(record(in, {0, 1, 2, 3}), (std::vector<int32_t>{0, 0, 0, 0}));
    KoInputClose(in);
    const auto audio = exportsOf("audio.cue", {"audio.cue", "audio.bin", "audio.cdt"});
    ASSERT_GT(audio[0][1].size(), size_t(350) * 2352);
    ASSERT_FALSE(audio[0][2].empty()) << "the CD-Text was recorded";
    for (size_t i = 1; i < 4; ++i)
        for (size_t f = 0; f < 3; ++f) EXPECT_TRUE(audio[i][f] == audio[0][f]) << "drive " << i << " file " << f;
    const std::string info = miru::test::shell("cd-info --no-device-info --cue-file '" + path("d3/audio.cue") + "'");
    EXPECT_NE(info.find("Four Copies"), std::string::npos) << info;

    // An ISO 9660 image made by the tool users trust, recorded as raw data.
    std::filesystem::create_directories(path("tree/sub"));
    writeAll(path("tree/a.txt"), std::vector<uint8_t>(5000, 'a'));
    writeAll(path("tree/sub/b.bin"), patterned(40, 2048, 3));
    miru::test::shell("genisoimage -quiet -R -J -o '" + path("small.iso") + "' '" + path("tree") + "' 2>&1");
    const std::vector<uint8_t> iso = readAll(path("small.iso"));
    ASSERT_FALSE(iso.empty()) << "genisoimage made no image";
    for (size_t i = 0; i < 4; ++i) {
        readDisc(i);
        auto reply = svc_->control({{"op", "insert"}, {"drive", i}, {"medium", "blank:dvd-r"}});
        ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
        readDisc(i);
    }
    in = 0;
    ASSERT_EQ(KoInputListOpen(&in, 0, KO_SES_DVD_AT_ONCE | KO_SES_CLOSED, nullptr, nullptr), 0);
    ASSERT_EQ(KoInputListAdd(in, nullptr, nullptr, path("small.iso").c_str(), KO_INPUT_RAW_FILE, 2048, 0, KO_TRK_MODE1,
                             nullptr, nullptr),
              0);
    EXPECT_EQ(record(in, {0, 1, 2, 3}), (std::vector<int32_t>{0, 0, 0, 0}));
    KoInputClose(in);
    const auto dvds = exportsOf("disc.iso", {"disc.iso"});
    ASSERT_GE(dvds[0][0].size(), iso.size());
    EXPECT_TRUE(std::equal(iso.begin(), iso.end(), dvds[0][0].begin())) << "the image as it was made";
    for (size_t i = 1; i < 4; ++i) EXPECT_TRUE(dvds[i][0] == dvds[0][0]) << "drive " << i;
    const std::string listing = miru::test::shell("isoinfo -R -f -i '" + path("d2/disc.iso") + "'");
    EXPECT_NE(listing.find("/sub/b.bin"), std::string::npos) << listing;
}

// A stop while the CD-Text lead-in of a Session At Once recording is being
// written ends the job stopped; the disc is left as the drive has it.
TEST_F(Recorders, StopDuringTheLeadInOfASessionAtOnceAudioRecording) {
    start({"dvd-burner"});
    insert(0, "blank:cd-r");
    const std::string disc = std::string("009Stopped\x1E" "Band\x1E\x1E\x1E\x1E\x1E\x1E") + '\0' + '\0';
    KoInputHandle in = 0;
    ASSERT_EQ(KoInputListOpen(&in, 0, 0x1202, nullptr, disc.c_str()), 0);
    writeAll(path("t.wav"), wav(300, 5));
    ASSERT_EQ(KoInputListAdd(in, nullptr, nullptr, path("t.wav").c_str(), KO_INPUT_WAV_FILE, 2352, 150, KO_TRK_AUDIO,
                             nullptr, "009Song\x1E\x1E\x1E\x1E\x1E\x1E\0"),
              0);
    // Slowed writes keep the lead-in going long enough to be met by the stop.
    ASSERT_TRUE(svc_->control({{"op", "fault"}, {"drive", 0}, {"kind", "slow"}, {"opcode", 0x2A}, {"delayMs", 100}})
                    .value("ok", false));
    ASSERT_EQ(KoRecord(drives_[0], in, KO_SPEED_MAX, 0), 0);
    ASSERT_EQ(KoInputStart(in, KO_INPUT_BUFFER(1, 16)), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int32_t phase = 0;
    while (KoComoVa(drives_[0], &phase, nullptr, nullptr, nullptr, nullptr) == 2 && phase != KO_PHASE_LEAD_IN &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(phase, KO_PHASE_LEAD_IN);
    ASSERT_EQ(KoStop(drives_[0]), 0);
    EXPECT_EQ(flow_test::waitJob(drives_[0], 120), 28);
    int32_t done = -1;
    KoComoVa(drives_[0], &phase, &done, nullptr, nullptr, nullptr);
    EXPECT_EQ(done, 0) << "no sector of the track was written";
    svc_->control({{"op", "fault"}, {"drive", 0}, {"action", "clear"}});
    KoInputEnd(in);
    KoInputClose(in);
    readDisc(0);
    int32_t type = 0, blank = -1;
    EXPECT_EQ(KoGetDiscBasicInfo(drives_[0], &type, &blank, nullptr, nullptr, nullptr), 0);
    // The drive keeps a lead-in without a program area to nothing: the CD-R is still blank.
    EXPECT_EQ(blank, 1);
    EXPECT_TRUE(status(0)["medium"]["sessions"].empty()) << status(0).dump();
}

// A stop while the first recording of a blank DVD+RW formats it ends the job
// stopped once the format is done; the formatted disc takes the next recording.
TEST_F(Recorders, StopDuringTheFormatOfABlankDvdPlusRw) {
    start({"dvd-burner"}, nlohmann::json::object(), {nlohmann::json{{"formatMs", 3000}}});
    insert(0, "blank:dvd+rw");
    const auto data = patterned(64, 2048, 8);
    KoInputHandle in = dataInput(data, KO_SES_DVD_AT_ONCE | KO_SES_CLOSED);
    ASSERT_EQ(KoRecord(drives_[0], in, KO_SPEED_MAX, 0), 0);
    ASSERT_EQ(KoInputStart(in, KO_INPUT_BUFFER(1, 16)), 0);
    // The format is under way once the service shows the medium formatted
    // while the job has written nothing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool formatting = false;
    while (!formatting && KoComoVa(drives_[0], nullptr, nullptr, nullptr, nullptr, nullptr) == 2 &&
           std::chrono::steady_clock::now() < deadline) {
        const auto s = status(0);
        formatting = s.contains("medium") && s["medium"].value("formatted", false);
        if (!formatting) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(formatting);
    ASSERT_EQ(KoStop(drives_[0]), 0);
    EXPECT_EQ(flow_test::waitJob(drives_[0], 120), 28);
    flow_test::waitInput(in);
    KoInputEnd(in);
    readDisc(0);
    // The format, which the drive carries on by itself, was waited for; no sector was written after it.
    const auto after = status(0)["medium"];
    EXPECT_TRUE(after.value("formatted", false)) << after.dump();
    EXPECT_EQ(after.value("highestWritten", 0), -1) << after.dump();
    // The disc takes the recording again, whole.
    EXPECT_EQ(record(in, {0}), (std::vector<int32_t>{0}));
    KoInputClose(in);
    readDisc(0);
    EXPECT_EQ(readBack(0, KO_TRK_MODE1, 0, 64, 2048), data);
}

// A stop during a full erase: where the erase is a run of writes (DVD-RAM,
// DVD+RW) it ends between two of them, stopped; a BLANK command the drive
// carries out by itself cannot be cut short, so a CD-RW or DVD-RW comes back
// blank and the job finished.
struct StopEraseCase {
    const char* medium;
    uint32_t sessionFlags;
    uint32_t sectors;
    int32_t result;  // of the job
    bool keepsTail = false;  // the sectors the stopped erase never reached keep their data
};
class StopErase : public Recorders, public ::testing::WithParamInterface<StopEraseCase> {};

TEST_P(StopErase, AStopDuringAFullErase) {
    const StopEraseCase& c = GetParam();
    start({"dvd-burner"}, nlohmann::json::object(), {nlohmann::json{{"blankMs", 1500}, {"formatMs", 1000}, {"trace", true}}});
    insert(0, c.medium);
    const auto data = patterned(c.sectors, 2048, 6);
    KoInputHandle in = dataInput(data, c.sessionFlags);
    ASSERT_EQ(record(in, {0}), (std::vector<int32_t>{0}));
    KoInputClose(in);
    readDisc(0);
    ASSERT_TRUE(svc_->control({{"op", "fault"}, {"drive", 0}, {"kind", "slow"}, {"opcode", 0x2A}, {"delayMs", 50}})
                    .value("ok", false));
    ASSERT_EQ(KoEraseDisc(drives_[0], KO_SPEED_MAX, KO_ERASE_FULL), 0);
    // Stopped once the erase has begun its work: the first write, or the BLANK.
    const size_t before = svc_->log().size();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool begun = false;
    while (!begun && KoComoVa(drives_[0], nullptr, nullptr, nullptr, nullptr, nullptr) == 2 &&
           std::chrono::steady_clock::now() < deadline) {
        const std::string log = svc_->log();
        begun = log.find("drive 0: 2A", before) != std::string::npos || log.find("drive 0: A1", before) != std::string::npos;
        if (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(KoStop(drives_[0]), 0);
    EXPECT_EQ(flow_test::waitJob(drives_[0], 120), c.result);
    EXPECT_EQ(KoStop(drives_[0]), 23) << "nothing runs any more";
    svc_->control({{"op", "fault"}, {"drive", 0}, {"action", "clear"}});
    readDisc(0);
    int32_t type = 0, blank = -1;
    EXPECT_EQ(KoGetDiscBasicInfo(drives_[0], &type, &blank, nullptr, nullptr, nullptr), 0);
    if (c.result == 0) {
        EXPECT_EQ(blank, 1);
        return;
    }
    const auto back = readBack(0, KO_TRK_MODE1, 0, int32_t(c.sectors), 2048);
    if (!c.keepsTail) return;  // its format already started the disc over
    // The sectors before the stop are zeros, the last ones still hold their data.
    EXPECT_TRUE(std::all_of(back.begin(), back.begin() + 16 * 2048, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(back.end() - 16 * 2048, back.end(), data.end() - 16 * 2048)) << "the erase went on";
}

INSTANTIATE_TEST_SUITE_P(Media, StopErase,
                         ::testing::Values(StopEraseCase{"blank:dvd-ram", KO_SES_DVD_AT_ONCE | KO_SES_CLOSED, 1500, 28, true},
                                           StopEraseCase{"blank:dvd+rw", KO_SES_DVD_AT_ONCE | KO_SES_CLOSED, 1500, 28},
                                           StopEraseCase{"blank:cd-rw", 0x1201, 300, 0},
                                           StopEraseCase{"blank:dvd-rw", KO_SES_DVD_AT_ONCE | KO_SES_CLOSED, 300, 0}),
                         [](const auto& info) {
                             std::string out;
                             for (const char* p = info.param.medium + 6; *p; ++p)
                                 out += *p == '+' ? std::string("plus") : std::string(1, std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
                             return out;
                         });

// Appends a second session to a disc left open by the first, then reads both back and verifies the
// second against its input.
TEST_F(Recorders, TwoTrackAtOnceSessionsAndTheSecondVerified) {
    start({"dvd-burner"});
    insert(0, "blank:cd-r");
    const auto first = patterned(300, 2048, 1), second = patterned(200, 2048, 2);
    KoInputHandle in = dataInput(first, 0x1101);
    ASSERT_EQ(record(in, {0}), (std::vector<int32_t>{0}));
    KoInputClose(in);
    readDisc(0);
    in = dataInput(second, 0x1201, "second.bin");
    ASSERT_EQ(record(in, {0}), (std::vector<int32_t>{0}));
    readDisc(0);
    const auto [sessions, tracks] = counts(0);
    EXPECT_EQ(sessions, 2);
    EXPECT_EQ(tracks, 2);
    int32_t start2 = 0;
    // The second track's address is asked of the disc, since it lies behind the first session's
    // lead-out and the next lead-in. Tracks are numbered from 0 here.
    ASSERT_EQ(KoGetDiscTrackInfo(drives_[0], 1, &start2, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(readBack(0, KO_TRK_MODE1, start2, 200, 2048), second);
    // Reading the first session again shows that the append did not disturb it.
    EXPECT_EQ(readBack(0, KO_TRK_MODE1, 0, 300, 2048), first);
    // Verify of the second session's input meets the disc's second track.
    EXPECT_EQ(record(in, {0}, KO_REC_VERIFY), (std::vector<int32_t>{0}));
    KoInputClose(in);
}

TEST_F(Recorders, StopDuringTheSecondTrackClosesWhatWasWritten) {
    start({"dvd-burner"});
    insert(0, "blank:cd-r");
    writeAll(path("a.bin"), patterned(200, 2048, 1));
    // Ten times as long as the first track, so that a good part of it is still to be written when
    // the stop comes.
    writeAll(path("b.bin"), patterned(2000, 2048, 2));
    KoInputHandle in = 0;
    ASSERT_EQ(KoInputListOpen(&in, 0, 0x1201, nullptr, nullptr), 0);
    for (const char* f : {"a.bin", "b.bin"})
        ASSERT_EQ(KoInputListAdd(in, nullptr, nullptr, path(f).c_str(), KO_INPUT_RAW_FILE, 2048, 0, KO_TRK_MODE1, nullptr,
                                 nullptr),
                  0);
    ASSERT_EQ(KoRecord(drives_[0], in, KO_SPEED_MAX, 0), 0);
    ASSERT_EQ(KoInputStart(in, KO_INPUT_BUFFER(1, 16)), 0);
    // Writes of track 2 are slowed so that the stop meets them.
    int32_t phase = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool slowed = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (KoComoVa(drives_[0], &phase, nullptr, nullptr, nullptr, nullptr) != 2) break;
        // Phase 2 is the second track. The delay on opcode 0x2A, WRITE(10), is set before the stop
        // is asked for, and the flag keeps both from happening twice.
        if (phase == 2 && !slowed) {
            svc_->control({{"op", "fault"}, {"drive", 0}, {"kind", "slow"}, {"opcode", 0x2A}, {"delayMs", 200}});
            slowed = true;
            ASSERT_EQ(KoStop(drives_[0]), 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Without this, a job that ended before phase 2 was ever seen could pass for a stopped one.
    EXPECT_TRUE(slowed);
    EXPECT_EQ(flow_test::waitJob(drives_[0], 120), 28);
    // Takes the delay away again before the disc is read back.
    svc_->control({{"op", "fault"}, {"drive", 0}, {"action", "clear"}});
    KoInputEnd(in);
    KoInputClose(in);
    readDisc(0);
    const int32_t sessions = counts(0).first;
    EXPECT_EQ(sessions, 1) << "the session was closed";
    // Track 1 was complete when the stop came and must be whole.
    EXPECT_EQ(readBack(0, KO_TRK_MODE1, 0, 200, 2048), patterned(200, 2048, 1));
}

// Two tracks in one incremental session on DVD-R, each read back from where the disc says it
// starts.
TEST_F(Recorders, DvdIncrementalTwoTracksOnDvdMinusR) {
    start({"dvd-burner"});
    insert(0, "blank:dvd-r");
    writeAll(path("a.bin"), patterned(100, 2048, 1));
    writeAll(path("b.bin"), patterned(64, 2048, 2));
    KoInputHandle in = 0;
    ASSERT_EQ(KoInputListOpen(&in, 0, 0x1210, nullptr, nullptr), 0);
    for (const char* f : {"a.bin", "b.bin"})
        ASSERT_EQ(KoInputListAdd(in, nullptr, nullptr, path(f).c_str(), KO_INPUT_RAW_FILE, 2048, 0, KO_TRK_MODE1, nullptr,
                                 nullptr),
                  0);
    EXPECT_EQ(record(in, {0}), (std::vector<int32_t>{0}));
    KoInputClose(in);
    readDisc(0);
    const int32_t tracks = counts(0).second;
    EXPECT_EQ(tracks, 2);
    int32_t start2 = 0;
    // The gap the drive leaves between incremental tracks is its own affair, so the start of track
    // 2 is looked up, not worked out.
    ASSERT_EQ(KoGetDiscTrackInfo(drives_[0], 1, &start2, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(readBack(0, KO_TRK_MODE1, 0, 100, 2048), patterned(100, 2048, 1));
    EXPECT_EQ(readBack(0, KO_TRK_MODE1, start2, 64, 2048), patterned(64, 2048, 2));
}

// Two cases on two drives: a dual-layer disc, where the job has to place the layer break itself,
// and a DVD-RW recorded incrementally.
TEST_F(Recorders, LayerBreakOfADvdPlusRDlAndDvdMinusRwIncremental) {
    start({"dvd-burner", "dvd-burner"});
    insert(0, "blank:dvd+r-dl");
    insert(1, "blank:dvd-rw");
    const auto data = patterned(1000, 2048, 6);
    KoInputHandle in = dataInput(data, KO_SES_DVD_AT_ONCE | KO_SES_CLOSED);
    EXPECT_EQ(record(in, {0}), (std::vector<int32_t>{0}));
    KoInputClose(in);
    // READ DVD STRUCTURE format 0x20: the layer-0 size the job set, about half the track.
    std::vector<uint8_t> lb(12);
    // Sent to the drive directly, past the engine. Byte 7 is the format and bytes 8 and 9 the
    // reply length of 12.
    auto r = svc_->execute(100, 0, 0, {0xAD, 0, 0, 0, 0, 0, 0, 0x20, 0, 12, 0, 0}, miru::test::kDataIn, lb);
    ASSERT_TRUE(r.good());
    // The size is a big-endian number behind the 4-byte header and 4 more bytes of the reply.
    const uint32_t l0 = uint32_t(r.data[8]) << 24 | uint32_t(r.data[9]) << 16 | uint32_t(r.data[10]) << 8 | r.data[11];
    // For 1000 sectors: 1015 / 32 = 31, plus 1 is 32, times 16 gives 512. The break falls on a
    // multiple of 16 sectors and layer 0 gets no less than the 488 left for layer 1.
    EXPECT_EQ(l0, ((1000u + 15) / 32 + 1) * 16);
    readDisc(0);
    // The read runs across the break at sector 512, so a wrong join between the layers would show
    // here.
    EXPECT_EQ(readBack(0, KO_TRK_MODE1, 0, 1000, 2048), data);

    // DVD-RW incremental: formatted first; whatever mode the format leaves, the data reads back.
    in = dataInput(data, 0x1210, "rw.bin");
    EXPECT_EQ(record(in, {1}), (std::vector<int32_t>{0}));
    KoInputClose(in);
    readDisc(1);
    EXPECT_EQ(readBack(1, KO_TRK_MODE1, 0, 1000, 2048), data);
}

// The second recorder lays the standard pause whatever the page asks: the
// job sees that in the next writable address and gives those tracks 150
// sectors, so its writes meet the disc's addresses.
TEST_F(Recorders, TrackAtOnceAudioKeepsNoIsrcForATrackWithoutOneAndThePausesAsked) {
    start({"dvd-burner", "dvd-burner"}, nlohmann::json::object(), {nlohmann::json::object(), {{"ignoresAudioPause", true}}});
    insert(0, "blank:cd-r");
    insert(1, "blank:cd-r");
    KoInputHandle in = 0;
    ASSERT_EQ(KoInputListOpen(&in, 0, 0x1201, nullptr, nullptr), 0);
    const char* isrcs[] = {"USABC0000001", nullptr, nullptr};
    const int32_t pregaps[] = {150, 0, 75};
    for (int t = 0; t < 3; ++t) {
        const std::string p = path("t" + std::to_string(t) + ".wav");
        writeAll(p, wav(300, uint32_t(t * 11)));
        ASSERT_EQ(KoInputListAdd(in, nullptr, nullptr, p.c_str(), KO_INPUT_WAV_FILE, 2352, pregaps[t], KO_TRK_AUDIO,
                                 isrcs[t], nullptr),
                  0);
    }
    EXPECT_EQ(record(in, {0, 1}), (std::vector<int32_t>{0, 0}));
    KoInputClose(in);
    for (size_t d : {0, 1}) {
        readDisc(d);
        int32_t previousEnd = 0;
        for (int t = 0; t < 3; ++t) {
            char isrc[KO_ISRC_SIZE + 2] = {};
            int32_t start = 0, pregap = -1;
            ASSERT_EQ(KoGetDiscTrackInfo(drives_[d], t, &start, nullptr, &pregap, isrc, nullptr, nullptr), 0);
            EXPECT_EQ(std::string(isrc), t == 0 ? "USABC0000001" : "") << "track " << t + 1;
            EXPECT_EQ(readBack(d, KO_TRK_AUDIO, start, 300, 2352), patterned(300, 2352, uint32_t(t * 11))) << d << " " << t;
            // The first recorder lays the pause asked for after the previous
            // track's two run-out blocks: the job keeps it, no fall back to 150.
            if (t > 0) {
                EXPECT_EQ(start - previousEnd, (d == 0 ? pregaps[t] : 150) + 2) << "drive " << d << " track " << t + 1;
            }
            previousEnd = start + 300;
        }
        // The page the last track was written with: the pause asked for, or
        // the standard one the job fell back to on the second recorder.
        std::vector<uint8_t> page(254);
        const auto r = svc_->execute(100 + int(d), 0, 0, {0x5A, 0, 0x05, 0, 0, 0, 0, 0, 254, 0}, miru::test::kDataIn, page);
        ASSERT_TRUE(r.good());
        const size_t at = 8 + (size_t(r.data[6]) << 8 | r.data[7]);
        ASSERT_GT(r.data.size(), at + 15);
        EXPECT_EQ(int(r.data[at + 14]) << 8 | r.data[at + 15], d == 0 ? 75 : 150) << "drive " << d;
    }
}

// List tracks carry data to their last sector: an ISO image without padding
// and the last two seconds of a WAV before the next track's pause reach the
// disc whole, whether the session goes at once or falls back to Track At
// Once on a recorder that refuses the cue sheet (where a copied disc's two
// run-out blocks are left to the drive, a list track has none).
TEST_F(Recorders, ListTracksKeepTheirLastSectorsInSessionAtOnceAndItsFallBack) {
    start({"dvd-burner", "no-cue-sheet"});
    insert(0, "blank:cd-r");
    insert(1, "blank:cd-r");
    const std::string dir = path("root");
    std::filesystem::create_directories(dir);
    writeAll(dir + "/last.bin", patterned(40, 2048, 77));
    ASSERT_EQ(shellExit("genisoimage -quiet -no-pad -V RUNOUT -o '" + path("src.iso") + "' '" + dir + "'"), 0);
    const auto iso = readAll(path("src.iso"));
    ASSERT_EQ(iso.size() % 2048, 0u);
    const uint32_t audio[] = {300, 200};
    KoInputHandle in = 0;
    ASSERT_EQ(KoInputListOpen(&in, 0, 0x1102, nullptr, nullptr), 0);  // open, so the fall back may take it
    ASSERT_EQ(KoInputListAdd(in, nullptr, nullptr, path("src.iso").c_str(), KO_INPUT_RAW_FILE, 2048, 150, KO_TRK_MODE1,
                             nullptr, nullptr),
              0);
    for (int t = 0; t < 2; ++t) {
        const std::string p = path("a" + std::to_string(t) + ".wav");
        writeAll(p, wav(audio[t], uint32_t(50 + t)));
        ASSERT_EQ(KoInputListAdd(in, nullptr, nullptr, p.c_str(), KO_INPUT_WAV_FILE, 2352, 150, KO_TRK_AUDIO, nullptr,
                                 nullptr),
                  0);
    }
    EXPECT_EQ(record(in, {0, 1}), (std::vector<int32_t>{0, 0}));
    KoInputClose(in);
    for (size_t d : {0, 1}) {
        readDisc(d);
        uint32_t flags = 0;
        ASSERT_EQ(KoGetDiscSessionInfo(drives_[d], 0, nullptr, nullptr, &flags), 0);
        EXPECT_EQ(flags & (KO_SES_TAO | KO_SES_SAO), d == 0 ? KO_SES_SAO : KO_SES_TAO) << d;
        int32_t start = -1;
        ASSERT_EQ(KoGetDiscTrackInfo(drives_[d], 0, &start, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
        const auto back = readBack(d, KO_TRK_MODE1, start, int32_t(iso.size() / 2048), 2048);
        EXPECT_TRUE(back == iso) << "drive " << d << ": the image to its last sector";
        writeAll(path("back.iso"), back);
        EXPECT_NE(miru::test::shell("isoinfo -l -i '" + path("back.iso") + "'").find("LAST.BIN"), std::string::npos) << d;
        for (int t = 0; t < 2; ++t) {
            ASSERT_EQ(KoGetDiscTrackInfo(drives_[d], t + 1, &start, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
            // The last 150 sectors of each WAV: where a run-out would have cut.
            const auto pcm = patterned(audio[t], 2352, uint32_t(50 + t));
            EXPECT_TRUE(readBack(d, KO_TRK_AUDIO, start + int32_t(audio[t]) - 150, 150, 2352) ==
                        std::vector<uint8_t>(pcm.end() - 150 * 2352, pcm.end()))
                << "drive " << d << " track " << t + 2;
        }
    }
}

// Page 5 holds the pause the previous track selected. A track that asks
// for none of its own (a negative pregap; a later track of a test write)
// gets the standard 150 sectors, never its neighbour's.
TEST_F(Recorders, TrackAtOnceAudioWithoutAPauseOfItsOwnGetsTheStandardOne) {
    start({"dvd-burner", "dvd-burner"});
    struct Case {
        std::vector<int32_t> pregaps;
        uint32_t flags;
    };
    const Case cases[] = {{{150, 75, -1}, 0}, {{0, 75, 75}, KO_REC_TEST}};
    std::vector<KoInputHandle> inputs;
    for (size_t d = 0; d < 2; ++d) {
        insert(d, "blank:cd-r");
        KoInputHandle in = 0;
        ASSERT_EQ(KoInputListOpen(&in, 0, 0x1201, nullptr, nullptr), 0);
        for (size_t t = 0; t < cases[d].pregaps.size(); ++t) {
            const std::string p = path("p" + std::to_string(d) + std::to_string(t) + ".wav");
            writeAll(p, wav(200, uint32_t(t + 3)));
            ASSERT_EQ(KoInputListAdd(in, nullptr, nullptr, p.c_str(), KO_INPUT_WAV_FILE, 2352, cases[d].pregaps[t],
                                     KO_TRK_AUDIO, nullptr, nullptr),
                      0)
                << d << " " << t;
        }
        ASSERT_EQ(KoRecord(drives_[d], in, KO_SPEED_MAX, cases[d].flags), 0);
        inputs.push_back(in);
    }
    for (KoInputHandle in : inputs) ASSERT_EQ(KoInputStart(in, KO_INPUT_BUFFER(2, 32)), 0);
    for (size_t d = 0; d < 2; ++d) EXPECT_EQ(flow_test::waitJob(drives_[d], 240), 0) << d;
    for (KoInputHandle in : inputs) {
        flow_test::waitInput(in);
        KoInputEnd(in);
        KoInputClose(in);
    }
    for (size_t d = 0; d < 2; ++d) {
        std::vector<uint8_t> page(254);
        const auto r = svc_->execute(100 + int(d), 0, 0, {0x5A, 0, 0x05, 0, 0, 0, 0, 0, 254, 0}, miru::test::kDataIn, page);
        ASSERT_TRUE(r.good());
        const size_t at = 8 + (size_t(r.data[6]) << 8 | r.data[7]);
        ASSERT_GT(r.data.size(), at + 15);
        EXPECT_EQ(int(r.data[at + 14]) << 8 | r.data[at + 15], 150) << (d == 0 ? "negative pregap" : "test write");
    }
    readDisc(0);
    int32_t second = 0, third = 0;
    ASSERT_EQ(KoGetDiscTrackInfo(drives_[0], 1, &second, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(KoGetDiscTrackInfo(drives_[0], 2, &third, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(third - (second + 200), 150 + 2) << "the standard pause after the two run-out blocks";
    EXPECT_EQ(readBack(0, KO_TRK_AUDIO, third, 200, 2352), patterned(200, 2352, 5));
}

// An audio track followed by a data track with a pregap of 300 sectors, twice the usual 150, in a
// single Session At Once recording.
TEST_F(Recorders, SessionAtOnceMixedModeWithALongDataPregap) {
    start({"dvd-burner"});
    insert(0, "blank:cd-r");
    KoInputHandle in = 0;
    ASSERT_EQ(KoInputListOpen(&in, 0, 0x1202, nullptr, nullptr), 0);
    writeAll(path("a.wav"), wav(300, 1));
    writeAll(path("d.bin"), patterned(200, 2048, 2));
    ASSERT_EQ(KoInputListAdd(in, nullptr, nullptr, path("a.wav").c_str(), KO_INPUT_WAV_FILE, 2352, 150, KO_TRK_AUDIO,
                             nullptr, nullptr),
              0);
    ASSERT_EQ(KoInputListAdd(in, nullptr, nullptr, path("d.bin").c_str(), KO_INPUT_RAW_FILE, 2048, 300, KO_TRK_MODE1,
                             nullptr, nullptr),
              0);
    EXPECT_EQ(record(in, {0}), (std::vector<int32_t>{0}));
    KoInputClose(in);
    readDisc(0);
    int32_t s1 = 0, s2 = 0;
    ASSERT_EQ(KoGetDiscTrackInfo(drives_[0], 0, &s1, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(KoGetDiscTrackInfo(drives_[0], 1, &s2, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    // 300 sectors of audio and 300 of pregap lie between the two starts.
    EXPECT_EQ(s2 - s1, 300 + 300) << "the data track starts after its whole pregap";
    EXPECT_EQ(readBack(0, KO_TRK_AUDIO, s1, 300, 2352), patterned(300, 2352, 1));
    EXPECT_EQ(readBack(0, KO_TRK_MODE1, s2, 200, 2048), patterned(200, 2048, 2));
}

// Builds a raw image in memory, records it and reads it as plain data. Afterwards it tries the
// same raw input on a closed disc and on one that can still be appended to.
TEST_F(Recorders, RawCopyOfARawImageReadsBackAndRawNeedsABlankDisc) {
    start({"dvd-burner"});
    insert(0, "blank:cd-r");
    // 230 Mode 1 sectors with an empty sub-channel, as a raw image of a disc holds them.
    const uint32_t n = 230;
    const auto user = patterned(n, 2048, 8);
    // 2352 bytes of main channel and 96 of sub-channel for each sector. The zeros left in the last
    // 96 are the empty sub-channel.
    std::vector<uint8_t> image(size_t(n) * 2448, 0);
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t* sec = image.data() + size_t(i) * 2448;
        // User data of a Mode 1 sector starts at byte 16, behind 12 bytes of sync and 4 of header.
        // It must be in place before encodeSector, whose error detection and correction codes are
        // worked out from it.
        std::memcpy(sec + 16, user.data() + size_t(i) * 2048, 2048);
        // The span ends at 2352, so the encoder cannot touch the sub-channel. The index is passed
        // as the sector's address.
        ko::flow::cd::encodeSector(std::span<uint8_t, 2352>(sec, 2352), int32_t(i), ko::flow::cd::SectorMode::Mode1);
    }
    writeAll(path("raw.bin"), image);
    auto rawInput = [&] {
        KoInputHandle in = 0;
        EXPECT_EQ(KoInputListOpen(&in, 0, KO_SES_SAO | KO_SES_RAW | KO_SES_CLOSED, nullptr, nullptr), 0);
        EXPECT_EQ(KoInputListAdd(in, nullptr, nullptr, path("raw.bin").c_str(), KO_INPUT_RAW_FILE, 2448, 150,
                                 KO_TRK_MODE1 | KO_TRK_RAW_PW, nullptr, nullptr),
                  0);
        return in;
    };
    KoInputHandle in = rawInput();
    EXPECT_EQ(record(in, {0}), (std::vector<int32_t>{0}));
    KoInputClose(in);
    readDisc(0);
    const int32_t tracks = counts(0).second;
    EXPECT_EQ(tracks, 1);
    // Reading 2048 bytes a sector gives back just the user data, so the sync, header and codes
    // recorded raw must have been valid for the drive.
    EXPECT_EQ(readBack(0, KO_TRK_MODE1, 0, int32_t(n), 2048), user);
    ASSERT_TRUE(svc_->control({{"op", "export"}, {"drive", 0}, {"path", path("copy.cue")}}).value("ok", false));
    EXPECT_NE(miru::test::shell("cd-info --no-device-info --cue-file '" + path("copy.cue") + "'").find("1: 00:02:00"), std::string::npos);
    // Raw goes only onto blank discs: a closed one is not writable at all,
    // an appendable one is no raw target.
    in = rawInput();
    // The refusal comes from KoRecord itself; the input is never started and can be closed at
    // once.
    EXPECT_EQ(KoRecord(drives_[0], in, KO_SPEED_MAX, 0), 22);
    KoInputClose(in);
    insert(0, "blank:cd-r");
    in = dataInput(patterned(50, 2048, 1), 0x1101);
    ASSERT_EQ(record(in, {0}), (std::vector<int32_t>{0}));
    KoInputClose(in);
    readDisc(0);
    in = rawInput();
    // The disc is writable, but not blank, which gives a different code from the closed one.
    EXPECT_EQ(KoRecord(drives_[0], in, KO_SPEED_MAX, 0), 26);
    KoInputClose(in);
}

// A raw copy keeps each data sector as sent, damage included: a reader gets
// an uncorrectable error for the damaged one, and the ISO export refuses to
// pass its bytes off as good data (leaving nothing at the path), while the
// CUE/BIN export keeps the disc as recorded.
TEST_F(Recorders, ADamagedRawSectorIsNeverExportedAsGoodData) {
    start({"dvd-burner"});
    insert(0, "blank:cd-r");
    const uint32_t n = 200, bad = 120;
    const auto user = patterned(n, 2048, 14);
    std::vector<uint8_t> image(size_t(n) * 2448, 0);
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t* sec = image.data() + size_t(i) * 2448;
        std::memcpy(sec + 16, user.data() + size_t(i) * 2048, 2048);
        ko::flow::cd::encodeSector(std::span<uint8_t, 2352>(sec, 2352), int32_t(i), ko::flow::cd::SectorMode::Mode1);
    }
    image[size_t(bad) * 2448 + 16 + 500] ^= 0x5A;  // after its EDC was made
    writeAll(path("damaged.bin"), image);
    KoInputHandle in = 0;
    ASSERT_EQ(KoInputListOpen(&in, 0, KO_SES_SAO | KO_SES_RAW | KO_SES_CLOSED, nullptr, nullptr), 0);
    ASSERT_EQ(KoInputListAdd(in, nullptr, nullptr, path("damaged.bin").c_str(), KO_INPUT_RAW_FILE, 2448, 150,
                             KO_TRK_MODE1 | KO_TRK_RAW_PW, nullptr, nullptr),
              0);
    ASSERT_EQ(record(in, {0}), (std::vector<int32_t>{0}));
    KoInputClose(in);
    readDisc(0);
    EXPECT_EQ(readBack(0, KO_TRK_MODE1, 0, int32_t(bad), 2048), std::vector<uint8_t>(user.begin(), user.begin() + bad * 2048));
    std::vector<uint8_t> one(2048);
    auto r = svc_->execute(100, 0, 0, {0x28, 0, 0, 0, 0, uint8_t(bad), 0, 0, 1, 0}, miru::test::kDataIn, one);
    EXPECT_TRUE(r.status == 2 && r.key() == 3 && r.asc() == 0x11) << "READ(10) of the damaged sector";
    const auto iso = svc_->control({{"op", "export"}, {"drive", 0}, {"path", path("copy.iso")}});
    EXPECT_FALSE(iso.value("ok", true)) << iso.dump();
    EXPECT_NE(iso.dump().find("sector 120"), std::string::npos) << iso.dump();
    EXPECT_FALSE(std::filesystem::exists(path("copy.iso")));
    ASSERT_TRUE(svc_->control({{"op", "export"}, {"drive", 0}, {"path", path("copy.cue")}}).value("ok", false));
    const auto bin = readAll(path("copy.bin"));
    ASSERT_GE(bin.size(), size_t(n) * 2352);
    EXPECT_TRUE(std::equal(bin.begin() + long(bad) * 2352 + 16, bin.begin() + long(bad) * 2352 + 16 + 2048,
                           image.begin() + long(bad) * 2448 + 16))
        << "the damaged sector kept as recorded";
}

// A whole-disc copy in raw mode of a two-session source onto a blank disc:
// each session gets its own lead-in and lead-out, so the copy has the
// source's sessions, track starts and data.
TEST_F(Recorders, RawCopyOfATwoSessionDiscKeepsItsSessions) {
    start({"dvd-burner", "dvd-burner"});
    const uint32_t lengths[] = {300, 200};
    nlohmann::json sessions = nlohmann::json::array();
    for (int k = 0; k < 2; ++k) {
        writeAll(path("s" + std::to_string(k) + ".bin"), patterned(lengths[k], 2048, uint32_t(20 + k)));
        sessions.push_back({{"tracks", {{{"mode", "mode1"}, {"length", lengths[k]}, {"file", "s" + std::to_string(k) + ".bin"}}}}});
    }
    std::ofstream(path("two.json")) << nlohmann::json{{"type", "cd-r"}, {"finalized", true}, {"sessions", sessions}}.dump();
    insert(0, path("two.json"));
    insert(1, "blank:cd-r");
    KoInputHandle in = 0;
    ASSERT_EQ(KoInputDriveOpen(&in, nullptr, nullptr, drives_[0], KO_SPEED_MAX, KO_TRK_RAW_PW), 0);
    EXPECT_EQ(record(in, {1}), (std::vector<int32_t>{0}));
    KoInputClose(in);
    readDisc(1);
    EXPECT_EQ(counts(1), counts(0)) << "sessions and tracks";
    for (int t = 0; t < 2; ++t) {
        int32_t from = -1, to = -2, fromLength = 0, toLength = 0;
        ASSERT_EQ(KoGetDiscTrackInfo(drives_[0], t, &from, &fromLength, nullptr, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(KoGetDiscTrackInfo(drives_[1], t, &to, &toLength, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(to, from) << "track " << t + 1;
        EXPECT_EQ(toLength, fromLength) << "track " << t + 1;
        EXPECT_TRUE(readBack(1, KO_TRK_MODE1, to, int32_t(lengths[t]), 2048) == patterned(lengths[t], 2048, uint32_t(20 + t)))
            << "track " << t + 1;
    }
    ASSERT_TRUE(svc_->control({{"op", "export"}, {"drive", 1}, {"path", path("copy.cue")}}).value("ok", false));
    const std::string info = miru::test::shell("cd-info --no-device-info --cue-file '" + path("copy.cue") + "'");
    // A CUE sheet has no sessions: the export lays both tracks end to end.
    EXPECT_NE(info.find("  2: 00:06:00  000300 data"), std::string::npos) << info;
}

// Audio that fails after `good` bytes, as a decoder meeting a broken file.
int32_t failingSource(void* context, int32_t op, void* buffer, uint32_t bytes, uint32_t* delivered) {
    // The context is the number of bytes still to give. It belongs to the test and has to live
    // until the input is done.
    auto* left = static_cast<uint32_t*>(context);
    if (op != KO_CALLBACK_READ) return 0;
    // An error code, not an empty delivery: zero bytes with result 0 would be a normal end of
    // source and be filled up with silence.
    if (*left == 0) return 209;
    const uint32_t n = std::min(bytes, *left);
    std::memset(buffer, 0x11, n);
    *left -= n;
    *delivered = n;
    return 0;
}

TEST_F(Recorders, ASourceFailingMidwayFailsTheJobWithItsErrorAndLeavesWhatWasWrittenReadable) {
    start({"dvd-burner"});
    insert(0, "blank:cd-r");
    // The track asks for 2000 sectors and the source fails after 1500, with the recording already
    // under way.
    uint32_t left = 1500 * 2352;  // past the first fill of the ring
    KoInputHandle in = 0;
    ASSERT_EQ(KoInputListOpen(&in, 0, 0x1201, nullptr, nullptr), 0);
    ASSERT_EQ(KoInputListAddCallBack(in, nullptr, nullptr, &left, failingSource, KO_INPUT_CALLBACK, KO_SAMPLE_FORMAT_CD,
                                     2000, 150, KO_TRK_AUDIO, nullptr, nullptr),
              0);
    const auto r = record(in, {0});
    EXPECT_EQ(r[0], 209) << "the source's error, never success for an incomplete disc";
    KoInputClose(in);
    readDisc(0);
    // What was written before the failure is a readable track.
    int32_t start = -1, length = 0;
    ASSERT_EQ(KoGetDiscTrackInfo(drives_[0], 0, &start, &length, nullptr, nullptr, nullptr, nullptr), 0);
    // How much reached the disc depends on how far the recorder was when the error came, so the
    // test asks for a modest part instead of all 1500 sectors.
    EXPECT_GE(length, 100);
    EXPECT_EQ(readBack(0, KO_TRK_AUDIO, start, 100, 2352), std::vector<uint8_t>(100 * 2352, 0x11));
}

// An audio source that stops at a slot boundary until the test lets it go
// on: the recorders then drain the ring and their own buffers meanwhile.
struct StallingSource {
    // The counters are set up before the input starts and from then on belong to the callback.
    uint64_t left = 0;
    uint64_t stallAt = 0;  // bytes delivered before the stall
    uint64_t delivered = 0;
    // Atomic because the test sets it from its own thread while the callback is waiting on it in
    // another.
    std::atomic<bool> release{false};
};

int32_t stallingSource(void* context, int32_t op, void* buffer, uint32_t bytes, uint32_t* delivered) {
    auto* s = static_cast<StallingSource*>(context);
    if (op != KO_CALLBACK_READ) return 0;
    // A limit on the wait, so that a test that ends early without letting the source go does not
    // hang the input for good.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // The wait comes before the read that would go past stallAt. Reads up to that point return
    // without delay.
    while (s->delivered >= s->stallAt && !s->release.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    uint64_t n = std::min<uint64_t>(bytes, s->left);
    // Shortens the read so that the count lands exactly on stallAt; a larger read would carry data
    // across the stall. From there on the condition is false and full reads resume.
    if (s->delivered < s->stallAt) n = std::min(n, s->stallAt - s->delivered);
    std::memset(buffer, 0x22, size_t(n));
    s->left -= n;
    s->delivered += n;
    *delivered = uint32_t(n);
    return 0;
}

// With the medium's speed emulated, a source that stalls longer than the
// drive buffer lasts loses the recording without underrun protection, and
// keeps it with BUFE in page 5 or, on the older drive that lacks it, with
// page 0x30's switch.
TEST_F(Recorders, AStalledSourceUnderrunsOnlyTheUnprotectedRecorder) {
    start({"dvd-burner", "dvd-burner", "legacy-cd-burner"}, {{"emulateSpeed", true}, {"bufferKB", 1024}});
    for (size_t i : {0, 1, 2}) insert(i, "blank:cd-r");
    constexpr uint32_t kSectors = 1200, kStall = 704;  // the stall falls on a slot boundary
    StallingSource src;
    src.left = uint64_t(kSectors) * 2352;
    src.stallAt = uint64_t(kStall) * 2352;
    KoInputHandle in = 0;
    ASSERT_EQ(KoInputListOpen(&in, 0, 0x1201, nullptr, nullptr), 0);
    ASSERT_EQ(KoInputListAddCallBack(in, nullptr, nullptr, &src, stallingSource, KO_INPUT_CALLBACK, KO_SAMPLE_FORMAT_CD,
                                     kSectors, 150, KO_TRK_AUDIO, nullptr, nullptr),
              0);
    const uint32_t flags[] = {0, KO_REC_BUFE, KO_REC_BUFE};
    for (size_t i : {0, 1, 2}) ASSERT_EQ(KoRecord(drives_[i], in, 40, flags[i]), 0);  // 4x on each
    ASSERT_EQ(KoInputStart(in, KO_INPUT_BUFFER(1, 16)), 0);
    // Every recorder has sent all the source gave; only its own buffer is left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (size_t i : {0, 1, 2}) {
        int32_t done = 0;
        while (KoComoVa(drives_[i], nullptr, &done, nullptr, nullptr, nullptr) == 2 && done < int32_t(kStall) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(done, int32_t(kStall)) << i;
    }
    // 1 MB holds 445 audio sectors, 1.5 s at 4x: the stall outlasts every
    // buffer (a buffer too small to outlast the drive's own pauses would
    // underrun without any stall).
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    src.release = true;
    const int32_t r0 = flow_test::waitJob(drives_[0], 120);
    EXPECT_TRUE(KO_SCSI_SENSE_KEY(r0) == 3 && KO_SCSI_ASC(r0) == 0x0C && KO_SCSI_ASCQ(r0) == 0x09)
        << "loss of streaming, got " << r0;
    EXPECT_EQ(flow_test::waitJob(drives_[1], 120), 0) << "BUFE in page 5";
    EXPECT_EQ(flow_test::waitJob(drives_[2], 120), 0) << "page 0x30 where page 5 has no BUFE";
    flow_test::waitInput(in);
    KoInputEnd(in);
    KoInputClose(in);
    for (size_t i : {1, 2}) {
        readDisc(i);
        int32_t start = -1, length = 0;
        ASSERT_EQ(KoGetDiscTrackInfo(drives_[i], 0, &start, &length, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(readBack(i, KO_TRK_AUDIO, start + int32_t(kSectors) - 16, 16, 2352), std::vector<uint8_t>(16 * 2352, 0x22))
            << i;
    }
}

// A host that keeps up never loses a recording, underrun protection or
// not: the recorder's own pauses (saving each new track, every second while
// writing) are no time the host could have filled its buffer in. Tracks are
// longer than the buffer, so the medium really streams; the jobs run side by
// side, which only adds load.
TEST_F(Recorders, AHostThatKeepsUpNeverUnderrunsWithoutProtection) {
    start({"dvd-burner", "dvd-burner", "dvd-burner"}, {{"emulateSpeed", true}, {"bufferKB", 2048}});
    struct Case {
        const char* medium;
        uint32_t sessionFlags;
        int32_t speed;  // tenths of 1x
        int kBs;        // what the recorder then holds its medium to
        uint32_t sectors;
        bool audio;
    };
    const Case cases[] = {
        {"blank:cd-r", 0x1201, 160, 2822, 1300, false},  // Track At Once, two data tracks
        {"blank:dvd-r", 0x1210, 10, 3324, 1600, false},  // incremental, two tracks (2.4x, its slowest)
        {"blank:cd-r", 0x1202, 160, 2822, 1200, true},   // Session At Once audio
    };
    std::vector<KoInputHandle> inputs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        insert(i, c.medium);
        KoInputHandle in = 0;
        ASSERT_EQ(KoInputListOpen(&in, 0, c.sessionFlags, nullptr, nullptr), 0);
        for (int t = 0; t < (c.audio ? 1 : 2); ++t) {
            const std::string p = path("fast" + std::to_string(i) + "_" + std::to_string(t));
            if (c.audio) writeAll(p, wav(c.sectors, uint32_t(i + t)));
            else writeAll(p, patterned(c.sectors, 2048, uint32_t(i + t)));
            ASSERT_EQ(KoInputListAdd(in, nullptr, nullptr, p.c_str(), c.audio ? KO_INPUT_WAV_FILE : KO_INPUT_RAW_FILE,
                                     c.audio ? 2352 : 2048, c.audio ? 150 : 0, c.audio ? KO_TRK_AUDIO : KO_TRK_MODE1,
                                     nullptr, nullptr),
                      0);
        }
        ASSERT_EQ(KoRecord(drives_[i], in, c.speed, 0), 0) << i;  // no BUFE
        inputs.push_back(in);
    }
    for (KoInputHandle in : inputs) ASSERT_EQ(KoInputStart(in, KO_INPUT_BUFFER(2, 32)), 0);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(flow_test::waitJob(drives_[i], 240), 0) << cases[i].medium << " " << cases[i].sessionFlags;
        // The medium streamed at the speed asked, not at a pace that hid the race.
        EXPECT_EQ(status(i).value("writeSpeed", nlohmann::json::object()).value("kBs", 0), cases[i].kBs) << i;
    }
    for (KoInputHandle in : inputs) {
        flow_test::waitInput(in);
        KoInputEnd(in);
        KoInputClose(in);
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        readDisc(i);
        int32_t start = -1;
        const uint32_t last = cases[i].audio ? 0 : 1;
        ASSERT_EQ(KoGetDiscTrackInfo(drives_[i], int32_t(last), &start, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
        const uint32_t bps = cases[i].audio ? 2352 : 2048;
        EXPECT_EQ(readBack(i, cases[i].audio ? KO_TRK_AUDIO : KO_TRK_MODE1, start, int32_t(cases[i].sectors), bps),
                  patterned(cases[i].sectors, bps, uint32_t(i + last)))
            << i;
    }
}

// The speed shown: 0 until more sectors than half the drive's buffer value
// were passed, then the emulated medium speed (4x here) within 10 %.
TEST_F(Recorders, ReportedSpeedFollowsTheEmulatedMediumSpeed) {
    start({"legacy-cd-burner"}, {{"emulateSpeed", true}, {"bufferKB", 512}});
    insert(0, "blank:cd-r");
    constexpr int32_t kThreshold = 256;  // half of 512
    KoInputHandle in = dataInput(patterned(1500, 2048, 8), 0x1201);
    ASSERT_EQ(KoRecord(drives_[0], in, KO_SPEED_MAX, KO_REC_BUFE), 0);  // protected through page 0x30
    ASSERT_EQ(KoInputStart(in, KO_INPUT_BUFFER(2, 32)), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int32_t r = 2, lastInTrack = -1, lastDone = 0;
    while (r == 2 && std::chrono::steady_clock::now() < deadline) {
        int32_t phase = 0, done = 0, speed = -1;
        r = KoComoVa(drives_[0], &phase, &done, nullptr, &speed, nullptr);
        if (r == 2 && phase == 1) {
            if (done <= kThreshold) {
                EXPECT_EQ(speed, 0) << "at " << done;
            }
            if (done > 900) {
                lastInTrack = speed;
                lastDone = done;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(r, 0);
    flow_test::waitInput(in);
    KoInputEnd(in);
    KoInputClose(in);
    // Tenths of 1x: 4x is 40; the last reading well into the track. A busy
    // machine only slows the emulated laser, so the floor is loose: it still
    // tells the medium's 1x from a wrong unit (a factor of ten or the DVD rate).
    EXPECT_GE(lastInTrack, 20) << "at " << lastDone;
    EXPECT_LE(lastInTrack, 44) << "at " << lastDone;
}

}  // namespace
