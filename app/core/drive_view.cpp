/*
 * Turns the settings record's integer toggles and stored column order into what a drive-list row
 * shows, and resets them to defaults.
 */
#include "app/core/drive_view.h"

namespace miru::core {

CellOptions cellOptions(const SettingsRecord& s, const std::string& separator) {
    CellOptions o;
    o.showPhysicalAddress = s.showPhysicalAddress != 0;
    o.showFirmware = s.showFirmware != 0;
    o.showBusType = s.showBusType != 0;
    o.showCapabilities = s.showCapabilities != 0;
    o.showSectors = s.showSectors != 0;
    o.separator = separator;
    return o;
}

std::vector<int> shownColumns(const SettingsRecord& s) {
    std::vector<int> out;
    bool seen[kDriveColumns] = {};
    for (int32_t c : s.driveColumnOrder) {
        // An out-of-range or repeated entry is skipped, so 1, -1, 1 gives column 1 at most once.
        // The range test comes first because c indexes seen.
        if (c < 0 || c >= kDriveColumns || seen[c]) continue;
        seen[c] = true;
        if (c == ColCapabilities && !s.showCapabilities) continue;
        out.push_back(c);
    }
    return out;
}

void setDriveListDefaults(SettingsRecord& s) {
    for (int i = 0; i < kDriveColumns; ++i) s.driveColumnOrder[i] = i;
    s.showPhysicalAddress = s.showFirmware = s.showBusType = s.showCapabilities = s.gridLines = 0;
}

}  // namespace miru::core
