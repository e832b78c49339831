// ISO 9660 and Joliet directory extents.
#include <cstring>

#include "frame/codes.h"
#include "fs/records.h"
#include "fs/writers.h"

namespace ko::fs {
namespace {

// Sizes and writes the directory extents of the ISO and Joliet trees. A single walk produces the
// records for both jobs, and both break sectors by the same rule, so the size computed matches
// what is written. Records carry the extents and sector counts of the directory, its parent and
// its children, so these must be set on the nodes before writing, while sizing depends only on
// record lengths.
std::string_view idOf(const Node& n, Hierarchy h) { return h == Hierarchy::Iso ? n.isoId() : n.jolietId(); }
uint32_t extentOf(const Node& n, Hierarchy h) { return h == Hierarchy::Iso ? n.isoExtent : n.jolietExtent; }
uint32_t sectorsOf(const Node& n, Hierarchy h) { return h == Hierarchy::Iso ? n.isoDirSectors : n.jolietDirSectors; }

// The records of one directory in order, as (record, its length); the walk both
// the sizing and the writing use. A file of 4 GiB or more gets one record per
// extent, each flagged as continued but the last.
template <class F>
void forEachRecord(const Node& dir, Hierarchy h, F&& f) {
    // One-byte names for the directory itself and its parent. The explicit length of 1 is needed
    // because the first is a zero byte, and static storage keeps the views valid.
    static const char kSelf[1] = {0}, kParent[1] = {1};
    Record self{extentOf(dir, h), sectorsOf(dir, h) * 2048, dir.createTime, kRecordDir, std::string_view(kSelf, 1),
                dir.extra()};
    if (dir.flags & kNodeHidden) self.flags |= kRecordHidden;
    f(self);
    // The root passes through here as well, so it needs a parent node too; in ISO 9660 the root's
    // parent record refers to the root itself.
    const Node& p = *dir.parent;
    Record parent{extentOf(p, h), sectorsOf(p, h) * 2048, p.createTime, kRecordDir, std::string_view(kParent, 1),
                  dir.extra()};
    f(parent);
    for (const Node* c : dir.children) {
        Record r;
        r.id = idOf(*c, h);
        r.extra = c->extra();
        const uint8_t hidden = (c->flags & kNodeHidden) ? kRecordHidden : 0;
        if (c->isDir()) {
            r.extent = extentOf(*c, h);
            r.size = sectorsOf(*c, h) * 2048;
            r.time = c->createTime;
            r.flags = uint8_t(kRecordDir | hidden);
            f(r);
            continue;
        }
        r.time = c->modifyTime;
        const uint32_t n = c->extents();
        uint64_t left = c->size;
        for (uint32_t k = 0; k < n; ++k) {
            // The extents of a file lie back to back, each starting kMaxExtentBytes / 2048 sectors
            // after the one before. With three extents, the first two are flagged as continued and
            // the third is not.
            r.extent = uint32_t(c->dataLba + uint64_t(k) * (kMaxExtentBytes / 2048));
            r.size = uint32_t(std::min<uint64_t>(left, kMaxExtentBytes));
            left -= r.size;
            r.flags = uint8_t(hidden | (k + 1 < n ? kRecordMultiExtent : 0));
            f(r);
        }
    }
}

}  // namespace

uint32_t directorySectors(const Node& dir, Hierarchy h) {
    // Starts at 1, so even the smallest directory takes a sector and 0 is free to report a record
    // that is too long.
    uint64_t sectors = 1;
    uint32_t pos = 0;
    bool tooLong = false;
    forEachRecord(dir, h, [&](const Record& r) {
        const std::size_t len = recordLength(r.id.size(), r.extra.size());
        if (len > kMaxRecord) tooLong = true;
        // A record may not cross a sector boundary. At pos 2000 a record of 48 bytes still fits
        // exactly, while one of 60 opens a new sector and leaves pos at 60.
        if (pos + len > 2048) {
            ++sectors;
            pos = 0;
        }
        pos += uint32_t(len);
    });
    if (tooLong) return 0;
    return sectors > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(sectors);
}

int32_t writeDirectories(SectorStream& s, const Volume& v, Hierarchy h) {
    int32_t result = kOk;
    preorder(*v.root, [&](const Node& dir) {
        // The walk has no early exit here, so after a failure the remaining nodes are passed over
        // and the first error is kept.
        if (result != kOk || !dir.isDir()) return;
        forEachRecord(dir, h, [&](const Record& r) {
            if (result != kOk) return;
            const std::size_t len = recordLength(r.id.size(), r.extra.size());
            // Must be the same test as in the sizing, or the extents would drift from their
            // planned positions.
            if (s.pos() + len > 2048 && (result = s.complete(kSubRecord)) != kOk) return;
            putRecord(s.sector() + s.pos(), r);
            s.advance(uint32_t(len));
        });
        // Closes the directory's last sector, so that the next directory begins on a sector
        // boundary.
        if (result == kOk) result = s.finish(kSubRecord);
    });
    return result;
}

}  // namespace ko::fs
