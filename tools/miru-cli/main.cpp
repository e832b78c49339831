// miru-cli: the engine from the command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kokit.h"

namespace {

const char* transportName(int32_t type) {
    switch (type) {
        case KO_TRANSPORT_WDM: return "device service (11)";
        case KO_TRANSPORT_SPTI: return "system SCSI pass-through (12)";
        case KO_TRANSPORT_VXD: return "own VxD (13)";
        case KO_TRANSPORT_ASPI: return "built-in ASPI layer (14)";
    }
    return "unknown";
}

// The application starts on the device service and falls back to the system pass-through.
int32_t startEngine(int32_t requested, char* build, int32_t& opened) {
    int32_t r = KoInit(requested, build);
    opened = requested;
    if (r != 0 && requested == KO_TRANSPORT_WDM) {
        r = KoInit(KO_TRANSPORT_SPTI, build);
        opened = KO_TRANSPORT_SPTI;
    }
    return r;
}

int cmdInfo(int32_t transport) {
    char build[16] = {};
    int32_t opened = 0;
    int32_t r = startEngine(transport, build, opened);
    if (r != 0) {
        std::fprintf(stderr, "miru-cli: the engine did not start (result %d)\n", r);
        return 1;
    }
    std::printf("KoKit build %s\n", build);
    std::printf("transport: %s\n", transportName(opened));
    r = KoTerminate();
    if (r != 0) {
        std::fprintf(stderr, "miru-cli: the engine did not stop (result %d)\n", r);
        return 1;
    }
    return 0;
}

void usage() {
    std::fprintf(stderr,
                 "usage: miru-cli [--transport 11|12|14] COMMAND\n"
                 "commands:\n"
                 "  info      start the engine, print its build and transport, stop it\n");
}

}  // namespace

int main(int argc, char** argv) {
    int32_t transport = KO_TRANSPORT_WDM;
    std::string command = "info";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--transport" && i + 1 < argc) {
            transport = std::atoi(argv[++i]);
        } else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else {
            command = a;
        }
    }
    if (command == "info") return cmdInfo(transport);
    usage();
    return 2;
}
