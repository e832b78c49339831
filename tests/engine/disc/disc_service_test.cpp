// Disc information and the sector reader against virtual recorders over the
// device service's socket: media of every kind as the drives report them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fstream>

#include "device/drive_record.h"
#include "disc_ready.h"
#include "kokit.h"
#include "kowdm_fixture.h"
#include "shell.h"

using miru::test::shellExit;

namespace {

using miru::test::KowdmService;

std::string mediaPath(const std::string& name) { return std::string(MIRU_TEST_MEDIA_DIR) + "/" + name; }
// A blank medium goes by its kind ("blank:CD-R"), any other by its description file.
std::string mediumOrFile(const std::string& name) { return name.rfind("blank:", 0) == 0 ? name : mediaPath(name); }

// One track as KoGetDiscTrackInfo reports it. isrc stays empty when the track has none, and cdText
// holds the form made by visible(), not the raw bytes.
struct TrackFacts {
    // The sign of pregap matters in the checks below. A positive value lies outside the previous
    // track: 1660 sectors of data plus 225 give an audio start of 1885. A negative value is
    // already counted in the previous track's length, so -150 means that track's length includes
    // those 150 sectors.
    int32_t start = 0, length = 0, pregap = 0;
    uint32_t flags = 0;
    std::string isrc, cdText;
};
// first is a zero-based track index, not a track number: on cd_extra.json the second session has
// first 2, which is the disc's third track.
struct SessionFacts {
    int32_t first = 0, count = 0;
    uint32_t flags = 0;
};
// Everything facts() gathers from one disc. session and track are filled in index order, so
// session[s] and track[t] match the zero-based indices the engine's calls take.
struct DiscFacts {
    int32_t type = 0, blank = 0, writable = 0, free = 0;
    std::string name;
    // rewritable is -1 on media that cannot be rewritten. It is not 0 there, so a test can tell
    // "does not apply" from "no room".
    int32_t sessions = 0, tracks = 0, nwa = 0, leadIn = 0, rewritable = 0;
    std::string upc, cdText;
    std::vector<SessionFacts> session;
    std::vector<TrackFacts> track;
};

// The text ends at two NULs in a row, and that pair is not copied, so the strings expected here
// lack the closing "//". A single NUL parts two language blocks: 009A, 0x1E, B, NUL, 008C, NUL,
// NUL becomes "009A|B/008C". Two NULs at the very start give an empty string.
std::string visible(const char* text) {
    std::string s;
    for (size_t i = 0; i < KO_CDTEXT_TEXT_SIZE; ++i) {
        if (text[i] == 0 && text[i + 1] == 0) break;
        s += text[i] == 0 ? '/' : text[i] == 0x1E ? '|' : text[i];
    }
    return s;
}

// Fixture with one virtual recorder behind its own service. A test calls start() once, then
// insert() for each medium, then facts() or the engine's calls on drive_. The service is a member,
// so it outlives TearDown and is still there when the engine releases the handle and terminates.
class DiscOnRecorder : public ::testing::Test {
protected:
    // The personality picks the kind of drive the service imitates. A failed ASSERT here ends only
    // this helper, not the test that called it, so drive_ may still be 0 afterwards.
    void start(const std::string& personality = "dvd-burner") {
        svc_ = std::make_unique<KowdmService>(
            nlohmann::json{{"drives", nlohmann::json::array({{{"personality", personality}}})}});
        // The path must be in the environment before KoInit, since this transport looks there for
        // the device and refuses to start when it cannot be reached.
        setenv("KOWDM_DEVICE", svc_->socketPath().c_str(), 1);
        ASSERT_EQ(KoInit(KO_TRANSPORT_WDM, nullptr), 0);
        int32_t count = 0;
        char names[KO_DRIVE_NAME_LIST_SIZE] = {};
        // The scan makes the drive's name known to the engine, so it has to come before the lookup
        // of "h100t0". Both 0 and 1 count as a successful scan.
        int32_t r = KoScanDrives(&count, names);
        ASSERT_TRUE(r == 0 || r == 1) << r;
        ASSERT_EQ(KoGetDriveHandle("h100t0", &drive_), 0);
    }
    // drive_ is still 0 if start() stopped early, and then there is no handle to give back. The
    // handle goes before KoTerminate, which ends the engine it belongs to.
    void TearDown() override {
        if (drive_) KoReleaseDriveHandle(drive_);
        KoTerminate();
    }
    // A reply without an "ok" field counts as a failure. Waiting for the disc belongs to the
    // insertion: without it the next disc call could meet a drive that is still becoming ready.
    void insert(const std::string& medium) {
        auto reply = svc_->control({{"op", "insert"}, {"drive", 0}, {"medium", medium}});
        ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
        waitReady();
    }
    void waitReady() { ASSERT_EQ(miru::test::waitDiscReady(drive_), 0); }
    // Everything the disc content view asks for.
    DiscFacts facts(bool pregaps = true) {
        DiscFacts f;
        // type is both input and output. KO_DISC_REREAD going in makes the engine read the disc
        // anew, so a second insert() in one test never gets answers kept from the disc before; the
        // disc type comes back in the same variable.
        f.type = KO_DISC_REREAD;
        char name[KO_DISC_TYPE_NAME_SIZE] = {};
        EXPECT_EQ(KoGetDiscBasicInfo(drive_, &f.type, &f.blank, &f.writable, &f.free, name), 0);
        f.name = name;
        int32_t readList[KO_SPEED_LIST_SIZE], writeList[KO_SPEED_LIST_SIZE], reserved = 0;
        // The first entry of each list is an input as well. With -1 the call hands over only the
        // speeds known already; SpeedListsAndBrokenCdTextFromTheDrive passes 0 instead and checks
        // the list it gets.
        readList[0] = writeList[0] = -1;
        uint8_t id[8];
        char upc[KO_UPC_SIZE] = {};
        // One buffer serves the disc's text and then each track's, so visible() has to copy a text
        // before the next call writes over it.
        static char text[KO_CDTEXT_TEXT_SIZE];
        EXPECT_EQ(KoGetDiscAdvancedInfo(drive_, &f.sessions, &f.tracks, &f.nwa, &f.rewritable, readList, writeList, id,
                                        nullptr, upc, text, &f.leadIn, &reserved, nullptr),
                  0);
        f.upc = upc;
        f.cdText = visible(text);
        // The counts come from the call above, which itself needs the basic information:
        // RefusalsAndForgetting shows both it and the session call refused with 23 on a disc not
        // yet read.
        for (int32_t s = 0; s < f.sessions; ++s) {
            SessionFacts sf;
            EXPECT_EQ(KoGetDiscSessionInfo(drive_, s, &sf.first, &sf.count, &sf.flags), 0);
            f.session.push_back(sf);
        }
        for (int32_t t = 0; t < f.tracks; ++t) {
            TrackFacts tf;
            char isrc[KO_ISRC_SIZE] = {};
            // A pregap may have to be measured on the disc. Passing null leaves that out, and
            // tf.pregap then stays 0, so tests using facts(false) must not draw anything from it.
            EXPECT_EQ(KoGetDiscTrackInfo(drive_, t, &tf.start, &tf.length, pregaps ? &tf.pregap : nullptr, isrc, text,
                                         &tf.flags),
                      0);
            tf.isrc = isrc;
            tf.cdText = visible(text);
            f.track.push_back(tf);
        }
        return f;
    }
    // One row of a media table: `medium` inserted and its facts read, with the
    // type and the blank and writable states the row names checked.
    DiscFacts insertAndCheck(const char* medium, uint32_t type, int32_t blank, int32_t writable) {
        insert(mediumOrFile(medium));
        DiscFacts f = facts();
        EXPECT_EQ(uint32_t(f.type), type);
        EXPECT_EQ(f.blank, blank);
        EXPECT_EQ(f.writable, writable);
        return f;
    }
    static void dump(const DiscFacts& f) {
        std::printf("type %s x%X blank %d writable %d free %d sessions %d tracks %d nwa %d leadIn x%X upc %s\n",
                    f.name.c_str(), f.type, f.blank, f.writable, f.free, f.sessions, f.tracks, f.nwa, f.leadIn,
                    f.upc.c_str());
        for (auto& s : f.session) std::printf("  session first %d count %d flags x%X\n", s.first, s.count, s.flags);
        for (auto& t : f.track)
            std::printf("  track start %d length %d pregap %d flags x%X isrc %s text %s\n", t.start, t.length,
                        t.pregap, t.flags, t.isrc.c_str(), t.cdText.c_str());
    }

