// miru-cli: the engine from the command line.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cli.h"
#include "kokit.h"
#include "miru/platform/device_service.h"

namespace miru::cli {

// The number in brackets is the value --transport takes; a type outside these four falls through
// to "unknown".
const char* transportName(int32_t type) {
    switch (type) {
        case KO_TRANSPORT_WDM: return "device service (11)";
        case KO_TRANSPORT_SPTI: return "system SCSI pass-through (12)";
        case KO_TRANSPORT_VXD: return "own VxD (13)";
        case KO_TRANSPORT_ASPI: return "built-in ASPI layer (14)";
    }
    return "unknown";
}

// The engine's own word on a failed start, where it has one.
void printInitFailure() {
    // The buffer starts zeroed and is printed only when the call returns 0 and left text in it, so
    // a failure without a stored reason adds no empty line.
    char why[KO_INIT_FAILURE_SIZE] = {};
    if (KoGetInitFailure(why) == 0 && why[0]) std::fprintf(stderr, "miru-cli: %s\n", why);
}

// Returns the result of the last KoInit tried, 0 on success. A default transport 11 that fails is
// retried as 12; one given with --transport is never swapped. opened may be null, and is written
// on failure too, with the last type tried.
int32_t startEngine(const Options& options, int32_t* opened, char* build) {
    int32_t type = options.transport;
    int32_t r = KoInit(type, build);
    std::string why;
    if (r != 0 && type == KO_TRANSPORT_WDM) {
        // The engine answers 21 alone; the same connection rule it follows says why.
        const std::string path = miru::platform::deviceServiceSocketPath();
        const int fd = miru::platform::connectDeviceService(path, why);
        // The connection was only a probe, so it is closed at once; the cleared why makes the
        // message below blame the engine instead.
        if (fd >= 0) {
            ::close(fd);
            why.clear();
        }
        if (options.transportGiven) {
            std::fprintf(stderr, "miru-cli: the device service cannot be used (transport 11 asked for): %s\n",
                         why.empty() ? "the engine refused it" : why.c_str());
        } else {
            type = KO_TRANSPORT_SPTI;
            r = KoInit(type, build);
        }
    }
    if (r != 0) std::fprintf(stderr, "miru-cli: the engine did not start (result %d)\n", r);
    if (opened) *opened = type;
    if (r != 0) printInitFailure();
    return r;
}

void addInfoCommand(CLI::App& app, Options& options, int& exitCode) {
    auto* info = app.add_subcommand("info", "start the engine, print its build and transport, stop it");
    // Runs inside the parse in main, so options and exitCode must still be alive then; a failure
    // travels back through exitCode.
    info->callback([&options, &exitCode] {
        char build[16] = {};
        int32_t opened = 0;
        if (startEngine(options, &opened, build) != 0) {
            exitCode = 1;
            return;
        }
        std::printf("KoKit build %s\n", build);
        std::printf("transport: %s\n", transportName(opened));
        int32_t r = KoTerminate();
        if (r != 0) {
            std::fprintf(stderr, "miru-cli: the engine did not stop (result %d)\n", r);
            exitCode = 1;
        }
    });
}

}  // namespace miru::cli

int main(int argc, char** argv) {
    using namespace miru::cli;
    CLI::App app{"miru-cli: drives, discs and sectors through the KoKit engine"};
    Options options;
    int exitCode = 0;
    // The each hook runs only when the option is present, which lets startEngine tell an explicit
    // "--transport 11" from the default 11.
    app.add_option("--transport", options.transport,
                   "11 device service, 12 system pass-through, 14 ASPI (default: 11, else 12)")
        ->check(CLI::IsMember({11, 12, 13, 14}))
        ->each([&options](const std::string&) { options.transportGiven = true; });
    app.require_subcommand(1);
    addInfoCommand(app, options, exitCode);
    addDriveCommands(app, options, exitCode);
    addDiscCommands(app, options, exitCode);
    addRecordCommands(app, options, exitCode);
    addAudioCommands(app, options, exitCode);
    addDiCommands(app, options, exitCode);
    addExtractCommands(app, options, exitCode);
    addImageCommands(app, options, exitCode);
    addSessionCommands(app, options, exitCode);
    addAppCommands(app, options, exitCode);
    addWindowCommands(app, options, exitCode);
    // The macro runs the chosen subcommand's callback, and returns from main by itself on a parse
    // error or --help.
    CLI11_PARSE(app, argc, argv);
    return exitCode;
}
