// Files of VIDEO_TS and AUDIO_TS made from the input's bytes: the placement
// plan and the layer break must stay inside what was read, and a plan that
// succeeds must hold files that exist, in order, apart and on a DVD.
//
// Input: pad byte, capacity byte, minimum byte, then records of
// [name index][declared sectors][length u16 big-endian][that many bytes].
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fs/dvd_video.h"

namespace {

// Turns the input into two in-memory file tables, one per DVD zone, plans a placement over them
// and checks each planned file against the same tables. A successful plan then supplies the IFO
// addresses and image end for the layer break search, while the cell walk runs over the video zone
// whatever the plan returned. A broken check ends in an abort, which the fuzzer records as a
// crash. The tables are rebuilt on each call, so no input affects the next.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "ifo: %s\n", what);
    std::abort();
}

const char* const kNames[] = {
    "VIDEO_TS.IFO", "VIDEO_TS.VOB", "VIDEO_TS.BUP", "VTS_01_0.IFO", "VTS_01_0.VOB", "VTS_01_1.VOB",
    "VTS_01_2.VOB", "VTS_01_0.BUP", "VTS_02_0.IFO", "VTS_02_1.VOB", "VTS_02_0.BUP", "AUDIO_TS.IFO",
    "AUDIO_PP.IFO", "DVDAUDIO.MKB", "AUDIO_TS.VOB", "AUDIO_TS.BUP", "AUDIO_SV.IFO", "AUDIO_SV.VOB",
    "AUDIO_SV.BUP", "ATS_01_0.IFO", "ATS_01_1.AOB", "ATS_01_2.AOB", "ATS_01_0.BUP", "DVDAUDIO.BUP",
};
constexpr std::size_t kNameCount = sizeof kNames / sizeof kNames[0];

struct File {
    std::vector<uint8_t> bytes;  // what a read gets
    // Never below bytes.size(), but may be above it, so a reader can meet the end of the data
    // before the size it was told.
    uint64_t size = 0;           // what the tree says
};

class Files final : public ko::fs::DvdFiles {
public:
    std::map<std::string, File> zone[2];
    bool find(ko::fs::DvdZone z, std::string_view name, uint64_t* bytes) override {
        auto& m = zone[int(z)];
        auto it = m.find(std::string(name));
        if (it == m.end()) return false;
        *bytes = it->second.size;
        return true;
    }
    int32_t read(ko::fs::DvdZone z, std::string_view name, uint64_t offset, uint8_t* p, std::size_t count,
                 std::size_t* got) override {
        auto& m = zone[int(z)];
        auto it = m.find(std::string(name));
        if (it == m.end()) fail("read of a file that is not there");
        const std::vector<uint8_t>& b = it->second.bytes;
        *got = 0;
        // Testing the offset first keeps the subtraction from wrapping. With 10 bytes held, offset
        // 8 and count 4 give 2; an offset of 10 or more gives 0, and the call still returns 0.
        if (offset < b.size()) *got = std::min<std::size_t>(count, b.size() - std::size_t(offset));
        if (*got) std::memcpy(p, b.data() + offset, *got);
        return 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const uint32_t pad = data[0] % 32;
    const uint64_t capacity = uint64_t(data[1]) * 64;
    const uint64_t minimum = uint64_t(data[2]) * 8;
    Files files;
    std::size_t at = 3;
    while (at + 4 <= size) {
        const char* name = kNames[data[at] % kNameCount];
        const uint64_t declared = uint64_t(data[at + 1]) * 2048;
        std::size_t n = std::size_t(data[at + 2]) << 8 | data[at + 3];
        at += 4;
        // The last record may promise more than the input holds; it then gets what is left.
        n = std::min(n, size - at);
        File f;
        f.bytes.assign(data + at, data + at + n);
        f.size = std::max<uint64_t>(declared, n);
        at += n;
        const std::string s(name);
        const bool audio = s.rfind("VIDEO_TS", 0) != 0 && s.rfind("VTS_", 0) != 0;
        // A repeated name replaces the earlier file, so each zone holds a name once.
        files.zone[audio ? 1 : 0][s] = std::move(f);
    }

    std::vector<ko::fs::DvdPlacement> plan;
    const int32_t r = ko::fs::planDvdPlacement(files, pad, plan);
    if (r != 0 && r != 202 && r != 30) fail("placement result");
    // This also means the loop below only has work after a successful plan.
    if (r != 0 && !plan.empty()) fail("a failed plan keeps files");
    std::array<uint64_t, 100> ifoLba{};
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const ko::fs::DvdPlacement& p = plan[i];
        uint64_t bytes = 0;
        if (!files.find(p.zone, p.name, &bytes)) fail("a planned file is not there");
        // Sizes round up to whole sectors: 2048 bytes take 1, 2049 take 2, an empty file 0.
        if (p.sectors != (bytes + 2047) / 2048) fail("planned size");
        if (p.lba + p.sectors > ko::fs::kDvdMaxSectors) fail("planned past any DVD");
        if (i > 0 && plan[i - 1].lba + plan[i - 1].sectors > p.lba) fail("planned files overlap");
        // VTS_02_0.IFO fills entry 2. The two digits at position 4 keep the index below 100, and
        // entries without a planned IFO stay 0.
        if (p.zone == ko::fs::DvdZone::kVideo && p.name.size() == 12 && p.name.compare(0, 4, "VTS_") == 0 &&
            p.name.compare(6, 6, "_0.IFO") == 0)
            ifoLba[std::size_t(std::atoi(p.name.substr(4, 2).c_str()))] = 300 + p.lba;
    }
    if (r == 0) {
        uint64_t end = 300;
        for (const auto& p : plan) end = std::max(end, 300 + p.lba + p.sectors);
        uint32_t brk = 0;
        const int32_t b = ko::fs::findLayerBreak(files, ifoLba, capacity + end / 2, end, minimum, &brk);
        if (b != 0 && b != 202 && b != 30) fail("layer break result");
        // With end 1000, capacity 6400 and minimum 0, the break must lie in 500 to 3449; a minimum
        // above 3450 raises the upper limit.
        if (b == 0 && (brk < end / 2 || brk >= std::max<uint64_t>((capacity + end / 2) / 2, minimum)))
            fail("break outside the image's middle");
        if (b != 0 && brk != 0) fail("no break with an address");
    }
    // The cell walk straight over every IFO's bytes.
    for (const auto& [name, f] : files.zone[0]) {
        uint64_t brk = 0;
        bool found = false;
        ko::fs::cellBreak(f.bytes, 300, capacity * 8, capacity * 2, &brk, &found);
        if (!found && brk != 0) fail("a break without a cell");
    }
    return 0;
}
