// The UDF side of loading a session (ECMA-167 with the OSTA UDF rules): the
// anchor, the volume descriptor sequence searched by tags, the file set, and
// a walk over the directories that reads each directory's data and each file
// entry once, file entries of one directory in runs of neighbouring blocks.
//
// Only what a new session can keep referring to is followed: one type 1
// partition, file data in one run of recorded sectors. Anything else makes the
// UDF tree unusable here (26), and the ISO hierarchies are tried instead.
#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <unordered_set>
#include <vector>

#include "frame/codes.h"
#include "fs/import.h"

namespace ko::fs {
namespace {

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

// Tag identifiers.
constexpr uint16_t kTagAnchor = 2, kTagPointer = 3, kTagPartition = 5, kTagLogicalVolume = 6,
                   kTagTerminator = 8, kTagFileSet = 256, kTagFid = 257, kTagFileEntry = 261,
                   kTagExtendedFileEntry = 266;

constexpr uint16_t kCrcTable[16] = {0x0000, 0x1021, 0x2042, 0x3063, 0x4084, 0x50A5, 0x60C6, 0x70E7,
                                    0x8108, 0x9129, 0xA14A, 0xB16B, 0xC18C, 0xD1AD, 0xE1CE, 0xF1EF};
uint16_t crc16(const uint8_t* p, std::size_t n) {
    uint16_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc = uint16_t(crc << 4 ^ kCrcTable[(crc >> 12) ^ (p[i] >> 4)]);
        crc = uint16_t(crc << 4 ^ kCrcTable[(crc >> 12) ^ (p[i] & 0x0F)]);
    }
    return crc;
}

// A descriptor tag whose checksum and CRC hold over the `available` bytes;
// its identifier, or 0 when there is none (a blank sector sums to 0 too).
uint16_t tagOf(const uint8_t* b, std::size_t available) {
    if (available < 16) return 0;
    uint8_t sum = 0;
    for (int i = 0; i < 16; ++i)
        if (i != 4) sum = uint8_t(sum + b[i]);
    if (sum != b[4]) return 0;
    const std::size_t crcLength = le16(b + 10);
    if (crcLength > available - 16) return 0;
    if (crcLength && crc16(b + 16, crcLength) != le16(b + 8)) return 0;
    return le16(b);
}

// A timestamp (ECMA-167 1/7.3): type 1 carries the zone of its local time.
int64_t udfTime(const uint8_t* t) {
    const uint16_t tz = le16(t);
    int offset = tz & 0x0FFF;
    if (offset & 0x800) offset -= 0x1000;
    const int type = tz >> 12;
    const int year = le16(t + 2), month = t[4], day = t[5], hour = t[6], minute = t[7], second = t[8];
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return 0;
    if (type == 0) return civilToUtc(year, month, day, hour, minute, second);
    if (type == 1 && offset >= -1440 && offset <= 1440)
        return civilToUtc(year, month, day, hour, minute, second) - int64_t(offset) * 60;
    return localToUtc(year, month, day, hour, minute, second);
}

struct Extent {
    uint32_t block;
    uint32_t bytes;
};

// A file entry or extended file entry, with the bytes of its allocation
// descriptors (or embedded data) copied out of the read buffer.
struct FileEntry {
    uint8_t type = 0;
    uint8_t adType = 0;
    uint64_t infoLength = 0;
    int64_t modifyTime = 0;
    std::vector<uint8_t> ads;
};

constexpr uint8_t kTypeDirectory = 4, kTypeFile = 5, kTypeRealTimeFile = 249;
constexpr uint8_t kAdShort = 0, kAdLong = 1, kAdEmbedded = 3;

int32_t parseFileEntry(const uint8_t* b, FileEntry& fe) {
    const uint16_t tag = tagOf(b, kImportSectorBytes);
    std::size_t fixed = 0, eaAt = 0, timeAt = 0;
    if (tag == kTagFileEntry) {
        fixed = 176, eaAt = 168, timeAt = 84;
    } else if (tag == kTagExtendedFileEntry) {
        fixed = 216, eaAt = 208, timeAt = 92;
    } else {
        return kInvalidDiscFormat;
    }
    fe.type = b[27];
    fe.adType = uint8_t(le16(b + 34) & 7);
    fe.infoLength = le64(b + 56);
    fe.modifyTime = udfTime(b + timeAt);
    const uint64_t eaLength = le32(b + eaAt), adLength = le32(b + eaAt + 4);
    if (fixed + eaLength + adLength > kImportSectorBytes) return kInvalidDiscFormat;
    const uint8_t* ads = b + fixed + eaLength;
    fe.ads.assign(ads, ads + adLength);
    return kOk;
}

class UdfWalker {
public:
    UdfWalker(SectorSource& source, uint32_t base, uint32_t trackLength, EntrySink& sink, ImportReport& report)
        : source_(source), base_(base), trackLength_(trackLength), sink_(sink), report_(report),
          buffer_(kImportRunSectors * kImportSectorBytes) {}

