// The table builders over drive replies: tables of contents, track information,
// merging and session write modes, sub-channel texts and speed rounding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "disc/tables.h"
#include "frame/codes.h"
#include "toc_fixture.h"

using namespace ko::disc;
using disc_test::FullToc;

namespace {

// Many callers pass a temporary such as x.bytes(), which lives until the end of the full
// expression. Keep the result inside the call that reads it; storing it in a variable could leave
// it pointing at freed memory.
Bytes span(const std::vector<uint8_t>& v) { return Bytes(v.data(), v.size()); }

// 12 audio tracks of 20000 sectors each, one session, lead-out at 240000.
FullToc audioCd(bool bcd = false) {
    // Track i starts at i * 20000, so the last one starts at 220000 and ends at the lead-out,
    // 240000. That makes each length 20000 whether it comes from the next start or from the
    // lead-out.
    FullToc t(bcd);
    t.session(1, 1, 12, 240000);
    for (uint8_t i = 0; i < 12; ++i) t.track(1, uint8_t(i + 1), uint32_t(i) * 20000);
    return t;
}

}  // namespace

TEST(FullToc, AudioCdInBothNumberForms) {
    for (bool bcd : {false, true}) {
        SCOPED_TRACE(bcd ? "BCD" : "binary");
        TocTables t;
        ASSERT_EQ(buildFromFullToc(span(audioCd(bcd).bytes()), 240000, t), ko::kOk);
        EXPECT_EQ(t.bcd, bcd);
        EXPECT_EQ(t.sessions, 1u);
        EXPECT_EQ(t.tracks, 12u);
        EXPECT_FALSE(t.appendable);
        // firstTrack is an index from 0 into t.track, while the descriptors number tracks from 1.
        EXPECT_EQ(t.session[0].firstTrack, 0u);
        EXPECT_EQ(t.session[0].trackCount, 12u);
        EXPECT_EQ(t.session[0].flags, kSessionClosed | kSessionFormatCd);
        for (uint32_t i = 0; i < 12; ++i) {
            EXPECT_EQ(t.track[i].start, i * 20000);
            EXPECT_EQ(t.track[i].length, 20000u);
            EXPECT_EQ(t.track[i].flags, kTrackAudio);
        }
        // Sector 0 lies at absolute frame 150, and that two-second gap is what the first track
        // reports.
        EXPECT_EQ(t.track[0].pregap, 150);
        EXPECT_EQ(t.track[5].pregap, -1);  // audio after audio: measured later
    }
}

TEST(FullToc, CdExtraAndMixedModeGaps) {
    // CD-Extra: two audio tracks, then an XA data session after lead-out, lead-in and pregap.
    FullToc extra;
    extra.session(1, 1, 2, 40000).track(1, 1, 0).track(1, 2, 20000);
    // 11400 is 6750 sectors of lead-out, 4500 of lead-in and 150 of pregap, so the second
    // session's track starts at 51400. Format 0x20 goes into the session's A0 pointer and marks it
    // as XA.
    extra.session(2, 3, 3, 80000, 0x20, 0x14).track(2, 3, 40000 + 11400, true);
    TocTables t;
    ASSERT_EQ(buildFromFullToc(span(extra.bytes()), 80000, t), ko::kOk);
    ASSERT_EQ(t.sessions, 2u);
    // The end has to come from the session's own lead-out. Measured to the next track's start at
    // 51400 the length would be 31400.
    EXPECT_EQ(t.track[1].length, 20000u);  // lead-out pointer minus start, less 150
    EXPECT_EQ(t.track[2].pregap, 150);
    // The track's control value says only that it is data. Mode 2 follows from the session's
    // format 0x20; the mixed disc below uses the same control value with format 0 and gets mode 1.
    EXPECT_EQ(t.track[2].flags, kTrackMode2);
    EXPECT_EQ(t.session[1].flags, kSessionClosed | kSessionFormatXa);
    EXPECT_EQ(t.track[2].length, 80000u - 51400);

    // Mixed mode: data track 1, audio track 2 in one session.
    FullToc mixed;
    mixed.session(1, 1, 2, 60000).track(1, 1, 0, true).track(1, 2, 30000);
    // t still holds the CD-Extra tables here, so these checks also rely on a build replacing the
    // entries of the one before.
    ASSERT_EQ(buildFromFullToc(span(mixed.bytes()), 60000, t), ko::kOk);
    EXPECT_EQ(t.track[0].flags, kTrackMode1);
    // A change between data and audio costs the earlier track its successor's pregap: 30000 - 150
    // = 29850. Audio followed by audio loses nothing, as the plain audio disc shows.
    EXPECT_EQ(t.track[0].length, 30000u - 150);
    EXPECT_EQ(t.track[1].pregap, 150);
    EXPECT_EQ(t.track[1].flags, kTrackAudio);

    // Audio followed by data in the same session loses 225.
    FullToc ad;
    ad.session(1, 1, 2, 60000).track(1, 1, 0).track(1, 2, 30000, true);
    ASSERT_EQ(buildFromFullToc(span(ad.bytes()), 60000, t), ko::kOk);
    // Going from audio to data the gap is three seconds, 3 * 75 = 225 sectors, so the audio track
    // ends at 29775. The same 225 appears as the data track's pregap.
    EXPECT_EQ(t.track[0].length, 30000u - 225);
    EXPECT_EQ(t.track[1].pregap, 225);
}

