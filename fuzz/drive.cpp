// Input: byte 0 picks the personality and medium (high bit: the rest is a media
// description to parse instead); then commands, each a CDB length (6..16), the
// CDB, a direction byte, a 16-bit data length and, for data out, the data. After the
// commands the drive saves its medium and a new drive loads it from the state folder;
// descriptions are saved and loaded too.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "medium.h"
#include "virtual_drive.h"

namespace {

std::string folder() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/fuzz-drive-XXXXXX";
        std::string d = mkdtemp(tmpl);
        nlohmann::json desc = {
            {"type", "cd-rom"},
            {"mcn", "0123456789012"},
            {"cdText", {{{"language", 9}, {"title", {"A", "B", "C"}}}}},
            {"sessions",
             {{{"tracks", {{{"mode", "audio"}, {"length", 60}, {"isrc", "USABC0400001"}}, {{"mode", "mode1"}, {"length", 40}}}}},
              {{"format", 32}, {"tracks", {{{"mode", "mode2"}, {"length", 30}}}}}}}};
        std::ofstream(d + "/disc.json") << desc.dump();
        return d;
    }();
    return dir;
}

const char* kMedia[] = {"blank:cd-r", "blank:cd-rw", "blank:dvd-r",  "blank:dvd+r",    "blank:dvd+r-dl",
                        "blank:dvd-rw", "blank:dvd+rw", "blank:dvd-ram", "blank:dvd-rw-ro", nullptr};
const char* kPersonalities[] = {"dvd-burner", "cd-burner", "legacy-cd-burner", "no-read-cd"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (data[0] & 0x80) {
        nlohmann::json j = nlohmann::json::parse(data + 1, data + size, nullptr, false);
        if (j.is_discarded()) return 0;
        std::string error;
        auto m = kowdm::Medium::fromJson(j, error);
        if (m) {
            auto packs = m->cdText;
            (void)kowdm::parseCdTextPacks(packs);
            // What the drive saves must be JSON (dump throws on bytes that are not UTF-8)
            // and must load again as the same medium.
            const std::string saved = m->toJson().dump();
            auto again = kowdm::Medium::fromJson(nlohmann::json::parse(saved), error);
            if (!again) abort();
            if (again->toJson().dump() != saved) abort();
        }
        return 0;
    }
    const std::string state = folder() + "/state";
    std::filesystem::remove_all(state);
    nlohmann::json config = {{"personality", kPersonalities[(data[0] >> 4) & 3]},
                             {"powerOnAttention", false},
                             {"loadMs", 0},
                             {"blankMs", 0},
                             {"formatMs", 0},
                             {"closeMs", 0}};
    auto drive = kowdm::VirtualDrive::create(config, state, 0);
    const int pick = data[0] & 0x0F;
    const char* medium = pick < 9 ? kMedia[pick] : nullptr;
    std::string source = medium ? medium : folder() + "/disc.json";
    drive->control({{"op", "insert"}, {"medium", source}});
    size_t at = 1;
    std::vector<uint8_t> buf;
    while (at < size) {
        size_t len = 6 + data[at++] % 11;
        if (at + len + 3 > size) break;
        std::vector<uint8_t> cdb(data + at, data + at + len);
        at += len;
        int dir = data[at++] % 3;
        size_t n = static_cast<size_t>(data[at]) << 8 | data[at + 1];
        at += 2;
        if (dir == 0) {
            n = std::min(n, size - at);
            buf.assign(data + at, data + at + n);
            at += n;
        } else {
            buf.assign(dir == 1 ? n : 0, 0);
        }
        kowdm::CommandResult r = drive->execute(cdb, dir, buf, 1000);
        if (r.dataInLength > buf.size()) abort();
    }
    // Saved and loaded again, as a restart of the service does: the medium comes back
    // as it was described.
    drive->save();
    const nlohmann::json before = drive->control({{"op", "status"}});
    drive.reset();
    drive = kowdm::VirtualDrive::create(config, state, 0);
    const nlohmann::json after = drive->control({{"op", "status"}});
    if (before.value("medium", nlohmann::json()) != after.value("medium", nlohmann::json())) abort();
    return 0;
}
