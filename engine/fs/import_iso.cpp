// The ISO 9660 and Joliet side of loading a session: the volume descriptors
// and a walk over the directory hierarchy, one directory extent at a time.
// A primary hierarchy whose root announces the System Use Sharing Protocol
// is read with its Rock Ridge entries: the POSIX names instead of the
// identifiers, relocated deep directories at the place they came from, the
// modification time, and links and devices left out.
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "frame/codes.h"
#include "frame/system.h"
#include "fs/import.h"
#include "fs/volume.h"

namespace ko::fs {
namespace {

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Directory record fields (ECMA-119 9.1).
constexpr std::size_t kRecExtent = 2, kRecSize = 10, kRecDate = 18, kRecFlags = 25, kRecUnitSize = 26,
                      kRecNameLength = 32, kRecName = 33;
constexpr uint8_t kFlagHidden = 0x01, kFlagDir = 0x02, kFlagAssociated = 0x04, kFlagMultiExtent = 0x80;

// What one record's System Use entries may take. Continuation areas chain, so
// a forged chain (one naming itself, or one that never ends) is held to a
// number of hops and of bytes per record, and all of them to a total per walk;
// a record beyond those limits is read as if it had no Rock Ridge entries.
constexpr uint32_t kMaxContinuationHops = 32;
constexpr uint32_t kMaxContinuationBytes = 64u << 10;
constexpr uint64_t kMaxWalkContinuationBytes = 256ull << 20;
// Unreadable continuation areas after which no more are tried: a disc whose
// areas point past its end must not cost a drive's retries on every record.
constexpr uint32_t kMaxContinuationFailures = 8;

constexpr uint16_t signature(const char (&s)[3]) { return uint16_t(uint8_t(s[0]) << 8 | uint8_t(s[1])); }

// A name as Rock Ridge records it: bytes of the writer's locale, in practice
// UTF-8; anything that is not valid UTF-8 is taken for Latin-1.
std::string rockNameToUtf8(std::string_view bytes) {
    return frame::validUtf8(bytes) ? std::string(bytes) : latin1ToUtf8(bytes);
}

// A recorded date with its zone in quarter hours; a zone outside the
// standard's range is taken for one that was never recorded, and the date for
// local time. An impossible date is no date (0).
int64_t zonedTime(int year, int month, int day, int hour, int minute, int second, int offset) {
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return 0;
    if (offset >= -48 && offset <= 52)
        return civilToUtc(year, month, day, hour, minute, second) - int64_t(offset) * 900;
    return localToUtc(year, month, day, hour, minute, second);
}

// The seven-byte date of a directory record.
int64_t recordTime(const uint8_t* d) { return zonedTime(1900 + d[0], d[1], d[2], d[3], d[4], d[5], int8_t(d[6])); }

// A file name without its version: the last ';' when only digits follow.
std::string withoutVersion(std::string name, bool primary) {
    const std::size_t semi = name.rfind(';');
    if (semi != std::string::npos &&
        std::all_of(name.begin() + std::ptrdiff_t(semi) + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        name.resize(semi);
    // "README.;1": the dot only separates an empty extension.
    if (primary && name.size() > 1 && name.back() == '.') name.pop_back();
    return name;
}

bool parseRoot(const uint8_t* v, IsoRoot& root) {
    if (le16(v + 128) != kImportSectorBytes) return false;
    const uint8_t* rec = v + 156;
    if (rec[0] < 34) return false;
    root.extent = le32(rec + kRecExtent);
    root.size = le32(rec + kRecSize);
    root.volumeSpace = le32(v + 80);
    return true;
}

// The seventeen-character date (year to hundredths in digits) with its zone,
// as Rock Ridge time stamps may record it. All zeros: no date.
int64_t longTime(const uint8_t* d) {
    static constexpr int kWidths[6] = {4, 2, 2, 2, 2, 2};
    int v[6] = {};
    const uint8_t* p = d;
    for (int k = 0; k < 6; ++k) {
        for (int w = 0; w < kWidths[k]; ++w, ++p) {
            if (*p < '0' || *p > '9') return 0;
            v[k] = v[k] * 10 + (*p - '0');
        }
    }
    if (v[0] == 0) return 0;
    return zonedTime(v[0], v[1], v[2], v[3], v[4], v[5], int8_t(d[16]));
}

// A file whose data is recorded in several extents: kept while its records
// follow each other, and importable only when the extents do too. The
// records are matched by their identifier, which every one of them carries.
struct MultiExtent {
    bool active = false;
    bool broken = false;
    std::string id, name;
    uint32_t first = 0, next = 0;
    uint64_t size = 0;
    int64_t createTime = 0, modifyTime = 0;
    bool hidden = false;
};

// What the Rock Ridge entries of one record say.
struct RockFacts {
    std::string name;
    bool named = false;
    bool notFile = false;    // a symbolic link or a device
    bool relocated = false;  // a deep directory at the place it was moved to
    bool linked = false;     // the place a deep directory was moved from
    uint32_t child = 0;      // ... and where that directory now lies
    bool modified = false;
    int64_t modifyTime = 0;
};

class IsoWalker {
public:
    IsoWalker(SectorSource& source, bool joliet, EntrySink& sink, ImportReport& report)
        : source_(source),
          joliet_(joliet),
          sink_(sink),
          report_(report),
          buffer_(kImportRunSectors * kImportSectorBytes),
          cache_(kImportSectorBytes) {}

    int32_t run(const IsoRoot& root) {
        probe_ = !joliet_;
        held_ += sizeof(Pending);
        pending_.push_back({std::string(), root.extent, root.size});
        while (!pending_.empty()) {
            Pending d = std::move(pending_.back());
            pending_.pop_back();
            held_ -= d.path.size() + sizeof(Pending);
            if (int32_t r = directory(d); r != kOk) return r;
        }
        return kOk;
    }

private:
    struct Pending {
        std::string path;
        uint32_t extent, size;
        bool linked = false;  // the size is the one its "." record gives
    };

    int32_t directory(Pending& d) {
        // Each extent is entered once: a record naming an ancestor (or any
        // directory seen before) would make the walk endless or exponential.
        if (!visited_.insert(d.extent).second) return kInvalidDiscFormat;
        if (d.linked)
            if (int32_t r = linkedSize(d); r != kOk) return r;
        if (d.size > kMaxImportedDirectoryBytes) return kNoMemory;
        const uint32_t sectors = uint32_t((uint64_t(d.size) + kImportSectorBytes - 1) / kImportSectorBytes);
        if (uint64_t(d.extent) + sectors > 0x80000000ull) return kInvalidDiscFormat;
        multi_ = MultiExtent{};
        taken_.clear();
        held_ -= takenBytes_;
        takenBytes_ = 0;
        for (uint32_t at = 0; at < sectors;) {
            const uint32_t n = std::min(kImportRunSectors, sectors - at);
            if (int32_t r = source_.read(d.extent + at, n, buffer_.data()); r != kOk) return r;
            for (uint32_t k = 0; k < n; ++k) {
                const bool last = at + k + 1 == sectors;
                const uint32_t tail = d.size % kImportSectorBytes;
                const uint32_t limit = last && tail ? tail : kImportSectorBytes;
                if (int32_t r = sector(d.path, buffer_.data() + std::size_t(k) * kImportSectorBytes, limit); r != kOk)
                    return r;
            }
            at += n;
        }
        if (multi_.active) ++report_.skipped;  // its last extent never came
        return kOk;
    }

    // A relocated directory is reached through its link, which gives only
    // its extent: its size is the one its own "." record holds.
    int32_t linkedSize(Pending& d) {
        if (d.extent >= 0x80000000u) return kInvalidDiscFormat;
        if (int32_t r = source_.read(d.extent, 1, buffer_.data()); r != kOk) return r;
        const uint8_t* dot = buffer_.data();
        if (dot[0] < 34 || dot[kRecNameLength] != 1 || dot[kRecName] != 0 || !(dot[kRecFlags] & kFlagDir) ||
            le32(dot + kRecExtent) != d.extent)
            return kInvalidDiscFormat;
        d.size = le32(dot + kRecSize);
        return kOk;
    }

    int32_t sector(const std::string& path, const uint8_t* s, uint32_t limit) {
        for (uint32_t o = 0; o < limit;) {
            const uint32_t length = s[o];
            if (length == 0) break;  // the rest of the sector is padding
            if (length < 34 || o + length > limit) return kInvalidDiscFormat;
            const uint8_t* rec = s + o;
            o += length;
            const uint32_t nameLength = rec[kRecNameLength];
            if (nameLength == 0 || kRecName + nameLength > length) return kInvalidDiscFormat;
            const uint8_t* id = rec + kRecName;
            if (probe_) {
                // The root's first record says whether System Use entries follow.
                probe_ = false;
                if (nameLength == 1 && id[0] == 0) sharingProtocol(rec, length);
            }
            if (nameLength == 1 && (id[0] == 0 || id[0] == 1)) continue;  // "." and ".."
            if (int32_t r = record(path, rec, id, nameLength, length); r != kOk) return r;
        }
        return kOk;
    }

    // The "SP" entry at the start of the root's "." System Use area: its
    // check bytes and how many bytes each later area begins with that are
    // not entries.
    void sharingProtocol(const uint8_t* rec, uint32_t length) {
        const uint32_t at = kRecName + 1;
        if (length < at + 7) return;
        const uint8_t* e = rec + at;
        if (e[0] != 'S' || e[1] != 'P' || e[2] < 7 || e[4] != 0xBE || e[5] != 0xEF) return;
        rock_ = true;
        skip_ = e[6];
        report_.from = kFromRockRidge;
    }

    // The System Use area of a record, read into `f`. False when the entries
    // cannot be trusted (a length that does not fit, a name whose rest never
    // comes, a continuation that cannot be read or goes on too long): the
    // record is then taken as if it had none.
    bool systemUse(const uint8_t* rec, uint32_t length, uint32_t nameLength, RockFacts& f) {
        f = RockFacts{};
        const uint32_t start = kRecName + nameLength + (nameLength % 2 == 0 ? 1 : 0) + skip_;
        if (start >= length) return true;
        const uint8_t* p = rec + start;
        uint32_t n = length - start;
        bool nameOpen = false;  // an NM entry with CONTINUE awaits its rest
        uint32_t hops = 0, followed = 0;
        for (;;) {
            bool next = false;
            uint32_t block = 0, offset = 0, size = 0;
            for (uint32_t o = 0; o + 4 <= n;) {
                const uint8_t* e = p + o;
                // Zeros after the last entry pad the area (records are of even length).
                if (e[0] == 0 && e[1] == 0) break;
                const uint32_t len = e[2];
                if (len < 4 || len > n - o) return false;
                const uint8_t* data = e + 4;
                const uint32_t dataLength = len - 4;
                o += len;
                const uint16_t sig = uint16_t(e[0] << 8 | e[1]);
                if (sig == signature("ST")) break;
                if (sig == signature("CE")) {
                    if (dataLength < 24) return false;
                    next = true;
                    block = le32(data);
                    offset = le32(data + 8);
                    size = le32(data + 16);
                } else if (sig == signature("NM")) {
                    if (dataLength < 1) return false;
                    if (f.named) continue;  // a name is complete; nothing more joins it
                    const uint8_t flags = data[0];
                    if (flags & 0x06) {
                        // CURRENT or PARENT: "." or "..", which no entry of a tree may be.
                        f.name = flags & 0x02 ? "." : "..";
                        f.named = true;
                        nameOpen = false;
                        continue;
                    }
                    // Beyond a path's length a name is refused whatever follows.
                    const std::size_t room = kMaxPathBytes + 1 - std::min(f.name.size(), kMaxPathBytes + 1);
                    f.name.append(reinterpret_cast<const char*>(data + 1),
                                  std::min<std::size_t>(dataLength - 1, room));
                    nameOpen = flags & 0x01;
                    f.named = !nameOpen;
                } else if (sig == signature("SL") || sig == signature("PN")) {
                    f.notFile = true;
                } else if (sig == signature("PX")) {
                    if (dataLength >= 8) {
                        const uint32_t type = le32(data) & 0170000u;
                        if (type != 0 && type != 0100000u && type != 0040000u) f.notFile = true;
                    }
                } else if (sig == signature("RE")) {
                    f.relocated = true;
                } else if (sig == signature("CL")) {
                    if (dataLength < 8) return false;
                    f.linked = true;
                    f.child = le32(data);
                } else if (sig == signature("TF")) {
                    timeStamps(data, dataLength, f);
                }
            }
            if (!next) break;
            if (++hops > kMaxContinuationHops) return false;
            if (!continuation(block, offset, size, followed)) return false;
            p = continued_.data();
            n = size;
        }
        return !nameOpen;
    }

    // TF: the stamps its flags announce, in the order of the flags; only the
    // modification (the second) is taken.
    static void timeStamps(const uint8_t* data, uint32_t length, RockFacts& f) {
        if (length < 1) return;
        const uint8_t flags = data[0];
        const uint32_t width = flags & 0x80 ? 17 : 7;
        if (!(flags & 0x02)) return;
        const uint32_t at = 1 + (flags & 0x01 ? width : 0);
        if (at + width > length) return;
        const int64_t t = width == 17 ? longTime(data + at) : recordTime(data + at);
        if (t == 0) return;
        f.modified = true;
        f.modifyTime = t;
    }

    // The `size` bytes at `offset` of `block` into continued_, through a
    // one-sector cache: writers put the areas of one directory side by side.
    bool continuation(uint32_t block, uint32_t offset, uint32_t size, uint32_t& followed) {
        if (size == 0 || size > kMaxContinuationBytes - followed) return false;
        if (walkContinued_ + size > kMaxWalkContinuationBytes || failures_ >= kMaxContinuationFailures) return false;
        const uint64_t begin = uint64_t(block) * kImportSectorBytes + offset, end = begin + size;
        if ((end + kImportSectorBytes - 1) / kImportSectorBytes > 0x80000000ull) return false;
        continued_.resize(size);
        for (uint64_t at = begin; at < end;) {
            const uint32_t lba = uint32_t(at / kImportSectorBytes), in = uint32_t(at % kImportSectorBytes);
            const uint32_t take = uint32_t(std::min<uint64_t>(kImportSectorBytes - in, end - at));
            if (lba != cached_) {
                cached_ = kNoSector;
                if (source_.read(lba, 1, cache_.data()) != kOk) {
                    ++failures_;
                    return false;
                }
                cached_ = lba;
            }
            std::memcpy(continued_.data() + (at - begin), cache_.data() + in, take);
            at += take;
        }
        followed += size;
        walkContinued_ += size;
        return true;
    }

    int32_t record(const std::string& path, const uint8_t* rec, const uint8_t* id, uint32_t nameLength,
                   uint32_t length) {
        const uint8_t flags = rec[kRecFlags];
        bool dir = flags & kFlagDir;
        RockFacts rock;
        const bool rr = rock_ && systemUse(rec, length, nameLength, rock);
        // A relocated directory is walked at the place its link names. The
        // folder it was moved to stays, as readers of such discs show it.
        if (rr && rock.relocated) return kOk;
        if (rr && rock.linked) dir = true;
        const std::string_view rawId(reinterpret_cast<const char*>(id), nameLength);
        std::string name;
        bool nameOk = true;
        const bool rockName = rr && rock.named;
        if (rockName) {
            name = rockNameToUtf8(rock.name);
        } else if (joliet_) {
            nameOk = nameLength % 2 == 0;
            if (nameOk) name = utf16BEToUtf8(id, nameLength);
        } else {
            name = latin1ToUtf8(rawId);
        }
        if (!dir && !rockName) name = withoutVersion(std::move(name), !joliet_);
        nameOk = nameOk && !refusedName(name);
        std::string full = path;
        nameOk = nameOk && extendPath(full, name);

        const uint32_t extent = le32(rec + kRecExtent), size = le32(rec + kRecSize);
        const bool hidden = flags & kFlagHidden;
        const int64_t time = recordTime(rec + kRecDate);
        const int64_t modified = rr && rock.modified ? rock.modifyTime : time;

        if (multi_.active && (dir || rawId != multi_.id)) {
            // The extents of the file before ended without their last record.
            ++report_.skipped;
            multi_ = MultiExtent{};
        }
        if (!nameOk || (flags & kFlagAssociated) || (rr && rock.notFile)) {
            ++report_.skipped;
            return kOk;
        }
        if (dir) {
            bool free = true;
            if (int32_t r = claim(name, free); r != kOk || !free) return r;
            const uint32_t walked = rr && rock.linked ? rock.child : extent;
            if (size > 0 || (rr && rock.linked)) {
                held_ += full.size() + sizeof(Pending);
                if (held_ > kMaxImportHeldBytes) return kNoMemory;
                pending_.push_back({full, walked, size, rr && rock.linked});
            }
            ImportedEntry e;
            e.path = full;
            e.dir = true;
            e.hidden = hidden;
            e.createTime = time;
            e.modifyTime = modified;
            return sink_.add(e);
        }
        // Interleaved data is no run of sectors a record of the new session could name.
        if (rec[kRecUnitSize] != 0) {
            ++report_.skipped;
            return kOk;
        }
        if (multi_.active) {
            if (extent != multi_.next) multi_.broken = true;
            multi_.size += size;
        } else {
            multi_ = MultiExtent{true, false, std::string(rawId), name, extent, extent, size, time, modified, hidden};
        }
        if (flags & kFlagMultiExtent) {
            // All but the last extent are whole sectors, so the next one can follow on.
            if (size % kImportSectorBytes != 0) multi_.broken = true;
            multi_.next = extent + size / kImportSectorBytes;
            return kOk;
        }
        const MultiExtent m = multi_;
        multi_ = MultiExtent{};
        if (m.broken) {
            ++report_.skipped;
            return kOk;
        }
        if (m.first >= 0x80000000u) return kInvalidDiscFormat;
        bool free = true;
        if (int32_t r = claim(m.name, free); r != kOk || !free) return r;
        std::string whole = path;
        extendPath(whole, m.name);
        ImportedEntry e;
        e.path = whole;
        e.hidden = m.hidden;
        e.createTime = m.createTime;
        e.modifyTime = m.modifyTime;
        e.size = m.size;
        e.lba = m.first;
        return sink_.add(e);
    }

    // POSIX names may differ in case alone, which the tree does not tell
    // apart (and two such files would meet as one replacing the other): on
    // a Rock Ridge disc the later of them is left out, and counted.
    int32_t claim(std::string_view name, bool& free) {
        free = true;
        if (!rock_) return kOk;
        std::string key = folded(name);
        const std::size_t cost = key.size() + sizeof(std::string) + 2 * sizeof(void*);
        if (!taken_.insert(std::move(key)).second) {
            ++report_.skipped;
            free = false;
            return kOk;
        }
        takenBytes_ += cost;
        held_ += cost;
        return held_ > kMaxImportHeldBytes ? kNoMemory : kOk;
    }

    static constexpr uint32_t kNoSector = 0xFFFFFFFFu;

    SectorSource& source_;
    bool joliet_;
    EntrySink& sink_;
    ImportReport& report_;
    std::vector<uint8_t> buffer_;
    std::vector<Pending> pending_;
    std::unordered_set<uint32_t> visited_;
    uint64_t held_ = 0;
    MultiExtent multi_;
    // Rock Ridge: announced by the root, the bytes each System Use area
    // begins with, and the continuation areas read.
    bool probe_ = false, rock_ = false;
    uint32_t skip_ = 0;
    std::vector<uint8_t> cache_, continued_;
    uint32_t cached_ = kNoSector;
    uint64_t walkContinued_ = 0;
    uint32_t failures_ = 0;
    // The folded names of the directory walked, held with the rest (held_).
    std::unordered_set<std::string> taken_;
    uint64_t takenBytes_ = 0;
};

}  // namespace

int32_t findIsoRoots(SectorSource& source, uint32_t base, uint32_t trackLength, IsoRoot& primary, bool& havePrimary,
                     IsoRoot& joliet, bool& haveJoliet) {
    havePrimary = haveJoliet = false;
    uint32_t count = 16;
    if (trackLength != 0) {
        if (trackLength <= 16) return kInvalidDiscFormat;
        count = std::min(count, trackLength - 16);
    }
    std::vector<uint8_t> vd(std::size_t(count) * kImportSectorBytes);
    if (int32_t r = source.read(base + 16, count, vd.data()); r != kOk) return r;
    for (uint32_t k = 0; k < count; ++k) {
        const uint8_t* v = vd.data() + std::size_t(k) * kImportSectorBytes;
        if (std::memcmp(v + 1, "CD001", 5) != 0 || v[0] == 255) break;
        if (v[0] == 1 && !havePrimary) {
            havePrimary = parseRoot(v, primary);
        } else if (v[0] == 2 && !haveJoliet && v[88] == 0x25 && v[89] == 0x2F &&
                   (v[90] == 0x40 || v[90] == 0x43 || v[90] == 0x45)) {
            haveJoliet = parseRoot(v, joliet);
            joliet.joliet = true;
        }
    }
    return havePrimary || haveJoliet ? kOk : kInvalidDiscFormat;
}

int32_t walkIso(SectorSource& source, const IsoRoot& root, EntrySink& sink, ImportReport& report) {
    IsoWalker walker(source, root.joliet, sink, report);
    return walker.run(root);
}

}  // namespace ko::fs