TEST(FullToc, NextProgramAreaPointer) {
    struct Case {
        // The time fields of the B0 descriptor, where a multisession disc gives the start of the
        // next program area. All zero and all 0xFF mean there is none, and 0xA5 cannot be a number
        // of seconds, so that pointer is ignored too.
        disc_test::Msf time;
        bool appendable;
    } cases[] = {{{30, 0, 0}, true}, {{0, 0, 0}, false}, {{0xFF, 0xFF, 0xFF}, false}, {{30, 0xA5, 0}, false}};
    for (const Case& c : cases) {
        FullToc toc;
        // raw is used because these times must reach the reply unchanged, including values that
        // are no valid time. ADR 5 in 0x50 sets the pointer apart from the ordinary descriptors,
        // which use ADR 1.
        toc.session(1, 1, 1, 30000).track(1, 1, 0, true).raw(1, 0x50, 0xB0, c.time, {79, 59, 74});
        TocTables t;
        ASSERT_EQ(buildFromFullToc(span(toc.bytes()), 30000, t), ko::kOk);
        EXPECT_EQ(t.appendable, c.appendable);
        if (c.appendable) {
            ASSERT_EQ(t.sessions, 2u);
            ASSERT_EQ(t.tracks, 2u);
            // The mask leaves the format bits out, so this proves that the open bit has replaced
            // the closed bit and not merely joined it.
            EXPECT_EQ(t.session[0].flags & (kSessionOpen | kSessionClosed), kSessionOpen);
            // An appendable disc gets one more session than the reply describes, holding a single
            // invisible track. Code that walks the tables must expect this entry, which has no
            // recorded data behind it.
            EXPECT_EQ(t.session[1].firstTrack, 1u);
            EXPECT_EQ(t.session[1].flags, kSessionOpen);
            EXPECT_EQ(t.track[1].flags, kTrackInvisible);
            // The added track does not stretch the one before it, which still ends at its own
            // lead-out.
            EXPECT_EQ(t.track[0].length, 30000u);
        } else {
            EXPECT_EQ(t.sessions, 1u);
        }
    }
    // A pointer in an earlier session marks that session open.
    FullToc two;
    // The pointer now sits in session 1 while session 2 exists. It opens session 1, but the last
    // session has no pointer, so the disc is not appendable and no extra session is added. Track 2
    // starts at 30000 + 11400 = 41400.
    two.session(1, 1, 1, 30000).track(1, 1, 0, true).raw(1, 0x50, 0xB0, {20, 0, 0}, {79, 59, 74});
    two.session(2, 2, 2, 60000, 0, 0x14).track(2, 2, 41400, true);
    TocTables t;
    ASSERT_EQ(buildFromFullToc(span(two.bytes()), 60000, t), ko::kOk);
    EXPECT_EQ(t.session[0].flags & kSessionOpen, kSessionOpen);
    EXPECT_EQ(t.session[1].flags & kSessionClosed, kSessionClosed);
    EXPECT_FALSE(t.appendable);
}

