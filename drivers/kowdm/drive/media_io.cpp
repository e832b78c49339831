// Media in and out of a virtual recorder: blank media of the catalogue, ISO
// images (a data CD or DVD by size), CUE/BIN (audio, mixed) and the media
// description JSON; export to ISO, CUE/BIN with a CD-Text file, or the description.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cd_codec.h"
#include "drive_impl.h"
#include "json_limits.h"
#include "miru/platform/files.h"

namespace kowdm {

namespace fs = std::filesystem;

int openRegularFile(const std::string& path, std::string& error) {
    // O_NONBLOCK lets the open of a FIFO return at once, and O_NOCTTY keeps a terminal named here
    // from becoming the process's controlling one. The type is then tested on the descriptor and
    // not on the path, so the file that was tested is the file that gets read, even if the name is
    // given to something else in between. On success the caller owns the descriptor and must close
    // it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = path + " is not a regular file";
        return -1;
    }
    return fd;
}

bool readRegularFile(const std::string& path, size_t maxBytes, std::string& out, std::string& error) {
    if (auto text = miru::platform::readWholeFile(path, maxBytes)) {
        out = std::move(*text);
        return true;
    }
    // Only to say why: the read itself never waits on what is not a regular file.
    struct stat st {};
    // The causes are tried in order: missing or out of reach, not a regular file, too large, and
    // anything else. stat looks at the path afresh after the failed read, so a file that changed
    // meanwhile may end in the last, general message. `out` is left as it was on failure.
    if (::stat(path.c_str(), &st) != 0) error = "cannot open " + path + ": " + std::strerror(errno);
    else if (!S_ISREG(st.st_mode)) error = path + " is not a regular file";
    else if (static_cast<uint64_t>(st.st_size) > maxBytes) error = path + " is larger than " + std::to_string(maxBytes) + " bytes";
    else error = "cannot read " + path;
    return false;
}

bool parseJsonText(const std::string& text, nlohmann::json& out, std::string& error) {
    // The depth is measured on the raw text before a tree is built from it, so deeply nested input
    // is turned away without building nested values that later recursive work, such as dump, would
    // have to descend.
    if (!wire::jsonDepthWithin(text.data(), text.size())) {
        error = "the JSON is nested deeper than " + std::to_string(wire::kMaxJsonDepth) + " levels";
        return false;
    }
    // With no callback and exceptions switched off, bad text comes back as a discarded value and
    // not as a throw. `out` then holds that discarded value, so a caller must not use it after
    // false.
    out = nlohmann::json::parse(text, nullptr, false);
    if (out.is_discarded()) {
        error = "it is not valid JSON";
        return false;
    }
    return true;
}

bool jsonToText(const nlohmann::json& j, int indent, std::string& out) {
    try {
        // dump throws on a string that is not valid UTF-8, which can happen with names taken byte
        // for byte from a sheet in an older encoding. Catching it here turns that into an ordinary
        // failure the caller can report.
        out = j.dump(indent);
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

namespace {

// The result keeps its dot, so "Disc.ISO" gives ".iso", and a name without an extension gives an
// empty string. The cast to unsigned char is needed because tolower is undefined for negative char
// values, which bytes above 127 can be.
std::string lowerExt(const std::string& path) {
    std::string e = fs::path(path).extension().string();
    for (auto& ch : e) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return e;
}

// A file named inside a document stays inside the document's folder: no
// absolute paths and no way up and out.
bool resolveInside(const fs::path& folder, const std::string& name, fs::path& out, std::string& error) {
    fs::path p(name);
    if (name.empty() || p.is_absolute()) {
        error = "\"" + name + "\": files named in a description must be relative to its folder";
        return false;
    }
    // The test goes by path component, so a name like "a..b.bin" passes while "sub/../x.bin" is
    // refused even though it would end up inside the folder.
    for (const auto& part : p)
        if (part == "..") {
            error = "\"" + name + "\": files named in a description may not leave its folder";
            return false;
        }
    std::error_code ec;
    // weakly_canonical follows the symbolic links in the part of the path that exists, so a link
    // inside the folder that points elsewhere shows its real place. Both sides go through it,
    // because a folder reached through a link would otherwise not match its own files.
    fs::path full = fs::weakly_canonical(folder / p, ec);
    fs::path base = fs::weakly_canonical(folder, ec);
    // The comparison is by components: from /a/b, the file /a/b/t.bin gives "t.bin" and
    // /a/bc/t.bin gives "../bc/t.bin", which starts with ".." and is refused. A plain prefix test
    // on the text would take the second for a file inside /a/b. An empty result means no relation
    // could be formed, as when the first call failed and left an empty path.
    auto rel = full.lexically_relative(base);
    if (ec || rel.empty() || *rel.begin() == "..") {
        error = "\"" + name + "\" lies outside the description's folder";
        return false;
    }
    out = full;
    return true;
}

// Owns one descriptor for the length of a copy. When the open fails, fd is -1 and `error` says
// why, so the user must look at fd before reading. Copying is forbidden because two objects would
// close the same descriptor.
struct FileReader {
    int fd = -1;
    std::string error;
    explicit FileReader(const fs::path& p) { fd = openRegularFile(p.string(), error); }
    ~FileReader() {
        if (fd >= 0) ::close(fd);
    }
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    // Reads until `len` bytes are there or the file ends. True with `got` below `len` therefore
    // means end of file, not an error; false means a failed read, with errno still set for the
    // caller's message. pread takes its offset each time, so no file position is shared between
    // calls.
    bool read(int64_t off, uint8_t* dst, size_t len, size_t& got) const {
        got = 0;
        while (got < len) {
            ssize_t n = ::pread(fd, dst + got, len - got, off + static_cast<int64_t>(got));
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        return true;
    }
};

// Copies `sectors` sectors of `sectorSize` bytes from a file into the medium from `lba` on.
bool copyIn(Medium& m, const fs::path& file, int64_t offset, int sectorSize, int32_t lba, int32_t sectors,
            std::string& error) {
    // `offset` is a byte position in the file, while `lba` and `sectors` count sectors on the
    // medium. The file is read in pieces of 256 sectors, at most 602,112 bytes for 2352-byte
    // sectors, so a large image never has to fit in memory.
    FileReader in(file);
    if (in.fd < 0) {
        error = in.error;
        return false;
    }
    int slotOffset = 0;
    // A CD slot is a whole 2352-byte sector. Whole sectors fill it from byte 0; shorter ones start
    // at byte 16, behind the 12 sync bytes and the 4-byte header, so 2336 bytes end exactly at the
    // slot's end. On a DVD the data starts at byte 0.
    if (m.isCd()) slotOffset = sectorSize == 2352 ? 0 : 16;
    constexpr int kChunk = 256;
    std::vector<uint8_t> buf(static_cast<size_t>(kChunk) * sectorSize);
    for (int32_t done = 0; done < sectors; done += kChunk) {
        const int n = std::min(kChunk, sectors - done);
        size_t got = 0;
        if (!in.read(offset + static_cast<int64_t>(done) * sectorSize, buf.data(), static_cast<size_t>(n) * sectorSize,
                     got)) {
            error = "cannot read " + file.string() + ": " + std::strerror(errno);
            return false;
        }
        // The buffer is reused for every piece, so after a short read its tail still holds sectors
        // of the piece before. With 3000 bytes read for two 2048-byte sectors, the last 1096 are
        // cleared here, or old data would be written as part of this track.
        std::memset(buf.data() + got, 0, static_cast<size_t>(n) * sectorSize - got);
        // Zeros stay holes in the sparse backing file.
        const size_t len = static_cast<size_t>(n) * sectorSize;
        // Comparing the buffer with itself shifted by one byte proves that all bytes are equal,
        // and the first being zero proves that they are all zero. Leaving such a piece out is
        // right only because the medium's backing was opened afresh for this load: over older
        // contents the zeros would have to be written.
        bool zero = buf[0] == 0 && std::memcmp(buf.data(), buf.data() + 1, len - 1) == 0;
        if (!zero && !m.writeSlots(lba + done, n, slotOffset, sectorSize, buf.data())) {
            error = "cannot write the medium's backing file";
            return false;
        }
        // A file shorter than its track is accepted. The missing sectors are not touched and the
        // loop ends here, since further reads would find nothing.
        if (got < static_cast<size_t>(n) * sectorSize) break;  // the rest reads as zeros
    }
    return true;
}

// MM:SS:FF of a CUE sheet as a frame count, -1 unless it is one: seconds below 60,
// frames below 75 and no more minutes than a disc holds, so that nothing overflows.
int parseMsf(const std::string& s) {
    int part[3] = {0, 0, 0};
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        size_t digits = 0;
        // Three digits at most are taken for a field, so the sum stays below 1000 before the range
        // check. A fourth digit is then found where a colon or the end should be and makes the
        // text invalid.
        while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at])) && digits < 3) {
            part[i] = part[i] * 10 + (s[at++] - '0');
            ++digits;
        }
        if (digits == 0 || (i < 2 && (at >= s.size() || s[at++] != ':'))) return -1;
    }
    if (at != s.size() || part[0] > 99 || part[1] >= 60 || part[2] >= 75) return -1;
    // There are 75 frames to a second: 02:15:30 is (2 * 60 + 15) * 75 + 30 = 10155. The largest
    // value accepted, 99:59:74, gives 449999, well within an int.
    return (part[0] * 60 + part[1]) * 75 + part[2];
}

