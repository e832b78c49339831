/*
 * Models an optical disc whose sectors sit in a sparse backing file and whose layout is held in
 * memory as sessions, tracks and runs of sectors kept as written. A Medium begins as an entry of
 * the kind table; fromJson() then lays saved state over those defaults, and toJson() writes it out
 * again. openBacking() must succeed before writes can, while reads without a file give zeros.
 * Sector access maps an LBA to a file offset and moves whole slots or the same part of each.
 * Layout queries work from the last track and session. CD-Text is kept as raw packs, converted to
 * and from texts for JSON.
 */
#include "medium.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstring>

#include "cd_codec.h"

namespace kowdm {

namespace {

// Capacities as the media report them: an 80-minute CD-R whose last possible
// lead-out is 79:59:74, single-layer DVD recordables of 2295104 sectors, DVD+R DL
// of 4173824 with the layer break half-way.
const MediumKind kKinds[] = {
    {"cd-rom", Profile::CdRom, true, false, false, 359849, 1, 0, {0, 0, 0}},
    {"cd-r", Profile::CdR, true, true, false, 359849, 1, 0, {97, 26, 66}},
    {"cd-r74", Profile::CdR, true, true, false, 332849, 1, 0, {97, 24, 0}},
    {"cd-rw", Profile::CdRw, true, false, true, 359849, 1, 0, {97, 26, 66}},
    {"dvd-rom", Profile::DvdRom, false, false, false, 2295104, 1, 0, {}},
    {"dvd-rom-dl", Profile::DvdRom, false, false, false, 4173824, 2, 0, {}},
    {"dvd-r", Profile::DvdR, false, true, false, 2295104, 1, 2, {}},
    {"dvd-rw", Profile::DvdRwSeq, false, false, true, 2295104, 1, 3, {}},
    {"dvd-rw-ro", Profile::DvdRwRo, false, false, true, 2295104, 1, 3, {}},
    {"dvd+r", Profile::DvdPlusR, false, true, false, 2295104, 1, 10, {}},
    {"dvd+r-dl", Profile::DvdPlusRDl, false, true, false, 4173824, 2, 14, {}},
    {"dvd+rw", Profile::DvdPlusRw, false, false, true, 2295104, 1, 9, {}},
    {"dvd+rw-formatted", Profile::DvdPlusRw, false, false, true, 2295104, 1, 9, {}},
    {"dvd+rw-formatting", Profile::DvdPlusRw, false, false, true, 2295104, 1, 9, {}},
    {"dvd-ram", Profile::DvdRam, false, false, true, 2236704, 1, 1, {}},
};

// The detour through unsigned char is needed because tolower() is undefined for negative values,
// which a plain char above 0x7F can be.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// Tries the lowercased name as it stands and then with separators removed on both sides, so
// "CD_RW" becomes "cdrw" and meets "cd-rw" stripped the same way. A plus sign is kept, as it tells
// "dvd+r" from "dvd-r". The result points into the static table, so it may be held for good; an
// unknown name gives nullptr.
const MediumKind* findKind(const std::string& name) {
    std::string n = lower(name);
    // A few spellings people type: "cdr", "dvdplusrw", "dvd+rdl".
    std::string compact;
    for (char c : n)
        if (c != '-' && c != '_' && c != ' ') compact += c;
    for (const auto& k : kKinds) {
        std::string kc;
        for (const char* p = k.name; *p; ++p)
            if (*p != '-') kc += *p;
        if (n == k.name || compact == kc) return &k;
    }
    // This picks the "cd-r" entry by its position in the table, so an entry inserted before it
    // would silently change what "cdr80" means.
    if (compact == "cdr80") return &kKinds[1];
    if (compact == "bdrom") return nullptr;
    return nullptr;
}

// Several entries share a profile and the first match wins: Profile::CdR gives "cd-r" rather than
// "cd-r74", and Profile::DvdPlusRw gives the unformatted "dvd+rw". The second pass drops the layer
// condition, so a two-layer request for a profile that has just one layer still finds its entry. A
// profile that is not in the table falls back to "cd-rom".
const MediumKind& kindOf(Profile p, bool twoLayers) {
    for (const auto& k : kKinds)
        if (k.profile == p && (k.layers == 2) == twoLayers) return k;
    for (const auto& k : kKinds)
        if (k.profile == p) return k;
    return kKinds[0];
}

std::vector<std::string> kindNames() {
    std::vector<std::string> v;
    for (const auto& k : kKinds) v.emplace_back(k.name);
    return v;
}

// At 75 sectors a second this is 90 seconds after the first session and 30 after later ones.
// nextWritableAddress() and fromJson() both place a following session with it, so the two stay in
// step.
int32_t cdLeadOutLength(int sessionNumber) { return sessionNumber <= 1 ? 6750 : 2250; }

// Keeps a pointer to the kind, which therefore has to outlive the medium; the static table's
// entries do.
Medium::Medium(const MediumKind& kind) : capacity(kind.capacity), kind_(&kind), profile_(kind.profile) {
    if (kind.layers == 2) layer0Size = kind.capacity / 2;
    const std::string name = kind.name;
    // The three DVD+RW kinds share one profile, so only the name can tell whether the disc starts
    // out formatted. DVD-RAM and restricted-overwrite DVD-RW always start formatted, over their
    // full capacity.
    formatted = profile_ == Profile::DvdRam || profile_ == Profile::DvdRwRo || name == "dvd+rw-formatted" ||
                name == "dvd+rw-formatting";
    if (formatted) formattedSize = kind.capacity;
    // A disc whose background format was under way goes on formatting until it is closed.
    if (formatted && profile_ == Profile::DvdPlusRw) bgFormat = name == "dvd+rw-formatting" ? 2 : 3;
    // Read-only kinds start out finalized, so a new one has no next writable address.
    finalized = !(kind.writeOnce || kind.rewritable);
}

Medium::~Medium() {
    if (fd_ >= 0) ::close(fd_);
}

// Goes by the kind, whereas randomWritable() goes by profile_, which fromJson() may set to
// something other than the kind's own profile.
bool Medium::writable() const { return kind_->writeOnce || kind_->rewritable; }

bool Medium::randomWritable() const {
    return profile_ == Profile::DvdPlusRw || profile_ == Profile::DvdRam || profile_ == Profile::DvdRwRo;
}

// Drops a file opened earlier, then opens or creates the new one. On failure fd_ is left negative,
// so later reads give zeros and writes fail, and backingPath_ keeps its former value.
bool Medium::openBacking(const std::string& path, bool truncate, std::string& error) {
    if (fd_ >= 0) ::close(fd_);
    // A fresh file is made anew (a leftover of an earlier attempt goes first), and a link
    // planted under the name is never followed.
    if (truncate) ::unlink(path.c_str());
    // The result of unlink() can be ignored: a missing file is fine, and if the old one could not
    // be removed, O_EXCL makes this open fail instead of reusing its contents.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (truncate ? O_EXCL : 0), 0600);
    if (fd_ < 0) {
        error = "cannot open the medium's backing file " + path + ": " + std::strerror(errno);
        return false;
    }
    backingPath_ = path;
    return true;
}

bool Medium::flush() { return fd_ < 0 || ::fdatasync(fd_) == 0; }

// Adds a base on CDs because their addresses begin below zero, at the pregap of the first track.
// The sum is done in 64 bits: 4173824 slots of 2048 bytes, for instance, come to 8547991552 bytes,
// which no 32-bit integer holds.
int64_t Medium::fileOffset(int32_t lba) const {
    int64_t base = isCd() ? kCdLbaBase : 0;
    return (static_cast<int64_t>(lba) + base) * slotSize();
}

// Takes bytesPerSlot bytes from offsetInSlot of each of count slots and packs them in out without
// gaps, so out needs count * bytesPerSlot bytes. Sectors that were never written read as zeros and
// count as success.
bool Medium::readSlots(int32_t lba, int count, int offsetInSlot, int bytesPerSlot, uint8_t* out) const {
    if (count <= 0) return true;
    // An absent backing file or an address ahead of the file's first slot also reads as zeros with
    // success, whereas writeSlots() fails in both cases.
    if (fd_ < 0 || fileOffset(lba) < 0) {
        std::memset(out, 0, static_cast<size_t>(count) * bytesPerSlot);
        return fd_ >= 0 || true;
    }
    const int slot = slotSize();
    // pread() may return fewer bytes than asked or be interrupted, so this goes on until the
    // length is used up or the file ends.
    auto readFull = [&](int64_t off, uint8_t* dst, size_t len) {
        while (len > 0) {
            ssize_t n = ::pread(fd_, dst, len, off);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (n == 0) {  // beyond the end of the sparse file: never written
                std::memset(dst, 0, len);
                return true;
            }
            dst += n;
            off += n;
            len -= static_cast<size_t>(n);
        }
        return true;
    };
    // Whole slots lie next to each other in the file, so one plain read serves them without any
    // vectors.
    if (offsetInSlot == 0 && bytesPerSlot == slot)
        return readFull(fileOffset(lba), out, static_cast<size_t>(count) * slot);
    // Scattered slots: one vectored read per run, the bytes between them land in scratch.
    static thread_local uint8_t scratch[2448];
    // Linux accepts at most 1024 vectors in a call, and 1020 is the largest multiple of three
    // below that. A sector that needs head, data and tail takes three, giving 340 sectors a call;
    // without a head it takes two, giving 509. All unwanted bytes land on top of each other in
    // scratch, which nobody reads, but no single head or tail may exceed its 2448 bytes.
    constexpr int kMaxIov = 1020;
    int done = 0;
    while (done < count) {
        iovec iov[kMaxIov];
        int n = 0, sectors = 0;
        size_t total = 0;
        while (done + sectors < count && n + 3 <= kMaxIov) {
            if (offsetInSlot > 0) iov[n++] = {scratch, static_cast<size_t>(offsetInSlot)};
            iov[n++] = {out + static_cast<size_t>(done + sectors) * bytesPerSlot, static_cast<size_t>(bytesPerSlot)};
            int tail = slot - offsetInSlot - bytesPerSlot;
            // The tail only serves to reach the next sector, so it is left out after the last one.
            // The sum in total has to follow the same condition, or a complete read would look
            // like a short one.
            if (tail > 0 && done + sectors + 1 < count) iov[n++] = {scratch, static_cast<size_t>(tail)};
            total += static_cast<size_t>(offsetInSlot + bytesPerSlot + (tail > 0 && done + sectors + 1 < count ? tail : 0));
            ++sectors;
        }
        ssize_t got = ::preadv(fd_, iov, n, fileOffset(lba + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (static_cast<size_t>(got) < total) {
            // Short read at the end of the file: the remainder was never written.
            size_t pos = static_cast<size_t>(got);
            // Here pos counts the bytes that did arrive. With 2352-byte slots, 16 bytes of head
            // and 2048 of data, 3000 bytes cover the first slot and the second head, leaving 632:
            // the second data piece is zeroed from byte 632, and pos drops to 0 so that later
            // pieces are zeroed whole.
            for (int i = 0; i < n; ++i) {
                if (pos >= iov[i].iov_len) {
                    pos -= iov[i].iov_len;
                    continue;
                }
                std::memset(static_cast<uint8_t*>(iov[i].iov_base) + pos, 0, iov[i].iov_len - pos);
                pos = 0;
            }
        }
        done += sectors;
    }
    return true;
}

// Mirrors readSlots(), taking packed input and spreading it over the slots. A partial write still
// replaces the entire slot: what lies outside the given bytes becomes zero and is not preserved.
// On failure, sectors written before the error stay in the file.
bool Medium::writeSlots(int32_t lba, int count, int offsetInSlot, int bytesPerSlot, const uint8_t* in) {
    if (count <= 0) return true;
    if (fd_ < 0 || fileOffset(lba) < 0) return false;
    const int slot = slotSize();
    auto writeFull = [&](int64_t off, const uint8_t* src, size_t len) {
        while (len > 0) {
            ssize_t n = ::pwrite(fd_, src, len, off);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            src += n;
            off += n;
            len -= static_cast<size_t>(n);
        }
        return true;
    };
    if (offsetInSlot == 0 && bytesPerSlot == slot)
        return writeFull(fileOffset(lba), in, static_cast<size_t>(count) * slot);
    // The bytes of a slot outside the user data are regenerated on reading, so
    // they are stored as zeros and the whole run goes out in one vectored write.
    static const uint8_t zeros[2448] = {};
    constexpr int kMaxIov = 1020;
    int done = 0;
    while (done < count) {
        iovec iov[kMaxIov];
        int n = 0, sectors = 0;
        size_t total = 0;
        while (done + sectors < count && n + 3 <= kMaxIov) {
            if (offsetInSlot > 0) iov[n++] = {const_cast<uint8_t*>(zeros), static_cast<size_t>(offsetInSlot)};
            iov[n++] = {const_cast<uint8_t*>(in + static_cast<size_t>(done + sectors) * bytesPerSlot),
                        static_cast<size_t>(bytesPerSlot)};
            int tail = slot - offsetInSlot - bytesPerSlot;
            if (tail > 0) iov[n++] = {const_cast<uint8_t*>(zeros), static_cast<size_t>(tail)};
            // Unlike in readSlots(), the tail is written after the last sector too, so every
            // sector counts as a full slot.
            total += static_cast<size_t>(slot);
            ++sectors;
        }
        int64_t off = fileOffset(lba + done);
        ssize_t put = ::pwritev(fd_, iov, n, off);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A short vectored write is reported as failure rather than resumed, since resuming would
        // have to start in the middle of a vector.
        if (static_cast<size_t>(put) != total) return false;
        done += sectors;
    }
    return true;
}

// Adds or removes a range in asWritten, a list of half-open runs [first, end) that stays sorted,
// without overlaps, and with touching runs joined. anyAsWritten() searches by halving and depends
// on this order.
void Medium::setAsWritten(int32_t lba, int32_t count, bool kept) {
    if (count <= 0) return;
    const int32_t end = lba + count;
    // Writes go forward, so the common case extends the last run in place.
    if (kept && !asWritten.empty() && asWritten.back().first <= lba && asWritten.back().second >= lba) {
        // Stretching in place is sound only for the last run, as there is none after it that the
        // new end could reach. The max() keeps a rewrite inside the run from shortening it.
        asWritten.back().second = std::max(asWritten.back().second, end);
        return;
    }
    // Clearing a range that holds no run would rebuild the same list, so it ends here.
    if (!kept && !anyAsWritten(lba, count)) return;
    std::vector<std::pair<int32_t, int32_t>> next;
    next.reserve(asWritten.size() + 2);
    // Cuts the range out of every run and keeps what sticks out on either side. Removing 150 to
    // 160 from {100, 200} leaves {100, 150} and {160, 200}.
    for (const auto& [a, b] : asWritten) {
        if (b <= lba || a >= end) {
            next.emplace_back(a, b);
            continue;
        }
        if (a < lba) next.emplace_back(a, lba);
        if (b > end) next.emplace_back(end, b);
    }
    if (kept) next.emplace_back(lba, end);
    std::sort(next.begin(), next.end());
    asWritten.clear();
    // Joins runs that overlap or just touch. With {0, 10} and {20, 30} in the list, adding 10
    // sectors at 10 gives one run {0, 30}.
    for (const auto& r : next) {
        if (!asWritten.empty() && asWritten.back().second >= r.first)
            asWritten.back().second = std::max(asWritten.back().second, r.second);
        else
            asWritten.push_back(r);
    }
}

bool Medium::keptAsWritten(int32_t lba) const { return anyAsWritten(lba, 1); }

bool Medium::anyAsWritten(int32_t lba, int32_t count) const {
    const int32_t end = lba + count;
    // Finds the first run that ends after lba; it overlaps the range exactly when it also begins
    // before the range's end. Ends are exclusive, so {100, 200} does not match a query for sector
    // 200.
    auto it = std::lower_bound(asWritten.begin(), asWritten.end(), lba,
                               [](const std::pair<int32_t, int32_t>& r, int32_t v) { return r.second <= v; });
    return it != asWritten.end() && it->first < end;
}

// Makes a range read as zeros and gives its disk space back by punching a hole. The as-written
// marks go first, even without a backing file, so after a false result they are gone while old
// bytes may remain.
bool Medium::zeroRange(int32_t lba, int32_t count) {
    setAsWritten(lba, count, false);
    if (fd_ < 0 || count <= 0) return true;
    int64_t off = std::max<int64_t>(0, fileOffset(lba));
    int64_t len = static_cast<int64_t>(count) * slotSize();
    if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off, len) == 0) return true;
    // File systems without hole punching: cut the file when the range runs to its end.
    struct stat st {};
    // Cutting is allowed only when nothing is stored behind the range. Reads past the new end
    // still give zeros, because readSlots() fills in what the file lacks.
    if (::fstat(fd_, &st) == 0 && off + len >= st.st_size) return ::ftruncate(fd_, off) == 0;
    return false;
}

// A pregap counts as part of the track it precedes. Addresses between sessions belong to no track
// and give nullptr. The pointer leads into the tracks vector, so adding or removing tracks
// invalidates it.
const Track* Medium::trackAt(int32_t lba) const {
    for (const auto& t : tracks)
        if (lba >= t.start - t.pregap && lba < t.end()) return &t;
    return nullptr;
}

const Track* Medium::trackByNumber(int n) const {
    for (const auto& t : tracks)
        if (t.number == n) return &t;
    return nullptr;
}

Track* Medium::trackByNumber(int n) {
    for (auto& t : tracks)
        if (t.number == n) return &t;
    return nullptr;
}

// Returns -1 when nothing can be written: read-only kind, finalized disc, or a sequential address
// at or past the capacity. nextPregap matters only on a CD whose last session is open and whose
// last track is closed, where the new track's start lies that far behind the previous end.
int32_t Medium::nextWritableAddress(int32_t nextPregap) const {
    if (!writable() || finalized) return -1;
    // Random-access discs have no growing track, so the address follows the highest sector written
    // so far; highestWritten is -1 when there is none, which gives 0.
    if (randomWritable()) return blank() ? 0 : std::max(0, highestWritten + 1);
    int32_t nwa;
    if (tracks.empty()) {
        nwa = 0;
    } else if (tracks.back().open) {
        // After a reserved track the next one may begin; an incremental track grows.
        const Track& t = tracks.back();
        nwa = t.reserved > 0 ? t.start + t.reserved : t.start + t.length;
    } else if (lastSessionOpen()) {
        if (isCd()) {
            nwa = tracks.back().end() + nextPregap;
        } else {
            // A closed track that was filled less than reserved still occupies its whole
            // reservation.
            nwa = tracks.back().start + std::max(tracks.back().length, tracks.back().reserved);
        }
    } else {
        if (isCd()) {
            // Skips the old lead-out, the new lead-in and a 150-sector pregap. With the first
            // session's lead-out at 10000 that is 10000 + 6750 + kCdLeadInLength + 150, the same
            // sum fromJson() forms for a first track with a pregap of 150.
            nwa = sessions.back().leadOut + cdLeadOutLength(sessions.back().number) + kCdLeadInLength + 150;
        } else {
            nwa = sessions.back().leadOut + 0x3000;  // the border between sessions
        }
    }
    return nwa < capacity ? nwa : -1;
}

// For random-access discs the limit is the formatted size, not the capacity: 2295104 formatted
// sectors with highestWritten at 999 leave 2294104, and an unformatted disc has none free. Other
// discs count from the next writable address to the capacity.
int32_t Medium::freeBlocks() const {
    if (randomWritable()) return formatted ? std::max(0, formattedSize - std::max(0, highestWritten + 1)) : 0;
    int32_t nwa = nextWritableAddress();
    if (nwa < 0) return 0;
    return std::max(0, capacity - nwa);
}

// On a formatted random-access DVD the whole formatted area can be read, written or not. Elsewhere
// reading ends with the data of the furthest track, leaving out run-out and reserved space, and at
// 0 without tracks.
int32_t Medium::readableEnd() const {
    if (isDvd() && randomWritable()) return formatted ? formattedSize : 0;
    int32_t end = 0;
    for (const auto& t : tracks) end = std::max(end, t.start + t.length);
    return end;
}

int32_t Medium::leadInStartLba() const {
    const auto& a = kind_->atipStart;
    return cd::msfToLba(a[0], a[1], a[2]);
}

int32_t Medium::leadInLength() const {
    const auto& a = kind_->atipStart;
    // Kinds without a lead-in start time in the table, such as "cd-rom", have zeros there and get
    // this fixed length.
    if (a[0] == 0) return 4500;
    // Lead-in times run up to 100:00:00, which is 100 * 60 * 75 = 450000 sectors. A start of
    // 97:26:66 is sector 438516, so the lead-in is 11484 sectors long.
    return 450000 - ((a[0] * 60 + a[1]) * 75 + a[2]);
}

// Closes the tracks of the last session and puts its lead-out behind the furthest of them;
// nextWritableAddress() places the following session from there. If that session is already
// complete, only the finalized flag changes, and it takes the argument's value either way.
void Medium::completeSession(bool finalize) {
    if (!sessions.empty() && !sessions.back().complete) {
        Session& s = sessions.back();
        s.complete = true;
        int32_t end = 0;
        for (auto& t : tracks) {
            if (t.session == s.number) {
                t.open = false;
                end = std::max(end, t.end());
            }
        }
        s.leadOut = end;
    }
    finalized = finalize;
}

// ---------------------------------------------------------------------------
// JSON

namespace {

const char* modeName(TrackMode m) {
    switch (m) {
    case TrackMode::Audio: return "audio";
    case TrackMode::Mode1: return "mode1";
    case TrackMode::Mode2: return "mode2";
    }
    return "mode1";
}

std::string toHex(std::span<const uint8_t> b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    s.reserve(b.size() * 2);
    for (uint8_t v : b) {
        s += d[v >> 4];
        s += d[v & 15];
    }
    return s;
}

// Accepts both letter cases, while toHex() writes small letters. An empty string is valid and
// gives no bytes. After a failure out may hold the digits decoded so far, so it must not be used.
bool fromHex(const std::string& s, std::vector<uint8_t>& out) {
    if (s.size() % 2) return false;
    out.clear();
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < s.size(); i += 2) {
        int h = val(s[i]), l = val(s[i + 1]);
        if (h < 0 || l < 0) return false;
        out.push_back(static_cast<uint8_t>(h * 16 + l));
    }
    return true;
}

// The order is that of CdTextBlock::fields and of the kTypes tables in the builder and the parser.
// The last entry, "message", is pack type 0x87 and not 0x85, which is why those tables jump at the
// end.
const char* kFieldNames[6] = {"title", "performer", "songwriter", "composer", "arranger", "message"};

// CD-Text carries bytes of its block's character code (ISO 8859-1, MS-JIS ...), not
// UTF-8, and JSON can only hold UTF-8 text. Plain ASCII stays readable; any other text
// goes as {"hex": ...}, so every byte comes back as it was.
nlohmann::json textToJson(const std::string& bytes) {
    const bool ascii = std::all_of(bytes.begin(), bytes.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    if (ascii) return bytes;
    // The json class reads a list of pairs that begin with a string as an object, so the double
    // braces give {"hex": "..."} and not an array.
    return {{"hex", toHex({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()})}};
}

// Thrown by the small JSON helpers so that they can return plain values; fromJson() catches it and
// turns it into its error text.
struct Bad {
    std::string what;
};

// Reverses textToJson(). A plain string is taken byte for byte, without conversion to the block's
// character code.
std::string textFromJson(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    std::vector<uint8_t> raw;
    if (!v.is_object() || !v.contains("hex") || !v["hex"].is_string() || !fromHex(v["hex"].get<std::string>(), raw))
        throw Bad{"a CD-Text item is a text or {\"hex\": \"...\"}"};
    return std::string(raw.begin(), raw.end());
}

// A whole number within bounds, or the default when absent; anything else is an error.
int64_t whole(const nlohmann::json& o, const char* key, int64_t def, int64_t lo, int64_t hi) {
    if (!o.contains(key)) return def;
    const auto& v = o[key];
    if (!v.is_number_integer()) throw Bad{std::string("\"") + key + "\" must be a whole number"};
    // Clamping comes before the cast because 18446744073709551615 would otherwise turn into -1,
    // which is a valid "highestWritten". Clamped, it fails the upper bound instead.
    int64_t x = v.is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX))
                                       : v.get<int64_t>();
    if (x < lo || x > hi) throw Bad{std::string("\"") + key + "\" is out of range"};
    return x;
}

}  // namespace