TEST(FullToc, MalformedRepliesAreRefused) {
    std::vector<uint8_t> good = audioCd().bytes();
    TocTables t;
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"header only", {0, 2, 1, 1}});
    // The complete reply has 15 descriptors of 11 bytes after a 4-byte header. Five of them keep
    // the three pointers and tracks 1 and 2, while A1 still promises 12 tracks.
    cases.push_back({"cut mid-way", std::vector<uint8_t>(good.begin(), good.begin() + 4 + 11 * 5)});
    {
        FullToc x;
        // desc takes the point as given, so 100 gets into the reply as a track number. The 150 is
        // an absolute frame, sector 0.
        x.session(1, 1, 1, 30000).desc(1, 0x10, 100, 150);
        cases.push_back({"track beyond 99", x.bytes()});
    }
    {
        FullToc x;
        x.session(1, 1, 1, 30000).track(1, 1, 0);
        auto b = x.bytes();
        // The session number is the first byte of each 11-byte descriptor, hence the start at 4
        // and the step of 11. The header keeps its session numbers.
        for (size_t i = 4; i < b.size(); i += 11) b[i] = 0;
        cases.push_back({"session 0", b});
    }
    {
        FullToc x;
        // A0 and A1 announce tracks 1 to 3, but track 2 has no descriptor.
        x.session(1, 1, 3, 30000).track(1, 1, 0).track(1, 3, 20000);
        cases.push_back({"missing track", x.bytes()});
    }
    {
        FullToc x;
        // With starts of 20000 and 10000, an unsigned subtraction would wrap to a huge length
        // instead of going negative.
        x.session(1, 1, 2, 30000).track(1, 1, 20000).track(1, 2, 10000);
        cases.push_back({"tracks out of order", x.bytes()});
    }
    {
        FullToc x;
        // Session 2 has a track but no A0, A1 or A2, so neither its track range nor its end is
        // known.
        x.session(1, 1, 1, 30000).track(2, 1, 0);
        cases.push_back({"track in a session without pointers", x.bytes()});
    }
    {
        auto b = good;
        b[0] = 0xFF;
        b[1] = 0xFF;  // a data length far beyond the reply: only the bytes given count
        // 40 bytes are the header, three whole descriptors and 3 bytes of a fourth. The three are
        // the session pointers, so no track is left to build from.
        cases.push_back({"data length beyond the reply", std::vector<uint8_t>(b.begin(), b.begin() + 40)});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(buildFromFullToc(span(c.bytes), 240000, t), ko::kInvalidDiscFormat);
    }
}

TEST(TocFormat0, LeadOutOrCutShort) {
    uint32_t leadOut = 0;
    // Two tracks and the lead-out make 4 + 3 * 8 = 28 bytes.
    auto ok = disc_test::toc0({0, 20000}, 40000);
    EXPECT_TRUE(tocLeadOut(span(ok), leadOut));
    EXPECT_EQ(leadOut, 40000u);
    // The drive stopped before the lead-out: the rest of the buffer is still 0xCC.
    std::vector<uint8_t> cut(ok.begin(), ok.begin() + 4 + 8);
    // 0x031A is 794, so the header claims 796 bytes, which fit in the 804-byte buffer. The length
    // alone therefore does not show the cut; the search has to notice that no lead-out descriptor
    // follows the one real track.
    cut[0] = 0x03;
    cut[1] = 0x1A;
    cut.resize(804, 0xCC);
    EXPECT_FALSE(tocLeadOut(span(cut), leadOut));
    // Dropping the last 8 bytes removes exactly the lead-out descriptor, while the header still
    // counts it.
    EXPECT_FALSE(tocLeadOut(span(std::vector<uint8_t>(ok.begin(), ok.end() - 8)), leadOut));
    EXPECT_FALSE(tocLeadOut(Bytes(), leadOut));
}

