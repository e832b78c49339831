// The placement plan is built from names and bytes only (DvdFiles), so the
// same code serves the tree and the fuzz target; placeDvdVideo then marks the
// tree's nodes.
#include "fs/dvd_video.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>

#include "frame/codes.h"
#include "fs/volume.h"
#include "fs/writers.h"
#include "miru/platform/errors.h"

namespace ko::fs {
namespace {

constexpr uint32_t kSector = 2048;

uint64_t sectorsOf(uint64_t bytes) { return (bytes + kSector - 1) / kSector; }

// Big-endian fields of a span the caller has checked to hold them.
uint32_t be32(std::span<const uint8_t> b, std::size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
uint16_t be16(std::span<const uint8_t> b, std::size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }

std::string setName(const char* pattern, int n, int k = 0) {
    char name[16];
    std::snprintf(name, sizeof name, pattern, n, k);
    return name;
}

class Planner {
public:
    Planner(DvdFiles& files, std::vector<DvdPlacement>& plan) : files_(files), plan_(plan) {}

    bool has(DvdZone z, std::string_view name) {
        uint64_t bytes = 0;
        return files_.find(z, name, &bytes);
    }
    uint64_t sectors(DvdZone z, std::string_view name) {
        uint64_t bytes = 0;
        return files_.find(z, name, &bytes) ? sectorsOf(bytes) : 0;
    }
    // A file of the set at `lba`: 202 when it is not there. Addresses past
    // any DVD are refused at once, so nothing below can overflow.
    int32_t put(DvdZone z, const std::string& name, uint64_t lba) {
        uint64_t bytes = 0;
        if (!files_.find(z, name, &bytes)) return kFileNotFound;
        const uint64_t n = sectorsOf(bytes);
        if (lba > kDvdMaxSectors || n > kDvdMaxSectors - lba) return kFileFormatError;
        plan_.push_back({z, name, lba, n});
        return kOk;
    }
    // A backup that ends with the set's last sector (relative `last` from `base`).
    int32_t putEnding(DvdZone z, const std::string& name, uint64_t base, uint64_t last) {
        const uint64_t n = sectors(z, name);
        if (!has(z, name)) return kFileNotFound;
        if (last + 1 < n) return kFileFormatError;  // it would start before its set
        return put(z, name, base + last + 1 - n);
    }
    // The first `count` bytes of an IFO, every one of them.
    int32_t readAll(DvdZone z, std::string_view name, uint64_t offset, uint8_t* p, std::size_t count) {
        std::size_t got = 0;
        const int32_t r = files_.read(z, name, offset, p, count, &got);
        if (r != kOk || got < count) return kFileFormatError;
        return kOk;
    }
    uint64_t end() const {
        uint64_t e = 0;
        for (const DvdPlacement& p : plan_) e = std::max(e, p.lba + p.sectors);
        return e;
    }

private:
    DvdFiles& files_;
    std::vector<DvdPlacement>& plan_;
};

// A title table: set numbers 1..99 and each set's start sector. Entries of
// one set must agree; a count beyond the bytes read is a broken table.
int32_t readSetTable(std::span<const uint8_t> table, std::size_t entryBytes, std::size_t setAt, std::size_t startAt,
                     std::map<int, uint64_t>& sets) {
    const std::size_t count = be16(table, 0);
    if (count > 99 || 8 + count * entryBytes > table.size()) return kFileFormatError;
    for (std::size_t i = 0; i < count; ++i) {
        const std::span<const uint8_t> e = table.subspan(8 + i * entryBytes, entryBytes);
        const int n = e[setAt];
        if (n < 1 || n > 99) return kFileFormatError;
        const uint64_t start = be32(e, startAt);
        auto [it, fresh] = sets.emplace(n, start);
        if (!fresh && it->second != start) return kFileFormatError;
    }
    return kOk;
}

int32_t planVideo(Planner& p, uint32_t pad, bool* anySet) {
    constexpr DvdZone V = DvdZone::kVideo;
    *anySet = false;
    if (!p.has(V, "VIDEO_TS.IFO")) return kOk;
    // The manager's first sector, then the sector its title table lies in.
    std::array<uint8_t, kSector> vmg{}, table{};
    if (int32_t r = p.readAll(V, "VIDEO_TS.IFO", 0, vmg.data(), kSector); r != kOk) return r;
    const uint32_t tableSector = be32(vmg, 0xC4);
    if (tableSector == 0) return kFileFormatError;
    if (int32_t r = p.readAll(V, "VIDEO_TS.IFO", uint64_t(tableSector) * kSector, table.data(), kSector); r != kOk)
        return r;
    if (int32_t r = p.put(V, "VIDEO_TS.IFO", pad); r != kOk) return r;
    if (const uint32_t menu = be32(vmg, 0xC0); menu != 0)
        if (int32_t r = p.put(V, "VIDEO_TS.VOB", uint64_t(pad) + menu); r != kOk) return r;
    // The backup closes the manager: it ends with the manager's last sector.
    if (int32_t r = p.putEnding(V, "VIDEO_TS.BUP", pad, be32(vmg, 0x0C)); r != kOk) return r;

    std::map<int, uint64_t> sets;
    if (int32_t r = readSetTable(table, 12, 6, 8, sets); r != kOk) return r;
    const int highest = sets.empty() ? 0 : sets.rbegin()->first;
    for (int n = 1; n <= highest; ++n) {
        auto it = sets.find(n);
        if (it == sets.end()) return kFileFormatError;  // a set the table does not name
        const uint64_t a = uint64_t(pad) + it->second;
        const std::string ifo = setName("VTS_%02d_0.IFO", n);
        if (!p.has(V, ifo)) return kFileNotFound;
        std::array<uint8_t, kSector> vts{};
        if (int32_t r = p.readAll(V, ifo, 0, vts.data(), kSector); r != kOk) return r;
        if (int32_t r = p.put(V, ifo, a); r != kOk) return r;
        const uint32_t menu = be32(vts, 0xC0), titles = be32(vts, 0xC4);
        int k = 1;
        uint64_t at = a + titles;
        if (menu != 0) {
            if (int32_t r = p.put(V, setName("VTS_%02d_%1d.VOB", n, 0), a + menu); r != kOk) return r;
        } else if (titles != 0) {
            const std::string first = setName("VTS_%02d_%1d.VOB", n, 1);
            if (int32_t r = p.put(V, first, at); r != kOk) return r;
            at += p.sectors(V, first);
            k = 2;
        } else {
            k = 10;
        }
        for (; k <= 9; ++k) {
            const std::string vob = setName("VTS_%02d_%1d.VOB", n, k);
            if (!p.has(V, vob)) break;
            if (int32_t r = p.put(V, vob, at); r != kOk) return r;
            at += p.sectors(V, vob);
        }
        if (int32_t r = p.putEnding(V, setName("VTS_%02d_0.BUP", n), a, be32(vts, 0x0C)); r != kOk) return r;
        *anySet = true;
    }
    return kOk;
}

uint64_t next16(uint64_t at) { return (at + 15) / 16 * 16; }

int32_t planAudio(Planner& p, uint64_t at) {
    constexpr DvdZone A = DvdZone::kAudio;
    if (p.has(A, "DVDAUDIO.MKB")) {
        at = next16(at);
        if (int32_t r = p.put(A, "DVDAUDIO.MKB", at); r != kOk) return r;
        at = p.end();
    }
    if (int32_t r = p.put(A, "AUDIO_PP.IFO", at); r != kOk) return r;
    at = p.end();
    std::array<uint8_t, 2 * kSector> amg{};
    if (int32_t r = p.readAll(A, "AUDIO_TS.IFO", 0, amg.data(), amg.size()); r != kOk) return r;
    const uint64_t ifo = at;
    if (int32_t r = p.put(A, "AUDIO_TS.IFO", ifo); r != kOk) return r;
    at = ifo + p.sectors(A, "AUDIO_TS.IFO");
    if (const uint32_t menu = be32(amg, 0xC0); menu != 0) {
        if (int32_t r = p.put(A, "AUDIO_TS.VOB", ifo + menu); r != kOk) return r;
        at = ifo + menu + p.sectors(A, "AUDIO_TS.VOB");
    }
    if (int32_t r = p.put(A, "AUDIO_TS.BUP", at); r != kOk) return r;
    if (const uint32_t sv = be32(amg, 0x30); sv != 0) {
        at = ifo + sv;
        for (const char* name : {"AUDIO_SV.IFO", "AUDIO_SV.VOB", "AUDIO_SV.BUP"}) {
            if (int32_t r = p.put(A, name, at); r != kOk) return r;
            at += p.sectors(A, name);
        }
    }
    std::map<int, uint64_t> sets;
    if (int32_t r = readSetTable(std::span<const uint8_t>(amg).subspan(kSector), 14, 8, 10, sets); r != kOk) return r;
    for (const auto& [n, start] : sets) {
        const uint64_t a = ifo + start;
        const std::string name = setName("ATS_%02d_0.IFO", n);
        if (!p.has(A, name)) return kFileNotFound;
        std::array<uint8_t, kSector> ats{};
        if (int32_t r = p.readAll(A, name, 0, ats.data(), kSector); r != kOk) return r;
        if (int32_t r = p.put(A, name, a); r != kOk) return r;
        uint64_t aob = a + be32(ats, 0xC4);
        for (int k = 1; k <= 9; ++k) {
            const std::string part = setName("ATS_%02d_%1d.AOB", n, k);
            if (!p.has(A, part)) break;
            if (int32_t r = p.put(A, part, aob); r != kOk) return r;
            aob += p.sectors(A, part);
        }
        if (int32_t r = p.putEnding(A, setName("ATS_%02d_0.BUP", n), a, be32(ats, 0x0C)); r != kOk) return r;
    }
    if (p.has(A, "DVDAUDIO.BUP"))
        if (int32_t r = p.put(A, "DVDAUDIO.BUP", next16(p.end())); r != kOk) return r;
    return kOk;
}

}  // namespace

int32_t planDvdPlacement(DvdFiles& files, uint32_t padSectors, std::vector<DvdPlacement>& plan) {
    plan.clear();
    Planner p(files, plan);
    bool anySet = false;
    int32_t r = planVideo(p, padSectors, &anySet);
    if (r == kOk) {
        // The audio part follows the video part, or starts where it would.
        if (p.has(DvdZone::kAudio, "AUDIO_TS.IFO"))
            r = planAudio(p, plan.empty() ? uint64_t(padSectors) : p.end());
        else if (!anySet)
            r = kFileNotFound;
    }
    if (r == kOk) {
        // Files of the sets never share a sector: an IFO whose numbers say
        // otherwise is broken, and a disc made from it would not play.
        std::stable_sort(plan.begin(), plan.end(), [](const DvdPlacement& a, const DvdPlacement& b) {
            return a.lba != b.lba ? a.lba < b.lba : a.sectors < b.sectors;
        });
        for (std::size_t i = 1; i < plan.size() && r == kOk; ++i)
            if (plan[i - 1].lba + plan[i - 1].sectors > plan[i].lba) r = kFileFormatError;
    }
    if (r != kOk) plan.clear();
    return r;
}

int32_t cellBreak(std::span<const uint8_t> ifo, uint64_t ifoLba, uint64_t target, uint64_t half, uint64_t* brk,
                  bool* found) {
    *found = false;
    *brk = 0;
    if (ifo.size() < 0xD0) return kFileFormatError;
    const uint64_t s = ifoLba + be32(ifo, 0xC4);  // where the title VOBs start
    if (target < s) return kOk;
    const uint64_t size = ifo.size();
    const uint64_t table = uint64_t(be32(ifo, 0xCC)) * kSector;
    if (table > size || size - table < 16) return kFileFormatError;
    const uint64_t pgc = table + be32(ifo, std::size_t(table) + 12);
    if (pgc > size || size - pgc < 0xEA) return kFileFormatError;
    const uint32_t cells = ifo[std::size_t(pgc) + 3];
    const uint64_t cellTable = pgc + be16(ifo, std::size_t(pgc) + 0xE8);
    if (cellTable > size || size - cellTable < uint64_t(cells) * 24) return kFileFormatError;
    const auto cell = [&](uint32_t i) { return ifo.subspan(std::size_t(cellTable) + std::size_t(i) * 24, 24); };
    for (uint32_t i = 0; i < cells; ++i) {
        if (!(s + be32(cell(i), 8) < target && s + be32(cell(i), 20) >= target)) continue;
        *found = true;
        // A cell played seamlessly after the one before cannot begin a layer:
        // the break goes back to the start of the first cell that may.
        for (uint32_t j = i + 1; j-- > 0;) {
            if (cell(j)[0] & 0x08) continue;
            const uint64_t b = s + be32(cell(j), 8);
            *brk = b < half ? 0 : b;
            break;
        }
        return kOk;
    }
    return kOk;
}

int32_t findLayerBreak(DvdFiles& files, const std::array<uint64_t, 100>& ifoLba, uint64_t capacity, uint64_t end,
                       uint64_t minimum, uint32_t* brk) {
    *brk = 0;
    if (end > capacity || end < capacity / 2 || end / 2 < minimum) return kFileNotFound;
    const uint64_t target = std::max(capacity / 2, minimum);
    std::vector<uint8_t> bytes;
    for (int n = 99; n >= 1; --n) {
        if (ifoLba[std::size_t(n)] == 0) continue;
        const std::string name = setName("VTS_%02d_0.IFO", n);
        uint64_t size = 0;
        if (!files.find(DvdZone::kVideo, name, &size)) continue;
        if (size > kMaxIfoBytes) return kFileFormatError;
        bytes.assign(std::size_t(size), 0);
        std::size_t got = 0;
        if (files.read(DvdZone::kVideo, name, 0, bytes.data(), bytes.size(), &got) != kOk || got < bytes.size())
            return kFileFormatError;
        uint64_t b = 0;
        bool found = false;
        if (int32_t r = cellBreak(bytes, ifoLba[std::size_t(n)], target, end / 2, &b, &found); r != kOk) return r;
        if (!found) continue;
        if (b == 0 || b > 0xFFFFFFFFu) return kFileNotFound;
        *brk = uint32_t(b);
        return kOk;
    }
    return kFileNotFound;
}

// ---- the tree --------------------------------------------------------------

namespace {

Node* childOf(const Node* dir, std::string_view name) {
    if (!dir || !dir->isDir() || !dir->children.data()) return nullptr;
    return dir->children.data()->find(name);
}

// The files of a volume's VIDEO_TS and AUDIO_TS. Imported files lie in an
// earlier session, out of the placement's reach: it never sees them.
class TreeFiles final : public DvdFiles {
public:
    explicit TreeFiles(const Volume& v) {
        for (DvdZone z : {DvdZone::kVideo, DvdZone::kAudio}) {
            Node* d = childOf(v.root, z == DvdZone::kVideo ? "VIDEO_TS" : "AUDIO_TS");
            folders_[int(z)] = d && d->isDir() ? d : nullptr;
        }
    }
    Node* node(DvdZone z, std::string_view name) const {
        Node* n = childOf(folders_[int(z)], name);
        return n && !n->isDir() && !n->imported() ? n : nullptr;
    }
    bool find(DvdZone z, std::string_view name, uint64_t* bytes) override {
        const Node* n = node(z, name);
        if (!n) return false;
        *bytes = n->size;
        return true;
    }
    int32_t read(DvdZone z, std::string_view name, uint64_t offset, uint8_t* p, std::size_t count,
                 std::size_t* got) override {
        *got = 0;
        const Node* n = node(z, name);
        if (!n) return kFileNotFound;
        // O_NONBLOCK: a source that turned into a pipe must not hang the layout.
        const int fd = ::open(n->source().c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return miru::platform::resultFromErrno(errno);
        struct stat st{};
        int32_t r = kOk;
        if (::fstat(fd, &st) != 0) r = miru::platform::resultFromErrno(errno);
        else if (!S_ISREG(st.st_mode)) r = kAccessDenied;
        while (r == kOk && *got < count) {
            const ssize_t k = ::pread(fd, p + *got, count - *got, off_t(offset + *got));
            if (k < 0 && errno == EINTR) continue;
            if (k < 0) r = miru::platform::resultFromErrno(errno);
            if (k <= 0) break;
            *got += std::size_t(k);
        }
        ::close(fd);
        return r;
    }

private:
    Node* folders_[2] = {nullptr, nullptr};
};

}  // namespace

void clearDvdPlacement(Volume& v) {
    preorder(*v.root, [](Node& n) {
        if (!(n.flags & kNodeDvdPlaced)) return;
        n.flags = uint16_t(n.flags & ~(kNodeDvdPlaced | kNodePlaced));
        n.fixedLba = 0;
    });
}

int32_t placeDvdVideo(Volume& v, uint32_t padSectors) {
    clearDvdPlacement(v);
    TreeFiles files(v);
    std::vector<DvdPlacement> plan;
    if (int32_t r = planDvdPlacement(files, padSectors, plan); r != kOk) return r;
    // A file the caller placed keeps its address: unless it is the one the
    // IFOs name, the set cannot be placed.
    for (const DvdPlacement& p : plan) {
        const Node* n = files.node(p.zone, p.name);
        if (!n) return kFileNotFound;
        if (n->placed() && n->fixedLba != p.lba) return kFileNotFound;
    }
    for (const DvdPlacement& p : plan) {
        Node* n = files.node(p.zone, p.name);
        if (n->placed()) continue;
        n->flags = uint16_t(n->flags | kNodePlaced | kNodeDvdPlaced);
        n->fixedLba = uint32_t(p.lba);
    }
    return kOk;
}

int32_t volumeLayerBreak(Volume& v, uint64_t capacity, uint64_t minimum, uint32_t* brk) {
    *brk = 0;
    if (!v.computed || v.dvdOrderResult != kOk) return kFileNotFound;
    // Like with like: the image's end as an address, as the IFOs' are.
    const uint64_t end = v.layout.endAddress;
    TreeFiles files(v);
    std::array<uint64_t, 100> ifoLba{};
    for (int n = 1; n <= 99; ++n) {
        const Node* ifo = files.node(DvdZone::kVideo, setName("VTS_%02d_0.IFO", n));
        if (ifo && ifo->placed()) ifoLba[std::size_t(n)] = ifo->dataLba;
    }
    return findLayerBreak(files, ifoLba, capacity, end, minimum, brk);
}

}  // namespace ko::fs
