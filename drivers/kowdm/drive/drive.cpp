#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "drive_impl.h"
#include "json_limits.h"
#include "miru/platform/files.h"

namespace kowdm {

namespace fs = std::filesystem;

// Operation code to handler. The flags say how the generic checks treat a
// command before its handler runs.
const Drive::Row Drive::kTable[] = {
    {0x00, kNeedsMedium, &Drive::cmdTestUnitReady, "TEST UNIT READY"},
    {0x03, kNoAttention | kDuringOp, &Drive::cmdRequestSense, "REQUEST SENSE"},
    {0x04, kNeedsMedium | kWriter, &Drive::cmdFormatUnit, "FORMAT UNIT"},
    {0x12, kNoAttention | kDuringOp, &Drive::cmdInquiry, "INQUIRY"},
    {0x15, kDuringOp, &Drive::cmdModeSelect6, "MODE SELECT(6)"},
    {0x1A, kDuringOp, &Drive::cmdModeSense6, "MODE SENSE(6)"},
    {0x1B, kDuringOp, &Drive::cmdStartStop, "START STOP UNIT"},
    {0x1E, kDuringOp, &Drive::cmdPreventAllow, "PREVENT ALLOW MEDIUM REMOVAL"},
    {0x23, kNeedsMedium, &Drive::cmdReadFormatCapacities, "READ FORMAT CAPACITIES"},
    {0x25, kNeedsMedium, &Drive::cmdReadCapacity, "READ CAPACITY"},
    {0x28, kNeedsMedium | kAddressed, &Drive::cmdRead10, "READ(10)"},
    {0x2A, kNeedsMedium | kWriter | kAddressed, &Drive::cmdWrite10, "WRITE(10)"},
    {0x35, kNeedsMedium | kWriter, &Drive::cmdSyncCache, "SYNCHRONIZE CACHE"},
    {0x42, kNeedsMedium, &Drive::cmdReadSubChannel, "READ SUB-CHANNEL"},
    {0x43, kNeedsMedium, &Drive::cmdReadToc, "READ TOC/PMA/ATIP"},
    {0x45, kNeedsMedium | kAddressed, &Drive::cmdPlayAudio10, "PLAY AUDIO(10)"},
    {0x46, kNoAttention | kDuringOp, &Drive::cmdGetConfiguration, "GET CONFIGURATION"},
    {0x47, kNeedsMedium, &Drive::cmdPlayAudioMsf, "PLAY AUDIO MSF"},
    {0x4A, kNoAttention | kDuringOp, &Drive::cmdEventStatus, "GET EVENT STATUS NOTIFICATION"},
    {0x4B, kNeedsMedium, &Drive::cmdPauseResume, "PAUSE/RESUME"},
    {0x4E, kNeedsMedium, &Drive::cmdStopPlay, "STOP PLAY/SCAN"},
    {0x51, kNeedsMedium, &Drive::cmdReadDiscInformation, "READ DISC INFORMATION"},
    {0x52, kNeedsMedium, &Drive::cmdReadTrackInformation, "READ TRACK INFORMATION"},
    {0x53, kNeedsMedium | kWriter, &Drive::cmdReserveTrack, "RESERVE TRACK"},
    {0x54, kNeedsMedium | kWriter, &Drive::cmdSendOpc, "SEND OPC INFORMATION"},
    {0x55, kDuringOp, &Drive::cmdModeSelect10, "MODE SELECT(10)"},
    {0x5A, kDuringOp, &Drive::cmdModeSense10, "MODE SENSE(10)"},
    {0x5B, kNeedsMedium | kWriter, &Drive::cmdCloseTrackSession, "CLOSE TRACK/SESSION"},
    {0x5C, kDuringOp | kWriter, &Drive::cmdReadBufferCapacity, "READ BUFFER CAPACITY"},
    {0x5D, kNeedsMedium | kWriter, &Drive::cmdSendCueSheet, "SEND CUE SHEET"},
    {0xA1, kNeedsMedium | kWriter, &Drive::cmdBlank, "BLANK"},
    {0xA8, kNeedsMedium | kAddressed, &Drive::cmdRead12, "READ(12)"},
    {0xAA, kNeedsMedium | kWriter | kAddressed, &Drive::cmdWrite12, "WRITE(12)"},
    {0xAC, kNeedsMedium, &Drive::cmdGetPerformance, "GET PERFORMANCE"},
    {0xAD, kNeedsMedium, &Drive::cmdReadDvdStructure, "READ DVD STRUCTURE"},
    {0xB6, kNeedsMedium, &Drive::cmdSetStreaming, "SET STREAMING"},
    {0xBB, 0, &Drive::cmdSetCdSpeed, "SET CD SPEED"},
    {0xBE, kNeedsMedium | kAddressed, &Drive::cmdReadCd, "READ CD"},
    {0xBF, kNeedsMedium | kWriter, &Drive::cmdSendDvdStructure, "SEND DVD STRUCTURE"},
};

// Callers get the interface and never see Drive itself. The constructor throws on an unknown
// personality or when it cannot make a temporary folder, and that exception passes straight
// through.
std::unique_ptr<VirtualDrive> VirtualDrive::create(const nlohmann::json& config, const std::string& stateDir,
                                                   int index) {
    return std::make_unique<Drive>(config, stateDir, index);
}

namespace {

// A missing key, a config that is not an object and a value of the wrong type all give the
// default, so a mistyped setting is ignored silently instead of stopping the drive.
template <typename T>
T cfg(const nlohmann::json& c, const char* key, T def) {
    if (!c.is_object() || !c.contains(key)) return def;
    try {
        return c[key].get<T>();
    } catch (const nlohmann::json::exception&) {
        return def;
    }
}

}  // namespace

Drive::Drive(const nlohmann::json& config, const std::string& stateDir, int index)
    : stateDir_(stateDir), index_(index) {
    const std::string persName = cfg<std::string>(config, "personality", "dvd-burner");
    pers_ = findPersonality(persName);
    if (!pers_) {
        std::string names;
        for (const auto& n : personalityNames()) names += (names.empty() ? "" : ", ") + n;
        throw std::invalid_argument("unknown personality \"" + persName + "\" (one of " + names + ")");
    }
    vendor_ = cfg<std::string>(config, "vendor", pers_->vendor).substr(0, 8);
    product_ = cfg<std::string>(config, "product", pers_->product).substr(0, 16);
    revision_ = cfg<std::string>(config, "revision", pers_->revision).substr(0, 4);
    char serial[32];
    std::snprintf(serial, sizeof serial, "VR%08d", index);
    serial_ = cfg<std::string>(config, "serial", serial).substr(0, 24);
    bufferBytes_ = cfg<uint32_t>(config, "bufferKB", pers_->bufferKB) * 1024u;
    if (bufferBytes_ == 0) bufferBytes_ = 1024 * 1024;
    loadMs_ = cfg<uint32_t>(config, "loadMs", 300);
    blankMs_ = cfg<uint32_t>(config, "blankMs", 1500);
    formatMs_ = cfg<uint32_t>(config, "formatMs", 1500);
    closeMs_ = cfg<uint32_t>(config, "closeMs", 500);
    emulateSpeed_ = cfg<bool>(config, "emulateSpeed", false);
    ignoresAudioPause_ = cfg<bool>(config, "ignoresAudioPause", false);
    // Every command and its outcome on stderr, for finding out what a host sent.
    trace_ = cfg<bool>(config, "trace", false) || std::getenv("KOWDM_DRIVE_TRACE") != nullptr;
    if (cfg<bool>(config, "powerOnAttention", true)) attention_ = 0x29;
    scratch_.resize(64 * 2448);
    initModePages();
    readSpeed_ = pers_->maxCdReadKBs;
    writeSpeed_ = pers_->maxCdWriteKBs;
    bufferT_ = Clock::now();

    // Without a state folder the media live in a private temporary one for the
    // drive's lifetime; with one they persist: the description beside the sectors.
    if (stateDir_.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kowdm-vr-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) throw std::runtime_error("cannot make a folder for the drive's media");
        stateDir_ = buf.data();
        ephemeral_ = true;
    } else {
        std::error_code ec;
        fs::create_directories(stateDir_, ec);
        recoverStateFolder();
        std::string text, error;
        nlohmann::json j;
        // A damaged or missing state file leaves the drive empty rather than failing its start.
        if (fs::exists(stateDir_ + "/medium.json", ec) &&
            readRegularFile(stateDir_ + "/medium.json", wire::kMaxDescriptionBytes, text, error) &&
            parseJsonText(text, j, error)) {
            auto m = Medium::fromJson(j, error);
            if (m && m->openBacking(stateDir_ + "/medium.bin", false, error)) {
                medium_ = std::move(m);
                trayOpen_ = j.value("trayOpen", false);
            }
        }
    }
    if (medium_) readyAt_ = Clock::now() + std::chrono::milliseconds(loadMs_);
}