namespace {
std::vector<uint8_t> trackInfo(uint8_t session, uint8_t b5, uint8_t b6, uint32_t start, uint32_t nwa,
                               uint32_t size, uint32_t lra = 0) {
    std::vector<uint8_t> b(36, 0);
    // The length does not count its own two bytes: 36 - 2 = 34.
    b[1] = 34;
    b[3] = session;
    b[5] = b5;
    b[6] = b6;
    // Addresses and sizes are big-endian 32-bit fields: start at 8, next writable address at 12,
    // track size at 24, last recorded address at 28.
    putBe32(&b[8], start);
    putBe32(&b[12], nwa);
    putBe32(&b[24], size);
    putBe32(&b[28], lra);
    return b;
}
}  // namespace

TEST(TrackInformation, FlagsAndLengths) {
    // In b5, 0x04 means data, 0x20 damage and, for audio, 0x01 pre-emphasis. In b6 the low four
    // bits give the data mode, 0x40 blank and 0x80 reserved. So 0xC1 is reserved and unwritten and
    // keeps its mode, while 0x41 is blank without a reservation and comes back as invisible with
    // no mode flag.
    struct Case {
        const char* what;
        uint32_t type;
        uint8_t b5, b6;
        uint32_t flags;
    } cases[] = {
        {"audio", kCdR, 0x00, 0x00, kTrackAudio},
        {"audio pre-emphasis", kCdR, 0x01, 0x00, kTrackAudio | kTrackPreEmphasis},
        {"mode 1", kCdR, 0x04, 0x01, kTrackMode1},
        {"mode 2 damaged", kCdR, 0x24, 0x02, kTrackMode2 | kTrackDamaged},
        {"dvd", kDvdR, 0x04, 0x01, kTrackMode1},
        {"reserved unwritten", kCdR, 0x04, 0xC1, kTrackReservedUnwritten | kTrackMode1},
        {"invisible", kCdR, 0x04, 0x41, kTrackInvisible},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TrackInfoFacts f;
        auto b = trackInfo(1, c.b5, c.b6, 100, 0, 5000);
        ASSERT_TRUE(parseTrackInformation(span(b), c.type, f));
        EXPECT_EQ(f.flags, c.flags);
    }
    TrackInfoFacts f;
    // 20 bytes end before the size field at offset 24, so the reply is refused even though its
    // header claims 34.
    EXPECT_FALSE(parseTrackInformation(Bytes(trackInfo(1, 0, 0, 0, 0, 0).data(), 20), kCdR, f));

    // Size 4000 and last recorded address 1999 differ on purpose, so each result below shows which
    // field it came from.
    auto b = trackInfo(1, 0x04, 0x01, 0, 0, 4000, 1999);
    ASSERT_TRUE(parseTrackInformation(span(b), kDvdR, f));
    EXPECT_EQ(trackInfoLength(f, kDvdR, 0, kUnknown), 2000u);  // last recorded + 1
    // With 1 as the third argument the last recorded address is passed over and the full track
    // size counts.
    EXPECT_EQ(trackInfoLength(f, kDvdR, 1, kUnknown), 4000u);
    EXPECT_EQ(trackInfoLength(f, kDvdPlusRw, 0, 1234u), 1234u);   // ISO volume size
    // 4000 is already 250 * 16, so rounding changes nothing here and the extra 16 alone gives
    // 4016. A known volume size, as in the line above, takes precedence over this estimate.
    EXPECT_EQ(trackInfoLength(f, kDvdPlusRw, 0, kUnknown), 4016u);  // rounded up to 16, plus 16
}

