// Loading a recorded session from a virtual recorder of a private device
// service: discs made by genisoimage and xorriso (ISO 9660, Joliet, UDF,
// Rock Ridge), the medium's say in growing in place, replacement by newer
// files, and crafted discs whose damage each ends with its own code or falls
// back to what can be trusted.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "disc_ready.h"
#include "fs_fixture.h"
#include "kowdm_fixture.h"
#include "shell.h"

using namespace fs_test;

namespace {

// One node as the enumeration reports it. collect fills it by position, so the order of these
// fields must match the braces there. The top bit of fixedLba is a mark and not part of the
// address, which is why readers of it mask with 0x7FFFFFFF first.
struct Entry {
    bool dir = false;
    uint64_t size = 0;
    uint32_t fixedLba = 0;
    uint32_t flags = 0;
};
using Tree = std::map<std::string, Entry>;

// Callback for KoFSEnumerate; context must point to a Tree. The size comes in two halves and is
// joined again, so a high half of 1 and a low half of 0 make 4294967296. Storing by path means a
// path reported twice would leave a single entry with the later values.
int32_t collect(void* context, const char* path, int32_t isFolder, uint32_t sizeHigh, uint32_t sizeLow,
                uint32_t fixedLba, uint32_t flags) {
    (*static_cast<Tree*>(context))[path] = Entry{isFolder != 0, (uint64_t(sizeHigh) << 32) | sizeLow, fixedLba, flags};
    return 1;
}

// What the last import found, in one place.
struct Info {
    // The initial -1 stays in place if the import facts are never filled in. In the tests mode is
    // 0 where the medium appends and 2 where it grows in place, and inPlace then repeats fsEnd.
    int32_t from = -1;
    uint32_t skipped = 0, fsEnd = 0, mode = 0, inPlace = 0;
};

// A disc image built byte by byte.
struct Disc {
    // Starts zero-filled, so a builder writes just the fields that differ from zero. s(n) does no
    // range check, and a write longer than 2048 bytes runs on into the next sector, which some
    // builders use on purpose.
    std::vector<uint8_t> bytes;
    explicit Disc(uint32_t sectors) : bytes(std::size_t(sectors) * 2048) {}
    uint8_t* s(uint32_t n) { return bytes.data() + std::size_t(n) * 2048; }
};

// Little-endian, and bits above the sixteenth are dropped. put32 relies on that for its low half:
// 0x12345678 becomes 78 56 34 12.
void put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}
// ISO 9660 stores such numbers in both byte orders, little-endian first, in eight bytes. The value
// 20 becomes 14 00 00 00 00 00 00 14.
void putBoth32(uint8_t* p, uint32_t v) {
    put32(p, v);
    p[4] = uint8_t(v >> 24), p[5] = uint8_t(v >> 16), p[6] = uint8_t(v >> 8), p[7] = uint8_t(v);
}

// ---- ISO 9660 pieces ---------------------------------------------------

// A directory record at `off` of `sector`; the offset after it is returned.
std::size_t rec(uint8_t* sector, std::size_t off, std::string_view name, uint32_t extent, uint32_t size,
                uint8_t flags, int length = -1, int nameLength = -1) {
    // A record has 33 fixed bytes before the name and must have an even length. For X.TXT;1 that
    // is (33 + 7 + 1) rounded down to even, 40; for the one-byte names of the two head records it
    // is 34.
    const std::size_t natural = (33 + name.size() + 1) & ~std::size_t(1);
    uint8_t* r = sector + off;
    // length and nameLength change just what the record claims about itself. The whole name is
    // still copied and the returned offset still uses the natural length, so a case can store a
    // lie without moving the records after it.
    r[0] = uint8_t(length >= 0 ? length : int(natural));
    putBoth32(r + 2, extent);
    putBoth32(r + 10, size);
    // The recording date counts years from 1900, so these bytes are 2020-01-02 03:04:05 with a
    // zone offset of 0. Tests about newer and older files depend on it lying in the past.
    r[18] = 120, r[19] = 1, r[20] = 2, r[21] = 3, r[22] = 4, r[23] = 5, r[24] = 0;
    r[25] = flags;
    // The volume sequence number 1 as a 16-bit value in both byte orders: the little-endian half
    // has its low byte at 28, the big-endian half at 31.
    r[28] = 1, r[31] = 1;
    r[32] = uint8_t(nameLength >= 0 ? nameLength : int(name.size()));
    std::memcpy(r + 33, name.data(), name.size());
    return off + natural;
}

// Writes the records for the directory itself and its parent, which ISO 9660 names with the single
// bytes 0 and 1. The explicit length of 1 is needed because a plain "\0" would convert to an empty
// name. Both records take 34 bytes, so the first real entry goes at offset 68.
std::size_t dirHead(uint8_t* sector, uint32_t self, uint32_t parent) {
    std::size_t o = rec(sector, 0, std::string_view("\0", 1), self, 2048, 2);
    return rec(sector, o, std::string_view("\1", 1), parent, 2048, 2);
}

// Puts the primary volume descriptor in sector 16, where ISO 9660 readers begin. The root
// directory has no entry in a parent, so its record is embedded here at offset 156. rootSize is
// the size a reader gets from the descriptor and may differ from what the directory says of
// itself.
void primary(Disc& d, uint32_t rootExtent, uint32_t rootSize, uint32_t sectors, bool terminator = true) {
    uint8_t* v = d.s(16);
    v[0] = 1;
    std::memcpy(v + 1, "CD001", 5);
    v[6] = 1;
    putBoth32(v + 80, sectors);
    put16(v + 128, 2048);
    // The big-endian half of the block size 2048, after the little-endian half from put16:
    // together the four bytes are 00 08 08 00.
    v[130] = 0x08, v[131] = 0x00;
    rec(v, 156, std::string_view("\0", 1), rootExtent, rootSize, 2);
    if (terminator) {
        uint8_t* t = d.s(17);
        t[0] = 255;
        std::memcpy(t + 1, "CD001", 5);
        t[6] = 1;
    }
}

// ---- Rock Ridge pieces -------------------------------------------------

std::string both32(uint32_t v) {
    // The eight bytes are built in a string of fixed length so that zeros among them survive when
    // entries are joined with +.
    std::string s(8, '\0');
    putBoth32(reinterpret_cast<uint8_t*>(s.data()), v);
    return s;
}
// One System Use entry; `length` overrides the one its bytes give.
std::string entry(const char* sig, const std::string& data, int length = -1) {
    // The length byte counts the four header bytes as well. nm("Name.txt") has one flag byte and
    // eight letters, so its length is 4 + 9 = 13, the number the continuation cases pass to ce.
    // Data beyond 251 bytes would no longer fit that byte.
    return std::string{sig[0], sig[1], char(length >= 0 ? length : int(4 + data.size())), 1} + data;
}
std::string nm(const std::string& name, uint8_t flags = 0) { return entry("NM", std::string(1, char(flags)) + name); }
// Points to more System Use bytes elsewhere: block, offset in it and length. The entry itself
// takes 4 + 3 * 8 = 28 bytes, so ce(40, 100, 28) stored at byte 100 of sector 40 describes exactly
// itself.
std::string ce(uint32_t block, uint32_t offset, uint32_t length) {
    return entry("CE", both32(block) + both32(offset) + both32(length));
}
// The entry that announces the System Use protocol in the root's own record. BE EF are its check
// bytes; skip tells how many bytes to pass over at the start of the System Use area in other
// records.
std::string sp(uint8_t skip = 0) { return entry("SP", std::string{'\xBE', '\xEF', char(skip)}); }
// POSIX attributes: file mode, then one link, user 0 and group 0. The tests vary just the mode,
// whose type bits tell regular files from links, devices and pipes.
std::string px(uint32_t mode) { return entry("PX", both32(mode) + both32(1) + both32(0) + both32(0)); }
// Flag bits of an NM entry: the name goes on in the next NM, or the entry stands for the directory
// itself or for its parent instead of spelling a name.
constexpr uint8_t kContinue = 1, kCurrent = 2, kParent = 4;

// A record whose System Use area holds `su`.
std::size_t suRec(uint8_t* sector, std::size_t off, std::string_view name, uint32_t extent, uint32_t size,
                  uint8_t flags, const std::string& su) {
    // The System Use area must begin at an even offset, so a name of even length gets a pad byte.
    // FILE.TXT;1 has 10 letters and its area begins at 33 + 10 + 1 = 44. The total must stay
    // within 255, because the record's length is a single byte; longer areas have to go through
    // ce.
    const std::size_t head = 33 + name.size() + (name.size() % 2 == 0 ? 1 : 0);
    const std::size_t length = (head + su.size() + 1) & ~std::size_t(1);
    rec(sector, off, name, extent, size, flags, int(length));
    std::memcpy(sector + off + head, su.data(), su.size());
    return off + length;
}

// A volume whose root (sector 20) announces Rock Ridge; the offset after "..".
std::size_t rockRoot(Disc& d, const std::string& announce = sp()) {
    // The total of 400 sectors matches the disc size the crafted tests allocate. With the default
    // announcement of 7 bytes the first record is 34 + 7 rounded up to 42 bytes, and with the 34
    // of the second one the next free offset is 76.
    primary(d, 20, 2048, 400);
    const std::size_t o = suRec(d.s(20), 0, std::string_view("\0", 1), 20, 2048, 2, announce);
    return rec(d.s(20), o, std::string_view("\1", 1), 20, 2048, 2);
}

