// The program's start-up and shutdown sequence, free of any toolkit: the
// window layer supplies a view (dialogs, keyboard state) and the engine and
// robot come in through ports, so tests drive every step with fakes.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/event_log.h"
#include "app/core/settings.h"

namespace miru::core {

constexpr const char* kAppName = "MIRU";

// The engine calls start-up and shutdown need (kokit.h in the program).
class EnginePort {
public:
    virtual ~EnginePort() = default;
    virtual int32_t osVersion(int32_t& code, std::string& name) = 0;
    virtual int32_t init(int32_t transport, std::string& build) = 0;
    virtual int32_t terminate() = 0;
    virtual void setTrace(bool on, const std::string& path) = 0;
    // The version of the transport's driver ("%d.%d.%03d"), empty when unknown.
    virtual std::string driverVersion(int32_t transport) = 0;
    // The compressed-audio runtime's version ("%d.%d.%03d").
    virtual std::string runtimeVersion() = 0;
};

// The robotics plug-in as start-up and shutdown see it.
class RobotPort {
public:
    virtual ~RobotPort() = default;
    // Command 11 with the kept block; false when the plug-in refuses.
    virtual bool start(const uint8_t* block) = 0;
    // Command 14: the block to keep.
    virtual void exit(uint8_t* block) = 0;
};

struct DebugChoice {
    bool trace = false;
    std::string traceFile;
    bool sixteenColors = false;
    bool commandLog = false;
    std::string commandLogPattern;
};
DebugChoice defaultDebugChoice();
// The pattern must hold "%c", which each drive's letter replaces.
bool validLogPattern(const std::string& pattern);
// Replaces every "%c" with the letter as text; nothing else of the pattern is interpreted.
std::string expandLogPattern(const std::string& pattern, char letter);

class StartupView {
public:
    virtual ~StartupView() = default;
    // A stop message with the program's name as caption.
    virtual void showStop(const std::string& text) = 0;
    // Debug Mode Settings; nothing when cancelled.
    virtual std::optional<DebugChoice> debugDialog(const DebugChoice& defaults) = 0;
    virtual bool capsLockHeld() = 0;
    virtual bool shiftCtrlHeld() = 0;
    virtual void beep(int hz, int ms) = 0;
    // One line on standard error.
    virtual void warn(const std::string& line) = 0;
};

// The rules behind the start-up steps.
int32_t osGateMessage(int32_t osCode);  // 405, or 0 when the system may run the program
struct TransportPlan {
    int32_t first, second;
};
TransportPlan transportPlan(int32_t osCode, bool forceAlt);
std::string transportDisplayName(int32_t type);
std::string transportText(int32_t type, const std::string& driverVersion);
std::string versionText(int major, int minor, int build);  // "%d.%d.%03d"

std::string autoplayMarkerPath();
bool setAutoplayMarker(bool on);

struct ProgramVersion {
    int major = 0, minor = 1, build = 0;
};

class AppFrame {
public:
    AppFrame(EnginePort& engine, StartupView& view, SettingsStore store, WorkArea area = {});

    // Step 7: the settings, before the single-instance gate.
    void loadSettings();
    // Steps 9 to 18, after the single-instance gate. False means the program ends
    // now with exitCode(); nothing was saved and the engine is not running.
    bool startUp();
    // Step 20: false when the plug-in refused; then endAfterRefusal() follows.
    bool startRobot(RobotPort* robot);
    void endAfterRefusal();
    // Step 23 in order: plug-in exit, 1702, the log, the settings (or their
    // deletion with Shift and Ctrl), the drive handles, the engine, the markers.
    void shutDown(const std::function<void()>& releaseDriveHandles);
    // The desktop session ends: 1702 and the log at once, before anything else
    // may stop the process; a shutdown after it does not log 1702 again.
    void sessionEnd();
    const std::string& thousandsSeparator() const { return thousandsSeparator_; }

    int exitCode() const { return exitCode_; }
    SettingsRecord& settings() { return settings_; }
    const SettingsStore& store() const { return store_; }
    EventLog& log() { return log_; }
    const DebugChoice& debug() const { return debug_; }
    int32_t transport() const { return transport_; }
    const std::string& transportLabel() const { return transportText_; }
    const std::string& build() const { return build_; }
    int32_t osCode() const { return osCode_; }
    bool robotLoaded() const { return robot_ != nullptr; }
    bool engineRunning() const { return engineRunning_; }
    // True when the settings came from the store (not all defaults).
    bool settingsStored() const { return settingsStored_; }
    void setVersion(ProgramVersion v) { version_ = v; }
    // Saves now (Tools > Save, the View page); the Shift+Ctrl rule applies.
    bool saveSettings();
    // Every field to its default (Tools > Reset).
    void resetSettings();
    // Applies the autoplay option at once.
    void applyAutoplay();

private:
    EnginePort& engine_;
    StartupView& view_;
    SettingsStore store_;
    WorkArea area_;
    SettingsRecord settings_{};
    EventLog log_;
    DebugChoice debug_;
    ProgramVersion version_;
    RobotPort* robot_ = nullptr;
    int32_t osCode_ = 0;
    std::string osName_;
    int32_t transport_ = 0;
    std::string transportText_, build_;
    bool engineRunning_ = false;
    bool markerSet_ = false;
    bool settingsStored_ = false;
    bool sessionEnded_ = false;
    std::string thousandsSeparator_ = ",";
    bool settingsWriteWarned_ = false;
    int exitCode_ = 0;
};

}  // namespace miru::core