    std::unique_ptr<KowdmService> svc_;
    KoDriveHandle drive_ = 0;
};

// Track starts as the recorder lays them out: index 1 of a track follows the previous
// track's end and its own pregap.
std::vector<int32_t> starts(const std::vector<int32_t>& lengths, const std::vector<int32_t>& pregaps) {
    // With lengths 9075, 9150, 9225 and pregaps 150, 150, 0 the first start is 150 - 150 = 0 and
    // its end 9075; the second start is 9075 + 150 = 9225 and its end 18375; the third start is
    // 18375. pregaps needs at least as many entries as lengths.
    std::vector<int32_t> out;
    int32_t end = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
        out.push_back(i == 0 ? pregaps[0] - 150 : end + pregaps[i]);
        end = out.back() + lengths[i];
    }
    return out;
}

TEST_F(DiscOnRecorder, AudioCdWithCdTextIsrcAndUpc) {
    start();
    insert(mediaPath("audio12_cdtext.json"));
    std::vector<int32_t> lengths, pregaps;
    for (int i = 1; i <= 12; ++i) {
        // These two lists have to agree with audio12_cdtext.json: lengths run from 9075 to 9900
        // sectors in steps of 75, and only track 3 has no pregap.
        lengths.push_back(9000 + i * 75);
        pregaps.push_back(i == 1 || i == 2 ? 150 : i == 3 ? 0 : 75);
    }
    const auto at = starts(lengths, pregaps);
    DiscFacts f = facts();
    EXPECT_EQ(uint32_t(f.type), KO_DISC_CDROM);
    EXPECT_EQ(f.name, "CD-ROM");
    EXPECT_EQ(f.blank, 0);
    EXPECT_EQ(f.writable, 0);
    EXPECT_EQ(f.free, 0);
    ASSERT_EQ(f.sessions, 1);
    ASSERT_EQ(f.tracks, 12);
    EXPECT_EQ(f.session[0].first, 0);
    EXPECT_EQ(f.session[0].count, 12);
    EXPECT_EQ(f.session[0].flags, KO_SES_CLOSED | KO_SES_CDDA_CDROM | KO_SES_SAO);
    EXPECT_EQ(f.upc, "0724384960650");
    // Each language block opens with its code as three decimal digits, 0x09 giving 009 and 0x08
    // giving 008. Seven fields parted by six separators follow, title first and performer second;
    // the five empty ones still keep their places.
    EXPECT_EQ(f.cdText, "009Twelve Songs|The Band|||||/008Zwoelf Lieder|Die Band|||||");
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        // For track 1 the expected length is 9225 - 0 = 9225, its own 9075 sectors plus the 150 of
        // track 2's pregap. The last track has no follower and keeps its bare 9900.
        const TrackFacts& t = f.track[size_t(i)];
        EXPECT_EQ(t.start, at[size_t(i)]);
        // The table of contents counts a following pregap into the track before it.
        EXPECT_EQ(t.length, i < 11 ? at[size_t(i) + 1] - at[size_t(i)] : lengths[11]);
        EXPECT_EQ(t.flags, KO_TRK_AUDIO | (i == 6 ? KO_TRK_PREEMPHASIS : 0u));
        const std::string n = std::to_string(i + 1);
        EXPECT_EQ(t.cdText, "009Song " + n + "|The Band|||||/008Lied " + n + "|Die Band|||||");
    }
    EXPECT_EQ(f.track[0].pregap, 150);   // from the table of contents
    EXPECT_EQ(f.track[1].pregap, -150);  // measured from the sub-channel
    EXPECT_EQ(f.track[2].pregap, 0);
    for (int i = 3; i < 12; ++i) EXPECT_EQ(f.track[size_t(i)].pregap, -75) << i;
    EXPECT_EQ(f.track[0].isrc, "USABC0400001");
    EXPECT_EQ(f.track[1].isrc, "USABC0400002");
    EXPECT_EQ(f.track[2].isrc, "");
    EXPECT_EQ(f.track[4].isrc, "DEXYZ9912345");
}