    int32_t run(bool& present) {
        present = false;
        if (trackLength_ != 0 && trackLength_ <= 256) return kOk;
        uint8_t* a = buffer_.data();
        // Nothing readable at 256 is a disc without UDF, not a failure.
        if (source_.read(base_ + 256, 1, a) != kOk || tagOf(a, kImportSectorBytes) != kTagAnchor) return kOk;
        present = true;
        const uint32_t mainLength = le32(a + 16), mainAt = le32(a + 20);
        const uint32_t reserveLength = le32(a + 24), reserveAt = le32(a + 28);
        end_ = base_ + 257;
        if (int32_t r = volume(mainAt, mainLength); r != kOk) {
            if (readerFailure(r)) return r;
            volume_ = Descriptors{};
            if (int32_t q = volume(reserveAt, reserveLength); q != kOk) return q;
        }
        if (int32_t r = fileSet(); r != kOk) return r;
        // The closing anchor of this engine's images follows the partition.
        const uint64_t partitionEnd = uint64_t(partitionStart_) + partitionLength_;
        end_ = uint32_t(std::max<uint64_t>(end_, std::min<uint64_t>(partitionEnd, 0xFFFFFFFFu)));
        if (partitionEnd < 0xFFFFFFFFu && source_.read(uint32_t(partitionEnd), 1, a) == kOk &&
            tagOf(a, kImportSectorBytes) == kTagAnchor)
            end_ = std::max<uint32_t>(end_, uint32_t(partitionEnd) + 1);
        report_.fsEnd = end_;
        return walk();
    }

private:
    struct Partition {
        uint32_t sequence = 0;
        uint16_t number = 0;
        uint32_t start = 0, length = 0;
    };
    // What the volume descriptor sequence says, the prevailing descriptor of
    // each kind being the one with the highest sequence number.
    struct Descriptors {
        std::vector<Partition> partitions;
        bool haveLogical = false;
        uint32_t logicalSequence = 0;
        uint16_t mapPartition = 0;  // partition number behind reference 0
        bool mapOk = false;
        uint32_t fileSetBlock = 0;
        uint16_t fileSetReference = 0;
    };

    int32_t volume(uint32_t at, uint32_t length) {
        // A sequence may continue elsewhere through pointers; a few hops and
        // a few hundred sectors are far more than any writer uses.
        uint32_t sectorsLeft = 512;
        for (int hop = 0; hop < 8; ++hop) {
            uint32_t sectors = std::min(length / kImportSectorBytes, sectorsLeft);
            if (sectors == 0) break;
            sectorsLeft -= sectors;
            bool next = false;
            for (uint32_t done = 0; done < sectors && !next;) {
                const uint32_t n = std::min(kImportRunSectors, sectors - done);
                if (int32_t r = source_.read(at + done, n, buffer_.data()); r != kOk) return r;
                end_ = uint32_t(std::min<uint64_t>(std::max<uint64_t>(end_, uint64_t(at) + done + n), 0xFFFFFFFFu));
                for (uint32_t k = 0; k < n; ++k) {
                    const uint8_t* d = buffer_.data() + std::size_t(k) * kImportSectorBytes;
                    const uint16_t tag = tagOf(d, kImportSectorBytes);
                    if (tag == kTagTerminator || tag == 0) return finishVolume();
                    if (tag == kTagPointer) {
                        at = le32(d + 24);
                        length = le32(d + 20);
                        next = true;
                        break;
                    }
                    if (tag == kTagPartition) partition(d);
                    if (tag == kTagLogicalVolume) logical(d);
                }
                done += n;
            }
            if (!next) break;
        }
        return finishVolume();
    }

    void partition(const uint8_t* d) {
        // Only a partition that holds a file structure.
        if (std::memcmp(d + 25, "+NSR0", 5) != 0) return;
        Partition p{le32(d + 16), le16(d + 22), le32(d + 188), le32(d + 192)};
        for (Partition& q : volume_.partitions)
            if (q.number == p.number) {
                if (p.sequence >= q.sequence) q = p;
                return;
            }
        if (volume_.partitions.size() < 16) volume_.partitions.push_back(p);
    }

