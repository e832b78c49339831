// The five cells of a drive row, worked out from facts read off the drive and
// its disc. The facts are plain values so that the rules can be checked
// against recorded discs without a drive, and so that the window and miru-cli
// show exactly the same texts.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace miru::core {

struct DriveFacts {
    std::string letter;  // "E:" or the bus name where the platform gives no letter
    std::string vendor, product, revision;
    int32_t busType = 0;  // the engine's code ('s', 'a', 'u', 'f', 'x')
    int32_t bus = 0, target = 0;
    uint32_t mediaBits = 0, capabilities = 0;
    std::string mediaText;
};

struct TrackFacts {
    uint32_t flags = 0;  // KO_TRK_* bits
    int32_t session = 1;
    int32_t length = 0;  // sectors
};

// Pending: the drive has not answered yet (its answer comes at a later tick).
enum class DiscState { Ready, NotReady, NoDisc, Busy, Unknown, Pending };

struct DiscFacts {
    DiscState state = DiscState::Unknown;
    int32_t discType = -1;
    std::string typeName;
    bool blank = false, writable = false;
    int32_t sessions = 0;
    int64_t freeSectors = 0;
    std::string cdTextTitle;
    std::vector<TrackFacts> tracks;  // the invisible track of an appendable disc included, as the engine lists it
    bool hasVideoTs = false;         // \VIDEO_TS\VIDEO_TS.IFO on the volume
    bool hasVcd = false;             // \VCD\INFO.VCD on the volume
};

struct CellOptions {
    bool showPhysicalAddress = false, showFirmware = false, showBusType = false, showCapabilities = false;
    bool showSectors = false;
    std::string separator = ",";
};

enum DriveColumn { ColDrive = 0, ColName, ColMedia, ColContent, ColCapabilities, kDriveColumns };
// Header string numbers in the columns' natural order.
constexpr std::array<int32_t, kDriveColumns> kDriveColumnTitles = {511, 512, 513, 514, 515};
constexpr int kContentColumnWidth = 250;

const char* busTypeText(int32_t busType);  // null for an unknown code
std::string capabilityText(uint32_t capabilities);
std::string driveCell(const DriveFacts& d, const CellOptions& o);
std::string nameCell(const DriveFacts& d, const CellOptions& o);
std::string contentCell(const DiscFacts& disc, const CellOptions& o);
// In natural column order; the capabilities cell is empty when its column is off.
std::array<std::string, kDriveColumns> driveCells(const DriveFacts& d, const DiscFacts& disc, const CellOptions& o);

// What the icon of a row shows: the newest medium family the drive can write.
enum class DriveIcon { CdRom, CdWriter, DvdRom, DvdWriter };
DriveIcon driveIcon(uint32_t mediaBits);

}  // namespace miru::core
