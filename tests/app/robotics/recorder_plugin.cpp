// A robotics plug-in for tests: it writes one line per call (command, record
// size, context) to $TAVOX_RECORD_FILE, answers with texts that fill their
// fields without a terminator, and uses the host's requests on command 41.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/robotics/tavox.h"

namespace {

int contextMark = 0;

void note(int32_t command, uint32_t size, const void* context, const char* extra = "") {
    const char* path = std::getenv("TAVOX_RECORD_FILE");
    if (!path) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%d %u %s%s\n", int(command), unsigned(size), context == &contextMark ? "ctx" : "null", extra);
        std::fclose(f);
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t TavoxEntry(void* context, const TavoxHost* host,
                                                                     int32_t command, void* record) {
    const uint32_t size = record ? *static_cast<const uint32_t*>(record) : 0;
    note(command, size, context);
    switch (command) {
        case TAVOX_START: {
            auto* s = static_cast<TavoxStart*>(record);
            std::memset(s->name, 'N', sizeof s->name);
            std::memset(s->menuTitle, 'M', sizeof s->menuTitle);
            std::memset(s->statusText, 'S', sizeof s->statusText);
            for (auto& label : s->labels) std::memset(label, 'L', sizeof label);  // beyond the drive count too
            s->items[2].show = 0;
            s->context = &contextMark;
            return std::getenv("TAVOX_REFUSE") ? 0 : 1;
        }
        case TAVOX_EXIT: {
            auto* e = static_cast<TavoxExit*>(record);
            e->block[0] = uint8_t(e->block[0] + 1);
            return 1;
        }
        case TAVOX_OPTIONS: {
            char unterminated[8];
            std::memset(unterminated, 'x', sizeof unterminated);
            host->statusText(host->self, "robot busy");
            host->event(host->self, 2, "bin almost full");
            const int32_t r = host->eject(host->self, 12345, 2);  // not a drive handle
            char extra[32];
            std::snprintf(extra, sizeof extra, " eject=%d", int(r));
            note(-1, 0, context, extra);
            return 1;
        }
    }
    return 1;
}
