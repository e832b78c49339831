// CUE sheets: a sheet's text parsed into tracks of raw 2352-byte sectors in
// one or more BIN files, with their gaps, flags, ISRC and CD-Text.
//
// parseCueText is pure (text in, model out, nothing touched on disk);
// resolveCueFiles finds the files in the sheet's folder and lays the tracks
// out; readCueSheet does both for a path. Every refusal names its line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ko::formats {

// Messages the application turns into texts.
inline constexpr int32_t kCueNotFound = 196;  // "Not found"
inline constexpr int32_t kCueInvalid = 186;   // "Invalid or corrupted BIN/CUE image ..."

// The largest sheet read. A 99-track sheet with titles, performers and ISRCs
// is about 20 KB; this leaves room for long REM comments.
inline constexpr size_t kCueMaxBytes = 256 * 1024;
// The longest argument of a line (a quoted title, a file name).
inline constexpr size_t kCueMaxArgument = 257;
// A BIN path with its "\x1E<start>\x1E<length>" suffix must fit a list
// track's source path, terminating zero included.
inline constexpr size_t kCueSourcePathSize = 513;

// Track flags of a FLAGS line.
inline constexpr uint32_t kCueFlagDcp = 0x1;   // digital copy permitted
inline constexpr uint32_t kCueFlag4ch = 0x2;   // four-channel audio
inline constexpr uint32_t kCueFlagPre = 0x4;   // pre-emphasis
inline constexpr uint32_t kCueFlagScms = 0x8;  // serial copy management

struct CueError {
    int32_t message = 0;  // kCueNotFound or kCueInvalid; 0 for an empty path
    int line = 0;         // 1-based line of the sheet, 0 when not about a line
    std::string text;     // what is wrong, for logs and the command line
};

struct CueIndex {
    int number = 0;
    int32_t frames = 0;  // within its file
    size_t file = 0;     // an INDEX 00 may lie at the end of the previous file
};

struct CueTrack {
    int number = 0;
    char mode = 'A';  // 'A' audio, '1' MODE1/2352, '2' MODE2/2352
    size_t file = 0;  // index into CueSheet::files: the file of INDEX 01
    std::vector<CueIndex> indexes;
    int32_t pregap = 0;   // PREGAP: silence before the track, not in the file
    int32_t postgap = 0;  // POSTGAP: silence after it, not in the file
    uint32_t flags = 0;
    std::string isrc;
    std::string title, performer, songwriter;
    int line = 0;
    // Laid out by resolveCueFiles:
    int32_t start = 0;        // first sector within its file
    int32_t length = 0;       // sectors
    int32_t pregapField = 0;  // the table's pregap: silence the recorder writes before it
};

struct CueFile {
    std::string name;  // as written in the sheet
    std::string path;  // resolved, absolute
    int64_t sectors = 0;
    int line = 0;
};

struct CueSheet {
    std::vector<CueFile> files;
    std::vector<CueTrack> tracks;
    std::string catalog;
    std::string title, performer, songwriter;
    std::string cdTextFile;  // as written; resolved into cdTextPath
    std::string cdTextPath;
    int cdTextLine = 0;
    int64_t totalSectors = 0;  // of all files
};

// Parses a sheet's text. False with err filled on the first fault.
bool parseCueText(std::string_view text, CueSheet& sheet, CueError& err);
// Finds the files in folder, checks them and lays out the tracks.
bool resolveCueFiles(const std::string& folder, CueSheet& sheet, CueError& err);
// Reads, parses and resolves the sheet at path.
bool readCueSheet(const std::string& path, CueSheet& sheet, CueError& err);

// "CUE/BIN Image | N Tracks | size[ length]".
std::string cueDescription(const CueSheet& sheet, bool durationDetail);
// One "number|path|mode|2352|pregap|start|length\r\n" line per track.
std::string cueTrackTable(const CueSheet& sheet);
// A list track's source: the BIN path, 0x1E, the start, 0x1E, the length.
std::string cueSourcePath(const CueSheet& sheet, const CueTrack& track);
// The CD-Text exchange text (one block, language "009") of the disc, or of
// a track; empty when the sheet gives no texts for it.
std::string cueCdText(const CueSheet& sheet, const CueTrack* track);

}  // namespace ko::formats
