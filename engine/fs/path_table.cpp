// The type L and type M path tables of each hierarchy.
#include <array>

#include "frame/codes.h"
#include "fs/records.h"
#include "fs/writers.h"

namespace ko::fs {
namespace {

std::string_view idOf(const Node& n, Hierarchy h) { return h == Hierarchy::Iso ? n.isoId() : n.jolietId(); }

// The root's identifier in a path table is one zero byte.
std::string_view tableId(const Node& n, Hierarchy h) {
    static const char kRoot[1] = {0};
    // nameChildren names only the children of a directory, so the root has no identifier from
    // there.
    if (n.flags & kNodeRoot) return std::string_view(kRoot, 1);
    return idOf(n, h);
}

}  // namespace

// Must add up the same record lengths writePathTables emits, since the layout reserves sectors
// from it: a 3-byte identifier takes 8 + 3 + 1 = 12 bytes, the root 10.
uint32_t pathTableBytes(const Volume& v, Hierarchy h) {
    uint64_t bytes = 0;
    for (const Node* d : v.dirs) {
        const std::size_t n = tableId(*d, h).size();
        bytes += 8 + n + (n & 1);
    }
    return bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(bytes);
}

int32_t writePathTables(SectorStream& s, const Volume& v, Hierarchy h) {
    // Type L first, then type M, the order in which the layout places them.
    for (const bool msb : {false, true}) {
        for (const Node* d : v.dirs) {
            const std::string_view id = tableId(*d, h);
            // Zeroed for each directory, so byte 1 and the padding byte after an odd identifier
            // are 0.
            std::array<uint8_t, 8 + 256> rec{};
            rec[0] = uint8_t(id.size());
            const uint32_t extent = h == Hierarchy::Iso ? d->isoExtent : d->jolietExtent;
            // Numbers come from numberDirectories, which lists parents before their children; the
            // root needs a non-null parent too.
            const uint16_t parent = d->parent->dirNumber;
            if (msb) {
                putBe32(&rec[2], extent);
                putBe16(&rec[6], parent);
            } else {
                putLe32(&rec[2], extent);
                putLe16(&rec[6], parent);
            }
            std::copy(id.begin(), id.end(), rec.begin() + 8);
            const uint32_t len = uint32_t(8 + id.size() + (id.size() & 1));
            if (int32_t r = s.write(rec.data(), len, kSubRecord); r != kOk) return r;
        }
        if (int32_t r = s.finish(kSubRecord); r != kOk) return r;
    }
    return kOk;
}

}  // namespace ko::fs
