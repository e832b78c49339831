// Recording: Track At Once with multisession growth, Session At Once with a cue
// sheet and host-sent CD-Text, test writes, DVD sequential and random media,
// reservations, closing, blanking and formatting.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cd_codec.h"
#include "medium.h"
#include "rig.h"

namespace kowdm::test {
namespace {

// MODE SENSE(10) returns an 8-byte header before the page, so callers address byte n of the page
// as p[8 + n]. That holds only while the drive puts no block descriptor between them. modeData10
// cuts the 254-byte transfer to the length the drive stated, and the same vector can then go back
// as a MODE SELECT list.
std::vector<uint8_t> page5(Rig& rig) {
    auto r = rig.in({0x5A, 0, 0x05, 0, 0, 0, 0, 0, 254, 0}, 254);
    EXPECT_TRUE(r.good());
    return r.modeData10();
}

// Sets write type, track mode, data block type and multisession of page 5.
void setWrite(Rig& rig, uint8_t writeType, uint8_t trackMode, uint8_t blockType, bool multi, bool test = false,
              uint16_t pause = 150) {
    auto p = page5(rig);
    // The first two bytes are the mode data length, which is reserved in MODE SELECT, so they are
    // zeroed before the page is sent back.
    p[0] = p[1] = 0;
    // BUFE (0x40) stays as the drive had it, and the other bits of the byte are replaced. A test
    // write with type 1 gives 0x11, or 0x51 where BUFE was set.
    p[8 + 2] = static_cast<uint8_t>((p[8 + 2] & 0x40) | (test ? 0x10 : 0) | writeType);
    // The top two bits are the multisession field. 0xC0 lets a later session follow and 0 makes
    // the next session close final, so this choice must be made before the session is closed.
    p[8 + 3] = static_cast<uint8_t>((multi ? 0xC0 : 0) | trackMode);
    p[8 + 4] = blockType;
    // The pause length is big-endian. The default of 150 sectors is two seconds at 75 sectors a
    // second.
    p[8 + 14] = static_cast<uint8_t>(pause >> 8);
    p[8 + 15] = static_cast<uint8_t>(pause);
    // The list length goes into the low byte of the CDB field only. This is enough because page5
    // asks for at most 254 bytes. A failed ASSERT below leaves this helper but not the test that
    // called it.
    auto r = rig.out({0x55, 0x10, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(p.size()), 0}, p);
    ASSERT_TRUE(r.good()) << senseText(r);
}

// WRITE(10) carries the address as 32 bits, so a negative LBA goes out in two's complement: -150
// becomes FF FF FF 6A. The count is in blocks, and the data must hold that many blocks of the size
// the current write settings or cue sheet ask for.
Reply writeAt(Rig& rig, int32_t lba, uint16_t count, const std::vector<uint8_t>& data) {
    return rig.out({0x2A, 0, static_cast<uint8_t>(lba >> 24), static_cast<uint8_t>(lba >> 16),
                    static_cast<uint8_t>(lba >> 8), static_cast<uint8_t>(lba), 0, static_cast<uint8_t>(count >> 8),
                    static_cast<uint8_t>(count), 0},
                   data);
}

// Address type 1 means the number is a track number, and 0xFF asks for the invisible or incomplete
// track. In the reply the tests read the track start at byte 8, the next writable address at 12,
// the free blocks at 16 and the track size at 24, all big-endian.
Reply trackInfo(Rig& rig, uint32_t number) {
    return rig.in({0x52, 0x01, static_cast<uint8_t>(number >> 24), static_cast<uint8_t>(number >> 16),
                   static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number), 0, 0, 40, 0},
                  40);
}

// Track 1's ISRC, the disc's catalogue number and its CD-Text packs, as the
// recorded CD reports them through READ SUB-CHANNEL and READ TOC format 5.
void expectIsrcCatalogueAndText(Rig& rig, const std::string& isrc, const std::string& catalogue,
                                const std::vector<uint8_t>& packs) {
    // After the 4-byte header come four bytes of format, control and track, then the validity byte
    // at 8. The 12 characters of the ISRC therefore fill bytes 9 to 20. The track number in CDB
    // byte 6 matters for this format only.
    auto i = rig.in({0x42, 0, 0x40, 0x03, 0, 0, 1, 0, 24, 0}, 24);
    EXPECT_EQ(std::string(i.data.begin() + 9, i.data.begin() + 21), isrc);
    // The catalogue number has the same layout but 13 digits, so it ends one byte later, at 21.
    auto mcn = rig.in({0x42, 0, 0x40, 0x02, 0, 0, 0, 0, 24, 0}, 24);
    EXPECT_EQ(std::string(mcn.data.begin() + 9, mcn.data.begin() + 22), catalogue);
    // The packs must match byte for byte, including their checksums and order, because the drive
    // is expected to hand back what it was given and not to build the packs anew. tocPayload drops
    // the 4-byte header.
    auto text = rig.in({0x43, 0, 5, 0, 0, 0, 0, 0x90, 0, 0}, 0x9000);
    EXPECT_EQ(text.tocPayload(), packs);
}

// Byte i is i * 13 + seed modulo 256, so seed 1 starts 1, 14, 27, 40. Two different seeds differ
// at every index, which lets a comparison tell which of two writes a sector came from.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + seed);
    return v;
}

