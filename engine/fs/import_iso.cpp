// The ISO 9660 and Joliet side of loading a session: the volume descriptors
// and a walk over the directory hierarchy, one directory extent at a time.
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "frame/codes.h"
#include "fs/import.h"

namespace ko::fs {
namespace {

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Directory record fields (ECMA-119 9.1).
constexpr std::size_t kRecExtent = 2, kRecSize = 10, kRecDate = 18, kRecFlags = 25, kRecUnitSize = 26,
                      kRecNameLength = 32, kRecName = 33;
constexpr uint8_t kFlagHidden = 0x01, kFlagDir = 0x02, kFlagAssociated = 0x04, kFlagMultiExtent = 0x80;

// The seven-byte date with its zone; a zone outside the standard's range is
// taken for one that was never recorded, and the date for local time.
int64_t recordTime(const uint8_t* d) {
    const int month = d[1], day = d[2], hour = d[3], minute = d[4], second = d[5];
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return 0;
    const int offset = int8_t(d[6]);
    if (offset >= -48 && offset <= 52)
        return civilToUtc(1900 + d[0], month, day, hour, minute, second) - int64_t(offset) * 900;
    return localToUtc(1900 + d[0], month, day, hour, minute, second);
}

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

// A file whose data is recorded in several extents: kept while its records
// follow each other, and importable only when the extents do too.
struct MultiExtent {
    bool active = false;
    bool broken = false;
    std::string name;
    uint32_t first = 0, next = 0;
    uint64_t size = 0;
    int64_t time = 0;
    bool hidden = false;
};

class IsoWalker {
public:
    IsoWalker(SectorSource& source, bool joliet, EntrySink& sink, ImportReport& report)
        : source_(source), joliet_(joliet), sink_(sink), report_(report), buffer_(kImportRunSectors * kImportSectorBytes) {}

    int32_t run(const IsoRoot& root) {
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
    };

    int32_t directory(const Pending& d) {
        // Each extent is entered once: a record naming an ancestor (or any
        // directory seen before) would make the walk endless or exponential.
        if (!visited_.insert(d.extent).second) return kInvalidDiscFormat;
        if (d.size > kMaxImportedDirectoryBytes) return kNoMemory;
        const uint32_t sectors = uint32_t((uint64_t(d.size) + kImportSectorBytes - 1) / kImportSectorBytes);
        if (uint64_t(d.extent) + sectors > 0x80000000ull) return kInvalidDiscFormat;
        multi_ = MultiExtent{};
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
            if (nameLength == 1 && (id[0] == 0 || id[0] == 1)) continue;  // "." and ".."
            if (int32_t r = record(path, rec, id, nameLength); r != kOk) return r;
        }
        return kOk;
    }

    int32_t record(const std::string& path, const uint8_t* rec, const uint8_t* id, uint32_t nameLength) {
        const uint8_t flags = rec[kRecFlags];
        const bool dir = flags & kFlagDir;
        std::string name;
        bool nameOk = true;
        if (joliet_) {
            nameOk = nameLength % 2 == 0;
            if (nameOk) name = utf16BEToUtf8(id, nameLength);
        } else {
            name = latin1ToUtf8(std::string_view(reinterpret_cast<const char*>(id), nameLength));
        }
        if (!dir) name = withoutVersion(std::move(name), !joliet_);
        nameOk = nameOk && !refusedName(name);
        std::string full = path;
        nameOk = nameOk && extendPath(full, name);

        const uint32_t extent = le32(rec + kRecExtent), size = le32(rec + kRecSize);
        const bool hidden = flags & kFlagHidden;
        const int64_t time = recordTime(rec + kRecDate);

        if (multi_.active && (dir || name != multi_.name)) {
            // The extents of the file before ended without their last record.
            ++report_.skipped;
            multi_ = MultiExtent{};
        }
        if (!nameOk || (flags & kFlagAssociated)) {
            ++report_.skipped;
            return kOk;
        }
        if (dir) {
            ImportedEntry e;
            e.path = full;
            e.dir = true;
            e.hidden = hidden;
            e.createTime = e.modifyTime = time;
            if (int32_t r = sink_.add(e); r != kOk) return r;
            if (size > 0) {
                held_ += full.size() + sizeof(Pending);
                if (held_ > kMaxImportHeldBytes) return kNoMemory;
                pending_.push_back({std::move(full), extent, size});
            }
            return kOk;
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
            multi_ = MultiExtent{true, false, name, extent, extent, size, time, hidden};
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
        ImportedEntry e;
        e.path = full;
        e.hidden = m.hidden;
        e.createTime = e.modifyTime = m.time;
        e.size = m.size;
        e.lba = m.first;
        return sink_.add(e);
    }

    SectorSource& source_;
    bool joliet_;
    EntrySink& sink_;
    ImportReport& report_;
    std::vector<uint8_t> buffer_;
    std::vector<Pending> pending_;
    std::unordered_set<uint32_t> visited_;
    uint64_t held_ = 0;
    MultiExtent multi_;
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