// Takes the argument from what is left of a CUE line. In quotes it may hold blanks and ends at the
// closing quote, or at the line's end when that is missing; without quotes it ends at the first
// blank. FILE "my disc.bin" BINARY gives my disc.bin, and the type word after it is not looked at.
std::string unquote(std::istringstream& is) {
    std::string rest;
    std::getline(is, rest);
    size_t a = rest.find_first_not_of(" \t");
    if (a == std::string::npos) return {};
    rest = rest.substr(a);
    if (!rest.empty() && rest[0] == '"') {
        size_t e = rest.find('"', 1);
        return rest.substr(1, e == std::string::npos ? std::string::npos : e - 1);
    }
    size_t e = rest.find_first_of(" \t\r");
    return rest.substr(0, e);
}

constexpr size_t kMaxCueBytes = 1024 * 1024;

// What the sheet says of one track, gathered line by line until the next TRACK. Positions are
// frames within the track's own FILE, with -1 for an index not seen. Only idx1 is compulsory;
// loading stops if a track ends without it.
struct CueTrack {
    int number = 0;
    TrackMode mode = TrackMode::Audio;
    int sectorSize = 2352;
    // Position in the list of FILE lines read so far. Neighbouring tracks with the same value
    // share a file, and only then does the start of one give the end of the other.
    int fileIndex = 0;
    int idx0 = -1, idx1 = -1;  // sectors from the file's start
    int lastIndex = -1, lastPosition = -1;  // the index read last and where it lies
    int line = 0;                           // of the TRACK line, for messages
    // Sectors the sheet asks for that are not in the file. They lengthen the track on the medium
    // but must be left out when the file is read, or the data after them would be shifted.
    int pregapSilence = 0, postgap = 0;
    int session = 1;
    bool pre = false, dcp = false;
    std::string isrc, title, performer, songwriter;
};

}  // namespace

bool Drive::insertFromSource(const std::string& source, const std::string& typeOverride, std::string& error) {
    // A medium that fails to load leaves the old one in place and no half-made file behind.
    if (loadSource(source, typeOverride, error)) return true;
    // A separate error code is used because the files may well not exist yet, and because `error`
    // already holds the reason to report. Once loadSource has renamed the sectors into place it
    // has no failing return left, so this cleanup cannot meet a medium that is half in place.
    std::error_code ec;
    fs::remove(stateDir_ + "/medium.bin.new", ec);
    fs::remove(stateDir_ + "/medium.json.new", ec);
    return false;
}

