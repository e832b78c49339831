// Media in the drive: ISO images, media descriptions, reading in every form,
// sub-channel, CD-Text, play, faults, persistence and export.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include <sys/stat.h>

#include "cd_codec.h"
#include "medium.h"
#include "rig.h"

namespace kowdm::test {
namespace {

// A file that can't be opened yields an empty vector rather than an error, so a test has to check
// the size before trusting a comparison.
std::vector<uint8_t> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A small ISO 9660 image made by the tool users trust.
std::string makeIso(const std::string& dir) {
    std::filesystem::create_directories(dir + "/src/sub");
    std::ofstream(dir + "/src/hello.txt") << "hello from the virtual recorder\n";
    // This stream has a name and would live until the function returns. It is closed by hand
    // before the image tool runs, or the tool could read a file whose last bytes are still in the
    // buffer. The short text file above needs no such step, because its temporary stream closes at
    // the end of the statement.
    std::ofstream big(dir + "/src/sub/big.bin", std::ios::binary);
    for (int i = 0; i < 300000; ++i) big.put(static_cast<char>(i * 31));
    big.close();
    std::string iso = dir + "/data.iso";
    shell("genisoimage -quiet -J -R -V TESTDISC -o " + iso + " " + dir + "/src");
    return iso;
}

// The stream is a temporary, so the file is flushed and closed before the path goes back to the
// caller, who can insert it at once.
std::string writeJson(const std::string& dir, const std::string& name, const nlohmann::json& j) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << j.dump();
    return path;
}

TEST(DataDisc, IsoReadsBackAsACdRomInEveryForm) {
    Rig rig;
    const std::string iso = makeIso(rig.dir());
    auto bytes = slurp(iso);
    // Guards the rest of the test: if the image tool is missing or fails, slurp returns nothing
    // and the later comparisons would read past an empty buffer. The payload alone is 300000
    // bytes, so a real image must be larger.
    ASSERT_GT(bytes.size(), 300000u);
    const uint32_t sectors = static_cast<uint32_t>(bytes.size() / 2048);
    rig.insert(iso);

    // READ CAPACITY answers with the address of the last block, not the number of blocks, hence
    // the minus one below.
    auto cap = rig.in({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
    ASSERT_TRUE(cap.good());
    EXPECT_EQ(cap.be32(0), sectors - 1);
    EXPECT_EQ(cap.be32(4), 2048u);

    // An ISO 9660 image keeps its volume descriptors from sector 16 on, after a system area that
    // is mostly zeros. Reading there compares real content, so a drive that returned blank sectors
    // would fail.
    auto rd = rig.in({0x28, 0, 0, 0, 0, 16, 0, 0, 4, 0}, 4 * 2048);
    ASSERT_TRUE(rd.good());
    EXPECT_EQ(std::memcmp(rd.data.data(), bytes.data() + 16 * 2048, 4 * 2048), 0);
    // READ(12) carries its length in bytes 6 to 9, where READ(10) uses bytes 7 and 8. The same
    // image must come back through both layouts.
    auto rd12 = rig.in({0xA8, 0, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0}, 20 * 2048);
    EXPECT_EQ(std::memcmp(rd12.data.data(), bytes.data(), 20 * 2048), 0);
    // The address bytes 0, 0x10, 0, 0 make LBA 1048576, far beyond this small image, so the answer
    // is "address out of range" and no data.
    EXPECT_SENSE(rig.in({0x28, 0, 0, 0x10, 0, 0, 0, 0, 1, 0}, 2048), 5, 0x21, 0x00);

    // Whole sectors: sync, header in BCD, user data, EDC; the user-data-only form.
    auto raw = rig.in({0xBE, 0, 0, 0, 0, 16, 0, 0, 1, 0xF8, 0x00, 0}, 2352);
    ASSERT_TRUE(raw.good());
    ASSERT_EQ(raw.data.size(), 2352u);
    EXPECT_EQ(raw.data[1], 0xFF);
    // Header addresses count from 150 frames before LBA 0. LBA 16 is therefore frame 166, which is
    // 2 seconds and 16 frames, stored in BCD as 0x02 and 0x16.
    EXPECT_EQ(raw.data[13], 0x02);
    EXPECT_EQ(raw.data[14], 0x16);
    EXPECT_EQ(raw.data[15], 0x01);
    EXPECT_EQ(std::memcmp(raw.data.data() + 16, bytes.data() + 16 * 2048, 2048), 0);
    // The checksum covers 12 bytes of sync, 4 of header and 2048 of user data, 2064 in all, and is
    // stored right behind them with its low byte first. The cast on the top byte below keeps the
    // shift by 24 out of the sign bit of an int.
    uint32_t edc = cd::edc({raw.data.data(), 2064});
    EXPECT_EQ(raw.data[2064] | raw.data[2065] << 8 | raw.data[2066] << 16 | uint32_t(raw.data[2067]) << 24, edc);
    // Sub-channel selection 2 appends 16 bytes of formatted Q to each 2352-byte sector, so the
    // first Q starts at offset 2352 and the second sector at 2368.
    auto pq = rig.in({0xBE, 0, 0, 0, 0, 16, 0, 0, 2, 0xF8, 0x02, 0}, 2 * 2368);
    ASSERT_EQ(pq.data.size(), 2u * 2368);
    EXPECT_EQ(pq.data[2352] & 0x0F, 1);           // ADR 1
    EXPECT_EQ(pq.data[2352] >> 4, 4);             // data track
    EXPECT_EQ(pq.data[2352 + 1], 0x01);           // track 1
    EXPECT_EQ(pq.data[2352 + 9], 0x16);           // absolute frame 16
    // Here just the user data is asked for, with the raw P to W sub-channel behind it. In the raw
    // form the Q bits are spread over 96 bytes, one bit in each, so they must be gathered before
    // the CRC can be checked.
    auto pw = rig.in({0xBE, 0, 0, 0, 0, 16, 0, 0, 1, 0x10, 0x01, 0}, 2048 + 96);
    ASSERT_EQ(pw.data.size(), 2048u + 96);
    cd::QFrame q = cd::unpackQ(std::span<const uint8_t, 96>(pw.data.data() + 2048, 96));
    EXPECT_TRUE(q.crcOk());

    auto toc = rig.in({0x43, 0, 0, 0, 0, 0, 0, 0x03, 0x24, 0}, 804);
    ASSERT_TRUE(toc.good());
    // The length field doesn't count its own two bytes. It covers the first and last track numbers
    // (2) and two descriptors of 8 bytes: track 1 and the lead-out, which is listed as track 0xAA.
    EXPECT_EQ(toc.be16(0), 2u + 16);
    EXPECT_EQ(toc.data[5], 0x14);
    EXPECT_EQ(toc.data[4 + 8 + 2], 0xAA);
    EXPECT_EQ(toc.be32(4 + 8 + 4), sectors);
    auto di = rig.in({0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0}, 34);
    EXPECT_EQ(di.data[2] & 0x03, 2);  // complete
    // Address type 1 makes the number in bytes 2 to 5 a track number. Bytes 8 and 24 of the reply
    // hold the start and the size of the track, which here spans the whole image.
    auto ti = rig.in({0x52, 0x01, 0, 0, 0, 1, 0, 0, 36, 0}, 36);
    EXPECT_EQ(ti.be32(8), 0u);
    EXPECT_EQ(ti.be32(24), sectors);
    EXPECT_EQ(ti.data[6] & 0x0F, 1);
    // Track 0xFF asks for the track still open for writing. A finished disc has none, so the field
    // is refused.
    EXPECT_SENSE(rig.in({0x52, 0x01, 0, 0, 0, 0xFF, 0, 0, 36, 0}, 36), 5, 0x24, 0x00);

    // Export gives the image back, and the tools accept it.
    auto ex = rig.control({{"op", "export"}, {"path", rig.dir() + "/out.iso"}});
    ASSERT_TRUE(ex["ok"].get<bool>()) << ex.dump();
    EXPECT_EQ(slurp(rig.dir() + "/out.iso"), bytes);
    EXPECT_NE(shell("isoinfo -d -i " + rig.dir() + "/out.iso").find("TESTDISC"), std::string::npos);
}

TEST(DataDisc, LargeImageBecomesADvdAndSurvivesARestart) {
    Rig rig;
    // A sparse 800 MB image: too large for a CD.
    const std::string iso = rig.dir() + "/big.iso";
    {
        std::ofstream f(iso, std::ios::binary);
        // Seeking past the end and writing one byte sets the length to 400000 sectors, or
        // 819200000 bytes, without filling the space between. The block then closes the stream, so
        // the file is complete before it is inserted.
        f.seekp(400000LL * 2048 - 1);
        f.put(0);
        f.seekp(5 * 2048);
        f << "marker";
    }
    rig.insert(iso);
    // Bytes 6 and 7 of the feature header hold the current profile, and 0x10 is DVD-ROM. This is
    // where the choice of a DVD over a CD shows.
    auto cfg = rig.in({0x46, 0x01, 0, 0, 0, 0, 0, 0x08, 0, 0}, 2048);
    EXPECT_EQ(cfg.be16(6), 0x10u);
    auto pf = rig.in({0xAD, 0, 0, 0, 0, 0, 0, 0x00, 0x08, 0x04, 0, 0}, 2052);
    ASSERT_TRUE(pf.good());
    EXPECT_EQ(pf.data[4] >> 4, 0);  // DVD-ROM book
    // On a DVD, logical block 0 lies at physical sector 0x30000, so the last sector is that plus
    // the block count less one.
    EXPECT_EQ(pf.be32(8), 0x30000u);
    EXPECT_EQ(pf.be32(12), 0x30000u + 400000 - 1);
    // READ CD needs CD sectors. On a DVD it is answered as an incompatible medium, not as an
    // unknown command.
    EXPECT_SENSE(rig.in({0xBE, 0, 0, 0, 0, 0, 0, 0, 1, 0x10, 0, 0}, 2352), 5, 0x30, 0x02);
    rig.reopen();
    EXPECT_TRUE(rig.none({0, 0, 0, 0, 0, 0}).good());
    // Block 5 holds the marker written at byte 5 * 2048, so this shows that the content survived
    // the restart and not just the fact that a disc is loaded.
    auto rd = rig.in({0x28, 0, 0, 0, 0, 5, 0, 0, 1, 0}, 2048);
    ASSERT_TRUE(rd.good());
    EXPECT_EQ(std::string(rd.data.begin(), rd.data.begin() + 6), "marker");
    // Sparse: the state folder holds what was written, not 800 MB.
    struct stat st {};
    ASSERT_EQ(stat(rig.stateFile().c_str(), &st), 0);
    // st_blocks counts space really allocated, in units of 512 bytes. st_size would also count the
    // holes and say nothing about sparseness.
    EXPECT_LT(st.st_blocks * 512, 64LL << 20);
}

// Shared by three tests, which rely on its numbers: two audio tracks in the first session and one
// mode 2 track in the second. The first entry in each text list belongs to the album and the rest
// to tracks 1 and 2. Changing a length or pregap here moves the addresses those tests expect.
nlohmann::json cdExtra() {
    return {{"type", "cd-rom"},
            {"mcn", "0123456789012"},
            {"cdText",
             {{{"language", 9},
               {"title", {"Album", "First", "Second"}},
               {"performer", {"Band", "Band", "Guest"}}}}},
            {"sessions",
             {{{"tracks",
                {{{"mode", "audio"}, {"length", 1000}, {"isrc", "USABC0400001"}},
                 {{"mode", "audio"}, {"length", 800}, {"pregap", 75}}}}},
              {{"format", 32}, {"tracks", {{{"mode", "mode2"}, {"length", 500}}}}}}}};
}

TEST(AudioDisc, TocSubChannelCdTextAndCatalogueAsWritten) {
    Rig rig;
    rig.insert(writeJson(rig.dir(), "extra.json", cdExtra()));
    // Track 2 at 1000 + 75, lead-out of session 1 at 1875; session 2 after 6750 + 4500 + 150.
    auto toc = rig.in({0x43, 0, 0, 0, 0, 0, 0, 0x03, 0x24, 0}, 804);
    ASSERT_TRUE(toc.good());
    EXPECT_EQ(toc.data[2], 1);
    EXPECT_EQ(toc.data[3], 3);
    EXPECT_EQ(toc.be32(4 + 8 + 4), 1075u);
    // The gap between sessions is 6750 sectors of lead-out, 4500 of lead-in and 150 of pregap,
    // which puts the second session at LBA 13275.
    const uint32_t s2 = 1875 + 6750 + 4500 + 150;
    EXPECT_EQ(toc.be32(4 + 16 + 4), s2);
    EXPECT_EQ(toc.data[4 + 16 + 1], 0x14);
    EXPECT_EQ(toc.be32(4 + 24 + 4), s2 + 500);  // lead-out of the last session

    // Format 1 tells where the last session begins: its number in byte 3, its first track in byte
    // 6 and the start address of that track from byte 8.
    auto sess = rig.in({0x43, 0, 1, 0, 0, 0, 0, 0, 12, 0}, 12);
    EXPECT_EQ(sess.data[3], 2);
    EXPECT_EQ(sess.data[6], 3);
    EXPECT_EQ(sess.be32(8), s2);

    auto full = rig.in({0x43, 0, 2, 0, 0, 0, 0, 0x10, 0, 0}, 4096);
    ASSERT_TRUE(full.good());
    // A full TOC is a 4-byte header and entries of 11 bytes. The length counts two header bytes as
    // well, which come off before dividing.
    const size_t n = (full.be16(0) - 2) / 11;
    int sawB0 = 0;
    bool sawA0s2 = false;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* d = full.data.data() + 4 + i * 11;
        // Keeps the session of the last B0 entry met. Ending on 1 therefore also shows that no B0
        // entry for session 2 came after it.
        if (d[3] == 0xB0) sawB0 = d[0];
        // In an A0 entry the fields that normally hold a time carry other values: the first track
        // of the session in byte 8 and the disc type in byte 9.
        if (d[0] == 2 && d[3] == 0xA0) {
            sawA0s2 = true;
            EXPECT_EQ(d[8], 3);
            EXPECT_EQ(d[9], 0x20);  // CD-ROM XA
        }
        if (d[0] == 1 && d[3] == 0xA2) {
            // The lead-out reads 00:27:00, or 2025 frames, and taking off the 150-frame offset
            // gives LBA 1875.
            EXPECT_EQ(cd::msfToLba(d[8], d[9], d[10]), 1875);
        }
    }
    EXPECT_TRUE(sawA0s2);
    EXPECT_EQ(sawB0, 1);  // session 1 points to the next; the last one is final

    // Q of the sector before track 2 is its pregap; the track starts in index 1.
    auto q0 = rig.in({0xBE, 0, 0, 0, 0x04, 0x32, 0, 0, 1, 0x10, 0x02, 0}, 2368);  // LBA 1074
    ASSERT_TRUE(q0.good());
    // The pregap already belongs to the track that follows it, so Q names track 2 here while the
    // index is still 0.
    EXPECT_EQ(q0.data[2352 + 1], 0x02);
    EXPECT_EQ(q0.data[2352 + 2], 0x00);
    auto q1 = rig.in({0xBE, 0, 0, 0, 0x04, 0x33, 0, 0, 1, 0x10, 0x02, 0}, 2368);  // LBA 1075
    EXPECT_EQ(q1.data[2352 + 2], 0x01);
    EXPECT_EQ(q1.data[2352 + 3], 0x00);

    // Bit 7 of byte 8 says whether a code is present, and the 13 digits follow from byte 9. The
    // ISRC replies below use the same layout with 12 characters, for the track named in byte 6 of
    // the command.
    auto mcn = rig.in({0x42, 0, 0x40, 0x02, 0, 0, 0, 0, 24, 0}, 24);
    ASSERT_TRUE(mcn.good());
    EXPECT_EQ(mcn.data[8] & 0x80, 0x80);
    EXPECT_EQ(std::string(mcn.data.begin() + 9, mcn.data.begin() + 22), "0123456789012");
    auto isrc = rig.in({0x42, 0, 0x40, 0x03, 0, 0, 1, 0, 24, 0}, 24);
    EXPECT_EQ(isrc.data[8] & 0x80, 0x80);
    EXPECT_EQ(std::string(isrc.data.begin() + 9, isrc.data.begin() + 21), "USABC0400001");
    // Track 2 was described without an ISRC. The command still succeeds and the valid bit stays
    // clear, which is how a host tells a lacking code from an error.
    auto noIsrc = rig.in({0x42, 0, 0x40, 0x03, 0, 0, 2, 0, 24, 0}, 24);
    EXPECT_EQ(noIsrc.data[8], 0);

    auto text = rig.in({0x43, 0, 5, 0, 0, 0, 0, 0x90, 0, 0}, 0x9000);
    ASSERT_TRUE(text.good());
    // As in the other TOC forms, the length includes two reserved bytes. What remains must be
    // whole packs of 18 bytes: 4 of header, 12 of text and 2 of CRC.
    const size_t packBytes = text.be16(0) - 2;
    ASSERT_EQ(packBytes % 18, 0u);
    ASSERT_GT(packBytes, 0u);
    for (size_t at = 4; at < 4 + packBytes; at += 18)
        EXPECT_TRUE(cdTextPackOk(std::span<const uint8_t, 18>(text.data.data() + at, 18)));
    auto blocks = parseCdTextPacks({text.data.data() + 4, packBytes});
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].language, 9);
    EXPECT_EQ(blocks[0].fields[0], (std::vector<std::string>{"Album", "First", "Second"}));
    EXPECT_EQ(blocks[0].fields[1], (std::vector<std::string>{"Band", "Band", "Guest"}));