// Many fields are written only when they differ from what fromJson() assumes in their absence, so
// a default changed in one method has to change in the other. Sessions carry no number: their
// position in the array is the number.
nlohmann::json Medium::toJson() const {
    nlohmann::json j;
    j["type"] = kind_->name;
    j["profile"] = static_cast<int>(profile_);
    j["finalized"] = finalized;
    if (writeProtected) j["writeProtected"] = true;
    if (!mcn.empty()) j["mcn"] = mcn;
    if (!cdText.empty()) {
        // The packs are stored next to the readable texts because the texts cover just six pack
        // types. When both are present, fromJson() uses the packs and ignores the texts.
        j["cdTextPacks"] = toHex(cdText);
        nlohmann::json blocks = nlohmann::json::array();
        for (const auto& b : parseCdTextPacks(cdText)) {
            nlohmann::json o;
            o["language"] = b.language;
            for (int f = 0; f < 6; ++f)
                if (!b.fields[f].empty()) {
                    nlohmann::json items = nlohmann::json::array();
                    for (const auto& item : b.fields[f]) items.push_back(textToJson(item));
                    o[kFieldNames[f]] = std::move(items);
                }
            blocks.push_back(o);
        }
        j["cdText"] = blocks;
    }
    j["capacity"] = capacity;
    if (kind_->layers == 2) j["layer0Size"] = layer0Size;
    if (layerBreakSet) j["layerBreakSet"] = true;
    if (randomWritable()) {
        j["formatted"] = formatted;
        j["formattedSize"] = formattedSize;
        j["highestWritten"] = highestWritten;
        j["bgFormat"] = bgFormat;
    }
    if (contentProtected) j["contentProtected"] = true;
    nlohmann::json ss = nlohmann::json::array();
    for (const auto& s : sessions) {
        nlohmann::json so;
        so["format"] = s.format;
        so["complete"] = s.complete;
        so["leadOut"] = s.leadOut;
        nlohmann::json ts = nlohmann::json::array();
        for (const auto& t : tracks) {
            if (t.session != s.number) continue;
            nlohmann::json to;
            to["number"] = t.number;
            to["mode"] = modeName(t.mode);
            to["pregap"] = t.pregap;
            to["start"] = t.start;
            to["length"] = t.length;
            if (t.runOut) to["runOut"] = t.runOut;
            if (t.reserved) to["reserved"] = t.reserved;
            if (t.open) to["open"] = true;
            if (!t.isrc.empty()) to["isrc"] = t.isrc;
            // Only bits 1 and 2 are stored; fromJson() derives bit 4, the data flag, from the
            // mode.
            if (t.control & 1) to["preemphasis"] = true;
            if (t.control & 2) to["copy"] = true;
            ts.push_back(to);
        }
        so["tracks"] = ts;
        ss.push_back(so);
    }
    j["sessions"] = ss;
    if (!asWritten.empty()) {
        nlohmann::json runs = nlohmann::json::array();
        // In memory a run is first and end, in JSON first and length: {100, 200} is written as
        // [100, 100].
        for (const auto& [a, b] : asWritten) runs.push_back({a, b - a});
        j["asWritten"] = runs;  // [first LBA, sectors]
    }
    return j;
}