// ---- UDF pieces --------------------------------------------------------

uint16_t crc16(const uint8_t* p, std::size_t n) {
    // CRC with polynomial 0x1021, start value 0 and the high bit first, as UDF descriptor tags use
    // it. The nine digits 123456789 give 0x31C3. In the inner loop the shift binds tighter than
    // the exclusive or.
    uint16_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= uint16_t(p[i] << 8);
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? uint16_t(crc << 1 ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

// Call this after the descriptor's body is complete: the CRC covers crcLength bytes from offset 16
// on, and a later change there would make the tag wrong. location is the absolute sector for
// volume descriptors but the block within the partition for the file set, file entries and
// identifiers.
void tag(uint8_t* d, uint16_t id, uint32_t location, uint32_t crcLength) {
    put16(d, id);
    put16(d + 2, 2);
    put16(d + 6, 1);
    put16(d + 8, crc16(d + 16, crcLength));
    put16(d + 10, crcLength);
    put32(d + 12, location);
    uint8_t sum = 0;
    // The checksum sums the sixteen tag bytes except its own place at 4. It therefore has to come
    // after the other tag fields, the CRC included.
    for (int i = 0; i < 16; ++i)
        if (i != 4) sum = uint8_t(sum + d[i]);
    d[4] = sum;
}

// Writes 2020-01-02 03:04:05, the same moment the ISO 9660 records carry, so both trees of a
// bridge disc agree on the date.
void stamp(uint8_t* t) {
    put16(t, 0x1000);  // local time, offset 0
    put16(t + 2, 2020);
    t[4] = 1, t[5] = 2, t[6] = 3, t[7] = 4, t[8] = 5;
}

// A small UDF volume (partition at 300, 200 blocks) with what a case asks for.
struct Udf {
    bool bridge = true;       // an ISO 9660 tree beside it, listing ISO.TXT
    bool loop = false;        // a directory identifier naming the root's entry
    bool embedded = false;    // a file whose data lies in its entry
    bool fragmented = false;  // a file in two extents that do not meet
    // A subdirectory whose entry claims 1 GiB of identifiers, far more than the 512 sectors of the
    // image.
    bool hugeDirectory = false;
    bool badName = false;     // an identifier "A/B"
    // The file set descriptor gets tag 257 in place of 256, so its sector is intact but is not
    // what the logical volume says it is.
    bool badFileSet = false;
    bool virtualMap = false;  // a partition map of type 2

    // First sector of the partition. The block numbers in the UDF structures are relative to it,
    // so block 50 is sector 350.
    static constexpr uint32_t P = 300;

    // characteristics is a set of bits: 1 hides the entry, 2 marks a directory. block is where the
    // entry's file entry lies within the partition.
    struct Fid {
        std::string name;
        uint8_t characteristics;
        uint32_t block;
    };

    // Lays out the volume from fixed places: descriptors from sector 32, the anchor at 256, and in
    // the partition the file set in block 0, the root's entry in 1, its identifiers in 2, file
    // entries from 3 and data from 50. The 512 sectors leave room for the partition's end at 500.
    Disc build() const {
        Disc d(512);
        if (bridge) {
            primary(d, 24, 2048, 512);
            std::size_t o = dirHead(d.s(24), 24, 24);
            // ISO.TXT shares the five data bytes of UDF.TXT in block 50. Its name is found in this
            // tree alone, so a test can tell from the listing which of the two trees was read.
            rec(d.s(24), o, "ISO.TXT;1", P + 50, 5, 0);
        }
        // The logical volume before the partition: found by tag, not place.
        uint8_t* lv = d.s(32);
        // The fields a reader needs to get on from here: the block size at 212, the address of the
        // file set (2048 bytes at block 0) at 248, and a partition map table of 6 bytes holding
        // one map.
        put32(lv + 16, 1);
        put32(lv + 212, 2048);
        put32(lv + 248, 2048);
        put32(lv + 252, 0);
        put32(lv + 264, 6);
        put32(lv + 268, 1);
        lv[440] = virtualMap ? 2 : 1;
        lv[441] = 6;
        put16(lv + 442, 1);
        // The map at 440 is 6 bytes long, so the descriptor's content ends at 446, and 446 - 16 =
        // 430 bytes go into the CRC.
        tag(lv, 6, 32, 430);
        uint8_t* pd = d.s(33);
        put32(pd + 16, 2);
        put16(pd + 20, 1);
        std::memcpy(pd + 25, "+NSR02", 6);
        put32(pd + 184, 1);
        // Start and length of the partition: 300 and 200 sectors. The end of the file system the
        // tests expect, 500, is this sum and not the end of the last file.
        put32(pd + 188, P);
        put32(pd + 192, 200);
        tag(pd, 5, 33, 496);
        // A terminating descriptor ends the sequence; apart from its tag the sector stays zero.
        tag(d.s(34), 8, 34, 496);
        // The anchor at sector 256 is where a UDF reader starts. It points to a descriptor
        // sequence of 16 sectors at 32, of which three are filled.
        uint8_t* a = d.s(256);
        put32(a + 16, 16 * 2048);
        put32(a + 20, 32);
        tag(a, 2, 256, 496);

        uint8_t* fsd = d.s(P);
        // Address of the root directory's file entry: 2048 bytes at block 1. The identifiers of
        // the root and the LOOP case point to the same block.
        put32(fsd + 400, 2048);
        put32(fsd + 404, 1);
        tag(fsd, badFileSet ? 257 : 256, 0, 496);

        std::vector<Fid> fids = {{"UDF.TXT", 0, 3}, {"HIDDEN.TXT", 1, 4}, {"TWO.BIN", 0, 5}, {"EFE.TXT", 0, 6}};
        if (loop) fids.push_back({"LOOP", 2, 1});
        if (embedded) fids.push_back({"EMB.TXT", 0, 7});
        if (fragmented) fids.push_back({"FRAG.BIN", 0, 8});
        if (hugeDirectory) fids.push_back({"BIGDIR", 2, 9});
        // The identifier leads to the intact file entry of UDF.TXT, so nothing but the name can be
        // the reason to leave it out.
        if (badName) fids.push_back({"A/B", 0, 3});
        // The stream is built before the root's file entry because that entry records its exact
        // byte length. It has to fit block 2, since block 3 already holds a file entry.
        std::vector<uint8_t> stream = fidStream(fids);
        fileEntry(d, 1, 4, stream.size(), 0, {{uint32_t(stream.size()), 2}});
        std::memcpy(d.s(P + 2), stream.data(), stream.size());

        file(d, 3, 50, "hello");
        file(d, 4, 51, "hid");
        // Two extents that meet, 2048 bytes in block 52 and 100 in block 53, so the file still has
        // a single start address. The memset below fills both in one run of 2148 bytes.
        fileEntry(d, 5, 5, 2148, 0, {{2048, 52}, {100, 53}});
        std::memset(d.s(P + 52), 't', 2148);
        // The same kind of file described by an extended file entry, whose fields lie at other
        // offsets and whose tag is 266.
        fileEntry(d, 6, 5, 4, 0, {{4, 54}}, true);
        std::memcpy(d.s(P + 54), "efe!", 4);
        if (embedded) {
            uint8_t* fe = d.s(P + 7);
            fe[27] = 5;
            // The value 3 in the low bits of the flags says that the data stands where the
            // allocation descriptors would be. Such a file has no sector address of its own. Its
            // three bytes follow the fixed 176, so the CRC covers 176 + 3 - 16 = 163 bytes.
            put16(fe + 34, 3);
            std::memcpy(fe + 56, "\3\0\0\0\0\0\0\0", 8);
            stamp(fe + 84);
            put32(fe + 172, 3);
            std::memcpy(fe + 176, "emb", 3);
            tag(fe, 261, 7, 176 + 3 - 16);
        }
        // Between block 55 and block 60 lies a gap, so unlike TWO.BIN this file cannot be given as
        // one address and a size.
        if (fragmented) fileEntry(d, 8, 5, 2058, 0, {{2048, 55}, {10, 60}});
        // The upper two bits of an extent length are its type, so one extent can hold less than 1
        // GiB. 0x3FFFF800 is the largest multiple of 2048 below that limit, one block short of the
        // size the entry claims.
        if (hugeDirectory) fileEntry(d, 9, 4, 1ull << 30, 0, {{0x3FFFF800u, 10}});
        return d;
    }

    static std::vector<uint8_t> fidStream(const std::vector<Fid>& children) {
        std::vector<uint8_t> s;
        auto add = [&](const std::string& name, uint8_t characteristics, uint32_t block) {
            // The stored name begins with a byte for its encoding, here 8 for one byte a
            // character, and that byte counts in the length. The parent's identifier has no name
            // and so a length of 0.
            const std::size_t nameLength = name.empty() ? 0 : name.size() + 1;
            // Identifiers are padded to a multiple of four. UDF.TXT needs 38 + 8 = 46 bytes and
            // gets 48; the parent's needs 38 and gets 40. The next identifier begins right there,
            // without regard to sectors.
            const std::size_t length = (38 + nameLength + 3) & ~std::size_t(3);
            std::vector<uint8_t> f(length);
            put16(f.data() + 16, 1);
            f[18] = characteristics;
            f[19] = uint8_t(nameLength);
            put32(f.data() + 20, 2048);
            put32(f.data() + 24, block);
            if (nameLength) {
                f[38] = 8;
                std::memcpy(f.data() + 39, name.data(), name.size());
            }
            // All identifiers carry location 2 because the whole stream lies in that block. The
            // CRC takes in the padding as well.
            tag(f.data(), 257, 2, uint32_t(length - 16));
            s.insert(s.end(), f.begin(), f.end());
        };
        // The first identifier is the parent's: 0x0A is the directory bit 2 and the parent bit 8.
        // The root is its own parent, hence block 1.
        add("", 0x0A, 1);
        for (const Fid& c : children) add(c.name, c.characteristics, c.block);
        return s;
    }

    // Writes a plain or an extended file entry followed by its allocation descriptors, pairs of a
    // length in bytes and a block. Type 4 is a directory and 5 a file. The extended form has 216
    // fixed bytes in place of 176, which shifts the modification time and the descriptor length
    // too.
    static void fileEntry(Disc& d, uint32_t block, uint8_t type, uint64_t infoLength, uint16_t adType,
                          std::vector<std::pair<uint32_t, uint32_t>> ads, bool extended = false) {
        uint8_t* fe = d.s(P + block);
        put16(fe + 20, 4);
        fe[27] = type;
        put16(fe + 34, adType);
        put32(fe + 56, uint32_t(infoLength));
        put32(fe + 60, uint32_t(infoLength >> 32));
        const std::size_t fixed = extended ? 216 : 176;
        stamp(fe + (extended ? 92 : 84));
        put32(fe + (extended ? 212 : 172), uint32_t(ads.size() * 8));
        for (std::size_t k = 0; k < ads.size(); ++k) {
            put32(fe + fixed + k * 8, ads[k].first);
            put32(fe + fixed + k * 8 + 4, ads[k].second);
        }
        // The tag comes last, as its CRC covers the entry and its descriptors: with one descriptor
        // in a plain entry, 176 + 8 - 16 = 168 bytes.
        tag(fe, extended ? 266 : 261, block, uint32_t(fixed + ads.size() * 8 - 16));
    }

    static void file(Disc& d, uint32_t block, uint32_t dataBlock, const std::string& content) {
        fileEntry(d, block, 5, content.size(), 0, {{uint32_t(content.size()), dataBlock}});
        std::memcpy(d.s(P + dataBlock), content.data(), content.size());
    }
};

// ---- The drive ---------------------------------------------------------

class Import : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // One service with one drive serves the whole suite, so each test puts in the medium it
        // needs and does not count on what the drive held before.
        svc_ = new miru::test::KowdmService(nlohmann::json{{"drives", {{{"personality", "dvd-burner"}, {"loadMs", 10}}}}});
    }
    static void TearDownTestSuite() {
        delete svc_;
        svc_ = nullptr;
    }
    void SetUp() override {
        // The suite's socket has to be in the environment before the library is started on this
        // transport. miru-cli gets the same path later through its own command line.
        setenv("KOWDM_DEVICE", svc_->socketPath().c_str(), 1);
        ASSERT_EQ(KoInit(KO_TRANSPORT_WDM, nullptr), 0);
        int32_t count = 0;
        KoScanDrives(&count, nullptr);
        ASSERT_EQ(KoGetDriveHandle("h100t0", &drive_), 0);
        // A folder for each test, named after it: several tests write images under the same file
        // names.
        dir_ = stdfs::path(svc_->folder()) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        stdfs::create_directories(dir_);
    }
    void TearDown() override {
        // Expects an open handle and a started library. A test that gives the drive to another
        // process must therefore open both again before it ends.
        KoReleaseDriveHandle(drive_);
        KoTerminate();
    }

    // The image as the only track of a disc of `type` with room for a session more.
    // With `xa` the track is Mode 2 (CD-ROM XA, Form 1 sectors), as multisession CDs often are.
    void insert(const std::string& image, const std::string& type = "cd-r", bool finalized = false, bool xa = false) {
        // Whole sectors are counted, so a tail shorter than 2048 bytes would not become part of
        // the track.
        const uint64_t sectors = stdfs::file_size(image) / 2048;
        // The description names the image without its folder, and the JSON file is written beside
        // it.
        std::string file = stdfs::path(image).filename().string();
        nlohmann::json track = {{"mode", "mode1"}, {"length", sectors}, {"file", file}};
        if (xa) {
            const std::string data = readAll(image);
            std::string form1;
            // Each sector becomes 2336 bytes: an 8-byte subheader, in which the data mark 0x08
            // appears twice, then the 2048 data bytes, then 280 zero bytes in the place of the
            // error codes.
            for (uint64_t k = 0; k < sectors; ++k)
                form1 += std::string("\0\0\x08\0\0\0\x08\0", 8) + data.substr(k * 2048, 2048) + std::string(280, '\0');
            // The XA form goes to a file of its own, so the plain image stays as it was.
            file += ".xa";
            writeAll(stdfs::path(image).parent_path() / file, form1);
            track = {{"mode", "mode2"}, {"length", sectors}, {"file", file}, {"sectorSize", 2336}};
        }
        const nlohmann::json d = {
            {"type", type},
            {"finalized", finalized},
            {"sessions", {{{"format", xa ? 32 : 0}, {"tracks", {track}}}}}};
        const stdfs::path json = stdfs::path(image).replace_extension(".json");
        writeAll(json, d.dump());
        const auto answer = svc_->control({{"op", "insert"}, {"drive", 0}, {"medium", json.string()}});
        ASSERT_FALSE(answer.contains("error")) << answer.dump();
        // The disc information has to be read before a session can be loaded: without this step
        // KoFSLoadExisting answers 23, as the test of refusals shows.
        ASSERT_EQ(miru::test::readDiscType(drive_, nullptr, 20), 0);
    }
    std::string write(const std::string& name, const Disc& d) {
        const std::string p = (dir_ / name).string();
        writeAll(p, std::string(d.bytes.begin(), d.bytes.end()));
        return p;
    }

    // A fresh volume with the disc's first track loaded: the result, the tree and the import facts.
    int32_t load(Tree& tree, Info& info, KoFSHandle* keep = nullptr) {
        KoFSHandle fs = 0;
        EXPECT_EQ(KoFSInit(&fs), 0);
        const int32_t r = KoFSLoadExisting(fs, drive_, 0, 0);
        // Runs even if loading failed, because several cases check which paths were already in the
        // tree when the error came.
        KoFSEnumerate(fs, &tree, collect);
        KoFSGetImportInfo(fs, &info.from, &info.skipped, &info.fsEnd, &info.mode, &info.inPlace);
        // With keep set the caller gets the volume still open and has to end it with KoFSEnd;
        // otherwise it ends here.
        if (keep)
            *keep = fs;
        else
            KoFSEnd(fs);
        return r;
    }

    // A crafted disc of 400 sectors in the drive, loaded: the result, the
    // paths of the tree and the import facts.
    struct Crafted {
        int32_t result;
        std::set<std::string> paths;
        Info info;
    };
    Crafted loadCrafted(const std::string& name, const std::function<void(Disc&)>& build) {
        // The builder receives 400 zeroed sectors, so whatever it does not write is read as empty,
        // such as the missing descriptors of the case without a volume.
        Disc d(400);
        build(d);
        insert(write(name, d));
        Tree tree;
        Crafted c{};
        c.result = load(tree, c.info);
        for (const auto& [p, e] : tree) c.paths.insert(p);
        return c;
    }

    // The bytes of a file as the drive reads them at its imported address.
    std::string readBack(const Entry& e) {
        // Rounds up to whole sectors, since the drive reads nothing smaller: 300000 bytes need
        // 147, fetched as 64, 64 and 19. An empty file needs none and yields an empty string.
        const uint32_t sectors = uint32_t((e.size + 2047) / 2048);
        std::string out;
        int32_t reader = 0;
        if (KoGetSectorsOpen(&reader, drive_, KO_TRK_MODE1, KO_SPEED_MAX, 0) != 0) return out;
        std::vector<char> buf(64 * 2048);
        for (uint32_t at = 0; at < sectors;) {
            const uint32_t n = std::min<uint32_t>(64, sectors - at);
            // The address is used without its top bit. A failed read ends the loop, and the
            // caller's comparison then fails on the shorter text.
            if (KoGetSectors(reader, buf.data(), int32_t((e.fixedLba & 0x7FFFFFFF) + at), int32_t(n)) != 0) break;
            out.append(buf.data(), std::size_t(n) * 2048);
            at += n;
        }
        KoGetSectorsClose(reader);
        // Cuts off the filling of the last sector. The minimum matters after a failed read:
        // without it resize would pad the text with zeros up to the expected length and hide how
        // much was read.
        out.resize(std::min<std::size_t>(out.size(), e.size));
        return out;
    }

    // docs/a.txt, sub/deep/big.bin (several sectors), .secret (hidden) and an empty folder.
    stdfs::path sourceTree() {
        const stdfs::path src = dir_ / "src";
        writeAll(src / "docs" / "a.txt", "hello");
        std::string big(300000, '\0');
        // Within a sector the pattern repeats, but i / 2048 adds the sector's number: the first
        // byte of sector 0 is 0, that of sector 1 is 1. The 147 sectors all differ, so data read
        // from a wrong sector is noticed.
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 2048);
        writeAll(src / "sub" / "deep" / "big.bin", big);
        // An ordinary file on the hard disk. It becomes hidden on the disc just where genisoimage
        // is given the option -hidden.
        writeAll(src / "secret.txt", "hid");
        stdfs::create_directories(src / "empty");
        return src;
    }

    static miru::test::KowdmService* svc_;
    KoDriveHandle drive_ = 0;
    stdfs::path dir_;
};
miru::test::KowdmService* Import::svc_ = nullptr;