// Only the temporary folder is deleted, after the medium that used it is gone. A persistent folder
// is left as it stands, and nothing is saved here.
Drive::~Drive() {
    if (ephemeral_) {
        medium_.reset();
        std::error_code ec;
        fs::remove_all(stateDir_, ec);
    }
}

// Settles what an interrupted insert left. With medium.json.new alone, the insert is completed by
// the rename. With both .new files, or medium.bin.new alone, the sectors were never moved into
// place, so the leftovers are deleted and the previous medium stays. The rename must precede the
// sweep, which would otherwise delete the description it needs.
void Drive::recoverStateFolder() {
    const std::string binNew = stateDir_ + "/medium.bin.new", jsonNew = stateDir_ + "/medium.json.new";
    std::error_code ec;
    // An insert writes medium.bin.new, then medium.json.new, then renames the sectors and
    // last the description. The description waiting alone means the sectors are in place.
    if (fs::exists(jsonNew, ec) && !fs::exists(binNew, ec)) fs::rename(jsonNew, stateDir_ + "/medium.json", ec);
    for (const auto& entry : fs::directory_iterator(stateDir_, ec)) {
        const std::string name = entry.path().filename().string();
        const bool stale = name == "medium.bin.new" || name == "medium.json.new" || name == "medium.json.tmp" ||
                           name.rfind("medium.json.~miru", 0) == 0 || name.rfind("medium.json.new.~miru", 0) == 0;
        if (stale) fs::remove(entry.path(), ec);
    }
    removeStaleExports(stateDir_);
}