    void logical(const uint8_t* d) {
        const uint32_t sequence = le32(d + 16);
        if (volume_.haveLogical && sequence < volume_.logicalSequence) return;
        volume_.haveLogical = true;
        volume_.logicalSequence = sequence;
        volume_.mapOk = false;
        if (le32(d + 212) != kImportSectorBytes) return;
        volume_.fileSetBlock = le32(d + 252);
        volume_.fileSetReference = le16(d + 256);
        // The first partition map must be a plain one (type 1): virtual,
        // sparable and metadata partitions move blocks elsewhere.
        const uint32_t tableLength = le32(d + 264), maps = le32(d + 268);
        if (maps == 0 || tableLength < 6 || tableLength > kImportSectorBytes - 440) return;
        const uint8_t* m = d + 440;
        if (m[0] != 1 || m[1] != 6) return;
        volume_.mapPartition = le16(m + 4);
        volume_.mapOk = true;
    }

    int32_t finishVolume() {
        if (!volume_.haveLogical || !volume_.mapOk || volume_.fileSetReference != 0) return kInvalidDiscFormat;
        for (const Partition& p : volume_.partitions)
            if (p.number == volume_.mapPartition) {
                partitionStart_ = p.start;
                partitionLength_ = p.length;
                return kOk;
            }
        return kInvalidDiscFormat;
    }

    // A block of the partition as an absolute address; false beyond it.
    bool address(uint32_t block, uint32_t blocks, uint32_t& lba) const {
        if (uint64_t(block) + blocks > partitionLength_) return false;
        const uint64_t a = uint64_t(partitionStart_) + block;
        if (a + blocks > 0x80000000ull) return false;
        lba = uint32_t(a);
        return true;
    }

    int32_t fileSet() {
        uint32_t lba = 0;
        if (!address(volume_.fileSetBlock, 1, lba)) return kInvalidDiscFormat;
        uint8_t* f = buffer_.data();
        if (int32_t r = source_.read(lba, 1, f); r != kOk) return r;
        if (tagOf(f, kImportSectorBytes) != kTagFileSet) return kInvalidDiscFormat;
        if (le16(f + 408) != 0) return kInvalidDiscFormat;
        rootBlock_ = le32(f + 404);
        return kOk;
    }

    // The recorded extents of an entry's short or long descriptors. `first`
    // receives the block of the first descriptor even when its length is 0
    // (an empty file has one).
    int32_t extents(const FileEntry& fe, std::vector<Extent>& out, bool& haveFirst, uint32_t& first) const {
        out.clear();
        haveFirst = false;
        std::size_t size = 0;
        if (fe.adType == kAdShort) size = 8;
        else if (fe.adType == kAdLong) size = 16;
        else return kInvalidDiscFormat;  // extended descriptors
        for (std::size_t at = 0; at + size <= fe.ads.size(); at += size) {
            const uint8_t* p = fe.ads.data() + at;
            const uint32_t raw = le32(p);
            const uint32_t bytes = raw & 0x3FFFFFFF;
            const uint32_t block = le32(p + 4);
            if (size == 16 && le16(p + 8) != 0) return kInvalidDiscFormat;
            if (!haveFirst) {
                haveFirst = true;
                first = block;
            }
            if (bytes == 0) break;  // the end of the descriptors
            // Continuations (long allocation) and unrecorded extents cannot be followed.
            if ((raw >> 30) != 0) return kInvalidDiscFormat;
            uint32_t lba = 0;
            if (!address(block, (bytes + kImportSectorBytes - 1) / kImportSectorBytes, lba)) return kInvalidDiscFormat;
            if (out.size() >= 4096) return kInvalidDiscFormat;
            out.push_back({block, bytes});
        }
        return kOk;
    }

    struct Child {
        std::string name;
        uint32_t block;
        bool hidden;
    };
    struct Pending {
        std::string path;
        FileEntry fe;
    };