TEST_F(DiscOnRecorder, CdExtraAndMixedMode) {
    start();
    insert(mediaPath("cd_extra.json"));
    DiscFacts f = facts();
    EXPECT_EQ(uint32_t(f.type), KO_DISC_CDROM);
    ASSERT_EQ(f.sessions, 2);
    ASSERT_EQ(f.tracks, 3);
    EXPECT_EQ(f.session[1].first, 2);
    EXPECT_EQ(f.session[1].flags & (KO_SES_CLOSED | KO_SES_CDROM_XA), KO_SES_CLOSED | KO_SES_CDROM_XA);
    EXPECT_EQ(f.track[1].start, 12150);
    EXPECT_EQ(f.track[1].length, 9000);  // the last audio track ends at the session's lead-out
    // Between the sessions lie 6750 sectors of lead-out (90 seconds at 75 a second) and 4500 of
    // lead-in (60 seconds), then the new track's own 150 of pregap, which puts its start at 32550.
    EXPECT_EQ(f.track[2].start, 21150 + 6750 + 4500 + 150);
    EXPECT_EQ(f.track[2].pregap, 150);
    EXPECT_EQ(f.track[2].length, 6000);
    EXPECT_EQ(f.track[2].flags, KO_TRK_MODE2);
    EXPECT_EQ(f.cdText, "");

    insert(mediaPath("mixed_mode.json"));
    f = facts();
    ASSERT_EQ(f.tracks, 3);
    EXPECT_EQ(f.track[0].flags, KO_TRK_MODE1);
    EXPECT_EQ(f.track[0].length, 8000);  // the data track loses the audio track's pregap
    EXPECT_EQ(f.track[1].pregap, 150);   // kept on the audio track
    EXPECT_EQ(f.track[1].start, 8150);
    EXPECT_EQ(f.track[1].flags, KO_TRK_AUDIO);
    EXPECT_EQ(f.track[2].pregap, -150);

    // A three-second pregap after the data track: the table of contents alone
    // would give the data track 75 sectors more than it has; the drive's own
    // size of it holds and the gap belongs to the audio track.
    insert(mediaPath("mixed_mode_long_gap.json"));
    f = facts();
    ASSERT_EQ(f.tracks, 2);
    // Taking the usual 150 sectors off the audio start would give 1885 - 150 = 1735, which is 75
    // too many. The right length leaves the whole 225 to the next track.
    EXPECT_EQ(f.track[0].length, 1660);
    EXPECT_EQ(f.track[1].start, 1885);
    EXPECT_EQ(f.track[1].pregap, 225);
    EXPECT_EQ(f.track[1].length, 3000);
    int32_t reader = 0;
    ASSERT_EQ(KoGetSectorsOpen(&reader, drive_, KO_BLOCKING_MODE1, KO_SPEED_MAX, KO_READ_SINGLE_TRY), 0);
    std::vector<uint8_t> sector(2048);
    // This is sector 1659. Had the length come out as 1735, the address would fall into the gap
    // and the read would not find a data sector.
    EXPECT_EQ(KoGetSectors(reader, sector.data(), f.track[0].start + f.track[0].length - 1, 1), 0)
        << "the data track's last sector is there";
    EXPECT_EQ(KoGetSectorsClose(reader), 0);
}

