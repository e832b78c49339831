/*
 * Holds three menus as flat constant tables and hands them out as spans. Nesting is encoded by
 * order: a Submenu row opens a level, the rows after it belong to that level, and the matching End
 * row closes it, so a reader walks the rows once with a stack. Rows of the three Entries and
 * Actions kinds mark where a list made at run time goes. A command may appear in several tables
 * under the same id, but menuEntry looks it up in the menu bar's table alone.
 */
#include "app/core/menu_table.h"

#include <iterator>

namespace miru::core {

namespace {

using R = MenuRow;
// Each Submenu needs its own End: under "&File", the first End closes "Recent &Actions" and the
// second closes "&File" itself. A missing End would pull the following menus one level down. The
// ids 39001 and 39901 repeat kLaunchCommandBase and kRecentCommandBase as plain numbers, so a
// change to either constant must be made here too. The %s in the About text is a placeholder to be
// filled before the text is shown.
constexpr MenuEntry kMain[] = {
    {R::Submenu, 0, "&File", nullptr},
    {R::Item, 40121, "&Open...\tCtrl+O", "Ctrl+O"},
    {R::Submenu, 0, "Recent &Actions", nullptr},
    {R::RecentEntries, 39901, "", nullptr},
    {R::End, 0, "", nullptr},
    {R::Separator, 0, "", nullptr},
    {R::Item, 40090, "E&xit", nullptr},
    {R::End, 0, "", nullptr},

    {R::Submenu, 0, "&Action", nullptr},
    {R::Item, 40116, "&Wizard\tCtrl+W", "Ctrl+W"},
    {R::Submenu, 0, "&Launch", nullptr},
    {R::LaunchEntries, 39001, "", nullptr},
    {R::End, 0, "", nullptr},
    {R::Separator, 0, "", nullptr},
    {R::Submenu, 0, "C&urrent Action", nullptr},
    {R::CurrentActions, 39801, "", nullptr},
    {R::End, 0, "", nullptr},
    {R::Item, 40204, "&Show", nullptr},
    {R::Item, 40210, "&Close", nullptr},
    {R::Item, 40205, "S&tart / Stop", nullptr},
    {R::Item, 40207, "&Pause when round ends", nullptr, true},
    {R::Item, 40208, "Move &Up", nullptr},
    {R::Item, 40209, "Move &Down", nullptr},
    {R::Separator, 0, "", nullptr},
    {R::Item, 40203, "Close &All", nullptr},
    {R::End, 0, "", nullptr},

    {R::Submenu, 1, "&Drive", nullptr},
    {R::Item, 40009, "&Disc Content\tF4", "F4"},
    {R::Item, 40051, "Drive &Properties", nullptr},
    {R::Separator, 0, "", nullptr},
    {R::Item, 40091, "&Eject\tF6", "F6"},
    {R::Item, 40092, "&Close Tray\tF7", "F7"},
    {R::Separator, 0, "", nullptr},
    {R::Item, 40022, "Launch &Explorer", nullptr},
    {R::Item, 40031, "&Properties", nullptr},
    {R::Separator, 0, "", nullptr},
    {R::Item, 40100, "Select A&ll", nullptr},
    {R::Item, 40101, "&Unselect All", nullptr},
    {R::Item, 40102, "&Invert Selection", nullptr},
    {R::Separator, 0, "", nullptr},
    {R::Item, 40093, "&Refresh Drives List\tF5", "F5"},
    {R::Item, 40078, "&Re-Scan for Drives", nullptr},
    {R::Separator, 0, "", nullptr},
    {R::Item, 40024, "&Lock Drive Tray", nullptr},
    {R::Item, 40044, "&Unlock Drive Tray", nullptr},
    {R::Item, 40045, "&Block Drive Activity", nullptr},
    {R::Item, 40046, "U&nblock Drive Activity", nullptr},
    {R::Separator, 0, "", nullptr},
    {R::Item, 40023, "&Commands Log", nullptr},
    {R::Item, 40109, "Reset &Drive", nullptr},
    {R::End, 0, "", nullptr},

    {R::Submenu, 0, "&View", nullptr},
    {R::Item, 40071, "&Toolbar", nullptr, true},
    {R::Item, 40074, "L&ogo", nullptr, true},
    {R::Item, 40075, "Status &Bar", nullptr, true},
    {R::Separator, 0, "", nullptr},
    {R::Submenu, 2, "Drives &List", nullptr},
    {R::Item, 40081, "Physical &Address", nullptr, true},
    {R::Item, 40118, "&Firmware Version", nullptr, true},
    {R::Item, 40119, "&Bus Type", nullptr, true},
    {R::Item, 40063, "&Capabilities Column", nullptr, true},
    {R::Item, 40076, "&Gridlines", nullptr, true},
    {R::Separator, 0, "", nullptr},
    {R::Item, 40069, "&Default", nullptr},
    {R::End, 0, "", nullptr},
    {R::Item, 40201, "&Action List", nullptr, true},
    {R::Item, 40027, "A&ction Launch Pad", nullptr, true},
    {R::Item, 40111, "Action &Description", nullptr, true},
    {R::Item, 40213, "Show &Groups", nullptr, true},
    {R::End, 0, "", nullptr},

    {R::Submenu, 0, "&Tools", nullptr},
    {R::Item, 40011, "&Log Panel", nullptr, true},
    {R::Item, 40094, "Op&tions...\tCtrl+T", "Ctrl+T"},
    {R::Separator, 0, "", nullptr},
    {R::Item, 40158, "&Reset Options and Defaults...", nullptr},
    {R::Item, 40214, "&Save Options and Defaults", nullptr},
    {R::End, 0, "", nullptr},

    {R::Submenu, 0, "&Help", nullptr},
    {R::Item, 40095, "&Contents and Index\tF1", "F1"},
    {R::Item, 40096, "&VelmarTech Web Site", nullptr},
    {R::Separator, 0, "", nullptr},
    {R::Item, 40097, "&About %s\tCtrl+Shift+A", "Ctrl+Shift+A"},
    {R::End, 0, "", nullptr},
};

// Texts still show accelerators after the tab, but keys is null in every row here; the portable
// form stands in the menu bar's row of the same id. Commands 40160 and 40161 have no row in the
// menu bar, so menuEntry gives null for them, even though 40161 has the same text as the menu
// bar's 40090.
constexpr MenuEntry kTray[] = {
    {R::Item, 40116, "&Wizard\tCtrl+W", nullptr},
    {R::Submenu, 0, "&Launch", nullptr},
    {R::LaunchEntries, 39001, "", nullptr},
    {R::End, 0, "", nullptr},
    {R::Item, 40121, "&Open...\tCtrl+O", nullptr},
    {R::Item, 40094, "Op&tions...\tCtrl+T", nullptr},
    {R::Separator, 0, "", nullptr},
    {R::Item, 40095, "&Contents and Index\tF1", nullptr},
    {R::Item, 40097, "&About %s", nullptr},
    {R::Separator, 0, "", nullptr},
    {R::Submenu, 0, "&Window", nullptr},
    {R::Item, 40160, "&Main Window", nullptr},
    {R::End, 0, "", nullptr},
    {R::Item, 40161, "E&xit", nullptr},
};

// The two checkable rows repeat the menu bar's rows 40111 and 40213, so a new text or id has to go
// into both tables. Command 40115 is found in this table only.
constexpr MenuEntry kPad[] = {
    {R::Item, 40115, "&Launch", nullptr},
    {R::Separator, 0, "", nullptr},
    {R::Item, 40111, "Action &Description", nullptr, true},
    {R::Item, 40213, "Show &Groups", nullptr, true},
};

}  // namespace

// The spans refer to static arrays and stay valid for the whole run. Their size marks the end of a
// table; an End row closes a submenu, not the table.
std::span<const MenuEntry> mainMenu() { return kMain; }
std::span<const MenuEntry> trayMenu() { return kTray; }
std::span<const MenuEntry> launchPadMenu() { return kPad; }

const MenuEntry* menuEntry(int id) {
    // The kind is tested as well as the id because other rows use the id field for different
    // numbers. Without that test, 0 would find a separator or a submenu, and 39001 would find the
    // launch list's marker row instead of giving null. Item ids are unique in this table; if one
    // were repeated, the first row would win.
    for (const MenuEntry& e : kMain)
        if (e.row == R::Item && e.id == id) return &e;
    return nullptr;
}

}  // namespace miru::core
