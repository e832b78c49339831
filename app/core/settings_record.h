// The settings record: every option of the program and the kept defaults of
// the actions in one fixed layout, stored byte for byte. Older files must keep
// reading correctly, so fields are never moved: a later feature fills a block
// that is already reserved here at its final offset and size.
#pragma once
#include <cstddef>
#include <cstdint>

namespace miru::core {

constexpr int32_t kSettingsSignature = 6969;
constexpr std::size_t kSettingsSize = 7976;
constexpr std::size_t kSettingsReadLimit = 7992;  // a stored value longer than this is refused unread

struct Rect32 {
    int32_t left, top, right, bottom;
};

// Kept defaults of a new action's details panel and run stages.
struct RunnerDefaults {
    int32_t detailsPanel;  // details panel shown
    int32_t eraseBefore;
    int32_t fullErase;
    int32_t test;
    int32_t record;
    int32_t verify;
    int32_t copies;
    int32_t overburnIndex;
    int32_t autoTray;
    int32_t whenDone;
    int32_t pauseWhenRoundEnds;
    int32_t reserved[5];
};

// Kept options of a new audio compilation.
struct AudioDefaults {
    int32_t optionsPanel;
    int32_t recordingMode;
    int32_t preEmphasis;
    int32_t reserved[5];
};

// Kept options of a new data mastering, and its item list's look.
struct DataDefaults {
    int32_t optionsPanel;
    int32_t link;
    int32_t selectedTab;
    int32_t cdRecordingType;
    int32_t cdFileSystem;
    int32_t dvdRecordingType;
    int32_t dvdFileSystem;
    int32_t listFullRowSelect;
    int32_t listGridLines;
    int32_t listColumnWidths[3];
    int32_t reserved[4];
};

// Kept choices of ripping and the per-action folders and options that the
// actions remember between runs.
struct ActionFolders {
    char discImageHistory[512];    // shared by Record DiscImage and the DiscImage target
    char genericImageHistory[512];
    char binCueHistory[512];
    char videoTsHistory[512];
    char compareSourceHistory[512];
    char compareTargetHistory[512];
    char ripTargetHistory[512];
    int32_t ripCodec;
    int32_t ripFormat;
    int32_t ripReadSpeed;
    int32_t reserved[29];
};

struct SettingsRecord {
    int32_t forceAltTransport;
    int32_t taskbarMode;
    Rect32 mainWindowRect;
    int32_t mainWindowMaximized;
    Rect32 logPanelRect;
    int32_t reserved1[4];
    int32_t toolbar;
    int32_t reserved2;
    int32_t logo;
    int32_t showGroups;
    int32_t statusBar;
    int32_t monitorVideoTs;
    int32_t driveListHeight;
    int32_t driveColumnOrder[5];
    int32_t showPhysicalAddress;
    int32_t showFirmware;
    int32_t showBusType;
    int32_t showCapabilities;
    int32_t gridLines;
    int32_t actionList;
    int32_t actionListHeight;
    int32_t launchPad;
    int32_t actionDescription;
    AudioDefaults audioDefaults;
    DataDefaults dataDefaults;
    RunnerDefaults runnerDefaults;
    int32_t privateTracking;
    int32_t trackingInterval;
    int32_t recordCacheMb;
    int32_t writeCommandLength;
    int32_t readCommandLength;
    int32_t immediateEject;
    int32_t bufferUnderrunProtection;
    int32_t alwaysShowCheck;
    int32_t closeSessionOnError;
    int32_t reportDriveBuffer;
    int32_t noSavePrompt;
    int32_t showSectors;
    int32_t blockAutoplay;
    char driveSelection[64];
    char discCopyText[64];
    int32_t tempAutomatic;
    int32_t tempScanAtLaunch;
    char tempFolder[256];
    char recentDocuments[512];
    ActionFolders actionFolders;
    uint8_t reservedTail[1976];  // room for later action fields
    uint8_t roboticsBlock[1024];
    int32_t signature;
};

static_assert(sizeof(SettingsRecord) == kSettingsSize, "the stored record has a fixed size");
static_assert(offsetof(SettingsRecord, signature) == kSettingsSize - 4, "the signature is the last field");
static_assert(alignof(SettingsRecord) == 4, "the record is packed as 32-bit words");

}  // namespace miru::core
