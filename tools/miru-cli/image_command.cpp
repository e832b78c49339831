// miru-cli image: folders and files into an ISO 9660 / Joliet (and UDF) image, built on
// the fly by the engine and written by a DiscImage job, as a disc is recorded.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "kokit.h"

namespace miru::cli {
namespace {

// Either bit satisfies the check in fsFlagsProblem; they are tested together, not one by one.
constexpr uint32_t kIsoLevels = KO_FS_ISO_LEVEL1 | KO_FS_ISO_RELAXED;

// Set by the signal handler and polled at three stages: for each entry of the walk, after the tree
// is built, and while the job runs. It is never cleared, so a signal that arrives between two of
// them is still seen at the next.
std::atomic<bool> g_cancel{false};
void onInterrupt(int) { g_cancel = true; }

// Filled by the option parser for the image command, and also by buildTree, which copies in the
// four tree settings of its caller and leaves the rest at these defaults.
struct ImageOptions {
    std::vector<std::string> adds;
    std::string volume;
    uint32_t fsFlags = kDefaultFsFlags;
    uint32_t bufferMiB = 8;
    std::string out;
    bool skipUnreadable = false;
    bool hideDotfiles = false;
    // --continue: the drive whose session the image continues, and its track.
    std::string continueDrive;
    // 0 stands for the last data track. The option accepts 1 to 99, so 0 can only mean that none
    // was given.
    int32_t track = 0;
};

// When the engine has no text for a code, the number itself is shown, as in "result 205", so a
// message never ends in empty brackets. The array starts zeroed, so testing its first character is
// valid in either case.
std::string describe(int32_t code) {
    char text[KO_DESCRIPTION_SIZE + 16] = {};
    if (KoDescribeError(0, code, 1, text) != 0 || !text[0]) std::snprintf(text, sizeof text, "result %d", code);
    return text;
}

// What a host name becomes on the disc: ';' would read as a version and '\'
// is the tree's separator, so both become '_'. Nothing else is dropped.
std::string discName(const std::string& host) {
    // Different host names can become equal here: "a;b" and "a_b" both give "a_b". Builder::claim
    // notices when two such files meet.
    std::string n = host;
    for (char& c : n)
        if (c == ';' || c == '\\') c = '_';
    return n;
}

// A UDF identifier holds 254 characters when all lie below U+0100, else 127
// UTF-16 units; the engine never cuts one, so the walk names the entry.
// Bytes that are not UTF-8 count as U+FFFD, as the engine reads them.
std::string udfNameProblem(const std::string& name) {
    std::size_t units = 0;
    bool narrow = true;
    for (std::size_t k = 0; k < name.size();) {
        const uint8_t b = uint8_t(name[k]);
        // The leading bits of the first byte give the length of the sequence; 0 marks a byte that
        // cannot begin one, such as a stray continuation byte.
        const int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        uint32_t cp = 0xFFFD;
        // A sequence cut off by the end of the name is refused here, before the loop below would
        // read past it.
        bool ok = len > 0 && k + std::size_t(len) <= name.size();
        if (ok) {
            // The mask keeps the payload bits of the first byte: 0x1F for two bytes, 0x0F for
            // three, 0x07 for four. C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9, which is below
            // 0x100 and keeps the name narrow.
            cp = len == 1 ? b : b & (0x7F >> len);
            for (int i = 1; i < len; ++i) {
                const uint8_t c = uint8_t(name[k + std::size_t(i)]);
                if ((c & 0xC0) != 0x80) ok = false;
                cp = (cp << 6) | (c & 0x3F);
            }
        }
        if (!ok) {
            cp = 0xFFFD;
            // Only one byte is passed over, so the next may begin a valid character. Each bad byte
            // counts as one unit, and since U+FFFD is above U+00FF it also brings the limit down
            // to 127.
            k += 1;
        } else {
            k += std::size_t(len);
        }
        if (cp >= 0x100) narrow = false;
        // Characters from U+10000 up take a surrogate pair in UTF-16, hence two units.
        units += cp >= 0x10000 ? 2 : 1;
    }
    // One wide character changes the limit for the whole name: 200 letters below U+0100 fit, but
    // 199 of them and one euro sign are 200 units and are refused.
    if (narrow ? units <= 254 : units <= 127) return "";
    return "the name is too long for UDF (" + std::to_string(units) +
           (narrow ? " characters, at most 254)" : " UTF-16 units with characters beyond U+00FF, at most 127)");
}

std::string lastComponent(const std::string& dest) {
    const std::size_t at = dest.rfind('\\');
    return at == std::string::npos ? dest : dest.substr(at + 1);
}

// Taken by value since trailing slashes are cut off first: "/a/b/" gives "b". The path "/" keeps
// its single slash and gives an empty name, which add turns into the root of the disc.
std::string baseName(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The source the engine gives the files it loaded from a disc.
constexpr const char* kDiscSource = "bogus";
// In entry this result is not an error while a session is continued; otherwise it fails like the
// rest.
constexpr int32_t kEntryExists = 205;

// The tree being built, with what the user must hear about.
class Builder {
public:
    // The options are kept by reference and must outlive the builder. buildTree holds them in a
    // local declared before it.
    Builder(KoFSHandle fs, const ImageOptions& o, bool continuing) : fs_(fs), o_(o), continuing_(continuing) {}

    // SRC[=DEST]: DEST begins with '/' or '\', so names that hold '=' still work.
    bool add(const std::string& arg) {
        std::string src = arg, dest;
        // Searched from the right, and a '=' counts only when a separator follows it. "a=b=/x"
        // gives the source "a=b" and the destination "/x"; plain "a=b" has no such place and is a
        // source as a whole. A '=' at the very start never splits.
        for (std::size_t at = arg.rfind('='); at != std::string::npos && at > 0; at = arg.rfind('=', at - 1)) {
            if (at + 1 < arg.size() && (arg[at + 1] == '/' || arg[at + 1] == '\\')) {
                src = arg.substr(0, at);
                dest = arg.substr(at + 1);
                break;
            }
            if (at == 0) break;
        }
        // Only a derived name goes through discName. A DEST that was given has its separators
        // changed below and is otherwise used as typed.
        if (dest.empty()) dest = "\\" + discName(baseName(src));
        for (char& c : dest)
            if (c == '/') c = '\\';
        while (dest.size() > 1 && dest.back() == '\\') dest.pop_back();
        struct stat st{};
        // stat follows links, so a link to a folder given on the command line is walked as that
        // folder.
        if (::stat(src.c_str(), &st) != 0) {
            std::fprintf(stderr, "miru-cli: %s: %s\n", src.c_str(), std::strerror(errno));
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            // A single file: the walker reports the entry itself.
            root_ = src;
            // The entry's path is then no longer than root_, which leaves nothing to append, and
            // the file lands exactly on this destination.
            rootDest_ = dest;
            const int32_t r = KoWalkFolder(src.c_str(), 0, this, &Builder::visit);
            // The walk's own result does not tell the whole story: ok_ also holds what entry
            // refused.
            return r == KO_OK && ok_;
        }
        // The folder itself is created before the walk, because the pattern below matches only
        // what is inside it. The root of the disc needs no entry of its own.
        if (dest != "\\" && !addDir(dest, src + "/", st.st_mtim.tv_sec, baseName(src))) return false;
        root_ = src;
        while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
        // For the root this is empty, because entry puts '\' before each component: an entry "a"
        // becomes "\a" and not "\\a".
        rootDest_ = dest == "\\" ? "" : dest;
        const std::string pattern = root_ + "/*";
        const int32_t r = KoWalkFolder(pattern.c_str(), 1, this, &Builder::visit);
        // An empty folder matches nothing: that is not an error.
        if (r != KO_OK && r != 202 && ok_) {
            std::fprintf(stderr, "miru-cli: walking %s failed (%s)\n", src.c_str(), describe(r).c_str());
            return false;
        }
        return ok_;
    }

    bool problems() const { return problems_ > 0; }
    uint64_t files() const { return files_; }

private:
    // The walker takes a plain function, so the builder travels in the context pointer. The size
    // arrives in two halves: high 1 and low 5 make 4294967301 bytes. The answer is 1 to go on and
    // 0 to stop.
    static int32_t visit(void* context, const char* path, int64_t creationTime, int64_t lastWriteTime,
                         uint32_t sizeHigh, uint32_t sizeLow, int32_t isFolder, const KoFindData* fd) {
        auto* self = static_cast<Builder*>(context);
        return self->entry(path, creationTime, lastWriteTime, (uint64_t(sizeHigh) << 32) | sizeLow, isFolder != 0,
                           fd)
                   ? 1
                   : 0;
    }

    // Counts and prints, but does not stop the walk. buildTree looks at the count once all sources
    // are done.
    void report(const char* what, const std::string& path) {
        ++problems_;
        std::fprintf(stderr, "miru-cli: %s: %s%s\n", what, path.c_str(), o_.skipUnreadable ? " (skipped)" : "");
    }

    bool entry(const std::string& path, int64_t created, int64_t written, uint64_t size, bool folder,
               const KoFindData* fd) {
        if (g_cancel) return stop();  // Ctrl-C while a large tree is walked
        // The path below the source is rebuilt under the destination. With root_ "/music" and
        // rootDest_ "\music", "/music/cd1/a;b.wav" leaves "/cd1/a;b.wav" and becomes
        // "\music\cd1\a_b.wav".
        std::string rel = path.size() > root_.size() ? path.substr(root_.size()) : std::string();
        while (!rel.empty() && rel.back() == '/') rel.pop_back();
        std::string dest = rootDest_;
        std::size_t at = 0;
        while (at < rel.size()) {
            if (rel[at] == '/') {
                ++at;
                continue;
            }
            const std::size_t end = rel.find('/', at);
            dest += "\\" + discName(rel.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at = end == std::string::npos ? rel.size() : end;
        }
        if (dest.empty()) dest = rootDest_;
        // Without find data the name comes from the path and the mode is 0, which matches none of
        // the special kinds below, so the entry is taken as an ordinary file.
        const std::string name = fd ? std::string(fd->name) : baseName(path);
        const uint32_t mode = fd ? fd->mode : 0;
        if (folder) {
            std::string dir = path;
            while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
            // The walker shows such a folder as empty; its contents would be lost.
            if (::access(dir.c_str(), R_OK | X_OK) != 0) report("unreadable folder", dir);
            // An unreadable folder was reported above but is still added, so with
            // --skip-unreadable it appears on the disc as an empty one.
            return addDir(dest, path, created, name) || stop();
        }
        const char* kind = nullptr;
        if (S_ISLNK(mode)) kind = "dangling link";
        else if (S_ISFIFO(mode)) kind = "FIFO";
        else if (S_ISSOCK(mode)) kind = "socket";
        else if (S_ISCHR(mode) || S_ISBLK(mode)) kind = "device";
        if (kind) {
            // Listed, and the run stops after the walk unless they are to be skipped.
            report(kind, path);
            // True keeps the walk going, so a single run lists all such entries instead of just
            // the first.
            return true;
        }
        // claim has to come before the engine call: it turns away paths taken by other sources,
        // and the handling of kEntryExists below relies on that.
        if (!claim(dest, path) || !fitsUdf(dest, path)) return stop();
        const uint32_t hidden = o_.hideDotfiles && !name.empty() && name[0] == '.' ? KO_FS_NODE_HIDDEN : 0;
        const int32_t r = KoFSNewFileEx(fs_, dest.c_str(), path.c_str(), created, written, uint32_t(size >> 32),
                                        uint32_t(size), 0, 0, nullptr, hidden);
        if (r == kEntryExists && continuing_) {
            // Only a file of the disc can be there (claim refused the rest):
            // replaced when this one is newer, else the disc's stays.
            int32_t isFolder = 0;
            char now[4096] = {};
            KoFSFindEntry(fs_, dest.c_str(), &isFolder, now, sizeof now);
            // The engine is asked which source the path has now. If it is this file, the disc's
            // was replaced and nothing need be said; otherwise the user hears that the older one
            // stays.
            if (path != now)
                std::fprintf(stderr, "miru-cli: %s is not newer than the disc's %s, which stays\n", path.c_str(),
                             dest.c_str());
            // Counted in both cases, so the total also includes files whose disc version was kept.
            ++files_;
            return true;
        }
        if (r != KO_OK) {
            std::fprintf(stderr, "miru-cli: %s cannot go on the disc as %s (%s)\n", path.c_str(), dest.c_str(),
                         describe(r).c_str());
            return stop();
        }
        ++files_;
        return true;
    }

    // Used both for the top folder of a source and for those met in the walk. It does not clear
    // ok_ itself: add returns the failure directly, while entry adds stop().
    bool addDir(const std::string& dest, const std::string& source, int64_t created, const std::string& name) {
        if (!claim(dest, source, true) || !fitsUdf(dest, source)) return false;
        const uint32_t hidden = o_.hideDotfiles && !name.empty() && name[0] == '.' ? KO_FS_NODE_HIDDEN : 0;
        const int32_t r = KoFSNewDirEx(fs_, dest.c_str(), created, 0, nullptr, hidden);
        if (r != KO_OK && r != 102) {
            std::fprintf(stderr, "miru-cli: %s cannot go on the disc as %s (%s)\n", source.c_str(), dest.c_str(),
                         describe(r).c_str());
            return false;
        }
        return true;
    }

    // Two sources that meet on one disc path apart from case would drop one:
    // refused, naming both. Folders of two --add may merge. The tree itself
    // says what is there, so the check costs no memory of its own.
    bool claim(const std::string& dest, const std::string& source, bool folder = false) {
        int32_t isFolder = 0;
        char other[4096] = {};
        // Any result but success is taken to mean that the path is free.
        if (KoFSFindEntry(fs_, dest.c_str(), &isFolder, other, sizeof other) != KO_OK) return true;
        // Two folders merge, so their contents are checked entry by entry as they arrive. A file
        // meeting a folder goes on to the refusal below.
        if (folder && isFolder) return true;
        const bool fromDisc = !isFolder && std::strcmp(other, kDiscSource) == 0;
        // A file on a file of the disc is let through, because the engine then decides by age
        // which one stays. A folder in the place of a disc's file is still refused.
        if (continuing_ && fromDisc && !folder) return true;
        std::fprintf(stderr, "miru-cli: %s and %s meet on the disc as %s\n",
                     isFolder ? "a folder" : fromDisc ? "the disc's file" : other, source.c_str(), dest.c_str());
        return false;
    }

    // Returns false so that callers can write return stop(), or put it after ||. The flag keeps
    // the refusal until add looks at it after the walk.
    bool stop() {
        ok_ = false;
        return false;
    }

    // Without a UDF bit in the flags any length passes. Only the last component is measured; a
    // folder met in the walk had its own name measured when addDir made it.
    bool fitsUdf(const std::string& dest, const std::string& source) {
        if (!(o_.fsFlags & 0x7000)) return true;
        const std::string why = udfNameProblem(lastComponent(dest));
        if (why.empty()) return true;
        std::fprintf(stderr, "miru-cli: %s: %s\n", source.c_str(), why.c_str());
        return false;
    }

    KoFSHandle fs_;
    const ImageOptions& o_;
    bool continuing_;
    // Set by add before each walk and read by entry. They belong to the source in hand, while the
    // counts below run on over all sources.
    std::string root_, rootDest_;
    bool ok_ = true;
    int problems_ = 0;
    uint64_t files_ = 0;
};

}  // namespace

bool buildTree(KoFSHandle fs, const TreeOptions& t, uint64_t* files) {
    ImageOptions o;
    o.adds = t.adds;
    o.skipUnreadable = t.skipUnreadable;
    o.hideDotfiles = t.hideDotfiles;
    o.fsFlags = t.fsFlags;
    // One builder serves all sources, so clashes are found between them as well and the counts
    // cover the whole tree.
    Builder builder(fs, o, t.continuing);
    for (const std::string& a : o.adds)
        if (!builder.add(a)) return false;
    // Checked after the last source, so the user sees the full list of unreadable entries before
    // the run stops.
    if (builder.problems() && !o.skipUnreadable) {
        std::fprintf(stderr, "miru-cli: stopped: entries above cannot be read (--skip-unreadable leaves them out)\n");
        return false;
    }
    // Written only on success; a caller that does not need the count may pass null.
    if (files) *files = builder.files();
    return true;
}

// Used as an option check, where an empty answer means the value is accepted and other text is the
// error shown. Base 0 takes hexadecimal and decimal alike: 0x10090 and 65680 are the same value.
std::string fsFlagsProblem(const std::string& text) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 0);
    // end must have reached the end of the text, so "0x10z" is refused rather than read as 0x10.
    if (!end || *end) return "not a number: " + text;
    // 0x1000 alone is refused: UDF is added beside an ISO level, not used in its place.
    if (!(v & kIsoLevels)) return "an ISO level (0x10 or 0x20) is needed: without one sector 16 is empty";
    return "";
}

namespace {

// With stderr redirected only the final line is printed, so a log is not filled with redrawn bars.
// 250 of 1000 sectors draws 10 of 40 marks and 25%. The 64-bit products matter: times 100, a
// 32-bit value would overflow above 21474836 sectors. A total of 0 shows 0%.
void progress(int32_t done, int32_t total, bool last) {
    if (!isatty(STDERR_FILENO) && !last) return;
    const int width = 40;
    const int filled = total > 0 ? int(int64_t(done) * width / total) : 0;
    std::fprintf(stderr, "\r[%s%s] %3d%% %d/%d sectors%s", std::string(std::size_t(filled), '#').c_str(),
                 std::string(std::size_t(width - filled), '.').c_str(), total > 0 ? int(int64_t(done) * 100 / total) : 0,
                 done, total, last ? "\n" : "");
    std::fflush(stderr);
}

// The temporary descriptor beside the target and the data file the job writes.
struct TempImage {
    // Both names lie in the target's own folder, so the final rename stays within one file system.
    // For "img/a.iso" and process 123 they are "img/~Ko123-a.iso.tmp" and the same with "01a"
    // appended. The process number keeps two runs for one target apart.
    std::string descriptor, data;
    explicit TempImage(const std::string& out) {
        const std::size_t slash = out.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : out.substr(0, slash);
        descriptor = dir + "/~Ko" + std::to_string(getpid()) + "-" + baseName(out) + ".tmp";
        data = descriptor + "01a";
    }
    // The job's own clean-up, then whatever a job cut short left without a descriptor.
    void remove() const {
        KoDIDelete(descriptor.c_str());
        ::unlink(descriptor.c_str());
        ::unlink(data.c_str());
    }
};

// The engine for an image of files alone: no drive, so no device service.
struct ImageEngine {
    bool started = false;
    ImageEngine() {
        int32_t r = KoInit(KO_TRANSPORT_SPTI, nullptr);
        // The second transport is tried only if the first fails. Nothing is sent to a drive
        // through either, so whichever starts will do.
        if (r != KO_OK) r = KoInit(KO_TRANSPORT_ASPI, nullptr);
        if (r != KO_OK) std::fprintf(stderr, "miru-cli: the engine did not start (result %d)\n", r);
        started = r == KO_OK;
    }
    ~ImageEngine() {
        // KoTerminate answers a successful KoInit only; after a failed start there is nothing to
        // end.
        if (started) KoTerminate();
    }
};

int runImage(const ImageOptions& o, const Options& options) {
    const bool continuing = !o.continueDrive.empty();
    // Exactly one of the two is filled: a continued disc brings its own engine session, a plain
    // image needs just the engine. They are declared before the volume, so they are destroyed
    // after it.
    std::optional<ImageEngine> engine;
    std::optional<DiscSession> disc;
    if (continuing) {
        disc.emplace(options, o.continueDrive);
        if (!disc->ok()) return 1;
        // nextWritable is -1 until a writable address is known, hence the test for a negative
        // value beside the flag.
        if (!disc->writable() || disc->nextWritable() < 0) {
            std::fprintf(stderr, "miru-cli: the disc in %s takes no further session (it is closed or full)\n",
                         o.continueDrive.c_str());
            return 1;
        }
    } else {
        engine.emplace();
        if (!engine->started) return 1;
    }
    KoFSHandle fs = 0;
    if (int32_t r = KoFSInit(&fs); r != KO_OK) {
        std::fprintf(stderr, "miru-cli: no file-system volume (%s)\n", describe(r).c_str());
        return 1;
    }
    // Ends the volume on each return below. Being declared after the engine and the disc, it runs
    // while the engine is still up.
    struct End {
        KoFSHandle fs;
        ~End() { KoFSEnd(fs); }
    } endVolume{fs};
    if (KoFSSetStrings(fs, o.volume.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr) != KO_OK) {
        std::fprintf(stderr, "miru-cli: the volume label \"%s\" is longer than 32 characters\n", o.volume.c_str());
        return 1;
    }
    int32_t where = 0;
    if (continuing) {
        // The disc's session is loaded before the new files are added, so that buildTree finds the
        // old entries in place and can compare against them.
        if (!disc->load(fs, o.track)) return 1;
        uint32_t mode = 0, skipped = 0;
        KoFSGetImportInfo(fs, nullptr, &skipped, nullptr, &mode, nullptr);
        if (mode == 2) {
            std::fprintf(stderr,
                         "miru-cli: the disc in %s is grown in place, not by a new session: that goes through "
                         "record\n",
                         o.continueDrive.c_str());
            return 1;
        }
        if (skipped)
            std::fprintf(stderr, "miru-cli: %u entries of the disc are left out (names no path may hold, links, "
                                 "devices, files in pieces)\n", skipped);
        where = disc->handle();
    }
    uint64_t files = 0;
    const bool built =
        buildTree(fs, TreeOptions{o.adds, o.skipUnreadable, o.hideDotfiles, o.fsFlags, continuing}, &files);
    // Tested before built, because Ctrl-C during the walk also makes buildTree fail, and the exit
    // code must then be 130 rather than 1.
    if (g_cancel) {
        std::fprintf(stderr, "\nmiru-cli: cancelled; %s is untouched\n", o.out.c_str());
        return 130;
    }
    if (!built) return 1;
    int32_t dvdOrdered = 0;
    // The layout is made once the tree is complete. where is 0 for a plain image and the drive's
    // handle when continuing, which ties the layout to that disc.
    if (int32_t r = KoFSCompute(fs, where, o.fsFlags, &dvdOrdered, 0); r != KO_OK) {
        if (r == KO_FS_NAME_TOO_LONG && (o.fsFlags & 0x7000))
            std::fprintf(stderr, "miru-cli: the layout failed (%s): a name is too long for UDF (at most 254 "
                                 "characters below U+0100, else 127)\n",
                         describe(r).c_str());
        else
            std::fprintf(stderr, "miru-cli: the layout failed (%s)\n", describe(r).c_str());
        return 1;
    }
    if (o.fsFlags & 0x7000)
        std::fprintf(stderr, "miru-cli: DVD-Video order: %s\n", dvdOrdered ? "made" : "not made");
    // Mode 2 files need a CD-ROM XA session; other images use the ordinary kind.
    const uint32_t sessionFlags = KO_SES_SAO | ((o.fsFlags & KO_FS_MODE2) ? KO_SES_CDROM_XA : KO_SES_CDDA_CDROM);
    KoInputHandle in = 0;
    int32_t size = 0;
    if (int32_t r = KoInputFSOpen(&in, nullptr, &size, fs, sessionFlags); r != KO_OK) {
        std::fprintf(stderr, "miru-cli: the image input did not open (%s)\n", describe(r).c_str());
        return 1;
    }
    const TempImage temp(o.out);
    KoDriveHandle job = 0;
    // The job is set up before the input starts to deliver. If this fails, the input is never
    // started, but it is still ended and closed below.
    int32_t r = KoDI(temp.descriptor.c_str(), &job, in, KO_DI_NO_SPLIT);
    bool started = false;
    if (r == KO_OK) {
        // Slots of up to 512 KiB, at least 16 of them in the buffer.
        const uint32_t slot = std::min<uint32_t>(256, std::max<uint32_t>(16, o.bufferMiB * 512 / 16));
        r = KoInputStart(in, KO_INPUT_BUFFER(o.bufferMiB, slot));
        started = r == KO_OK;
    }
    bool cancelled = false;
    if (r == KO_OK) {
        int32_t done = 0, total = size;
        // 2 means still running; any other value is the job's final result and stays in r for the
        // checks below.
        while ((r = KoComoVa(job, nullptr, &done, &total, nullptr, nullptr)) == 2) {
            // The stop is sent once, and the loop then keeps polling until the job has really
            // ended, so its files are no longer in use when they are removed.
            if (g_cancel && !cancelled) {
                cancelled = true;
                KoStop(job);
            }
            progress(done, total, false);
            // Short steps: the end of the job is seen at once, not up to a tenth of a second late.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The last poll in the loop may fall short of the end, so the full bar is drawn here, once
        // and with its line break.
        if (r == KO_OK) progress(total, total, true);
    }
    char failing[KO_FAILING_PATH_SIZE] = {};
    // An input that never started has no thread to wait for.
    int32_t ir = started ? 2 : KO_OK;
    // Waits at most 600 * 10 ms, about 6 seconds, for the input to finish. If it is still busy
    // then, ir stays 2, which is not counted as an error below.
    for (int k = 0; started && k < 600 && (ir = KoInputComoVa(in, nullptr, nullptr, failing)) == 2; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Ended and closed on success and failure alike, and before the volume it reads from is
    // released at the end of the function.
    KoInputEnd(in);
    KoInputClose(in);
    // Comes before the error check because a stopped job may also report a failure. A signal that
    // came after the job had finished is honoured too, as nothing has been renamed yet.
    if (cancelled || g_cancel) {
        temp.remove();
        std::fprintf(stderr, "\nmiru-cli: cancelled; %s is untouched\n", o.out.c_str());
        return 130;
    }
    if (r != KO_OK || (ir != KO_OK && ir != 2)) {
        temp.remove();
        // The input's error is preferred to the job's: a file that cannot be read is the cause,
        // and failing then names it.
        const int32_t code = ir != KO_OK && ir != 2 ? ir : r;
        std::fprintf(stderr, "\nmiru-cli: the image was not written (%s)%s%s\n", describe(code).c_str(),
                     failing[0] ? ": " : "", failing);
        return 1;
    }
    // Until this point the target has not been touched. The rename puts the complete image in its
    // place in one step, so an older image survives every failure above.
    if (::rename(temp.data.c_str(), o.out.c_str()) != 0) {
        std::fprintf(stderr, "miru-cli: %s: %s\n", o.out.c_str(), std::strerror(errno));
        temp.remove();
        return 1;
    }
    ::unlink(temp.descriptor.c_str());
    if (continuing)
        std::fprintf(stderr, "miru-cli: %s: %d sectors from sector %d, %llu files added\n", o.out.c_str(), size,
                     disc->nextWritable(), static_cast<unsigned long long>(files));
    else
        std::fprintf(stderr, "miru-cli: %s: %d sectors, %llu files\n", o.out.c_str(), size,
                     static_cast<unsigned long long>(files));
    return 0;
}

}  // namespace

void addImageCommands(CLI::App& app, Options& options, int& exitCode) {
    // Static, since the options are bound to its fields and the callback uses it after this
    // function has returned.
    static ImageOptions o;
    auto* image = app.add_subcommand(
        "image",
        "build an ISO 9660 / Joliet image of files and folders, with 0x1000 in --fs a UDF 1.02 bridge too (sectors of 2048 bytes; with KO_FS_MODE2 (0x1) in "
        "--fs a file of 2336-byte Mode 2 XA sectors)");
    image->add_option("--add", o.adds, "SRC or SRC=DEST: a file or folder and its disc path (default \\ + its name; "
                                       "'/' in DEST means '\\'). Repeatable.")
        ->required();
    image->add_option("--volume", o.volume, "volume label (at most 32 characters)")->required();
    // Kept as text so that the check can judge what was typed, and so that no --fs at all leaves
    // the default flags alone.
    static std::string fsText;
    image->add_option("--fs", fsText, "KoFSCompute flags (default 0x10090: Level 1, long Joliet, padded end); an "
                                         "ISO level (0x10 or 0x20) is required; 0x1000 adds UDF 1.02, 0x8000 skips the DVD-Video order")
        ->check(fsFlagsProblem);
    // The lower bound keeps the slot size above zero, and the upper keeps the multiplication by
    // 512 in runImage far from overflowing.
    image->add_option("--buffer", o.bufferMiB, "transfer buffer in MiB (default 8)")->check(CLI::Range(1, 1024));
    image->add_option("-o,--output", o.out, "the image file; replaced only when the new one is complete")->required();
    image->add_flag("--skip-unreadable", o.skipUnreadable,
                    "leave out unreadable folders and files, dangling links, FIFOs, sockets and devices (each is "
                    "listed); without it they stop the run");
    image->add_flag("--hide-dotfiles", o.hideDotfiles, "mark names beginning with '.' hidden");
    auto* cont = image->add_option("--continue", o.continueDrive,
                                   "DRIVE: the image is the disc's next session; the files of its last session stay "
                                   "listed (a newer file of the same path replaces the disc's)");
    // The parser refuses --track without --continue, so runImage need not test for that pair.
    image->add_option("--track", o.track, "with --continue: the track whose session is continued (default: the last "
                                          "data track)")
        ->check(CLI::Range(1, 99))
        ->needs(cont);
    image->footer("Exit codes: 0 done, 1 failed, 130 cancelled with Ctrl-C (an existing image is left as it was).");
    image->callback([&exitCode, &options] {
        // The handlers are installed when the command runs, not when it is registered, so other
        // commands keep their own. Both signals share one handler, and both end in exit code 130.
        struct sigaction sa{};
        sa.sa_handler = onInterrupt;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        // The text has passed fsFlagsProblem during parsing, so it is known to be a number and is
        // converted without another check.
        if (!fsText.empty()) o.fsFlags = uint32_t(std::strtoul(fsText.c_str(), nullptr, 0));
        exitCode = runImage(o, options);
    });
}

}  // namespace miru::cli