// Builds the medium from its type, then overlays the saved fields in an order that matters:
// capacity bounds later values, and the tracks must exist before CD-Text is built and before the
// random-access state is completed. Any failure sets error and returns nullptr, and the
// half-filled medium is freed.
std::unique_ptr<Medium> Medium::fromJson(const nlohmann::json& j, std::string& error) {
    if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) {
        error = "the media description has no \"type\"";
        return nullptr;
    }
    const MediumKind* kind = findKind(j["type"].get<std::string>());
    if (!kind) {
        error = "unknown medium type \"" + j["type"].get<std::string>() + "\"";
        return nullptr;
    }
    auto m = std::make_unique<Medium>(*kind);
    try {
        // The profile is set before everything else because randomWritable() goes by it further
        // down.
        if (j.contains("profile")) m->profile_ = static_cast<Profile>(whole(j, "profile", 0, 0, 0xFFFF));
        m->finalized = j.value("finalized", m->finalized);
        m->writeProtected = j.value("writeProtected", false);
        m->mcn = j.value("mcn", std::string());
        if (!m->mcn.empty() && !cd::mcnValid(m->mcn)) {
            error = "the media catalogue number must be 13 digits";
            return nullptr;
        }
        m->capacity = static_cast<int32_t>(whole(j, "capacity", m->capacity, 1, 8000000));
        m->layer0Size = static_cast<int32_t>(whole(j, "layer0Size", m->layer0Size, 0, 8000000));
        m->layerBreakSet = j.value("layerBreakSet", false);
        m->formatted = j.value("formatted", m->formatted);
        m->formattedSize = static_cast<int32_t>(whole(j, "formattedSize", m->formatted ? m->capacity : 0, 0, m->capacity));
        m->highestWritten = static_cast<int32_t>(whole(j, "highestWritten", -1, -1, m->capacity - 1));
        m->bgFormat = static_cast<int>(whole(j, "bgFormat", m->bgFormat, 0, 3));
        m->contentProtected = j.value("contentProtected", false);
        // On a CD the pregap of the first track begins at -150, so a track starting at 0 with a
        // pregap of 150 just passes the overlap check.
        int32_t prevEnd = m->isCd() ? -150 : 0;
        int number = 0;
        if (j.contains("sessions")) {
            if (!j["sessions"].is_array() || j["sessions"].size() > 99) {
                error = "\"sessions\" must be an array of at most 99 sessions";
                return nullptr;
            }
            int sn = 0;
            for (const auto& so : j["sessions"]) {
                Session s;
                s.number = ++sn;
                s.format = static_cast<uint8_t>(whole(so, "format", 0, 0, 255));
                s.complete = so.value("complete", true);
                // The conditional produces a temporary, and binding it to the const reference
                // keeps it alive for the rest of the loop body.
                const auto& ts = so.contains("tracks") ? so["tracks"] : nlohmann::json::array();
                if (!ts.is_array() || ts.empty()) {
                    error = "session " + std::to_string(sn) + " has no tracks";
                    return nullptr;
                }
                bool firstOfSession = true;
                for (const auto& to : ts) {
                    Track t;
                    // Tracks are numbered through all sessions in the order listed; a stored
                    // "number" is not read.
                    t.number = ++number;
                    if (number > 99) {
                        error = "more than 99 tracks";
                        return nullptr;
                    }
                    t.session = s.number;
                    std::string mode = to.value("mode", std::string(m->isCd() ? "mode1" : "mode1"));
                    if (mode == "audio") t.mode = TrackMode::Audio;
                    else if (mode == "mode1" || mode == "data") t.mode = TrackMode::Mode1;
                    else if (mode == "mode2") t.mode = TrackMode::Mode2;
                    else {
                        error = "track " + std::to_string(number) + ": unknown mode \"" + mode + "\"";
                        return nullptr;
                    }
                    // Bit 4 marks a data track. Pre-emphasis is an audio property, so it is
                    // ignored for data, while the copy bit applies to both.
                    t.control = t.mode == TrackMode::Audio ? 0 : 4;
                    if (to.value("preemphasis", false) && t.mode == TrackMode::Audio) t.control |= 1;
                    if (to.value("copy", false)) t.control |= 2;
                    t.length = static_cast<int32_t>(whole(to, "length", 0, 0, 8000000));
                    if (t.length <= 0) {
                        error = "track " + std::to_string(number) + " needs a positive \"length\"";
                        return nullptr;
                    }
                    // On a CD the first track and every data track get a two-second pregap, 150
                    // sectors, unless told otherwise; later audio tracks follow without a gap.
                    int32_t defPregap = m->isCd() ? (t.number == 1 || t.mode != TrackMode::Audio ? 150 : 0) : 0;
                    t.pregap = static_cast<int32_t>(whole(to, "pregap", defPregap, 0, 30000));
                    if (t.pregap < 0 || t.pregap > 30000) {
                        error = "track " + std::to_string(number) + ": pregap out of range";
                        return nullptr;
                    }
                    // A first CD track cannot have less than 150 sectors of pregap, so a smaller
                    // value is raised. A longer one moves the start: 182 gives a start of 32, and
                    // the pregap still begins at -150.
                    if (m->isCd() && t.number == 1 && t.pregap < 150) t.pregap = 150;
                    t.runOut = static_cast<int32_t>(whole(to, "runOut", 0, 0, 1000));
                    t.reserved = static_cast<int32_t>(whole(to, "reserved", 0, 0, 8000000));
                    t.open = to.value("open", false);
                    t.isrc = to.value("isrc", std::string());
                    if (!t.isrc.empty() && !cd::isrcValid(t.isrc)) {
                        error = "track " + std::to_string(number) + ": an ISRC is 12 characters CCOOOYYNNNNN";
                        return nullptr;
                    }
                    if (to.contains("start")) {
                        t.start = static_cast<int32_t>(whole(to, "start", 0, -150, 8000000));
                    } else if (t.number == 1) {
                        t.start = m->isCd() ? t.pregap - 150 : 0;
                    } else if (firstOfSession && m->isCd()) {
                        // An earlier session is sure to exist here: this is not track 1, and a
                        // session without tracks was refused above.
                        int32_t lo = m->sessions.back().leadOut;
                        t.start = lo + cdLeadOutLength(m->sessions.back().number) + kCdLeadInLength + t.pregap;
                    } else if (firstOfSession) {
                        t.start = m->sessions.back().leadOut + 0x3000;
                    } else {
                        // Within a session the pregap follows directly on the previous track:
                        // after an end of 1000, a pregap of 150 puts the start at 1150.
                        t.start = prevEnd + t.pregap;
                    }
                    // Catches explicit starts that reach back into the previous track, pregap
                    // included, and negative starts, which the range check above lets through.
                    if (t.start - t.pregap < prevEnd || t.start < (m->isCd() ? 0 : 0)) {
                        error = "track " + std::to_string(number) + " overlaps the one before it";
                        return nullptr;
                    }
                    prevEnd = t.end();
                    if (prevEnd > m->capacity + 200000) {
                        error = "the layout does not fit on the medium";
                        return nullptr;
                    }
                    m->tracks.push_back(t);
                    firstOfSession = false;
                }
                s.leadOut = static_cast<int32_t>(whole(so, "leadOut", prevEnd, 0, 9000000));
                // A complete session's lead-out cannot lie before the end of its last track, so a
                // smaller stored value is raised.
                if (s.complete) s.leadOut = std::max(s.leadOut, prevEnd);
                m->sessions.push_back(s);
            }
        }
        if (j.contains("cdTextPacks")) {
            if (!j["cdTextPacks"].is_string() || !fromHex(j["cdTextPacks"].get<std::string>(), m->cdText) || m->cdText.size() % 18) {
                error = "\"cdTextPacks\" must be hex of 18-byte packs";
                return nullptr;
            }
        } else if (j.contains("cdText") && j["cdText"].is_array() && !m->tracks.empty()) {
            // Used only when no raw packs are given. It needs the tracks, since every pack
            // sequence has to cover a known range of track numbers.
            std::vector<CdTextBlock> blocks;
            for (const auto& bo : j["cdText"]) {
                CdTextBlock b;
                b.language = bo.value("language", 9);
                // The flag has no JSON key of its own; it follows from the language code alone.
                b.doubleByte = b.language == 105;
                for (int f = 0; f < 6; ++f)
                    if (bo.contains(kFieldNames[f])) {
                        const auto& items = bo[kFieldNames[f]];
                        if (!items.is_array()) throw Bad{std::string("\"") + kFieldNames[f] + "\" must be a list of texts"};
                        for (const auto& item : items) b.fields[f].push_back(textFromJson(item));
                    }
                blocks.push_back(std::move(b));
                // Block numbers have three bits in a pack, so there are at most eight blocks, and
                // further ones are dropped.
                if (blocks.size() == 8) break;
            }
            // Tracks are in rising order, so the last match is the highest track of session 1, the
            // only session these texts describe.
            int lastInFirst = 0;
            for (const auto& t : m->tracks)
                if (t.session == 1) lastInFirst = t.number;
            m->cdText = buildCdTextPacks(blocks, 1, lastInFirst);
        }
        if (j.contains("asWritten")) {
            const auto& runs = j["asWritten"];
            if (!m->isCd() || !runs.is_array() || runs.size() > 100000)
                throw Bad{"\"asWritten\" is a list of [first LBA, sectors] on a CD"};
            // Going through setAsWritten() sorts and joins the runs, so the list may come in any
            // order and may overlap.
            for (const auto& r : runs) {
                if (!r.is_array() || r.size() != 2 || !r[0].is_number_integer() || !r[1].is_number_integer())
                    throw Bad{"\"asWritten\" is a list of [first LBA, sectors] on a CD"};
                const int64_t first = r[0].get<int64_t>(), n = r[1].get<int64_t>();
                // The upper limit allows for the first session's lead-out, 6750 sectors, behind
                // the capacity; the lower one is the start of the first pregap.
                if (first < -150 || n < 1 || first + n > static_cast<int64_t>(m->capacity) + 6750)
                    throw Bad{"\"asWritten\" is out of range"};
                m->setAsWritten(static_cast<int32_t>(first), static_cast<int32_t>(n), true);
            }
        }
        // Without a stored value the end of the last track stands in, so new writes go behind the
        // data: start 0 and length 1000 give 999.
        if (m->isDvd() && m->randomWritable() && !m->tracks.empty() && m->highestWritten < 0)
            m->highestWritten = m->tracks.back().start + m->tracks.back().length - 1;
        if (m->isDvd() && m->randomWritable()) {
            // A random-access disc is one track over the formatted area.
            if (!m->tracks.empty()) m->formatted = true;
            if (m->formatted && m->formattedSize == 0) m->formattedSize = m->capacity;
        }
    } catch (const nlohmann::json::exception& e) {
        error = std::string("the media description is malformed: ") + e.what();
        return nullptr;
    } catch (const Bad& b) {
        error = "the media description is malformed: " + b.what;
        return nullptr;
    }
    // Eight blocks of 256 packs, as many as a one-byte sequence number can tell apart, at 18 bytes
    // each make 36864 bytes.
    if (m->cdText.size() > 8 * 256 * 18) {
        error = "more CD-Text than a lead-in holds";
        return nullptr;
    }
    return m;
}