TEST(TrackInformation, SessionsFollowTheSessionNumber) {
    DiscInfo d;
    // The builder appends to d, so both counts have to start at 0.
    d.sessions = d.tracks = 0;
    TrackInfoBuilder builder;
    // A failing ASSERT inside the lambda leaves the lambda, not the test. The asserted counts
    // after the calls stop the test in that case.
    auto add = [&](uint8_t session, uint8_t b6) {
        TrackInfoFacts f;
        auto b = trackInfo(session, 0x04, b6, 0, 0, 1000);
        ASSERT_TRUE(parseTrackInformation(span(b), kCdR, f));
        ASSERT_EQ(builder.add(d, f, 1000, kCdR), ko::kOk);
    };
    add(1, 0x01);
    add(1, 0x01);
    add(2, 0x01);
    add(3, 0x41);  // invisible
    ASSERT_EQ(d.sessions, 3u);
    ASSERT_EQ(d.tracks, 4u);
    EXPECT_EQ(d.sessionTable[0].trackCount, 2u);
    // Track information does not make a session closed: each one is open here, including those
    // with a later session behind them.
    EXPECT_EQ(d.sessionTable[0].flags, kSessionOpen | kSessionFormatCd);
    EXPECT_EQ(d.sessionTable[1].flags, kSessionOpen | kSessionFormatCd);
    EXPECT_EQ(d.sessionTable[2].flags, kSessionOpen | kSessionFormatCd);
    // Sessions 1 and 2 hold 2 + 1 tracks, so the third begins at index 3. Its invisible track
    // counts like the others.
    EXPECT_EQ(d.sessionTable[2].firstTrack, 3u);
    EXPECT_EQ(d.trackTable[1].pregap, 150);
    // A 100th track does not fit.
    d.tracks = kMaxTracks;
    TrackInfoFacts f;
    EXPECT_EQ(builder.add(d, f, 1, kCdR), ko::kInvalidDiscFormat);
}

TEST(SessionWriteModes, SessionAtOnceOrTrackAtOnceByRunOut) {
    // One data track: track information says 29850, the table of contents 29852 (TAO run-out).
    auto disc = [](uint32_t infoLength) {
        DiscInfo d;
        d.type = kCdR;
        d.writable = 0;
        d.lastSessionIncomplete = 0;
        d.sessions = 1;
        d.tracks = 1;
        d.sessionTable[0] = {0, 1, kSessionClosed | kSessionFormatCd};
        TrackEntry& t = d.trackTable[0];
        t.start = 0;
        t.length = infoLength;
        t.flags = kTrackMode1;
        t.tocLength = 29852;
        return d;
    };
    std::vector<uint32_t> probed;
    // Stands in for reading the disc: true means the sector can be read, so the two run-out
    // sectors 29850 and 29851 fail. It records each address in probed, which the test clears
    // before the next disc it examines.
    auto unreadableTail = [&](uint32_t lba, uint32_t blocking) {
        EXPECT_EQ(blocking, kTrackMode1);
        probed.push_back(lba);
        return lba < 29850;
    };
    DiscInfo tao = disc(29850);
    applySessionWriteModes(tao, true, unreadableTail);
    EXPECT_EQ(tao.sessionTable[0].flags & 0x3, kSessionTao);
    // Probing starts at 29832, well inside the readable part, and a failure further on marks the
    // track as written track at once. The length then becomes the table's 29852.
    EXPECT_EQ(probed.front(), 29852u - 20);  // n = 20 when the lengths differ by exactly 2
    EXPECT_EQ(tao.trackTable[0].length, 29852u);

    DiscInfo sao = disc(29852);
    probed.clear();
    applySessionWriteModes(sao, true, unreadableTail);
    EXPECT_EQ(sao.sessionTable[0].flags & 0x3, kSessionSao);
    // Equal lengths settle the mode without touching the disc.
    EXPECT_TRUE(probed.empty());

    // 29852 - 29000 = 852 is not exactly 2, so the longer probe of 170 sectors is used. All of
    // them can be read, which means no run-out and so session at once.
    DiscInfo readable = disc(29000);
    probed.clear();
    applySessionWriteModes(readable, true, [&](uint32_t lba, uint32_t) {
        probed.push_back(lba);
        return true;
    });
    EXPECT_EQ(readable.sessionTable[0].flags & 0x3, kSessionSao);
    EXPECT_EQ(probed.size(), 170u);

    DiscInfo open = disc(29850);
    // An incomplete last session adds its mark without disturbing the other bits, which is why the
    // whole flags value is compared here and not just the mode.
    open.lastSessionIncomplete = 1;
    applySessionWriteModes(open, true, unreadableTail);
    EXPECT_EQ(open.sessionTable[0].flags, kSessionClosed | kSessionFormatCd | kSessionTao | kSessionIncompleteMark);
}