// Expects mu_ to be held. Returns true without writing for a temporary folder, since nothing there
// is meant to survive.
bool Drive::persist() {
    if (ephemeral_) return true;
    std::string path = stateDir_ + "/medium.json";
    if (!medium_) {
        std::error_code ec;
        // The description goes before the sectors, so an interruption between the two cannot leave
        // a description whose sector file is gone. The tray state is not kept for an empty drive,
        // which therefore starts with its tray closed.
        fs::remove(path, ec);
        fs::remove(stateDir_ + "/medium.bin", ec);
        return true;
    }
    std::string text;
    try {
        nlohmann::json j = medium_->toJson();
        j["trayOpen"] = trayOpen_;
        if (!jsonToText(j, 1, text)) return false;
    } catch (const std::exception&) {
        return false;
    }
    // Written beside it and renamed, 0600 like the sectors: the old state or the new,
    // never a blank file.
    return miru::platform::writeFileAtomic(path, text, 0600);
}

// The locking entry point for outside callers. Code that already holds mu_, such as control, calls
// persist directly, because locking again here would deadlock. The result of persist is not passed
// on.
void Drive::save() {
    std::lock_guard<std::mutex> lock(mu_);
    persist();
}

// Builds fixed-format sense data (0x70) with CHECK CONDITION status. The 10 in byte 7 counts the
// bytes that follow it, 18 in total. Any data length set earlier is reset, so a failed command
// returns no data.
void Drive::fail(Cmd& c, uint8_t key, uint8_t asc, uint8_t ascq) {
    c.r.status = 2;
    std::memset(c.r.sense, 0, sizeof c.r.sense);
    c.r.sense[0] = 0x70;
    c.r.sense[2] = key;
    c.r.sense[7] = 10;
    c.r.sense[12] = asc;
    c.r.sense[13] = ascq;
    c.r.dataInLength = 0;
}

// fail clears the whole sense buffer, so the progress bytes have to be added after it. The value
// is a fraction of 65536, high byte first: 32767 becomes 7F FF.
void Drive::failProgress(Cmd& c, uint8_t key, uint8_t asc, uint8_t ascq, uint16_t progress) {
    fail(c, key, asc, ascq);
    c.r.sense[15] = 0x80;  // sense key specific valid: progress indication
    c.r.sense[16] = static_cast<uint8_t>(progress >> 8);
    c.r.sense[17] = static_cast<uint8_t>(progress);
}