TEST_F(Import, EachFileSystemComesInWithItsNamesAddressesAndHiddenFlag) {
    const stdfs::path src = sourceTree();
    struct Case {
        const char* options;
        int32_t from;
        const char* a;
        const char* big;
        const char* secret;
        bool hidden;  // genisoimage marks hidden files in its ISO 9660 and Joliet records only
        bool xa;
    };
    // Joliet and UDF keep the names as they are, while plain ISO 9660 turns them to upper case.
    // The second case repeats the first with the same data in another kind of sector, so its
    // results must be the same.
    const Case cases[] = {
        {"-J -r", KO_FS_FROM_JOLIET, "\\docs\\a.txt", "\\sub\\deep\\big.bin", "\\secret.txt", true, false},
        {"-J -r", KO_FS_FROM_JOLIET, "\\docs\\a.txt", "\\sub\\deep\\big.bin", "\\secret.txt", true, true},
        {"", KO_FS_FROM_ISO, "\\DOCS\\A.TXT", "\\SUB\\DEEP\\BIG.BIN", "\\SECRET.TXT", true, false},
        {"-udf -J -r", KO_FS_FROM_UDF, "\\docs\\a.txt", "\\sub\\deep\\big.bin", "\\secret.txt", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.options) + (c.xa ? " on a Mode 2 XA track" : ""));
        const std::string iso = (dir_ / "first.iso").string();
        const Outcome g = run(std::string("genisoimage -quiet ") + c.options + " -hidden secret.txt -o " +
                              quote(iso) + " " + quote(src.string()));
        ASSERT_EQ(g.exitCode, 0) << g.out;
        insert(iso, "cd-r", false, c.xa);
        Tree tree;
        Info info;
        ASSERT_EQ(load(tree, info), 0);
        EXPECT_EQ(info.from, c.from);
        EXPECT_EQ(info.skipped, 0u);
        EXPECT_EQ(info.mode, 0u) << "a CD-R appends";
        std::set<std::string> paths;
        for (const auto& [p, e] : tree) paths.insert(p);
        const std::string docs = stdfs::path(c.a).parent_path().string();
        std::set<std::string> want = {c.a, c.big, c.secret};
        // Adds the parent folders of each file: \sub\deep\big.bin brings \sub and \sub\deep.
        // Inserting into a set leaves the running iterator valid, and a parent sorts before its
        // child, so the loop does not meet the new paths. The search starts at 1 to pass over the
        // leading backslash.
        for (const std::string& p : want)
            for (std::size_t at = p.find('\\', 1); at != std::string::npos; at = p.find('\\', at + 1))
                want.insert(p.substr(0, at));
        // No file lies in this folder, so the loop above cannot derive it and it has to be named
        // here.
        want.insert(std::string(1, '\\') + (c.from == KO_FS_FROM_ISO ? "EMPTY" : "empty"));
        EXPECT_EQ(paths, want);
        for (const char* p : {c.a, c.big, c.secret}) {
            const Entry& e = tree[p];
            EXPECT_EQ(e.flags & KO_FS_NODE_IMPORTED, KO_FS_NODE_IMPORTED) << p;
            EXPECT_TRUE(e.fixedLba & KO_FS_FIXED_IMPORTED) << p;
        }
        EXPECT_EQ(readBack(tree[c.a]), "hello");
        EXPECT_EQ(readBack(tree[c.big]), readAll(src / "sub" / "deep" / "big.bin"));
        EXPECT_EQ(readBack(tree[c.secret]), "hid");
        // The flag must match in both directions: a UDF case that reported the file as hidden
        // would fail as well, since that image does not record it.
        EXPECT_EQ(tree[c.secret].flags & KO_FS_NODE_HIDDEN, c.hidden ? KO_FS_NODE_HIDDEN : 0u);
        EXPECT_EQ(tree[c.a].flags & KO_FS_NODE_HIDDEN, 0u);
    }
}

