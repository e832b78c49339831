// KoFSCompute: every directory, table and file gets its sector before a single
// sector is produced, so the image's size is known when recording starts.
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "device/drive_record.h"
#include "frame/codes.h"
#include "frame/trace.h"
#include "fs/dvd_video.h"
#include "fs/names.h"
#include "fs/udf.h"
#include "fs/writers.h"
#include "kokit.h"
#include "miru/platform/clock.h"

namespace ko::fs {

void sortTree(Node& dir);

namespace {

constexpr uint32_t kMaxNumbered = 0xFFFF;  // path-table numbers and parents are 16 bits
constexpr uint64_t kMaxSectors = 0xFFFFFFFFull;
// What an image grown in place rewrites at the disc's start: system area,
// volume descriptors and the UDF volume structures up to the anchor's block.
constexpr uint64_t kHeaderSectors = ko::flow::kInPlaceHeaderSectors;

uint64_t sectorsOf(uint64_t bytes) { return (bytes + 2047) / 2048; }

// The start of the image: -where, or what the drive's disc says.
int32_t startOf(const Volume& v, int32_t where, uint32_t& start) {
    if (v.sessionMode == 2) {
        // Growing in place: the new area starts after the old file system, on
        // an ECC block. Never at the track's size (on a DVD+RW that is the
        // disc's end) nor below the old end, whatever the caller asked: the
        // old files must keep their sectors.
        if (v.inPlaceStart == 0) return kInvalidDiscFormat;
        if (where >= 1) {
            ko::device::DriveRecord* r = ko::device::driveFromHandle(where);
            if (!r) return kParameterError;
            if (!r->disc.typeKnown()) return kSequenceError;
        }
        // The header rewrites sectors 0..271: an old file with data there (a
        // file system recorded without the UDF bridge keeps its files from
        // sector 32 on) would be lost, so such a disc cannot grow in place.
        // The new area never starts inside an old file either.
        uint64_t importedEnd = 0;
        bool below = false;
        preorder(*v.root, [&](const Node& n) {
            if (n.isDir() || !n.imported() || n.sectors() == 0) return;
            const uint64_t at = n.fixedLba & 0x7FFFFFFFu;
            if (at < kHeaderSectors) below = true;
            importedEnd = std::max(importedEnd, at + n.sectors());
        });
        if (below) return kInvalidDiscFormat;
        uint64_t s = std::max<uint64_t>({v.inPlaceStart, kHeaderSectors, importedEnd});
        if (where < 1) s = std::max<uint64_t>(s, uint64_t(-int64_t(where)));
        s = (s + 15) / 16 * 16;
        if (s > kMaxSectors) return KO_FS_TREE_TOO_LARGE;
        start = uint32_t(s);
        return kOk;
    }
    if (where < 1) {
        start = uint32_t(-int64_t(where));
        return kOk;
    }
    ko::device::DriveRecord* r = ko::device::driveFromHandle(where);
    if (!r) return kParameterError;
    if (!r->disc.typeKnown()) return kSequenceError;
    if (r->disc.nextWritable == 0xFFFFFFFFu) return kInvalidDiscFormat;
    start = r->disc.nextWritable;
    return kOk;
}

// Names every node, numbers the directories level by level and checks that
// what the formats count in 16 bits stays there.
int32_t numberDirectories(Volume& v, bool udf) {
    v.dirs.clear();
    v.identifiers.clear();
    v.dirs.push_back(v.root);
    for (std::size_t k = 0; k < v.dirs.size(); ++k) {
        Node* d = v.dirs[k];
        if (d->children.size() > kMaxNumbered) return KO_FS_TREE_TOO_LARGE;
        if (v.dirs.size() > kMaxNumbered) return KO_FS_TREE_TOO_LARGE;
        d->dirNumber = uint16_t(k + 1);
        nameChildren(*d, v.identifiers, v.flags);
        if (udf)
            if (int32_t r = udfNameChildren(*d, v.identifiers); r != kOk) return r;
        for (Node* c : d->children)
            if (c->isDir()) v.dirs.push_back(c);
    }
    if (v.dirs.size() > kMaxNumbered) return KO_FS_TREE_TOO_LARGE;
    return kOk;
}

}  // namespace

int32_t layOut(Volume& v, uint32_t start, uint32_t flags, uint32_t padSectors, int32_t* dvdOrdered) {
    // 1. Sort, flags, start, payload; counters from zero.
    v.computed = false;
    sortTree(*v.root);
    v.flags = flags;
    v.layout = Layout{};
    Layout& l = v.layout;
    l.startLba = start;
    v.payloadSize = (flags & kFsMode2) ? 2336 : 2048;
    v.fileCount = v.dirCount = 0;
    const bool iso = flags & kFsIsoMask, joliet = flags & kFsJolietMask, udf = flags & kFsUdfMask;
    uint64_t udfBlocks = udf ? 2 : 0;  // the file set descriptor and its terminator

    // 2. Identifiers, numbers, path tables.
    if (int32_t r = numberDirectories(v, udf); r != kOk) return r;
    uint64_t isoTables = 0, jolietTables = 0;
    if (iso) {
        l.isoPathTableBytes = pathTableBytes(v, Hierarchy::Iso);
        isoTables = 2 * sectorsOf(l.isoPathTableBytes);
    }
    if (joliet) {
        l.jolietPathTableBytes = pathTableBytes(v, Hierarchy::Joliet);
        jolietTables = 2 * sectorsOf(l.jolietPathTableBytes);
    }

    // 3. The DVD-Video placement, made afresh: players read it through UDF,
    // so without UDF there is none.
    v.padSectors = padSectors;
    if ((flags & kFsNoDvdOrder) || !(flags & kFsUdfMask)) {
        clearDvdPlacement(v);
        v.dvdOrderResult = kFileNotFound;
    } else {
        v.dvdOrderResult = placeDvdVideo(v, padSectors);
    }

    // 4. Size pass in pre-order.
    uint64_t isoDirs = 0, jolietDirs = 0, data = 0;
    int32_t failure = kOk;
    preorder(*v.root, [&](Node& n) {
        if (failure != kOk) return;
        if (n.isDir()) {
            ++v.dirCount;
            n.isoDirSectors = n.jolietDirSectors = 0;
            if (iso) {
                const uint32_t s = directorySectors(n, Hierarchy::Iso);
                if (s == 0) failure = kParameterError;  // a record longer than 255 bytes
                if (s > kMaxNumbered) failure = KO_FS_TREE_TOO_LARGE;
                n.isoExtent = uint32_t(isoDirs);
                n.isoDirSectors = s;
                isoDirs += s;
            }
            if (joliet) {
                const uint32_t s = directorySectors(n, Hierarchy::Joliet);
                if (s == 0) failure = kParameterError;
                if (s > kMaxNumbered) failure = KO_FS_TREE_TOO_LARGE;
                n.jolietExtent = uint32_t(jolietDirs);
                n.jolietDirSectors = s;
                jolietDirs += s;
            }
            if (udf) {
                // The file entry, then the identifiers over as many blocks as they fill.
                const uint64_t bytes = udfDirectoryBytes(n);
                if (bytes > kMaxSectors) failure = KO_FS_TREE_TOO_LARGE;
                n.udfDirBytes = uint32_t(std::min<uint64_t>(bytes, kMaxSectors));
                n.udfBlock = uint32_t(std::min<uint64_t>(udfBlocks, kMaxSectors));
                udfBlocks += 1 + sectorsOf(bytes);
            }
            return;
        }
        ++v.fileCount;
        if (udf) {
            if (udfExtents(n) > kMaxUdfExtents) failure = KO_FS_TREE_TOO_LARGE;
            n.udfBlock = uint32_t(std::min<uint64_t>(udfBlocks, kMaxSectors));
            ++udfBlocks;
        }
        if (n.placed()) return;
        n.dataLba = uint32_t(std::min<uint64_t>(data, kMaxSectors));
        data += n.sectors();
    });
    if (failure != kOk) return failure;

    // 5. Files placed at fixed relative addresses. The caller's address stays in
    // fixedLba, so a second computation starts from it again.
    uint64_t placedFirst = 0, placedEnd = 0;
    bool anyPlaced = false;
    preorder(*v.root, [&](Node& n) {
        if (n.isDir() || !n.placed() || n.imported()) return;
        const uint64_t end = uint64_t(n.fixedLba) + n.sectors();
        placedFirst = anyPlaced ? std::min<uint64_t>(placedFirst, n.fixedLba) : n.fixedLba;
        placedEnd = std::max(placedEnd, end);
        anyPlaced = true;
    });

    // 6. Areas. In place (mode 2) the descriptor area is the disc's first 272
    // sectors, rewritten, and everything else follows the old file system;
    // the total then ends up as an address, the end of the new area.
    if (udfBlocks > kMaxSectors) return KO_FS_TREE_TOO_LARGE;
    l.udfBlocks = uint32_t(udfBlocks);
    const uint64_t sums = isoTables + isoDirs + jolietTables + jolietDirs + l.udfBlocks;
    uint64_t total = 0, dataStart = 0;
    if (v.sessionMode == 2) {
        l.areaStart = start;
        l.relocationBase = 0;
        dataStart = uint64_t(start) + sums;
        total = kHeaderSectors + sums + (uint64_t(start) - kHeaderSectors);
    } else {
        const uint64_t t = udf ? kUdfHeaderSectors : 32;
        l.areaStart = uint32_t(start + t);
        l.relocationBase = start;
        total = t + sums;
        dataStart = uint64_t(start) + total;
    }
    total += placedEnd + data;
    if (dataStart + placedEnd + data > kMaxSectors) return KO_FS_TREE_TOO_LARGE;

    l.isoPathTableSectors2 = uint32_t(isoTables);
    l.jolietPathTableSectors2 = uint32_t(jolietTables);
    l.isoDirSectors = uint32_t(isoDirs);
    l.jolietDirSectors = uint32_t(jolietDirs);
    l.dataSectors = uint32_t(data);
    l.placedFirst = uint32_t(placedFirst);
    l.placedEnd = uint32_t(placedEnd);
    l.dataStart = uint32_t(dataStart);

    // 7. Consecutive addresses.
    l.isoPathTableL = l.areaStart;
    l.isoPathTableM = l.isoPathTableL + uint32_t(isoTables / 2);
    l.isoDirStart = l.areaStart + l.isoPathTableSectors2;
    l.jolietPathTableL = l.isoDirStart + l.isoDirSectors;
    l.jolietPathTableM = l.jolietPathTableL + uint32_t(jolietTables / 2);
    l.jolietDirStart = l.jolietPathTableL + l.jolietPathTableSectors2;
    l.udfAreaStart = l.jolietDirStart + l.jolietDirSectors;
    l.partitionStart = (v.sessionMode == 0 && udf && start == 0) ? l.udfAreaStart : kUdfHeaderSectors;
    // Blocks count from the partition start and cannot be negative: data of
    // an earlier session below it can only be described by a partition that
    // starts at sector 0.
    if (udf) {
        bool below = false;
        preorder(*v.root, [&](const Node& n) {
            if (!n.isDir() && n.imported() && (n.fixedLba & 0x7FFFFFFFu) < l.partitionStart) below = true;
        });
        if (below || l.udfAreaStart < l.partitionStart) l.partitionStart = 0;
    }

    // 8. Rounding. With UDF the end lies beyond the last file by at least one
    // sector, the closing anchor's. Without it at least 300 sectors (readers
    // of short images stumble on the run-out), and with the pad flag 160 more
    // beyond the next 16.
    if (udf) {
        total = (total + 1) / 16 * 16 + 16;
    } else {
        const uint64_t e = total / 16 * 16 + 16;
        if (e < 300)
            total = ((flags & kFsPadEnd) && e > 153) ? e + 160 : 304;
        else
            total = (flags & kFsPadEnd) ? e + 160 : e;
    }
    if (total > kMaxSectors) return KO_FS_TREE_TOO_LARGE;
    l.totalSectors = uint32_t(total);
    // In place the total is already an address.
    const uint64_t end = v.sessionMode == 2 ? total : uint64_t(start) + total;
    if (end > kMaxSectors) return KO_FS_TREE_TOO_LARGE;
    l.endAddress = uint32_t(end);

    // 9. Absolute addresses; UDF blocks relative to the partition.
    preorder(*v.root, [&](Node& n) {
        if (udf) n.udfBlock += l.udfAreaStart - l.partitionStart;
        if (n.isDir()) {
            n.isoExtent += l.isoPathTableL + l.isoPathTableSectors2;
            n.jolietExtent += l.areaStart + l.isoPathTableSectors2 + l.isoDirSectors + l.jolietPathTableSectors2;
            return;
        }
        if (!n.placed())
            n.dataLba += l.dataStart + l.placedEnd;
        else if (!n.imported())
            n.dataLba = l.dataStart + n.fixedLba;
        else
            n.dataLba = n.fixedLba & 0x7FFFFFFFu;
    });

    // 10.
    v.creationTime = int64_t(std::time(nullptr));
    if (udf) {
        // Two readings of the microsecond clock make the volume set unique.
        char id[32];
        const uint32_t a = uint32_t(miru::platform::counter() / 1000);
        const uint32_t b = uint32_t(miru::platform::counter() / 1000);
        std::snprintf(id, sizeof id, "%08X%08XKoKit", a, b);
        v.udfVolumeSetId = id;
    }
    v.computed = true;
    if (dvdOrdered) *dvdOrdered = v.dvdOrderResult == 0 ? 1 : 0;
    return kOk;
}

namespace {

int32_t compute(Volume& v, int32_t where, uint32_t flags, int32_t* dvdOrdered, uint32_t padSectors) {
    // The tree and layout stay still while an input streams them.
    if (v.openInputs > 0) return kDriveBusy;
    uint32_t start = 0;
    if (int32_t r = startOf(v, where, start); r != kOk) return r;
    return layOut(v, start, flags, padSectors, dvdOrdered);
}

}  // namespace
}  // namespace ko::fs