TEST(SessionWriteModes, DvdByType) {
    // A single closed track counts as written at once on DVD-ROM, DVD-R and DVD-RW. A second
    // session, a second track or a disc that is still writable makes it incremental. DVD+R is
    // incremental even with one track, and DVD-RAM is at once even while writable.
    struct Case {
        uint32_t type;
        uint32_t writable, sessions, tracksInFirst;
        uint32_t mode;
    } cases[] = {
        {kDvdRom, 0, 1, 1, kSessionDvdAtOnce},  {kDvdRom, 0, 2, 1, kSessionDvdIncremental},
        {kDvdR, 0, 1, 1, kSessionDvdAtOnce},    {kDvdR, 0, 1, 2, kSessionDvdIncremental},
        {kDvdR, 1, 1, 1, kSessionDvdIncremental}, {kDvdRw, 1, 1, 1, kSessionDvdIncremental},
        {kDvdRw, 0, 1, 1, kSessionDvdAtOnce},   {kDvdPlusR, 0, 1, 1, kSessionDvdIncremental},
        {kDvdRam, 1, 1, 1, kSessionDvdAtOnce},
    };
    for (const Case& c : cases) {
        DiscInfo d;
        d.type = c.type;
        d.writable = c.writable;
        d.sessions = c.sessions;
        d.tracks = c.sessions * c.tracksInFirst;
        // Each session gets tracksInFirst tracks, not just the first, so session s starts at index
        // s * tracksInFirst.
        for (uint32_t s = 0; s < c.sessions; ++s) d.sessionTable[s] = {s * c.tracksInFirst, c.tracksInFirst, kSessionClosed};
        applySessionWriteModes(d, false, nullptr);
        // The DVD modes are compared under 0x30, the CD modes in the other tests under 0x3.
        EXPECT_EQ(d.sessionTable[0].flags & 0x30, c.mode) << discTypeName(c.type);
    }
}

TEST(Merge, TableOfContentsFillsWhatTrackInformationLacks) {
    DiscInfo d;
    d.type = kCdRom;
    d.sessions = d.tracks = 0;
    TrackInfoBuilder builder;
    for (int i = 0; i < 2; ++i) {  // a 12-track single session asks only tracks 1 and 2
        TrackInfoFacts f;
        auto b = trackInfo(1, 0x00, 0x00, uint32_t(i) * 20000, 0, 20000);
        ASSERT_TRUE(parseTrackInformation(span(b), kCdRom, f));
        ASSERT_EQ(builder.add(d, f, 20000, kCdRom), ko::kOk);
    }
    TocTables t;
    ASSERT_EQ(buildFromFullToc(span(audioCd().bytes()), 240000, t), ko::kOk);
    // The track information has to be in d before the merge: the table adds tracks 3 to 12 and
    // supplies tocLength.
    mergeTocTables(d, t);
    EXPECT_EQ(d.tracks, 12u);
    EXPECT_EQ(d.sessions, 1u);
    EXPECT_EQ(d.writable, 0u);
    EXPECT_EQ(d.trackTable[11].start, 220000u);
    // The merge keeps the two sources apart. A track that was not asked about has no length yet,
    // just the table's value in tocLength.
    EXPECT_EQ(d.trackTable[11].length, kUnknown);
    EXPECT_EQ(d.trackTable[11].tocLength, 20000u);
    EXPECT_EQ(d.trackTable[0].pregap, 150);
    EXPECT_EQ(d.trackTable[1].pregap, kPregapUnknown);  // audio: measured when asked
    EXPECT_EQ(d.trackTable[3].pregap, kPregapUnknown);
    d.lastSessionIncomplete = 0;
    // No probe is given. Tracks 1 and 2 have the same length in both sources, and the others take
    // theirs from tocLength, which turns the last one from unknown into 20000.
    applySessionWriteModes(d, true, nullptr);
    EXPECT_EQ(d.trackTable[11].length, 20000u);
    EXPECT_EQ(d.sessionTable[0].flags & 0x3, kSessionSao);
}