// This engine's own UDF images, with and without the ISO 9660 tree beside
// them: the UDF tree is the one read, hidden flags and data addresses intact,
// and the file system ends after its closing anchor.
TEST_F(Import, OurOwnUdfImagesComeBackThroughUdf) {
    // Three sectors with the last one partly filled, so both the address and the exact size are
    // checked.
    const std::string big(5000, 'b');
    for (uint32_t flags : {KO_FS_UDF, KO_FS_UDF | KO_FS_ISO_LEVEL1 | KO_FS_JOLIET_LONG}) {
        SCOPED_TRACE(flags);
        KoFSHandle fs = 0;
        ASSERT_EQ(KoFSInit(&fs), 0);
        struct File {
            const char* path;
            std::string content;
            uint32_t extra;
        };
        // Names outside ASCII, a file of several sectors, a hidden one and an empty one, which has
        // no data to read at all.
        const File files[] = {{"\\Ünïcödé\\名前.txt", "unicode", 0}, {"\\docs\\big.bin", big, 0},
                              {"\\.hidden", "hid", KO_FS_NODE_HIDDEN}, {"\\empty.txt", "", 0}};
        int k = 0;
        for (const File& f : files) {
            const std::string src = (dir_ / ("src" + std::to_string(k++))).string();
            writeAll(src, f.content);
            ASSERT_EQ(KoFSNewFileEx(fs, f.path, src.c_str(), 1700000000, 1700000000, 0, uint32_t(f.content.size()), 0, 0,
                                    nullptr, f.extra),
                      0);
        }
        ASSERT_EQ(KoFSCompute(fs, 0, flags | KO_FS_NO_DVD_ORDER, nullptr, 0), 0);
        uint32_t total = 0;
        ASSERT_EQ(KoFSGetImageInfo(fs, &total, nullptr), 0);
        std::unique_ptr<ko::flow::Generator> g;
        ASSERT_EQ(ko::fs::makeGenerator(fs, &g), 0);
        const std::string image = (dir_ / "own.iso").string();
        FILE* out = std::fopen(image.c_str(), "wb");
        CheckingSink sink(32, 2048, out);
        char failing[512] = {};
        EXPECT_EQ(g->run(sink, failing, sizeof failing), 0);
        // Closed before the image is inserted: insert takes the number of sectors from the file's
        // size, which needs the buffered bytes to be on disk.
        std::fclose(out);
        // The generator was made from this volume, so it is released before the volume is ended.
        g.reset();
        KoFSEnd(fs);
        insert(image, "dvd+r");
        Tree tree;
        Info info;
        ASSERT_EQ(load(tree, info), 0);
        EXPECT_EQ(info.from, KO_FS_FROM_UDF);
        EXPECT_EQ(info.fsEnd, total) << "the closing anchor is the image's last sector";
        for (const File& f : files) {
            SCOPED_TRACE(f.path);
            ASSERT_EQ(tree.count(f.path), 1u);
            const Entry& e = tree[f.path];
            EXPECT_EQ(e.size, f.content.size());
            EXPECT_EQ(e.flags & KO_FS_NODE_HIDDEN, f.extra);
            EXPECT_EQ(readBack(e), f.content);
        }
    }
}

TEST_F(Import, OverwritableDvdsGrowInPlaceBeyondTheOldData) {
    const stdfs::path src = sourceTree();
    struct Case {
        const char* type;
        const char* options;
        uint32_t mode;
    };
    // Nearly the same image on different media, so the medium decides the mode. DVD-RW appears
    // twice: plain it appends, as dvd-rw-ro it grows in place. The last case shows that a UDF tree
    // beside the others changes nothing in this.
    const Case cases[] = {
        {"cd-r", "-J", 0},       {"dvd-r", "-J", 0},        {"dvd+r", "-J", 0},      {"dvd-rw", "-J", 0},
        {"dvd+rw", "-J", 2},     {"dvd-rw-ro", "-J", 2},    {"dvd+rw", "-udf -J", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.options);
        const std::string iso = (dir_ / "first.iso").string();
        ASSERT_EQ(run(std::string("genisoimage -quiet ") + c.options + " -o " + quote(iso) + " " + quote(src.string())).exitCode, 0);
        insert(iso, c.type);
        Tree tree;
        Info info;
        ASSERT_EQ(load(tree, info), 0);
        EXPECT_EQ(info.mode, c.mode);
        // The old file system ends where the image does (genisoimage pads nothing after it).
        const uint32_t imageSectors = uint32_t(stdfs::file_size(iso) / 2048);
        // A range and not one value: the end found may lie up to 150 sectors before the end of the
        // image, because padding belongs to no file.
        EXPECT_GE(info.fsEnd, imageSectors - 150) << "the end of the file system, not of its padding";
        EXPECT_LE(info.fsEnd, imageSectors);
        EXPECT_EQ(info.inPlace, c.mode == 2 ? info.fsEnd : 0u);
        for (const auto& [p, e] : tree) {
            if (e.dir) continue;
            // New data is placed from fsEnd on, so a file reaching past it would be overwritten
            // when the disc grows. An empty file adds no sectors to its address.
            EXPECT_LE((e.fixedLba & 0x7FFFFFFF) + (e.size + 2047) / 2048, info.fsEnd) << p;
        }
    }
}

