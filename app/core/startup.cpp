/*
 * Takes the program from a system check through opening the engine to an orderly end. The caller
 * uses AppFrame in sequence: loadSettings, startUp, startRobot and finally shutDown, or
 * endAfterRefusal if the plug-in declined. The free functions hold the decisions startUp applies,
 * such as which transport to try first. engineRunning_ and robot_ record what was started, so the
 * ending methods release only that. The settings steer most steps and also carry the plug-in's
 * data block from one run to the next.
 */
#include "app/core/startup.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/core/autostart.h"
#include "app/core/strings.h"
#include "app/core/temp_files.h"
#include "miru/platform/files.h"
#include "miru/platform/folders.h"

namespace miru::core {

DebugChoice defaultDebugChoice() {
    DebugChoice d;
    const std::string dir = platform::stateDir();
    d.traceFile = dir + "/KoTrace.log";
    d.commandLogPattern = dir + "/Command Log Drive %c.log";
    return d;
}

bool validLogPattern(const std::string& pattern) { return pattern.find("%c") != std::string::npos; }

// With 'E', "Drive %c.log" becomes "Drive E.log" and "%%c" becomes "%E", because a doubled percent
// sign is no escape here. A lone % at the end is kept.
std::string expandLogPattern(const std::string& pattern, char letter) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 'c') {
            out += letter;
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

// 1098 and 1500 give message 405, while 1099 and 1100 pass. A code still at its initial 0 is
// refused as well.
int32_t osGateMessage(int32_t code) { return (code < 1099 || code == 1500) ? 405 : 0; }

// Codes up to 1100 use the pair 13 and 14, later ones 11 and 12. forceAlt only swaps the order, so
// the other transport remains the fallback.
TransportPlan transportPlan(int32_t osCode, bool forceAlt) {
    if (osCode <= 1100) return forceAlt ? TransportPlan{14, 13} : TransportPlan{13, 14};
    return forceAlt ? TransportPlan{12, 11} : TransportPlan{11, 12};
}

std::string transportDisplayName(int32_t type) {
    switch (type) {
        case 11: return "KoWDM.sys";
        case 12: return "SPTI";
        case 13: return "KoVXD.vxd";
        case 14: return "WinASPI32";
    }
    return "Device Driver";
}

std::string transportText(int32_t type, const std::string& driverVersion) {
    std::string text = transportDisplayName(type);
    if ((type == 11 || type == 13) && !driverVersion.empty()) text += " " + driverVersion;
    return text;
}

// The build is padded to at least three digits: 0, 1, 12 gives "0.1.012", and 1234 stays whole.
std::string versionText(int major, int minor, int build) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%d.%d.%03d", major, minor, build);
    return buf;
}

std::string autoplayMarkerPath() { return platform::runtimeDir() + "/KiwaCancelAutoplay"; }

bool setAutoplayMarker(bool on) {
    const std::string path = autoplayMarkerPath();
    // A marker that is already gone counts as success, so the ending paths can clear it without
    // checking first.
    if (!on) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    return platform::writeFileAtomic(path, std::string(kAppName) + "\n", 0600);
}

AppFrame::AppFrame(EnginePort& engine, StartupView& view, SettingsStore store, WorkArea area)
    : engine_(engine), view_(view), store_(std::move(store)), area_(area) {
    // Gives settings_ valid values even before loadSettings runs.
    setDefaults(settings_, area_, platform::cacheDir());
}

void AppFrame::loadSettings() {
    settingsStored_ = store_.load(settings_, area_, platform::cacheDir()) == LoadOutcome::Loaded;
}