using namespace ko;

extern "C" int32_t KoFSCompute(KoFSHandle handle, int32_t where, uint32_t flags, int32_t* dvdOrdered,
                               uint32_t padSectors) {
    return frame::tracedCall(
        [&] {
            auto v = fs::volumeFromHandle(handle);
            if (!v) return int32_t(kParameterError);
            return fs::compute(*v, where, flags, dvdOrdered, padSectors);
        },
        [&](uint32_t seq, int32_t r) {
            frame::traceClose(seq, r, "KoFSCompute ( %04d, %d, x%X ) ", int(handle), int(where), flags);
        });
}

extern "C" int32_t KoFSGetImageInfo(KoFSHandle handle, uint32_t* totalSectors, uint32_t* sectorSize) {
    return frame::tracedCall(
        [&] {
            auto v = fs::volumeFromHandle(handle);
            if (!v) return int32_t(kParameterError);
            if (!v->computed) return int32_t(kSequenceError);
            if (totalSectors) *totalSectors = v->layout.totalSectors;
            if (sectorSize) *sectorSize = v->payloadSize;
            return int32_t(kOk);
        },
        [&](uint32_t seq, int32_t r) {
            frame::traceClose(seq, r, "KoFSGetImageInfo ( %04d, *%u, *%u ) ", int(handle),
                              r == 0 && totalSectors ? *totalSectors : 0u, r == 0 && sectorSize ? *sectorSize : 0u);
        });
}