TEST(BlankCd, AtipCapacityAndTheInvisibleTrack) {
    Rig rig;
    rig.insert("blank:cd-r");
    auto di = rig.in({0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0}, 34);
    ASSERT_TRUE(di.good());
    // Bits 0 and 1 of byte 2 are the disc status: 0 empty, 1 appendable, 2 complete. Bits 2 and 3
    // are the state of the last session. The other tests mask this byte the same way.
    EXPECT_EQ(di.data[2], 0x00);  // empty disc, empty session
    EXPECT_EQ(di.data[4], 1);
    EXPECT_EQ(di.data[5], 1);
    EXPECT_EQ(di.data[6], 1);
    // Bytes 17 to 19 are the lead-in start, 97:26:66, and bytes 21 to 23 the last possible
    // lead-out start, 79:59:74. burnSaoWithCdText works out its lead-in length from the same
    // 97:26:66, so the two must change together.
    EXPECT_EQ(di.data[17], 97);
    EXPECT_EQ(di.data[18], 26);
    EXPECT_EQ(di.data[19], 66);
    EXPECT_EQ(di.data[21], 79);
    EXPECT_EQ(di.data[22], 59);
    EXPECT_EQ(di.data[23], 74);
    auto atip = rig.in({0x43, 0x02, 0x04, 0, 0, 0, 0, 0x10, 0, 0}, 4096);
    ASSERT_TRUE(atip.good());
    EXPECT_EQ(atip.data[8], 97);
    EXPECT_EQ(atip.data[12], 79);
    EXPECT_EQ(atip.data[6] & 0x40, 0);  // CD-R, not CD-RW
    auto ti = trackInfo(rig, 0xFF);
    ASSERT_TRUE(ti.good());
    EXPECT_EQ(ti.data[2], 1);
    // Bit 0x40 marks the track as blank. Bit 0 of byte 7 says that the next writable address is
    // valid, without which the value at byte 12 would mean nothing.
    EXPECT_EQ(ti.data[6] & 0x40, 0x40);
    EXPECT_EQ(ti.data[7] & 0x01, 1);
    EXPECT_EQ(ti.be32(12), 0u);
    // The free blocks follow from the lead-out limit: 79:59:74 is (79 * 60 + 59) * 75 + 74 =
    // 359999 frames, less the 150 before LBA 0 gives 359849.
    EXPECT_EQ(ti.be32(16), 359849u);
    // A blank disc has no table of contents and no readable sector, and the two refusals differ:
    // an invalid field in the CDB for READ TOC, an address out of range for READ. The 804 bytes
    // are a 4-byte header and 100 descriptors of 8, enough for 99 tracks and the lead-out.
    EXPECT_SENSE(rig.in({0x43, 0, 0, 0, 0, 0, 0, 0x03, 0x24, 0}, 804), 5, 0x24, 0x00);
    EXPECT_SENSE(rig.in({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 2048), 5, 0x21, 0x00);
}

TEST(TrackAtOnce, MultisessionGrowthReadsBackLikeARealDisc) {
    Rig rig;
    rig.insert("blank:cd-r");
    // Write type 1 is Track At Once, track mode 4 a data track and block type 8 Mode 1 with 2048
    // bytes a block. With multisession on, closing this session leaves the disc appendable.
    setWrite(rig, 1, 4, 8, true);
    auto d1 = pattern(300 * 2048, 1);
    ASSERT_TRUE(writeAt(rig, 0, 300, d1).good());
    EXPECT_SENSE(writeAt(rig, 0, 1, pattern(2048, 0)), 5, 0x21, 0x02);  // not the next address
    auto open = trackInfo(rig, 0xFF);
    EXPECT_EQ(open.be32(12), 300u);  // the incomplete track continues
    // SYNCHRONIZE CACHE ends the track here, without a CLOSE TRACK command. Until then the track
    // stays open and continues at 300, as checked just before.
    ASSERT_TRUE(rig.none({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}).good());
    auto ti2 = trackInfo(rig, 2);
    EXPECT_EQ(ti2.be32(12), 300u + 2 + 150);  // run-out and the next pregap
    ASSERT_TRUE(rig.none({0x5B, 0, 0x02, 0, 0, 0, 0, 0, 0, 0}).good());

    auto di = rig.in({0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0}, 34);
    EXPECT_EQ(di.data[2] & 0x03, 1);  // appendable
    EXPECT_EQ(di.data[4], 2);
    EXPECT_EQ(di.data[5], 2);
    // The second session starts after the first one's data and run-out (302), its lead-out (6750
    // sectors, 90 seconds), the new lead-in (4500, one minute) and a pregap of 150. The sum is
    // 11702.
    const uint32_t nwa2 = 302 + 6750 + 4500 + 150;
    auto inv = trackInfo(rig, 0xFF);
    EXPECT_EQ(inv.data[2], 2);
    EXPECT_EQ(inv.data[3], 2);
    EXPECT_EQ(inv.be32(12), nwa2);
    // The run-out blocks of a track at once cannot be read; the data can.
    auto rd = rig.in({0x28, 0, 0, 0, 0, 0, 0, 0, 200, 0}, 200 * 2048);
    ASSERT_TRUE(rd.good());
    EXPECT_EQ(std::memcmp(rd.data.data(), d1.data(), rd.data.size()), 0);
    // LBA 0x012C is 300, the first block after the data. It must fail as an unreadable medium and
    // not as an address out of range, since the track does include it.
    EXPECT_SENSE(rig.in({0x28, 0, 0, 0, 0x01, 0x2C, 0, 0, 1, 0}, 2048), 3, 0x11, 0x00);
    // Format 2 is the full TOC, with 11-byte entries after the 4-byte header. The entry with point
    // B0 holds at its bytes 4 to 6 the time where the next session's program area may start. LBA
    // 11702 appears there as 02:38:02, because absolute time runs 150 frames ahead of the LBA.
    auto full = rig.in({0x43, 0, 2, 0, 0, 0, 0, 0x10, 0, 0}, 4096);
    bool b0 = false;
    // Both the transferred size and the length the drive stated limit the scan, and an entry
    // counts only if all its 11 bytes lie inside.
    for (size_t at = 4; at + 11 <= std::min<size_t>(full.data.size(), full.be16(0) + 2); at += 11)
        if (full.data[at + 3] == 0xB0) {
            b0 = true;
            EXPECT_EQ(static_cast<uint32_t>(cd::msfToLba(full.data[at + 4], full.data[at + 5], full.data[at + 6])),
                      nwa2);
        }
    EXPECT_TRUE(b0);

    // Second session, closed for good.
    setWrite(rig, 1, 4, 8, false);
    ASSERT_TRUE(writeAt(rig, static_cast<int32_t>(nwa2), 64, pattern(64 * 2048, 2)).good());
    ASSERT_TRUE(rig.none({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}).good());
    ASSERT_TRUE(rig.none({0x5B, 0, 0x02, 0, 0, 0, 0, 0, 0, 0}).good());
    di = rig.in({0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0}, 34);
    // 0x0E combines disc status 2 in the low two bits with session state 3 in the next two.
    // Writing without multisession before the close makes the difference from the appendable
    // result above.
    EXPECT_EQ(di.data[2] & 0x0F, 0x0E);  // complete session, complete disc
    auto toc = rig.in({0x43, 0, 1, 0, 0, 0, 0, 0, 12, 0}, 12);
    // Format 1 reports the last complete session in byte 3 and the start of that session's first
    // track at byte 8. Hosts use it to find the newest file system on a multisession disc.
    EXPECT_EQ(toc.data[3], 2);
    EXPECT_EQ(toc.be32(8), nwa2);
    EXPECT_SENSE(writeAt(rig, 20000, 1, pattern(2048, 3)), 7, 0x27, 0x00);

    // The data disc exports to an ISO the tools read (made with genisoimage, written in TAO).
    rig.reopen();
    EXPECT_TRUE(rig.none({0, 0, 0, 0, 0, 0}).good());
    // The start of the second track must come back from the state folder, since reopen drops the
    // drive object or service that held it.
    EXPECT_EQ(trackInfo(rig, 2).be32(8), nwa2);
}

TEST(TrackAtOnce, WrittenIsoExportsToAnImageTheToolsAccept) {
    Rig rig;
    std::filesystem::create_directories(rig.dir() + "/src");
    std::ofstream(rig.dir() + "/src/readme.txt") << "burned in a virtual recorder\n";
    const std::string iso = rig.dir() + "/in.iso";
    shell("genisoimage -quiet -J -R -V BURNED -o " + iso + " " + rig.dir() + "/src");
    std::ifstream f(iso, std::ios::binary);
    std::vector<uint8_t> img{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    // The image is cut into 2048-byte blocks below, so any remainder would be lost without notice.
    ASSERT_EQ(img.size() % 2048, 0u);
    rig.insert("blank:cd-r");
    setWrite(rig, 1, 4, 8, false);
    const uint16_t n = static_cast<uint16_t>(img.size() / 2048);
    // Blocks go out 32 at a time and the last write takes what is left: 180 blocks make five
    // writes of 32 and one of 20. The addresses must follow one another without a gap, because the
    // drive accepts only the next writable address.
    for (uint16_t at = 0; at < n; at += 32) {
        uint16_t k = std::min<uint16_t>(32, n - at);
        std::vector<uint8_t> chunk(img.begin() + at * 2048, img.begin() + (at + k) * 2048);
        ASSERT_TRUE(writeAt(rig, at, k, chunk).good());
    }
    ASSERT_TRUE(rig.none({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}).good());
    ASSERT_TRUE(rig.none({0x5B, 0, 0x02, 0, 0, 0, 0, 0, 0, 0}).good());
    const std::string out = rig.dir() + "/out.iso";
    ASSERT_TRUE(rig.control({{"op", "export"}, {"path", out}})["ok"].get<bool>());
    // The exported image is judged by outside tools: isoinfo reads the volume descriptor and
    // xorriso the directory tree. genisoimage, isoinfo and xorriso must be installed where the
    // test runs.
    EXPECT_NE(shell("isoinfo -d -i " + out).find("Volume id: BURNED"), std::string::npos);
    std::string x = shell("xorriso -indev " + out + " -ls /");
    EXPECT_NE(x.find("readme.txt"), std::string::npos) << x;
}

TEST(TestWrite, NothingIsRecorded) {
    Rig rig;
    rig.insert("blank:cd-r");
    setWrite(rig, 1, 4, 8, false, true);
    // The second write starts at 16, so the drive must advance its write address in test mode too.
    // Synchronising and closing must also be answered good, and yet the disc status at the end is
    // still 0, empty.
    ASSERT_TRUE(writeAt(rig, 0, 16, pattern(16 * 2048, 1)).good());
    ASSERT_TRUE(writeAt(rig, 16, 16, pattern(16 * 2048, 1)).good());
    ASSERT_TRUE(rig.none({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}).good());
    ASSERT_TRUE(rig.none({0x5B, 0, 0x02, 0, 0, 0, 0, 0, 0, 0}).good());
    auto di = rig.in({0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0}, 34);
    EXPECT_EQ(di.data[2] & 0x03, 0);
}

// A cue sheet of the engine's kind: binary times from the session start.
std::vector<uint8_t> cueSheet(bool cdText, const std::string& mcn, const std::string& isrc1) {
    // Each cue sheet entry is 8 bytes: control and ADR, track, index, data form, SCMS, then
    // minutes, seconds and frames. Without the optional texts there are five entries, 40 bytes; a
    // catalogue number and an ISRC add two each and make 72.
    std::vector<uint8_t> c;
    auto add = [&](std::initializer_list<uint8_t> e) { c.insert(c.end(), e); };
    auto chars = [&](uint8_t adr, uint8_t tno, const std::string& s) {
        std::vector<uint8_t> e = {adr, tno};
        e.insert(e.end(), s.begin(), s.end());
        e.resize(8, 0);
        c.insert(c.end(), e.begin(), e.end());
    };
    if (!mcn.empty()) {
        std::vector<uint8_t> e1 = {0x02};
        // ADR 2 entries carry the catalogue number from their second byte on, 7 digits in the
        // first and 6 in the second, which is padded to 8 bytes. A number that is not empty must
        // therefore have at least 7 characters; the callers pass 13.
        e1.insert(e1.end(), mcn.begin(), mcn.begin() + 7);
        std::vector<uint8_t> e2 = {0x02};
        e2.insert(e2.end(), mcn.begin() + 7, mcn.end());
        e2.resize(8, 0);
        c.insert(c.end(), e1.begin(), e1.end());
        c.insert(c.end(), e2.begin(), e2.end());
    }
    // Data form 0x41 announces that the host supplies the sub-channel of the lead-in, 96 bytes a
    // sector. With 0x01 the host sends no lead-in. A caller that asks for CD-Text must therefore
    // write the lead-in before the pregap.
    add({0x01, 0, 0, static_cast<uint8_t>(cdText ? 0x41 : 0x01), 0, 0, 0, 0});
    if (!isrc1.empty()) {
        // An ISRC has 12 characters and an entry has room for six, so it takes two ADR 3 entries,
        // placed before the position entries of its track.
        chars(0x03, 1, isrc1.substr(0, 6));
        chars(0x03, 1, isrc1.substr(6, 6));
    }
    // Times count from the start of the pregap, so the LBA is the time in frames less 150:
    // 00:02:00 is LBA 0, 00:15:00 is 1125 - 150 = 975 and 00:25:00 is 1875 - 150 = 1725. Track 2
    // has no index 0 and hence no pregap of its own.
    add({0x01, 1, 0, 0x00, 0, 0, 0, 0});    // track 1 index 0 at 00:00:00
    add({0x01, 1, 1, 0x00, 0, 0, 2, 0});    // index 1 at 00:02:00
    add({0x01, 2, 1, 0x00, 0, 0, 15, 0});   // track 2 straight after 975 sectors (00:13:00 + 2 s)
    add({0x01, 0xAA, 1, 0x01, 0, 0, 25, 0}); // lead-out at 00:25:00
    return c;
}

// A Session At Once burn of two audio tracks (975 and 750 sectors) with the lead-in
// CD-Text the host sends as R-W symbols; returns the audio it wrote from LBA -150.
std::vector<uint8_t> burnSaoWithCdText(Rig& rig, const std::vector<uint8_t>& packs) {
    // The order matters: the medium first, then write type 2 (Session At Once), then the cue
    // sheet, then the sectors from the lead-in upwards. A write before an accepted cue sheet is
    // refused. The packs must not be empty, since their size is used as a divisor below.
    rig.insert("blank:cd-r");
    setWrite(rig, 2, 0, 0, false);
    auto cue = cueSheet(true, "0123456789012", "USABC0400001");
    EXPECT_TRUE(rig.out({0x5D, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(cue.size() >> 8),
                         static_cast<uint8_t>(cue.size()), 0},
                        cue)
                    .good());
    // The host sends the lead-in CD-Text as R-W symbols, from -L-150 on.
    const int32_t leadIn = 450000 - ((97 * 60 + 26) * 75 + 66);
    // Lead-in times run up to 100:00:00, which is 450000 frames. 97:26:66 is 438516 frames, so the
    // lead-in has 11484 sectors and the buffer grows to 11484 * 96 = 1102464 symbols.
    std::vector<uint8_t> sym;
    size_t pi = 0;
    for (int32_t s = 0; s < leadIn; ++s) {
        // A sector takes 24 groups of three bytes, 72 bytes or four packs of 18, and each group
        // becomes four symbols, 96 in all. The pack index is not reset between sectors, so the
        // packs repeat without a break through the whole lead-in.
        for (int g = 0; g < 24; ++g) {
            uint8_t t[3];
            for (int k = 0; k < 3; ++k) {
                t[k] = packs[pi];
                pi = (pi + 1) % packs.size();
            }
            uint32_t v = uint32_t(t[0]) << 16 | uint32_t(t[1]) << 8 | t[2];
            // The 24 bits are split from the top into 6-bit symbols, one to a byte: 80 00 01
            // becomes 20 00 00 01.
            for (int k = 0; k < 4; ++k) sym.push_back(static_cast<uint8_t>((v >> (18 - 6 * k)) & 0x3F));
        }
    }
    // The lead-in ends just before the pregap at -150, so its first sector is -11484 - 150 =
    // -11634 and its last is -151.
    int32_t lba = -leadIn - 150;
    for (int32_t s = 0; s < leadIn; s += 100) {
        // 11484 sectors make 114 writes of 100 and a last one of 84. Blocks are 96 bytes here,
        // sub-channel only, because of data form 0x41 in the cue sheet; from the pregap on they
        // are 2352 bytes.
        const uint16_t k = static_cast<uint16_t>(std::min(100, leadIn - s));
        std::vector<uint8_t> part(sym.begin() + s * 96, sym.begin() + (s + k) * 96);
        EXPECT_TRUE(writeAt(rig, lba + s, k, part).good()) << s;
    }
    // Pregap, then the two tracks and nothing more: 150 + 975 + 750 sectors of audio.
    auto audio = pattern(static_cast<size_t>(1875) * 2352, 7);
    // 75 writes of 25 sectors cover LBA -150 to 1724. The returned buffer starts at -150, so
    // callers find sector n at (n + 150) * 2352.
    for (int32_t s = 0; s < 1875; s += 25) {
        std::vector<uint8_t> part(audio.begin() + s * 2352, audio.begin() + (s + 25) * 2352);
        EXPECT_TRUE(writeAt(rig, -150 + s, 25, part).good()) << s;
    }
    return audio;
}

TEST(SessionAtOnce, AudioWithCdTextIsrcAndCatalogueReadsBackAndExportsToCue) {
    Rig rig;
    CdTextBlock b;
    b.fields[0] = {"Virtual Album", "Opening", "Closing"};
    b.fields[1] = {"The Drives", "The Drives", "The Drives"};
    auto packs = buildCdTextPacks({b}, 1, 2);
    auto audio = burnSaoWithCdText(rig, packs);
    // LBA 1725 is where the cue sheet puts the lead-out, so the host has nothing more to write and
    // the address is refused as out of range.
    EXPECT_SENSE(writeAt(rig, 1725, 1, pattern(2352, 0)), 5, 0x21, 0x00);
    ASSERT_TRUE(rig.none({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}).good());

    auto toc = rig.in({0x43, 0, 0, 0, 0, 0, 0, 0x03, 0x24, 0}, 804);
    ASSERT_TRUE(toc.good());
    EXPECT_EQ(toc.data[3], 2);
    // TOC descriptors are 8 bytes long, start at offset 4 and keep their address in the last four
    // bytes. Offsets 8, 16 and 24 are thus the starts of track 1, track 2 and the lead-out.
    EXPECT_EQ(toc.be32(4 + 4), 0u);
    EXPECT_EQ(toc.be32(12 + 4), 975u);
    EXPECT_EQ(toc.be32(20 + 4), 1725u);
    expectIsrcCatalogueAndText(rig, "USABC0400001", "0123456789012", packs);
    auto rd = rig.in({0xBE, 0, 0, 0, 0x03, 0xCF, 0, 0, 2, 0x10, 0, 0}, 2 * 2352);  // LBA 975
    ASSERT_TRUE(rd.good());
    EXPECT_EQ(std::memcmp(rd.data.data(), audio.data() + (975 + 150) * 2352, 2 * 2352), 0);
    auto di = rig.in({0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0}, 34);
    // The disc is already complete although no CLOSE SESSION was sent: in Session At Once the cue
    // sheet describes the whole session, and SYNCHRONIZE CACHE finishes it.
    EXPECT_EQ(di.data[2] & 0x03, 2);

    const std::string out = rig.dir() + "/disc.cue";
    auto ex = rig.control({{"op", "export"}, {"path", out}});
    ASSERT_TRUE(ex["ok"].get<bool>()) << ex.dump();
    std::string info = shell("cd-info --no-device-info --no-disc-mode --cue-file " + out);
    EXPECT_NE(info.find("CD-ROM Track List (1 - 2)"), std::string::npos) << info;
    // cd-info prints absolute time beside the LBA, hence 00:15:00 for 975. The lead-out is listed
    // as track 170, which is 0xAA.
    EXPECT_NE(info.find("2: 00:15:00  000975 audio"), std::string::npos) << info;
    EXPECT_NE(info.find("170: 00:25:00  001725 leadout"), std::string::npos) << info;
    EXPECT_NE(info.find("0123456789012"), std::string::npos) << info;
    EXPECT_NE(info.find("Virtual Album"), std::string::npos) << info;
}

TEST(SessionAtOnce, DriveThatRefusesCueSheetsSaysSo) {
    Rig rig(nlohmann::json{{"personality", "no-cue-sheet"}});
    rig.insert("blank:cd-r");
    setWrite(rig, 2, 0, 0, false);
    auto cue = cueSheet(false, "", "");
    EXPECT_SENSE(rig.out({0x5D, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(cue.size()), 0}, cue), 5, 0x26, 0x00);
    // With the cue sheet refused the session has no layout, so a write fails as a command out of
    // sequence rather than as a bad address.
    EXPECT_SENSE(writeAt(rig, -150, 1, pattern(2352, 0)), 5, 0x2C, 0x00);
}

TEST(DvdRecordables, PlusRIncrementalSessionsAndFinalising) {
    // Closing takes long enough for the next command to arrive while it runs,
    // however loaded the machine; its end is waited for, not slept out.
    Rig rig(nlohmann::json{{"closeMs", 1000}});
    rig.insert("blank:dvd+r");
    auto ti = trackInfo(rig, 0xFF);
    EXPECT_EQ(ti.be32(16), 2295104u);
    ASSERT_TRUE(writeAt(rig, 0, 32, pattern(32 * 2048, 4)).good());
    // Bit 0x02 is the Immed bit of SYNCHRONIZE CACHE, and bit 0x01 plays that part in CLOSE TRACK
    // SESSION. Both return before the work is done, which is what lets the next command meet a
    // busy drive.
    ASSERT_TRUE(rig.none({0x35, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}).good());
    ASSERT_TRUE(rig.none({0x5B, 0x01, 0x01, 0, 0, 1, 0, 0, 0, 0}).good());
    EXPECT_SENSE(rig.none({0x5B, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0}), 2, 0x04, 0x07);  // still closing the track
    // The close of the session is itself the repeated command. The first answer other than "still
    // closing" means that it was accepted, so it must not be sent a second time.
    auto closed = rig.whileNotReady({0x5B, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0}, 0x04, 0x07);
    ASSERT_TRUE(closed.good()) << senseText(closed);
    auto idle = rig.whileNotReady({0, 0, 0, 0, 0, 0}, 0x04, 0x07);  // the session closes in the background
    ASSERT_TRUE(idle.good()) << senseText(idle);
    auto di = rig.in({0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0}, 34);
    EXPECT_EQ(di.data[2] & 0x03, 1);
    EXPECT_EQ(di.data[4], 2);
    auto t2 = trackInfo(rig, 2);
    // The start of the next track is taken from the drive, because the gap between sessions on
    // DVD+R is not the fixed CD sum used in the Track At Once test.
    const uint32_t nwa = t2.be32(12);
    ASSERT_TRUE(writeAt(rig, static_cast<int32_t>(nwa), 16, pattern(16 * 2048, 5)).good());
    // On this medium close function 3 is refused as an invalid field, while function 6 finalises
    // the disc and leaves it with status 2.
    EXPECT_SENSE(rig.none({0x5B, 0, 0x03, 0, 0, 0, 0, 0, 0, 0}), 5, 0x24, 0x00);
    ASSERT_TRUE(rig.none({0x5B, 0, 0x06, 0, 0, 0, 0, 0, 0, 0}).good());
    di = rig.in({0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0}, 34);
    EXPECT_EQ(di.data[2] & 0x03, 2);
    auto rd = rig.in({0xA8, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32 * 2048);
    EXPECT_EQ(rd.data, pattern(32 * 2048, 4));
}

TEST(DvdRecordables, DualLayerBreakIsSetBeforeWriting) {
    Rig rig;
    rig.insert("blank:dvd+r-dl");
    auto lb = rig.in({0xAD, 0, 0, 0, 0, 0, 0, 0x20, 0, 12, 0, 0}, 12);
    ASSERT_TRUE(lb.good());
    // Without a host setting the boundary lies in the middle: 4173824 / 2 = 2086912 sectors on
    // each layer.
    EXPECT_EQ(lb.be32(8), 4173824u / 2);
    std::vector<uint8_t> p(12, 0);
    // The length field leaves out its own two bytes, so a 12-byte structure states 10.
    p[1] = 10;
    p[8] = 0x00, p[9] = 0x10, p[10] = 0x00, p[11] = 0x00;  // 1048576
    ASSERT_TRUE(rig.out({0xBF, 0, 0, 0, 0, 0, 0, 0x20, 0, 12, 0, 0}, p).good());
    EXPECT_EQ(rig.in({0xAD, 0, 0, 0, 0, 0, 0, 0x20, 0, 12, 0, 0}, 12).be32(8), 1048576u);
    p[11] = 1;  // not a whole ECC block
    EXPECT_SENSE(rig.out({0xBF, 0, 0, 0, 0, 0, 0, 0x20, 0, 12, 0, 0}, p), 5, 0x26, 0x00);
    // One write is enough to fix the boundary. The same value that was accepted before, 1048576,
    // is now refused as a sequence error, not as a bad parameter.
    ASSERT_TRUE(writeAt(rig, 0, 16, pattern(16 * 2048, 1)).good());
    p[11] = 0;
    EXPECT_SENSE(rig.out({0xBF, 0, 0, 0, 0, 0, 0, 0x20, 0, 12, 0, 0}, p), 5, 0x2C, 0x00);
    EXPECT_SENSE(rig.none({0x5B, 0, 0x06, 0, 0, 0, 0, 0, 0, 0}), 5, 0x24, 0x00);
}

TEST(DvdRecordables, DashRReservedTrackAtOnceClosesTheDisc) {
    Rig rig;
    rig.insert("blank:dvd-r");
    auto p = page5(rig);
    p[0] = p[1] = 0;
    p[8 + 2] = 0x42;  // BUFE, disc at once
    p[8 + 3] = 0x05;
    ASSERT_TRUE(rig.out({0x55, 0x10, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(p.size()), 0}, p).good());
    ASSERT_TRUE(rig.none({0x53, 0, 0, 0, 0, 0, 0, 0, 40, 0}).good());  // 40 sectors, rounded to 48
    // The host asks for 40 sectors and gets a reservation of 48, the next multiple of the
    // 16-sector ECC block. Bit 0x80 marks the track as reserved.
    auto t1 = trackInfo(rig, 1);
    EXPECT_EQ(t1.data[6] & 0x80, 0x80);
    EXPECT_EQ(t1.be32(24), 48u);
    ASSERT_TRUE(writeAt(rig, 0, 48, pattern(48 * 2048, 9)).good());
    // The reservation is full after 48 sectors, so the next address is refused as invalid for
    // writing. With write type 2, SYNCHRONIZE CACHE alone then completes the disc.
    EXPECT_SENSE(writeAt(rig, 48, 16, pattern(16 * 2048, 9)), 5, 0x21, 0x02);
    ASSERT_TRUE(rig.none({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}).good());
    auto di = rig.in({0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0}, 34);
    EXPECT_EQ(di.data[2] & 0x03, 2);
    std::vector<uint8_t> ts(22, 0);
    // The structure has 22 bytes and its length field leaves out its own two, hence 20. The time
    // follows at byte 8 as 14 ASCII digits, without a terminating zero, which is why memcpy takes
    // exactly 14.
    ts[1] = 20;
    std::memcpy(ts.data() + 8, "20261218120000", 14);
    EXPECT_TRUE(rig.out({0xBF, 0, 0, 0, 0, 0, 0, 0x0F, 0, 22, 0, 0}, ts).good());
}

TEST(Rewritables, PlusRwFormatsInTheBackgroundAndOverwrites) {
    Rig rig(nlohmann::json{{"formatMs", 2000}});
    rig.insert("blank:dvd+rw");
    auto fc = rig.in({0x23, 0, 0, 0, 0, 0, 0, 1, 12, 0}, 268);
    ASSERT_TRUE(fc.good());
    // Byte 8 belongs to the current-capacity descriptor, whose low two bits are 1 for unformatted
    // media. Byte 16 is in the first formattable descriptor and holds the format type in its upper
    // six bits: 0x98 >> 2 = 0x26.
    EXPECT_EQ(fc.data[8] & 0x03, 1);  // unformatted
    EXPECT_EQ(fc.data[16], 0x98);
    // The list has a 4-byte header with the Immed bit set and one 8-byte descriptor. A block count
    // of all ones asks for the largest size, and 0x98 repeats the type that the drive has just
    // offered.
    std::vector<uint8_t> list = {0, 0x82, 0, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0x98, 0, 0, 0};
    ASSERT_TRUE(rig.out({0x04, 0x11, 0, 0, 0, 0}, list).good());
    auto di = rig.in({0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0}, 34);
    EXPECT_EQ(di.data[7] & 0x03, 2);  // formatting in the background
    // Both writes arrive while the format is still running. The second must replace the first, so
    // the read below expects seed 4 and not seed 3.
    ASSERT_TRUE(writeAt(rig, 1000, 16, pattern(16 * 2048, 3)).good());
    ASSERT_TRUE(writeAt(rig, 1000, 16, pattern(16 * 2048, 4)).good());
    // The background format ends by itself; the deadline is for a loaded machine.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
        di = rig.in({0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0}, 34);
        if ((di.data[7] & 0x03) != 2 || std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Background format status 3 is complete; 2 was in progress. If the 30 seconds run out the
    // loop leaves with 2, and this check fails instead of the test hanging.
    EXPECT_EQ(di.data[7] & 0x03, 3);
    EXPECT_EQ(rig.in({0x28, 0, 0, 0, 0x03, 0xE8, 0, 0, 16, 0}, 16 * 2048).data, pattern(16 * 2048, 4));
    // Sector 0 has not been written, so after the format it must read as zeros and not fail.
    auto zero = rig.in({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 2048);
    EXPECT_EQ(zero.data, std::vector<uint8_t>(2048, 0));
}

TEST(Rewritables, BlankingAndQuickFormattingDashRw) {
    Rig rig(nlohmann::json{{"formatMs", 100}, {"blankMs", 100}});
    rig.insert("blank:dvd-rw");
    ASSERT_TRUE(writeAt(rig, 0, 16, pattern(16 * 2048, 1)).good());
    ASSERT_TRUE(rig.none({0x5B, 0, 0x02, 0, 0, 0, 0, 0, 0, 0}).good());
    // 0x54 >> 2 is format type 0x15, the quick format, with a block count of 0 and an ECC block of
    // 16 sectors as its parameter.
    std::vector<uint8_t> quick = {0, 0x82, 0, 8, 0, 0, 0, 0, 0x54, 0, 0, 16};
    ASSERT_TRUE(rig.out({0x04, 0x11, 0, 0, 0, 0}, quick).good());
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    // GET CONFIGURATION returns the current profile in bytes 6 and 7. The same DVD-RW changes
    // profile with its format: 0x13 after the quick format, 0x14 (sequential) after the blank.
    auto cfg = rig.in({0x46, 0x01, 0, 0, 0, 0, 0, 0x08, 0, 0}, 2048);
    EXPECT_EQ(cfg.be16(6), 0x13u);  // restricted overwrite
    // LBA 5000 is not the next address of any track, so this write is possible only because the
    // medium is now in restricted overwrite.
    ASSERT_TRUE(writeAt(rig, 5000, 16, pattern(16 * 2048, 2)).good());
    ASSERT_TRUE(rig.none({0xA1, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}).good());  // full blank
    cfg = rig.in({0x46, 0x01, 0, 0, 0, 0, 0, 0x08, 0, 0}, 2048);
    EXPECT_EQ(cfg.be16(6), 0x14u);
    auto di = rig.in({0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0}, 34);
    EXPECT_EQ(di.data[2] & 0x03, 0);
}

TEST(Refusals, WritingWhatCannotBeWritten) {
    {
        Rig rig;
        rig.insert("blank:cd-r");
        EXPECT_SENSE(rig.none({0xA1, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 5, 0x30, 0x05);  // blanking a CD-R
    }
    {
        Rig rig(nlohmann::json{{"personality", "cd-reader"}});
        rig.insert("blank:cd-r");
        EXPECT_SENSE(writeAt(rig, 0, 1, pattern(2048, 0)), 5, 0x20, 0x00);
        EXPECT_SENSE(rig.none({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 5, 0x20, 0x00);
    }
    {
        Rig rig(nlohmann::json{{"personality", "no-sync-immediate"}});
        rig.insert("blank:dvd+r");
        // Only the Immed bit is refused, as an invalid field. The same command without it
        // succeeds, so a host can fall back to waiting.
        EXPECT_SENSE(rig.none({0x35, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}), 5, 0x24, 0x00);
        EXPECT_TRUE(rig.none({0x35, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}).good());
    }
    {
        Rig rig(nlohmann::json{{"personality", "cd-burner"}});
        rig.insert("blank:dvd+r");
        // insert has already used up the medium-change report with its own TEST UNIT READY, so
        // this one shows the lasting state: a DVD in a CD burner is an incompatible medium.
        EXPECT_SENSE(rig.none({0, 0, 0, 0, 0, 0}), 5, 0x30, 0x00);
    }
}

TEST(Buffer, FillsWithWritesAndDrains) {
    // A CD-R at 1x drains 512 KB in about three seconds, so the buffer is still
    // partly full when it is asked, even on a loaded machine (a DVD at full speed
    // drained it in a few tens of milliseconds).
    Rig rig(nlohmann::json{{"bufferKB", 4096}});
    rig.insert("blank:cd-r");
    ASSERT_TRUE(rig.none({0xBB, 0, 0xFF, 0xFF, 0, 176, 0, 0, 0, 0, 0, 0}).good());  // write at 1x
    setWrite(rig, 1, 4, 8, false);
    // READ BUFFER CAPACITY gives the total size at byte 4 and the free room at byte 8, both in
    // bytes here. Before the first write they are equal.
    auto before = rig.in({0x5C, 0, 0, 0, 0, 0, 0, 0, 12, 0}, 12);
    EXPECT_EQ(before.be32(4), 4096u * 1024);
    EXPECT_EQ(before.be32(8), 4096u * 1024);
    ASSERT_TRUE(writeAt(rig, 0, 256, pattern(256 * 2048, 1)).good());
    auto after = rig.in({0x5C, 0, 0, 0, 0, 0, 0, 0, 12, 0}, 12);
    EXPECT_LT(after.be32(8), before.be32(8));
    // At 1x the disc takes 75 sectors a second, so 300 ms free about 22 of the 256 sectors: enough
    // to see, and far from empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto later = rig.in({0x5C, 0, 0, 0, 0, 0, 0, 0, 12, 0}, 12);
    EXPECT_GT(later.be32(8), after.be32(8));
}

// READ BUFFER CAPACITY with the Block bit counts the room in blocks of what
// the host writes now, and says so in byte 3.
TEST(Buffer, BlockModeCountsTheBlocksTheHostWrites) {
    // One row is a medium with its write settings and the block size that must follow from them.
    // The buffer is 1 MiB in every row, so the expected room is 1048576 / 2352 = 445, / 2048 = 512
    // or / 2448 = 428 blocks, rounded down.
    struct Case {
        const char* medium;
        uint8_t writeType, trackMode, blockType;  // page 5, CD only
        uint32_t blockBytes;
    };
    const Case cases[] = {
        {"blank:cd-r", 1, 0, 0, 2352},   // audio
        {"blank:cd-r", 1, 4, 8, 2048},   // Mode 1
        {"blank:cd-r", 3, 0, 3, 2448},   // raw P-W
        {"blank:dvd-r", 0, 0, 0, 2048},
    };
    for (const Case& c : cases) {
        Rig rig(nlohmann::json{{"bufferKB", 1024}});
        rig.insert(c.medium);
        // The write type, track mode and block type of a row have a meaning for CD only, so page 5
        // is left alone for the DVD, whose blocks are 2048 bytes.
        if (std::string(c.medium).find("cd") != std::string::npos) setWrite(rig, c.writeType, c.trackMode, c.blockType, false);
        auto r = rig.in({0x5C, 0x01, 0, 0, 0, 0, 0, 0, 12, 0}, 12);
        ASSERT_TRUE(r.good()) << c.medium;
        EXPECT_EQ(r.data[3] & 0x01, 1) << c.medium << " " << c.blockBytes;
        EXPECT_EQ(r.be32(8), 1024u * 1024 / c.blockBytes) << c.medium << " " << c.blockBytes;
    }
}

}  // namespace
}  // namespace kowdm::test

namespace kowdm::test {
namespace {

// One raw sector: main channel and 96 bytes of P-W carrying a Q frame (and R-W).
void rawSector(std::vector<uint8_t>& out, const uint8_t* main, const cd::QFrame& q, bool p,
               std::span<const uint8_t> rw = {}) {
    // Each call appends 2352 + 96 = 2448 bytes, the block size of raw writing with P-W. The main
    // channel is copied at once, so the caller may pass a buffer that lives for one sector only.
    out.insert(out.end(), main, main + 2352);
    uint8_t pw[96];
    cd::packPw(q, p, rw, std::span<uint8_t, 96>(pw, 96));
    out.insert(out.end(), pw, pw + 96);
}

TEST(RawWriting, LayoutCdTextIsrcAndCatalogueComeFromTheWrittenSubChannel) {
    Rig rig;
    rig.insert("blank:cd-r");
    // Write type 3 is raw and block type 3 adds 96 bytes of packed P-W to each sector. No cue
    // sheet is sent in this mode, so the drive must take the layout from the Q frames.
    setWrite(rig, 3, 0, 3, false);
    ASSERT_TRUE(rig.none({0x54, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}).good());
    CdTextBlock b;
    b.fields[0] = {"Raw Album", "Song", "Data"};
    auto packs = buildCdTextPacks({b}, 1, 2);
    std::vector<uint8_t> rw;  // the packs as 6-bit symbols, four packs per sector
    // The packs are laid out four times over. A pack gives 24 symbols and a sector holds 96, so n
    // packs repeated four times fill exactly n sectors, and the lead-in can go round them without
    // a break.
    for (size_t i = 0; i + 3 <= packs.size() * 4; i += 3) {
        uint8_t t[3];
        for (int k = 0; k < 3; ++k) t[k] = packs[(i + k) % packs.size()];
        uint32_t v = uint32_t(t[0]) << 16 | uint32_t(t[1]) << 8 | t[2];
        for (int k = 0; k < 4; ++k) rw.push_back(static_cast<uint8_t>((v >> (18 - 6 * k)) & 0x3F));
    }
    while (rw.size() % 96) rw.push_back(0);
    const std::vector<uint8_t> silence(2352, 0);
    auto audio = pattern(300 * 2352, 11);
    std::vector<uint8_t> dataUser = pattern(200 * 2048, 12);
    std::vector<uint8_t> stream;
    auto flush = [&](int32_t& at) {
        // The block count comes from the bytes collected, so the last, shorter run needs no
        // special case. The address moves on only after the drive has taken the data.
        const uint16_t n = static_cast<uint16_t>(stream.size() / 2448);
        ASSERT_TRUE(writeAt(rig, at, n, stream).good()) << at;
        at += n;
        stream.clear();
    };
    int32_t at = -450;
    // The disc is 300 lead-in sectors, a pregap of 150, 300 of audio, a pregap of 75, 200 of data
    // and one of lead-out. These 1026 sectors make 64 writes of 16 and a last one of 2.
    for (int32_t lba = -450; lba < 576; ++lba) {
        cd::QFrame q;
        const uint8_t* main = silence.data();
        uint8_t sec[2352];
        bool p = false;
        std::span<const uint8_t> r;
        if (lba < -150) {
            // Only point A0 is sent in the lead-in, and it names no track start. The starts 0, 375
            // and 575 in the TOC below must therefore come from the position frames of the program
            // area.
            q.b[0] = 0x01;  // lead-in TOC: A0 with the session format
            q.b[2] = 0xA0;
            q.b[7] = 0x01;
            q.b[8] = 0x00;
            q.seal();
            r = std::span<const uint8_t>(rw.data() + ((lba + 450) * 96) % rw.size(), 96);
        } else if (lba < 0) {
            // In a pregap (index 0) the relative time counts down to the track: 150 at LBA -150
            // and 1 at LBA -1. It counts up from 0 once index 1 begins.
            q = cd::qPosition(0, 1, 0, -lba, lba);
            p = true;
        } else if (lba < 300) {
            main = audio.data() + lba * 2352;
            // A sector carries one Q frame, so the ISRC and the catalogue number each take the
            // place of a position frame. The drive must accept one copy of each and must not see a
            // track change at these sectors.
            q = lba == 50 ? cd::qIsrc(0, "USRAW0500009", lba)
                          : lba == 60 ? cd::qCatalogue(0, "4006381333931", lba) : cd::qPosition(0, 1, 1, lba, lba);
        } else if (lba < 375) {
            // In raw mode data sectors go to the drive as they stand on the disc, so each is
            // encoded for its own LBA and then scrambled. Scrambling must come last, since the EDC
            // and parity are computed over the plain sector.
            std::memset(sec, 0, sizeof sec);
            cd::encodeSector(std::span<uint8_t, 2352>(sec, 2352), lba, cd::SectorMode::Mode1);
            cd::scramble(std::span<uint8_t, 2352>(sec, 2352));
            main = sec;
            q = cd::qPosition(4, 2, 0, 375 - lba, lba);
            p = true;
        } else if (lba < 575) {
            std::memset(sec, 0, sizeof sec);
            // The user data starts at byte 16, after 12 bytes of sync and 4 of header. It must be
            // in place before encodeSector runs.
            std::memcpy(sec + 16, dataUser.data() + (lba - 375) * 2048, 2048);
            cd::encodeSector(std::span<uint8_t, 2352>(sec, 2352), lba, cd::SectorMode::Mode1);
            cd::scramble(std::span<uint8_t, 2352>(sec, 2352));
            main = sec;
            q = cd::qPosition(4, 2, 1, lba - 375, lba);
        } else {
            q = cd::qPosition(4, 0xAA, 1, lba - 575, lba);
            p = true;
        }
        rawSector(stream, main, q, p, r);
        if (stream.size() == 16 * 2448) flush(at);
    }
    if (!stream.empty()) flush(at);
    ASSERT_TRUE(rig.none({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}).good());

    auto toc = rig.in({0x43, 0, 0, 0, 0, 0, 0, 0x03, 0x24, 0}, 804);
    ASSERT_TRUE(toc.good());
    EXPECT_EQ(toc.data[3], 2);
    // Byte 1 of a descriptor is ADR and control: 0x10 is an audio track and 0x14, with control bit
    // 4, a data track.
    EXPECT_EQ(toc.data[5], 0x10);
    EXPECT_EQ(toc.be32(8), 0u);
    EXPECT_EQ(toc.data[13], 0x14);
    EXPECT_EQ(toc.be32(16), 375u);
    EXPECT_EQ(toc.be32(24), 575u);
    auto di = rig.in({0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0}, 34);
    EXPECT_EQ(di.data[2] & 0x03, 2);
    expectIsrcCatalogueAndText(rig, "USRAW0500009", "4006381333931", packs);
    auto rd = rig.in({0x28, 0, 0, 0, 0x01, 0x77, 0, 0, 200, 0}, 200 * 2048);  // LBA 375
    ASSERT_TRUE(rd.good()) << senseText(rd);
    // The host sent scrambled sectors and READ(10) gives back plain user data, so the drive must
    // have undone the scrambling.
    EXPECT_EQ(rd.data, dataUser);
    auto au = rig.in({0xBE, 0, 0, 0, 0, 10, 0, 0, 1, 0x10, 0, 0}, 2352);
    EXPECT_EQ(std::memcmp(au.data.data(), audio.data() + 10 * 2352, 2352), 0);
}

}  // namespace
}  // namespace kowdm::test

namespace kowdm::test {
namespace {

// Selects the underrun protection of page 5 (BUFE) and of the vendor page 0x30 (byte 3 bit 0).
Reply selectProtection(Rig& rig, bool bufe, bool page30) {
    auto p = page5(rig);
    // The two pages go out in separate MODE SELECT commands, page 5 first. If the drive refuses
    // it, the function returns that answer and page 0x30 stays as it was.
    p[0] = p[1] = 0;
    p[8 + 2] = static_cast<uint8_t>((p[8 + 2] & ~0x40) | (bufe ? 0x40 : 0));
    auto r = rig.out({0x55, 0x10, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(p.size()), 0}, p);
    if (!r.good()) return r;
    auto v = rig.in({0x5A, 0, 0x30, 0, 0, 0, 0, 0, 64, 0}, 64);
    EXPECT_TRUE(v.good()) << senseText(v);
    auto q = v.modeData10();
    q[0] = q[1] = 0;
    q[8 + 3] = static_cast<uint8_t>((q[8 + 3] & ~0x01) | (page30 ? 0x01 : 0));
    return rig.out({0x55, 0x10, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(q.size()), 0}, q);
}

TEST(Buffer, EmulatedSpeedLosesAStarvedRecordingUnlessProtected) {
    // Each row names a drive, the two switches and whether they must save the recording. The first
    // and third rows show the loss without protection, the others show one switch at a time.
    const struct {
        const char* personality;
        bool bufe, page30, protects;
    } cases[] = {
        {"dvd-burner", false, false, false},
        {"dvd-burner", true, false, true},
        {"legacy-cd-burner", false, false, false},
        {"legacy-cd-burner", false, true, true},  // the older drive's own switch
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.personality) + (k.bufe ? " BUFE" : "") + (k.page30 ? " page 0x30" : ""));
        // The first write of 16 sectors is 32 KiB and fits into the 64 KiB buffer, so it succeeds
        // in every row. Even at 75 sectors a second it drains in about 213 ms, and the 400 ms
        // pause leaves the buffer empty.
        Rig rig(nlohmann::json{{"emulateSpeed", true}, {"bufferKB", 64}, {"personality", k.personality}});
        rig.insert("blank:cd-r");
        ASSERT_TRUE(rig.none({0xBB, 0, 0xFF, 0xFF, 0, 176, 0, 0, 0, 0, 0, 0}).good());  // slowest write speed
        setWrite(rig, 1, 4, 8, false);
        auto sel = selectProtection(rig, k.bufe, k.page30);
        ASSERT_TRUE(sel.good()) << senseText(sel);
        ASSERT_TRUE(writeAt(rig, 0, 16, pattern(16 * 2048, 1)).good());
        std::this_thread::sleep_for(std::chrono::milliseconds(400));  // 16 sectors drain in a tenth of that
        // The write continues at the right address, so a failure can come only from the pause.
        // Unprotected, it is reported here, on the first command after the loss, as a write error.
        auto r = writeAt(rig, 16, 16, pattern(16 * 2048, 1));
        if (k.protects) {
            EXPECT_TRUE(r.good()) << senseText(r);
        } else {
            EXPECT_SENSE(r, 3, 0x0C, 0x09);
        }
    }
}

TEST(LegacyCdBurner, HasNoBufeAndWritesNoCdText) {
    Rig rig(nlohmann::json{{"personality", "legacy-cd-burner"}});
    rig.insert("blank:cd-r");
    EXPECT_EQ(page5(rig)[8 + 2] & 0x40, 0);
    auto mask = rig.in({0x5A, 0, 0x45, 0, 0, 0, 0, 0, 254, 0}, 254).modeData10();  // changeable values
    // A clear bit in the changeable values means that a host cannot set BUFE at all, so the
    // attempt below must be refused and not silently ignored.
    EXPECT_EQ(mask.at(8 + 2) & 0x40, 0);
    EXPECT_SENSE(selectProtection(rig, true, false), 5, 0x26, 0x00);
    EXPECT_EQ(page5(rig)[8 + 2] & 0x40, 0);  // the refused page changed nothing

    setWrite(rig, 2, 0, 0, false);
    // The refused sheet comes first on purpose: the plain one must be accepted after it, which
    // shows that the refusal left nothing behind.
    for (bool cdText : {true, false}) {
        SCOPED_TRACE(cdText);
        auto cue = cueSheet(cdText, "", "");
        auto r = rig.out({0x5D, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(cue.size()), 0}, cue);
        if (cdText) {
            EXPECT_SENSE(r, 5, 0x26, 0x00);
            // Refused: no session was begun, so a write still has no cue sheet.
            EXPECT_SENSE(writeAt(rig, -150, 1, pattern(2352, 0)), 5, 0x2C, 0x00);
        } else {
            EXPECT_TRUE(r.good()) << senseText(r);
        }
    }
}

// The disc turns by sectors: 75 a second per 1x on CD whatever the block size,
// 1385 kB/s of 2048-byte sectors on DVD.
TEST(Buffer, EmulatedRatesCountSectors) {
    // kbs is what the host asks for, and the other two numbers are what the status must show. On
    // CD 4x is 4 * 75 = 300 sectors a second and 4 * 176.4 = 706 kB/s rounded down. On DVD 5540000
    // / 2048 gives 2705. 0xFFFF asks for the fastest speed.
    const struct {
        const char* medium;
        uint16_t kbs;
        uint32_t writeKBs, writePerSecond;
    } cases[] = {
        {"blank:cd-r", 706, 706, 300},      // 4x
        {"blank:cd-r", 1764, 1764, 750},    // 10x
        {"blank:cd-r", 0xFFFF, 8467, 3600}, // 48x, the fastest
        {"blank:dvd+r", 5540, 5540, 2705},  // 4x
        {"blank:dvd+r", 3324, 3324, 1623},  // 2.4x
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.medium) + " " + std::to_string(k.kbs));
        Rig rig;
        rig.insert(k.medium);
        ASSERT_TRUE(rig.none({0xBB, 0, 0xFF, 0xFF, static_cast<uint8_t>(k.kbs >> 8), static_cast<uint8_t>(k.kbs), 0,
                              0, 0, 0, 0, 0})
                        .good());
        auto st = rig.control({{"op", "status"}});
        EXPECT_EQ(st["writeSpeed"]["kBs"], k.writeKBs) << st.dump();
        EXPECT_EQ(st["writeSpeed"]["sectorsPerSecond"], k.writePerSecond) << st.dump();
    }
}

// CD-Text in ISO 8859-1 (character code 0) holds bytes that are not UTF-8: the burn
// is still answered good, saved, and read back whole after the service restarts.
TEST(SessionAtOnce, SingleByteCdTextSurvivesARestart) {
    Rig rig;
    CdTextBlock b;
    // The last title is written as two literals because a hex escape takes in all hex digits that
    // follow it: with the "e" joined on, \xe9e would be one escape too large for a char.
    b.fields[0] = {"Caf\xe9", "Cr\xe8me", "Br\xfbl\xe9" "e"};
    b.fields[1] = {"Na\xefve", "", ""};
    auto packs = buildCdTextPacks({b}, 1, 2);
    auto audio = burnSaoWithCdText(rig, packs);
    auto sync = rig.none({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(sync.good()) << senseText(sync);

    namespace fs = std::filesystem;
    const std::string json = rig.stateDir() + "/medium.json";
    ASSERT_TRUE(fs::exists(json));
    // The saved description must be readable and writable by its owner only. The loop after it
    // checks that saving left no temporary file in the state folder.
    EXPECT_EQ(fs::status(json).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    for (const auto& e : fs::directory_iterator(rig.stateDir()))
        EXPECT_TRUE(e.path().filename() == "medium.json" || e.path().filename() == "medium.bin") << e.path();

    // crash drops the drive without a save, so what is read back now must have reached the state
    // folder by the time SYNCHRONIZE CACHE was answered.
    rig.crash();
    auto text = rig.in({0x43, 0, 5, 0, 0, 0, 0, 0x90, 0, 0}, 0x9000);
    ASSERT_TRUE(text.good()) << senseText(text);
    EXPECT_EQ(text.tocPayload(), packs);
    auto toc = rig.in({0x43, 0, 0, 0, 0, 0, 0, 0x03, 0x24, 0}, 804);
    ASSERT_TRUE(toc.good());
    EXPECT_EQ(toc.data[3], 2);
    EXPECT_EQ(toc.be32(20 + 4), 1725u);
    auto rd = rig.in({0xBE, 0, 0, 0, 0x03, 0xCF, 0, 0, 2, 0x10, 0, 0}, 2 * 2352);  // LBA 975
    ASSERT_TRUE(rd.good());
    EXPECT_EQ(std::memcmp(rd.data.data(), audio.data() + (975 + 150) * 2352, 2 * 2352), 0);
    // The description shows such texts by their bytes, and takes them back so.
    auto status = rig.control({{"op", "status"}});
    ASSERT_TRUE(status["ok"].get<bool>()) << status.dump();
    // JSON text has to be UTF-8, so a title that is not is shown as an object with its bytes in
    // hex: 43 61 66 e9 is "Caf" and the ISO 8859-1 letter E9.
    EXPECT_EQ(status["medium"]["cdText"][0]["title"][0], (nlohmann::json{{"hex", "436166e9"}}));
    std::string error;
    // The way back takes upper-case hex digits as well and lets hex objects and plain strings
    // stand in the same list. The result is compared by its bytes after a pass through the packs.
    auto again = Medium::fromJson(
        nlohmann::json{{"type", "cd-rom"},
                       {"cdText", {{{"title", {{{"hex", "436166E9"}}, "One"}}}}},
                       {"sessions", {{{"tracks", {{{"mode", "audio"}, {"length", 300}}}}}}}},
        error);
    ASSERT_TRUE(again) << error;
    auto blocks = parseCdTextPacks(again->cdText);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].fields[0][0], "Caf\xe9");
}

// What a Track At Once recording was acknowledged stays recorded when the service is
// killed: with a SYNCHRONIZE CACHE the closed track and its data; without one, at
// least the track's place, so the written area never becomes writable again.
TEST(TrackAtOnce, AcknowledgedSectorsSurviveAKill) {
    for (const bool synced : {true, false}) {
        SCOPED_TRACE(synced ? "synchronised" : "not synchronised");
        Rig rig;
        rig.insert("blank:cd-r");
        setWrite(rig, 1, 4, 8, true);
        auto data = pattern(static_cast<size_t>(300) * 2048, 3);
        // Ten writes of 30 sectors are each acknowledged on their own. The 30 in the size check
        // below is therefore the smallest trace an unsynchronised recording may leave, while a
        // synchronised one must show all 300.
        for (int32_t s = 0; s < 300; s += 30) {
            std::vector<uint8_t> part(data.begin() + s * 2048, data.begin() + (s + 30) * 2048);
            ASSERT_TRUE(writeAt(rig, s, 30, part).good()) << s;
        }
        if (synced) {
            ASSERT_TRUE(rig.none({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}).good());
        }
        rig.crash();
        rig.none({0, 0, 0, 0, 0, 0});  // the restart's unit attention, if any
        auto ti = trackInfo(rig, 1);
        ASSERT_TRUE(ti.good()) << senseText(ti);
        EXPECT_EQ(ti.be32(8), 0u);  // track start
        EXPECT_GE(ti.be32(24), synced ? 300u : 30u) << "track size";
        // LBA 0 must be refused in both cases. If the track were forgotten the drive would offer
        // address 0 again, and on write-once media that area is already used.
        EXPECT_FALSE(writeAt(rig, 0, 30, data).good()) << "the recorded area was given back";
        if (synced) {
            auto rd = rig.in({0x28, 0, 0, 0, 0, 0, 0, 0, 10, 0}, 10 * 2048);
            ASSERT_TRUE(rd.good()) << senseText(rd);
            EXPECT_EQ(std::memcmp(rd.data.data(), data.data(), 10 * 2048), 0);
        }
    }
}

}  // namespace
}  // namespace kowdm::test

namespace kowdm::test {
namespace {

// A Mode 1 sector of `seed` data as the drive would make it at `lba`.
std::vector<uint8_t> mode1Sector(int32_t lba, uint8_t seed) {
    // encodeSector completes the plain sector from the LBA and the user data at byte 16, so a
    // change made afterwards breaks the EDC or the parity. The result is not scrambled; raw
    // writing needs that as a further step.
    std::vector<uint8_t> s(2352, 0);
    auto user = pattern(2048, seed);
    std::memcpy(s.data() + 16, user.data(), 2048);
    cd::encodeSector(std::span<uint8_t, 2352>(s.data(), 2352), lba, cd::SectorMode::Mode1);
    return s;
}

// The flags 0xF8 ask READ CD for all of the sector: sync, headers, user data and EDC with parity,
// 2352 bytes. The data is returned whatever the status, so a caller that expects a failure must
// pass reply and look there.
std::vector<uint8_t> readCdFull(Rig& rig, int32_t lba, Reply* reply = nullptr) {
    auto r = rig.in({0xBE, 0, static_cast<uint8_t>(lba >> 24), static_cast<uint8_t>(lba >> 16),
                     static_cast<uint8_t>(lba >> 8), static_cast<uint8_t>(lba), 0, 0, 1, 0xF8, 0, 0},
                    2352);
    if (reply) *reply = r;
    return r.data;
}

// Whole sectors from the host are what the disc holds: a damaged one reads as a damaged
// sector of a disc does, and the CUE/BIN export hands every one out byte for byte.
TEST(RawWriting, SectorsAreKeptAsWrittenAndDamagedOnesFailToRead) {
    Rig rig;
    rig.insert("blank:cd-r");
    setWrite(rig, 3, 0, 3, false);
    // What each program-area sector of track 1 holds after the drive descrambles it.
    std::vector<std::vector<uint8_t>> disc;
    std::vector<uint8_t> stream;
    int32_t at = -150;
    for (int32_t lba = -150; lba < 32; ++lba) {
        std::vector<uint8_t> sec = mode1Sector(lba, static_cast<uint8_t>(lba));
        bool scrambleIt = true;
        cd::QFrame q = lba < 0 ? cd::qPosition(4, 1, 0, -lba, lba) : cd::qPosition(4, 1, 1, lba, lba);
        // The damage is done after encoding and before scrambling, so the EDC and parity still
        // describe the sound sector. Each of the four sectors breaks a different rule, and each
        // must be reported.
        if (lba == 5) sec[100] ^= 0x01;                 // user data no longer matches its EDC
        if (lba == 6) scrambleIt = false;               // the host forgot to scramble it
        if (lba == 7) sec = mode1Sector(8, 7);          // the header names another address
        if (lba == 9) sec[2349] ^= 0x80;                // damaged parity only
        if (lba >= 30) q = cd::qPosition(4, 0xAA, 1, lba - 30, lba);  // lead-out
        if (lba >= 0 && lba < 30) {
            std::vector<uint8_t> kept = sec;
            // The drive descrambles whatever it receives. Scrambling is an XOR with a fixed
            // sequence and so its own inverse, which means that a sector sent plain ends up on the
            // disc scrambled.
            if (!scrambleIt) cd::scramble(std::span<uint8_t, 2352>(kept.data(), 2352));
            disc.push_back(kept);
        }
        if (scrambleIt) cd::scramble(std::span<uint8_t, 2352>(sec.data(), 2352));
        rawSector(stream, sec.data(), q, lba < 0 || lba >= 30);
        // 182 sectors make 11 writes of 16, and the test for LBA 31 sends the last 6.
        if (stream.size() == 16 * 2448 || lba == 31) {
            const uint16_t n = static_cast<uint16_t>(stream.size() / 2448);
            ASSERT_TRUE(writeAt(rig, at, n, stream).good()) << at;
            at += n;
            stream.clear();
        }
    }
    ASSERT_TRUE(rig.none({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}).good());

    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        // Both READ CD and READ(10) must report the error, also for LBA 9, whose user data is
        // intact and only the parity is wrong.
        for (int32_t lba : {5, 6, 7, 9}) {
            SCOPED_TRACE(lba);
            Reply r;
            readCdFull(rig, lba, &r);
            EXPECT_SENSE(r, 3, 0x11, 0x05);
            EXPECT_SENSE(rig.in({0x28, 0, 0, 0, 0, static_cast<uint8_t>(lba), 0, 0, 1, 0}, 2048), 3, 0x11, 0x05);
        }
        // These are the sound neighbours of the damaged sectors and the two ends of the track. A
        // read must give the full sector as stored, and READ(10) its bytes 16 to 2063.
        for (int32_t lba : {0, 4, 8, 10, 29}) {
            SCOPED_TRACE(lba);
            EXPECT_EQ(readCdFull(rig, lba), disc[lba]);
            auto r = rig.in({0x28, 0, 0, 0, 0, static_cast<uint8_t>(lba), 0, 0, 1, 0}, 2048);
            ASSERT_TRUE(r.good()) << senseText(r);
            EXPECT_EQ(r.data, std::vector<uint8_t>(disc[lba].begin() + 16, disc[lba].begin() + 2064));
        }
        // A run that starts sound and meets a damaged sector fails as a whole.
        EXPECT_SENSE(rig.in({0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0}, 8 * 2048), 3, 0x11, 0x05);
    };
    check("as recorded");
    rig.reopen();
    check("after a restart");

    const std::string out = rig.dir() + "/raw.cue";
    auto ex = rig.control({{"op", "export"}, {"path", out}});
    ASSERT_TRUE(ex["ok"].get<bool>()) << ex.dump();
    std::ifstream bin(rig.dir() + "/raw.bin", std::ios::binary);
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(bin)), std::istreambuf_iterator<char>());
    // The image holds only the 30 sectors of the track, 70560 bytes, so sector n is at n * 2352.
    // The damaged ones must be in it unrepaired, although the drive refuses to read them.
    ASSERT_EQ(image.size(), 30u * 2352);
    for (int32_t lba = 0; lba < 30; ++lba)
        EXPECT_TRUE(std::equal(disc[lba].begin(), disc[lba].end(), image.begin() + lba * 2352)) << lba;
}

// Track At Once with 2352-byte data blocks: the host's sectors are kept too.
TEST(TrackAtOnce, WholeDataSectorsAreKeptAsWritten) {
    Rig rig;
    rig.insert("blank:cd-r");
    // Block type 0 with a data track means 2352-byte blocks. Unlike in raw mode, the host sends
    // them unscrambled, so the output of mode1Sector goes out as it is.
    setWrite(rig, 1, 4, 0, false);
    std::vector<uint8_t> data;
    for (int32_t lba = 0; lba < 4; ++lba) {
        auto s = mode1Sector(lba, static_cast<uint8_t>(40 + lba));
        // Byte 2000 is user data, so sector 2 no longer matches its EDC. The drive must keep this
        // mismatch and not encode the sector afresh, which would make it read as sound.
        if (lba == 2) s[2000] ^= 0x10;
        data.insert(data.end(), s.begin(), s.end());
    }
    ASSERT_TRUE(writeAt(rig, 0, 4, data).good());
    ASSERT_TRUE(rig.none({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}).good());
    Reply r;
    EXPECT_EQ(readCdFull(rig, 1, &r), std::vector<uint8_t>(data.begin() + 2352, data.begin() + 2 * 2352)) << senseText(r);
    readCdFull(rig, 2, &r);
    EXPECT_SENSE(r, 3, 0x11, 0x05);
}

// Data block type 13 is an 8-byte subheader and 2324 bytes of Form 2 data; the drive adds the EDC.
TEST(TrackAtOnce, Mode2BlocksOf2332BytesLandWhereTheyBelong) {
    Rig rig;
    rig.insert("blank:cd-r");
    setWrite(rig, 1, 4, 13, false);
    std::vector<uint8_t> blocks;
    for (int k = 0; k < 3; ++k) {
        // The subheader is four bytes sent twice: file 1, channel k, submode 0x20 (Form 2) and
        // coding 0. A different channel in each block shows whether a block landed in the wrong
        // sector.
        const uint8_t sh[8] = {1, static_cast<uint8_t>(k), 0x20, 0, 1, static_cast<uint8_t>(k), 0x20, 0};
        blocks.insert(blocks.end(), sh, sh + 8);
        auto d = pattern(2324, static_cast<uint8_t>(70 + k));
        blocks.insert(blocks.end(), d.begin(), d.end());
    }
    ASSERT_TRUE(writeAt(rig, 0, 3, blocks).good());
    ASSERT_TRUE(rig.none({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}).good());
    for (int32_t lba = 0; lba < 3; ++lba) {
        SCOPED_TRACE(lba);
        auto sec = readCdFull(rig, lba);
        ASSERT_EQ(sec.size(), 2352u);
        // The 2332 bytes from the host fill bytes 16 to 2347. The drive supplies the rest: sync
        // and header before them, with mode 2 in byte 15, and the EDC in the last four bytes.
        EXPECT_TRUE(std::equal(blocks.begin() + lba * 2332, blocks.begin() + (lba + 1) * 2332, sec.begin() + 16));
        EXPECT_EQ(sec[15], 2);
        // The EDC is stored with its low byte first and covers the subheader and the data, 2332
        // bytes from byte 16 on. Sync and header are not part of it.
        uint32_t edc = uint32_t(sec[2348]) | uint32_t(sec[2349]) << 8 | uint32_t(sec[2350]) << 16 |
                       uint32_t(sec[2351]) << 24;
        EXPECT_EQ(edc, cd::edc(std::span<const uint8_t>(sec.data() + 16, 2332)));
    }
}

}  // namespace
}  // namespace kowdm::test
