/*
 * Finds the drives through the engine, describes them, and polls and reads their discs without
 * letting a slow one hold up the caller. scanDrives() takes a handle per drive; KokitDrivePort
 * keeps its own list of them and one Lane, a worker thread, for each entry. poll() and read() hand
 * pollNow() or readNow() to the lane, wait briefly and otherwise collect the answer at a later
 * call. The port does not release handles, so it must be destroyed before releaseDrives() is
 * called on them.
 */
#include "app/core/kokit_drives.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "kokit.h"

namespace miru::core {

namespace {

constexpr std::size_t kMaxDrives = 26;
constexpr uint32_t kMaxDirectorySectors = 64;

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// "VIDEO_TS.IFO;1" and "video_ts.ifo" name the same file.
std::string isoName(const uint8_t* p, std::size_t n) {
    std::string s(reinterpret_cast<const char*>(p), n);
    // The version goes first, because only then is a trailing dot the last character: "README.;1"
    // becomes "README".
    if (const auto semi = s.find(';'); semi != std::string::npos) s.resize(semi);
    if (!s.empty() && s.back() == '.') s.pop_back();
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return s;
}

std::string trimmed(const char* text) {
    std::string s(text);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Unpacks a negative engine result: the sense key is in bits 24 to 27 and the additional sense
// code in bits 16 to 23. 0x86280000 gives key 6 and code 0x28. The unsigned cast keeps the sign
// out of the shift.
int32_t sense(int32_t result, int shift) { return (uint32_t(result) >> shift) & (shift == 24 ? 0xF : 0xFF); }

}  // namespace

DriveFacts describeDrive(int32_t handle, const std::string& busName) {
    DriveFacts f;
    char vendor[16] = {}, product[24] = {}, revision[8] = {}, serial[32] = {}, display[64] = {}, media[64] = {};
    int32_t lun = 0;
    KoDriveDescr(handle, &f.bus, &f.target, &lun, &f.busType, &f.mediaBits, &f.capabilities, nullptr, vendor, product,
                 revision, serial, display, media);
    display[sizeof display - 1] = media[sizeof media - 1] = '\0';
    vendor[sizeof vendor - 1] = product[sizeof product - 1] = revision[sizeof revision - 1] = '\0';
    // Inquiry texts are padded with spaces to their field size.
    f.vendor = trimmed(vendor);
    f.product = trimmed(product);
    f.revision = trimmed(revision);
    f.mediaText = trimmed(media);
    // A drive with a letter name ("E:") shows it; the others (virtual
    // recorders among them) show their bus name.
    f.letter = (display[0] && display[1] == ':') ? std::string(display, 2) : busName;
    return f;
}

std::vector<ListedDrive> scanDrives() {
    std::vector<ListedDrive> out;
    int32_t count = 0;
    std::vector<char> names(KO_DRIVE_NAME_LIST_SIZE, '\0');
    const int32_t r = KoScanDrives(&count, names.data());
    if (r != 0 && r != 1) return out;
    names.back() = '\0';
    // Names lie back to back, each ended by a NUL, and an empty name ends the list; the NUL forced
    // into the last byte bounds the walk.
    for (std::size_t at = 0; at < names.size() && names[at] && out.size() < kMaxDrives;) {
        const std::string name(&names[at]);
        // Advances before the handle is asked for, so a drive that gives none is skipped rather
        // than tried forever.
        at += name.size() + 1;
        ListedDrive d;
        d.busName = name;
        if (KoGetDriveHandle(name.c_str(), &d.handle) != 0) continue;
        d.facts = describeDrive(d.handle, name);
        out.push_back(std::move(d));
    }
    return out;
}

void releaseDrives(std::vector<ListedDrive>& drives) {
    for (const ListedDrive& d : drives) KoReleaseDriveHandle(d.handle);
    drives.clear();
}

bool isoPathExists(const SectorReader& read, const std::vector<std::string>& components) {
    std::array<uint8_t, 2048> s{};
    // ISO 9660 puts the primary volume descriptor in sector 16, marked by type 1 and CD001; the
    // root directory's record is embedded at byte 156.
    if (!read(16, s) || s[0] != 1 || std::memcmp(&s[1], "CD001", 5) != 0) return false;
    uint32_t extent = le32(&s[156 + 2]), size = le32(&s[156 + 10]);
    for (std::size_t c = 0; c < components.size(); ++c) {
        std::string want = components[c];
        std::transform(want.begin(), want.end(), want.begin(), [](unsigned char ch) { return char(std::toupper(ch)); });
        // Rounds up to whole sectors, 2049 bytes making 2. Of a larger directory only the first 64
        // sectors are searched.
        const uint32_t sectors = std::min((size + 2047) / 2048, kMaxDirectorySectors);
        bool found = false;
        for (uint32_t i = 0; i < sectors && !found; ++i) {
            if (!read(extent + i, s)) return false;
            for (std::size_t at = 0; at + 33 < s.size();) {
                const std::size_t len = s[at];
                if (len == 0) break;  // the rest of this sector is padding
                // The shortest record is 33 fixed bytes and one of name. One that leaves the
                // sector, or whose name leaves the record, ends the search of this sector.
                if (len < 34 || at + len > s.size() || 33 + std::size_t(s[at + 32]) > len) break;
                const bool dir = (s[at + 25] & 0x02) != 0;
                const std::size_t nameLen = s[at + 32];
                // One-byte names 0 and 1 are the directory itself and its parent.
                if (nameLen > 1 || s[at + 33] > 1) {
                    // Components before the last must be directories and the last a file. The
                    // match's extent and size then become the directory searched for the next
                    // component.
                    if (isoName(&s[at + 33], nameLen) == want && dir == (c + 1 < components.size())) {
                        extent = le32(&s[at + 2]);
                        size = le32(&s[at + 10]);
                        found = true;
                        break;
                    }
                }
                at += len;
            }
        }
        if (!found) return false;
    }
    return true;
}

std::string cdTextTitle(const char* text, std::size_t size) {
    const std::size_t len = strnlen(text, size);
    if (len <= 3) return {};
    const std::string block(text + 3, len - 3);
    return block.substr(0, block.find('\x1e'));
}

PollResult pollResultOf(int32_t tur, int mediaEvent) {
    // With the drive ready, media events 2 to 4 mean a changed disc, and other codes, 0 included,
    // leave it the same.
    if (tur == 0) return mediaEvent >= 2 && mediaEvent <= 4 ? PollResult::Changed : PollResult::Same;
    if (tur < 0) {
        const int32_t key = sense(tur, 24), asc = sense(tur, 16);
        if (key == 6 && asc == 0x28) return PollResult::Changed;
        if (key == 6) return PollResult::Changed;  // a reset or other attention: read the disc again
        if (key == 2 && asc == 0x3A) return PollResult::NoDisc;
    }
    return PollResult::NotReady;
}

// One drive's worker thread. The mutex guards the job, the flags and the two answers; running
// stays true from queueing a job until it has finished, which keeps a poll and a read from being
// out together.
struct KokitDrivePort::Lane {
    std::mutex m;
    std::condition_variable cv;
    std::function<void()> job;
    bool running = false, stop = false;
    std::optional<PollResult> polled;
    std::optional<DiscFacts> read;
    std::thread thread;
    Lane() {
        thread = std::thread([this] {
            std::unique_lock lock(m);
            for (;;) {
                cv.wait(lock, [this] { return stop || job; });
                if (stop) return;
                std::function<void()> work = std::move(job);
                // A moved-from function may still test true, which would run the job again.
                job = nullptr;
                // The job takes the same mutex to store its answer, so running it under the lock
                // would deadlock.
                lock.unlock();
                work();
                lock.lock();
                running = false;
                cv.notify_all();
            }
        });
    }
    ~Lane() {
        {
            std::lock_guard lock(m);
            // A job still queued is dropped, while one already started is waited for by join().
            stop = true;
        }
        cv.notify_all();
        thread.join();
    }
};

KokitDrivePort::KokitDrivePort(std::vector<ListedDrive> drives, int answerWaitMs)
    : drives_(std::move(drives)), waitMs_(answerWaitMs) {
    for (std::size_t i = 0; i < drives_.size(); ++i) lanes_.push_back(std::make_unique<Lane>());
}

// lanes_ is declared after drives_ and so destroyed first: the threads are joined while the list
// they read still exists. Defined here, where Lane is complete.
KokitDrivePort::~KokitDrivePort() = default;

PollResult KokitDrivePort::poll(std::size_t index) {
    if (index >= lanes_.size()) return PollResult::NotReady;
    Lane& lane = *lanes_[index];
    std::unique_lock lock(lane.m);
    // An answer left from an earlier call is taken without sending a new command. A read still out
    // also holds back a new poll.
    if (!lane.polled && !lane.running) {
        lane.running = true;
        lane.job = [this, index, &lane] {
            const PollResult r = pollNow(index);
            std::lock_guard done(lane.m);
            // Stored without a notification; the worker sends one once the job returns.
            lane.polled = r;
        };
        lane.cv.notify_all();
    }
    lane.cv.wait_for(lock, std::chrono::milliseconds(waitMs_), [&lane] { return lane.polled.has_value(); });
    if (!lane.polled) return PollResult::Same;  // still out: nothing new to say yet
    const PollResult r = *lane.polled;
    lane.polled.reset();
    return r;
}

DiscFacts KokitDrivePort::read(std::size_t index, int level) {
    DiscFacts pending;
    pending.state = DiscState::Pending;
    if (index >= lanes_.size()) return {};
    Lane& lane = *lanes_[index];
    std::unique_lock lock(lane.m);
    if (!lane.read && !lane.running) {
        lane.running = true;
        lane.job = [this, index, level, &lane] {
            // level counts only for the call that starts the job; an answer collected later has
            // the level it was started with.
            DiscFacts f = readNow(index, level);
            std::lock_guard done(lane.m);
            lane.read = std::move(f);
        };
        lane.cv.notify_all();
    }
    lane.cv.wait_for(lock, std::chrono::milliseconds(waitMs_), [&lane] { return lane.read.has_value(); });
    if (!lane.read) return pending;
    DiscFacts f = std::move(*lane.read);
    lane.read.reset();
    return f;
}

PollResult KokitDrivePort::pollNow(std::size_t index) {
    if (index >= drives_.size()) return PollResult::NotReady;
    const char* name = drives_[index].busName.c_str();
    const uint8_t tur[6] = {0x00, 0, 0, 0, 0, 0};
    const int32_t r = KoCommand(name, tur, 6, KO_DIR_NONE, nullptr, 0, 5);
    int event = 0;
    if (r == 0) {
        // Polled, media class: a swap between two polls shows as an event
        // even when the unit attention went to someone else.
        const uint8_t gesn[10] = {0x4A, 0x01, 0, 0, 0x10, 0, 0, 0, 8, 0};
        uint8_t reply[8] = {};
        if (KoCommand(name, gesn, 10, KO_DIR_IN, reply, sizeof reply, 5) == 0 && (reply[2] & 0x07) == 4) event = reply[4] & 0x0F;
    }
    return pollResultOf(r, event);
}

DiscFacts KokitDrivePort::readNow(std::size_t index, int level) {
    DiscFacts f;
    if (index >= drives_.size()) return f;
    const int32_t h = drives_[index].handle;
    int32_t type = level >= kRefreshFull ? -2 : 0, blank = 0, writable = 0, freeSectors = 0;
    char typeName[KO_DISC_TYPE_NAME_SIZE] = {};
    int32_t r = KoGetDiscBasicInfo(h, &type, &blank, &writable, &freeSectors, typeName);
    // A unit attention (a new disc, a reset) is reported once; the disc
    // behind it is read at once rather than a tick later.
    for (int retry = 0; retry < 2 && r < 0 && sense(r, 24) == 6; ++retry) {
        type = -2;
        r = KoGetDiscBasicInfo(h, &type, &blank, &writable, &freeSectors, typeName);
    }
    if (r != 0) {
        if (r == 29) f.state = DiscState::Busy;
        else if (r < 0 && sense(r, 24) == 2 && sense(r, 16) == 0x3A) f.state = DiscState::NoDisc;
        else f.state = DiscState::NotReady;
        return f;
    }
    f.state = DiscState::Ready;
    f.discType = type;
    typeName[sizeof typeName - 1] = '\0';
    f.typeName = typeName;
    f.blank = blank == 1;
    f.writable = writable == 1;
    f.freeSectors = freeSectors;
    int32_t sessions = 0, tracks = 0;
    std::vector<char> cdText(KO_CDTEXT_TEXT_SIZE, '\0');
    int32_t noSpeeds[KO_SPEED_LIST_SIZE] = {-1}, noSpeeds2[KO_SPEED_LIST_SIZE] = {-1};
    // A failure here still returns Ready with the basic facts already filled in.
    if (KoGetDiscAdvancedInfo(h, &sessions, &tracks, nullptr, nullptr, noSpeeds, noSpeeds2, nullptr, nullptr, nullptr,
                              cdText.data(), nullptr, nullptr, nullptr) != 0)
        return f;
    f.sessions = sessions;
    f.cdTextTitle = cdTextTitle(cdText.data(), cdText.size());
    // Every track starts in session 1, and the count is held to 0..99. A session at index 1 with
    // first 3 and count 2 sets entries 3 and 4 to session 2.
    std::vector<int32_t> sessionOf(std::size_t(std::clamp(tracks, 0, 99)), 1);
    // Sessions give their first track as an index from 0.
    for (int32_t s = 0; s < sessions && s < 99; ++s) {
        int32_t first = 0, count = 0;
        uint32_t flags = 0;
        if (KoGetDiscSessionInfo(h, s, &first, &count, &flags) != 0) continue;
        for (int32_t t = std::max(first, 0); t < first + count && std::size_t(t) < sessionOf.size(); ++t) sessionOf[std::size_t(t)] = s + 1;
    }
    for (std::size_t t = 0; t < sessionOf.size(); ++t) {
        int32_t start = 0, length = 0;
        uint32_t flags = 0;
        // A track that cannot be read is left out, so positions in f.tracks need not match track
        // numbers.
        if (KoGetDiscTrackInfo(h, int32_t(t), &start, &length, nullptr, nullptr, nullptr, &flags) != 0) continue;
        f.tracks.push_back({flags, sessionOf[t], length});
    }
    const bool dvd = (uint32_t(type) & 0x1FC0) != 0;
    const bool hasData = std::any_of(f.tracks.begin(), f.tracks.end(), [](const TrackFacts& t) { return !(t.flags & KO_TRK_AUDIO); });
    // Needs a track that is not audio, and for a type matching the mask above also no more than
    // one session.
    if (hasData && (dvd ? sessions <= 1 : true)) {
        const std::string bus = drives_[index].busName;
        const SectorReader reader = [&bus](uint32_t lba, std::span<uint8_t, 2048> sector) {
            // READ(10) for one block, with the address high byte first: sector 16 is sent as 0, 0,
            // 0, 16.
            const uint8_t cdb[10] = {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0, 0, 1, 0};
            return KoCommand(bus.c_str(), cdb, 10, KO_DIR_IN, sector.data(), 2048, 10) == 0;
        };
        if (dvd) f.hasVideoTs = isoPathExists(reader, {"VIDEO_TS", "VIDEO_TS.IFO"});
        else f.hasVcd = isoPathExists(reader, {"VCD", "INFO.VCD"});
    }
    return f;
}

}  // namespace miru::core