// Builds the new medium in `m` and the state folder's ".new" files, and touches medium_ only in
// its last step. A blank comes straight from its kind. The CUE and ISO branches first write a
// description like the JSON form, so all three image kinds are made by Medium::fromJson and filled
// by copyIn. typeOverride replaces the type for images and plays no part for blanks.
bool Drive::loadSource(const std::string& source, const std::string& typeOverride, std::string& error) {
    std::unique_ptr<Medium> m;
    // The sectors go to a file beside the current medium.bin, which stays intact until the rename
    // at the end. This has to succeed before copyIn can write to the medium.
    auto openFresh = [&](std::unique_ptr<Medium>& nm) {
        return nm->openBacking(stateDir_ + "/medium.bin.new", true, error);
    };
    if (source.rfind("blank:", 0) == 0) {
        // Six characters, "blank:", are cut off and the rest must be a kind's name. Kinds that can
        // be neither written once nor rewritten have no blank form, so they are refused here and
        // left out of the list in the message.
        const MediumKind* k = findKind(source.substr(6));
        if (!k || !(k->writeOnce || k->rewritable)) {
            std::string names;
            for (const auto& n : kindNames()) {
                const MediumKind* kk = findKind(n);
                if (kk->writeOnce || kk->rewritable) names += (names.empty() ? "" : ", ") + n;
            }
            error = "unknown blank medium \"" + source.substr(6) + "\" (one of " + names + ")";
            return false;
        }
        m = std::make_unique<Medium>(*k);
        if (!openFresh(m)) return false;
    } else {
        const fs::path path(source);
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) {
            error = "no such file: " + source;
            return false;
        }
        const std::string ext = lowerExt(source);
        if (ext == ".json") {
            std::string text;
            nlohmann::json j;
            if (!readRegularFile(source, wire::kMaxDescriptionBytes, text, error)) return false;
            if (!parseJsonText(text, j, error)) {
                error = "the media description " + source + " cannot be used: " + error;
                return false;
            }
            if (!typeOverride.empty()) j["type"] = typeOverride;
            m = Medium::fromJson(j, error);
            if (!m || !openFresh(m)) return false;
            // Track data named in the description.
            size_t ti = 0;
            // The description nests tracks in sessions while the medium keeps them in one list, so
            // `ti` runs on across sessions: two tracks in the first session and one in the second
            // use entries 0, 1 and 2. It must advance before the test for "file", or a track
            // without data would shift the files of those after it.
            for (const auto& so : j.value("sessions", nlohmann::json::array()))
                for (const auto& to : so.value("tracks", nlohmann::json::array())) {
                    const Track& t = m->tracks[ti++];
                    if (!to.contains("file")) continue;
                    fs::path file;
                    if (!resolveInside(path.parent_path(), to["file"].get<std::string>(), file, error)) return false;
                    // Without a sectorSize the file is taken to hold the usual form for the mode:
                    // whole sectors for audio, user data alone for Mode 1, and everything behind
                    // the header for Mode 2. A DVD has 2048-byte sectors whatever the mode says.
                    int def = t.mode == TrackMode::Audio ? 2352 : (t.mode == TrackMode::Mode1 ? 2048 : 2336);
                    if (m->isDvd()) def = 2048;
                    // Reads an optional whole number into `v`, or the default `d` when the key is
                    // missing. An unsigned value too large for int64_t turns negative in the
                    // conversion and is caught by the test below zero. The limit of INT64_MAX / 2
                    // on the offset leaves copyIn room to add sector positions without overflow.
                    auto whole = [&](const char* key, int64_t d, int64_t hi, int64_t& v) {
                        v = d;
                        if (!to.contains(key)) return true;
                        if (!to[key].is_number_integer() || to[key].get<int64_t>() < 0 || to[key].get<int64_t>() > hi) {
                            error = std::string("track: \"") + key + "\" must be a whole number in range";
                            return false;
                        }
                        v = to[key].get<int64_t>();
                        return true;
                    };
                    int64_t size64 = 0, offset = 0;
                    if (!whole("sectorSize", def, 4096, size64) || !whole("offset", 0, INT64_MAX / 2, offset)) return false;
                    const int size = static_cast<int>(size64);
                    if (size != 2048 && size != 2336 && size != 2352) {
                        error = "track " + std::to_string(t.number) + ": sectorSize must be 2048, 2336 or 2352";
                        return false;
                    }
                    if (m->isDvd() && size != 2048) {
                        error = "DVD tracks hold 2048-byte sectors";
                        return false;
                    }
                    // The file's data starts at the track's first sector; the pregap before
                    // t.start is not read from it. The JSON export lays its BIN out in the same
                    // way, so the two must change together.
                    if (!copyIn(*m, file, offset, size, t.start, t.length, error)) return false;
                }
        } else if (ext == ".cue") {
            std::string sheet;
            if (!readRegularFile(source, kMaxCueBytes, sheet, error)) return false;
            std::istringstream in(sheet);
            std::vector<fs::path> files;
            std::vector<CueTrack> tracks;
            std::string catalog, cdTextFile, discTitle, discPerformer;
            int session = 1;
            std::string line;
            int lineNo = 0;
            // Reading the sheet keeps two pieces of state: the current session, and the last entry
            // of `tracks`, to which INDEX, gap, ISRC, FLAGS and text lines belong. Keywords match
            // in any case, and unknown ones are passed over.
            while (std::getline(in, line)) {
                ++lineNo;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                std::istringstream is(line);
                std::string kw;
                is >> kw;
                for (auto& ch : kw) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                auto where = [&] { return "line " + std::to_string(lineNo) + " of the CUE sheet: "; };
                if (kw.empty()) continue;
                if (kw == "FILE") {
                    std::string name = unquote(is);
                    fs::path f;
                    if (!resolveInside(path.parent_path(), name, f, error)) return false;
                    files.push_back(f);
                } else if (kw == "TRACK") {
                    if (files.empty()) {
                        error = where() + "TRACK before FILE";
                        return false;
                    }
                    CueTrack t;
                    std::string mode;
                    is >> t.number >> mode;
                    for (auto& ch : mode) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                    if (mode == "AUDIO") t.mode = TrackMode::Audio, t.sectorSize = 2352;
                    else if (mode == "MODE1/2048") t.mode = TrackMode::Mode1, t.sectorSize = 2048;
                    else if (mode == "MODE1/2352") t.mode = TrackMode::Mode1, t.sectorSize = 2352;
                    else if (mode == "MODE2/2336") t.mode = TrackMode::Mode2, t.sectorSize = 2336;
                    else if (mode == "MODE2/2352") t.mode = TrackMode::Mode2, t.sectorSize = 2352;
                    else {
                        error = where() + "unsupported track mode " + mode;
                        return false;
                    }
                    // The numbers must run without a gap because later steps pair tracks[i] with
                    // m->tracks[i] and place CD-Text by track number. A number that cannot be read
                    // ends up as 0 and is refused here too.
                    if (t.number != static_cast<int>(tracks.size()) + 1 || t.number > 99) {
                        error = where() + "tracks must be numbered 1, 2, 3 ...";
                        return false;
                    }
                    // A track is known to be complete only when the next one begins. The last
                    // track has no successor, so its INDEX 01 is checked again when the lengths
                    // are worked out.
                    if (!tracks.empty() && tracks.back().idx1 < 0) {
                        error = "line " + std::to_string(tracks.back().line) + " of the CUE sheet: track " +
                                std::to_string(tracks.back().number) + " has no INDEX 01";
                        return false;
                    }
                    t.fileIndex = static_cast<int>(files.size()) - 1;
                    t.session = session;
                    t.line = lineNo;
                    tracks.push_back(t);
                } else if (kw == "INDEX") {
                    int n = -1;
                    std::string msf, extra;
                    is >> n >> msf >> extra;
                    const int f = parseMsf(msf);
                    if (tracks.empty()) {
                        error = where() + "INDEX before TRACK";
                        return false;
                    }
                    if (n < 0 || n > 99 || f < 0 || !extra.empty()) {
                        error = where() + "INDEX needs a number 0 to 99 and a time MM:SS:FF (seconds below 60, frames below 75)";
                        return false;
                    }
                    CueTrack& t = tracks.back();
                    // A sheet whose indexes go backwards would shift the data silently.
                    if (n <= t.lastIndex || (t.lastIndex < 0 && n > 1)) {
                        error = where() + "INDEX " + std::to_string(n) + " out of order (indexes count up from 00 or 01)";
                        return false;
                    }
                    if (f <= t.lastPosition) {
                        error = where() + "INDEX " + std::to_string(n) + " at " + msf + " is not after the index before it";
                        return false;
                    }
                    // Only a track's first index needs comparing with the track before, since the
                    // later ones already have to rise from it. Positions in different files have
                    // nothing to do with each other, hence the test on fileIndex.
                    if (t.lastIndex < 0 && tracks.size() > 1) {
                        const CueTrack& before = tracks[tracks.size() - 2];
                        if (before.fileIndex == t.fileIndex && f <= before.lastPosition) {
                            error = where() + "track " + std::to_string(t.number) + " starts at " + msf +
                                    ", not after the track before it";
                            return false;
                        }
                    }
                    t.lastIndex = n;
                    t.lastPosition = f;
                    // Indexes from 02 up are checked for order but their positions are not kept;
                    // lengths and pregaps need only 00 and 01.
                    if (n == 0) t.idx0 = f;
                    else if (n == 1) t.idx1 = f;
                } else if (kw == "PREGAP" || kw == "POSTGAP") {
                    std::string msf;
                    is >> msf;
                    int f = parseMsf(msf);
                    if (tracks.empty() || f < 0) {
                        error = where() + "bad " + kw;
                        return false;
                    }
                    (kw == "PREGAP" ? tracks.back().pregapSilence : tracks.back().postgap) = f;
                } else if (kw == "ISRC") {
                    std::string v = unquote(is);
                    if (tracks.empty() || !cd::isrcValid(v)) {
                        error = where() + "bad ISRC";
                        return false;
                    }
                    tracks.back().isrc = v;
                } else if (kw == "CATALOG") {
                    catalog = unquote(is);
                    if (!cd::mcnValid(catalog)) {
                        error = where() + "CATALOG must be 13 digits";
                        return false;
                    }
                } else if (kw == "FLAGS") {
                    std::string fl;
                    while (is >> fl) {
                        // PRE and DCP are the two flags that are kept, and others are passed over.
                        // A FLAGS line before the first TRACK has no entry to go to and is
                        // ignored.
                        if (fl == "PRE") tracks.empty() ? void() : void(tracks.back().pre = true);
                        if (fl == "DCP") tracks.empty() ? void() : void(tracks.back().dcp = true);
                    }
                } else if (kw == "TITLE" || kw == "PERFORMER" || kw == "SONGWRITER") {
                    std::string v = unquote(is);
                    std::string* dst;
                    // Before the first TRACK a text line describes the whole disc, afterwards the
                    // latest track. A disc-wide SONGWRITER has no variable here, so the pointer
                    // stays null and the line is dropped.
                    if (tracks.empty()) dst = kw == "TITLE" ? &discTitle : (kw == "PERFORMER" ? &discPerformer : nullptr);
                    else dst = kw == "TITLE" ? &tracks.back().title
                                             : (kw == "PERFORMER" ? &tracks.back().performer : &tracks.back().songwriter);
                    if (dst) *dst = v.substr(0, 160);
                } else if (kw == "CDTEXTFILE") {
                    cdTextFile = unquote(is);
                } else if (kw == "REM") {
                    std::string what;
                    is >> what;
                    for (auto& ch : what) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                    if (what == "SESSION") {
                        int n = 0;
                        is >> n;
                        // The session may be repeated or go up by one. Tracks copy the number when
                        // their TRACK line is read, so a REM SESSION line counts for the tracks
                        // after it and not for the one just described.
                        if (n != session && n != session + 1) {
                            error = where() + "sessions must follow each other";
                            return false;
                        }
                        session = std::max(1, n);
                    }
                }
            }
            if (tracks.empty()) {
                error = "the CUE sheet has no tracks";
                return false;
            }
            // Lengths come from the next track's first index in the same file, or the file's end.
            nlohmann::json desc;
            desc["type"] = typeOverride.empty() ? "cd-rom" : typeOverride;
            if (!catalog.empty()) desc["mcn"] = catalog;
            nlohmann::json sessions = nlohmann::json::array();
            std::vector<int64_t> fileOffsets;
            for (size_t i = 0; i < tracks.size(); ++i) {
                CueTrack& t = tracks[i];
                if (t.idx1 < 0) {
                    error = "line " + std::to_string(t.line) + " of the CUE sheet: track " + std::to_string(t.number) +
                            " has no INDEX 01";
                    return false;
                }
                std::error_code fec;
                const int64_t fileBytes = static_cast<int64_t>(fs::file_size(files[t.fileIndex], fec));
                if (fec) {
                    error = "cannot read " + files[t.fileIndex].string();
                    return false;
                }
                // Sector positions within the file are counted in this track's sector size.
                int64_t endSector;
                // Take one audio file with track 1 at INDEX 01 00:00:00 and track 2 at INDEX 00
                // 00:58:00 and INDEX 01 01:00:00. Track 1 ends at frame 4350, where the pregap of
                // track 2 begins, and not at 4500. For the last track of a file the division drops
                // an incomplete sector at the end.
                if (i + 1 < tracks.size() && tracks[i + 1].fileIndex == t.fileIndex) {
                    const CueTrack& n = tracks[i + 1];
                    endSector = n.idx0 >= 0 ? n.idx0 : n.idx1;
                } else {
                    endSector = fileBytes / t.sectorSize;
                }
                int64_t len = endSector - t.idx1;
                // This also catches an INDEX 01 that lies at or beyond the end of the file.
                if (len <= 0) {
                    error = "line " + std::to_string(t.line) + " of the CUE sheet: track " + std::to_string(t.number) +
                            " has no data";
                    return false;
                }
                nlohmann::json to;
                to["mode"] = t.mode == TrackMode::Audio ? "audio" : (t.mode == TrackMode::Mode1 ? "mode1" : "mode2");
                // In the example above track 2 has 4500 - 4350 = 150 pregap sectors in the file. A
                // PREGAP line of 00:02:00 would add 150 silent ones, 300 together. The first track
                // gets at least 150, whatever the sheet says.
                int pregapInFile = t.idx0 >= 0 ? t.idx1 - t.idx0 : 0;
                int pregap = pregapInFile + t.pregapSilence;
                if (i == 0) pregap = std::max(pregap, 150);
                to["pregap"] = pregap;
                to["length"] = len + t.postgap;
                if (!t.isrc.empty()) to["isrc"] = t.isrc;
                if (t.pre) to["preemphasis"] = true;
                if (t.dcp) to["copy"] = true;
                if (static_cast<size_t>(t.session) > sessions.size()) sessions.push_back({{"tracks", nlohmann::json::array()}});
                if (t.mode == TrackMode::Mode2) sessions.back()["format"] = 0x20;
                sessions.back()["tracks"].push_back(to);
                // The byte where this track's data starts in the file, counting the pregap stored
                // there: 4350 * 2352 = 10,231,200 for track 2 above. Copying later starts from
                // here, so it has to agree with the sector from which copyIn fills the medium.
                fileOffsets.push_back(static_cast<int64_t>(t.idx1 - pregapInFile) * t.sectorSize);
                (void)pregapInFile;
            }
            desc["sessions"] = sessions;
            bool anyText = !discTitle.empty() || !discPerformer.empty();
            for (const auto& t : tracks) anyText = anyText || !t.title.empty() || !t.performer.empty();
            if (anyText) {
                nlohmann::json b;
                b["language"] = 9;
                // Entry 0 is the disc and entry n is track n. Empty strings are added as well,
                // because leaving one out would give the texts after it to the wrong tracks.
                b["title"] = nlohmann::json::array({discTitle});
                b["performer"] = nlohmann::json::array({discPerformer});
                b["songwriter"] = nlohmann::json::array({std::string()});
                for (const auto& t : tracks) {
                    b["title"].push_back(t.title);
                    b["performer"].push_back(t.performer);
                    b["songwriter"].push_back(t.songwriter);
                }
                desc["cdText"] = nlohmann::json::array({b});
            }
            m = Medium::fromJson(desc, error);
            if (!m || !openFresh(m)) return false;
            // The packs wait until now because they are put straight into the finished medium.
            // They replace whatever CD-Text came from the TITLE and PERFORMER lines, so the file
            // wins where a sheet has both.
            if (!cdTextFile.empty()) {
                fs::path f;
                if (!resolveInside(path.parent_path(), cdTextFile, f, error)) return false;
                std::string packs;
                // The limit comes to 36,868 bytes: a four-byte header and 2048 packs of 18 bytes.
                if (!readRegularFile(f.string(), 4 + 8 * 256 * 18, packs, error)) return false;
                std::vector<uint8_t> raw(packs.begin(), packs.end());
                // The remainder tells whether the header is there: 36 bytes are two bare packs, 40
                // leave 4 and so are a header and two packs, and 41 leave 5 and are refused below.
                size_t skip = raw.size() % 18 == 4 ? 4 : 0;  // a READ TOC header in front
                if ((raw.size() - skip) % 18 != 0) {
                    error = "the CD-Text file is not a list of 18-byte packs";
                    return false;
                }
                m->cdText.assign(raw.begin() + static_cast<long>(skip), raw.end());
            }
            for (size_t i = 0; i < tracks.size(); ++i) {
                const Track& t = m->tracks[i];
                const int pregapInFile = tracks[i].idx0 >= 0 ? tracks[i].idx1 - tracks[i].idx0 : 0;
                // The copy starts in the pregap where the file holds one. A track starting at
                // sector 4500 with 150 pregap sectors in the file is filled from 4350 on, with 150
                // sectors more than its own. Silence from a PREGAP line lies before that point and
                // a postgap after the copied range, so neither is written and both read as zeros.
                const int32_t first = t.start - pregapInFile;
                const int32_t count = t.length - tracks[i].postgap + pregapInFile;
                if (!copyIn(*m, files[tracks[i].fileIndex], fileOffsets[i], tracks[i].sectorSize, first, count, error))
                    return false;
            }
        } else if (ext == ".iso" || ext == ".img" || ext == ".udf") {
            std::error_code fec;
            const uint64_t size = fs::file_size(path, fec);
            if (fec || size == 0 || size % 2048) {
                error = source + " is not a whole number of 2048-byte sectors";
                return false;
            }
            const uint64_t sectors = size / 2048;
            std::string type = typeOverride;
            // Without a given type the size decides: up to 359,699 sectors make a CD, up to
            // 2,295,104 a single-layer DVD, and more a two-layer one. A 700 MiB image has 358,400
            // sectors and becomes a CD; one of 4 GiB has 2,097,152 and becomes a DVD.
            if (type.empty()) type = sectors <= 359849 - 150 ? "cd-rom" : (sectors <= 2295104 ? "dvd-rom" : "dvd-rom-dl");
            // This limit applies to a given type as well, and it keeps the sector count small
            // enough for the conversion to int32_t in the copy below.
            if (sectors > 4173824) {
                error = source + " is larger than a two-layer DVD";
                return false;
            }
            const MediumKind* k = findKind(type);
            if (!k) {
                error = "unknown medium type \"" + type + "\"";
                return false;
            }
            nlohmann::json desc = {{"type", type},
                                   {"sessions", {{{"tracks", {{{"mode", "mode1"}, {"length", sectors}}}}}}}};
            // An image stands for a finished disc, so on a recordable or rewritable type the
            // description says that it is finalized.
            if (k->writeOnce || k->rewritable) desc["finalized"] = true;
            m = Medium::fromJson(desc, error);
            if (!m || !openFresh(m)) return false;
            if (!copyIn(*m, path, 0, 2048, 0, static_cast<int32_t>(sectors), error)) return false;
        } else {
            error = "unknown image kind " + source + " (use .iso, .cue or a media description .json)";
            return false;
        }
    }
    // The new medium takes the old one's place in the state folder, or nothing changes:
    // its description is written first (so a medium that cannot be saved is refused
    // while the old one is still whole), then the sectors are renamed into place and
    // last the description. A crash between the two renames is finished at start.
    const std::string jsonNew = stateDir_ + "/medium.json.new";
    std::string text;
    nlohmann::json state;
    try {
        state = m->toJson();
        state["trayOpen"] = false;
    } catch (const std::exception& e) {
        error = std::string("the medium cannot be described: ") + e.what();
        return false;
    }
    if (!jsonToText(state, 1, text)) {
        error = "the medium's description cannot be stored as JSON";
        return false;
    }
    // A drive with temporary media has no use for a stored description, so none is written. Its
    // sectors are still renamed below, because the medium's backing file is known by its final
    // name from then on.
    if (!ephemeral_ && !miru::platform::writeFileAtomic(jsonNew, text, 0600)) {
        error = "cannot store the medium's description in " + stateDir_ + ": " + std::strerror(errno);
        return false;
    }
    std::error_code ec;
    fs::rename(stateDir_ + "/medium.bin.new", stateDir_ + "/medium.bin", ec);
    if (ec) {
        // The message is put together before the removal, which uses the same error code and would
        // overwrite the reason.
        error = "cannot store the medium in " + stateDir_ + ": " + ec.message();
        fs::remove(jsonNew, ec);
        return false;
    }
    if (!ephemeral_) fs::rename(jsonNew, stateDir_ + "/medium.json", ec);
    // The open descriptor follows the renamed file: the new medium keeps its sectors.
    m->backingRenamed(stateDir_ + "/medium.bin");
    medium_ = std::move(m);
    return true;
}