TEST_F(Import, ANewerFileReplacesAnImportedOneAnOlderOrEqualOneLeavesIt) {
    const stdfs::path src = sourceTree();
    const std::string iso = (dir_ / "first.iso").string();
    ASSERT_EQ(run("genisoimage -quiet -J -hidden secret.txt -o " + quote(iso) + " " + quote(src.string())).exitCode, 0);
    insert(iso);
    Tree before;
    Info info;
    KoFSHandle fs = 0;
    ASSERT_EQ(load(before, info, &fs), 0);
    const int64_t old = 0;  // any time before the disc's
    const int64_t future = 4102444800;  // 2100
    struct Case {
        const char* path;
        int64_t time;
        bool replaced;
    };
    const std::string newSource = (dir_ / "new.txt").string();
    writeAll(newSource, "new!");
    for (const Case& c : {Case{"\\docs\\a.txt", future, true}, Case{"\\sub\\deep\\big.bin", old, false},
                          Case{"\\secret.txt", old, false}}) {
        SCOPED_TRACE(c.path);
        // The answer is 205 whether or not the new file wins, so it cannot tell the two outcomes
        // apart. The source path read below does: an imported entry gives the text "bogus", a
        // replaced one the path of the new file.
        EXPECT_EQ(KoFSNewFileEx(fs, c.path, newSource.c_str(), c.time, c.time, 0, 4, 0, 0, nullptr, 0), 205);
        char source[512] = {};
        int32_t folder = -1;
        ASSERT_EQ(KoFSFindEntry(fs, c.path, &folder, source, sizeof source), 0);
        EXPECT_EQ(std::string(source), c.replaced ? newSource : "bogus");
    }
    Tree after;
    KoFSEnumerate(fs, &after, collect);
    // Once replaced, the file no longer counts as imported and has the new size of 4 bytes.
    EXPECT_EQ(after["\\docs\\a.txt"].flags & (KO_FS_NODE_IMPORTED | KO_FS_NODE_HIDDEN), 0u);
    EXPECT_EQ(after["\\docs\\a.txt"].size, 4u);
    // The refused file must leave no trace: the old data address is still the one in use.
    EXPECT_EQ(after["\\sub\\deep\\big.bin"].fixedLba, before["\\sub\\deep\\big.bin"].fixedLba);
    EXPECT_EQ(after["\\secret.txt"].flags & KO_FS_NODE_HIDDEN, KO_FS_NODE_HIDDEN) << "an imported file stays hidden";
    KoFSEnd(fs);
}