// Sends the smallest of the reply, the allocation length from the command and the host's buffer. A
// 36-byte reply with an allocation of 8 sends 8 bytes, and being cut short is not an error.
// Direction 1 is the transfer towards the host; with another direction nothing is copied.
void Drive::reply(Cmd& c, std::span<const uint8_t> bytes, uint32_t allocation) {
    size_t n = std::min<size_t>({bytes.size(), allocation, c.data.size()});
    if (c.direction != 1) n = 0;
    if (n) std::memcpy(c.data.data(), bytes.data(), n);
    c.r.dataInLength = static_cast<uint32_t>(n);
}

// The personality holds readable and writable profiles as two separate bit sets, so a drive may
// read a type it cannot write. An empty write set also makes execute refuse the kWriter commands.
bool Drive::canRead(Profile p) const { return (pers_->reads & profileBit(static_cast<uint16_t>(p))) != 0; }
bool Drive::canWrite(Profile p) const { return (pers_->writes & profileBit(static_cast<uint16_t>(p))) != 0; }

// The order decides which sense the host sees. An open tray is reported even with a disc lying in
// it, and an unsuitable disc is reported as incompatible once its load time is over; until then it
// is just becoming ready. On false the sense is already set, so the caller simply returns.
bool Drive::mediumReady(Cmd& c) {
    if (trayOpen_) {
        fail(c, 2, 0x3A, 0x02);  // medium not present, tray open
        return false;
    }
    if (!medium_) {
        fail(c, 2, 0x3A, 0x01);  // medium not present, tray closed
        return false;
    }
    if (Clock::now() < readyAt_) {
        fail(c, 2, 0x04, 0x01);  // becoming ready
        return false;
    }
    if (!canRead(medium_->profile())) {
        fail(c, 5, 0x30, 0x00);  // incompatible medium installed
        return false;
    }
    return true;
}

// With ms at 0 the operation is complete before this returns and the drive is never busy.
// Otherwise finish waits for finishLongOpIfDue. It runs with mu_ held, so it must not call a
// public method that locks.
void Drive::startLongOp(uint32_t ms, std::function<void()> finish) {
    op_.active = ms > 0;
    op_.start = Clock::now();
    op_.ms = ms;
    op_.finish = std::move(finish);
    if (!op_.active && op_.finish) {
        auto f = std::move(op_.finish);
        op_.finish = nullptr;
        f();
    }
}

// Called at the start of execute and control, so a completion runs on the first such call after
// its deadline, however late that is. The background format has its own deadline and does not set
// op_.active, so it does not make commands fail as busy; both kinds can complete in one call.
void Drive::finishLongOpIfDue() {
    if (bgFormatDone_ && Clock::now() >= bgFormatUntil_) {
        auto f = std::move(bgFormatDone_);
        bgFormatDone_ = nullptr;
        f();
    }
    if (!op_.active) return;
    if (Clock::now() - op_.start < std::chrono::milliseconds(op_.ms)) return;
    op_.active = false;
    if (op_.finish) {
        // The callback is moved out and its slot cleared before it runs, so it can start another
        // long operation without having that one wiped afterwards.
        auto f = std::move(op_.finish);
        op_.finish = nullptr;
        f();
    }
}

uint16_t Drive::longOpProgress() const {
    if (!op_.active || op_.ms == 0) return 0;
    auto el = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - op_.start).count();
    double f = std::min(1.0, static_cast<double>(el) / op_.ms);
    return static_cast<uint16_t>(f * 65535.0);
}

void Drive::mediumChanged() {
    attention_ = attention_ == 0x29 ? 0x29 : 0x28;
    readyAt_ = Clock::now() + std::chrono::milliseconds(loadMs_);
    playing_ = paused_ = playDone_ = false;
    saoActive_ = false;
    cue_.clear();
    bufferFill_ = 0;
    recording_ = underrun_ = streaming_ = false;
    blockLength_ = 2048;
    bgFormatDone_ = nullptr;
}

// Closing a closed tray does nothing, so the host gets no false medium change. An empty tray
// closes without an event or attention, but the state is still saved.
void Drive::closeTray() {
    if (!trayOpen_) return;
    trayOpen_ = false;
    if (medium_) {
        mediaEvent_ = 2;
        mediumChanged();
    }
    persist();
}

