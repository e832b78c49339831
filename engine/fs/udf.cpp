// UDF 1.02 structures, sized for the layout and written for the generator.
//
// Volume structures carry absolute sector addresses (relocationBase + their
// place), everything inside the partition carries blocks counted from
// partitionStart. Each descriptor is built whole in its sector and tagged
// last, since the tag holds a CRC of what follows it.
#include "fs/udf.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>

#include "frame/codes.h"
#include "frame/profile.h"
#include "frame/system.h"
#include "fs/records.h"
#include "fs/writers.h"
#include "kokit.h"

namespace ko::fs {
namespace {

// Tag identifiers.
constexpr uint16_t kTagPrimary = 1;
// The tag numbers written by putTag tell a reader which structure it is looking at; those from 256
// up belong to structures inside the partition, whose tags carry partition blocks, not absolute
// sectors.
constexpr uint16_t kTagAnchor = 2;
constexpr uint16_t kTagImplementationUse = 4;
constexpr uint16_t kTagPartition = 5;
constexpr uint16_t kTagLogicalVolume = 6;
constexpr uint16_t kTagUnallocated = 7;
constexpr uint16_t kTagTerminating = 8;
constexpr uint16_t kTagIntegrity = 9;
constexpr uint16_t kTagFileSet = 256;
constexpr uint16_t kTagFileIdentifier = 257;
constexpr uint16_t kTagFileEntry = 261;
constexpr uint16_t kTagExtendedAttributes = 262;

constexpr uint16_t kUdfRevision = 0x0102;
constexpr const char* kImplementation = "*KoKit";
constexpr const char* kDomain = "*OSTA UDF Compliant";

// File identifier characteristics.
constexpr uint8_t kFidHidden = 0x01;
constexpr uint8_t kFidDirectory = 0x02;
constexpr uint8_t kFidParent = 0x08;

// Relative sectors of the volume structures.
constexpr uint32_t kMainSequence = 32;
// The distance between the sequences is the 16 sectors that putAnchor announces for each of them,
// so moving one start means changing the extent lengths there too.
constexpr uint32_t kReserveSequence = 48;
constexpr uint32_t kIntegritySequence = 64;
constexpr uint32_t kAnchor = 256;

constexpr uint32_t kFileEntryFixed = 176;
// 24 bytes of header plus attributes of 52 and 56 bytes, as putExtendedAttributes lays them out.
constexpr uint32_t kExtendedAttributeSpace = 132;
// Equals fidLength(0): (38 + 0 + 3) / 4 * 4 = 40, the entry writeFids emits first with an empty
// identifier.
constexpr uint32_t kParentFid = 40;

void put16(uint8_t* p, uint16_t v) { putLe16(p, v); }
void put32(uint8_t* p, uint32_t v) { putLe32(p, v); }
void put64(uint8_t* p, uint64_t v) {
    putLe32(p, uint32_t(v));
    putLe32(p + 4, uint32_t(v >> 32));
}

// The descriptor tag; the body must be complete, the CRC covers crcLength bytes after the tag.
void putTag(uint8_t* d, uint16_t id, uint16_t crcLength, uint32_t location) {
    put16(d, id);
    put16(d + 2, 2);  // descriptor version
    d[4] = 0;
    d[5] = 0;
    put16(d + 6, 1);  // serial number
    // The CRC is taken before the checksum below, because the sum includes the CRC bytes. Changing
    // the body or any tag field after this call makes the tag invalid.
    put16(d + 8, ko::frame::crc16Xmodem(d + 16, crcLength));
    put16(d + 10, crcLength);
    put32(d + 12, location);
    uint8_t sum = 0;
    for (int k = 0; k < 16; ++k)
        if (k != 4) sum = uint8_t(sum + d[k]);
    d[4] = sum;
}

// An entity identifier: flags 0, the identifier, and its 8-byte suffix.
void putRegid(uint8_t* p, const char* id, uint16_t revision = 0, uint8_t domainFlags = 0) {
    std::memset(p, 0, 32);
    // At most 23 bytes are copied, so the identifier never runs into the suffix at byte 24, where
    // the revision and the domain flags go.
    std::memcpy(p + 1, id, std::min<std::size_t>(std::strlen(id), 23));
    if (revision) put16(p + 24, revision);
    p[26] = domainFlags;
}

void putCharspec(uint8_t* p) {
    std::memset(p, 0, 64);
    static const char kCs0[] = "OSTA Compressed Unicode";
    // Byte 0 stays 0, the type number of the CS0 character set, and the text is copied without its
    // terminator; the memset supplies the zeros after it.
    std::memcpy(p + 1, kCs0, sizeof kCs0 - 1);
}

std::u16string unitsOf(std::string_view text) {
    std::array<char16_t, ko::frame::kMaxUtf16Chars> buf{};
    const std::size_t n = ko::frame::ansiToUtf16(text, std::span<char16_t>(buf.data(), buf.size()));
    return std::u16string(buf.data(), n);
}

bool highSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }

// A dstring field: the compressed text cut to what the field holds (never
// inside a surrogate pair), its length in the last byte; an empty text leaves
// the whole field zero.
void putDstring(uint8_t* p, std::size_t field, std::string_view text) {
    std::memset(p, 0, field);
    const std::u16string units = unitsOf(text);
    if (units.empty()) return;
    // Two bytes of the field are taken by the compression id in front and the length at the end. A
    // 32-byte field thus holds 30 narrow characters or 15 UTF-16 units.
    const std::size_t room = field - 2;
    const std::size_t narrow = std::min(units.size(), room);
    // Only the units that could be kept as single bytes are tested. With a 40-unit label in a
    // 32-byte field, a wide character at index 35 is cut off anyway and the text stays 8-bit; one
    // at index 20 forces the 16-bit form, which then keeps 15 units.
    const bool eightBit = std::all_of(units.begin(), units.begin() + long(narrow), [](char16_t u) { return u < 256; });
    std::size_t used;
    if (eightBit) {
        p[0] = 8;
        for (std::size_t k = 0; k < narrow; ++k) p[1 + k] = uint8_t(units[k]);
        used = 1 + narrow;
    } else {
        std::size_t n = std::min(units.size(), room / 2);
        if (n < units.size() && n > 0 && highSurrogate(units[n - 1])) --n;
        p[0] = 16;
        for (std::size_t k = 0; k < n; ++k) putBe16(p + 1 + 2 * k, units[k]);
        used = 1 + 2 * n;
    }
    // The length counts the compression id but not this byte, so it is at most field - 1: 31 for a
    // 32-byte field, 127 for a 128-byte one.
    p[field - 1] = uint8_t(used);
}

// A local-time timestamp: type 1 with the offset from UTC in minutes
// (daylight saving time included) as 12-bit two's complement.
void putTimestamp(uint8_t* p, int64_t t) {
    time_t tt = time_t(clampTime(t));
    tm l{};
    localtime_r(&tt, &l);
    const int minutes = int(l.tm_gmtoff / 60);
    // Two hours east of UTC is 120 minutes and gives 0x1078; five hours west is -300, whose low 12
    // bits are 0xED4, and gives 0x1ED4. The mask keeps the sign bits out of the type in the top
    // four bits.
    put16(p, uint16_t(0x1000 | (uint16_t(int16_t(minutes)) & 0x0FFF)));
    put16(p + 2, uint16_t(l.tm_year + 1900));
    p[4] = uint8_t(l.tm_mon + 1);
    p[5] = uint8_t(l.tm_mday);
    p[6] = uint8_t(l.tm_hour);
    p[7] = uint8_t(l.tm_min);
    p[8] = uint8_t(l.tm_sec);
    p[9] = p[10] = p[11] = 0;
}

void putLongAd(uint8_t* p, uint32_t length, uint32_t block) {
    std::memset(p, 0, 16);
    put32(p, length);
    put32(p + 4, block);  // partition reference 0
}

// What both sequences and the anchors need.
struct VolumeFacts {
    uint32_t base;            // relocationBase
    uint32_t partitionStart;
    uint32_t partitionLength;
    uint32_t fileSetBlock;
    std::string_view label;
};

// The length stops one sector short of the end address, which leaves the closing anchor outside
// the partition: with partitionStart 272 and end 1000 it is 727 blocks, sectors 272 to 998, and
// the anchor is at 999. The label is a view into v.volumeId, so the facts must not outlive the
// volume or a change of its label.
VolumeFacts factsOf(const Volume& v) {
    const Layout& l = v.layout;
    return {l.relocationBase, l.partitionStart, udfEndAddress(v) - l.partitionStart - 1,
            l.udfAreaStart - l.partitionStart, v.volumeId};
}

// One of the six descriptors of a volume descriptor sequence (index 0..5).
void putSequenceDescriptor(uint8_t* d, const Volume& v, const VolumeFacts& f, uint32_t index, uint32_t location) {
    switch (index) {
    case 0:  // primary volume descriptor
        put32(d + 16, 0);
        put32(d + 20, 0);
        putDstring(d + 24, 32, f.label);
        put16(d + 56, 1);
        put16(d + 58, 1);
        put16(d + 60, 2);
        put16(d + 62, 2);
        put32(d + 64, 1);
        put32(d + 68, 1);
        putDstring(d + 72, 128, v.udfVolumeSetId);
        putCharspec(d + 200);
        putCharspec(d + 264);
        putRegid(d + 344, kImplementation);
        putTimestamp(d + 376, v.creationTime);
        putRegid(d + 388, kImplementation);
        putTag(d, kTagPrimary, 496, location);
        return;
    case 1:  // implementation use: the logical volume information
        put32(d + 16, 1);
        putRegid(d + 20, "*UDF LV Info", kUdfRevision);
        putCharspec(d + 52);
        putDstring(d + 116, 128, f.label);
        putRegid(d + 352, kImplementation);
        putTag(d, kTagImplementationUse, 496, location);
        return;
    case 2:  // partition
        put32(d + 16, 2);
        put16(d + 20, 1);  // allocated
        put16(d + 22, 0);
        putRegid(d + 24, "+NSR02");
        put32(d + 184, 1);  // read-only
        put32(d + 188, f.partitionStart);
        put32(d + 192, f.partitionLength);
        putRegid(d + 196, kImplementation);
        putTag(d, kTagPartition, 496, location);
        return;
    case 3:  // logical volume
        put32(d + 16, 3);
        putCharspec(d + 20);
        putDstring(d + 84, 128, f.label);
        put32(d + 212, 2048);
        putRegid(d + 216, kDomain, kUdfRevision, 3);
        // The file set extent is two sectors: the descriptor and the terminator that writeUdfFiles
        // puts right after it.
        putLongAd(d + 248, 4096, f.fileSetBlock);
        put32(d + 264, 6);
        put32(d + 268, 1);
        putRegid(d + 272, kImplementation);
        // Two sectors again, the integrity descriptor and its terminator. The address is absolute,
        // unlike the file set's block above.
        put32(d + 432, 4096);
        put32(d + 436, f.base + kIntegritySequence);
        d[440] = 1;  // type 1 partition map
        d[441] = 6;
        put16(d + 442, 1);
        put16(d + 444, 0);
        // 440 fixed bytes plus the one 6-byte partition map, less the tag: 446 - 16 = 430. A
        // second map would change this, the map table length and the map count together.
        putTag(d, kTagLogicalVolume, 430, location);
        return;
    case 4:  // unallocated space: none
        put32(d + 16, 4);
        put32(d + 20, 0);
        putTag(d, kTagUnallocated, 8, location);
        return;
    default:
        putTag(d, kTagTerminating, 496, location);
        return;
    }
}

// Each extent is 0x8000 bytes, 16 sectors, although only six descriptors are written into it;
// padTo fills the rest. The opening and closing anchors differ only in location, which has to be
// the sector they really occupy.
void putAnchor(uint8_t* d, const VolumeFacts& f, uint32_t location) {
    put32(d + 16, 0x8000);
    put32(d + 20, f.base + kMainSequence);
    put32(d + 24, 0x8000);
    put32(d + 28, f.base + kReserveSequence);
    putTag(d, kTagAnchor, 496, location);
}

void putIntegrity(uint8_t* d, const Volume& v, const VolumeFacts& f, uint32_t location) {
    putTimestamp(d + 16, v.creationTime);
    put32(d + 28, 1);  // closed
    // The next free unique id. putFileEntry gives a node id + 15, so ids up to nodeCounter reach
    // at most nodeCounter + 15, below either result: a counter of 10 gives 26, one of 20 gives
    // 276.
    const uint64_t next = v.nodeCounter > 15 ? uint64_t(v.nodeCounter) + 256 : uint64_t(v.nodeCounter) + 16;
    put64(d + 40, next);
    put32(d + 72, 1);
    // Length of the implementation-use part written below: a 32-byte entity identifier, two 4-byte
    // counts and three 2-byte revisions make 46. It starts at byte 88, so the tag's CRC covers 88
    // + 46 - 16 = 118 bytes.
    put32(d + 76, 46);
    put32(d + 80, 0);  // free space
    put32(d + 84, f.partitionLength);
    uint8_t* iu = d + 88;
    putRegid(iu, kImplementation);
    put32(iu + 32, v.fileCount);
    put32(iu + 36, v.dirCount);
    put16(iu + 40, kUdfRevision);
    put16(iu + 42, kUdfRevision);
    put16(iu + 44, kUdfRevision);
    putTag(d, kTagIntegrity, 118, location);
}

// The 16-bit sum of an implementation-use attribute's first 48 bytes.
uint16_t headerChecksum(const uint8_t* a) {
    uint16_t sum = 0;
    for (int k = 0; k < 48; ++k) sum = uint16_t(sum + a[k]);
    return sum;
}

// The extended attribute space every file entry carries: the header, free EA
// space (none) and the DVD copy-management attribute (no protection).
void putExtendedAttributes(uint8_t* p, uint32_t block) {
    std::memset(p, 0, kExtendedAttributeSpace);
    put32(p + 16, 24);
    // The application attributes are said to start at the end of the space, which means there are
    // none; the implementation attributes start at 24, right after the header.
    put32(p + 20, kExtendedAttributeSpace);
    // The tag can be set before the attributes exist because its CRC covers just the two offsets
    // above. The attributes are protected by their own header checksums instead.
    putTag(p, kTagExtendedAttributes, 8, block);
    uint8_t* a = p + 24;
    put32(a, 2048);
    a[4] = 1;
    put32(a + 8, 52);
    put32(a + 12, 4);
    putRegid(a + 16, "*UDF FreeEASpace", kUdfRevision);
    // The checksum comes after the identifier, since it sums the 48 bytes that include it, and is
    // stored just past them.
    put16(a + 48, headerChecksum(a));
    a = p + 76;
    put32(a, 2048);
    a[4] = 1;
    put32(a + 8, 56);
    put32(a + 12, 8);
    putRegid(a + 16, "*UDF DVD CGMS Info", kUdfRevision);
    put16(a + 48, headerChecksum(a));
}

uint32_t subdirectories(const Node& dir) {
    uint32_t n = 0;
    for (const Node* c : dir.children) n += c->isDir() ? 1 : 0;
    return n;
}

void putFileEntry(uint8_t* d, const Node& n, uint32_t partitionStart) {
    const bool dir = n.isDir();
    // ICB tag: strategy 4, one entry, short descriptors, non-relocatable,
    // archive, contiguous.
    put16(d + 20, 4);
    put16(d + 24, 1);
    d[27] = dir ? 4 : 5;
    put16(d + 34, 0x230);
    put32(d + 36, 0xFFFFFFFFu);
    put32(d + 40, 0xFFFFFFFFu);
    put32(d + 44, dir ? 0x14A5 : 0x1084);
    // A directory is linked once by its own entry and once by the parent entry of each
    // subdirectory, so three subdirectories give 4. The field has 16 bits, hence the cap.
    put16(d + 48, uint16_t(dir ? std::min<uint32_t>(1 + subdirectories(n), 0xFFFF) : 1));
    const uint64_t length = dir ? n.udfDirBytes : n.size;
    put64(d + 56, length);
    put64(d + 64, (length + 2047) / 2048);
    const int64_t t = dir ? n.createTime : n.modifyTime;
    putTimestamp(d + 72, t);
    putTimestamp(d + 84, t);
    putTimestamp(d + 96, t);
    put32(d + 108, 1);
    putRegid(d + 128, kImplementation);
    // The root must have unique id 0, and UDF reserves the values up to 15, so node id 1 becomes
    // 16.
    put64(d + 160, (n.flags & kNodeRoot) ? 0 : uint64_t(n.id) + 15);
    put32(d + 168, kExtendedAttributeSpace);
    putExtendedAttributes(d + kFileEntryFixed, n.udfBlock);
    uint8_t* ad = d + kFileEntryFixed + kExtendedAttributeSpace;
    uint32_t extents = 1;
    if (dir) {
        put32(ad, n.udfDirBytes);
        // The identifiers start in the block after the entry, where writeFids puts them, and are
        // described as one extent.
        put32(ad + 4, n.udfBlock + 1);
    } else {
        extents = uint32_t(udfExtents(n));
        uint64_t left = n.size;
        const uint32_t first = n.dataLba - partitionStart;
        // Each extent but the last is full, so the k-th starts exactly k * 524287 blocks after the
        // first. An empty file still gets one descriptor, of length 0. The count must stay within
        // kMaxUdfExtents, 217, since the descriptors share the entry's single block.
        for (uint32_t k = 0; k < extents; ++k) {
            const uint32_t len = uint32_t(std::min(left, kMaxUdfExtentBytes));
            put32(ad + 8 * k, len);
            put32(ad + 8 * k + 4, first + k * kMaxUdfExtentBlocks);
            left -= len;
        }
    }
    put32(d + 172, 8 * extents);
    // The CRC runs to the end of the last descriptor: with one extent, 176 + 132 + 8 - 16 = 300
    // bytes.
    putTag(d, kTagFileEntry, uint16_t(kFileEntryFixed + kExtendedAttributeSpace + 8 * extents - 16), n.udfBlock);
}

// Rounds the 38 fixed bytes plus the identifier up to a multiple of 4: 5 bytes of identifier give
// 44. udfDirectoryBytes and putFid both use it, which keeps the planned and written sizes equal.
uint32_t fidLength(std::size_t idLength) { return uint32_t((38 + idLength + 3) / 4 * 4); }

// One file identifier into buf; its length is returned.
uint32_t putFid(uint8_t* buf, uint8_t characteristics, std::string_view id, uint32_t icbBlock, uint32_t location) {
    const uint32_t len = fidLength(id.size());
    std::memset(buf, 0, len);
    put16(buf + 16, 1);
    buf[18] = characteristics;
    // The length has one byte, which is why udfIdentifier refuses more than 255. The longest
    // identifier makes an entry of 296 bytes, within the 512-byte buffer of writeFids.
    buf[19] = uint8_t(id.size());
    putLongAd(buf + 20, 2048, icbBlock);
    if (!id.empty()) std::memcpy(buf + 38, id.data(), id.size());
    putTag(buf, kTagFileIdentifier, uint16_t(len - 16), location);
    return len;
}

// The directory's identifiers as one byte stream over the blocks after its
// entry; each identifier is tagged with the block its first byte lies in.
int32_t writeFids(SectorStream& s, const Node& dir) {
    std::array<uint8_t, 512> buf{};
    uint64_t offset = 0;
    const uint32_t first = dir.udfBlock + 1;
    auto emit = [&](uint8_t characteristics, std::string_view id, uint32_t icb) {
        // An identifier may cross a block boundary. A 44-byte one at offset 2040 is tagged with
        // the first block, and the next, at offset 2084, with the second.
        const uint32_t len = putFid(buf.data(), characteristics, id, icb, first + uint32_t(offset / 2048));
        offset += len;
        return s.write(buf.data(), len, kSubRecord);
    };
    // The root is its own parent, so its parent entry points back to its own file entry without a
    // special case.
    const Node& parent = *dir.parent;
    if (int32_t r = emit(kFidDirectory | kFidParent, {}, parent.udfBlock); r != kOk) return r;
    for (const Node* c : dir.children) {
        uint8_t ch = c->isDir() ? kFidDirectory : 0;
        if (c->flags & kNodeHidden) ch |= kFidHidden;
        // Children are written after this directory, so their udfBlock and identifiers must
        // already be set by the layout.
        if (int32_t r = emit(ch, c->udfId(), c->udfBlock); r != kOk) return r;
    }
    // Ends the stream on a whole sector, as the next file entry has to begin on a block of its
    // own.
    return s.finish(kSubRecord);
}

}  // namespace