TEST_F(Import, CraftedIsoDirectoriesEndWithTheirOwnCode) {
    struct Case {
        const char* what;
        std::function<void(Disc&)> build;
        int32_t result;  // < 0: a reader error
        std::set<std::string> paths;
        uint32_t skipped;
    };
    // Writes the descriptor and the two head records of the root in sector 20 and returns 68. size
    // goes into the descriptor, which a reader follows. With 100, a record of 40 bytes placed at
    // 68 would end at 108, past the directory's end.
    auto root = [](Disc& d, uint32_t size = 2048) {
        primary(d, 20, size, 400);
        return dirHead(d.s(20), 20, 20);
    };
    // Damage to the structure gives 26, a directory too large to take gives 25, and a name taken
    // twice gives 205. A folder's path enters the tree before its content is read, so the folder
    // that led to an error is still listed.
    const std::vector<Case> cases = {
        {"a directory naming itself", [&](Disc& d) { rec(d.s(20), root(d), "LOOP", 20, 2048, 2); },
         26, {"\\LOOP"}, 0},
        {"a directory naming its parent",
         [&](Disc& d) {
             // The loop has two steps: the root leads to A in sector 21, and B in there leads back
             // to the root in sector 20.
             rec(d.s(20), root(d), "A", 21, 2048, 2);
             rec(d.s(21), dirHead(d.s(21), 21, 20), "B", 20, 2048, 2);
         },
         26, {"\\A", "\\A\\B"}, 0},
        {"a record past the directory's end", [&](Disc& d) { rec(d.s(20), root(d, 100), "X.TXT;1", 30, 1, 0); }, 26,
         {}, 0},
        {"a name past its record", [&](Disc& d) { rec(d.s(20), root(d), "X.TXT;1", 30, 1, 0, 34, 40); }, 26, {}, 0},
        {"a directory of 4 GiB", [&](Disc& d) { rec(d.s(20), root(d), "HUGE", 21, 0xFFFFF800u, 2); }, 25, {"\\HUGE"}, 0},
        {"a directory beyond the disc", [&](Disc& d) { rec(d.s(20), root(d), "FAR", 0x7FFFFF00u, 2048, 2); }, -1,
         {"\\FAR"}, 0},
        {"names no path may hold",
         [&](Disc& d) {
             // Five entries are refused and counted one by one while the walk goes on, so GOOD.TXT
             // at the end is still found. The name with a zero byte needs its explicit length, or
             // it would end at the E.
             std::size_t o = root(d);
             o = rec(d.s(20), o, "A/B;1", 30, 1, 0);
             o = rec(d.s(20), o, "C\\D;1", 30, 1, 0);
             o = rec(d.s(20), o, std::string_view("E\0F;1", 5), 30, 1, 0);
             o = rec(d.s(20), o, "..", 21, 2048, 2);  // never entered: its extent loops
             o = rec(d.s(20), o, std::string_view("G\x1B[2J", 5), 30, 1, 0);
             rec(d.s(20), o, "GOOD.TXT;1", 30, 1, 0);
             // Sector 21 holds a directory that contains itself. Had the entry above been
             // followed, the result would be 26 and not 0.
             rec(d.s(21), dirHead(d.s(21), 21, 20), "L", 21, 2048, 2);
         },
         0, {"\\GOOD.TXT"}, 5},
        {"a zero length byte ends the sector's records",
         [&](Disc& d) {
             // The size of 4096 covers sectors 20 and 21. After the head records sector 20 is
             // zero, which must lead the reader on to the next sector and not end the directory.
             root(d, 4096);
             rec(d.s(21), 0, "NEXT.TXT;1", 30, 1, 0);
         },
         0, {"\\NEXT.TXT"}, 0},
        {"one file twice", [&](Disc& d) { rec(d.s(20), rec(d.s(20), root(d), "X.TXT;1", 30, 1, 0), "x.txt;1", 31, 1, 0); },
         205, {"\\X.TXT"}, 0},
        {"no volume descriptor", [](Disc&) {}, 26, {}, 0},
        {"a chain of directories deeper than a path can be",
         [&](Disc& d) {
             std::size_t o = root(d);
             rec(d.s(20), o, "D", 21, 2048, 2);
             // Up to 370 nested folders are offered. Each level adds two bytes, a backslash and
             // the D, so 255 levels make 510 bytes and one more would exceed the 511 a path may
             // have. The first folder that does not fit is counted as skipped, and nothing below
             // it is read.
             for (uint32_t k = 21; k < 390; ++k) rec(d.s(k), dirHead(d.s(k), k, k - 1), "D", k + 1, 2048, 2);
         },
         0, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Crafted got = loadCrafted("crafted.iso", c.build);
        if (c.result < 0)
            EXPECT_LT(got.result, 0);
        else
            EXPECT_EQ(got.result, c.result);
        // True for names that begin with "a chain". For this case the set of paths in the table
        // stays empty and the number of paths is checked instead.
        if (std::string(c.what).rfind("a chain", 0) == 0) {
            EXPECT_EQ(got.paths.size(), 255u) << "one level per two bytes of the 511";
        } else {
            EXPECT_EQ(got.paths, c.paths);
        }
        EXPECT_EQ(got.info.skipped, c.skipped);
    }
}

// Discs written on Linux: Rock Ridge names and no Joliet. What comes back is
// the tree xorriso reads from the same image, less what no tree holds (a
// symbolic link, the later of two names differing in case alone), and every
// file's data lies at its address.
TEST_F(Import, RockRidgeDiscsComeBackUnderTheirPosixNames) {
    const stdfs::path src = dir_ / "src";
    std::string accents;
    for (int k = 0; k < 50; ++k) accents += "é";
    // 240 bytes: more than a record holds, so the name goes on in a continuation area.
    const std::string longName = std::string(100, 'N') + accents + std::string(40, 'z');
    // Ten levels, more than the eight ISO 9660 allows. genisoimage -R therefore moves the deeper
    // ones elsewhere and links them back, and the import must show them in their old place.
    const std::string deep = "d1/d2/d3/d4/d5/d6/d7/d8/d9/d10";
    std::string big(300000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 2048);
    struct File {
        std::string path, content;
    };
    const std::vector<File> files = {
        {"Mixed Case Folder/A Long File Name With Spaces.and.dots.txt", "spaces"},
        {"a_name_much_longer_than_thirty_one_characters_for_iso.data", "cut"},
        {"Ünïcödé ñame.txt", "unicode"},
        {"notes;1", "no version to strip"},
        {"trailing.", "no dot to strip"},
        {longName, "long"},
        {deep + "/deep.txt", "ten deep"},
        {"sub/big.bin", big},
        {"Makefile", "upper"},
        {"makefile", "lower"},
    };
    for (const File& f : files) writeAll(src / f.path, f.content);
    stdfs::create_directories(src / "empty");
    stdfs::create_symlink("Mixed Case Folder", src / "link");
    const stdfs::path later = dir_ / "later";
    writeAll(later / "Zweite Sitzung.txt", "second session");
    const std::string iso = (dir_ / "rr.iso").string();
    const std::string xorriso = "xorriso -outdev " + quote(iso) + " -map " + quote(src.string()) + " / -commit";
    struct Case {
        const char* what;
        std::string command;
        std::vector<File> added;
    };
    const Case cases[] = {
        {"genisoimage -R, deep directories relocated",
         "genisoimage -quiet -R -o " + quote(iso) + " " + quote(src.string()),
         {}},
        {"xorriso", xorriso, {}},
        // On a file (as on a DVD+RW) xorriso appends and points sector 16 at the newer session.
        {"xorriso, grown by a second session",
         xorriso + " && xorriso -dev " + quote(iso) + " -map " + quote(later.string()) + " '/Added Later' -commit",
         {{"Added Later/Zweite Sitzung.txt", "second session"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one image path. Left in place, the earlier image would be a medium with
        // data on it for the xorriso commands, and not a fresh one.
        stdfs::remove(iso);
        const Outcome made = run("LC_ALL=C.UTF-8 " + c.command);
        ASSERT_EQ(made.exitCode, 0) << made.out;
        insert(iso);
        Tree tree;
        Info info;
        ASSERT_EQ(load(tree, info), 0);
        EXPECT_EQ(info.from, KO_FS_FROM_ROCK_RIDGE);
        EXPECT_EQ(info.skipped, 2u) << "the link and one of Makefile, makefile";

        std::set<std::string> listed;
        std::istringstream lines(
            miru::test::shellStdout("LC_ALL=C.UTF-8 xorriso -indev " + quote(iso) + " -find / 2>/dev/null"));
        for (std::string line; std::getline(lines, line);) {
            // xorriso prints each path between single quotes. Other lines are dropped, and so is
            // the root, which the imported tree does not list.
            if (line.size() < 3 || line.front() != '\'' || line.back() != '\'' || line == "'/'") continue;
            std::string p = line.substr(1, line.size() - 2);
            std::replace(p.begin(), p.end(), '/', '\\');
            listed.insert(p);
        }
        std::string deepFile = "\\" + deep + "\\deep.txt";
        std::replace(deepFile.begin(), deepFile.end(), '/', '\\');
        // Checks the reference itself before it is used: if the peer did not show the deep path,
        // the comparison of the two sets would prove less than it seems to.
        ASSERT_EQ(listed.count(deepFile), 1u) << "xorriso reads the tree ten deep";
        listed.erase("\\link");
        std::set<std::string> paths;
        for (const auto& [p, e] : tree) paths.insert(p);
        // Which of the two names survives depends on their order on the disc, so either is
        // accepted. The other one is then taken out of the expected list.
        const bool upper = paths.count("\\Makefile") != 0;
        EXPECT_NE(upper, paths.count("\\makefile") != 0) << "one of the two";
        listed.erase(upper ? "\\makefile" : "\\Makefile");
        EXPECT_EQ(paths, listed);
        std::vector<File> all = files;
        all.insert(all.end(), c.added.begin(), c.added.end());
        for (const File& f : all) {
            std::string p = "\\" + f.path;
            std::replace(p.begin(), p.end(), '/', '\\');
            // Passes over the one of the two names that was left out; a missing file of another
            // name still fails below.
            if (!tree.count(p) && (f.path == "Makefile" || f.path == "makefile")) continue;
            SCOPED_TRACE(p);
            ASSERT_EQ(tree.count(p), 1u);
            EXPECT_EQ(tree[p].size, f.content.size());
            EXPECT_EQ(readBack(tree[p]), f.content);
        }
    }
}

// System Use areas as a forged disc may hold them: each either names the
// file, or leaves it under its ISO 9660 name, or leaves it out and counts it;
// none reads outside what it was given, loops, or names a path outside the tree.
TEST_F(Import, CraftedRockRidgeEntriesNameFilesOrFallBack) {
    // FILE.TXT;1 with the System Use area `su`, and bytes at offsets of sector 40.
    using Areas = std::vector<std::pair<uint32_t, std::string>>;
    auto file = [](const std::string& su, const Areas& areas = {}) {
        // The areas are captured by copy because the strings passed in are temporaries, gone long
        // before the case runs.
        return [su, areas](Disc& d) {
            suRec(d.s(20), rockRoot(d), "FILE.TXT;1", 30, 1, 0, su);
            // Offsets may pass the end of sector 40: 13 bytes at 2040 put 8 in it and 5 in sector
            // 41.
            for (const auto& [at, bytes] : areas) std::memcpy(d.s(40) + at, bytes.data(), bytes.size());
        };
    };
    // Files of the root, one per System Use area.
    auto files = [](const std::vector<std::string>& areas) {
        return [areas](Disc& d) {
            // Each record begins where the one before it ended. All of them have to fit into
            // sector 20, as the root is 2048 bytes long.
            std::size_t o = rockRoot(d);
            int k = 0;
            for (const std::string& su : areas)
                o = suRec(d.s(20), o, "F" + std::to_string(k++) + ".TXT;1", 30, 1, 0, su);
        };
    };
    std::string longName;
    // Six pieces of 100 letters and "end" make a name of 603 characters, longer than a whole path
    // may be. Its seven entries take 6 * 105 + 8 = 638 bytes, too many for one record, so the case
    // reaches them through a continuation area.
    for (int k = 0; k < 6; ++k) longName += nm(std::string(100, 'a' + k), kContinue);
    longName += nm("end");
    const std::string cl = entry("CL", both32(22));
    struct Case {
        const char* what;
        std::function<void(Disc&)> build;
        int32_t result;
        std::set<std::string> paths;
        uint32_t skipped;
        int32_t from = KO_FS_FROM_ROCK_RIDGE;
    };
    const std::set<std::string> iso = {"\\FILE.TXT"};
    // Two levels of falling back: damage in one file's area costs that file its long name while
    // the volume still counts as Rock Ridge, whereas a missing or wrong SP in the root makes the
    // whole volume plain ISO 9660. A name that is complete but not allowed is not replaced by the
    // short one; its file is left out and counted.
    const std::vector<Case> cases = {
        {"a name", file(nm("Real Name.txt")), 0, {"\\Real Name.txt"}, 0},
        {"a name in two entries", file(nm("Real ", kContinue) + nm("Name.txt")), 0, {"\\Real Name.txt"}, 0},
        {"a name going on in a continuation area",
         file(nm("Real ", kContinue) + ce(40, 100, 13), {{100, nm("Name.txt")}}), 0, {"\\Real Name.txt"}, 0},
        {"a continuation area across two sectors",
         file(nm("Real ", kContinue) + ce(40, 2040, 13), {{2040, nm("Name.txt")}}), 0, {"\\Real Name.txt"}, 0},
        {"a name after an unknown entry", file(entry("ZZ", "skip") + nm("after")), 0, {"\\after"}, 0},
        {"Latin-1 bytes", file(nm("caf\xE9")), 0, {"\\café"}, 0},
        {"a name after ST", file(entry("ST", "") + nm("after")), 0, iso, 0},
        {"an entry shorter than its header", file(nm("lost") + entry("ZZ", "", 3)), 0, iso, 0},
        {"an entry past the area", file(nm("lost") + entry("ZZ", "", 200)), 0, iso, 0},
        {"a name whose rest never comes", file(nm("lost", kContinue)), 0, iso, 0},
        {"a continuation area naming itself", file(nm("lost") + ce(40, 100, 28), {{100, ce(40, 100, 28)}}), 0, iso, 0},
        {"continuation areas naming each other",
         file(nm("lost", kContinue) + ce(40, 100, 36),
              {{100, nm("x", kContinue) + ce(40, 200, 36)}, {200, nm("y", kContinue) + ce(40, 100, 36)}}),
         0, iso, 0},
        {"a continuation area past the disc", file(nm("lost") + ce(0x7FFFFFF0u, 0, 28)), 0, iso, 0},
        {"a continuation area of 4 GiB", file(nm("lost") + ce(40, 0, 0xFFFFFFFFu)), 0, iso, 0},
        {"a name longer than any path", file(ce(40, 100, uint32_t(longName.size())), {{100, longName}}), 0, {}, 1},
        {"names no path may hold",
         files({nm("a/b"), nm("a\\b"), nm(".."), nm("", kParent), nm("", kCurrent), nm("x\x1By"), nm("good")}), 0,
         {"\\good"}, 6},
        {"a link and devices",
         files({px(0120777) + entry("SL", std::string("\0\0\4dest", 7)) + nm("link"), px(0020644) + nm("char"),
                px(0010644) + nm("fifo"), entry("PN", both32(1) + both32(2)) + nm("block"), px(0100644) + nm("kept")}),
         0, {"\\kept"}, 4},
        {"names differing in case alone", files({nm("Read.me"), nm("read.ME")}), 0, {"\\Read.me"}, 1},
        {"no SP in the root",
         [](Disc& d) { suRec(d.s(20), rockRoot(d, std::string()), "FILE.TXT;1", 30, 1, 0, nm("Real Name.txt")); }, 0,
         iso, 0, KO_FS_FROM_ISO},
        {"SP without its check bytes",
         [](Disc& d) {
             // The second check byte is EE in place of EF. The explicit length keeps the zero at
             // the end, which a plain literal would lose.
             suRec(d.s(20), rockRoot(d, entry("SP", std::string("\xBE\xEE\0", 3))), "FILE.TXT;1", 30, 1, 0, nm("x"));
         },
         0, iso, 0, KO_FS_FROM_ISO},
        {"SP skipping four bytes of each area",
         [](Disc& d) { suRec(d.s(20), rockRoot(d, sp(4)), "FILE.TXT;1", 30, 1, 0, "JUNK" + nm("after four")); }, 0,
         {"\\after four"}, 0},
        {"a deep directory moved and linked back",
         [&](Disc& d) {
             std::size_t o = rockRoot(d);
             o = suRec(d.s(20), o, "D1", 21, 2048, 2, nm("deep one"));
             suRec(d.s(20), o, "RR_MOVED", 23, 2048, 2, nm("rr_moved"));
             // In its old place the moved directory is a file record without data, whose CL entry
             // points to the real one in sector 22.
             suRec(d.s(21), dirHead(d.s(21), 21, 20), "D2", 0, 0, 0, nm("moved") + cl);
             // The same directory where it was moved to. RE marks it as relocated, so it must not
             // be listed a second time here, and rr_moved comes out empty.
             suRec(d.s(23), dirHead(d.s(23), 23, 20), "D2", 22, 2048, 2, nm("moved") + entry("RE", ""));
             suRec(d.s(22), dirHead(d.s(22), 22, 23), "F.TXT;1", 30, 1, 0, nm("inside.txt"));
         },
         0, {"\\deep one", "\\deep one\\moved", "\\deep one\\moved\\inside.txt", "\\rr_moved"}, 0},
        {"a link to the root",
         [](Disc& d) { suRec(d.s(20), rockRoot(d), "L", 0, 0, 0, nm("loop") + entry("CL", both32(20))); }, 26,
         {"\\loop"}, 0},
        {"a link to no directory",
         [](Disc& d) { suRec(d.s(20), rockRoot(d), "L", 0, 0, 0, nm("nowhere") + entry("CL", both32(30))); }, 26,
         {"\\nowhere"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Crafted got = loadCrafted("rr.iso", c.build);
        EXPECT_EQ(got.result, c.result);
        EXPECT_EQ(got.paths, c.paths);
        EXPECT_EQ(got.info.skipped, c.skipped);
        EXPECT_EQ(got.info.from, c.from);
    }
}

// The modification time Rock Ridge records, in either form, is the one a
// newer file has to beat, not the record's date (2020).
TEST_F(Import, TheRockRidgeModificationTimeDecidesWhatIsNewer) {
    std::tm t{};
    // tm_year counts from 1900 and tm_mon from 0, so 130 and 5 are June 2030. timegm reads the
    // fields as UTC, whatever the zone of the machine.
    t.tm_year = 130, t.tm_mon = 5, t.tm_mday = 7, t.tm_hour = 8, t.tm_min = 9, t.tm_sec = 10;
    const int64_t modified = int64_t(timegm(&t));  // 2030-06-07 08:09:10 UTC
    struct Case {
        const char* what;
        std::string tf;
    };
    // The first byte of TF tells which times follow: 1 creation, 2 modification, and 0x80 the long
    // form. In the short form 0x82 is 130 years after 1900. In the long form the last byte counts
    // quarters of an hour, so 4 turns 09:09:10 into 08:09:10 UTC. A reader that took the first
    // time there would use 2001.
    const Case cases[] = {
        {"seven bytes", entry("TF", std::string("\x02\x82\x06\x07\x08\x09\x0A\x00", 8))},
        // Created in 2001, modified at 09:09:10 an hour east of UTC.
        {"seventeen characters",
         entry("TF", std::string("\x83") + "2001010100000000" + '\0' + "2030060709091000" + '\4')},
    };
    const std::string newSource = (dir_ / "new.txt").string();
    writeAll(newSource, "new!");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Disc d(400);
        suRec(d.s(20), rockRoot(d), "FILE.TXT;1", 30, 1, 0, nm("file.txt") + c.tf);
        insert(write("rr.iso", d));
        Tree tree;
        Info info;
        KoFSHandle fs = 0;
        ASSERT_EQ(load(tree, info, &fs), 0);
        // The earlier time goes first because a replacement changes the entry: after it, the
        // second attempt would no longer be compared with the time from the disc. One second on
        // either side pins the recorded time exactly.
        for (const int64_t when : {modified - 1, modified + 1}) {
            EXPECT_EQ(KoFSNewFileEx(fs, "\\file.txt", newSource.c_str(), when, when, 0, 4, 0, 0, nullptr, 0), 205);
            char source[512] = {};
            int32_t folder = -1;
            ASSERT_EQ(KoFSFindEntry(fs, "\\file.txt", &folder, source, sizeof source), 0);
            EXPECT_EQ(std::string(source), when > modified ? newSource : "bogus") << when - modified;
        }
        KoFSEnd(fs);
    }
}

TEST_F(Import, UdfTheImporterCannotFollowFallsBackToIsoElseEndsWithItsCode) {
    using Tweak = std::function<void(Udf&)>;
    struct Case {
        const char* what;
        Tweak tweak;
        // 0 means the UDF tree is usable and is the one read in both runs. Any other value is what
        // the disc gives on its own, while with an ISO 9660 tree beside it the same disc loads
        // without an error.
        int32_t alone;  // the result without an ISO 9660 tree beside it
    };
    const std::vector<Case> cases = {
        {"a usable volume", [](Udf&) {}, 0},
        {"a name no path may hold", [](Udf& u) { u.badName = true; }, 0},
        {"a directory naming the root", [](Udf& u) { u.loop = true; }, 26},
        {"file data in its entry", [](Udf& u) { u.embedded = true; }, 26},
        {"a file in two extents that do not meet", [](Udf& u) { u.fragmented = true; }, 26},
        {"a directory of 1 GiB", [](Udf& u) { u.hugeDirectory = true; }, 25},
        {"no file set descriptor", [](Udf& u) { u.badFileSet = true; }, 26},
        {"a virtual partition", [](Udf& u) { u.virtualMap = true; }, 26},
    };
    const std::set<std::string> udfFiles = {"\\UDF.TXT", "\\HIDDEN.TXT", "\\TWO.BIN", "\\EFE.TXT"};
    for (const Case& c : cases) {
        for (bool bridge : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (bridge ? " beside ISO 9660" : " alone"));
            Udf u;
            c.tweak(u);
            u.bridge = bridge;
            insert(write("crafted.iso", u.build()));
            Tree tree;
            Info info;
            const int32_t r = load(tree, info);
            std::set<std::string> files;
            for (const auto& [p, e] : tree)
                if (!e.dir) files.insert(p);
            if (c.alone == 0) {
                ASSERT_EQ(r, 0);
                EXPECT_EQ(info.from, KO_FS_FROM_UDF);
                EXPECT_EQ(files, udfFiles);
                // The refused name alone is skipped; it does not make the importer give up the UDF
                // tree.
                EXPECT_EQ(info.skipped, u.badName ? 1u : 0u);
                EXPECT_EQ(tree["\\HIDDEN.TXT"].flags & KO_FS_NODE_HIDDEN, KO_FS_NODE_HIDDEN);
                EXPECT_EQ(tree["\\TWO.BIN"].size, 2148u);
                EXPECT_EQ(readBack(tree["\\TWO.BIN"]), std::string(2148, 't'));
                EXPECT_EQ(readBack(tree["\\EFE.TXT"]), "efe!");
                EXPECT_EQ(readBack(tree["\\UDF.TXT"]), "hello");
                EXPECT_EQ(info.fsEnd, Udf::P + 200);
            } else if (bridge) {
                ASSERT_EQ(r, 0);
                EXPECT_EQ(info.from, KO_FS_FROM_ISO);
                EXPECT_EQ(files, std::set<std::string>{"\\ISO.TXT"}) << "nothing of the UDF tree is kept";
            } else {
                EXPECT_EQ(r, c.alone);
                // Unlike the crafted ISO 9660 directories, where paths found before the error
                // stay, a UDF tree that cannot be followed leaves nothing behind.
                EXPECT_TRUE(tree.empty());
            }
        }
    }
}

TEST_F(Import, WhatCannotBeLoadedIsRefusedWithItsCode) {
    KoFSHandle fs = 0;
    ASSERT_EQ(KoFSInit(&fs), 0);
    // Inserted directly and not through insert(), which would read the disc information as well
    // and so take away the state the first check needs.
    svc_->control({{"op", "insert"}, {"drive", 0}, {"medium", "blank:cd-r"}});
    miru::test::waitDiscReady(drive_, 20);
    EXPECT_EQ(KoFSLoadExisting(fs, drive_, 0, 0), 23) << "the disc information is not read yet";
    ASSERT_EQ(miru::test::readDiscType(drive_, nullptr, 20), 0);
    EXPECT_EQ(KoFSLoadExisting(fs, drive_, 0, 0), 26) << "a blank disc holds no session";
    // From here on the disc information is present, so 22 comes from the arguments alone: a track
    // number the disc does not have, a volume handle that was not given out, and an unknown drive
    // handle.
    EXPECT_EQ(KoFSLoadExisting(fs, drive_, 5, 0), 22);
    EXPECT_EQ(KoFSLoadExisting(fs + 1, drive_, 0, 0), 22);
    EXPECT_EQ(KoFSLoadExisting(fs, 12345, 0, 0), 22);
    KoFSEnd(fs);
}

// miru-cli as a user runs it: ls, then the next session of a CD-R written as
// an image at the disc's next writable address; the peers read both sessions.
TEST_F(Import, TheCliContinuesACdRAndThePeersReadBothSessions) {
    const stdfs::path src = sourceTree();
    const std::string iso = (dir_ / "first.iso").string();
    ASSERT_EQ(run("genisoimage -quiet -J -r -hidden secret.txt -o " + quote(iso) + " " + quote(src.string())).exitCode, 0);
    insert(iso);
    // This process lets go of the drive before miru-cli, a process of its own, opens it.
    KoReleaseDriveHandle(drive_);
    KoTerminate();
    drive_ = 0;
    const std::string cli = "KOWDM_DEVICE=" + quote(svc_->socketPath()) + " " + MIRU_CLI;

    const Outcome ls = run(cli + " ls h100t0");
    ASSERT_EQ(ls.exitCode, 0) << ls.out;
    EXPECT_NE(ls.out.find("Track 1: Joliet"), std::string::npos) << ls.out;
    EXPECT_NE(ls.out.find(" hidden /secret.txt"), std::string::npos) << ls.out;
    EXPECT_NE(ls.out.find("300000"), std::string::npos) << ls.out;
    EXPECT_NE(ls.out.find("/empty/"), std::string::npos) << ls.out;

    const stdfs::path add = dir_ / "add";
    writeAll(add / "docs" / "a.txt", "newer a");
    writeAll(add / "docs" / "b.txt", "brand new");
    writeAll(add / "sub" / "deep" / "big.bin", "an older copy");
    // The files on the disc were made moments ago. A year ahead makes a.txt newer, so it replaces
    // the disc's copy; five years back makes big.bin older, so the disc's copy stays.
    stdfs::last_write_time(add / "docs" / "a.txt", stdfs::file_time_type::clock::now() + std::chrono::hours(24 * 365));
    stdfs::last_write_time(add / "sub" / "deep" / "big.bin", stdfs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 5));
    const std::string next = (dir_ / "next.iso").string();
    const Outcome img = run(cli + " image --add " + quote(add.string()) + "=/ --volume NEXT --continue h100t0 -o " + quote(next));
    ASSERT_EQ(img.exitCode, 0) << img.out;
    EXPECT_NE(img.out.find("is not newer than the disc's \\sub\\deep\\big.bin, which stays"), std::string::npos) << img.out;
    const std::size_t at = img.out.find("sectors from sector ");
    ASSERT_NE(at, std::string::npos) << img.out;
    // The text searched for is 20 characters long, so the number begins right after it, and stoul
    // stops at the first character that is not a digit.
    const uint32_t start = uint32_t(std::stoul(img.out.substr(at + 20)));

    // The disc as it will be: the first session where it is, the new one at its start.
    const std::string whole = (dir_ / "whole.iso").string();
    ASSERT_EQ(run(miru::test::KowdmService::kovirtPath() + " --socket " + quote(svc_->socketPath()) + " export 0 " + quote(whole)).exitCode, 0);
    // seek counts in blocks of 2048, so the new session lands at the sector it was computed for.
    // Its addresses count from the start of the disc and would not fit at another place. notrunc
    // keeps dd from cutting the file at that point.
    ASSERT_EQ(run("dd if=" + quote(next) + " of=" + quote(whole) + " bs=2048 seek=" + std::to_string(start) +
                  " conv=notrunc status=none").exitCode, 0);
    const Outcome l = run("isoinfo -T " + std::to_string(start) + " -J -l -i " + quote(whole));
    for (const char* name : {"a.txt", "b.txt", "big.bin", "secret.txt", "empty"})
        EXPECT_NE(l.out.find(name), std::string::npos) << name << "\n" << l.out;
    const std::size_t secret = l.out.find("secret.txt");
    ASSERT_NE(secret, std::string::npos);
    // Searches backwards, because isoinfo prints the flags before the name on the line. 01 is the
    // hidden bit alone.
    EXPECT_NE(l.out.rfind(" 01]", secret), std::string::npos) << "still hidden:\n" << l.out;
    const stdfs::path x = dir_ / "x";
    const Outcome e = run("xorriso -osirrox on -load sbsector " + std::to_string(start) + " -indev " + quote(whole) +
                          " -extract / " + quote(x.string()));
    ASSERT_EQ(e.exitCode, 0) << e.out;
    EXPECT_EQ(readAll(x / "docs" / "a.txt"), "newer a");
    EXPECT_EQ(readAll(x / "docs" / "b.txt"), "brand new");
    // The bytes of big.bin lie in the first session and the new one just refers to them. That is
    // why the peers are given the joined image and not next.iso by itself.
    EXPECT_EQ(readAll(x / "sub" / "deep" / "big.bin"), readAll(src / "sub" / "deep" / "big.bin"));
    EXPECT_EQ(readAll(x / "secret.txt"), "hid");
    EXPECT_TRUE(stdfs::is_directory(x / "empty"));

    // Recorded as the disc's second session, it is what the disc now lists:
    // the importer reads this engine's own session back from the drive.
    const Outcome rec = run(cli + " record h100t0 --image " + quote(next) + " --mode tao --open --speed max");
    ASSERT_EQ(rec.exitCode, 0) << rec.out;
    const Outcome ls2 = run(cli + " ls h100t0");
    ASSERT_EQ(ls2.exitCode, 0) << ls2.out;
    EXPECT_NE(ls2.out.find("Track 2: Joliet"), std::string::npos) << ls2.out;
    for (const char* line : {"/docs/b.txt", " hidden /secret.txt", "/sub/deep/big.bin", "/empty/"})
        EXPECT_NE(ls2.out.find(line), std::string::npos) << line << "\n" << ls2.out;
    const std::size_t big = ls.out.find("300000");
    ASSERT_NE(big, std::string::npos);
    // Takes the rest of the line from the size on, which includes the address, and looks for the
    // same text in the second listing. Data copied into the new session would show another
    // address.
    EXPECT_NE(ls2.out.find(ls.out.substr(big, ls.out.find('\n', big) - big)), std::string::npos)
        << "big.bin keeps its first-session address:\n" << ls2.out;

    // Where no session can follow, one line says why.
    struct Refusal {
        const char* medium;
        bool finalized;
        const char* says;
    };
    // Two media with different reasons: a DVD+RW grows in place and has no next session, while a
    // finalized CD-R is closed for good.
    for (const Refusal& f : {Refusal{"dvd+rw", false, "goes through record"},
                             Refusal{"cd-r", true, "takes no further session"}}) {
        SCOPED_TRACE(f.medium);
        // insert() reads the disc type through drive_, so the library is opened for this step and
        // closed again before miru-cli takes the drive.
        ASSERT_EQ(KoInit(KO_TRANSPORT_WDM, nullptr), 0);
        int32_t count = 0;
        KoScanDrives(&count, nullptr);
        ASSERT_EQ(KoGetDriveHandle("h100t0", &drive_), 0);
        insert(iso, f.medium, f.finalized);
        KoReleaseDriveHandle(drive_);
        KoTerminate();
        drive_ = 0;
        const Outcome o = run(cli + " image --add " + quote(add.string()) + "=/ --volume NEXT --continue h100t0 -o " +
                              quote((dir_ / "refused.iso").string()));
        EXPECT_EQ(o.exitCode, 1);
        EXPECT_NE(o.out.find(f.says), std::string::npos) << o.out;
        // The refusal must come before any output is created, so not even an empty image may be
        // left.
        EXPECT_FALSE(stdfs::exists(dir_ / "refused.iso"));
    }
    // TearDown releases a handle and ends the library, so both are opened once more for it.
    ASSERT_EQ(KoInit(KO_TRANSPORT_WDM, nullptr), 0);
    int32_t count = 0;
    KoScanDrives(&count, nullptr);
    ASSERT_EQ(KoGetDriveHandle("h100t0", &drive_), 0);
}

}  // namespace
