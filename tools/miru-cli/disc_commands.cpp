// miru-cli disc and read: what is on a disc, and its sectors.
#include "cli.h"

namespace miru::cli {
void addDiscCommands(CLI::App&, Options&, int&) {}
}  // namespace miru::cli
