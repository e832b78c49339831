// The drive list's facts read through the engine: the drive description, the
// disc facts of a row, and the cheap poll that notices a changed medium.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/core/drive_cells.h"
#include "app/core/drive_tracker.h"

namespace miru::core {

struct ListedDrive {
    int32_t handle = 0;
    std::string busName;
    DriveFacts facts;
};

// Runs the engine's drive scan and takes a handle for every drive found (at
// most 26). The caller releases them with releaseDrives.
std::vector<ListedDrive> scanDrives();
void releaseDrives(std::vector<ListedDrive>& drives);
DriveFacts describeDrive(int32_t handle, const std::string& busName);

// Reads one 2048-byte sector; false when it cannot be read.
using SectorReader = std::function<bool(uint32_t lba, std::span<uint8_t, 2048> sector)>;
// Whether a path of ISO 9660 names (compared without regard to case and
// version) exists in the volume of the first session. Bounded: directories
// larger than 64 sectors are not searched.
bool isoPathExists(const SectorReader& read, const std::vector<std::string>& components);

// The first CD-Text title (pack 0x80) of the engine's CD-Text text.
std::string cdTextTitle(const char* text, std::size_t size);

// Polls by plain commands and reads the facts of the engine; never used for a
// busy drive. Each drive's commands run on a thread of its own and are
// waited for a short while only, so one slow drive holds back neither the
// other rows nor the tick: its answer is taken at a later call, and no second
// command is sent to it while the first is out.
class KokitDrivePort : public DrivePort {
public:
    explicit KokitDrivePort(std::vector<ListedDrive> drives, int answerWaitMs = 150);
    ~KokitDrivePort() override;
    PollResult poll(std::size_t index) override;
    DiscFacts read(std::size_t index, int level) override;
    const std::vector<ListedDrive>& drives() const { return drives_; }
    // The same, waiting for the drive's answer.
    PollResult pollNow(std::size_t index);
    DiscFacts readNow(std::size_t index, int level);

private:
    struct Lane;
    std::vector<ListedDrive> drives_;
    std::vector<std::unique_ptr<Lane>> lanes_;
    int waitMs_;
};

// Classifies the result of TEST UNIT READY: 06/28 (medium may have changed)
// and the medium events of GET EVENT STATUS NOTIFICATION give Changed.
PollResult pollResultOf(int32_t turResult, int mediaEventCode);

}  // namespace miru::core
