/*
 * Loads the robotics plug-in, sends it commands through its single entry function and answers the
 * calls it makes back. Each command fills a zeroed record with its size and passes it with the
 * plug-in's context and the host's function table; the static host functions get the object back
 * from the self pointer and forward to the services. The order matters: set services and drives,
 * then start, which yields the context later commands pass on, and exit before the host is
 * destroyed. Results going to the plug-in from the engine are cut to 28 bits.
 */
#include "app/robotics/plugin_host.h"

#include <cstdio>
#include <cstring>

#include "kokit.h"
#include "miru/platform/folders.h"

namespace miru::robotics {

namespace {

// Engine results reach the plug-in in their low 28 bits.
int32_t low28(int32_t r) { return int32_t(uint32_t(r) & 0x0FFFFFFFu); }

template <std::size_t N>
std::string fieldText(char (&field)[N]) {
    field[N - 1] = '\0';  // a plug-in that filled the field has its last character cut, never over-read
    return std::string(field);
}

// Copies at most 4096 bytes of a text owned by the plug-in, so a missing end mark cannot make the
// read run on without limit. Null becomes an empty string.
std::string boundedText(const char* text) {
    if (!text) return {};
    return std::string(text, strnlen(text, 4096));
}

// Longer texts are cut to N - 1 bytes. Clearing the field first supplies the ending NUL and leaves
// no old bytes behind a shorter text.
template <std::size_t N>
void copyText(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

}  // namespace

int32_t KokitDriveRequests::eject(int32_t handle, int32_t mode) { return KoEject(handle, mode); }
int32_t KokitDriveRequests::readyStatus(int32_t handle) { return KoGetReadyStatus(handle); }
int32_t KokitDriveRequests::mediumStatus(int32_t handle, int32_t& present, int32_t& trayOpen) {
    return KoGetMediumStatus(handle, &present, &trayOpen);
}
int32_t KokitDriveRequests::resetDrive(int32_t handle) { return KoResetDrive(handle, 0); }
int32_t KokitDriveRequests::command(const TavoxCommand& c) {
    // Refuses a length greater than the command array before the engine is told to read that many
    // bytes from it.
    if (c.cdbLength > sizeof c.cdb) return 22;
    char address[48];
    std::snprintf(address, sizeof address, "@%d:%d:%d", int(c.bus), int(c.target), int(c.lun));
    return KoCommand(address, c.cdb, c.cdbLength, c.direction, c.buffer, c.length, c.timeoutSeconds);
}

std::string defaultPluginPath() {
    const std::string exe = platform::executablePath();
    const auto slash = exe.rfind('/');
    // Without a slash there is no folder to build on, and the empty result is one that load turns
    // down with an error.
    return slash == std::string::npos ? std::string() : exe.substr(0, slash + 1) + "Tavox.so";
}

TavoxDrive describeDrive(int32_t handle, const std::string& busName) {
    // Everything starts at zero, so a field the engine does not fill reads as 0 or empty. The
    // local buffers decouple the engine's text sizes from those of the record, and copyText cuts
    // to fit.
    TavoxDrive d{};
    d.size = sizeof d;
    copyText(d.busName, busName);
    char vendor[16] = {}, product[24] = {};
    KoDriveDescr(handle, &d.bus, &d.target, &d.lun, &d.busType, &d.mediaBits, &d.capabilities, nullptr, vendor, product,
                 nullptr, nullptr, nullptr, nullptr);
    copyText(d.vendor, vendor);
    copyText(d.product, product);
    d.handle = handle;
    return d;
}

std::unique_ptr<PluginHost> PluginHost::load(const std::string& path, std::string& error) {
    if (path.empty() || path[0] != '/') {
        error = "the robotics plug-in path is not absolute: " + path;
        return nullptr;
    }
    // RTLD_NOW makes unresolved functions fail here, where the error can be reported, and not in
    // the middle of a later command. RTLD_LOCAL keeps the plug-in's symbols from serving libraries
    // loaded afterwards.
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* e = ::dlerror();
        error = "the robotics plug-in cannot be loaded: " + std::string(e ? e : path.c_str());
        return nullptr;
    }
    auto entry = reinterpret_cast<TavoxEntryFunction>(::dlsym(lib, "TavoxEntry"));
    if (!entry) {
        ::dlclose(lib);
        error = "the robotics plug-in " + path + " has no entry point TavoxEntry";
        return nullptr;
    }
    // The constructor is private, so make_unique cannot be used. From here on the host owns the
    // library handle.
    return std::unique_ptr<PluginHost>(new PluginHost(lib, entry));
}

// The function table carries this object's address, and the table's own address goes out with
// every command, so the host must stay where it is in memory.
PluginHost::PluginHost(void* library, TavoxEntryFunction entry) : library_(library), entry_(entry) {
    host_.size = sizeof host_;
    host_.self = this;
    host_.eject = hostEject;
    host_.readyStatus = hostReady;
    host_.mediumStatus = hostMedium;
    host_.resetDrive = hostReset;
    host_.statusText = hostStatus;
    host_.event = hostEvent;
    host_.serial = hostSerial;
    host_.command = hostCommand;
}

// Only unloads the library and does not send the exit command. No call into the plug-in may be
// running or follow, as its code is gone afterwards.
PluginHost::~PluginHost() {
    if (library_) ::dlclose(library_);
}

void PluginHost::setDrives(std::vector<TavoxDrive> drives) {
    // The list is cut here because the commands copy all of drives_ into their records without
    // checking again.
    if (drives.size() > TAVOX_MAX_DRIVES) drives.resize(TAVOX_MAX_DRIVES);
    drives_ = std::move(drives);
    // Labels stay with their index and added drives get empty ones, so robotic() is false for
    // those until the plug-in has answered again. This call does not tell the plug-in;
    // drivesChanged does.
    info_.labels.resize(drives_.size());
}

int32_t PluginHost::send(int32_t command, void* record) {
    return entry_(context_, &host_, command, record);
}

void PluginHost::takeLabels(char (*labels)[TAVOX_LABEL_SIZE], int32_t) {
    info_.labels.assign(drives_.size(), {});
    // Loops over the host's own drive count, not the one in the record, which the plug-in could
    // have changed.
    for (std::size_t i = 0; i < drives_.size(); ++i) info_.labels[i] = fieldText(labels[i]);
}

bool PluginHost::start(const uint8_t* block) {
    auto r = std::make_unique<TavoxStart>();
    std::memset(r.get(), 0, sizeof *r);
    r->size = sizeof *r;
    if (block) std::memcpy(r->block, block, TAVOX_BLOCK_SIZE);
    // These are default menu texts, all shown. The plug-in may overwrite or hide them in the
    // record, and what it leaves is read back below.
    const char* items[4] = {"&Options...", "&Customize...", "C&alibrate...", "&About..."};
    for (int i = 0; i < 4; ++i) {
        copyText(r->items[i].text, items[i]);
        r->items[i].show = 1;
    }
    r->driveCount = int32_t(drives_.size());
    for (std::size_t i = 0; i < drives_.size(); ++i) r->drives[i] = drives_[i];
    // No context exists yet, so null is passed. The plug-in puts its own into the record, and it
    // is kept for the commands that follow.
    const int32_t ok = entry_(nullptr, &host_, TAVOX_START, r.get());
    context_ = r->context;
    info_.name = fieldText(r->name);
    info_.multiDrive = r->multiDrive != 0;
    info_.menuTitle = fieldText(r->menuTitle);
    for (int i = 0; i < 4; ++i) {
        info_.itemTexts[std::size_t(i)] = fieldText(r->items[i].text);
        info_.itemShown[std::size_t(i)] = r->items[i].show != 0;
    }
    info_.statusText = fieldText(r->statusText);
    takeLabels(r->labels, r->driveCount);
    return ok != 0;
}

void PluginHost::exit(uint8_t* block) {
    TavoxExit r{};
    r.size = sizeof r;
    if (block) std::memcpy(r.block, block, TAVOX_BLOCK_SIZE);
    // The command is sent even without a block. The caller's block is overwritten only when the
    // plug-in returns non-zero, so a refusal leaves the old contents; it must hold
    // TAVOX_BLOCK_SIZE bytes.
    if (entry_(context_, &host_, TAVOX_EXIT, &r) && block) std::memcpy(block, r.block, TAVOX_BLOCK_SIZE);
}

bool PluginHost::drivesChanged() {
    auto r = std::make_unique<TavoxDrives>();
    std::memset(r.get(), 0, sizeof *r);
    r->size = sizeof *r;
    r->driveCount = int32_t(drives_.size());
    for (std::size_t i = 0; i < drives_.size(); ++i) r->drives[i] = drives_[i];
    const int32_t ok = entry_(context_, &host_, TAVOX_DRIVES_CHANGED, r.get());
    // Labels are taken over whatever the plug-in returned, and the result only tells the caller
    // whether it was non-zero.
    takeLabels(r->labels, r->driveCount);
    return ok != 0;
}

int32_t PluginHost::menuCommand(int32_t command) {
    auto r = std::make_unique<TavoxDrives>();
    std::memset(r.get(), 0, sizeof *r);
    r->size = sizeof *r;
    // The About command gets an empty drive list, with the count left at 0.
    if (command != TAVOX_ABOUT) {
        r->driveCount = int32_t(drives_.size());
        for (std::size_t i = 0; i < drives_.size(); ++i) r->drives[i] = drives_[i];
    }
    return entry_(context_, &host_, command, r.get());
}

int32_t PluginHost::disc(int32_t command, const TavoxDrive& drive, int32_t actionId, const std::string& caption) {
    auto r = std::make_unique<TavoxDisc>();
    std::memset(r.get(), 0, sizeof *r);
    r->size = sizeof *r;
    r->actionId = actionId;
    copyText(r->caption, caption);
    r->copies = 1;
    r->drive = drive;
    r->driveCount = int32_t(drives_.size());
    return entry_(context_, &host_, command, r.get());
}

int32_t PluginHost::hostEject(void* self, int32_t handle, int32_t mode) {
    auto* h = static_cast<PluginHost*>(self);
    // Without a drive service the answer is 23, the same in all the drive requests.
    return h->services_.drives ? low28(h->services_.drives->eject(handle, mode)) : 23;
}
int32_t PluginHost::hostReady(void* self, int32_t handle) {
    auto* h = static_cast<PluginHost*>(self);
    return h->services_.drives ? low28(h->services_.drives->readyStatus(handle)) : 23;
}
int32_t PluginHost::hostMedium(void* self, int32_t handle) {
    auto* h = static_cast<PluginHost*>(self);
    if (!h->services_.drives) return 23;
    int32_t present = 0, open = 0;
    const int32_t r = h->services_.drives->mediumStatus(handle, present, open);
    if (r != 0) return low28(r);
    // Packs both states into one number: bit 0 for an open tray, bit 1 for a disc present. A
    // closed tray with a disc gives 2, an open and empty one gives 1.
    return (open ? 1 : 0) + 2 * (present ? 1 : 0);
}
int32_t PluginHost::hostReset(void* self, int32_t handle) {
    auto* h = static_cast<PluginHost*>(self);
    return h->services_.drives ? low28(h->services_.drives->resetDrive(handle)) : 23;
}
int32_t PluginHost::hostCommand(void* self, const TavoxCommand* request) {
    auto* h = static_cast<PluginHost*>(self);
    // The size check comes before any other field is read, so a record shorter than the host's
    // layout is never read past its end.
    if (!request || request->size < sizeof(TavoxCommand)) return 22;
    return h->services_.drives ? low28(h->services_.drives->command(*request)) : 23;
}
int32_t PluginHost::hostSerial(void* self, TavoxSerial* request) {
    auto* h = static_cast<PluginHost*>(self);
    if (!request || request->size < sizeof(TavoxSerial) || !h->services_.serial) return -1;
    return h->services_.serial->handle(*request);
}

// Both are posted, never waited for: the user-interface thread may itself be
// inside a plug-in command, and waiting for it there would never end.
void PluginHost::hostStatus(void* self, const char* text) {
    auto* h = static_cast<PluginHost*>(self);
    std::string t = boundedText(text);
    if (t.empty()) t = h->info_.name;
    if (!h->services_.post || !h->services_.statusText) return;
    auto sink = h->services_.statusText;
    // The task holds its own copies of the text and the sink, because it runs later, when the
    // plug-in's buffer may be gone.
    h->services_.post([sink, t] { sink(t); });
}
void PluginHost::hostEvent(void* self, int32_t kind, const char* text) {
    auto* h = static_cast<PluginHost*>(self);
    // Kind 2 maps to 1832, 3 to 1932 and everything else to 1732, so an unknown kind is still
    // reported.
    const uint16_t id = kind == 2 ? 1832 : kind == 3 ? 1932 : 1732;
    if (!h->services_.post || !h->services_.event) return;
    auto sink = h->services_.event;
    std::string t = boundedText(text);
    h->services_.post([sink, id, t] { sink(id, t); });
}

}  // namespace miru::robotics