    int32_t walk() {
        uint32_t lba = 0;
        if (!address(rootBlock_, 1, lba)) return kInvalidDiscFormat;
        if (int32_t r = source_.read(lba, 1, buffer_.data()); r != kOk) return r;
        Pending root;
        if (int32_t r = parseFileEntry(buffer_.data(), root.fe); r != kOk) return r;
        if (root.fe.type != kTypeDirectory) return kInvalidDiscFormat;
        visited_.insert(rootBlock_);
        held_ += root.fe.ads.size() + sizeof(Pending);
        pending_.push_back(std::move(root));
        while (!pending_.empty()) {
            Pending d = std::move(pending_.back());
            pending_.pop_back();
            held_ -= d.path.size() + d.fe.ads.size() + sizeof(Pending);
            if (int32_t r = directory(d); r != kOk) return r;
        }
        return kOk;
    }

    // Reads a directory's identifiers as a stream (they run on across blocks)
    // and takes its children's file entries in batches.
    int32_t directory(const Pending& d) {
        const FileEntry& fe = d.fe;
        if (fe.infoLength > kMaxImportedDirectoryBytes) return kNoMemory;
        std::vector<uint8_t> stream;
        std::size_t consumed = 0;
        std::vector<Child> children;
        auto parse = [&](bool final) -> int32_t {
            while (true) {
                const std::size_t left = stream.size() - consumed;
                if (left == 0) break;
                if (left < 38) {
                    if (final) return kInvalidDiscFormat;
                    break;
                }
                const uint8_t* f = stream.data() + consumed;
                const std::size_t length = (38 + std::size_t(le16(f + 36)) + f[19] + 3) & ~std::size_t(3);
                if (left < length) {
                    if (final) return kInvalidDiscFormat;
                    break;
                }
                if (int32_t r = identifier(d.path, f, length, children); r != kOk) return r;
                consumed += length;
                if (children.size() >= 4096)
                    if (int32_t r = entries(d.path, children); r != kOk) return r;
            }
            // Keep only what is not parsed yet.
            stream.erase(stream.begin(), stream.begin() + std::ptrdiff_t(consumed));
            consumed = 0;
            return kOk;
        };
        if (fe.adType == kAdEmbedded) {
            if (fe.infoLength > fe.ads.size()) return kInvalidDiscFormat;
            stream.assign(fe.ads.begin(), fe.ads.begin() + std::ptrdiff_t(fe.infoLength));
            if (int32_t r = parse(true); r != kOk) return r;
        } else {
            std::vector<Extent> list;
            bool haveFirst = false;
            uint32_t first = 0;
            if (int32_t r = extents(fe, list, haveFirst, first); r != kOk) return r;
            uint64_t left = fe.infoLength;
            for (const Extent& e : list) {
                if (left == 0) break;
                const uint64_t bytes = std::min<uint64_t>(e.bytes, left);
                const uint32_t blocks = uint32_t((bytes + kImportSectorBytes - 1) / kImportSectorBytes);
                for (uint32_t done = 0; done < blocks;) {
                    const uint32_t n = std::min(kImportRunSectors, blocks - done);
                    uint32_t lba = 0;
                    if (!address(e.block + done, n, lba)) return kInvalidDiscFormat;
                    if (int32_t r = source_.read(lba, n, buffer_.data()); r != kOk) return r;
                    const uint64_t take = std::min<uint64_t>(uint64_t(n) * kImportSectorBytes, left);
                    stream.insert(stream.end(), buffer_.begin(), buffer_.begin() + std::ptrdiff_t(take));
                    left -= take;
                    done += n;
                    if (int32_t r = parse(false); r != kOk) return r;
                }
            }
            if (left != 0) return kInvalidDiscFormat;  // the extents hold less than the entry says
            if (int32_t r = parse(true); r != kOk) return r;
        }
        return entries(d.path, children);
    }

    int32_t identifier(const std::string& path, const uint8_t* f, std::size_t length, std::vector<Child>& children) {
        if (tagOf(f, length) != kTagFid) return kInvalidDiscFormat;
        const uint8_t characteristics = f[18];
        if (characteristics & 0x0C) return kOk;  // deleted, or the parent
        const uint32_t nameLength = f[19];
        if (le16(f + 28) != 0) return kInvalidDiscFormat;  // another partition
        const uint8_t* name = f + 38 + le16(f + 36);
        std::string text;
        bool ok = nameLength > 1;
        if (ok && name[0] == 8)
            text = latin1ToUtf8(std::string_view(reinterpret_cast<const char*>(name + 1), nameLength - 1));
        else if (ok && name[0] == 16 && (nameLength - 1) % 2 == 0)
            text = utf16BEToUtf8(name + 1, nameLength - 1);
        else
            ok = false;
        std::string full = path;
        if (!ok || refusedName(text) || !extendPath(full, text)) {
            ++report_.skipped;
            return kOk;
        }
        children.push_back({std::move(text), le32(f + 24), (characteristics & 0x01) != 0});
        return kOk;
    }