TEST_F(DiscOnRecorder, RecordableCdStates) {
    start();
    // sessions and tracks include the part still open for writing, so a blank disc counts one of
    // each. The multisession disc has two written sessions and an open third.
    struct Case {
        const char* medium;
        uint32_t type;
        int32_t blank, writable, sessions, tracks;
    } cases[] = {
        {"blank:CD-R", KO_DISC_CDR, 1, 1, 1, 1},
        {"blank:CD-RW", KO_DISC_CDRW, 1, 1, 1, 1},
        {"closed_cdr.json", KO_DISC_CDROM, 0, 0, 1, 1},
        {"multisession_cdr.json", KO_DISC_CDR, 0, 1, 3, 3},
        {"tao_data_cdr.json", KO_DISC_CDROM, 0, 0, 1, 1},
    };
    // The type follows the state as well as the medium: the two discs that take no more data are
    // expected as KO_DISC_CDROM, while the multisession disc, still writable, stays KO_DISC_CDR.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.medium);
        const DiscFacts f = insertAndCheck(c.medium, c.type, c.blank, c.writable);
        ASSERT_EQ(f.sessions, c.sessions);
        ASSERT_EQ(f.tracks, c.tracks);
        if (c.blank) {
            EXPECT_EQ(f.nwa, 0);
            EXPECT_EQ(f.track[0].flags, KO_TRK_INVISIBLE);
            EXPECT_EQ(f.session[0].flags & KO_SES_OPEN, KO_SES_OPEN);
            // The lead-in start packs minute, second and frame into one byte each, in plain binary
            // and not BCD: 0x61 is 97, 0x1A is 26 and 0x42 is 66.
            if (c.type == KO_DISC_CDR) {
                EXPECT_EQ(f.leadIn, 0x00611A42);  // ATIP lead-in start 97:26:66
            }
            EXPECT_GT(f.free, 300000);
        }
        // Rewritable capacity from the ATIP's last possible lead-out, 79:59:74 on these discs.
        EXPECT_EQ(f.rewritable, c.type == KO_DISC_CDRW ? (79 * 60 + 59) * 75 + 74 - 152 : -1);
        if (c.writable && !c.blank) {
            // The last written session is expected to carry KO_SES_OPEN just like the empty one
            // after it. The third track is only the free room, hence invisible, and the next
            // writable address lies beyond the start of the last written track.
            EXPECT_EQ(f.session[1].flags & KO_SES_OPEN, KO_SES_OPEN);
            EXPECT_EQ(f.session[2].flags & KO_SES_OPEN, KO_SES_OPEN);
            EXPECT_EQ(f.track[2].flags, KO_TRK_INVISIBLE);
            EXPECT_GT(f.nwa, f.track[1].start);
            EXPECT_GT(f.free, 0);
        }
        if (std::string(c.medium) == "tao_data_cdr.json") {
            // The two run-out sectors cannot be read: Track At Once.
            EXPECT_EQ(f.session[0].flags & (KO_SES_TAO | KO_SES_SAO), KO_SES_TAO);
        }
        // The mask holds both write modes, so the check also fails if the Track At Once flag is
        // set beside the expected one.
        if (std::string(c.medium) == "closed_cdr.json") {
            EXPECT_EQ(f.session[0].flags & (KO_SES_TAO | KO_SES_SAO), KO_SES_SAO);
        }
    }
}

