// The well-known folders.
#pragma once
#include <string>
#include <vector>

namespace miru::platform {

std::string homeDir();
std::string stateDir();    // $XDG_STATE_HOME/miru (default ~/.local/state/miru)
std::string cacheDir();    // $XDG_CACHE_HOME/miru (default ~/.cache/miru)
std::string configDir();   // $XDG_CONFIG_HOME/VelmarTechnology/Kiwa2
std::string runtimeDir();  // $XDG_RUNTIME_DIR, else /tmp/miru-<uid>
// Candidate folders for temporary files, in order of preference.
std::vector<std::string> tempRoots();
// Absolute path of the running program (/proc/self/exe).
std::string executablePath();
// Creates the folder and its parents with this mode; true when it exists afterwards.
bool makeDirs(const std::string& path, unsigned mode = 0755);
// True when the folder exists and this process may create files in it.
bool isWritableDir(const std::string& path);
// "Beside the program": the program's folder when writable, else stateDir() (created).
std::string besideProgram(const std::string& fileName);
// The program's path with its extension replaced by (or, having none, extended
// with) this one; in stateDir() when the program's folder is not writable.
std::string programPathWithExtension(const std::string& extension);

}  // namespace miru::platform