bool udfIdentifier(std::string_view name, std::string& out) {
    const std::u16string units = unitsOf(name);
    const bool eightBit = std::all_of(units.begin(), units.end(), [](char16_t u) { return u < 256; });
    out.clear();
    out.push_back(char(eightBit ? 8 : 16));
    for (char16_t u : units) {
        if (!eightBit) out.push_back(char(u >> 8));
        out.push_back(char(u & 0xFF));
    }
    // The compression id counts too: 254 narrow characters or 127 UTF-16 units fit, 128 units need
    // 257 bytes. On false, out still holds the overlong form.
    return out.size() <= kMaxUdfIdentifier;
}

// Handles direct children only and stops at the first name that does not fit, leaving the earlier
// ones renamed. The identifiers live in the arena, so clearing it invalidates them.
int32_t udfNameChildren(Node& dir, Arena& arena) {
    std::string id;
    for (Node* c : dir.children) {
        if (!udfIdentifier(c->name(), id)) return KO_FS_NAME_TOO_LONG;
        c->udfText = arena.store(id);
    }
    return kOk;
}

// Needs udfNameChildren to have run for this directory, as it adds up the stored identifiers; the
// total must match what writeFids emits.
uint64_t udfDirectoryBytes(const Node& dir) {
    uint64_t bytes = kParentFid;
    for (const Node* c : dir.children) bytes += fidLength(c->udfId().size());
    return bytes;
}

