// Defaults, checks and storage of the settings record.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "app/core/settings_record.h"

namespace miru::core {

// The desktop's usable area, for the default main window rectangle.
struct WorkArea {
    int32_t left = 0, top = 0, width = 1920, height = 1080;
};

// Every field to its default. The main window is 700 x 420, centred
// horizontally in the work area with its top at one fifth of the free height.
void setDefaults(SettingsRecord& s, const WorkArea& area = {}, const std::string& tempFolder = {});
Rect32 defaultMainWindowRect(const WorkArea& area);

// Checks every field that has a defined range; a field out of range takes its
// default and the rest is kept. Returns the names of the repaired fields.
std::vector<std::string> repairFields(SettingsRecord& s, const WorkArea& area = {},
                                      const std::string& tempFolder = {});

// One line per field, "name = value", in record order (miru-cli settings).
std::vector<std::string> describeFields(const SettingsRecord& s);

// The recording cache and command lengths the Options sheet may apply.
constexpr bool validCacheMb(int32_t mb) { return mb >= 1 && mb <= 128; }
constexpr bool validCommandLength(int32_t kb) { return kb >= 32 && kb <= 256; }
bool validTrackingInterval(int32_t code);

enum class LoadOutcome { Loaded, Missing, WrongSize, WrongSignature };

// The stored values "Persistent" (the record) and "Log" (the event log), one
// file each in the settings folder.
class SettingsStore {
public:
    explicit SettingsStore(std::string folder);
    const std::string& folder() const { return folder_; }
    std::string recordPath() const { return folder_ + "/Persistent"; }
    std::string logPath() const { return folder_ + "/Log"; }

    // The record is taken only when exactly 7976 bytes with the signature were
    // stored; otherwise every field is its default. Out-of-range fields of a
    // taken record are repaired (their names in `repaired`).
    LoadOutcome load(SettingsRecord& s, const WorkArea& area = {}, const std::string& tempFolder = {},
                     std::vector<std::string>* repaired = nullptr) const;
    // Writes the record through a temporary file and a rename; false when the
    // folder cannot be created or written.
    bool save(const SettingsRecord& s) const;
    // Forgets the stored settings and event log (the Shift+Ctrl exit).
    bool erase() const;

private:
    std::string folder_;
};

// The texts of the double-NUL lists (recent documents, histories).
std::vector<std::string> listEntries(const char* list, std::size_t size);
// Puts a path at the front, removing an equal one and dropping the oldest
// entries that no longer fit; a path longer than the list is not stored.
void listPushFront(char* list, std::size_t size, const std::string& path);

}  // namespace miru::core
