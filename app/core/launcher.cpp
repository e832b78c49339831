/*
 * Opens, tracks and closes the program's windows, which come from factories registered by type.
 * open() sorts a type into one of three stores: singletons_ for windows that exist once, tools_
 * for a limited number of tool windows, and slots_ for the others. order_ lists the occupied slots
 * in an order that moveSlot() can change, so openWindow() and release() must update it together
 * with slots_. close() walks that order to decide whether the program hides, stays or quits. The
 * last functions read and check the action type of a document file.
 */
#include "app/core/launcher.h"

#include <algorithm>

#include "app/core/strings.h"

namespace miru::core {

// The row with type -1 ends the scan in actionType(), so new rows go before it.
const ActionType kActionTypeTable[] = {
    {0, 34, 0, 1003, true, "JJCOPY"},      {0, 41, 9, 1021, false, "JJSTREAM"},
    {0, 36, 2, 1007, true, "JJAUDIO"},     {0, 35, 3, 1009, true, "JJDATA"},
    {0, 32, 6, 1015, true, "JJDI"},        {0, 37, 10, 1027, true, "JJCUE"},
    {0, 33, 7, 1017, true, "JJDI"},        {0, 38, 11, 1029, true, "JJVIDEOTS"},
    {0, 31, 8, 1019, false, "JJERASE"},    {1, 24, 1, 1005, false, "JJRIP"},
    {1, 21, 5, 1013, false, "JJEXTRACTDI"}, {1, 3, 13, 1025, false, nullptr},
    {1, 13, 12, 1023, false, "JJFILECOMPARE"}, {0, -1, 0, 0, false, nullptr},
};

const ActionType* actionType(int type) {
    for (const ActionType* t = kActionTypeTable; t->type != -1; ++t)
        if (t->type == type) return t;
    return nullptr;
}

namespace {

bool singletonKind(int k) { return k == KindAbout || k == KindOptions || k == KindDiscImageManager || k == KindWizard; }
bool perDriveKind(int k) { return k == KindDriveProperties || k == KindDiscContent || k == KindExtract || k == KindRip; }
bool toolKind(int k) { return k == KindSectorTool || k == KindSectorTool2; }
bool slotType(int t) { return t == KindCompare || (t >= 31 && t <= 38) || t == 41; }
// The actions whose documents can hold unsaved changes.
bool documentType(int t) { return t == 32 || t == 33 || (t >= 35 && t <= 38); }

}  // namespace

void Launcher::registerType(int typeOrKind, ActionFactory factory) { factories_[typeOrKind] = std::move(factory); }

ActionFactory Launcher::factoryFor(int type) const {
    const auto it = factories_.find(type);
    // placeholder_ stands in for unregistered types and may be empty, which callers test.
    return it != factories_.end() ? it->second : placeholder_;
}

LaunchResult Launcher::open(int t, const std::vector<int>& drives, const std::string& documentPath,
                            const std::string& sourcePath) {
    LaunchRequest req;
    req.type = t;
    req.documentPath = documentPath;
    req.sourcePath = sourcePath;
    req.drives.assign(drives.begin(), drives.begin() + std::ptrdiff_t(std::min(drives.size(), kMaxLaunchDrives)));
    if (t == kVideoCdType) return {LaunchOutcome::NotAvailable, -1, kVideoCdText};
    if (singletonKind(t)) {
        auto it = singletons_.find(t);
        // An entry holding no window counts as not open.
        if (it != singletons_.end() && it->second) {
            it->second->raise();
            return {LaunchOutcome::Raised, -1, {}};
        }
        ActionFactory f = factoryFor(t);
        if (!f) return {LaunchOutcome::NotAvailable, -1, {}};
        singletons_[t] = f(req);
        return {LaunchOutcome::Opened, -1, {}};
    }
    if (toolKind(t)) return openWindow(t, -1, std::move(req), true);
    if (perDriveKind(t)) {
        if (req.drives.empty()) return {LaunchOutcome::NoDrives, -1, strings().text(291)};
        // Only the first drive counts: it tells whether this window is already open, and the rest
        // are dropped from the request.
        const int drive = req.drives.front();
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (slots_[i].window && slots_[i].type == t && slots_[i].drive == drive) {
                slots_[i].window->raise();
                return {LaunchOutcome::Raised, int(i), {}};
            }
        }
        req.drives = {drive};
        return openWindow(t, drive, std::move(req), false);
    }
    if (slotType(t)) return openWindow(t, -1, std::move(req), false);
    return {LaunchOutcome::NotAvailable, -1, {}};
}