namespace {

// A file an export writes. It has no name until it is complete (O_TMPFILE, linked
// in at the end), so a crash leaves nothing behind and a link planted under the
// target's name is replaced, never written through. Where the file system has no
// unnamed files, a fresh name of its own is made with O_EXCL, and a record of it in
// the drive's state folder lets the next start remove it after a crash.
class ExportFile {
public:
    ExportFile() = default;
    ExportFile(const ExportFile&) = delete;
    ExportFile& operator=(const ExportFile&) = delete;
    // The calls belong in the order create, seek and write, stage, place. Leaving scope at any
    // point before place has succeeded removes the temporary, so callers can simply return on an
    // error.
    ~ExportFile() { discard(); }

    bool create(const fs::path& target, const std::string& journalDir, std::string& error) {
        target_ = target;
        // The unnamed file is made in the target's own folder because neither linkat nor rename
        // can cross from one file system to another. A bare file name has no parent part and means
        // the current folder.
        const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
        fd_ = ::open(folder.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
        if (fd_ >= 0) return true;
        // These three errors mean that the kernel or the file system cannot make unnamed files, so
        // the named way is tried. Others, such as missing permission, would stop that too and are
        // reported at once.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            error = "cannot create " + target.string() + ": " + std::strerror(errno);
            return false;
        }
        std::string name = target.string() + ".XXXXXX";
        fd_ = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd_ < 0) {
            error = "cannot create " + target.string() + ": " + std::strerror(errno);
            return false;
        }
        ::fchmod(fd_, 0644);
        // From here on the destructor knows a name to remove. A temporary /x/disc.iso.AbC123 is
        // recorded in export-disc.iso.AbC123.pending, whose content is the full path;
        // removeStaleExports relies on that prefix, suffix and content. If the record cannot be
        // written the export goes on, without that cleanup after a crash.
        named_ = name;
        if (!journalDir.empty()) {
            record_ = journalDir + "/export-" + fs::path(name).filename().string() + ".pending";
            if (!miru::platform::writeFileAtomic(record_, name, 0600)) record_.clear();
        }
        return true;
    }

