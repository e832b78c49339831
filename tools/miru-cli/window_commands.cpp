// miru-cli's views of the main window: the drive list's cells and the event
// log in its saved layout, through the same core the window uses.
#include <chrono>
#include <cstdio>
#include <thread>
#include <string>
#include <vector>

#include "app/core/drive_view.h"
#include "app/core/kokit_drives.h"
#include "app/core/log_panel.h"
#include "app/core/settings.h"
#include "app/core/startup.h"
#include "app/core/strings.h"
#include "cli.h"
#include "miru/platform/folders.h"

namespace miru::cli {

// Prints tab-separated text: a header row, then one row per scanned drive, with both going through
// the same lambda so the columns line up. Returns 1 if the engine fails to start, before there are
// any drives to release.
int listDriveView(const Options& options) {
    core::SettingsStore store(platform::configDir());
    core::SettingsRecord settings;
    store.load(settings, {}, platform::cacheDir());
    if (startEngine(options) != 0) return 1;
    std::vector<core::ListedDrive> drives = core::scanDrives();
    core::KokitDrivePort port(drives);
    const core::CellOptions o = core::cellOptions(settings, core::thousandsSeparatorFromLocale());
    const std::vector<int> columns = core::shownColumns(settings);
    const auto line = [&columns](const std::array<std::string, core::kDriveColumns>& cells) {
        std::string out;
        // The entries of columns index the full cell array, so they set both which cells appear
        // and their order: {0, 2} prints cell 0, a tab, then cell 2.
        for (std::size_t i = 0; i < columns.size(); ++i) out += (i ? "\t" : "") + cells[std::size_t(columns[i])];
        std::printf("%s\n", out.c_str());
    };
    std::array<std::string, core::kDriveColumns> header;
    for (int c = 0; c < core::kDriveColumns; ++c) header[std::size_t(c)] = core::strings().text(core::kDriveColumnTitles[std::size_t(c)]);
    line(header);
    for (std::size_t i = 0; i < drives.size(); ++i) {
        // A disc just inserted spins up first; the window would show it a tick
        // later, a one-shot listing waits for it a little.
        core::DiscFacts facts = port.readNow(i, core::kRefreshFull);
        // At most 50 sleeps of 100 ms, so about 5 seconds per drive plus the reads. Drives are
        // polled in turn, so two slow ones can take 10. One still NotReady after that is printed
        // with its last facts.
        for (int tries = 0; tries < 50 && facts.state == core::DiscState::NotReady; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            facts = port.readNow(i, core::kRefreshFull);
        }
        line(core::driveCells(drives[i].facts, facts, o));
    }
    // Drives are released while the engine is still up; port was built on them and must not be
    // read after this.
    core::releaseDrives(drives);
    KoTerminate();
    return 0;
}

namespace {

// Needs no engine, only the stored log. An empty savePath selects stdout.
int showLog(const std::string& savePath) {
    core::SettingsStore store(platform::configDir());
    core::EventLog log;
    log.load(store.logPath());
    const std::string bytes = core::savedLog(log, core::logPanelTitle("&Log Panel", core::kAppName));
    if (savePath.empty()) {
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        return 0;
    }
    std::string error;
    if (!core::writeLogFile(savePath, bytes, error)) {
        std::fprintf(stderr, "miru-cli: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

void addWindowCommands(CLI::App& app, Options&, int& exitCode) {
    auto* log = app.add_subcommand("log", "print the stored event log in the log panel's saved layout");
    // Static because CLI11 keeps a reference and fills it during parsing, after this function has
    // returned; a plain local would dangle.
    static std::string savePath;
    log->add_option("--save", savePath, "write it to this file instead (replaced whole, never left half written)");
    // exitCode is captured by reference, so the caller's variable must outlive parsing.
    log->callback([&exitCode] { exitCode = showLog(savePath); });
}

}  // namespace miru::cli
