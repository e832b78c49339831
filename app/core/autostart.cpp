/*
 * Creates and deletes the desktop entry that starts the program with the session. Both operations
 * get their path from autostartPath, so an entry is found again only while XDG_CONFIG_HOME and the
 * home folder stay the same.
 */
#include "app/core/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "miru/platform/files.h"
#include "miru/platform/folders.h"

namespace miru::core {

std::string autostartPath() {
    const char* v = std::getenv("XDG_CONFIG_HOME");
    // An unset, empty or relative value falls back to ~/.config, since a relative one would depend
    // on the working folder.
    const std::string base = (v && v[0] == '/') ? std::string(v) : platform::homeDir() + "/.config";
    return base + "/autostart/miru.desktop";
}

std::string desktopExecQuote(const std::string& program) {
    // Inside the quotes ", `, $ and \ are escaped; then the value's own escaping
    // doubles every backslash.
    std::string quoted = "\"";
    for (char c : program) {
        // A $ in the program path becomes \$ here and \\$ after the second loop.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (char c : quoted) {
        if (c == '\\') value += '\\';
        if (c == '\n' || c == '\r') continue;  // a line break would end the entry
        value += c;
    }
    return value;
}

bool writeAutostart(const std::string& program) {
    const std::string path = autostartPath();
    if (!platform::makeDirs(path.substr(0, path.rfind('/')), 0700)) return false;
    const std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=MIRU\n"
        "Comment=CD and DVD mastering in the notification area\n"
        "Exec=" + desktopExecQuote(program) + " /IC\n"
        "Icon=miru\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    return platform::writeFileAtomic(path, entry, 0644);
}

bool removeAutostart() {
    const std::string path = autostartPath();
    // An entry that is already gone counts as removed.
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace miru::core