// The address is signed, as CD addresses before the program area are negative: FF FF FF 6A reads
// as -150. For commands without an address the result is -1, and applyFaults takes any negative
// value as not matching a fault's range.
int64_t Drive::cmdLba(const Cmd& c) const {
    switch (c.op) {
    case 0x28: case 0x2A: case 0xA8: case 0xAA: case 0xBE: case 0x45:
        return static_cast<int32_t>(c.be32(2));
    default:
        return -1;
    }
}

// Goes through the faults in the order they were added. The first one that decides the outcome
// ends the search with handled set, and the command's handler does not run. A slow fault just
// delays, so later faults and then the normal checks still apply.
void Drive::applyFaults(Cmd& c, bool& handled) {
    handled = false;
    int64_t lba = cmdLba(c);
    int64_t count = 1;
    if (c.op == 0x28 || c.op == 0x2A) count = c.be16(7);
    if (c.op == 0xA8 || c.op == 0xAA) count = c.be32(6);
    if (c.op == 0xBE) count = c.be24(6);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        Fault& f = *it;
        if (f.opcode >= 0 && f.opcode != c.op) continue;
        if (f.kind == Fault::Kind::Unreadable && !(c.op == 0x28 || c.op == 0xA8 || c.op == 0xBE)) continue;
        if (f.first >= 0) {
            if (lba < 0) continue;
            // Skips a fault whose range does not overlap the transfer. A read of 8 sectors at 96
            // covers 96 to 103 and so hits a fault at 100; one at 104 misses it. A length of 0 is
            // tested as one sector.
            if (lba + std::max<int64_t>(count, 1) - 1 < f.first || lba > f.last) continue;
        }
        if (f.remaining == 0) continue;
        // Only a match uses up a count. A fault that reaches 0 stays in the list but no longer
        // fires, and -1 is never reduced.
        if (f.remaining > 0) --f.remaining;
        switch (f.kind) {
        case Fault::Kind::Sense:
        case Fault::Kind::Unreadable:
            fail(c, f.key, f.asc, f.ascq);
            handled = true;
            break;
        case Fault::Kind::Never:
            c.r.neverComplete = true;
            handled = true;
            break;
        case Fault::Kind::NoSense:
            c.r.status = 2;
            std::memset(c.r.sense, 0, sizeof c.r.sense);
            handled = true;
            break;
        case Fault::Kind::Slow:
            // The sleep happens with mu_ held, so control, describe and save wait as well.
            std::this_thread::sleep_for(std::chrono::milliseconds(f.delayMs));
            break;
        }
        if (handled) return;
    }
}

CommandResult Drive::execute(std::span<const uint8_t> cdb, int direction, std::span<uint8_t> data,
                             uint32_t /*timeoutMs*/) {
    std::lock_guard<std::mutex> lock(mu_);
    // 0xFF stands in for the operation code of an empty command block, which is refused just
    // below. Cmd refers to the caller's buffers and must not be kept after the call.
    Cmd c{cdb, direction, data, {}, cdb.empty() ? uint8_t{0xFF} : cdb[0]};
    if (cdb.empty()) {
        fail(c, 5, 0x20, 0x00);
        return c.r;
    }
    // Comes before the checks, so an operation whose time is up does not make this command fail as
    // busy.
    finishLongOpIfDue();
    const Row* row = nullptr;
    for (const auto& r : kTable)
        if (r.opcode == c.op) row = &r;
    bool supported = row != nullptr;
    // A command the personality lacks is answered like an unknown one, with 5/20/00, even though
    // it has a row: WRITE(10) on a drive without writable profiles, for example.
    if (row && (row->flags & kWriter) && pers_->writes == 0) supported = false;
    if (row && c.op == 0x46 && !pers_->getConfiguration) supported = false;
    if (row && c.op == 0xBE && !pers_->readCd) supported = false;
    if (!supported) {
        fail(c, 5, 0x20, 0x00);
    } else {
        bool handled = false;
        // Faults come before the attention check, so a command answered by a fault leaves a
        // pending unit attention for the next one.
        applyFaults(c, handled);
        if (!handled) {
            // Reporting the attention clears it and the command is not carried out; the host has
            // to send it again. INQUIRY and REQUEST SENSE are among those that run past it and
            // leave it pending.
            if (attention_ && !(row->flags & kNoAttention)) {
                fail(c, 6, attention_, 0x00);
                attention_ = 0;
            } else if (op_.active && !(row->flags & kDuringOp)) {
                failProgress(c, 2, 0x04, 0x07, longOpProgress());
            } else if ((row->flags & kNeedsMedium) && !mediumReady(c)) {
                // sense set by mediumReady
            } else {
                (this->*row->fn)(c);
            }
        }
    }
    // Handlers may set a length regardless of direction; this keeps the result from claiming data
    // on a transfer that is not towards the host.
    if (c.direction != 1) c.r.dataInLength = 0;
    if (trace_) {
        // A TEST UNIT READY that meets the power-on attention on drive 0 prints "kowdm drive 0: 00
        // 00 00 00 00 00 -> 2 06/29/00": status, then sense key, ASC and ASCQ.
        std::fprintf(stderr, "kowdm drive %d: %02X", index_, c.op);
        for (size_t i = 1; i < cdb.size(); ++i) std::fprintf(stderr, " %02X", cdb[i]);
        std::fprintf(stderr, " -> %u %02X/%02X/%02X\n", c.r.status, c.r.sense[2] & 0x0F, c.r.sense[12], c.r.sense[13]);
    }
    return c.r;
}

