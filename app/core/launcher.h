// Opening action and tool windows: the table of action types, the registry
// that turns a type into a window, the 16 action slots and 32 tool windows,
// and the close sequence of the program. The windows themselves stay behind
// ActionWindow, so these rules run without a display.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace miru::core {

struct ActionType {
    int group;
    int type;
    int icon;
    int32_t name;  // string number; the description is name + 1
    bool document;
    const char* windowClass;  // null for a tool window
};
// In launch-pad order, ended by a row of type -1.
extern const ActionType kActionTypeTable[];
const ActionType* actionType(int type);
constexpr int kLaunchCommandBase = 39001;
constexpr int kVideoCdType = 39;
constexpr const char* kVideoCdText = "Sorry, the Video CD functionality is not yet implemented.";

constexpr std::size_t kActionSlots = 16;
constexpr std::size_t kToolWindows = 32;
constexpr std::size_t kMaxLaunchDrives = 16;

// Window kinds that message 1124 opens.
enum WindowKind : int {
    KindAbout = 1, KindOptions = 2, KindDiscImageManager = 3, KindSectorTool = 4, KindSectorTool2 = 5,
    KindDriveProperties = 11, KindDiscContent = 12, KindCompare = 13, KindExtract = 21, KindRip = 24,
    KindWizard = 30,
};

struct LaunchRequest {
    int type = 0;
    int slot = -1;      // the action slot, -1 for windows that take none
    int actionId = 0;   // serial number of the slot's opening
    std::vector<int> drives;  // drive indices, at most 16
    std::string documentPath;
    std::string sourcePath;   // a pending image or folder for types 32, 37, 38
};

class ActionWindow {
public:
    virtual ~ActionWindow() = default;
    virtual void raise() = 0;
    virtual bool busy() const = 0;     // running or recording
    virtual bool unsaved() const = 0;  // a document with changes not saved
    // Asks the window to close; false when it stays (the user cancelled).
    virtual bool close() = 0;
    virtual std::string statusText() const = 0;
    virtual const std::string& documentPath() const = 0;
};

using ActionFactory = std::function<std::unique_ptr<ActionWindow>(const LaunchRequest&)>;

enum class LaunchOutcome { Opened, Raised, TooManyActions, TooManyTools, NotAvailable, NoDrives };

struct LaunchResult {
    LaunchOutcome outcome = LaunchOutcome::Opened;
    int slot = -1;
    std::string message;  // the text to show for a refusal
};

class Launcher {
public:
    // A module registers its type (or window kind) at start. A type with no
    // factory opens the placeholder factory instead, so no button is dead.
    void registerType(int typeOrKind, ActionFactory factory);
    void setPlaceholder(ActionFactory factory) { placeholder_ = std::move(factory); }
    bool registered(int typeOrKind) const { return factories_.count(typeOrKind) != 0; }

    // An action type (31-38, 41, 13) or a per-drive kind (11, 12, 21, 24) for
    // one drive, or a singleton kind (1, 2, 3, 30), or a tool window (4, 5).
    LaunchResult open(int typeOrKind, const std::vector<int>& drives, const std::string& documentPath = {},
                      const std::string& sourcePath = {});
    // The window of a type that has this document open, when one has.
    std::optional<int> findDocument(int type, const std::string& path) const;

    ActionWindow* window(int slot) const;
    std::vector<int> openSlots() const;  // in opening order (the running-actions list)
    int type(int slot) const;
    std::size_t toolCount() const;
    void closeTool(std::size_t index);
    // Removes a slot whose window went away by itself.
    void release(int slot);
    // A singleton window (kinds 1, 2, 3, 30) that the user closed.
    void releaseKind(int kind) { singletons_.erase(kind); }
    bool kindOpen(int kind) const { return singletons_.count(kind) != 0; }
    void moveSlot(int slot, int delta);  // Move Up / Move Down in the running-actions list
    bool anyBusy() const;

    // Closing. Reason 0 is the window's close, 69 the taskbar's Exit, 70 Close All.
    enum class CloseStep { Hide, Minimise, Busy, Cancelled, Stay, Quit };
    struct CloseResult {
        CloseStep step;
        int slot = -1;  // the busy window brought to the front, or the one that stayed open
    };
    CloseResult close(int reason, int32_t taskbarMode, bool trayAvailable);

private:
    struct Slot {
        int type = 0;
        int drive = -1;  // the drive of a per-drive kind
        int actionId = 0;
        std::unique_ptr<ActionWindow> window;
    };
    LaunchResult openWindow(int type, int drive, LaunchRequest request, bool tool);
    ActionFactory factoryFor(int type) const;

    std::map<int, ActionFactory> factories_;
    ActionFactory placeholder_;
    std::array<Slot, kActionSlots> slots_{};
    std::vector<int> order_;
    std::vector<std::unique_ptr<ActionWindow>> tools_;
    std::map<int, std::unique_ptr<ActionWindow>> singletons_;  // kinds 1, 2, 3, 30
    int nextActionId_ = 1;
};

}  // namespace miru::core

namespace miru::core {
// The action type of a document file ("Type", leading number); -1 when the
// file cannot be read or has no Type. Sizes beyond a document's are refused.
int documentActionType(const std::string& path);
// What a command text's document opens: its type when it is one of 32-39, else
// -1 (string 410 with the path).
bool knownDocumentType(int type);
}  // namespace miru::core
