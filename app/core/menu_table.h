// The main window's menus as data: the menu bar (105), the taskbar menu (119)
// and the launch pad's context menu (124). The window builds its menus from
// these rows, so every command keeps one text, one id and one accelerator.
#pragma once
#include <cstdint>
#include <span>

namespace miru::core {

enum class MenuRow { Item, Separator, Submenu, End, LaunchEntries, RecentEntries, CurrentActions };

struct MenuEntry {
    MenuRow row;
    int id;            // command id; for a submenu its object name's number (0 none)
    const char* text;  // "\t" and the accelerator as shown
    const char* keys;  // the accelerator in portable form, null when none
    bool checkable = false;
};

std::span<const MenuEntry> mainMenu();     // 105
std::span<const MenuEntry> trayMenu();     // 119
std::span<const MenuEntry> launchPadMenu();  // 124
// The row of a command in the menu bar, null when it has none.
const MenuEntry* menuEntry(int id);

}  // namespace miru::core
