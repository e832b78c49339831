// The CUE sheet reader: tokens, the model, the files and the track layout.
//
// Layout: a track starts at its INDEX 01 and runs to the next track's
// INDEX 01 in the same file, or to the file's end, so the gap audio between
// INDEX 00 and INDEX 01 stays at the end of the previous track and nothing
// of a file is dropped. Two exceptions follow from how a disc is written:
// - Track 1's audio before its INDEX 01 is the disc's own two-second pregap,
//   which the recorder writes as silence; it is not recorded a second time
//   in front of track 1 (the track would grow by its length).
// - The first track of a later file has no previous track in that file to
//   carry its gap audio, so it starts at the file's first sector.
// PREGAP and POSTGAP are silence that is not in any file: a track's PREGAP,
// plus the previous track's POSTGAP, is the silence the recorder writes
// before it.
#include "formats/cue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace ko::formats {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kSectorBytes = 2352;
constexpr int kMaxTracks = 99;
// In sectors, 75 to the second, so 150 is two seconds.
constexpr int32_t kDataPregap = 150;
// A list track's pregap is either none or at least two seconds.
constexpr int32_t kMinPregap = 150;
constexpr size_t kMaxCuePath = 253;

bool fail(CueError& err, int line, std::string text, int32_t message = kCueInvalid) {
    err.message = message;
    err.line = line;
    err.text = std::move(text);
    return false;
}

