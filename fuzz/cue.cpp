// The CUE parser on arbitrary text: a sheet either parses into tracks the
// table can hold, or is refused with message 186.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "formats/cue.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_cue: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ko::formats;
    CueSheet sheet;
    CueError err;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!parseCueText(text, sheet, err)) {
        check(err.message == kCueInvalid, "refusal without message 186");
        return 0;
    }
    check(!sheet.tracks.empty() && sheet.tracks.size() <= 99, "track count");
    for (const CueTrack& t : sheet.tracks) {
        check(t.file < sheet.files.size(), "track names a file that is not there");
        check(!t.indexes.empty(), "track without index");
        for (const CueIndex& i : t.indexes) check(i.frames >= 0 && i.frames < 100 * 4500, "time out of range");
    }
    (void)cueDescription(sheet, true);
    (void)cueCdText(sheet, nullptr);
    return 0;
}