bool AppFrame::startUp() {
    // Step 2: the user's thousands separator.
    thousandsSeparator_ = thousandsSeparatorFromLocale();
    // Step 9: the system check.
    engine_.osVersion(osCode_, osName_);
    if (const int32_t msg = osGateMessage(osCode_)) {
        view_.showStop(strings().text(msg));
        exitCode_ = 1;
        return false;
    }
    // Step 10: the debug settings while Caps Lock is on.
    debug_ = defaultDebugChoice();
    if (view_.capsLockHeld()) {
        // Cancelling the dialog ends the program with exit code 0, unlike the refusals, which use
        // 1.
        std::optional<DebugChoice> chosen = view_.debugDialog(debug_);
        if (!chosen) {
            exitCode_ = 0;
            return false;
        }
        debug_ = *chosen;
    }
    // Step 11: autoplay blocking.
    applyAutoplay();
    // Step 13: lost temporary files of earlier runs.
    if (settings_.tempScanAtLaunch) {
        std::vector<std::string> folders = platform::tempRoots();
        // The user's own folder is scanned only when automatic choice is off and a folder is set.
        if (!settings_.tempAutomatic && settings_.tempFolder[0]) folders.emplace_back(settings_.tempFolder);
        if (deleteLostTempFiles(folders) > 0) view_.beep(150, 200);
    }
    // Step 15: the engine on the preferred transport, then once on the other.
    const TransportPlan plan = transportPlan(osCode_, settings_.forceAltTransport != 0);
    // A result other than 0 is a failure. If both attempts fail, the message below shows the
    // second result.
    int32_t r = engine_.init(plan.first, build_);
    transport_ = plan.first;
    if (r != 0) {
        r = engine_.init(plan.second, build_);
        transport_ = plan.second;
    }
    if (r != 0) {
        view_.showStop(strings().format(osCode_ <= 1100 ? 402 : 401, {int64_t(r)}));
        // The marker may have been set by applyAutoplay above, and shutDown does not follow a
        // failed start.
        setAutoplayMarker(false);
        markerSet_ = false;
        exitCode_ = 1;
        return false;
    }
    engineRunning_ = true;
    // Step 16: the transport text.
    transportText_ = transportText(transport_, engine_.driverVersion(transport_));
    // Step 17: the call trace, into a folder that exists (the state folder may be new).
    if (debug_.trace) {
        const auto slash = debug_.traceFile.rfind('/');
        // The slash > 0 test skips a file directly under the root, whose folder part would be an
        // empty string.
        if (slash != std::string::npos && slash > 0) platform::makeDirs(debug_.traceFile.substr(0, slash), 0700);
        engine_.setTrace(true, debug_.traceFile);
    }
    // Step 18: the event log and the start event.
    log_.load(store_.logPath());
    const std::string programVersion = formatText("%d.%d.%03d (KoKit %s via %s)",
                                                  {int64_t(version_.major), int64_t(version_.minor),
                                                   int64_t(version_.build), build_, transportText_});
    log_.append(1701, {kAppName, programVersion, osName_, engine_.runtimeVersion()});
    return true;
}

void AppFrame::applyAutoplay() {
    const bool on = settings_.blockAutoplay != 0;
    if (on == markerSet_) return;
    // markerSet_ changes only on success, so a failed attempt is repeated at the next call.
    if (setAutoplayMarker(on)) markerSet_ = on;
}

bool AppFrame::startRobot(RobotPort* robot) {
    // No plug-in is a normal start, not a refusal. robot_ is set only after start succeeds, so
    // shutDown calls exit only on a plug-in that accepted.
    if (!robot) return true;
    if (!robot->start(settings_.roboticsBlock)) return false;
    robot_ = robot;
    return true;
}

// Ends without writing the log or the settings, so the stored files stay as they were.
void AppFrame::endAfterRefusal() {
    if (engineRunning_) engine_.terminate();
    engineRunning_ = false;
    setAutoplayMarker(false);
    markerSet_ = false;
    exitCode_ = 1;
}

bool AppFrame::saveSettings() {
    // The autostart entry follows every save in mode 3, so a moved program is found again.
    if (settings_.taskbarMode == 3) writeAutostart(platform::executablePath());
    if (view_.shiftCtrlHeld()) {
        view_.beep(40, 125);
        return store_.erase();
    }
    if (store_.save(settings_)) return true;
    // The warning appears once per run, though each failed save still returns false.
    if (!settingsWriteWarned_) {
        view_.warn("miru: the settings cannot be written to " + store_.folder());
        settingsWriteWarned_ = true;
    }
    return false;
}

void AppFrame::resetSettings() {
    // setDefaults zeroes the entire record, so the block has to be held outside it meanwhile.
    std::array<uint8_t, sizeof settings_.roboticsBlock> block;
    std::memcpy(block.data(), settings_.roboticsBlock, block.size());
    setDefaults(settings_, area_, platform::cacheDir());
    // The plug-in's own data is not an option of ours to reset.
    std::memcpy(settings_.roboticsBlock, block.data(), block.size());
}

void AppFrame::shutDown(const std::function<void()>& releaseDriveHandles) {
    if (robot_) {
        // Must come before saveSettings, because exit fills the block that is then stored.
        robot_->exit(settings_.roboticsBlock);
        robot_ = nullptr;
    }
    if (!sessionEnded_) log_.append(1702);
    // The log is written before saveSettings because that call may erase both files; saved later,
    // the log would reappear after the user asked for its deletion.
    if (platform::makeDirs(store_.folder(), 0700)) log_.save(store_.logPath());
    saveSettings();
    if (releaseDriveHandles) releaseDriveHandles();
    if (engineRunning_) engine_.terminate();
    engineRunning_ = false;
    setAutoplayMarker(false);
    markerSet_ = false;
}

void AppFrame::sessionEnd() {
    if (sessionEnded_) return;
    // Set first so that a repeated call does nothing and shutDown adds no second 1702. The
    // settings are not saved here; that is left to shutDown.
    sessionEnded_ = true;
    log_.append(1702);
    platform::makeDirs(store_.folder(), 0700);
    log_.save(store_.logPath());
}

}  // namespace miru::core
