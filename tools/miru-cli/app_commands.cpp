// miru-cli settings and robot: the program's settings record and its robotics
// plug-in, through the same code the program uses, without a display.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/core/settings.h"
#include "app/robotics/plugin_host.h"
#include "cli.h"
#include "kokit.h"
#include "miru/platform/folders.h"

namespace miru::cli {

namespace {

// Prints or erases the program's saved settings, and drives its robotics plug-in from the command
// line. addAppCommands registers both subcommands; their callbacks run during parsing and report
// through the caller's exitCode. For a robot command, runRobot loads the plug-in, starts the
// engine, opens a handle per drive and hands services and drives to the host before starting it.
// On the way out the host's exit comes before the settings are saved, and the drive handles are
// released before the engine ends.
const char* outcomeText(core::LoadOutcome o) {
    switch (o) {
        case core::LoadOutcome::Loaded: return "stored record";
        case core::LoadOutcome::Missing: return "nothing stored: defaults";
        case core::LoadOutcome::WrongSize: return "stored value of another size: defaults";
        case core::LoadOutcome::WrongSignature: return "stored value without the signature: defaults";
    }
    return "";
}

struct RobotOptions {
    std::string plugin;
    std::string verb;
    std::string drive;
};

int runRobot(const Options& options, const RobotOptions& ro) {
    const std::string path = ro.plugin.empty() ? robotics::defaultPluginPath() : ro.plugin;
    std::string error;
    // Loading comes before the engine start, so a plug-in that cannot be loaded needs no engine
    // shutdown.
    auto host = robotics::PluginHost::load(path, error);
    if (!host) {
        std::fprintf(stderr, "miru-cli: %s\n", error.c_str());
        return 1;
    }
    // startEngine has already printed the reason when it fails.
    if (startEngine(options) != 0) return 1;
    int32_t count = 0;
    std::vector<char> names(KO_DRIVE_NAME_LIST_SIZE, '\0');
    KoScanDrives(&count, names.data());
    // A zero in the last byte guarantees that each string built from the list ends inside the
    // buffer.
    names.back() = '\0';
    std::vector<TavoxDrive> drives;
    std::vector<KoDriveHandle> handles;
    // The names stand one after another, each with its terminator, and an empty name ends the
    // list. For "h0t0", "h1t0" and the empty name, `at` goes 0, 5, 10 and stops.
    for (std::size_t at = 0; at < names.size() && names[at];) {
        const std::string name(&names[at]);
        at += name.size() + 1;
        KoDriveHandle h = 0;
        // A drive without a handle is skipped, so the index a user gives counts only the drives
        // that were opened, not the places in the scan.
        if (KoGetDriveHandle(name.c_str(), &h) != 0) continue;
        handles.push_back(h);
        drives.push_back(robotics::describeDrive(h, name));
    }
    robotics::KokitDriveRequests requests;
    robotics::PluginHost::Services services;
    services.drives = &requests;
    // The task runs at once on the calling thread, so it is finished when post returns.
    services.post = [](std::function<void()> task) { task(); };  // no user-interface thread here
    services.statusText = [](const std::string& t) { std::printf("status: %s\n", t.c_str()); };
    services.event = [](uint16_t id, const std::string& t) { std::printf("event %u: Tavox - %s\n", unsigned(id), t.c_str()); };
    host->setServices(services);
    host->setDrives(drives);

    // The plug-in's block lives in the settings, as with the program.
    core::SettingsStore store(platform::configDir());
    core::SettingsRecord settings;
    store.load(settings);
    int rc = 0;
    // The same block goes to start and later to exit, and the record holding it is saved
    // afterwards, so what the plug-in leaves there is found by the next run.
    if (!host->start(settings.roboticsBlock)) {
        std::fprintf(stderr, "miru-cli: the robotics plug-in refused to start\n");
        rc = 1;
    } else {
        if (ro.verb == "info") {
            const auto& info = host->info();
            std::printf("name: %s\nmulti-drive: %s\nmenu: %s\nstatus: %s\n", info.name.c_str(),
                        info.multiDrive ? "yes" : "no", info.menuTitle.c_str(), info.statusText.c_str());
            for (std::size_t i = 0; i < drives.size(); ++i)
                std::printf("drive %zu %s: %s\n", i, drives[i].busName, host->robotic(i) ? info.labels[i].c_str() : "(not robotic)");
        } else {
            // The size of the list serves as "not found", since no valid index reaches it. With
            // two drives, "1" and the bus name of the second both give index 1, and anything else
            // leaves 2.
            std::size_t index = drives.size();
            for (std::size_t i = 0; i < drives.size(); ++i)
                if (ro.drive == drives[i].busName || ro.drive == std::to_string(i)) index = i;
            if (index == drives.size()) {
                std::fprintf(stderr, "miru-cli: no drive %s\n", ro.drive.c_str());
                rc = 1;
            } else {
                // The parser admits four verbs and info is handled above, so the last branch can
                // only be reject.
                const int32_t command = ro.verb == "load" ? TAVOX_LOAD : ro.verb == "unload" ? TAVOX_UNLOAD : TAVOX_REJECT;
                const int32_t r = host->disc(command, drives[index]);
                std::printf("%s %s: %s\n", ro.verb.c_str(), drives[index].busName, r ? "done" : "failed");
                if (!r) rc = 1;
            }
        }
        // exit has to precede the save, otherwise changes it makes to the block would be lost.
        // Neither happens when start was refused, which leaves the stored record untouched.
        host->exit(settings.roboticsBlock);
        if (!store.save(settings)) std::fprintf(stderr, "miru-cli: the settings cannot be written to %s\n", store.folder().c_str());
    }
    for (KoDriveHandle h : handles) KoReleaseDriveHandle(h);
    KoTerminate();
    return rc;
}

}  // namespace

void addAppCommands(CLI::App& app, Options& options, int& exitCode) {
    auto* settings = app.add_subcommand("settings", "print every field of the program's saved settings");
    // The flag option keeps a reference to this bool and the callback reads it after this function
    // has returned; the shared pointer captured by value keeps it alive.
    auto reset = std::make_shared<bool>(false);
    settings->add_flag("--reset", *reset, "forget the saved settings and event log, as Shift+Ctrl at exit does");
    settings->callback([reset, &exitCode] {
        core::SettingsStore store(platform::configDir());
        if (*reset) {
            if (!store.erase()) {
                std::fprintf(stderr, "miru-cli: the settings in %s cannot be deleted\n", store.folder().c_str());
                exitCode = 1;
            }
            return;
        }
        core::SettingsRecord s;
        std::vector<std::string> repaired;
        // `repaired` receives the names of fields whose stored value was out of range, so that the
        // listing can tell a default from a saved value.
        const core::LoadOutcome o = store.load(s, {}, platform::cacheDir(), &repaired);
        std::printf("# %s (%s)\n", store.recordPath().c_str(), outcomeText(o));
        for (const std::string& r : repaired) std::printf("# %s was out of range: its default is shown\n", r.c_str());
        for (const std::string& line : core::describeFields(s)) std::printf("%s\n", line.c_str());
    });

    auto ro = std::make_shared<RobotOptions>();  // held by the callback below, as long as the command line
    auto* robot = app.add_subcommand("robot", "drive the robotics plug-in without the program's window");
    robot->add_option("--plugin", ro->plugin, "the plug-in (default: Tavox.so beside miru-cli)");
    robot->add_option("verb", ro->verb, "info, load, unload or reject")->required()->check(CLI::IsMember({"info", "load", "unload", "reject"}));
    robot->add_option("drive", ro->drive, "the drive: bus name or index (load, unload, reject)");
    robot->callback([ro, &options, &exitCode] {
        // The parser treats the drive as optional because info needs none, so the other verbs are
        // checked here before plug-in or engine is touched.
        if (ro->verb != "info" && ro->drive.empty()) {
            std::fprintf(stderr, "miru-cli: robot %s needs a drive\n", ro->verb.c_str());
            exitCode = 1;
            return;
        }
        exitCode = runRobot(options, *ro);
    });
}

}  // namespace miru::cli
