// Starting with the desktop session (taskbar mode 3): an XDG autostart entry
// that runs the program with "/IC".
#pragma once
#include <string>

namespace miru::core {

std::string autostartPath();  // $XDG_CONFIG_HOME/autostart/miru.desktop
// The Exec value for a program path, quoted as desktop entries require.
std::string desktopExecQuote(const std::string& program);
bool writeAutostart(const std::string& program);
bool removeAutostart();

}  // namespace miru::core