TEST_F(DiscOnRecorder, DvdMediaAndStates) {
    start();
    struct Case {
        const char* medium;
        uint32_t type;
        int32_t blank, writable;
        uint32_t mode;
    } cases[] = {
        {"blank:DVD+RW", KO_DISC_DVDPLUSRW, 1, 1, KO_SES_DVD_INCREMENTAL},
        {"blank:dvd+rw-formatted", KO_DISC_DVDPLUSRW, 1, 1, KO_SES_DVD_INCREMENTAL},
        {"blank:DVD-RAM", KO_DISC_DVDRAM, 1, 1, KO_SES_DVD_AT_ONCE},
        {"blank:DVD-R", KO_DISC_DVDR, 1, 1, KO_SES_DVD_INCREMENTAL},
        {"blank:DVD+R", KO_DISC_DVDPLUSR, 1, 1, KO_SES_DVD_INCREMENTAL},
        {"blank:DVD+R-DL", KO_DISC_DVDPLUSR_DL, 1, 1, KO_SES_DVD_INCREMENTAL},
        {"blank:DVD-RW", KO_DISC_DVDRW, 1, 1, KO_SES_DVD_INCREMENTAL},
        {"dvd_r_closed.json", KO_DISC_DVDR, 0, 0, KO_SES_DVD_AT_ONCE},
        {"dvd_plus_r_open.json", KO_DISC_DVDPLUSR, 0, 1, KO_SES_DVD_INCREMENTAL},
        {"dvd_rom_dl.json", KO_DISC_DVDROM, 0, 0, KO_SES_DVD_AT_ONCE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.medium);
        const DiscFacts f = insertAndCheck(c.medium, c.type, c.blank, c.writable);
        ASSERT_GE(f.sessions, 1);
        // Only the two bits of 0x30 are compared with the row's mode; other flags the session
        // carries are not checked.
        EXPECT_EQ(f.session[0].flags & 0x30, c.mode);
        for (const TrackFacts& t : f.track) EXPECT_EQ(t.pregap, 0);
        if (c.blank) {
            EXPECT_GT(f.free, 2000000);
        }
        // The mask tells from the type code alone whether a medium can be rewritten. The other
        // types must answer -1, even when they are blank and writable.
        if (c.type & KO_DISC_REWRITABLE_MASK) {
            EXPECT_GT(f.rewritable, 2000000);
        } else {
            EXPECT_EQ(f.rewritable, -1);
        }
        if (c.type == KO_DISC_DVDPLUSR_DL) {
            // Layer 0 from the layer boundary information: half of the disc by default.
            const ko::device::DriveRecord* r = ko::device::driveFromHandle(drive_);
            // facts() has no field for the layer length, so it is taken from the engine's own
            // drive record. A null record ends the test before it is used. Half of 4173824 is
            // 2086912 sectors.
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->disc.layer0Length, 4173824u / 2);
        }
        if (c.type == KO_DISC_DVDROM) {
            ASSERT_EQ(f.tracks, 1);
            EXPECT_EQ(f.track[0].length, 3000000);
            EXPECT_EQ(f.track[0].flags, KO_TRK_MODE1);
        }
    }
}