    // The file entries of a batch of children, sorted by block and read in
    // runs of neighbouring blocks.
    int32_t entries(const std::string& path, std::vector<Child>& children) {
        std::vector<uint32_t> order(children.size());
        std::iota(order.begin(), order.end(), 0u);
        std::sort(order.begin(), order.end(),
                  [&](uint32_t a, uint32_t b) { return children[a].block < children[b].block; });
        for (std::size_t i = 0; i < order.size();) {
            const uint32_t first = children[order[i]].block;
            std::size_t j = i + 1;
            while (j < order.size() && children[order[j]].block - first < kImportRunSectors &&
                   children[order[j]].block <= children[order[j - 1]].block + 1)
                ++j;
            const uint32_t blocks = children[order[j - 1]].block - first + 1;
            uint32_t lba = 0;
            if (!address(first, blocks, lba)) return kInvalidDiscFormat;
            if (int32_t r = source_.read(lba, blocks, buffer_.data()); r != kOk) return r;
            for (std::size_t k = i; k < j; ++k) {
                const Child& c = children[order[k]];
                if (int32_t r = child(path, c, buffer_.data() + std::size_t(c.block - first) * kImportSectorBytes);
                    r != kOk)
                    return r;
            }
            i = j;
        }
        children.clear();
        return kOk;
    }

    int32_t child(const std::string& path, const Child& c, const uint8_t* block) {
        Pending p;
        if (int32_t r = parseFileEntry(block, p.fe); r != kOk) return r;
        p.path = path;
        extendPath(p.path, c.name);  // checked when the identifier was read
        ImportedEntry e;
        e.path = p.path;
        e.hidden = c.hidden;
        e.createTime = e.modifyTime = p.fe.modifyTime;
        if (p.fe.type == kTypeDirectory) {
            // Each directory once: a loop back to an ancestor, or a directory
            // shared by two parents, is no tree.
            if (!visited_.insert(c.block).second) return kInvalidDiscFormat;
            e.dir = true;
            if (int32_t r = sink_.add(e); r != kOk) return r;
            held_ += p.path.size() + p.fe.ads.size() + sizeof(Pending);
            if (held_ > kMaxImportHeldBytes) return kNoMemory;
            pending_.push_back(std::move(p));
            return kOk;
        }
        if (p.fe.type != kTypeFile && p.fe.type != kTypeRealTimeFile) {
            ++report_.skipped;  // links, devices, FIFOs: nothing a disc tree holds
            return kOk;
        }
        // Data embedded in the entry has no sectors of its own to point to.
        if (p.fe.adType == kAdEmbedded) return kInvalidDiscFormat;
        std::vector<Extent> list;
        bool haveFirst = false;
        uint32_t first = 0;
        if (int32_t r = extents(p.fe, list, haveFirst, first); r != kOk) return r;
        // One run of sectors: every extent but the last whole blocks, each
        // continuing where the one before ended.
        uint64_t recorded = 0;
        for (std::size_t k = 0; k < list.size(); ++k) {
            if (k > 0 && (list[k - 1].bytes % kImportSectorBytes != 0 ||
                          uint64_t(list[k].block) != uint64_t(list[k - 1].block) + list[k - 1].bytes / kImportSectorBytes))
                return kInvalidDiscFormat;
            recorded += list[k].bytes;
        }
        if (recorded < p.fe.infoLength) return kInvalidDiscFormat;
        uint32_t lba = 0;
        if (haveFirst && !address(first, 0, lba)) return kInvalidDiscFormat;
        e.size = p.fe.infoLength;
        e.lba = lba;
        return sink_.add(e);
    }

    SectorSource& source_;
    uint32_t base_, trackLength_;
    EntrySink& sink_;
    ImportReport& report_;
    std::vector<uint8_t> buffer_;
    Descriptors volume_;
    uint32_t partitionStart_ = 0, partitionLength_ = 0;
    uint32_t rootBlock_ = 0;
    uint32_t end_ = 0;
    std::vector<Pending> pending_;
    std::unordered_set<uint32_t> visited_;
    uint64_t held_ = 0;
};

}  // namespace

int32_t walkUdf(SectorSource& source, uint32_t base, uint32_t trackLength, EntrySink& sink, ImportReport& report,
                bool& present) {
    UdfWalker walker(source, base, trackLength, sink, report);
    return walker.run(present);
}

}  // namespace ko::fs