// ---------------------------------------------------------------------------
// CD-Text packs

void sealCdTextPack(std::span<uint8_t, 18> pack) {
    // The checksum covers the first 16 bytes and is stored inverted, high byte first. It has to be
    // the last change to a pack, as a later edit would make cdTextPackOk() fail.
    uint16_t c = static_cast<uint16_t>(~cd::crc16(pack.first(16)));
    pack[16] = static_cast<uint8_t>(c >> 8);
    pack[17] = static_cast<uint8_t>(c);
}

bool cdTextPackOk(std::span<const uint8_t, 18> pack) {
    uint16_t c = static_cast<uint16_t>(~cd::crc16(pack.first(16)));
    return pack[16] == static_cast<uint8_t>(c >> 8) && pack[17] == static_cast<uint8_t>(c);
}

// Lays out each block as its text packs, field by field, followed by three size packs of type
// 0x8F. Size packs describe all blocks, so they are completed after the loop, and checksums are
// added at the very end. At most eight blocks are used.
std::vector<uint8_t> buildCdTextPacks(const std::vector<CdTextBlock>& blocks, int firstTrack, int lastTrack) {
    static const uint8_t kTypes[6] = {0x80, 0x81, 0x82, 0x83, 0x84, 0x87};
    std::vector<uint8_t> out;
    std::array<int, 8> lastSeq{};
    std::array<int, 8> lang{};
    // Holds offsets and not pointers, because out may move its storage as it grows.
    std::vector<size_t> sizePackAt;
    const int nBlocks = std::min<int>(8, static_cast<int>(blocks.size()));
    for (int bi = 0; bi < nBlocks; ++bi) {
        const auto& b = blocks[bi];
        const bool dbcs = b.doubleByte;
        int seq = 0;
        int counts[16] = {};
        for (int f = 0; f < 6; ++f) {
            const auto& items = b.fields[f];
            if (items.empty() || items[0].empty()) continue;
            std::vector<uint8_t> text;
            std::vector<int> itemOf;  // item number of each text byte
            // Item 0 belongs to the disc and the rest to the tracks, so tracks 1 to 3 give four
            // items. A missing item still gets its terminator, since a reader finds a track's text
            // only by counting terminators.
            for (int item = 0; item <= lastTrack - firstTrack + 1; ++item) {
                std::string s = item < static_cast<int>(items.size()) ? items[item] : std::string();
                for (char c : s) {
                    text.push_back(static_cast<uint8_t>(c));
                    itemOf.push_back(item);
                }
                for (int z = 0; z < (dbcs ? 2 : 1); ++z) {
                    text.push_back(0);
                    itemOf.push_back(item);
                }
            }
            // Strings run on across packs of 12 bytes. "Greatest Hits" has 13 characters, so its
            // second pack begins with "s" and still names item 0 in byte 1.
            for (size_t pos = 0; pos < text.size(); pos += 12) {
                std::array<uint8_t, 18> p{};
                p[0] = kTypes[f];
                int item = itemOf[pos];
                p[1] = static_cast<uint8_t>(item == 0 ? 0 : item + firstTrack - 1);
                p[2] = static_cast<uint8_t>(seq++);
                // characters of the current string before this pack
                size_t back = pos;
                int chars = 0;
                while (back > 0 && itemOf[back - 1] == item) {
                    --back;
                    ++chars;
                }
                if (dbcs) chars /= 2;
                // The low four bits say how many characters of the current string came in earlier
                // packs, capped at 15; bits 4 to 6 are the block and the top bit marks double-byte
                // text. In block 1, 12 earlier characters give 0x1C, while 12 earlier bytes of
                // double-byte text are 6 characters and give 0x96.
                p[3] = static_cast<uint8_t>((dbcs ? 0x80 : 0) | ((bi & 7) << 4) | std::min(chars, 15));
                for (size_t k = 0; k < 12 && pos + k < text.size(); ++k) p[4 + k] = text[pos + k];
                // The counter index is the pack type less 0x80, so field 5, type 0x87, counts in
                // slot 7.
                counts[f == 5 ? 7 : f]++;
                out.insert(out.end(), p.begin(), p.end());
            }
        }
        for (int k = 0; k < 3; ++k) {
            std::array<uint8_t, 18> p{};
            p[0] = 0x8F;
            p[1] = static_cast<uint8_t>(k);
            p[2] = static_cast<uint8_t>(seq++);
            p[3] = static_cast<uint8_t>((dbcs ? 0x80 : 0) | ((bi & 7) << 4));
            if (k == 0) {
                p[4] = dbcs ? 0x80 : 0x00;
                p[5] = static_cast<uint8_t>(firstTrack);
                p[6] = static_cast<uint8_t>(lastTrack);
                p[7] = 0;
                for (int t = 0; t < 8; ++t) p[8 + t] = static_cast<uint8_t>(counts[t]);
            } else if (k == 1) {
                // The second size pack continues the counts with types 0x88 to 0x8F; the last of
                // these is type 0x8F itself, of which each block has three.
                p[4 + 7] = 3;
            }
            sizePackAt.push_back(out.size());
            out.insert(out.end(), p.begin(), p.end());
        }
        lastSeq[bi] = seq - 1;
        lang[bi] = b.language;
    }
    // The block summary of every size pack covers all blocks, so fill it last.
    for (size_t at : sizePackAt) {
        uint8_t* p = out.data() + at;
        // Last sequence numbers of blocks 0 to 3 end the second size pack, and those of blocks 4
        // to 7 open the third, ahead of the eight language codes. A block with two text packs uses
        // numbers 0 to 4, so its entry is 4.
        if (p[1] == 1)
            for (int k = 0; k < 4; ++k) p[12 + k] = static_cast<uint8_t>(k < nBlocks ? lastSeq[k] : 0);
        if (p[1] == 2) {
            for (int k = 0; k < 4; ++k) p[4 + k] = static_cast<uint8_t>(k + 4 < nBlocks ? lastSeq[k + 4] : 0);
            for (int k = 0; k < 8; ++k) p[8 + k] = static_cast<uint8_t>(k < nBlocks ? lang[k] : 0);
        }
    }
    for (size_t at = 0; at + 18 <= out.size(); at += 18) sealCdTextPack(std::span<uint8_t, 18>(out.data() + at, 18));
    return out;
}

