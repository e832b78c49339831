// File data: read from the sources straight into the ring's slot, a run of
// sectors per read, so each byte is copied once between the file and the ring.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "frame/codes.h"
#include "fs/writers.h"
#include "miru/platform/errors.h"

namespace ko::fs {
namespace {

void noteFailure(const Node& n, char* failingPath, uint32_t size) {
    if (failingPath && size > 0) std::snprintf(failingPath, size, "%s", n.source().c_str());
}

int32_t errnoResult() { return miru::platform::resultFromErrno(errno); }

// Sources are opened relative to their host folder, kept open while files of
// the same folder follow each other: the kernel then resolves one name per
// file instead of the whole path. Files go straight to the descriptor, outside
// the engine's handle table, since nothing but this loop ever sees them.
class SourceOpener {
public:
    ~SourceOpener() { closeFolder(); }

    // A descriptor of the node's source (-1 with *result set): only regular
    // files and block devices are data; a folder is 210, anything else 5.
    // O_NONBLOCK keeps a source that became a pipe from blocking the run.
    int open(const Node& n, int32_t* result) {
        const std::string_view folder = n.sourceFolder.view();
        if (folder != folderName_ || folderFd_ == kNone) {
            closeFolder();
            folderName_.assign(folder);
            folderFd_ = folder.empty() ? AT_FDCWD : ::open(folderName_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        const std::string_view leaf = n.sourceLeaf.null() ? n.name() : n.sourceLeaf.view();
        const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
        if (folder.empty() && leaf.empty()) {
            *result = kParameterError;
            return -1;
        }
        int fd;
        if (!leaf.empty() && (folderFd_ >= 0 || folderFd_ == AT_FDCWD)) {
            leaf_.assign(leaf);
            fd = ::openat(folderFd_, leaf_.c_str(), flags);
        } else {
            fd = ::open(n.source().c_str(), flags);  // the folder's own failure is the file's
        }
        if (fd < 0) {
            *result = errnoResult();
            return -1;
        }
        struct stat st{};
        int32_t r = kOk;
        if (::fstat(fd, &st) != 0) r = errnoResult();
        else if (S_ISDIR(st.st_mode)) r = kIsDirectory;
        else if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) r = kAccessDenied;
        else if (S_ISBLK(st.st_mode)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        if (r != kOk) {
            ::close(fd);
            *result = r;
            return -1;
        }
        return fd;
    }

private:
    static constexpr int kNone = -1000;  // neither a descriptor nor AT_FDCWD
    void closeFolder() {
        if (folderFd_ >= 0) ::close(folderFd_);
        folderFd_ = kNone;
    }

    std::string folderName_;
    std::string leaf_;
    int folderFd_ = kNone;
};

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { if (fd_ >= 0) ::close(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads up to `count` bytes at `offset`, riding out EINTR; stops at the end.
int32_t readAt(int fd, uint64_t offset, uint8_t* p, uint64_t count, uint64_t* done) {
    *done = 0;
    while (*done < count) {
        const ssize_t n = ::pread(fd, p + *done, std::size_t(count - *done), off_t(offset + *done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errnoResult();
        }
        if (n == 0) break;
        *done += uint64_t(n);
    }
    return kOk;
}

// The same into the data parts of Mode 2 sectors, one buffer each.
int32_t readVecAt(int fd, uint64_t offset, iovec* iov, int count, uint64_t* done) {
    *done = 0;
    int first = 0;
    while (first < count) {
        ssize_t n = ::preadv(fd, iov + first, count - first, off_t(offset + *done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errnoResult();
        }
        if (n == 0) break;
        *done += uint64_t(n);
        // Step over the buffers this read filled and into the one it ended in.
        while (first < count && std::size_t(n) >= iov[first].iov_len) {
            n -= ssize_t(iov[first].iov_len);
            ++first;
        }
        if (first < count && n > 0) {
            iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + n;
            iov[first].iov_len -= std::size_t(n);
        }
    }
    return kOk;
}

// A file that shrank since it was added reads short: the rest of its sectors
// stay zero. One that grew is cut at its declared size.
int32_t copyFile(SectorStream& s, SourceOpener& opener, std::vector<iovec>& iov, const Node& n, char* failingPath,
                 uint32_t failingPathSize) {
    uint64_t sectors = n.sectors();
    if (sectors == 0) return kOk;
    int32_t opened = kOk;
    Fd file(opener.open(n, &opened));
    if (file.get() < 0) {
        noteFailure(n, failingPath, failingPathSize);
        return opened;
    }
    uint64_t offset = 0, left = n.size;
    while (sectors > 0) {
        uint32_t run = uint32_t(std::min<uint64_t>(s.room(), sectors));
        if (s.mode2()) run = std::min<uint32_t>(run, IOV_MAX);
        const uint32_t want = uint32_t(std::min<uint64_t>(left, uint64_t(run) * 2048));
        uint64_t got = 0;
        int32_t r = kOk;
        if (!s.mode2()) {
            r = readAt(file.get(), offset, s.dataAt(0), want, &got);
            std::memset(s.dataAt(0) + got, 0, std::size_t(run) * 2048 - got);
        } else {
            iov.resize(run);
            for (uint32_t k = 0; k < run; ++k) {
                iov[k].iov_base = s.dataAt(k);
                iov[k].iov_len = std::min<uint64_t>(2048, want - uint64_t(k) * 2048);
            }
            r = readVecAt(file.get(), offset, iov.data(), int(run), &got);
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
    SourceOpener opener;
    std::vector<iovec> iov;  // Mode 2 runs: one buffer per sector, kept across files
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
            if (int32_t r = copyFile(s, opener, iov, *n, failingPath, failingPathSize); r != kOk) return r;
        }
        if (int32_t r = s.padTo(dataStart + l.placedEnd); r != kOk) return r;
    }
    int32_t result = kOk;
    preorder(*v.root, [&](const Node& n) {
        if (result != kOk || n.isDir() || n.placed() || n.imported()) return;
        result = s.padTo(uint64_t(n.dataLba) - l.startLba);
        if (result == kOk) result = copyFile(s, opener, iov, n, failingPath, failingPathSize);
    });
    return result;
}

}  // namespace ko::fs