// Does not complete due operations, unlike execute and control. An empty drive gives a JSON null
// for the medium, so the key is present either way.
nlohmann::json Drive::describe() const {
    std::lock_guard<std::mutex> lock(mu_);
    nlohmann::json j;
    addIdentity(j);
    j["medium"] = medium_ ? nlohmann::json(medium_->kind().name) : nlohmann::json(nullptr);
    return j;
}

void Drive::addIdentity(nlohmann::json& j) const {
    j["vendor"] = vendor_;
    j["product"] = product_;
    j["revision"] = revision_;
    j["personality"] = pers_->name;
    j["tray"] = trayOpen_ ? "open" : "closed";
    j["locked"] = locked_;
}

namespace {

nlohmann::json bad(const std::string& why) { return {{"ok", false}, {"error", why}}; }

// Takes a JSON integer or a string, where base 0 lets the prefix choose: 40 and "0x28" both give
// 0x28. What it throws is turned into an error reply by control.
uint8_t num(const nlohmann::json& v) {
    int64_t x;
    if (v.is_number_integer()) x = v.get<int64_t>();
    else if (v.is_string()) x = std::stoll(v.get<std::string>(), nullptr, 0);
    else throw std::invalid_argument("not a number");
    if (x < 0 || x > 255) throw std::invalid_argument("a byte is 0 to 255");
    return static_cast<uint8_t>(x);
}

int64_t whole(const nlohmann::json& v, int64_t lo, int64_t hi) {
    if (!v.is_number_integer()) throw std::invalid_argument("not a whole number");
    // A JSON number above INT64_MAX would turn negative in a plain cast: 18446744073709551615
    // would become -1, which a fault's count accepts as "for ever". Clamping first makes it fail
    // the upper limit.
    int64_t x = v.is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX))
                                       : v.get<int64_t>();
    if (x < lo || x > hi) throw std::invalid_argument("a number is out of range");
    return x;
}

}  // namespace

