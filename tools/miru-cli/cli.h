// miru-cli's shared pieces: each command family registers its subcommands.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include <string>

#include <CLI/CLI.hpp>

#include "kokit.h"

namespace miru::cli {

struct Options {
    int32_t transport = 11;  // 11 device service (falls back to 12), 12 pass-through, 14 ASPI
    bool transportGiven = false;  // --transport on the command line: that one or none
};

// Starts the engine as the application does: the chosen transport, and for the
// device service by default one fallback to the system pass-through (never when the
// transport was given). Prints a clear line, with the reason, on failure.
// Returns the result of KoInit; `opened` receives the transport that opened.
int32_t startEngine(const Options& options, int32_t* opened = nullptr, char* build = nullptr);
const char* transportName(int32_t type);

void addInfoCommand(CLI::App& app, Options& options, int& exitCode);
void addDriveCommands(CLI::App& app, Options& options, int& exitCode);  // drives ...
void addDiscCommands(CLI::App& app, Options& options, int& exitCode);   // disc, read ...
void addRecordCommands(CLI::App& app, Options& options, int& exitCode); // record, erase
void addAudioCommands(CLI::App& app, Options& options, int& exitCode);  // audio-info, decode, codecs, encode, cue
void addDiCommands(CLI::App& app, Options& options, int& exitCode);     // di-check, di-info
void addImageCommands(CLI::App& app, Options& options, int& exitCode);  // image
void addWindowCommands(CLI::App& app, Options& options, int& exitCode); // log
// drives --view: the drive list's cells as the main window shows them.
int listDriveView(const Options& options);

// The file-system tree of `image` and `record --files`: SRC[=DEST] entries
// walked into the volume, with what cannot be read listed on stderr. False
// when the run must stop (the reason is printed).
struct TreeOptions {
    std::vector<std::string> adds;
    bool skipUnreadable = false;
    bool hideDotfiles = false;
    uint32_t fsFlags = 0;  // with UDF, names too long for it stop the walk naming the entry
    // The tree continues a loaded session: a file at the path of one of the
    // disc's replaces it when newer, else the disc's stays (said on stderr).
    bool continuing = false;
};
bool buildTree(int32_t fs, const TreeOptions& options, uint64_t* files);
// Data Mastering's CD default: Level 1, long Joliet names, padded end.
constexpr uint32_t kDefaultFsFlags = 0x10090;
// Why a --fs value cannot be used, or "" when it can.
std::string fsFlagsProblem(const std::string& text);
void addAppCommands(CLI::App& app, Options& options, int& exitCode);    // settings, robot
void addExtractCommands(CLI::App& app, Options& options, int& exitCode);  // extract
void addImageCommands(CLI::App& app, Options& options, int& exitCode);  // image
void addWindowCommands(CLI::App& app, Options& options, int& exitCode); // log
// drives --view: the drive list's cells as the main window shows them.
int listDriveView(const Options& options);

void addSessionCommands(CLI::App& app, Options& options, int& exitCode);  // ls

// A drive and its disc for one command: the engine started, the drive open and
// the disc read; load() imports a recorded session into a volume. Every
// failure is said in one line on stderr.
class DiscSession {
public:
    DiscSession(const Options& options, const std::string& drive);
    ~DiscSession();
    DiscSession(const DiscSession&) = delete;
    DiscSession& operator=(const DiscSession&) = delete;
    bool ok() const { return read_; }
    KoDriveHandle handle() const { return handle_; }
    bool writable() const { return writable_; }
    int32_t nextWritable() const { return nextWritable_; }
    // The session of `track` (1-based; 0: the last data track) into fs.
    bool load(KoFSHandle fs, int32_t track);
    int32_t trackIndex() const { return trackIndex_; }
    std::string describe(int32_t code) const;

private:
    std::string name_;
    bool started_ = false, read_ = false, blank_ = false, writable_ = false;
    KoDriveHandle handle_ = 0;
    int32_t tracks_ = 0, nextWritable_ = -1, trackIndex_ = -1;
};

// The engine for one command, stopped again at the end.
class EngineSession {
public:
    explicit EngineSession(const Options& options) : started_(startEngine(options) == 0) {}
    ~EngineSession() {
        if (started_) KoTerminate();
    }
    EngineSession(const EngineSession&) = delete;
    EngineSession& operator=(const EngineSession&) = delete;
    bool ok() const { return started_; }

private:
    bool started_;
};

// Texts the commands share.
std::string printable(const std::string& s);      // control bytes of outside text as '?'
std::string cdTextLine(const char* text);         // "[009] title "..." performer "..."" per block
std::string lengthText(int32_t sectors);          // "m:ss.ff [n]"
std::string sizeText(uint64_t kb);                // KB, MB or GB as the program shows sizes
}  // namespace miru::cli
