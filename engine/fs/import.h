// Loading the tree of a recorded session into a volume: UDF first, else the
// Joliet hierarchy, else the primary ISO 9660 one.
//
// The disc is outside input. Everything read from it is checked before it is
// used: descriptors are found by their tags, lengths are held to what was
// read, every directory is entered once (a loop or a shared directory ends
// the walk), names that no path may hold are left out, and what is allocated
// for one directory or for the whole tree is capped.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "fs/volume.h"

namespace ko::fs {

// Sectors of one read: 128 KiB, what the kernel moves in one transfer.
constexpr uint32_t kImportRunSectors = 64;
constexpr uint32_t kImportSectorBytes = 2048;
// A directory larger than this is taken for a damaged one (25), so a forged
// length never makes the walk allocate or loop without end.
constexpr uint64_t kMaxImportedDirectoryBytes = 64ull << 20;
// Entries of one import at most (25 beyond): the tree's memory stays bounded
// whatever a forged disc claims.
constexpr uint32_t kMaxImportedEntries = 1u << 20;
// Bytes the walkers hold besides the tree (directories still to walk, and
// the UDF entries kept until their tree proved usable) at most (25 beyond).
constexpr uint64_t kMaxImportHeldBytes = 128ull << 20;

// The importer reads through this: `count` (1..kImportRunSectors) sectors of
// 2048 bytes from `lba` into `out`; 0 or a result code.
class SectorSource {
public:
    virtual ~SectorSource() = default;
    virtual int32_t read(uint32_t lba, uint32_t count, uint8_t* out) = 0;
};

// kFromRockRidge: the primary ISO 9660 hierarchy, named by its Rock Ridge entries.
enum ImportedFrom : int32_t { kFromNothing = 0, kFromIso = 1, kFromJoliet = 2, kFromUdf = 3, kFromRockRidge = 4 };

struct ImportReport {
    int32_t from = kFromNothing;
    uint32_t skipped = 0;  // entries left out: names no path may hold, kinds no tree holds
    uint32_t fsEnd = 0;    // first sector after the file system that was read
};

// Imports the session whose track starts at `base` (`trackLength` sectors, 0
// when not known) into `v`. Entries imported before an error stay in the tree.
int32_t importSession(Volume& v, SectorSource& source, uint32_t base, uint32_t trackLength, ImportReport& report);

// ---- Shared by the ISO and UDF walkers ---------------------------------

// One entry found on the disc, as the tree is to receive it.
struct ImportedEntry {
    std::string_view path;  // "\dir\name"
    bool dir = false;
    bool hidden = false;
    int64_t createTime = 0, modifyTime = 0;
    uint64_t size = 0;
    uint32_t lba = 0;  // absolute address of the data (files)
};

class EntrySink {
public:
    virtual ~EntrySink() = default;
    virtual int32_t add(const ImportedEntry& e) = 0;
};

// Why a name cannot be a component of a tree path: empty, "." or "..",
// a separator of either kind, NUL or another control character.
bool refusedName(std::string_view name);
// Appends `name` to `path` with the tree's separator; false (path unchanged)
// when the result would not fit the tree's path buffers.
bool extendPath(std::string& path, std::string_view name);
// Latin-1 bytes and big-endian UTF-16 as the tree's UTF-8.
std::string latin1ToUtf8(std::string_view bytes);
std::string utf16BEToUtf8(const uint8_t* p, std::size_t bytes);
// Seconds since 1970 UTC of a civil date and time given in UTC.
int64_t civilToUtc(int year, int month, int day, int hour, int minute, int second);
// The same for a local time of this machine (a date whose zone is not recorded).
int64_t localToUtc(int year, int month, int day, int hour, int minute, int second);

// The walkers. Each returns 0, a reader error, or the code of what it could
// not follow (26 structure, 25 size) and fills `report`.
struct IsoRoot {
    uint32_t extent = 0, size = 0;
    uint32_t volumeSpace = 0;
    bool joliet = false;
};
// Finds the primary and the Joliet descriptor (26 when neither is there).
int32_t findIsoRoots(SectorSource& source, uint32_t base, uint32_t trackLength, IsoRoot& primary, bool& havePrimary,
                     IsoRoot& joliet, bool& haveJoliet);
int32_t walkIso(SectorSource& source, const IsoRoot& root, EntrySink& sink, ImportReport& report);

// A reader error ends the import; anything else the UDF walker reports means
// the ISO hierarchies may still be tried.
inline bool readerFailure(int32_t r) { return r < 0 || (r != 0 && r != 25 && r != 26); }
// 0 with no UDF anchor at base + 256 sets `present` false.
int32_t walkUdf(SectorSource& source, uint32_t base, uint32_t trackLength, EntrySink& sink, ImportReport& report,
                bool& present);

}  // namespace ko::fs