// Rounds up in blocks: a 2 GiB file has 1048576 blocks, two more than two full extents hold, and
// so needs 3 descriptors, the last for 4096 bytes.
uint64_t udfExtents(const Node& file) {
    const uint64_t blocks = file.sectors();
    return blocks == 0 ? 1 : (blocks + kMaxUdfExtentBlocks - 1) / kMaxUdfExtentBlocks;
}

uint32_t udfEndAddress(const Volume& v) { return v.layout.endAddress; }

int32_t writeUdfVolumeStructures(SectorStream& s, const Volume& v) {
    const VolumeFacts f = factsOf(v);
    for (uint32_t start : {kMainSequence, kReserveSequence}) {
        if (int32_t r = s.padTo(start); r != kOk) return r;
        for (uint32_t k = 0; k < 6; ++k) {
            // The stream is positioned by sectors within the image, while the tag takes the
            // absolute address, so the base is added only here.
            putSequenceDescriptor(s.sector(), v, f, k, f.base + start + k);
            if (int32_t r = s.complete(kSubRecord); r != kOk) return r;
        }
    }
    if (int32_t r = s.padTo(kIntegritySequence); r != kOk) return r;
    putIntegrity(s.sector(), v, f, f.base + kIntegritySequence);
    if (int32_t r = s.complete(kSubRecord); r != kOk) return r;
    putTag(s.sector(), kTagTerminating, 496, f.base + kIntegritySequence + 1);
    if (int32_t r = s.complete(kSubRecord); r != kOk) return r;
    if (int32_t r = s.padTo(kAnchor); r != kOk) return r;
    putAnchor(s.sector(), f, f.base + kAnchor);
    if (int32_t r = s.complete(kSubRecord); r != kOk) return r;
    // Fills up to the end of the descriptor area, so that the next writer starts at relative
    // sector 272.
    return s.padTo(kUdfHeaderSectors);
}