    // Only moves the position of the next write. A stretch that is jumped over and followed by
    // data reads as zeros, which the ISO export uses for gaps between tracks.
    void seek(int64_t position) { at_ = position; }
    // The first failure is remembered and turns later calls into no-ops, so callers may write many
    // pieces and ask good() once at the end. A write that takes nothing counts as a failure too,
    // since repeating it could go on for ever.
    void write(const void* data, size_t size) {
        const auto* p = static_cast<const uint8_t*>(data);
        while (ok_ && size > 0) {
            const ssize_t n = ::pwrite(fd_, p, size, at_);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok_ = false;
                break;
            }
            p += n;
            size -= static_cast<size_t>(n);
            at_ += n;
        }
    }
    bool good() const { return fd_ >= 0 && ok_; }
    const fs::path& target() const { return target_; }

    // Gives the complete file a fresh name beside its target, so that putting it in
    // place is one rename that cannot meet a surprise.
    bool stage(std::string& error) {
        std::error_code ec;
        // The check comes before any file of the export is placed, because a rename onto a folder
        // would fail only after others were already in position. symlink_status looks at a link
        // itself, so a link to a folder is not taken for one and gets replaced.
        if (fs::is_directory(fs::symlink_status(target_, ec))) {
            error = "cannot write " + target_.string() + ": it is a folder";
            return false;
        }
        if (!named_.empty()) return true;
        // A file made with O_TMPFILE gets its name by linking its entry under /proc/self/fd, with
        // AT_SYMLINK_FOLLOW so that the file itself is linked and not the entry.
        const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string candidate = target_.string() + ".XXXXXX";
            // mkstemp only picks a free name; linkat wants the name absent.
            const int probe = ::mkostemp(candidate.data(), O_CLOEXEC);
            if (probe < 0) break;
            ::close(probe);
            ::unlink(candidate.c_str());
            if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                named_ = candidate;
                return true;
            }
            // Between the removal of the probe and the link another process may take the name.
            // That shows as EEXIST and the next round picks a new one; any other error would come
            // back and ends the loop.
            if (errno != EEXIST) break;
        }
        error = "cannot write " + target_.string() + ": " + std::strerror(errno);
        return false;
    }

    // Puts the staged file in place of the target (replacing an older one).
    bool place(std::string& error) {
        if (::rename(named_.c_str(), target_.c_str()) != 0) {
            error = "cannot write " + target_.string() + ": " + std::strerror(errno);
            return false;
        }
        // The temporary name no longer exists after the rename. It is forgotten so that the
        // destructor cannot later remove some other file that has come to bear it.
        named_.clear();
        close();
        return true;
    }

