// miru-cli: the engine from the command line.
#include <cstdio>

#include "cli.h"
#include "kokit.h"

namespace miru::cli {

const char* transportName(int32_t type) {
    switch (type) {
        case KO_TRANSPORT_WDM: return "device service (11)";
        case KO_TRANSPORT_SPTI: return "system SCSI pass-through (12)";
        case KO_TRANSPORT_VXD: return "own VxD (13)";
        case KO_TRANSPORT_ASPI: return "built-in ASPI layer (14)";
    }
    return "unknown";
}

int32_t startEngine(const Options& options, int32_t* opened, char* build) {
    int32_t type = options.transport;
    int32_t r = KoInit(type, build);
    if (r != 0 && type == KO_TRANSPORT_WDM) {
        type = KO_TRANSPORT_SPTI;
        r = KoInit(type, build);
    }
    if (r != 0) std::fprintf(stderr, "miru-cli: the engine did not start (result %d)\n", r);
    if (opened) *opened = type;
    return r;
}

void addInfoCommand(CLI::App& app, Options& options, int& exitCode) {
    auto* info = app.add_subcommand("info", "start the engine, print its build and transport, stop it");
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
    app.add_option("--transport", options.transport, "11 device service, 12 system pass-through, 14 ASPI")
        ->check(CLI::IsMember({11, 12, 13, 14}));
    app.require_subcommand(1);
    addInfoCommand(app, options, exitCode);
    addDriveCommands(app, options, exitCode);
    addDiscCommands(app, options, exitCode);
    addRecordCommands(app, options, exitCode);
    CLI11_PARSE(app, argc, argv);
    return exitCode;
}
