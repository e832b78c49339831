// File data: read from the sources straight into the staging buffer, a run of
// sectors per read, so each byte is copied once between the file and the ring.
#include <sys/uio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "frame/codes.h"
#include "frame/files.h"
#include "fs/writers.h"
#include "kokit.h"

namespace ko::fs {
namespace {

void noteFailure(const Node& n, char* failingPath, uint32_t size) {
    if (failingPath && size > 0) std::snprintf(failingPath, size, "%s", n.source().c_str());
}

// A file that shrank since it was added reads short: the rest of its sectors
// stay zero. One that grew is cut at its declared size.
int32_t copyFile(SectorStream& s, const Node& n, char* failingPath, uint32_t failingPathSize) {
    uint64_t sectors = n.sectors();
    if (sectors == 0) return kOk;
    ko::frame::EngineFile file;
    if (int32_t r = file.open(n.source().c_str(), KO_FILE_READ); r != kOk) {
        noteFailure(n, failingPath, failingPathSize);
        return r;
    }
    uint64_t offset = 0, left = n.size;
    std::vector<iovec> iov;
    while (sectors > 0) {
        uint32_t run = uint32_t(std::min<uint64_t>(s.room(), sectors));
        if (s.mode2()) run = std::min<uint32_t>(run, IOV_MAX);
        const uint32_t want = uint32_t(std::min<uint64_t>(left, uint64_t(run) * 2048));
        uint64_t got = 0;
        int32_t r = kOk;
        if (!s.mode2()) {
            uint32_t done = 0;
            r = ko::frame::readFileAt(file.handle(), offset, s.dataAt(0), want, &done);
            got = done;
            std::memset(s.dataAt(0) + got, 0, std::size_t(run) * 2048 - got);
        } else {
            iov.resize(run);
            for (uint32_t k = 0; k < run; ++k) {
                iov[k].iov_base = s.dataAt(k);
                iov[k].iov_len = std::min<uint64_t>(2048, want - uint64_t(k) * 2048);
            }
            r = ko::frame::readFileVecAt(file.handle(), offset, iov.data(), int(run), &got);
            for (uint32_t k = 0; k < run; ++k) {
                uint8_t* d = s.dataAt(k);
                const uint64_t start = uint64_t(k) * 2048;
                const uint64_t have = got > start ? std::min<uint64_t>(got - start, 2048) : 0;
                std::memset(d + have, 0, 2048 - have);
                std::memset(d + 2048, 0, 2336 - 8 - 2048);  // the Form 1 EDC/ECC room
            }
        }
        if (r != kOk) {
            noteFailure(n, failingPath, failingPathSize);
            return r;
        }
        if (int32_t e = s.completeRun(run, kSubData, run == sectors ? kSubFileEnd : kSubData); e != kOk) return e;
        offset += uint64_t(run) * 2048;
        left -= want;
        sectors -= run;
    }
    return kOk;
}

}  // namespace

int32_t writeFileData(SectorStream& s, const Volume& v, char* failingPath, uint32_t failingPathSize) {
    const Layout& l = v.layout;
    const uint64_t dataStart = l.dataStart - l.startLba;
    if (l.placedEnd != 0) {
        std::vector<const Node*> placed;
        preorder(*v.root, [&](const Node& n) {
            if (!n.isDir() && n.placed() && !n.imported()) placed.push_back(&n);
        });
        std::stable_sort(placed.begin(), placed.end(),
                         [](const Node* a, const Node* b) { return a->dataLba < b->dataLba; });
        if (int32_t r = s.padTo(dataStart + l.placedFirst, 0xFF); r != kOk) return r;
        for (const Node* n : placed) {
            const uint64_t at = uint64_t(n->dataLba) - l.startLba;
            if (at < s.address()) continue;  // overlaps a file already written
            if (int32_t r = s.padTo(at); r != kOk) return r;
            if (int32_t r = copyFile(s, *n, failingPath, failingPathSize); r != kOk) return r;
        }
        if (int32_t r = s.padTo(dataStart + l.placedEnd); r != kOk) return r;
    }
    int32_t result = kOk;
    preorder(*v.root, [&](const Node& n) {
        if (result != kOk || n.isDir() || n.placed() || n.imported()) return;
        result = s.padTo(uint64_t(n.dataLba) - l.startLba);
        if (result == kOk) result = copyFile(s, n, failingPath, failingPathSize);
    });
    return result;
}

}  // namespace ko::fs