// One line's words: the keyword, the first argument (quoted or a word) and
// the second (a word).
struct Token {
    // A view into the sheet's text, valid only while that text lives; the two arguments are
    // copies.
    std::string_view keyword;
    std::string arg1;
    std::string arg2;
    bool quoted = false;  // arg1 was a quoted text (which may be empty)
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Splits a line whose outer blanks are already gone. There is no escape for a quote inside quoted
// text, and words after the second argument are ignored. FLAGS, which can have more words, is read
// from the line again by parseFlags.
bool tokenize(std::string_view line, int lineNo, Token& t, CueError& err) {
    size_t i = 0;
    while (i < line.size() && !isBlank(line[i])) ++i;
    t.keyword = line.substr(0, i);
    // Each call goes on from the shared position i, so the order of the two calls decides which
    // argument is which. A missing word gives an empty string, not an error.
    auto word = [&](std::string& out, bool quotes) {
        while (i < line.size() && isBlank(line[i])) ++i;
        out.clear();
        // Only the first argument may be quoted, which lets file names and titles hold blanks.
        // quoted is kept apart from the text so that TITLE \"\" can be told from TITLE with
        // nothing after it.
        if (quotes && i < line.size() && line[i] == '"') {
            t.quoted = true;
            const size_t close = line.find('"', i + 1);
            if (close == std::string_view::npos) return fail(err, lineNo, "the quoted text is not closed");
            out.assign(line.substr(i + 1, close - i - 1));
            i = close + 1;
        } else {
            const size_t from = i;
            while (i < line.size() && !isBlank(line[i])) ++i;
            out.assign(line.substr(from, i - from));
        }
        if (out.size() > kCueMaxArgument)
            return fail(err, lineNo, "an argument is longer than " + std::to_string(kCueMaxArgument) + " characters");
        return true;
    };
    if (!word(t.arg1, true) || !word(t.arg2, false)) return false;
    return true;
}

// "mm:ss:ff" of digits only: seconds below 60, frames below 75, minutes up to 99.
bool parseTime(const std::string& s, int32_t& frames) {
    // Each part reads at most three digits, so nothing can overflow; a fourth digit then fails the
    // check for ':' or for the end of the text. \"03:25:40\" gives 3 * 4500 + 25 * 75 + 40 = 15415
    // frames.
    int part[3] = {0, 0, 0};
    size_t p = 0;
    for (int k = 0; k < 3; ++k) {
        const size_t from = p;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9' && p - from < 3) part[k] = part[k] * 10 + (s[p++] - '0');
        if (p == from) return false;
        if (k < 2) {
            if (p >= s.size() || s[p] != ':') return false;
            ++p;
        }
    }
    if (p != s.size() || part[0] > 99 || part[1] >= 60 || part[2] >= 75) return false;
    frames = part[0] * 4500 + part[1] * 75 + part[2];
    return true;
}

// Digits only, at most three of them, so n stays below 1000 and cannot overflow. Leading zeros are
// fine: \"01\" is 1. n may have changed even when the result is false.
bool parseNumber(const std::string& s, int& n, int max) {
    if (s.empty() || s.size() > 3) return false;
    n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    return n <= max;
}

// CD-Text and ISRC go onto the disc: control characters become '?'.
std::string cleanText(const std::string& s) {
    // The cast to uint8_t matters where char is signed: bytes from 0x80 up would compare as
    // negative and be replaced too. This also removes any 0x1E from the text, which cueCdText
    // relies on as its field separator.
    std::string out = s;
    for (char& c : out)
        if (uint8_t(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

// The CD-Text keywords we do not keep; skipped like comments.
constexpr const char* kSkipped[] = {"REM",     "ARRANGER", "COMPOSER",  "MESSAGE",   "GENRE",
                                    "DISC_ID", "UPC_EAN",  "SIZE_INFO", "TOC_INFO1", "TOC_INFO2"};

struct ModeRow {
    const char* name;
    char code;
};
// The code letter is what the track table prints, and 'A' is also how the rest of the reader tells
// audio from data.
constexpr ModeRow kModes[] = {{"AUDIO", 'A'}, {"MODE1/2352", '1'}, {"MODE2/2352", '2'}};

struct FlagRow {
    const char* name;
    uint32_t bit;
};
constexpr FlagRow kFlags[] = {{"DCP", kCueFlagDcp}, {"4CH", kCueFlag4ch}, {"PRE", kCueFlagPre}, {"SCMS", kCueFlagScms}};

// FILE types that hold raw 2352-byte sectors. WAVE, AIFF, MP3 and MOTOROLA
// (byte-swapped) read as raw sectors would record noise.
constexpr const char* kFileTypes[] = {"BINARY", "AUDIO"};

// The rest of a FLAGS line: every word a known flag.
bool parseFlags(std::string_view line, uint32_t& flags) {
    // Starts at the first blank, which skips the keyword. Flags combine, so \"FLAGS DCP PRE\" sets
    // two bits; one unknown word fails the line, and so does a line with no flag.
    size_t i = line.find_first_of(" \t");
    flags = 0;
    bool any = false;
    while (i != std::string_view::npos && i < line.size()) {
        while (i < line.size() && isBlank(line[i])) ++i;
        const size_t from = i;
        while (i < line.size() && !isBlank(line[i])) ++i;
        if (i == from) break;
        const std::string_view w = line.substr(from, i - from);
        const auto* row = std::find_if(std::begin(kFlags), std::end(kFlags), [&](const FlagRow& r) { return w == r.name; });
        if (row == std::end(kFlags)) return false;
        flags |= row->bit;
        any = true;
    }
    return any;
}

// Where a FILE name points: looked up in the sheet's folder. An absolute
// or drive-letter path is taken by its last part, '\' is read as '/'.
bool resolveInside(const fs::path& folder, const std::string& written, int line, fs::path& out, CueError& err) {
    // Works in two stages: the written name is first reduced to a relative path without \"..\",
    // then the real file is located and checked to lie under the sheet's real folder. out is set
    // only on success.
    std::string name = written;
    std::replace(name.begin(), name.end(), '\\', '/');
    // With the slashes already turned, \"C:\\rips\\disc.bin\" is now \"C:/rips/disc.bin\" and is
    // looked up as \"disc.bin\". A relative name keeps its subfolders.
    const bool drive = name.size() >= 2 && name[1] == ':' && std::isalpha(uint8_t(name[0]));
    if (drive || (!name.empty() && name[0] == '/')) name = fs::path(name).filename().string();
    if (name.empty()) return fail(err, line, "the file name is empty");
    const fs::path rel(name);
    // Compared part by part, so a name such as \"a..b.bin\" passes while \"../b.bin\" does not.
    for (const auto& part : rel)
        if (part == "..") return fail(err, line, "\"" + written + "\" leaves the sheet's folder");
    std::error_code ec;
    // canonical follows symbolic links and needs the path to exist. Both sides go through it
    // because the comparison below is purely textual and would mislead if only one had its links
    // resolved.
    const fs::path base = fs::canonical(folder, ec);
    if (ec) return fail(err, line, "the sheet's folder cannot be read");
    const fs::path full = fs::canonical(base / rel, ec);
    if (ec) return fail(err, line, "\"" + written + "\" is not found beside the sheet");
    // For a file under base this is its path from there. A link that points elsewhere gives a path
    // beginning with \"..\", which is refused.
    const fs::path inside = full.lexically_relative(base);
    if (inside.empty() || *inside.begin() == "..")
        return fail(err, line, "\"" + written + "\" leads out of the sheet's folder");
    out = full;
    return true;
}

// A regular, non-empty file; its size. Never opens a FIFO or a device.
bool regularSize(const fs::path& p, int line, int64_t& size, CueError& err) {
    // stat looks at the file without opening it, so a FIFO cannot make the reader wait here.
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return fail(err, line, p.string() + " cannot be read");
    if (!S_ISREG(st.st_mode)) return fail(err, line, p.string() + " is not a regular file");
    if (st.st_size == 0) return fail(err, line, p.string() + " is empty");
    size = st.st_size;
    return true;
}

}  // namespace

// Builds the model from the text alone, touching no file. Lines act on the latest FILE and the
// latest TRACK, so their order carries meaning. Paths, sizes, starts and lengths stay unset until
// resolveCueFiles. On failure the sheet may be partly filled.
bool parseCueText(std::string_view text, CueSheet& sheet, CueError& err) {
    sheet = CueSheet{};
    err = CueError{};
    if (text.find('\0') != std::string_view::npos) return fail(err, 0, "the sheet holds a NUL byte");
    // Null until the first TRACK line, which is also how disc-level lines are told from
    // track-level ones. It points into sheet.tracks.
    CueTrack* track = nullptr;
    bool sawIndex = false;   // of the current track
    bool sawPostgap = false;
    int lineNo = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // "\r\n" is one line end; a lone "\r" or "\n" is one too.
        pos = end + (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
        // Blank lines count as well, so an error's line number matches what a text editor shows.
        ++lineNo;
        while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
        while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
        if (line.empty()) continue;

        Token t;
        if (!tokenize(line, lineNo, t, err)) return false;
        const std::string_view k = t.keyword;
        if (std::any_of(std::begin(kSkipped), std::end(kSkipped), [&](const char* s) { return k == s; })) continue;
        // An empty quoted text counts as given here, so TITLE \"\" is accepted. FLAGS is left to
        // parseFlags, which reports a missing flag itself.
        if (t.arg1.empty() && !t.quoted && k != "FLAGS")
            return fail(err, lineNo, std::string(k) + " needs an argument");

        if (k == "FILE") {
            if (std::none_of(std::begin(kFileTypes), std::end(kFileTypes), [&](const char* s) { return t.arg2 == s; }))
                return fail(err, lineNo, "file type \"" + t.arg2 + "\" is not raw 2352-byte sectors");
            // The track before must have at least one index by now. A FILE between a track's INDEX
            // 00 and INDEX 01 passes, since the index already seen is enough.
            if (track && !sawIndex) return fail(err, lineNo, "track " + std::to_string(track->number) + " has no INDEX");
            sheet.files.push_back(CueFile{t.arg1, {}, 0, lineNo});
        } else if (k == "TRACK") {
            if (sheet.files.empty()) return fail(err, lineNo, "TRACK before any FILE");
            if (track && !sawIndex) return fail(err, lineNo, "track " + std::to_string(track->number) + " has no INDEX");
            int n = 0;
            // The limit here is loose on purpose, as the number has to equal the next expected one
            // anyway. Tracks run from 1 without a hole and go on counting across FILE lines.
            if (!parseNumber(t.arg1, n, INT_MAX / 2)) return fail(err, lineNo, "the track number is not a number");
            const int expected = int(sheet.tracks.size()) + 1;
            if (expected > kMaxTracks) return fail(err, lineNo, "more than 99 tracks");
            if (n != expected) return fail(err, lineNo, "track " + std::to_string(expected) + " expected");
            const auto* mode = std::find_if(std::begin(kModes), std::end(kModes), [&](const ModeRow& m) { return t.arg2 == m.name; });
            if (mode == std::end(kModes)) return fail(err, lineNo, "track mode \"" + t.arg2 + "\" is not supported");
            CueTrack nt;
            nt.number = n;
            nt.mode = mode->code;
            nt.file = sheet.files.size() - 1;
            nt.line = lineNo;
            sheet.tracks.push_back(nt);
            // push_back may move the whole vector, so the pointer is taken anew after each added
            // track; the old one could dangle.
            track = &sheet.tracks.back();
            sawIndex = false;
            sawPostgap = false;
        } else if (k == "INDEX") {
            if (!track) return fail(err, lineNo, "INDEX outside a track");
            if (sawPostgap) return fail(err, lineNo, "INDEX after POSTGAP");
            int n = 0;
            int32_t f = 0;
            if (!parseNumber(t.arg1, n, 99)) return fail(err, lineNo, "the index number must be 0 to 99");
            if (!parseTime(t.arg2, f)) return fail(err, lineNo, "the time \"" + t.arg2 + "\" is not mm:ss:ff");
            // The index belongs to the file named last, which may differ from the file that was
            // current at the TRACK line.
            const size_t current = sheet.files.size() - 1;
            // Indexes follow one another without a hole from 0 or 1. Within one file their times
            // must rise; after a FILE line they may start again at zero.
            if (!track->indexes.empty()) {
                const CueIndex& last = track->indexes.back();
                if (n != last.number + 1) return fail(err, lineNo, "index " + std::to_string(last.number + 1) + " expected");
                // A FILE line between indexes: the gap lies at the end of the
                // previous file and the times start again in the new one.
                if (last.file == current && f <= last.frames) return fail(err, lineNo, "index times must increase");
            } else if (n > 1) {
                return fail(err, lineNo, "the first index must be 0 or 1");
            }
            // The track belongs to the file that holds its INDEX 01. With INDEX 00 in file 0, then
            // a FILE line, then INDEX 01, track->file moves from 0 to 1, while the stored INDEX 00
            // still names file 0.
            if (n <= 1) track->file = current;
            else if (track->file != current) return fail(err, lineNo, "a track's indexes after 01 stay in its file");
            track->indexes.push_back(CueIndex{n, f, current});
            sawIndex = true;
        } else if (k == "PREGAP") {
            if (!track || sawIndex) return fail(err, lineNo, "PREGAP must come before the track's INDEX lines");
            if (track->pregap) return fail(err, lineNo, "a second PREGAP");
            if (!parseTime(t.arg1, track->pregap)) return fail(err, lineNo, "the time \"" + t.arg1 + "\" is not mm:ss:ff");
        } else if (k == "POSTGAP") {
            if (!track || !sawIndex) return fail(err, lineNo, "POSTGAP must follow the track's INDEX lines");
            // A flag is used here rather than the stored length, so a POSTGAP of 00:00:00 counts
            // too. The INDEX branch also reads it to refuse indexes after the gap.
            if (sawPostgap) return fail(err, lineNo, "a second POSTGAP");
            if (!parseTime(t.arg1, track->postgap)) return fail(err, lineNo, "the time \"" + t.arg1 + "\" is not mm:ss:ff");
            sawPostgap = true;
        } else if (k == "FLAGS") {
            if (!track) return fail(err, lineNo, "FLAGS outside a track");
            if (!parseFlags(line, track->flags)) return fail(err, lineNo, "unknown or missing flag");
        } else if (k == "ISRC") {
            if (!track) return fail(err, lineNo, "ISRC outside a track");
            // The length is tested first; only then is begin() + 5 sure to lie inside the string.
            const bool ok = t.arg1.size() == 12 &&
                            std::all_of(t.arg1.begin(), t.arg1.begin() + 5, [](char c) { return std::isalnum(uint8_t(c)); }) &&
                            std::all_of(t.arg1.begin() + 5, t.arg1.end(), [](char c) { return std::isdigit(uint8_t(c)); });
            if (!ok) return fail(err, lineNo, "an ISRC is 5 letters or digits and 7 digits");
            track->isrc = t.arg1;
        } else if (k == "CATALOG") {
            if (track) return fail(err, lineNo, "CATALOG inside a track");
            if (t.arg1.size() != 13 || !std::all_of(t.arg1.begin(), t.arg1.end(), [](char c) { return std::isdigit(uint8_t(c)); }))
                return fail(err, lineNo, "a catalogue number is 13 digits");
            sheet.catalog = t.arg1;
        } else if (k == "CDTEXTFILE") {
            if (track) return fail(err, lineNo, "CDTEXTFILE inside a track");
            sheet.cdTextFile = t.arg1;
            sheet.cdTextLine = lineNo;
        } else if (k == "TITLE" || k == "PERFORMER" || k == "SONGWRITER") {
            // Before the first TRACK line the text describes the disc, after it the current track.
            // A repeated keyword overwrites the earlier text.
            std::string& field = k == "TITLE"       ? (track ? track->title : sheet.title)
                                 : k == "PERFORMER" ? (track ? track->performer : sheet.performer)
                                                    : (track ? track->songwriter : sheet.songwriter);
            field = cleanText(t.arg1);
        } else {
            return fail(err, lineNo, "unknown keyword \"" + std::string(k) + "\"");
        }
    }
    if (sheet.files.empty()) return fail(err, 0, "no FILE line");
    if (sheet.tracks.empty()) return fail(err, 0, "no TRACK line");
    // FILE and TRACK lines check the track before them; the last track has no such line after it
    // and is checked here.
    if (!sawIndex) return fail(err, sheet.tracks.back().line, "track " + std::to_string(sheet.tracks.back().number) + " has no INDEX");
    // sawIndex is true after INDEX 00 alone, so the presence of INDEX 01 needs its own test.
    // resolveCueFiles dereferences its search for INDEX 01 on the strength of this.
    for (const CueTrack& tr : sheet.tracks)
        if (std::none_of(tr.indexes.begin(), tr.indexes.end(), [](const CueIndex& i) { return i.number == 1; }))
            return fail(err, tr.line, "track " + std::to_string(tr.number) + " has no INDEX 01");
    return true;
}

// Takes a sheet that parseCueText accepted. Files are measured first, because the track checks
// need their sector counts; then one pass sets every start and a second derives the lengths, each
// of which may depend on the following track's start.
bool resolveCueFiles(const std::string& folder, CueSheet& sheet, CueError& err) {
    sheet.totalSectors = 0;
    for (CueFile& f : sheet.files) {
        fs::path p;
        int64_t size = 0;
        if (!resolveInside(folder, f.name, f.line, p, err) || !regularSize(p, f.line, size, err)) return false;
        if (size % kSectorBytes != 0)
            return fail(err, f.line, "\"" + f.name + "\" is not a whole number of 2352-byte sectors");
        f.path = p.string();
        f.sectors = size / kSectorBytes;
        // Track starts and lengths are 32-bit, so a file's sector count is held well inside that
        // range before any are computed from it.
        if (f.sectors > INT32_MAX / 2) return fail(err, f.line, "\"" + f.name + "\" is too large for a CD");
        sheet.totalSectors += f.sectors;
    }
    if (!sheet.cdTextFile.empty()) {
        fs::path p;
        int64_t size = 0;
        if (!resolveInside(folder, sheet.cdTextFile, sheet.cdTextLine, p, err) ||
            !regularSize(p, sheet.cdTextLine, size, err))
            return false;
        if (size % 18 != 0) return fail(err, sheet.cdTextLine, "a CD-Text file holds whole 18-byte packs");
        sheet.cdTextPath = p.string();
    }

    auto& tracks = sheet.tracks;
    // The last index time seen in each file, across all its tracks. It begins at -1 so that an
    // index at frame 0 passes the strict comparison.
    std::vector<int32_t> lastIndex(sheet.files.size(), -1);
    for (size_t i = 0; i < tracks.size(); ++i) {
        CueTrack& t = tracks[i];
        const auto one = std::find_if(t.indexes.begin(), t.indexes.end(), [](const CueIndex& x) { return x.number == 1; });
        const bool firstInFile = i == 0 || tracks[i - 1].file != t.file;
        // Track 1 starts at its INDEX 01 even when that is not 0: at 00:02:00 it starts at sector
        // 150. The first track of a later file starts at 0 whatever its index says; the others
        // start at their INDEX 01.
        t.start = firstInFile && i > 0 ? 0 : one->frames;
        for (const CueIndex& x : t.indexes) {
            const CueFile& f = sheet.files[x.file];
            if (x.frames >= f.sectors)
                return fail(err, t.line, "track " + std::to_string(t.number) + " lies beyond the end of \"" + f.name + "\"");
            // Strictly increasing within a file, or lengths would come out negative.
            if (x.frames <= lastIndex[x.file])
                return fail(err, t.line, "track " + std::to_string(t.number) + ": index times must increase");
            lastIndex[x.file] = x.frames;
        }
        // The previous POSTGAP and this PREGAP are one stretch of silence: two seconds of each
        // give 300 sectors. A data track gets at least 150 even when the sheet names no gap.
        const int32_t silence = t.pregap + (i > 0 ? tracks[i - 1].postgap : 0);
        t.pregapField = t.mode == 'A' ? silence : std::max(silence, kDataPregap);
        if (t.pregapField > 0 && t.pregapField < kMinPregap)
            return fail(err, t.line, "track " + std::to_string(t.number) + ": a gap of silence must be two seconds or none");
    }
    for (size_t i = 0; i < tracks.size(); ++i) {
        CueTrack& t = tracks[i];
        const bool lastInFile = i + 1 == tracks.size() || tracks[i + 1].file != t.file;
        // The next track in the same file always starts at its INDEX 01, so its start is this
        // track's end. With starts at 0 and 15415 the first length is 15415; the last track in a
        // file runs to the file's sector count.
        const int64_t end = lastInFile ? sheet.files[t.file].sectors : tracks[i + 1].start;
        t.length = int32_t(end - t.start);
        if (t.length <= 0) return fail(err, t.line, "track " + std::to_string(t.number) + " is empty");
        // Tested only now because the source path includes the start and the length, whose digits
        // count towards the limit.
        if (cueSourcePath(sheet, t).size() >= kCueSourcePathSize)
            return fail(err, sheet.files[t.file].line, "the path of \"" + sheet.files[t.file].name + "\" is too long");
    }
    return true;
}

// Reads the whole sheet into memory, then parses it, then resolves its files against the sheet's
// own folder. An empty path returns false with err left at its defaults, so no message text
// explains that case.
bool readCueSheet(const std::string& path, CueSheet& sheet, CueError& err) {
    sheet = CueSheet{};
    err = CueError{};
    if (path.empty()) return false;
    if (path.size() >= kMaxCuePath) return fail(err, 0, "the sheet's path is too long");
    // A missing path or a folder is reported as not found, while something that exists but is no
    // regular file is an invalid sheet. That needs a stat before the open.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return fail(err, 0, path + " is not found", kCueNotFound);
    if (!S_ISREG(st.st_mode)) return fail(err, 0, path + " is not a regular file");
    // O_NONBLOCK keeps the open from waiting if the path has become a FIFO since the stat.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fail(err, 0, path + " cannot be opened", kCueNotFound);
    std::string text;
    char buf[16384];
    bool readError = false;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) readError = true;
        if (n <= 0) break;
        text.append(buf, size_t(n));
        // Stops at the first chunk past the limit, so memory use stays bounded even if the file
        // grows while it is read. The same comparison after the loop turns this into an error.
        if (text.size() > kCueMaxBytes) break;
    }
    ::close(fd);
    if (readError) return fail(err, 0, path + " cannot be read");
    if (text.size() > kCueMaxBytes)
        return fail(err, 0, "the sheet is larger than " + std::to_string(kCueMaxBytes) + " bytes");
    if (!parseCueText(text, sheet, err)) return false;
    std::error_code ec;
    // Made absolute first, since the parent of a bare \"disc.cue\" would be an empty path.
    fs::path folder = fs::absolute(path, ec).parent_path();
    if (ec) return fail(err, 0, "the sheet's folder cannot be read");
    return resolveCueFiles(folder.string(), sheet, err);
}

namespace {

std::string sizeText(uint64_t kb) {
    char s[48];
    if (kb < 1024) {
        std::snprintf(s, sizeof s, "%lluKB", static_cast<unsigned long long>(kb));
    } else {
        // Works in whole hundredths and cuts rather than rounds, with no floating point: 1536 KB
        // gives 150 and prints as 1.50MB. From 1048576 KB on the same sum is done in GB.
        const uint64_t hundredths = kb < 1048576 ? kb * 100 / 1024 : kb * 100 / 1048576;
        std::snprintf(s, sizeof s, "%llu.%02llu%s", static_cast<unsigned long long>(hundredths / 100),
                      static_cast<unsigned long long>(hundredths % 100), kb < 1048576 ? "MB" : "GB");
    }
    return s;
}

// Sectors as minutes and seconds, 4500 to the minute. 15415 prints as 3:25, or with detail as
// 3:25.40 (15415), where 40 is the frames left over. Minutes are not split into hours.
std::string lengthText(int64_t sectors, bool detail) {
    char s[64];
    if (detail)
        std::snprintf(s, sizeof s, "%lld:%02lld.%02lld (%lld)", (long long)(sectors / 4500), (long long)(sectors / 75 % 60),
                      (long long)(sectors % 75), (long long)sectors);
    else
        std::snprintf(s, sizeof s, "%lld:%02lld", (long long)(sectors / 4500), (long long)(sectors / 75 % 60));
    return s;
}

}  // namespace

std::string cueDescription(const CueSheet& sheet, bool durationDetail) {
    // Numbers run from 1 without a hole, so the last one is also the count.
    const int n = sheet.tracks.empty() ? 0 : sheet.tracks.back().number;
    // The size counts 2 KB a sector, not the 2352 bytes stored: 333000 sectors are 666000 KB and
    // show as 650.39MB. A playing time is added only if the last track is audio.
    std::string out = "CUE/BIN Image | " + std::to_string(n) + (n == 1 ? " Track" : " Tracks") + " | " +
                      sizeText(uint64_t(sheet.totalSectors) * 2);
    if (!sheet.tracks.empty() && sheet.tracks.back().mode == 'A') out += " " + lengthText(sheet.totalSectors, durationDetail);
    return out;
}

// Joins file path, first sector and sector count with 0x1E bytes. Needs a sheet that
// resolveCueFiles has finished, as all three parts are filled there.
std::string cueSourcePath(const CueSheet& sheet, const CueTrack& track) {
    return sheet.files[track.file].path + '\x1E' + std::to_string(track.start) + '\x1E' + std::to_string(track.length);
}

std::string cueTrackTable(const CueSheet& sheet) {
    std::string out;
    for (const CueTrack& t : sheet.tracks) {
        char tail[64];
        // Track number and path come before this tail, then mode, sector size, pregap, start and
        // length. An audio track without a gap, at sector 150 and 15415 long, ends in
        // |A|2352|0|150|00015415. The path is appended separately, so its length cannot overrun
        // the buffer.
        std::snprintf(tail, sizeof tail, "|%c|2352|%d|%d|%08d\r\n", t.mode, t.pregapField, t.start, t.length);
        out += std::to_string(t.number) + "|" + sheet.files[t.file].path + tail;
    }
    return out;
}

// A null track asks for the disc's own text, with the catalogue number in the place of the ISRC.
// If title, performer and songwriter are all empty the result is empty, even when a code is
// present.
std::string cueCdText(const CueSheet& sheet, const CueTrack* track) {
    const std::string& title = track ? track->title : sheet.title;
    const std::string& performer = track ? track->performer : sheet.performer;
    const std::string& songwriter = track ? track->songwriter : sheet.songwriter;
    if (title.empty() && performer.empty() && songwriter.empty()) return {};
    // Title, performer, songwriter, composer, arranger, the 0x87 field, UPC/ISRC.
    std::string out = "009";
    // Each field ends with 0x1E, also when it is empty, so a reader can find a field by its
    // position.
    for (const std::string* f : {&title, &performer, &songwriter}) out += *f + '\x1E';
    out += std::string("\x1E\x1E\x1E", 3);
    out += (track ? track->isrc : sheet.catalog) + '\x1E';
    // The two closing NULs are part of the string and counted by size(). Code that takes the
    // result through c_str() alone would lose them.
    out += '\0';
    out += '\0';
    return out;
}

}  // namespace ko::formats