private:
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (!record_.empty()) ::unlink(record_.c_str());
        record_.clear();
    }
    void discard() {
        // The temporary goes first and its record last, in close(). A crash between the two leaves
        // a record that points at nothing, which the next start simply removes; the other way
        // round the file would stay behind with nothing to tell of it. An unnamed file needs no
        // unlink, as it vanishes with its descriptor.
        if (!named_.empty()) ::unlink(named_.c_str());
        named_.clear();
        close();
    }

    fs::path target_;
    int fd_ = -1;
    int64_t at_ = 0;
    bool ok_ = true;
    std::string named_;   // the temporary's name where the file system needs one
    std::string record_;  // its record in the state folder
};

}  // namespace

void removeStaleExports(const std::string& stateDir) {
    std::error_code ec;
    // When the folder cannot be read the iterator starts at its end, so the loop does nothing and
    // no error is raised.
    for (const auto& entry : fs::directory_iterator(stateDir, ec)) {
        const std::string name = entry.path().filename().string();
        // The length is tested before substr because size() - 8 is unsigned and would wrap round
        // for a shorter name.
        if (name.rfind("export-", 0) != 0 || name.size() < 8 || name.substr(name.size() - 8) != ".pending") continue;
        std::string path, why;
        if (readRegularFile(entry.path().string(), 4096, path, why)) {
            // Only a file of ours: another user may have put something under that name since.
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
                ::unlink(path.c_str());
        }
        // The record goes whether or not its file was removed, so a path that is gone or belongs
        // to someone else is not tried again at every start.
        fs::remove(entry.path(), ec);
    }
}

