// A disc of forged sectors, loaded as a recorded session. The input is a list
// of sectors: a 16-bit address, a 16-bit length (at most 2048) and that many
// bytes, the rest of the sector zero; sectors not listed read as zeros, and
// reads beyond 65536 + 64 sectors fail as a drive's would. Whatever the bytes,
// the import ends with a result code, reads only whole runs it asked for, and
// leaves a tree that enumerates.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <vector>

#include "frame/codes.h"
#include "fs/import.h"
#include "fs/volume.h"
#include "kokit.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fs_import: %s\n", what);
    std::abort();
}

class BufferSource : public ko::fs::SectorSource {
public:
    BufferSource(const uint8_t* data, size_t size) {
        while (size >= 4) {
            const uint32_t lba = uint32_t(data[0] | data[1] << 8);
            const size_t n = std::min<size_t>({size_t(data[2] | data[3] << 8), size - 4, size_t(2048)});
            std::vector<uint8_t>& s = sectors_[lba];
            s.assign(2048, 0);
            std::memcpy(s.data(), data + 4, n);
            data += 4 + n;
            size -= 4 + n;
        }
    }
    int32_t read(uint32_t lba, uint32_t count, uint8_t* out) override {
        if (count == 0 || count > ko::fs::kImportRunSectors) fail("a run outside 1..64 sectors");
        if (++reads > 200000) fail("no end of reads");
        if (uint64_t(lba) + count > 65536 + 64) return ko::scsiError(5, 0x21, 0, 0x28);
        for (uint32_t k = 0; k < count; ++k) {
            auto it = sectors_.find(lba + k);
            if (it == sectors_.end())
                std::memset(out + size_t(k) * 2048, 0, 2048);
            else
                std::memcpy(out + size_t(k) * 2048, it->second.data(), 2048);
        }
        return 0;
    }
    uint64_t reads = 0;

private:
    std::map<uint32_t, std::vector<uint8_t>> sectors_;
};

int32_t visit(void* context, const char* path, int32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    if (!path || path[0] != '\\' || std::strlen(path) > 511) fail("a path the tree never holds");
    ++*static_cast<uint64_t*>(context);
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = [] {
        if (KoInit(KO_TRANSPORT_SPTI, nullptr) != 0 && KoInit(KO_TRANSPORT_ASPI, nullptr) != 0) fail("engine");
        return true;
    }();
    (void)started;
    KoFSHandle fs = 0;
    if (KoFSInit(&fs) != 0) fail("no volume");
    auto v = ko::fs::volumeFromHandle(fs);
    BufferSource source(data, size);
    ko::fs::ImportReport report;
    const int32_t r = ko::fs::importSession(*v, source, 0, 0, report);
    if (r == 2) fail("an import that claims to be running");
    uint64_t entries = 0;
    if (KoFSEnumerate(fs, &entries, visit) != 0) fail("the tree does not enumerate");
    if (entries > ko::fs::kMaxImportedEntries) fail("more entries than the cap");
    v.reset();
    KoFSEnd(fs);
    return 0;
}
