// The engine file table, the source-file probe and the folder walker.
#include "frame/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <miru/platform/errors.h>
#include <miru/platform/files.h>
#include <miru/platform/sync.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "frame/codes.h"
#include "frame/engine.h"
#include "frame/slot_table.h"
#include "frame/trace.h"

namespace ko::frame {
namespace {

using miru::platform::NamedLockGuard;
using miru::platform::resultFromErrno;

// Keeps a table of open descriptors behind integer handles, runs reads, writes and seeks on them,
// and walks folders through a callback. Opening a file reserves a slot under the named lock, opens
// the descriptor with the lock released, then fills the slot with a shared OpenFile or gives it
// back on failure. Later calls look the handle up first, and failed system calls become result
// codes through lastError. Folder walks stay outside the table and keep their own descriptors on a
// stack of levels. The exported functions at the end run these operations through tracedCall,
// which pairs each with the text of its trace line.
constexpr uint32_t kTableLockMs = 1000;

// Owns the descriptor: it is closed when the last shared pointer to the record goes away, so
// nothing else may close fd once the record exists. Copying is deleted because two records with
// one descriptor would close it twice.
struct OpenFile {
    int fd;
    // KO_FILE_ bits that readFile and writeFile test before they touch the descriptor.
    uint32_t mode;
    explicit OpenFile(int f, uint32_t m) : fd(f), mode(m) {}
    ~OpenFile() { ::close(fd); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
};

// Built on first use, so it does not depend on the order in which static objects of other modules
// are constructed.
SlotTable<OpenFile, kFileSlots>& table() {
    static SlotTable<OpenFile, kFileSlots> t(kFirstFileHandle);
    return t;
}

// Reads errno, so it must run before any call that may change it. The open functions therefore
// take the error first and give the slot back afterwards.
int32_t lastError() { return resultFromErrno(errno); }

// Moves count bytes through io(offset, n) in pieces of at most 1 GiB, riding
// out EINTR and stopping at the first zero-length move; total holds what moved,
// also when a failure ends it early.
template <class Io>
int32_t transfer(uint32_t count, uint32_t& total, Io io) {
    total = 0;
    while (total < count) {
        // The offset passed to io is what has moved so far, so a short move continues where it
        // stopped. Each piece is no larger than what is left, which keeps total at or below count
        // and free of overflow. With count 2.5 GiB and full moves the pieces are 1, 1 and 0.5 GiB.
        ssize_t n = io(total, std::min<uint32_t>(count - total, 1u << 30));
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        // Zero is not an error here: a reader sees kOk with total below count at end of file,
        // while writeFile turns the same shortfall into kDiskFull.
        if (n == 0) break;
        total += uint32_t(n);
    }
    return kOk;
}

// Takes a slot under the table lock; the slot index or a negative result.
int reserveSlot(int32_t& result) {
    // The lock is null while no transport is open, which is reported as a call out of sequence.
    if (!hfMutex()) {
        result = kSequenceError;
        return -1;
    }
    // The lock covers the reservation and ends with this function. The caller then owns the slot
    // and must either fill it or unreserve it on every path, or the slot stays taken.
    NamedLockGuard lock(hfMutex(), kTableLockMs);
    if (!lock.owns()) {
        result = kInternalError;
        return -1;
    }
    int slot = table().reserve();
    if (slot < 0) result = kTooManyFiles;
    return slot;
}

// Only regular files and block devices are data sources; a folder is the
// distinct 210, anything else (pipes, sockets, terminals) is refused rather than
// left to block a job.
int32_t checkOpened(int fd) {
    // Looks at the open descriptor rather than the path, so the answer is about the very file that
    // will be read. The descriptor stays open on failure, and the caller closes it.
    struct stat st{};
    if (fstat(fd, &st) != 0) return lastError();
    if (S_ISDIR(st.st_mode)) return kIsDirectory;
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return kAccessDenied;
    int fl = fcntl(fd, F_GETFL);
    // openFile opens with O_NONBLOCK so that a pipe without a partner cannot hang the open itself.
    // Once the type is accepted the flag is removed, and later reads and writes run in the normal
    // blocking mode.
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return kOk;
}

}  // namespace

// Dropping a record closes its descriptor unless another shared pointer still holds it.
void clearFileTable() { table().clear(); }

// Takes ownership of fd in every case: it is closed on failure too, also when handle is null, so
// the caller must not close it after this call.
int32_t adoptFile(int fd, int32_t* handle) {
    if (fd < 0 || !handle) {
        if (fd >= 0) ::close(fd);
        return kParameterError;
    }
    int32_t r = kOk;
    int slot = reserveSlot(r);
    if (slot < 0) {
        ::close(fd);
        return r;
    }
    // Both access bits are recorded without asking the descriptor. If it was opened for one
    // direction, the other fails in the system call rather than in the mode check.
    table().fill(slot, std::make_shared<OpenFile>(fd, KO_FILE_READ | KO_FILE_WRITE));
    *handle = table().handleOf(slot);
    return kOk;
}

// Opens with the caller's own open(2) flags and skips the file type check that openFile makes. The
// descriptor handed back through fdOut still belongs to the table, so the caller may use it but
// must not close it.
int32_t openFileRaw(const char* path, int flags, int32_t* handle, int* fdOut) {
    if (!handle || !fdOut || !path || !path[0]) return kParameterError;
    int32_t r = kOk;
    // The slot comes before the open, so a full table is reported before O_CREAT can leave a new
    // file behind.
    int slot = reserveSlot(r);
    if (slot < 0) return r;
    int fd = ::open(path, flags | O_CLOEXEC, 0666);
    if (fd < 0) {
        r = lastError();
        table().unreserve(slot);
        return r;
    }
    // The access mode is a field, not a set of bits: O_RDONLY is 0 on Linux and cannot be tested
    // with a mask, hence the comparison after O_ACCMODE.
    int acc = flags & O_ACCMODE;
    uint32_t mode = acc == O_RDWR ? 3u : acc == O_WRONLY ? uint32_t(KO_FILE_WRITE) : uint32_t(KO_FILE_READ);
    table().fill(slot, std::make_shared<OpenFile>(fd, mode));
    *handle = table().handleOf(slot);
    *fdOut = fd;
    return kOk;
}

int32_t openFile(const char* path, uint32_t mode, int32_t* handle) {
    if (!handle || !path || !path[0]) return kParameterError;
    // Bits above the low three are refused, and at least one of the two low bits must be set. The
    // value 5 passes both of those tests and so needs its own.
    if ((mode & ~7u) != 0 || (mode & 3u) == 0 || mode == 5) return kParameterError;
    int32_t r = kOk;
    int slot = reserveSlot(r);
    if (slot < 0) return r;
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if ((mode & 3u) == 3u) flags |= O_RDWR;
    else if (mode & KO_FILE_WRITE) flags |= O_WRONLY;
    else flags |= O_RDONLY;
    // Without O_EXCL or O_TRUNC an existing file is opened with its contents kept; a missing one
    // is created with 0666 less the umask.
    if (mode & KO_FILE_CREATE) flags |= O_CREAT;
    int fd = ::open(path, flags, 0666);
    if (fd < 0) {
        r = lastError();
        table().unreserve(slot);
        return r;
    }
    // From here until the fill nothing owns the descriptor, so a refusal has to undo both steps:
    // close it and give the slot back.
    if ((r = checkOpened(fd)) != kOk) {
        ::close(fd);
        table().unreserve(slot);
        return r;
    }
    table().fill(slot, std::make_shared<OpenFile>(fd, mode));
    *handle = table().handleOf(slot);
    return kOk;
}

// Both words are input and output: they carry the distance in and the new position out, and stay
// unchanged on failure. A low word of 0xFFFFFFFF means -1 when high is null, but 4294967295 when
// high points to 0. To go back 16 bytes with both words, pass high -1 and low 0xFFFFFFF0.
int32_t seekFile(int32_t handle, int32_t method, int32_t* high, uint32_t* low) {
    auto f = table().get(handle);
    if (!f || !low) return kParameterError;
    int whence;
    switch (method) {
        case KO_SEEK_CURRENT: whence = SEEK_CUR; break;
        case KO_SEEK_START: whence = SEEK_SET; break;
        case KO_SEEK_END: whence = SEEK_END; break;
        default: return kParameterError;
    }
    // Without the high word the low word is a signed 32-bit distance.
    int64_t distance = high ? int64_t((uint64_t(uint32_t(*high)) << 32) | *low) : int64_t(int32_t(*low));
    // The position belongs to the open file, so this sets where the next readFile or writeFile
    // starts; readFileAt and readFileVecAt neither use nor move it.
    off_t pos = lseek(f->fd, off_t(distance), whence);
    if (pos < 0) return lastError();
    *low = uint32_t(uint64_t(pos));
    if (high) *high = int32_t(uint64_t(pos) >> 32);
    return kOk;
}

// Reads from the current position. A count of 0 succeeds even on a handle without read access,
// because that test comes before the mode check.
int32_t readFile(int32_t handle, void* buffer, uint32_t count, uint32_t* done) {
    if (done) *done = 0;
    auto f = table().get(handle);
    if (!f || (!buffer && count > 0)) return kParameterError;
    if (count == 0) return kOk;
    if (!(f->mode & KO_FILE_READ)) return kAccessDenied;
    auto* p = static_cast<char*>(buffer);
    uint32_t total = 0;
    int32_t r = transfer(count, total, [&](uint32_t at, uint32_t n) { return ::read(f->fd, p + at, n); });
    // Set on failure as well: if 1 GiB arrived before an error, the caller gets the error code and
    // a count of 1 GiB.
    if (done) *done = total;
    return r;
}

int32_t writeFile(int32_t handle, const void* buffer, uint32_t count, uint32_t* done) {
    if (done) *done = 0;
    auto f = table().get(handle);
    if (!f || (!buffer && count > 0)) return kParameterError;
    if (count == 0) return kOk;
    if (!(f->mode & KO_FILE_WRITE)) return kAccessDenied;
    const auto* p = static_cast<const char*>(buffer);
    uint32_t total = 0;
    int32_t r = transfer(count, total, [&](uint32_t at, uint32_t n) { return ::write(f->fd, p + at, n); });
    if (done) *done = total;
    if (r != kOk) return r;
    // A system error has already been returned above, so a shortfall here means that write moved
    // nothing more without giving a reason.
    return total == count ? kOk : kDiskFull;
}

// Reads at an absolute offset through pread, so calls on one handle do not disturb each other's
// position. The mode is not checked here: a descriptor open for writing alone makes pread fail,
// and that error is returned.
int32_t readFileAt(int32_t handle, uint64_t offset, void* buffer, uint32_t count, uint32_t* done) {
    if (done) *done = 0;
    auto f = table().get(handle);
    if (!f || (!buffer && count > 0)) return kParameterError;
    auto* p = static_cast<char*>(buffer);
    uint32_t total = 0;
    int32_t r = transfer(count, total,
                         [&](uint32_t at, uint32_t n) { return ::pread(f->fd, p + at, n, off_t(offset + at)); });
    if (done) *done = total;
    return r;
}

int32_t readFileVecAt(int32_t handle, uint64_t offset, const struct iovec* iov, int count, uint64_t* done) {
    if (done) *done = 0;
    auto f = table().get(handle);
    if (!f || count < 0 || (count > 0 && !iov)) return kParameterError;
    // Works on a copy because the loop below trims the entries after a partial read, and the
    // caller's array is const.
    std::vector<iovec> rest(iov, iov + count);
    std::size_t first = 0;
    uint64_t total = 0;
    while (first < rest.size()) {
        // The file offset advances by total while first and the trimmed entry advance in memory;
        // the two must move together or data lands in the wrong place.
        ssize_t n = ::preadv(f->fd, rest.data() + first, int(rest.size() - first), off_t(offset + total));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (done) *done = total;
            return lastError();
        }
        if (n == 0) break;
        // Added before the loop below uses n up. With buffers of 100, 200 and 300 bytes and a read
        // of 250, the first is stepped over, leaving 150; the second then starts 150 bytes in with
        // 50 left, and the next read is at offset + 250.
        total += uint64_t(n);
        // Step over the buffers this read filled and into the one it ended in.
        while (first < rest.size() && std::size_t(n) >= rest[first].iov_len) {
            n -= ssize_t(rest[first].iov_len);
            ++first;
        }
        if (first < rest.size() && n > 0) {
            rest[first].iov_base = static_cast<char*>(rest[first].iov_base) + n;
            rest[first].iov_len -= std::size_t(n);
        }
    }
    if (done) *done = total;
    return kOk;
}

int32_t fileSize(int32_t handle, uint64_t* size) {
    auto f = table().get(handle);
    if (!f || !size) return kParameterError;
    // This leaves the handle's position at the end of the file, so a sequential readFile needs a
    // seekFile first. Reads at an offset are not affected.
    off_t end = lseek(f->fd, 0, SEEK_END);  // block devices report 0 in st_size
    if (end < 0) return lastError();
    *size = uint64_t(end);
    return kOk;
}

int32_t closeFile(int32_t handle) {
    if (!table().get(handle)) return kParameterError;
    bool locked;
    {
        // Taking the record out of the table drops the table's reference, which closes the
        // descriptor unless another holder remains. A kInternalError from here therefore does not
        // mean that the handle is still open, and closing it again is wrong.
        NamedLockGuard lock(hfMutex(), kTableLockMs);
        locked = lock.owns();
        table().take(handle);  // closed all the same when the lock was not obtained
    }
    return locked ? kOk : kInternalError;
}

int32_t deleteFile(const char* path) {
    if (!path || !path[0]) return kParameterError;
    if (::unlink(path) != 0) return lastError();
    return kOk;
}

// Finds out whether a source can really be read, not just opened, by fetching single bytes from
// it.
int32_t probeFile(const char* path) {
    if (!path || !path[0]) return kParameterError;
    struct stat st{};
    if (::stat(path, &st) != 0) return lastError();
    if (S_ISDIR(st.st_mode)) return kIsDirectory;
    EngineFile file;
    if (int32_t r = file.open(path, KO_FILE_READ); r != kOk) return r;
    uint64_t size = 0;
    if (int32_t r = fileSize(file.handle(), &size); r != kOk) return r;
    // Must come before the offsets: size - 1 would wrap around to a huge value for an empty file.
    if (size == 0) return kFileEmpty;
    // Last, middle and first byte: 999, 499 and 0 for a size of 1000. A one-byte file is read at 0
    // three times.
    const uint64_t offsets[3] = {size - 1, (size - 1) / 2, 0};
    for (uint64_t off : offsets) {
        unsigned char byte;
        uint32_t got = 0;
        // A read error and a missing byte both become kAccessDenied, so the caller does not learn
        // the system's own reason.
        if (readFileAt(file.handle(), off, &byte, 1, &got) != kOk || got != 1) return kAccessDenied;
    }
    return kOk;
}

namespace {

// Facts about one name, filled by describe and passed on by report. The stat data is that of a
// link's target unless the link dangles.
struct Entry {
    std::string path;  // as reported
    bool folder = false;
    struct stat st{};
    int64_t created = 0;
};

// Brackets do not count, so a name such as "disc[1].iso" is looked up as it stands.
bool hasWildcard(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

// Fills the fields this walker uses; the rest of st, such as owner and link count, stays zero.
void fromStatx(const struct statx& x, struct stat& st) {
    st = {};
    st.st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
    st.st_ino = x.stx_ino;
    st.st_mode = x.stx_mode;
    st.st_size = off_t(x.stx_size);
    st.st_atim.tv_sec = x.stx_atime.tv_sec;
    st.st_atim.tv_nsec = x.stx_atime.tv_nsec;
    st.st_mtim.tv_sec = x.stx_mtime.tv_sec;
    st.st_mtim.tv_nsec = x.stx_mtime.tv_nsec;
}

// Facts of one entry, from one look relative to its folder (`at`, or the
// current folder for a full path): links are followed; a dangling link is
// reported as the link itself, so that the caller sees a file it will fail to
// read. The creation time is the birth time where the file system keeps one.
bool describe(int at, const char* name, Entry& e) {
    struct statx x{};
    constexpr unsigned kWant = STATX_BASIC_STATS | STATX_BTIME;
    if (::statx(at, name, AT_STATX_SYNC_AS_STAT, kWant, &x) == 0) {
        fromStatx(x, e.st);
        // The mask tells whether the file system supplied a birth time; without that bit the
        // modification time stands in.
        e.created = (x.stx_mask & STATX_BTIME) ? int64_t(x.stx_btime.tv_sec) : int64_t(x.stx_mtime.tv_sec);
    } else if (::statx(at, name, AT_STATX_SYNC_AS_STAT | AT_SYMLINK_NOFOLLOW, kWant, &x) == 0) {
        fromStatx(x, e.st);
        e.created = x.stx_mtime.tv_sec;
    } else {
        return false;
    }
    e.folder = S_ISDIR(e.st.st_mode);
    return true;
}

// Returns the callback's answer, where zero asks the walk to stop. The size goes out twice, whole
// in the find data and split in the arguments: 5 GiB becomes high word 1 and low word 1073741824.
// Folders report size 0.
int32_t report(const Entry& e, const std::string& name, void* context, KoWalkCallBack cb) {
    KoFindData fd{};
    uint64_t size = e.folder ? 0 : uint64_t(e.st.st_size);
    fd.attributes = e.folder ? KO_FILE_ATTRIBUTE_DIRECTORY : 0;
    if (miru::platform::isHiddenName(name)) fd.attributes |= KO_FILE_ATTRIBUTE_HIDDEN;
    // Read-only means that no write bit is set for owner, group or others: 0444 qualifies, 0644
    // does not. It says nothing about the rights of this process.
    if (!(e.st.st_mode & 0222)) fd.attributes |= KO_FILE_ATTRIBUTE_READONLY;
    // The normal attribute stands alone, so it is set when none of the others applied.
    if (fd.attributes == 0) fd.attributes = KO_FILE_ATTRIBUTE_NORMAL;
    fd.mode = e.st.st_mode;
    fd.creationTime = e.created;
    fd.lastAccessTime = e.st.st_atim.tv_sec;
    fd.lastWriteTime = e.st.st_mtim.tv_sec;
    fd.size = size;
    std::snprintf(fd.name, sizeof fd.name, "%s", name.c_str());
    return cb(context, e.path.c_str(), e.created, e.st.st_mtim.tv_sec, uint32_t(size >> 32),
              uint32_t(size), e.folder ? 1 : 0, &fd);
}

// Sole owner of a folder descriptor, with -1 for none. Moving empties the source, so a Level can
// move within the stack without its descriptor being closed early or twice.
class FolderFd {
public:
    FolderFd() = default;
    explicit FolderFd(int fd) : fd_(fd) {}
    FolderFd(FolderFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    FolderFd& operator=(FolderFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~FolderFd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// The names in a folder that match the pattern, sorted so that walks are
// repeatable; "." and ".." count for the match (a listing of an empty folder
// is not a missing folder) but are not returned.
bool listFolder(int folder, const std::string& pattern, std::vector<std::string>& names) {
    // fdopendir takes the descriptor over and closedir closes it, so the listing runs on a
    // duplicate and the caller's stays open for later looks relative to the folder.
    const int own = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return false;
    DIR* d = ::fdopendir(own);
    if (!d) {
        ::close(own);
        return false;
    }
    bool matched = false;
    while (dirent* e = readdir(d)) {
        // With flags 0 a leading dot is nothing special, so "*" also matches hidden names, "." and
        // "..". "*.iso" does not match those two, and a folder without such files counts as no
        // match.
        if (fnmatch(pattern.c_str(), e->d_name, 0) != 0) continue;
        matched = true;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return matched;
}

// Folders deeper than this are looked at by full path: a descriptor per level
// would otherwise run a deep tree out of descriptors.
constexpr std::size_t kHeldFolders = 64;

// One folder in progress: its full list of names and the place reached in it. The device and inode
// pair identifies the folder when a link leads back to it.
struct Level {
    std::string base;  // ends with "/"
    FolderFd fd;       // the folder, for looks relative to it; -1 past kHeldFolders
    std::vector<std::string> names;
    std::size_t next = 0;
    dev_t dev = 0;
    ino_t ino = 0;
};

}  // namespace

int32_t walkFolder(const char* path, int32_t recurse, void* context, KoWalkCallBack cb) {
    if (!path || !path[0] || !cb) return kParameterError;
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    std::size_t slash = p.rfind('/');
    std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
    // Without a wildcard the path names one entry, which is reported by itself; a folder is then
    // not entered, whatever recurse says.
    if (!hasWildcard(last)) {
        Entry e;
        e.path = p;
        if (!describe(AT_FDCWD, p.c_str(), e)) return kFileNotFound;
        return report(e, last, context, cb) ? kOk : kAborted;
    }
    std::string base = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
    // An explicit stack rather than recursion: a deep tree must not exhaust the
    // 128 KiB stack of an engine thread.
    std::vector<Level> stack;
    Level top;
    top.base = base;
    top.fd = FolderFd(::open(base.empty() ? "." : base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder that cannot be opened and a pattern without a match give the same result.
    if (top.fd.get() < 0 || !listFolder(top.fd.get(), last, top.names)) return kFileNotFound;
    struct stat st{};
    if (::fstat(top.fd.get(), &st) == 0) {
        top.dev = st.st_dev;
        top.ino = st.st_ino;
    }
    stack.push_back(std::move(top));
    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.next >= level.names.size()) {
            stack.pop_back();
            continue;
        }
        // name and level point into the stack, so neither may be used after the push at the end of
        // the loop, which can move the levels.
        const std::string& name = level.names[level.next++];
        Entry e;
        std::string full = level.base + name;
        const bool held = level.fd.get() >= 0;
        if (!describe(held ? level.fd.get() : AT_FDCWD, held ? name.c_str() : full.c_str(), e)) continue;  // vanished
        // The slash is part of the path the callback sees, and lets the same string serve as the
        // base of the next level.
        if (e.folder) full += '/';
        e.path = full;
        if (!report(e, name, context, cb)) return kAborted;
        // Entering needs recurse to be exactly 1, and the length limit leaves room for at least a
        // short name below the folder.
        if (!e.folder || recurse != 1 || full.size() >= PATH_MAX - 2) continue;
        // A folder that is already being walked (a link back up) is reported, not entered.
        bool loop = std::any_of(stack.begin(), stack.end(), [&](const Level& l) {
            return l.dev == e.st.st_dev && l.ino == e.st.st_ino;
        });
        // The check covers the folders on the stack, that is, the current chain of parents. Two
        // links side by side to one folder elsewhere are therefore both walked.
        if (loop) continue;
        Level sub;
        sub.base = full;
        sub.dev = e.st.st_dev;
        sub.ino = e.st.st_ino;
        const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        FolderFd fd(held ? ::openat(level.fd.get(), name.c_str(), flags) : ::open(full.c_str(), flags));
        // An unreadable sub-folder: nothing below it.
        if (fd.get() < 0 || !listFolder(fd.get(), "*", sub.names)) continue;
        // Past the limit fd closes at the end of this pass, and the sub-folder's entries are
        // looked up by full path because its own fd stays -1.
        if (stack.size() < kHeldFolders) sub.fd = std::move(fd);
        stack.push_back(std::move(sub));
    }
    return kOk;
}

}  // namespace ko::frame

using namespace ko;

namespace {
// Pointers are traced as eight hex digits, so on a 64-bit system the upper half is dropped.
uint32_t low32(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }
}  // namespace

extern "C" int32_t KoOpenFile(const char* path, uint32_t mode, int32_t* handle) {
    return frame::tracedCall(
        [&] { return frame::openFile(path, mode, handle); },
        [&](uint32_t seq, int32_t r) {
            // openFile leaves the handle unwritten on failure, so the trace prints 0 then instead
            // of reading a variable the caller may not have set.
            frame::traceClose(seq, r, "KoOpenFile ( %s, %u, *%d ) ", frame::traceText(path), mode,
                              r == kOk && handle ? *handle : 0);
        });
}

extern "C" int32_t KoSeekFile(int32_t handle, int32_t method, int32_t* high, uint32_t* low) {
    return frame::tracedCall(
        [&] { return frame::seekFile(handle, method, high, low); },
        [&](uint32_t seq, int32_t r) {
            // The words are printed as the call left them: the new position after success, the
            // requested distance after failure.
            frame::traceClose(seq, r, "KoSeekFile ( %d, %d, *x%08X, *x%08X ) ", handle, method,
                              high ? uint32_t(*high) : 0u, low ? *low : 0u);
        });
}

extern "C" int32_t KoReadFile(int32_t handle, void* buffer, uint32_t count, uint32_t* bytesRead) {
    return frame::tracedCall(
        [&] { return frame::readFile(handle, buffer, count, bytesRead); },
        [&](uint32_t seq, int32_t r) {
            // readFile clears the count before its first check, so it can be printed here even
            // when the call was refused.
            frame::traceClose(seq, r, "KoReadFile ( %d, x%08X, %u, *%u ) ", handle, low32(buffer), count,
                              bytesRead ? *bytesRead : 0u);
        });
}

extern "C" int32_t KoWriteFile(int32_t handle, const void* buffer, uint32_t count, uint32_t* bytesWritten) {
    return frame::tracedCall(
        [&] { return frame::writeFile(handle, buffer, count, bytesWritten); },
        [&](uint32_t seq, int32_t r) {
            frame::traceClose(seq, r, "KoWriteFile ( %d, x%08X, %u, *%u ) ", handle, low32(buffer), count,
                              bytesWritten ? *bytesWritten : 0u);
        });
}

extern "C" int32_t KoCloseFile(int32_t handle) {
    return frame::tracedCall(
        [&] { return frame::closeFile(handle); },
        [&](uint32_t seq, int32_t r) {
            frame::traceClose(seq, r, "KoCloseFile ( %d ) ", handle);
        });
}

extern "C" int32_t KoDeleteFile(const char* path) {
    return frame::tracedCall(
        [&] { return frame::deleteFile(path); },
        [&](uint32_t seq, int32_t r) {
            frame::traceClose(seq, r, "KoDeleteFile ( %s ) ", frame::traceText(path));
        });
}

extern "C" int32_t KoProbeFile(const char* path) {
    return frame::tracedCall(
        [&] { return frame::probeFile(path); },
        [&](uint32_t seq, int32_t r) {
            frame::traceClose(seq, r, "KoProbeFile ( %s ) ", frame::traceText(path));
        });
}

extern "C" int32_t KoWalkFolder(const char* path, int32_t recurse, void* context, KoWalkCallBack callBack) {
    return frame::tracedCall(
        [&] { return frame::walkFolder(path, recurse, context, callBack); },
        [&](uint32_t seq, int32_t r) {
            frame::traceClose(seq, r, "KoWalkFolder ( %s, %d, x%08X, x%08X ) ", frame::traceText(path), recurse,
                              low32(context), low32(reinterpret_cast<const void*>(callBack)));
        });
}