bool Drive::exportMedium(const std::string& path, const std::string& formatIn, std::string& error) {
    // Needs a medium in the drive: medium_ is used without a test. A format that is given outright
    // wins over the extension of the path, which is looked at only when the format is empty.
    Medium& m = *medium_;
    std::string format = formatIn;
    if (format.empty()) {
        std::string ext = lowerExt(path);
        format = ext == ".iso" ? "iso" : ext == ".cue" ? "cue" : ext == ".json" ? "json" : "";
    }
    if (format.empty()) {
        error = "say the export format (iso, cue or json) or use one of those extensions";
        return false;
    }
    if (m.tracks.empty()) {
        error = "the disc is blank: nothing to export";
        return false;
    }
    const fs::path out(path);
    // An empty journal folder tells ExportFile to keep no record, as a temporary state folder
    // would not be there at the next start to clean up from.
    const std::string journal = ephemeral_ ? std::string() : stateDir_;
    int32_t damaged = INT32_MIN;  // the first kept sector a reader would refuse
    // Writes `count` sectors from address `from` in either 2048 or 2352 bytes each. False has two
    // causes: a failed write, which the file remembers itself, and a damaged sector, which leaves
    // its address in `damaged`. `from` may lie before the track's start, which the CUE export uses
    // for pregaps.
    auto writeSectors = [&](ExportFile& os, const Track& t, int32_t from, int32_t count, int size) {
        std::vector<uint8_t> buf(static_cast<size_t>(64) * 2352);
        uint8_t whole[2352];
        for (int32_t i = 0; i < count; i += 64) {
            const int n = std::min(64, count - i);
            const int32_t a = from + i;
            if (m.isDvd()) {
                m.readSlots(a, n, 0, 2048, buf.data());
            } else if (size == 2048) {
                // User data begins behind the 12 sync and 4 header bytes in Mode 1, and behind 8
                // more bytes of subheader in Mode 2.
                m.readSlots(a, n, t.mode == TrackMode::Mode1 ? 16 : 24, 2048, buf.data());
                // Sectors kept as the host sent them carry their own EDC and
                // parity: user data of one a reader would refuse is no good data.
                for (int k = 0; k < n; ++k) {
                    if (!m.keptAsWritten(a + k)) continue;
                    m.readSlots(a + k, 1, 0, 2352, whole);
                    if (!sectorIntactAsWritten(t, whole, a + k)) {
                        damaged = a + k;
                        return false;
                    }
                }
            } else {
                for (int k = 0; k < n; ++k) {
                    uint8_t* s = buf.data() + static_cast<size_t>(k) * 2352;
                    m.readSlots(a + k, 1, 0, 2352, s);
                    if (m.keptAsWritten(a + k)) continue;  // the image holds what was recorded
                    // For sectors not kept as written, the sync, header and check bytes are made
                    // here from the address, so the image holds complete sectors. The form of a
                    // Mode 2 sector is read from its subheader at byte 16. Audio has no such frame
                    // around it and goes out unchanged.
                    if (t.mode == TrackMode::Mode1)
                        cd::encodeSector(std::span<uint8_t, 2352>(s, 2352), a + k, cd::SectorMode::Mode1);
                    else if (t.mode == TrackMode::Mode2)
                        cd::encodeSector(std::span<uint8_t, 2352>(s, 2352), a + k, cd::mode2FormOf({s + 16, 8}));
                }
            }
            os.write(buf.data(), static_cast<size_t>(n) * size);
        }
        return os.good();
    };
    // Every file of an export is written unseen and put in place once all are complete,
    // the description last; a failure leaves none of the unfinished ones behind.
    auto commitAll = [&](std::initializer_list<ExportFile*> files) {
        // Three passes keep the targets untouched as long as possible: the files must all be
        // complete, then all have names beside their targets, and only then are they renamed. A
        // full disk or a forbidden folder thus shows up before the first old file is replaced.
        for (ExportFile* f : files) {
            if (!f->good()) {
                error = "cannot write " + f->target().string();
                return false;
            }
        }
        for (ExportFile* f : files)
            if (!f->stage(error)) return false;
        for (ExportFile* f : files)
            if (!f->place(error)) return false;
        return true;
    };
    if (format == "iso") {
        const Track* data = nullptr;
        for (const auto& t : m.tracks)
            if (t.mode != TrackMode::Audio) data = &t;  // the last data track holds the newest file system
        if (!data) {
            error = "the disc has no data track to export as ISO";
            return false;
        }
        // A multisession file system refers to addresses from the disc's start:
        // the image covers the disc from LBA 0 to the end of that track.
        if (m.tracks.front().mode == TrackMode::Audio) {
            error = "the first track is audio: export the disc as CUE/BIN";
            return false;
        }
        ExportFile os;
        if (!os.create(out, journal, error)) return false;
        const int32_t end = data->start + data->length;
        for (const auto& t : m.tracks) {
            // Tracks lie in order of address, so the first one at or beyond the end finishes the
            // loop. An audio track in between is skipped and leaves a gap, which keeps the data
            // after it at its own address.
            if (t.start >= end) break;
            if (t.mode == TrackMode::Audio) continue;
            // Gaps between data tracks (pregaps, lead-outs) are written as zeros.
            os.seek(static_cast<int64_t>(t.start) * 2048);
            // Only damage is reported here. A failed write also gives false, but it is remembered
            // in the file and commitAll turns it into a message.
            if (!writeSectors(os, t, t.start, t.length, 2048) && damaged != INT32_MIN) {
                error = "sector " + std::to_string(damaged) +
                        " was recorded damaged (a reader gets an uncorrectable error): export the disc as CUE/BIN to keep it as recorded";
                return false;
            }
        }
        return commitAll({&os});
    }
    if (format == "cue") {
        if (!m.isCd()) {
            error = "a DVD exports to ISO or to the media description";
            return false;
        }
        const std::string base = out.stem().string();
        const fs::path binPath = out.parent_path() / (base + ".bin");
        const fs::path cdtPath = out.parent_path() / (base + ".cdt");
        ExportFile bin;
        if (!bin.create(binPath, journal, error)) return false;
        std::ostringstream cue;
        if (!m.mcn.empty()) cue << "CATALOG " << m.mcn << "\r\n";
        auto blocks = parseCdTextPacks(m.cdText);
        // Field 0 is the title and field 1 the performer; item 0 is the disc and item n track n.
        // Only the first block is used for these lines. Double quotes are taken out because the
        // reader of a sheet ends a text at the next one.
        auto text = [&](int field, int item) -> std::string {
            if (blocks.empty() || item >= static_cast<int>(blocks[0].fields[field].size())) return {};
            std::string s = blocks[0].fields[field][item];
            s.erase(std::remove(s.begin(), s.end(), '"'), s.end());
            return s;
        };
        if (!m.cdText.empty()) {
            cue << "CDTEXTFILE \"" << base << ".cdt\"\r\n";
            if (!text(1, 0).empty()) cue << "PERFORMER \"" << text(1, 0) << "\"\r\n";
            if (!text(0, 0).empty()) cue << "TITLE \"" << text(0, 0) << "\"\r\n";
        }
        cue << "FILE \"" << base << ".bin\" BINARY\r\n";
        int64_t filePos = 0;
        int session = 0;
        auto msf = [](int64_t f) {
            char b[16];
            // The inverse of parseMsf, with 4500 frames to a minute: 10155 gives 2 minutes, 135 %
            // 60 = 15 seconds and 30 frames, so 02:15:30.
            std::snprintf(b, sizeof b, "%02d:%02d:%02d", static_cast<int>(f / 4500), static_cast<int>(f / 75 % 60),
                          static_cast<int>(f % 75));
            return std::string(b);
        };
        bool ok = true;
        for (size_t i = 0; i < m.tracks.size(); ++i) {
            const Track& t = m.tracks[i];
            if (t.session != session) {
                session = t.session;
                if (m.sessionCount() > 1) cue << "REM SESSION " << (session < 10 ? "0" : "") << session << "\r\n";
            }
            char num[8];
            std::snprintf(num, sizeof num, "%02d", t.number);
            cue << "  TRACK " << num << " "
                << (t.mode == TrackMode::Audio ? "AUDIO" : (t.mode == TrackMode::Mode1 ? "MODE1/2352" : "MODE2/2352"))
                << "\r\n";
            if (!text(0, t.number).empty()) cue << "    TITLE \"" << text(0, t.number) << "\"\r\n";
            if (!text(1, t.number).empty()) cue << "    PERFORMER \"" << text(1, t.number) << "\"\r\n";
            if ((t.control & 0x03) && t.mode == TrackMode::Audio)
                cue << "    FLAGS" << ((t.control & 1) ? " PRE" : "") << ((t.control & 2) ? " DCP" : "") << "\r\n";
            if (!t.isrc.empty()) cue << "    ISRC " << t.isrc << "\r\n";
            // The first track's two-second pregap is implied; later pregaps are in the file.
            int32_t pregapInFile = (i == 0 || t.session != m.tracks[i - 1].session) ? t.pregap - 150 : t.pregap;
            // Within a session the pregap is the real distance from the end of the track before.
            // If that one starts at 0 with 4350 sectors and this one starts at 4500, then 150
            // sectors go into the BIN under INDEX 00.
            if (i > 0 && t.session == m.tracks[i - 1].session)
                pregapInFile = t.start - m.tracks[i - 1].start - m.tracks[i - 1].length;
            pregapInFile = std::max(0, pregapInFile);
            if (i == 0 && t.pregap > 150) pregapInFile = t.pregap - 150;
            if (pregapInFile > 0) {
                cue << "    INDEX 00 " << msf(filePos) << "\r\n";
                ok = ok && writeSectors(bin, t, t.start - pregapInFile, pregapInFile, 2352);
                // filePos counts the sectors in the BIN and is what the INDEX lines show, so it
                // has to grow by exactly what writeSectors was asked to write.
                filePos += pregapInFile;
            } else if ((i == 0 || t.session != m.tracks[i - 1].session) && i > 0) {
                // The two seconds before a later session's first track are not in the BIN, so the
                // sheet asks for them with a PREGAP line, and an import adds 150 silent sectors
                // from it.
                cue << "    PREGAP " << msf(150) << "\r\n";
            }
            cue << "    INDEX 01 " << msf(filePos) << "\r\n";
            ok = ok && writeSectors(bin, t, t.start, t.length, 2352);
            filePos += t.length;
        }
        ExportFile sheet, cdt;
        if (!sheet.create(out, journal, error)) return false;
        const std::string sheetText = cue.str();
        sheet.write(sheetText.data(), sheetText.size());
        // If a sector run failed, `ok` keeps commitAll from running and the destructors drop the
        // unfinished files. The sheet comes last in the list, so it never appears before the BIN
        // it names.
        if (m.cdText.empty()) return ok && commitAll({&bin, &sheet});
        if (!cdt.create(cdtPath, journal, error)) return false;
        // The packs alone, as CD-Text files of CUE sheets hold them.
        cdt.write(m.cdText.data(), m.cdText.size());
        return ok && commitAll({&cdt, &bin, &sheet});
    }
    if (format == "json") {
        const std::string base = out.stem().string();
        const fs::path binPath = out.parent_path() / (base + ".bin");
        nlohmann::json j = m.toJson();
        ExportFile bin;
        if (!bin.create(binPath, journal, error)) return false;
        int64_t off = 0;
        size_t ti = 0;
        bool ok = true;
        // Walks the description and the medium's tracks side by side, as the import does. The keys
        // set here are the ones the import reads, and the bare file name meets its rule that data
        // lies in the description's folder. After a CD track of 1000 sectors the next offset is
        // 2,352,000.
        for (auto& so : j["sessions"])
            for (auto& to : so["tracks"]) {
                const Track& t = m.tracks[ti++];
                const int size = m.isDvd() ? 2048 : 2352;
                to["file"] = base + ".bin";
                to["offset"] = off;
                to["sectorSize"] = size;
                ok = ok && writeSectors(bin, t, t.start, t.length, size);
                off += static_cast<int64_t>(t.length) * size;
            }
        std::string text;
        if (!jsonToText(j, 2, text)) {
            error = "the medium's description cannot be stored as JSON";
            return false;
        }
        text += "\n";
        ExportFile description;
        if (!description.create(out, journal, error)) return false;
        description.write(text.data(), text.size());
        return ok && commitAll({&bin, &description});
    }
    error = "unknown export format \"" + format + "\" (iso, cue or json)";
    return false;
}

}  // namespace kowdm