LaunchResult Launcher::openWindow(int t, int drive, LaunchRequest req, bool tool) {
    ActionFactory f = factoryFor(t);
    if (!f) return {LaunchOutcome::NotAvailable, -1, {}};
    if (tool) {
        if (tools_.size() >= kToolWindows) return {LaunchOutcome::TooManyTools, -1, strings().text(421)};
        tools_.push_back(f(req));
        return {LaunchOutcome::Opened, -1, {}};
    }
    const auto free = std::find_if(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.window; });
    if (free == slots_.end())
        return {LaunchOutcome::TooManyActions, -1, strings().format(404, {int64_t(kActionSlots)})};
    const int slot = int(free - slots_.begin());
    // Slot and id go into the request before the factory runs, because it is handed the request.
    // The id is used up even when no window comes back, but the slot stays free.
    req.slot = slot;
    req.actionId = nextActionId_++;
    std::unique_ptr<ActionWindow> w = f(req);
    if (!w) return {LaunchOutcome::NotAvailable, -1, {}};
    *free = Slot{t, drive, req.actionId, std::move(w)};
    // A reused low slot still goes to the end, so slot numbers and order_ can differ.
    order_.push_back(slot);
    return {LaunchOutcome::Opened, slot, {}};
}

std::optional<int> Launcher::findDocument(int t, const std::string& path) const {
    // Paths are compared as plain text, so two spellings of one file do not match.
    for (std::size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i].window && slots_[i].type == t && slots_[i].window->documentPath() == path) return int(i);
    return std::nullopt;
}

ActionWindow* Launcher::window(int slot) const {
    return slot >= 0 && std::size_t(slot) < slots_.size() ? slots_[std::size_t(slot)].window.get() : nullptr;
}

std::vector<int> Launcher::openSlots() const { return order_; }

int Launcher::type(int slot) const { return window(slot) ? slots_[std::size_t(slot)].type : 0; }

std::size_t Launcher::toolCount() const { return tools_.size(); }

void Launcher::closeTool(std::size_t index) {
    // Tools after the erased one move down one index.
    if (index < tools_.size()) tools_.erase(tools_.begin() + std::ptrdiff_t(index));
}

void Launcher::release(int slot) {
    if (!window(slot)) return;
    // Overwriting the slot drops its window and makes the slot free for openWindow().
    slots_[std::size_t(slot)] = Slot{};
    order_.erase(std::remove(order_.begin(), order_.end(), slot), order_.end());
}

void Launcher::moveSlot(int slot, int delta) {
    const auto it = std::find(order_.begin(), order_.end(), slot);
    if (it == order_.end()) return;
    const std::ptrdiff_t at = it - order_.begin(), to = at + delta;
    if (to < 0 || to >= std::ptrdiff_t(order_.size())) return;
    // Swaps the two ends instead of shifting those between: moving slot 4 by 2 in 4, 1, 7 gives 7,
    // 1, 4.
    std::swap(order_[std::size_t(at)], order_[std::size_t(to)]);
}

bool Launcher::anyBusy() const {
    return std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.window && s.window->busy(); });
}

Launcher::CloseResult Launcher::close(int reason, int32_t taskbarMode, bool trayAvailable) {
    // A hidden window is reached again through the tray icon only; with no
    // notification area it is minimised instead so the program stays reachable.
    const CloseStep hide = trayAvailable ? CloseStep::Hide : CloseStep::Minimise;
    if (reason == 0 && (taskbarMode == 2 || taskbarMode == 3)) return {hide};
    // Applies whatever the reason. count() comes first because operator[] would insert an empty
    // entry.
    if (singletons_.count(KindWizard) && singletons_[KindWizard]) return {hide};
    // The busy check covers the whole order before anything is closed, so a busy action leaves
    // everything open.
    for (int slot : order_) {
        if (slots_[std::size_t(slot)].window->busy()) {
            slots_[std::size_t(slot)].window->raise();
            return {CloseStep::Busy, slot};
        }
    }
    // A copy, because release() removes entries from order_ during the walk.
    const std::vector<int> order = order_;
    for (int slot : order) {
        Slot& s = slots_[std::size_t(slot)];
        if (!s.window || !documentType(s.type) || !s.window->unsaved()) continue;
        // A refusal stops here; documents closed earlier in this loop stay closed.
        if (!s.window->close()) return {CloseStep::Cancelled, slot};
        release(slot);
    }
    for (int slot : std::vector<int>(order_)) {
        slots_[std::size_t(slot)].window->close();
        release(slot);
    }
    // Reason 70 ends the actions but keeps tools and singletons open.
    if (reason == 70) return {CloseStep::Stay};
    tools_.clear();
    singletons_.clear();
    return {CloseStep::Quit};
}

}  // namespace miru::core

#include <sys/stat.h>

#include "kokit.h"

namespace miru::core {

int documentActionType(const std::string& path) {
    struct stat st {};
    // A document is a few kilobytes; a device or a huge file is not read.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4 * 1024 * 1024) return -1;
    int32_t type = -1;
    // The type comes from the file's Type entry; a failed read gives -1.
    if (KoProfileGetInt(path.c_str(), "Type", &type) != 0) return -1;
    return type;
}

// 39 counts as known although kActionTypeTable has no row for it, while 31 and 41 have rows and
// are left out.
bool knownDocumentType(int type) { return type >= 32 && type <= 39; }

}  // namespace miru::core