// Three refusals are told apart: 23 while no disc information has been read, 22 for an unknown
// handle, a missing type pointer or an index out of range, and 29 while a job has the drive. The
// order matters, as the first checks need a drive whose disc was never read.
TEST_F(DiscOnRecorder, RefusalsAndForgetting) {
    start();
    int32_t sessions = 0;
    // Nothing read yet.
    EXPECT_EQ(KoGetDiscAdvancedInfo(drive_, &sessions, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr),
              23);
    EXPECT_EQ(KoGetDiscSessionInfo(drive_, 0, nullptr, nullptr, nullptr), 23);
    int32_t type = KO_DISC_REREAD;
    EXPECT_EQ(KoGetDiscBasicInfo(drive_ + 1, &type, nullptr, nullptr, nullptr, nullptr), 22);
    // The type pointer is the one argument that may not be null, as it carries the request in; the
    // outputs after it may all be left out.
    EXPECT_EQ(KoGetDiscBasicInfo(drive_, nullptr, nullptr, nullptr, nullptr, nullptr), 22);
    insert(mediaPath("cd_extra.json"));
    DiscFacts f = facts(false);
    EXPECT_EQ(f.tracks, 3);
    // cd_extra.json has two sessions and three tracks, so index 2 is the first bad session and
    // index 3 the first bad track.
    EXPECT_EQ(KoGetDiscSessionInfo(drive_, 2, nullptr, nullptr, nullptr), 22);
    EXPECT_EQ(KoGetDiscSessionInfo(drive_, -1, nullptr, nullptr, nullptr), 22);
    EXPECT_EQ(KoGetDiscTrackInfo(drive_, 3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 22);
    // While a job runs on the drive the disc calls keep away from it.
    ko::device::DriveRecord* rec = ko::device::driveFromHandle(drive_);
    ASSERT_NE(rec, nullptr);
    // The state is set directly in the engine's record, so no real job is needed. The refusals
    // that follow come although the disc's information was read before.
    rec->jobState = 1;
    type = 0;
    EXPECT_EQ(KoGetDiscBasicInfo(drive_, &type, nullptr, nullptr, nullptr, nullptr), 29);
    EXPECT_EQ(KoGetDiscAdvancedInfo(drive_, &sessions, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr),
              29);
    EXPECT_EQ(KoGetDiscSessionInfo(drive_, 0, nullptr, nullptr, nullptr), 29);
    EXPECT_EQ(KoGetDiscTrackInfo(drive_, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 29);
    // -1 means no job. Were it left at 1, the facts() calls below would be refused with 29 too.
    rec->jobState = -1;
    // The disc changes behind the engine's back: -2 reads everything anew.
    ASSERT_TRUE(svc_->control({{"op", "insert"}, {"drive", 0}, {"medium", "blank:CD-R"}}).value("ok", false));
    waitReady();
    f = facts(false);
    EXPECT_EQ(uint32_t(f.type), KO_DISC_CDR);
    EXPECT_EQ(f.blank, 1);
    // No medium: the ready test's error, and the information is gone.
    ASSERT_TRUE(svc_->control({{"op", "eject"}, {"drive", 0}, {"remove", true}}).value("ok", false));
    type = 0;
    int32_t r = KoGetDiscBasicInfo(drive_, &type, nullptr, nullptr, nullptr, nullptr);
    EXPECT_LT(r, 0);
    // A failed command comes back as a negative number packing the sense data: the key sits in
    // bits 24 to 27, the additional code in bits 16 to 23. Key 2 with code 0x3A is SCSI's "not
    // ready, medium not present", so 0x823A.... is expected here.
    EXPECT_EQ((uint32_t(r) >> 24) & 0x0F, 2u);
    EXPECT_EQ((uint32_t(r) >> 16) & 0xFF, 0x3Au);
}

// Data for a DVD medium: an ISO 9660 image made by genisoimage in the test's folder.
std::string isoImage(const std::string& folder) {
    const std::string dir = folder + "/isoroot";
    shellExit("mkdir -p '" + dir + "'");
    // The unnamed stream is destroyed at the end of the statement, so the file is closed and
    // complete before genisoimage reads the folder.
    std::ofstream(dir + "/readme.txt") << "disc information test\n";
    const std::string iso = folder + "/data.iso";
    EXPECT_EQ(shellExit("genisoimage -quiet -V MIRUDVD -o '" + iso + "' '" + dir + "' 2>/dev/null"), 0);
    return iso;
}

TEST_F(DiscOnRecorder, RewritableDvdsWithDataAndLayers) {
    start();
    isoImage(svc_->folder());
    // Opening at the end makes tellg() the file's size; divided by 2048 it is the number of DVD
    // sectors the image fills.
    std::ifstream in(svc_->folder() + "/data.iso", std::ios::binary | std::ios::ate);
    const int32_t isoSectors = int32_t(in.tellg() / 2048);
    struct Case {
        const char* type;
        uint32_t code;
        int32_t writable;
    } cases[] = {{"dvd-ram", KO_DISC_DVDRAM, 0}, {"dvd+rw-formatted", KO_DISC_DVDPLUSRW, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const std::string json = svc_->folder() + "/" + c.type + ".json";
        // The description names data.iso without a path, so it is written into the folder that
        // holds the image. highestWritten is a zero-based address, hence one less than the sector
        // count. The nested braces decide what is a JSON array and what an object, so their depth
        // must be kept.
        std::ofstream(json) << nlohmann::json{
            {"type", c.type},
            {"formatted", true},
            {"highestWritten", isoSectors - 1},
            {"sessions", {{{"tracks", {{{"mode", "mode1"}, {"length", isoSectors}, {"file", "data.iso"}, {"sectorSize", 2048}}}}}}}};
        insert(json);
        DiscFacts f = facts();
        EXPECT_EQ(uint32_t(f.type), c.code);
        EXPECT_EQ(f.blank, 0);
        EXPECT_EQ(f.writable, c.writable);
        ASSERT_GE(f.tracks, 1);
        // The track is as long as the file system on it says.
        EXPECT_EQ(f.track[0].length, isoSectors);
        // The file system starts at sector 0, so the first address after it equals its length.
        // Only the DVD+RW row is writable; the DVD-RAM row with data on it is not.
        if (c.writable) {
            EXPECT_EQ(f.nwa, isoSectors);
        }
    }
    // A pressed two-layer DVD-ROM: layer 0 as its physical format tells.
    insert(mediaPath("dvd_rom_dl.json"));
    DiscFacts f = facts();
    EXPECT_EQ(uint32_t(f.type), KO_DISC_DVDROM);
    EXPECT_EQ(f.writable, 0);
    const ko::device::DriveRecord* r = ko::device::driveFromHandle(drive_);
    ASSERT_NE(r, nullptr);
    // The disc has 3000000 sectors, so a plain half would be 1500000; 2000000 can only come from
    // the disc's own layer information.
    EXPECT_EQ(r->disc.layer0Length, 2000000u);
}

TEST_F(DiscOnRecorder, SpeedListsAndBrokenCdTextFromTheDrive) {
    start();
    insert(mediaPath("closed_cdr.json"));
    int32_t type = KO_DISC_REREAD;
    ASSERT_EQ(KoGetDiscBasicInfo(drive_, &type, nullptr, nullptr, nullptr, nullptr), 0);
    int32_t readList[KO_SPEED_LIST_SIZE], writeList[KO_SPEED_LIST_SIZE];
    readList[0] = writeList[0] = 0;
    ASSERT_EQ(KoGetDiscAdvancedInfo(drive_, nullptr, nullptr, nullptr, nullptr, readList, writeList, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr),
              0);
    ASSERT_GT(readList[0], 0);
    int n = 0;
    while (n < KO_SPEED_LIST_SIZE && readList[n] != 0) ++n;
    // A zero closes the list. If n reached the array's size there would be no closing zero, so
    // this also guards the loop below, which wants the speeds strictly rising and thus without
    // duplicates.
    ASSERT_LT(n, KO_SPEED_LIST_SIZE);
    for (int i = 1; i < n; ++i) EXPECT_LT(readList[i - 1], readList[i]);
    EXPECT_EQ(writeList[0], 0) << "a closed disc has no write speeds";
    // A list marked -1 only gets what is known already.
    readList[0] = -1;
    ASSERT_EQ(KoGetDiscAdvancedInfo(drive_, nullptr, nullptr, nullptr, nullptr, readList, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr),
              0);
    EXPECT_GT(readList[0], 0);

    // CD-Text packs whose size information names 99 tracks and whose text runs off the end.
    std::string packs;
    // Appends each byte as two hex digits; h has room for these and the closing NUL. Each call
    // below adds one pack of 18 bytes: four of header, twelve of payload and two of checksum, here
    // left at 0.
    auto hex = [&](std::initializer_list<int> bytes) {
        for (int b : bytes) {
            char h[3];
            std::snprintf(h, sizeof(h), "%02x", b);
            packs += h;
        }
    };
    // A title pack for track 0, the disc itself. Its twelve payload bytes are all letters, so the
    // string has no terminator and must end with the pack, giving "AlbumZZZZZZZ".
    hex({0x80, 0, 0, 0, 'A', 'l', 'b', 'u', 'm', 'Z', 'Z', 'Z', 'Z', 'Z', 'Z', 'Z', 0, 0});
    // Three packs make up the 36 bytes of size information: this one names tracks 1 to 99, and the
    // 9 in the third is the language code of block 0, which becomes the 009 in the expected text.
    hex({0x8F, 0, 1, 0, 0, 1, 99, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    hex({0x8F, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    hex({0x8F, 2, 3, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    const std::string json = svc_->folder() + "/broken.json";
    std::ofstream(json) << nlohmann::json{
        {"type", "cd-rom"},
        {"cdTextPacks", packs},
        {"sessions", {{{"tracks", {{{"mode", "audio"}, {"length", 3000}}, {{"mode", "audio"}, {"length", 3000}}}}}}}};
    insert(json);
    DiscFacts f = facts(false);
    EXPECT_EQ(f.tracks, 2);
    EXPECT_EQ(f.cdText, "009AlbumZZZZZZZ||||||");
    // Track 2 lies within the 99 named, so its block is there with the language code, but no
    // string exists for it and its fields are empty.
    EXPECT_EQ(f.track[1].cdText, "009||||||");
}

// Tracing starts only after the disc is ready, then each disc and sector call runs once. It is
// switched off before the log is read back, in binary so that the "\r\n" line ends survive.
TEST_F(DiscOnRecorder, TraceLines) {
    start();
    insert(mediaPath("closed_cdr.json"));
    const std::string path = svc_->folder() + "/trace.log";
    KoSetTrace(KO_TRACE_ON, path.c_str());
    int32_t type = KO_DISC_REREAD, blank = 0, writable = 0, free = 0;
    char name[KO_DISC_TYPE_NAME_SIZE];
    ASSERT_EQ(KoGetDiscBasicInfo(drive_, &type, &blank, &writable, &free, name), 0);
    int32_t sessions = 0, tracks = 0, first = 0, count = 0, start = 0, length = 0, pregap = 0, reader = 0;
    uint32_t flags = 0;
    char upc[KO_UPC_SIZE], isrc[KO_ISRC_SIZE];
    static char text[KO_CDTEXT_TEXT_SIZE];
    ASSERT_EQ(KoGetDiscAdvancedInfo(drive_, &sessions, &tracks, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    upc, text, nullptr, nullptr, nullptr),
              0);
    ASSERT_EQ(KoGetDiscSessionInfo(drive_, 0, &first, &count, &flags), 0);
    ASSERT_EQ(KoGetDiscTrackInfo(drive_, 0, &start, &length, &pregap, isrc, text, &flags), 0);
    ASSERT_EQ(KoGetSectorsOpen(&reader, drive_, KO_TRK_MODE1, KO_SPEED_MAX, 0), 0);
    uint8_t sector[2048];
    ASSERT_EQ(KoGetSectors(reader, sector, 16, 1), 0);
    ASSERT_EQ(KoGetSectorsClose(reader), 0);
    KoSetTrace(KO_TRACE_OFF, nullptr);
    std::ifstream in(path, std::ios::binary);
    std::string log((std::istreambuf_iterator<char>(in)), {});
    // The texts start at " = ", so what a line has before it is not compared. Outputs passed as
    // null are logged as zeros and empty strings as nothing. Handles are in hex, but the reader's
    // mode and speed are in decimal: 16384 is KO_TRK_MODE1, the 0x4000 seen in the track's flags.
    const char* expected[] = {
        " = KoGetDiscBasicInfo ( x6969 h100t0 , *00000001, *0, *0, *0, CD-ROM ) on Virtual DVDRW VR-5016\r\n",
        " = KoGetDiscAdvancedInfo ( x6969 h100t0, *1, *1, *0, *0, *0, *0, *0, , , *x00000000, *x00000000, *0 ) \r\n",
        " = KoGetDiscSessionInfo ( x6969 h100t0, 0, *0, *1, *x00001202 ) \r\n",
        " = KoGetDiscTrackInfo ( x6969 h100t0, 0, *0, *7000, *150, , , *x00004000 ) \r\n",
        " = KoGetSectorsOpen ( *x1389, x6969, 16384, -2147483648, *x00000000 ) \r\n",
        " = KoGetSectors ( 1389, ..., 16, 1 ) \r\n",
        " = KoGetSectorsClose ( 1389 ) \r\n",
    };
    for (const char* line : expected) EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
}

TEST_F(DiscOnRecorder, PregapByPlayingOnADriveWithoutReadCd) {
    // CdExtraAndMixedMode expects the same -150 for this track on a drive that can read the
    // sub-channel, so both ways of finding the pregap must agree. KoGetDiscAdvancedInfo is not
    // called: the basic information is enough for the track call.
    start("no-read-cd");
    insert(mediaPath("mixed_mode.json"));
    int32_t type = KO_DISC_REREAD;
    ASSERT_EQ(KoGetDiscBasicInfo(drive_, &type, nullptr, nullptr, nullptr, nullptr), 0);
    int32_t pregap = 0;
    ASSERT_EQ(KoGetDiscTrackInfo(drive_, 2, nullptr, nullptr, &pregap, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(pregap, -150);
}

TEST_F(DiscOnRecorder, OlderDriveWithABcdTableOfContents) {
    start("legacy-cd-burner");
    insert(mediaPath("audio12_cdtext.json"));
    DiscFacts f = facts(false);
    ASSERT_EQ(f.tracks, 12);
    // Starts 85050 and 104775 are those starts() yields for this disc: for track 12 the eleven
    // lengths before it sum to 103950 and the pregaps after the first to 825. A track number 0x10
    // taken as 16 would put track 10 in the wrong place.
    EXPECT_EQ(f.track[11].start, 104775);
    EXPECT_EQ(f.track[11].length, 9900);
    EXPECT_EQ(f.track[9].start, 85050);  // track 10: its number in BCD too
    // The kept table of contents is the drive's own, BCD numbers and all.
    const ko::device::DriveRecord* r = ko::device::driveFromHandle(drive_);
    ASSERT_NE(r, nullptr);
    bool bcdTen = false;
    // The table has a 4-byte header and then entries of 11 bytes, with the track number at byte 3
    // of each. Ten is 0x10 in BCD but 0x0A in binary, and the disc has only 12 tracks, so 0x10
    // cannot be a binary 16. An incomplete last entry is not looked at.
    for (uint32_t at = 4; at + 11 <= r->disc.tocCopyLength; at += 11) bcdTen |= r->disc.tocCopy[at + 3] == 0x10;
    EXPECT_TRUE(bcdTen);
    insert(mediaPath("cd_extra.json"));
    f = facts(false);
    ASSERT_EQ(f.sessions, 2);
    EXPECT_EQ(f.track[2].start, 32550);
    EXPECT_EQ(f.track[2].length, 6000);
}

}  // namespace
