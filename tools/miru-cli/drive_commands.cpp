// miru-cli drives: the drive list as the main window shows it.
#include "cli.h"

namespace miru::cli {
void addDriveCommands(CLI::App&, Options&, int&) {}
}  // namespace miru::cli
