// fs_import_reads [FILES]: how KoFSLoadExisting reads a large disc. The tree
// (FILES files of one byte, 100 to a folder) is made into an image by
// genisoimage, once with Joliet and once with a UDF bridge, and loaded from a
// virtual recorder; the command monitor counts every READ and the sectors it
// moved. Each sector should come once: sectors read == distinct sectors.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "kokit.h"
#include "kowdm_fixture.h"

namespace {

namespace stdfs = std::filesystem;

// Totals that monitor fills in through its context pointer while one image loads. lbas keeps
// duplicates, so a sector fetched twice raises sectors but not the distinct count that main
// derives from it.
struct Count {
    uint64_t commands = 0, sectors = 0;
    std::multiset<uint32_t> lbas;
};

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Looks at the operation code first, because the transfer length sits elsewhere in READ CD (0xBE,
// bytes 6 to 8), READ(12) (0xA8, bytes 6 to 9) and READ(10) (0x28, bytes 7 and 8). Other commands
// return uncounted.
void monitor(void* context, int32_t, double, double, const uint8_t* cdb, int32_t, int32_t, const void*, int32_t,
             int32_t, int32_t, const uint8_t*) {
    auto* c = static_cast<Count*>(context);
    uint32_t n = 0;
    if (cdb[0] == 0xBE) n = uint32_t(cdb[6]) << 16 | cdb[7] << 8 | cdb[8];
    else if (cdb[0] == 0xA8) n = be32(cdb + 6);
    else if (cdb[0] == 0x28) n = uint32_t(cdb[7]) << 8 | cdb[8];
    else return;
    ++c->commands;
    c->sectors += n;
    // All three commands carry the start address in bytes 2 to 5. A READ(10) at 256 for 32 sectors
    // inserts 256 to 287.
    const uint32_t lba = be32(cdb + 2);
    for (uint32_t k = 0; k < n; ++k) c->lbas.insert(lba + k);
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 20000;
    const stdfs::path dir = stdfs::temp_directory_path() / ("fs_import_reads." + std::to_string(getpid()));
    const stdfs::path src = dir / "src";
    for (int i = 0; i < files; ++i) {
        const stdfs::path folder = src / ("folder" + std::to_string(i / 100));
        // The first file of each hundred makes its folder: file 200 creates folder2, and file 250
        // finds it there.
        if (i % 100 == 0) stdfs::create_directories(folder);
        std::ofstream(folder / ("file" + std::to_string(i) + ".txt")) << char('a' + i % 26);
    }
    // The service has to exist first, since its socket path becomes KOWDM_DEVICE, which is set
    // ahead of the KoInit calls in the loop.
    miru::test::KowdmService svc(nlohmann::json{{"drives", {{{"personality", "dvd-burner"}, {"loadMs", 10}}}}});
    setenv("KOWDM_DEVICE", svc.socketPath().c_str(), 1);
    int status = 0;
    for (const char* options : {"-J", "-udf -J"}) {
        const std::string iso = (dir / "disc.iso").string();
        const std::string cmd = std::string("genisoimage -quiet ") + options + " -o " + iso + " " + src.string();
        if (std::system(cmd.c_str()) != 0) return 1;
        const uint64_t sectors = stdfs::file_size(iso) / 2048;
        // The temporary stream closes at the end of this statement, so the description is written
        // out before the insert request names it.
        std::ofstream(dir / "disc.json") << nlohmann::json{
            {"type", "dvd+r"},
            {"sessions", {{{"tracks", {{{"mode", "mode1"}, {"length", sectors}, {"file", "disc.iso"}}}}}}}}.dump();
        svc.control({{"op", "insert"}, {"drive", 0}, {"medium", (dir / "disc.json").string()}});
        if (KoInit(KO_TRANSPORT_WDM, nullptr) != 0) return 1;
        int32_t count = 0;
        KoScanDrives(&count, nullptr);
        KoDriveHandle drive = 0;
        if (KoGetDriveHandle("h100t0", &drive) != 0) return 1;
        // Waits at most 500 times 10 ms. A drive that is still not ready is left to the disc
        // information call below, whose failure ends the run.
        for (int i = 0; i < 500 && KoGetReadyStatus(drive) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        int32_t type = KO_DISC_REREAD;
        if (KoGetDiscBasicInfo(drive, &type, nullptr, nullptr, nullptr, nullptr) != 0) return 1;
        KoFSHandle fs = 0;
        KoFSInit(&fs);
        Count c;
        // Attached only after the readiness polling and the disc information call, and detached
        // right after the load, so the figures cover KoFSLoadExisting alone.
        KoSetCommandMonitor(drive, &c, monitor);
        const auto start = std::chrono::steady_clock::now();
        const int32_t r = KoFSLoadExisting(fs, drive, 0, 0);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        KoSetCommandMonitor(drive, nullptr, nullptr);
        int32_t from = 0;
        KoFSGetImportInfo(fs, &from, nullptr, nullptr, nullptr, nullptr);
        const std::set<uint32_t> distinct(c.lbas.begin(), c.lbas.end());
        std::printf("%-8s %d files, %d folders: result %d via %s, %llu READ commands, %llu sectors read, %zu distinct "
                    "(goal: each once), %.2f s\n",
                    options, files, (files + 99) / 100, r, from == KO_FS_FROM_UDF ? "UDF" : "Joliet",
                    static_cast<unsigned long long>(c.commands), static_cast<unsigned long long>(c.sectors),
                    distinct.size(), seconds);
        // Reads of sectors 10, 11 and 11 give 3 against 2 distinct and fail the run. The loop
        // still goes on, so the other image is measured too.
        if (r != 0 || c.sectors != distinct.size()) status = 1;
        KoFSEnd(fs);
        KoReleaseDriveHandle(drive);
        KoTerminate();
    }
    stdfs::remove_all(dir);
    return status;
}