int32_t writeUdfFiles(SectorStream& s, const Volume& v) {
    const Layout& l = v.layout;
    const VolumeFacts f = factsOf(v);
    uint8_t* d = s.sector();
    putTimestamp(d + 16, v.creationTime);
    put16(d + 28, 3);
    put16(d + 30, 3);
    put32(d + 32, 1);
    put32(d + 36, 1);
    putCharspec(d + 48);
    putDstring(d + 112, 128, f.label);
    putCharspec(d + 240);
    putDstring(d + 304, 32, f.label);
    putLongAd(d + 400, 2048, v.root->udfBlock);
    putRegid(d + 416, kDomain, kUdfRevision, 3);
    // From here on tags carry blocks within the partition, without the relocation base.
    putTag(d, kTagFileSet, 496, f.fileSetBlock);
    if (int32_t r = s.complete(kSubRecord); r != kOk) return r;
    putTag(s.sector(), kTagTerminating, 496, f.fileSetBlock + 1);
    if (int32_t r = s.complete(kSubRecord); r != kOk) return r;
    // The blocks come out in the order the layout handed them out; a node
    // found elsewhere would point every reader at the wrong block.
    uint64_t block = uint64_t(f.fileSetBlock) + 2;
    int32_t result = kOk;
    preorder(*v.root, [&](const Node& n) {
        // preorder cannot be stopped, so after a failure the remaining nodes are passed over and
        // the first error is kept.
        if (result != kOk) return;
        if (n.udfBlock != block) {
            result = kInternalError;
            return;
        }
        putFileEntry(s.sector(), n, l.partitionStart);
        if ((result = s.complete(kSubRecord)) != kOk) return;
        ++block;
        if (!n.isDir()) return;
        result = writeFids(s, n);
        // Steps over the identifiers' whole blocks: a directory at block 10 with 3000 bytes of
        // them uses blocks 11 and 12, and its first child must be at 13.
        block += (uint64_t(n.udfDirBytes) + 2047) / 2048;
    });
    return result;
}

int32_t writeUdfClosingAnchor(SectorStream& s, const Volume& v) {
    const VolumeFacts f = factsOf(v);
    // No padding is done here: the stream must already stand at the image's last sector, or the
    // tag would name a different place from the one written.
    putAnchor(s.sector(), f, f.base + v.layout.totalSectors - 1);
    return s.complete(kSubRecord);
}

}  // namespace ko::fs
