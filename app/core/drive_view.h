// The drive list's display choices taken from the settings record, shared by
// the window and miru-cli so both show a row the same way.
#pragma once
#include <array>
#include <string>
#include <vector>

#include "app/core/drive_cells.h"
#include "app/core/settings_record.h"

namespace miru::core {

CellOptions cellOptions(const SettingsRecord& s, const std::string& separator);
// The columns shown, in driveColumnOrder; the capabilities column only when
// it is switched on (the stored order is checked when the settings load).
std::vector<int> shownColumns(const SettingsRecord& s);
// The window's default drive-list toggles and column order (Default, 40069).
void setDriveListDefaults(SettingsRecord& s);

}  // namespace miru::core