TEST(SubChannel, IsrcAndUpc) {
    std::vector<uint8_t> isrc(24, 0);
    // Byte 3 is the length of the sub-channel data after the 4-byte header, and the top bit of
    // byte 8 says the code is valid. The text starts at byte 9.
    isrc[3] = 20;
    isrc[8] = 0x80;
    std::memcpy(&isrc[9], "USRC17607839", 12);
    // Room for the longer of the two texts, 13 catalogue digits, and the terminating zero.
    char out[14];
    isrcFromSubChannel(span(isrc), out);
    EXPECT_STREQ(out, "USRC17607839");
    isrc[8] = 0;  // TCVAL clear
    // out still holds the code from the call before, so this shows that a refused reply clears the
    // text.
    isrcFromSubChannel(span(isrc), out);
    EXPECT_STREQ(out, "");
    isrc[8] = 0x80;
    // Byte 12 is the fourth character, the C of USRC. One bad character discards the whole code,
    // not just that position.
    isrc[12] = 0x1E;  // not an ISRC character
    isrcFromSubChannel(span(isrc), out);
    EXPECT_STREQ(out, "");
    isrcFromSubChannel(Bytes(isrc.data(), 12), out);
    EXPECT_STREQ(out, "");

    std::vector<uint8_t> mcn(24, 0);
    mcn[3] = 20;
    mcn[8] = 0x80;
    std::memcpy(&mcn[9], "0724384960650", 13);
    upcFromSubChannel(span(mcn), out);
    EXPECT_STREQ(out, "0724384960650");
    // The valid bit and the digits are still in place, so the zero length alone makes the reply
    // empty.
    mcn[3] = 0;  // no sub-channel data
    upcFromSubChannel(span(mcn), out);
    EXPECT_STREQ(out, "");
}

TEST(Speeds, RoundingRules) {
    // expected is in tenths: 240 is 24x for CD and 24 is 2.4x for DVD. The hundredths in the notes
    // are multiples of the CD rate of 176.4 kB/s for DVD too, where 785 of them make 1x, so 1884 /
    // 785 gives 2.4.
    struct Case {
        uint32_t kbps;
        bool dvd, write;
        int32_t expected;
    } cases[] = {
        {176, false, false, 10},    // 99.77 -> 99 hundredths -> 100 -> 1.0x
        {7056, false, false, 400},  // 40x
        {8467, false, false, 480},  // 4799 -> 4800 -> 48.0x
        {4234, false, true, 240},   // 2400 -> 24x
        {1385, true, false, 10},    // 785 -> 10 (1.0x DVD)
        {3324, true, true, 24},     // 1884 hundredths -> 24: 2.2x to 2.6x become 2.4x
        {5540, true, true, 40},     // 3140 -> 40
        {11080, true, true, 80},
        {22160, true, true, 160},
    };
    for (const Case& c : cases)
        EXPECT_EQ(speedFromKbps(c.kbps, c.dvd, c.write), c.expected) << c.kbps << (c.dvd ? " DVD" : " CD");
}

TEST(DiscInformation, LeadInLength) {
    std::vector<uint8_t> b(34, 0);
    b[2] = 0x00;
    b[5] = 1;
    b[6] = 1;
    // The lead-in start is held as plain binary minute, second and frame, one byte each: 97, 26
    // and 66 are 0x61, 0x1A and 0x42.
    b[17] = 97;
    b[18] = 26;
    b[19] = 66;
    DiscInfoReply r;
    ASSERT_TRUE(parseDiscInformation(span(b), r));
    EXPECT_EQ(r.leadInStart, 0x00611A42u);
    // The lead-in runs up to the wrap at 100 minutes, 450000 frames. 97:26:66 is frame 438516,
    // which leaves 11484.
    EXPECT_EQ(leadInLengthFrom(r.leadInStart), 450000u - (97 * 4500 + 26 * 75 + 66));
    EXPECT_EQ(leadInLengthFrom(0x00FF7F7F), kUnknown);
    // 10 bytes end before the lead-in fields at 17 to 19.
    EXPECT_FALSE(parseDiscInformation(Bytes(b.data(), 10), r));
}

