// miru-cli's shared pieces: each command family registers its subcommands.
#pragma once
#include <cstdint>

#include <CLI/CLI.hpp>

namespace miru::cli {

struct Options {
    int32_t transport = 11;  // 11 device service (falls back to 12), 12 pass-through, 14 ASPI
};

// Starts the engine as the application does: the chosen transport, and for the
// device service one fallback to the system pass-through. Prints a clear line on failure.
// Returns the result of KoInit; `opened` receives the transport that opened.
int32_t startEngine(const Options& options, int32_t* opened = nullptr, char* build = nullptr);
const char* transportName(int32_t type);

void addInfoCommand(CLI::App& app, Options& options, int& exitCode);
void addDriveCommands(CLI::App& app, Options& options, int& exitCode);  // drives ...
void addDiscCommands(CLI::App& app, Options& options, int& exitCode);   // disc, read ...
void addRecordCommands(CLI::App& app, Options& options, int& exitCode); // record, erase

}  // namespace miru::cli