// Every reply has "ok", with "error" beside it on failure. Exceptions from the operations, such as
// a field of the wrong JSON type, become a "malformed request" reply and do not reach the caller.
nlohmann::json Drive::control(const nlohmann::json& request) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!request.is_object() || !request.contains("op") || !request["op"].is_string())
        return bad("the request has no \"op\"");
    const std::string op = request["op"].get<std::string>();
    finishLongOpIfDue();
    try {
        if (op == "insert") {
            std::string source;
            // When several of these keys hold strings the last one wins, so "path" overrides
            // "source" and "source" overrides "medium".
            for (const char* key : {"medium", "source", "path"})
                if (request.contains(key) && request[key].is_string()) source = request[key].get<std::string>();
            if (source.empty()) return bad("insert needs \"medium\": blank:TYPE or a file");
            if (locked_) return bad("the tray is locked (medium removal prevented)");
            std::string error;
            if (!insertFromSource(source, request.value("type", std::string()), error)) return bad(error);
            // The tray must count as closed before persist, which stores it with the medium.
            trayOpen_ = false;
            mediaEvent_ = 2;
            mediumChanged();
            persist();
            return {{"ok", true}, {"medium", medium_->kind().name}};
        }
        if (op == "eject") {
            if (locked_) return bad("the tray is locked (medium removal prevented)");
            trayOpen_ = true;
            playing_ = false;
            // Has to precede the removal below, which would make medium_ null and lose the event.
            // Without "remove" the disc stays in the open tray, and a later close loads it again.
            if (medium_) mediaEvent_ = 3;
            if (request.value("remove", false)) medium_.reset();
            persist();
            return {{"ok", true}};
        }
        if (op == "close") {
            closeTray();
            return {{"ok", true}};
        }
        if (op == "export") {
            if (!request.contains("path") || !request["path"].is_string()) return bad("export needs \"path\"");
            if (!medium_) return bad("there is no medium in the drive");
            std::string error;
            if (!exportMedium(request["path"].get<std::string>(), request.value("format", std::string()), error))
                return bad(error);
            return {{"ok", true}};
        }
        if (op == "fault") {
            std::string action = request.value("action", std::string("set"));
            if (action == "clear") {
                faults_.clear();
                return {{"ok", true}};
            }
            if (action != "set") return bad("fault action must be set or clear");
            Fault f;
            std::string kind = request.value("kind", std::string("sense"));
            if (kind == "sense") f.kind = Fault::Kind::Sense;
            else if (kind == "never") f.kind = Fault::Kind::Never;
            else if (kind == "nosense") f.kind = Fault::Kind::NoSense;
            else if (kind == "slow") f.kind = Fault::Kind::Slow;
            else if (kind == "unreadable") f.kind = Fault::Kind::Unreadable;
            else return bad("fault kind must be sense, never, nosense, slow or unreadable");
            if (request.contains("opcode")) f.opcode = num(request["opcode"]);
            if (request.contains("lba")) {
                const auto& l = request["lba"];
                // [100, 199] covers both ends; a single number is a range of one sector. Without
                // "lba" both ends stay -1 and the address is not tested.
                if (l.is_array() && l.size() == 2) {
                    f.first = whole(l[0], 0, INT32_MAX);
                    f.last = whole(l[1], 0, INT32_MAX);
                } else {
                    f.first = f.last = whole(l, 0, INT32_MAX);
                }
                if (f.first < 0 || f.last < f.first) return bad("fault lba range is invalid");
            }
            if (request.contains("sense")) {
                const auto& s = request["sense"];
                if (!s.is_array() || s.size() != 3) return bad("fault sense is [key, asc, ascq]");
                f.key = num(s[0]);
                f.asc = num(s[1]);
                f.ascq = num(s[2]);
            } else if (f.kind == Fault::Kind::Unreadable) {
                f.key = 3;
                f.asc = 0x11;
                f.ascq = 0x00;
            }
            // The limit is ten minutes, which matters because a slow fault holds the drive's lock
            // while it waits. Without "delayMs" the delay is one second.
            f.delayMs = request.contains("delayMs") ? static_cast<int>(whole(request["delayMs"], 0, 600000)) : 1000;
            f.remaining = request.contains("count") ? static_cast<int>(whole(request["count"], -1, INT32_MAX)) : -1;
            // Without a range the fault would match reads at any address, so the request is
            // refused before the fault joins the list.
            if (f.kind == Fault::Kind::Unreadable && f.first < 0) return bad("an unreadable fault needs \"lba\"");
            faults_.push_back(f);
            return {{"ok", true}, {"faults", faults_.size()}};
        }
        if (op == "status") {
            nlohmann::json j = {{"ok", true}};
            addIdentity(j);
            j["busy"] = op_.active;
            // Counts the list as it stands, including faults whose count has run out; only a clear
            // removes them.
            j["faults"] = faults_.size();
            // The speeds selected and the sector rates speed emulation holds them to.
            j["writeSpeed"] = {{"kBs", writeSpeed_}, {"sectorsPerSecond", sectorsPerSecond(writeSpeed_)}};
            j["readSpeed"] = {{"kBs", readSpeed_}, {"sectorsPerSecond", sectorsPerSecond(readSpeed_)}};
            if (medium_) j["medium"] = medium_->toJson();
            else j["medium"] = nullptr;
            return j;
        }
    } catch (const std::exception& e) {
        return bad(std::string("malformed request: ") + e.what());
    }
    return bad("unknown op \"" + op + "\"");
}

}  // namespace kowdm