// Gathers the 12 text bytes of all packs per block and type, then cuts the result at the
// terminators. It relies on the packs being in order, as sequence numbers are not looked at;
// checksums are left to cdTextPackOk(). A trailing fragment of fewer than 18 bytes is ignored.
std::vector<CdTextBlock> parseCdTextPacks(std::span<const uint8_t> packs) {
    std::vector<CdTextBlock> blocks;
    std::array<std::vector<uint8_t>, 8 * 16> text;  // [block][type - 0x80]
    std::array<bool, 8> present{};
    std::array<int, 8> langs{};
    std::array<bool, 8> dbcs{};
    std::array<int, 8> itemCount{};
    for (size_t at = 0; at + 18 <= packs.size(); at += 18) {
        const uint8_t* p = packs.data() + at;
        if (p[0] < 0x80 || p[0] > 0x8F) continue;
        int block = (p[3] >> 4) & 7;
        present[block] = true;
        dbcs[block] = (p[3] & 0x80) != 0;
        // One item for each track plus one for the disc: tracks 1 to 3 give 3 - 1 + 2 = 4. The
        // count is used below to drop the empty items that zero padding produces; without a size
        // pack it stays 0 and nothing is dropped.
        if (p[0] == 0x8F && p[1] == 0) itemCount[block] = p[6] >= p[5] ? p[6] - p[5] + 2 : 1;
        if (p[0] == 0x8F && p[1] == 2)
            for (int k = 0; k < 8; ++k) langs[k] = p[8 + k] ? p[8 + k] : langs[k];
        auto& t = text[block * 16 + (p[0] - 0x80)];
        t.insert(t.end(), p + 4, p + 16);
    }
    static const int kTypes[6] = {0, 1, 2, 3, 4, 7};
    for (int b = 0; b < 8; ++b) {
        // Absent blocks are left out, so an index in the result need not be the block number: with
        // blocks 0 and 2 present, block 2 comes second.
        if (!present[b]) continue;
        CdTextBlock blk;
        blk.language = langs[b] ? langs[b] : 9;
        blk.doubleByte = dbcs[b];
        for (int f = 0; f < 6; ++f) {
            const auto& t = text[b * 16 + kTypes[f]];
            std::vector<std::string> items;
            std::string cur;
            const size_t step = dbcs[b] ? 2 : 1;
            for (size_t i = 0; i + step <= t.size(); i += step) {
                // Double-byte text ends only at two zero bytes on a character boundary, as one
                // zero byte may be half of a character. Text left without a terminator at the end
                // is not returned.
                bool nul = t[i] == 0 && (step == 1 || t[i + 1] == 0);
                if (nul) {
                    // A string that is just a tab repeats the item before it. The repeated text is
                    // what gets stored, so several tabs in a row all resolve to the same text.
                    if (cur == "\t" && !items.empty()) cur = items.back();
                    items.push_back(cur);
                    cur.clear();
                } else {
                    cur += static_cast<char>(t[i]);
                    if (step == 2) cur += static_cast<char>(t[i + 1]);
                }
            }
            // The last pack is padded with zeros: keep the disc item and one per track.
            if (itemCount[b] > 0 && static_cast<int>(items.size()) > itemCount[b]) items.resize(itemCount[b]);
            blk.fields[f] = std::move(items);
        }
        blocks.push_back(std::move(blk));
    }
    return blocks;
}

}  // namespace kowdm