    // Mode refusals: an audio sector is not a 2048-byte block, and reading past the disc.
    EXPECT_SENSE(rig.in({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 2048), 5, 0x64, 0x00);
    // Bits 2 to 4 of byte 1 name the expected sector type. 0x08 asks for mode 1, which an audio
    // track can't satisfy, while the 0 used in the other reads accepts whatever is there.
    EXPECT_SENSE(rig.in({0xBE, 0x08, 0, 0, 0, 0, 0, 0, 1, 0x10, 0, 0}, 2352), 5, 0x64, 0x00);
    EXPECT_SENSE(rig.in({0xBE, 0, 0, 0x10, 0, 0, 0, 0, 1, 0x10, 0, 0}, 2352), 5, 0x21, 0x00);
}

TEST(AudioDisc, PlayPositionMovesAndStops) {
    Rig rig;
    rig.insert(writeJson(rig.dir(), "extra.json", cdExtra()));
    // At 75 sectors a second this plays for about ten seconds, so the pause below can't outlast
    // it. It ends at LBA 868, inside track 1, so the track number stays fixed while the address
    // moves.
    ASSERT_TRUE(rig.none({0x45, 0, 0, 0, 0, 100, 0, 0x03, 0x00, 0}).good());  // 768 sectors from 100
    auto first = rig.in({0x42, 0, 0x40, 0x01, 0, 0, 0, 0, 16, 0}, 16);
    EXPECT_EQ(first.data[1], 0x11);
    // 200 ms is about 15 sectors of playing time, enough for the position to differ between the
    // two replies.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto later = rig.in({0x42, 0, 0x40, 0x01, 0, 0, 0, 0, 16, 0}, 16);
    EXPECT_GT(later.be32(8), first.be32(8));
    EXPECT_EQ(later.data[6], 1);
    ASSERT_TRUE(rig.none({0x4E, 0, 0, 0, 0, 0, 0, 0, 0, 0}).good());
    auto stopped = rig.in({0x42, 0, 0x40, 0x01, 0, 0, 0, 0, 16, 0}, 16);
    // Status 0x11 means playing and 0x15 means nothing to report, so a stop leaves no trace of a
    // paused or completed play.
    EXPECT_EQ(stopped.data[1], 0x15);
    // Playing a data track is refused.
    EXPECT_SENSE(rig.none({0x45, 0, 0, 0, 0x33, 0xDB, 0, 0, 10, 0}), 5, 0x64, 0x00);  // LBA 13275
}

TEST(Faults, InjectedErrorsStayWhereTheyWereAimed) {
    Rig rig;
    rig.insert(makeIso(rig.dir()));
    ASSERT_TRUE(rig.control({{"op", "fault"}, {"kind", "unreadable"}, {"lba", {20, 29}}})["ok"].get<bool>());
    // Sectors 10 to 19 end just before the faulty range and must still read. The read of 15 to 24
    // below starts on good sectors and runs into the range, and it fails as a whole.
    EXPECT_TRUE(rig.in({0x28, 0, 0, 0, 0, 10, 0, 0, 10, 0}, 10 * 2048).good());
    EXPECT_SENSE(rig.in({0x28, 0, 0, 0, 0, 25, 0, 0, 1, 0}, 2048), 3, 0x11, 0x00);
    EXPECT_SENSE(rig.in({0x28, 0, 0, 0, 0, 15, 0, 0, 10, 0}, 10 * 2048), 3, 0x11, 0x00);
    // With a count of 1 the fault answers one READ CAPACITY and is then spent, so the repeat of
    // the same command succeeds.
    ASSERT_TRUE(rig.control({{"op", "fault"}, {"kind", "sense"}, {"opcode", 0x25}, {"sense", {4, 0x44, 0}},
                             {"count", 1}})["ok"].get<bool>());
    EXPECT_SENSE(rig.in({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8), 4, 0x44, 0x00);
    EXPECT_TRUE(rig.in({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8).good());
    ASSERT_TRUE(rig.control({{"op", "fault"}, {"kind", "nosense"}, {"opcode", 0x00}})["ok"].get<bool>());
    // The command fails with CHECK CONDITION, but the sense key is 0. A host that judges by sense
    // data alone would take this for success.
    auto ns = rig.none({0, 0, 0, 0, 0, 0});
    EXPECT_EQ(ns.status, 2u);
    EXPECT_EQ(ns.sense[2], 0);
    ASSERT_TRUE(rig.control({{"op", "fault"}, {"kind", "never"}, {"opcode", 0x12}})["ok"].get<bool>());
    EXPECT_TRUE(rig.neverCompletes({0x12, 0, 0, 0, 36, 0}, 36));
    // Clearing without naming a kind removes the faults set so far, as the read of sector 25
    // shows. The last request is refused because an unreadable fault must say which sectors it
    // covers.
    ASSERT_TRUE(rig.control({{"op", "fault"}, {"action", "clear"}})["ok"].get<bool>());
    EXPECT_TRUE(rig.in({0x28, 0, 0, 0, 0, 25, 0, 0, 1, 0}, 2048).good());
    EXPECT_FALSE(rig.control({{"op", "fault"}, {"kind", "unreadable"}})["ok"].get<bool>());
}

struct BadInput {
    const char* what;
    nlohmann::json request;
};

// A disc is loaded first, so that the closing status check can show that none of the refused
// requests replaced or ejected it.
TEST(Control, BadRequestsGetOneClearLineAndChangeNothing) {
    Rig rig;
    rig.insert("blank:dvd+r");
    // Each file is bad in one way: broken JSON, a length of 11 bytes that is no multiple of 2048,
    // and a cue sheet whose data file lies outside its own folder.
    std::ofstream(rig.dir() + "/bad.json") << "{ not json";
    std::ofstream(rig.dir() + "/odd.iso") << "not sectors";
    std::ofstream(rig.dir() + "/escape.cue") << "FILE \"../../etc/passwd\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n";
    nlohmann::json escape = {{"type", "cd-rom"},
                             {"sessions", {{{"tracks", {{{"mode", "mode1"}, {"length", 10}, {"file", "/etc/passwd"}}}}}}}};
    const BadInput cases[] = {
        {"no op", {{"medium", "blank:cd-r"}}},
        {"unknown op", {{"op", "fly"}}},
        {"unknown blank", {{"op", "insert"}, {"medium", "blank:floppy"}}},
        {"missing file", {{"op", "insert"}, {"medium", rig.dir() + "/none.iso"}}},
        {"bad json", {{"op", "insert"}, {"medium", rig.dir() + "/bad.json"}}},
        {"ragged iso", {{"op", "insert"}, {"medium", rig.dir() + "/odd.iso"}}},
        {"cue leaves its folder", {{"op", "insert"}, {"medium", rig.dir() + "/escape.cue"}}},
        {"json names an absolute file", {{"op", "insert"}, {"medium", writeJson(rig.dir(), "esc.json", escape)}}},
        {"fault kind", {{"op", "fault"}, {"kind", "gremlin"}}},
        {"export blank", {{"op", "export"}, {"path", rig.dir() + "/x.iso"}}},
    };
    for (const auto& c : cases) {
        auto r = rig.control(c.request);
        // The default of true makes a reply without an "ok" field count as a failure instead of
        // passing as a refusal.
        EXPECT_FALSE(r.value("ok", true)) << c.what;
        // Has to stop the test, because indexing a missing "error" would add a null that can't be
        // read as a string.
        ASSERT_TRUE(r.contains("error")) << c.what;
        EXPECT_EQ(r["error"].get<std::string>().find('\n'), std::string::npos) << c.what;
    }
    EXPECT_EQ(rig.control({{"op", "status"}})["medium"]["type"], "dvd+r");
    EXPECT_FALSE(std::filesystem::exists(rig.dir() + "/x.iso"));
    EXPECT_FALSE(std::filesystem::exists(rig.stateFile() + ".new"));
}

#ifndef KOWDM_RIG_SOCKET
TEST(Control, WithoutAStateFolderMediaLiveInAPrivateOne) {
    auto drive = VirtualDrive::create({{"powerOnAttention", false}, {"loadMs", 0}}, "", 3);
    ASSERT_TRUE(drive->control({{"op", "insert"}, {"medium", "blank:dvd-ram"}})["ok"].get<bool>());
    std::vector<uint8_t> tur = {0, 0, 0, 0, 0, 0}, none;
    // The first command after an insert reports the medium change and uses it up. Without this
    // call the write below would fail with that attention instead of storing its block. The second
    // argument gives the direction: 2 for no data, 0 for data to the drive and 1 for data from it.
    EXPECT_EQ(drive->execute(tur, 2, none, 1000).sense[12], 0x28);
    // DVD-RAM can be written at single blocks, so one block can go out and be read straight back
    // with no track or session to close.
    std::vector<uint8_t> w = {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, data(2048, 0x5A);
    EXPECT_EQ(drive->execute(w, 0, data, 1000).status, 0u);
    std::vector<uint8_t> r = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, back(2048);
    ASSERT_EQ(drive->execute(r, 1, back, 1000).status, 0u);
    EXPECT_EQ(back, data);
    drive->save();
}
#endif

}  // namespace
}  // namespace kowdm::test

namespace kowdm::test {
namespace {

TEST(Interchange, DescriptionExportInsertsAsTheSameDisc) {
    Rig a;
    nlohmann::json desc = cdExtra();
    desc["sessions"][0]["tracks"][0]["file"] = "audio.bin";
    {
        std::ofstream f(a.dir() + "/audio.bin", std::ios::binary);
        // 2352 leaves a remainder of 93 when divided by 251, so neighbouring sectors start at
        // different values and a shift by a sector would show.
        for (int i = 0; i < 1000 * 2352; ++i) f.put(static_cast<char>(i % 251));
    }
    a.insert(writeJson(a.dir(), "extra.json", desc));
    const std::string out = a.dir() + "/copy/disc.json";
    std::filesystem::create_directories(a.dir() + "/copy");
    ASSERT_TRUE(a.control({{"op", "export"}, {"path", out}})["ok"].get<bool>());
    Rig b;
    b.insert(out);
    // The commands cover what a copy could lose: the full TOC, CD-Text, the catalogue number, an
    // ISRC, and whole sectors from LBA 256 with their raw sub-channel. Comparing two drives byte
    // for byte spares the test from spelling out the expected replies.
    for (auto cdb : {std::vector<uint8_t>{0x43, 0, 2, 0, 0, 0, 0, 0x10, 0, 0}, std::vector<uint8_t>{0x43, 0, 5, 0, 0, 0, 0, 0x10, 0, 0},
                     std::vector<uint8_t>{0x42, 0, 0x40, 0x02, 0, 0, 0, 0x10, 0, 0},
                     std::vector<uint8_t>{0x42, 0, 0x40, 0x03, 0, 0, 1, 0x10, 0, 0},
                     std::vector<uint8_t>{0xBE, 0, 0, 0, 0x01, 0x00, 0, 0, 8, 0xF8, 0x01, 0}}) {
        auto ra = a.run(cdb, 1, 4096 * 8, {});
        auto rb = b.run(cdb, 1, 4096 * 8, {});
        ASSERT_TRUE(ra.good() && rb.good()) << std::hex << int(cdb[0]);
        EXPECT_EQ(ra.data, rb.data) << std::hex << int(cdb[0]);
    }
}

}  // namespace
}  // namespace kowdm::test

namespace kowdm::test {
namespace {

TEST(Interchange, CueSheetWithPregapsTextAndCodesInsertsAndExportsAgain) {
    Rig a;
    {
        std::ofstream bin(a.dir() + "/album.bin", std::ios::binary);
        for (int i = 0; i < (600 + 75 + 400) * 2352; ++i) bin.put(static_cast<char>(i % 253));
    }
    // The index times place the pregap of track 2 at 8 seconds, sector 600, and its start at 9
    // seconds, sector 675. The sheet uses CRLF line ends, which the parser has to accept.
    std::ofstream(a.dir() + "/album.cue") << "CATALOG 0724384260528\r\n"
                                             "PERFORMER \"Somebody\"\r\n"
                                             "TITLE \"Collected\"\r\n"
                                             "FILE \"album.bin\" BINARY\r\n"
                                             "  TRACK 01 AUDIO\r\n"
                                             "    TITLE \"One\"\r\n"
                                             "    ISRC GBAYE0000001\r\n"
                                             "    INDEX 01 00:00:00\r\n"
                                             "  TRACK 02 AUDIO\r\n"
                                             "    TITLE \"Two\"\r\n"
                                             "    FLAGS PRE\r\n"
                                             "    INDEX 00 00:08:00\r\n"
                                             "    INDEX 01 00:09:00\r\n";
    a.insert(a.dir() + "/album.cue");
    auto toc = a.in({0x43, 0, 0, 0, 0, 0, 0, 0x03, 0x24, 0}, 804);
    ASSERT_TRUE(toc.good());
    EXPECT_EQ(toc.data[3], 2);
    EXPECT_EQ(toc.be32(16), 675u);      // index 1 of track 2 at 00:09:00
    EXPECT_EQ(toc.data[13] & 0x0F, 1);  // pre-emphasis
    EXPECT_EQ(toc.be32(24), 1075u);
    // The sector before track 2 is its pregap, and holds the file's data.
    auto q = a.in({0xBE, 0, 0, 0, 0x02, 0xA2, 0, 0, 1, 0x10, 0x02, 0}, 2368);  // LBA 674
    EXPECT_EQ(q.data[2352 + 2], 0x00);
    // The file stores this pregap, so it must not come back as silence. Sector 674 starts at byte
    // 1585248, and that modulo 253 is 203.
    EXPECT_EQ(static_cast<uint8_t>(q.data[0]), static_cast<uint8_t>((674 * 2352) % 253));
    auto isrc = a.in({0x42, 0, 0x40, 0x03, 0, 0, 1, 0, 24, 0}, 24);
    EXPECT_EQ(std::string(isrc.data.begin() + 9, isrc.data.begin() + 21), "GBAYE0000001");
    auto text = a.in({0x43, 0, 5, 0, 0, 0, 0, 0x90, 0, 0}, 0x9000);
    auto blocks = parseCdTextPacks(text.tocPayload());
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].fields[0], (std::vector<std::string>{"Collected", "One", "Two"}));

    std::filesystem::create_directories(a.dir() + "/out");
    ASSERT_TRUE(a.control({{"op", "export"}, {"path", a.dir() + "/out/copy.cue"}})["ok"].get<bool>());
    Rig b;
    b.insert(a.dir() + "/out/copy.cue");
    for (auto cdb : {std::vector<uint8_t>{0x43, 0, 0, 0, 0, 0, 0, 0x03, 0x24, 0},
                     std::vector<uint8_t>{0x43, 0, 5, 0, 0, 0, 0, 0x10, 0, 0},
                     std::vector<uint8_t>{0x42, 0, 0x40, 0x02, 0, 0, 0, 0, 24, 0},
                     std::vector<uint8_t>{0xBE, 0, 0, 0, 0x02, 0x9E, 0, 0, 10, 0xF8, 0x02, 0}}) {
        auto ra = a.run(cdb, 1, 32768, {});
        auto rb = b.run(cdb, 1, 32768, {});
        ASSERT_TRUE(ra.good() && rb.good()) << std::hex << int(cdb[0]);
        EXPECT_EQ(ra.data, rb.data) << std::hex << int(cdb[0]);
    }

    // A sheet that cannot be written leaves neither it nor its BIN and CD-Text files behind.
    std::filesystem::create_directories(a.dir() + "/bad/copy.cue");
    auto failed = a.control({{"op", "export"}, {"path", a.dir() + "/bad/copy.cue"}});
    EXPECT_FALSE(failed["ok"].get<bool>());
    std::filesystem::remove(a.dir() + "/bad/copy.cue");
    EXPECT_TRUE(std::filesystem::is_empty(a.dir() + "/bad"));
}

}  // namespace
}  // namespace kowdm::test