TEST(DiscInfoRecord, ForgetSetsEverythingUnknown) {
    DiscInfo d;
    d.type = kCdR;
    // A value unlike the unknown mark, so the check after forget proves that the track entries are
    // reset too.
    d.trackTable[3].pregap = -150;
    d.forget();
    EXPECT_FALSE(d.typeKnown());
    EXPECT_EQ(d.trackTable[1].pregap, kPregapUnknown);  // audio: measured when asked
    EXPECT_EQ(d.trackTable[3].pregap, kPregapUnknown);
    EXPECT_EQ(d.complete, kUnknown);
    EXPECT_STREQ(discTypeName(kDvdPlusRDl), "DVD+R DL");
    EXPECT_STREQ(discTypeName(kUnknown), "");
}

TEST(PhysicalFormat, TypesLayersAndTheDataArea) {
    auto reply = [](uint8_t book, uint8_t layers, uint32_t start, uint32_t end, uint32_t endL0) {
        // 2052 bytes are a 4-byte header and 2048 bytes of format data. The book type is the high
        // half of byte 4, and bits 5 and 6 of byte 6 hold the number of layers less one.
        std::vector<uint8_t> b(2052, 0);
        b[4] = uint8_t(book << 4 | 1);
        b[6] = uint8_t(layers << 5 | 1);
        putBe32(&b[8], start);
        putBe32(&b[12], end);
        putBe32(&b[16], endL0);
        return b;
    };
    PhysicalFormat p;
    uint32_t start = 0, length = 0;
    // A pressed two-layer disc (parallel track path).
    ASSERT_TRUE(parsePhysicalFormat(span(reply(0, 1, 0x30000, 0x30000 + 3999999, 0x30000 + 1999999)), p));
    EXPECT_EQ(dvdTypeOfBook(p.bookType), kDvdRom);
    // The end addresses are inclusive: 1999999 sectors past the start means 2000000 on layer 0,
    // and likewise 4000000 in all. The DVD data area begins at 0x30000, which is reported as
    // sector 0.
    EXPECT_EQ(layer0LengthOf(p), 2000000u);
    ASSERT_TRUE(dataAreaTrack(p, start, length));
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(length, 4000000u);
    // One layer: no layer 0 length, whatever the field holds.
    ASSERT_TRUE(parsePhysicalFormat(span(reply(0, 0, 0x30000, 0x30000 + 999, 0x30000 + 999)), p));
    EXPECT_EQ(layer0LengthOf(p), kUnknown);
    // A drive that counts the data area from 0.
    ASSERT_TRUE(parsePhysicalFormat(span(reply(0, 0, 0, 1233, 1233)), p));
    ASSERT_TRUE(dataAreaTrack(p, start, length));
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(length, 1234u);
    // An end before the start is no data area; a short reply is refused.
    ASSERT_TRUE(parsePhysicalFormat(span(reply(0, 0, 0x30010, 0x30000, 0)), p));
    // Parsing accepts the reply, and the order of the two addresses is checked in dataAreaTrack.
    // Callers must test both results.
    EXPECT_FALSE(dataAreaTrack(p, start, length));
    // 16 bytes stop just before the layer 0 end address.
    EXPECT_FALSE(parsePhysicalFormat(Bytes(reply(0, 0, 0, 0, 0).data(), 16), p));
    // Books 8 and 10 both give kDvdPlusR, and 14 gives kDvdRom, as book 0 does above.
    struct {
        uint8_t book;
        uint32_t type;
    } books[] = {{1, kDvdRam}, {2, kDvdR}, {3, kDvdRw}, {8, kDvdPlusR}, {9, kDvdPlusRw}, {10, kDvdPlusR}, {14, kDvdRom}};
    for (auto b : books) EXPECT_EQ(dvdTypeOfBook(b.book), b.type) << int(b.book);
}
