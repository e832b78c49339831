// miru-cli drives: the drive list as the main window shows it.
#include <cstdio>
#include <string>
#include <vector>

#include "app/core/drive_cells.h"
#include "cli.h"
#include "kokit.h"

namespace miru::cli {
namespace {

// Prints the drives as an aligned text table. listDrives starts the engine, scans, and opens one
// drive at a time to turn its facts into a Row of plain strings. Since a Row owns its text, the
// engine is ended before the widths are measured and the table is printed. A drive that does not
// open is reported and skipped, yet makes the exit code 1. addDriveCommands ties this to the
// command line and passes --view on to listDriveView instead.
struct Row {
    std::string drive, name, media, capabilities;
};

// The window's texts, so both show a drive alike.
using core::capabilityText;

// The drive list's optional columns (the main window's View toggles).
struct Show {
    bool address = false, firmware = false, busType = false;
};

// May give null, which listDrives takes as no bus type to show.
const char* busTypeName(int32_t type) { return core::busTypeText(type); }

int listDrives(const Options& options, const Show& show) {
    if (startEngine(options) != 0) return 1;
    int32_t count = 0;
    char names[KO_DRIVE_NAME_LIST_SIZE] = {};
    int32_t r = KoScanDrives(&count, names);
    if (r != 0 && r != 1) {
        std::fprintf(stderr, "miru-cli: the drive scan failed (result %d)\n", r);
        // No guard object ends the engine here, so every return after a successful start needs its
        // own KoTerminate.
        KoTerminate();
        return 1;
    }
    std::vector<Row> rows;
    int exitCode = 0;
    // The names lie one after another, each closed by a NUL, with an empty name as the end: from
    // "h0t0" the step is 4 + 1 bytes.
    for (const char* name = names; *name; name += std::string(name).size() + 1) {
        KoDriveHandle h = 0;
        r = KoGetDriveHandle(name, &h);
        if (r != 0) {
            std::fprintf(stderr, "miru-cli: drive %s did not open (result %d)\n", name, r);
            exitCode = 1;
            // Nothing was opened, so the release at the loop's end is rightly passed over.
            continue;
        }
        int32_t bus = 0, target = 0, busType = 0;
        uint32_t caps = 0;
        // Zeroed so that a text the call leaves alone reads as empty.
        char revision[5] = {}, display[64] = {}, media[64] = {};
        KoDriveDescr(h, &bus, &target, nullptr, &busType, nullptr, &caps, nullptr, nullptr, nullptr,
                     revision, nullptr, display, media);
        std::string drive = "(" + std::string(name) + ")";
        if (show.address)
            drive = "Bus:" + std::to_string(bus) + " Id:" + std::to_string(target) + " " + drive;
        std::string label = display;
        if (show.firmware) label += std::string(" {") + revision + "}";
        if (show.busType && busTypeName(busType))
            label += std::string(" | ") + busTypeName(busType);
        rows.push_back({drive, label, media, capabilityText(caps)});
        KoReleaseDriveHandle(h);
    }
    KoTerminate();

    Row header{"Drive", "Name", "Supported media", "Capabilities"};
    // Starting from the headings keeps a column at least as wide as its title. The last column
    // needs no width, as nothing follows it.
    std::size_t w[3] = {header.drive.size(), header.name.size(), header.media.size()};
    for (const Row& row : rows) {
        w[0] = std::max(w[0], row.drive.size());
        w[1] = std::max(w[1], row.name.size());
        w[2] = std::max(w[2], row.media.size());
    }
    auto print = [&](const Row& row) {
        // The * width takes an int, hence the casts from size_t.
        std::printf("%-*s  %-*s  %-*s  %s\n", int(w[0]), row.drive.c_str(), int(w[1]),
                    row.name.c_str(), int(w[2]), row.media.c_str(), row.capabilities.c_str());
    };
    print(header);
    for (const Row& row : rows) print(row);
    if (rows.empty()) std::printf("no CD or DVD drives found\n");
    return exitCode;
}

}  // namespace

void addDriveCommands(CLI::App& app, Options& options, int& exitCode) {
    auto* drives = app.add_subcommand(
        "drives", "list every drive with its name, supported media and capabilities");
    // static, like view below, because the callback reads it after this function has returned.
    static Show show;
    drives->add_flag("-a,--address", show.address, "show each drive's bus and target id");
    drives->add_flag("-f,--firmware", show.firmware, "show the firmware revision");
    drives->add_flag("-b,--bus-type", show.busType, "show the bus type (device service only)");
    static bool view = false;
    drives->add_flag("--view", view, "the main window's cells, with its settings' column choices");
    // With --view the three column flags have no effect, since show is not passed on.
    drives->callback([&options, &exitCode] { exitCode = view ? listDriveView(options) : listDrives(options, show); });
}

}  // namespace miru::cli
