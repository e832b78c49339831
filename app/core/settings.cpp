/*
 * Keeps the program's options as one fixed-size binary record: fills in defaults, replaces invalid
 * fields, prints them and moves the record to and from disk. One table gives each field's offset,
 * size, kind and default, and setDefaults, repairFields and describeFields all walk it, so adding
 * a row changes all three. Loading starts from defaults, tests the size and then the signature,
 * repairs a separate copy and only then hands it to the caller. The list functions work on fixed
 * char blocks in the record, where NULs separate the texts and an empty text ends the list.
 */
#include "app/core/settings.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "miru/platform/files.h"
#include "miru/platform/folders.h"

namespace miru::core {

namespace {

// How a field is checked and shown. The table below lists the fields in record
// order; the blocks the actions fill later are listed as raw bytes.
enum class Kind {
    Int,       // any value
    Bool,      // 0 or 1
    Range,     // lo..hi
    Interval,  // one of the polling interval codes
    Rect,      // four ints, right > left and bottom > top
    Order,     // five ints, a permutation of 0..4
    Text,      // NUL-terminated inside its bytes
    List,      // NUL-separated texts ended by an empty one, inside its bytes
    Raw,       // opaque bytes
};

// The size is in bytes, so an integer field of 16 bytes is four words. Only Range reads lo and hi,
// and only the integer kinds (Int, Bool, Range, Interval) read def; setFieldDefault works out the
// other kinds itself.
struct Field {
    const char* name;
    std::size_t offset;
    std::size_t size;
    Kind kind;
    int32_t def;
    int32_t lo = 0, hi = 0;
};

// Produces a row's name, offset and size from one member name, so the three cannot disagree.
#define F(member) #member, offsetof(SettingsRecord, member), sizeof(SettingsRecord::member)
// For a member of a nested block the two offsets add up: dataDefaults.link lies 4 bytes after the
// start of dataDefaults and is named "dataDefaults.link".
#define FA(block, member) #block "." #member, offsetof(SettingsRecord, block) + offsetof(decltype(SettingsRecord::block), member), \
                          sizeof(decltype(SettingsRecord::block)::member)

constexpr int32_t kIntervals[] = {1113, 2113, 3113, 5113, 10113};

// A default must itself pass fieldValid for its kind, or repairFields would put back a value that
// fails again at the next load. For Rect and Order the 0 is only a filler.
const Field kFields[] = {
    {F(forceAltTransport), Kind::Bool, 0},
    {F(taskbarMode), Kind::Range, 1, 0, 3},
    {F(mainWindowRect), Kind::Rect, 0},
    {F(mainWindowMaximized), Kind::Bool, 0},
    {F(logPanelRect), Kind::Int, 0},
    {F(reserved1), Kind::Raw, 0},
    {F(toolbar), Kind::Bool, 1},
    {F(reserved2), Kind::Int, 0},
    {F(logo), Kind::Bool, 1},
    {F(showGroups), Kind::Bool, 1},
    {F(statusBar), Kind::Bool, 1},
    {F(monitorVideoTs), Kind::Bool, 0},
    {F(driveListHeight), Kind::Range, 50, 50, 100000},
    {F(driveColumnOrder), Kind::Order, 0},
    {F(showPhysicalAddress), Kind::Bool, 0},
    {F(showFirmware), Kind::Bool, 0},
    {F(showBusType), Kind::Bool, 0},
    {F(showCapabilities), Kind::Bool, 0},
    {F(gridLines), Kind::Bool, 0},
    {F(actionList), Kind::Bool, 0},
    {F(actionListHeight), Kind::Range, 50, 50, 100000},
    {F(launchPad), Kind::Bool, 1},
    {F(actionDescription), Kind::Bool, 0},
    {FA(audioDefaults, optionsPanel), Kind::Bool, 1},
    {FA(audioDefaults, recordingMode), Kind::Int, 0},
    {FA(audioDefaults, preEmphasis), Kind::Bool, 0},
    {FA(audioDefaults, reserved), Kind::Raw, 0},
    {FA(dataDefaults, optionsPanel), Kind::Bool, 1},
    {FA(dataDefaults, link), Kind::Int, 0},
    {FA(dataDefaults, selectedTab), Kind::Int, 0},
    {FA(dataDefaults, cdRecordingType), Kind::Int, 0x2101},
    {FA(dataDefaults, cdFileSystem), Kind::Int, 0x90},
    {FA(dataDefaults, dvdRecordingType), Kind::Int, 0x1220},
    {FA(dataDefaults, dvdFileSystem), Kind::Int, 0x1010},
    {FA(dataDefaults, listFullRowSelect), Kind::Bool, 1},
    {FA(dataDefaults, listGridLines), Kind::Bool, 0},
    {FA(dataDefaults, listColumnWidths), Kind::Int, 0},
    {FA(dataDefaults, reserved), Kind::Raw, 0},
    {FA(runnerDefaults, detailsPanel), Kind::Bool, 1},
    {FA(runnerDefaults, eraseBefore), Kind::Bool, 0},
    {FA(runnerDefaults, fullErase), Kind::Bool, 0},
    {FA(runnerDefaults, test), Kind::Bool, 0},
    {FA(runnerDefaults, record), Kind::Bool, 1},
    {FA(runnerDefaults, verify), Kind::Bool, 0},
    {FA(runnerDefaults, copies), Kind::Int, 1},
    {FA(runnerDefaults, overburnIndex), Kind::Int, 0},
    {FA(runnerDefaults, autoTray), Kind::Int, 0},
    {FA(runnerDefaults, whenDone), Kind::Int, 0},
    {FA(runnerDefaults, pauseWhenRoundEnds), Kind::Bool, 0},
    {FA(runnerDefaults, reserved), Kind::Raw, 0},
    {F(privateTracking), Kind::Bool, 0},  // 0 on the NT family, which Linux reports
    {F(trackingInterval), Kind::Interval, 3113},
    {F(recordCacheMb), Kind::Range, 16, 1, 128},
    {F(writeCommandLength), Kind::Range, 64, 32, 256},
    {F(readCommandLength), Kind::Range, 64, 32, 256},
    {F(immediateEject), Kind::Bool, 1},
    {F(bufferUnderrunProtection), Kind::Bool, 1},
    {F(alwaysShowCheck), Kind::Bool, 0},
    {F(closeSessionOnError), Kind::Bool, 1},
    {F(reportDriveBuffer), Kind::Bool, 1},
    {F(noSavePrompt), Kind::Bool, 0},
    {F(showSectors), Kind::Bool, 1},
    {F(blockAutoplay), Kind::Bool, 1},
    {F(driveSelection), Kind::Text, 0},
    {F(discCopyText), Kind::Text, 0},
    {F(tempAutomatic), Kind::Bool, 1},
    {F(tempScanAtLaunch), Kind::Bool, 1},
    {F(tempFolder), Kind::Text, 0},
    {F(recentDocuments), Kind::List, 0},
    {FA(actionFolders, discImageHistory), Kind::List, 0},
    {FA(actionFolders, genericImageHistory), Kind::List, 0},
    {FA(actionFolders, binCueHistory), Kind::List, 0},
    {FA(actionFolders, videoTsHistory), Kind::List, 0},
    {FA(actionFolders, compareSourceHistory), Kind::List, 0},
    {FA(actionFolders, compareTargetHistory), Kind::List, 0},
    {FA(actionFolders, ripTargetHistory), Kind::List, 0},
    {FA(actionFolders, ripCodec), Kind::Int, 0},
    {FA(actionFolders, ripFormat), Kind::Int, 0},
    {FA(actionFolders, ripReadSpeed), Kind::Int, 0},
    {FA(actionFolders, reserved), Kind::Raw, 0},
    {F(reservedTail), Kind::Raw, 0},
    {F(roboticsBlock), Kind::Raw, 0},
    {F(signature), Kind::Int, kSettingsSignature},
};
#undef F
#undef FA

// The cast relies on the record being aligned to 4 bytes and on integer fields starting at word
// boundaries. For text fields the pointer is formed but not read through.
int32_t* words(SettingsRecord& s, const Field& f) {
    return reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(&s) + f.offset);
}
const int32_t* words(const SettingsRecord& s, const Field& f) {
    return reinterpret_cast<const int32_t*>(reinterpret_cast<const uint8_t*>(&s) + f.offset);
}
char* bytes(SettingsRecord& s, const Field& f) { return reinterpret_cast<char*>(&s) + f.offset; }
const char* bytes(const SettingsRecord& s, const Field& f) { return reinterpret_cast<const char*>(&s) + f.offset; }

// A double-NUL list is well formed when an empty entry ends it inside the buffer.
bool listWellFormed(const char* p, std::size_t size) {
    // In four bytes, "ab" NUL NUL passes: the first NUL is at 2, i becomes 3 and finds the empty
    // entry. In three bytes, "ab" NUL fails, as i becomes 3 and the loop ends without one. A
    // zeroed buffer is a valid empty list.
    std::size_t i = 0;
    while (i < size) {
        if (p[i] == '\0') return true;  // the empty entry that ends the list
        const void* nul = std::memchr(p + i, '\0', size - i);
        if (!nul) return false;
        i = std::size_t(static_cast<const char*>(nul) - p) + 1;
    }
    return false;
}

bool fieldValid(const SettingsRecord& s, const Field& f) {
    const int32_t* w = words(s, f);
    switch (f.kind) {
        case Kind::Int:
        case Kind::Raw: return true;
        case Kind::Bool: return w[0] == 0 || w[0] == 1;
        case Kind::Range: return w[0] >= f.lo && w[0] <= f.hi;
        case Kind::Interval: return validTrackingInterval(w[0]);
        case Kind::Rect: {
            // Computed in 64 bits because stored corners can be anything: from -2000000000 to
            // 2000000000 the width is 4000000000, which overflows 32 bits. The upper limit also
            // rejects such extremes.
            const int64_t width = int64_t(w[2]) - w[0], height = int64_t(w[3]) - w[1];
            return width > 0 && height > 0 && width <= 100000 && height <= 100000;
        }
        case Kind::Order: {
            bool seen[5] = {};
            for (int i = 0; i < 5; ++i) {
                // The range test must come before seen is indexed, as a stored value may lie
                // outside 0..4. The order 0, 1, 1, 3, 4 fails at the second 1.
                if (w[i] < 0 || w[i] > 4 || seen[w[i]]) return false;
                seen[w[i]] = true;
            }
            return true;
        }
        // A NUL is required because code elsewhere reads these fields as C strings, as startUp
        // does with tempFolder. A 64-byte field thus holds at most 63 characters.
        case Kind::Text: return std::memchr(bytes(s, f), '\0', f.size) != nullptr;
        case Kind::List: return listWellFormed(bytes(s, f), f.size);
    }
    return true;
}

// Rewrites the whole field, so one bad number in a rectangle or column order resets all of its
// numbers.
void setFieldDefault(SettingsRecord& s, const Field& f, const WorkArea& area, const std::string& tempFolder) {
    int32_t* w = words(s, f);
    switch (f.kind) {
        case Kind::Rect: {
            const Rect32 r = defaultMainWindowRect(area);
            std::memcpy(w, &r, sizeof r);
            return;
        }
        case Kind::Order:
            for (int i = 0; i < 5; ++i) w[i] = i;
            return;
        case Kind::Text:
        case Kind::List:
        case Kind::Raw: std::memset(bytes(s, f), 0, f.size);
            // strncpy adds no NUL when the source fills its limit. Copying at most 255 of the 256
            // bytes leaves the last zero from the memset in place, so a long folder is cut but
            // stays terminated.
            if (f.offset == offsetof(SettingsRecord, tempFolder))
                std::strncpy(bytes(s, f), tempFolder.c_str(), f.size - 1);
            return;
        default:
            // Multi-word integer fields (column widths, log panel) start out as zeros
            // unless the table gives a value, which only single words do.
            std::memset(w, 0, f.size);
            w[0] = f.def;
            // A row has room for one default only, so the three widths are written here over the
            // zeros.
            if (f.offset == offsetof(SettingsRecord, dataDefaults.listColumnWidths)) {
                w[0] = 235;
                w[1] = 160;
                w[2] = 200;
            }
            return;
    }
}

// Stops at the first NUL or at size, whichever comes first, because describeFields also accepts
// records that were not repaired and whose text may lack its NUL.
std::string quoted(const char* p, std::size_t size) {
    const void* nul = std::memchr(p, '\0', size);
    std::size_t n = nul ? std::size_t(static_cast<const char*>(nul) - p) : size;
    return "\"" + std::string(p, n) + "\"";
}

}  // namespace

bool validTrackingInterval(int32_t code) {
    return std::find(std::begin(kIntervals), std::end(kIntervals), code) != std::end(kIntervals);
}

// In a 1920 x 1080 area at the origin, left is (1920 - 700) / 2 = 610 and top is (1080 - 420) / 5
// = 132, giving 610, 132, 1310, 552. In an area smaller than the window the offsets stop at 0, so
// the window starts at the area's corner and extends past its far edge.
Rect32 defaultMainWindowRect(const WorkArea& a) {
    const int32_t w = 700, h = 420;
    const int32_t left = a.left + std::max(0, (a.width - w) / 2);
    const int32_t top = a.top + std::max(0, (a.height - h) / 5);
    return {left, top, left + w, top + h};
}

// The signature row writes kSettingsSignature too, so a record made here passes load's checks once
// it has been saved.
void setDefaults(SettingsRecord& s, const WorkArea& area, const std::string& tempFolder) {
    std::memset(&s, 0, sizeof s);
    for (const Field& f : kFields) setFieldDefault(s, f, area, tempFolder);
}

// Fields are judged one by one, without comparing them to each other. The signature is of kind
// Int, for which any value passes, so a wrong one is not noticed here; load tests it beforehand.
std::vector<std::string> repairFields(SettingsRecord& s, const WorkArea& area, const std::string& tempFolder) {
    std::vector<std::string> repaired;
    for (const Field& f : kFields) {
        if (fieldValid(s, f)) continue;
        setFieldDefault(s, f, area, tempFolder);
        repaired.emplace_back(f.name);
    }
    return repaired;
}

std::vector<std::string> describeFields(const SettingsRecord& s) {
    std::vector<std::string> lines;
    for (const Field& f : kFields) {
        std::string value;
        const int32_t* w = words(s, f);
        switch (f.kind) {
            case Kind::Text: value = quoted(bytes(s, f), f.size); break;
            case Kind::List: {
                value = "[";
                // A malformed list prints as [], the same as an empty one.
                if (listWellFormed(bytes(s, f), f.size)) {
                    bool first = true;
                    for (const std::string& e : listEntries(bytes(s, f), f.size)) {
                        // The size includes the string's own NUL, so quoted finds the end there.
                        value += (first ? "" : ", ") + quoted(e.c_str(), e.size() + 1);
                        first = false;
                    }
                }
                value += "]";
                break;
            }
            case Kind::Raw: {
                std::size_t nonZero = 0;
                for (std::size_t i = 0; i < f.size; ++i) nonZero += bytes(s, f)[i] != 0;
                value = std::to_string(f.size) + " bytes, " + std::to_string(nonZero) + " non-zero";
                break;
            }
            default:
                // Prints each 32-bit word of the field, so the default column widths appear as
                // "235, 160, 200".
                for (std::size_t i = 0; i < f.size / 4; ++i) value += (i ? ", " : "") + std::to_string(w[i]);
        }
        lines.push_back(std::string(f.name) + " = " + value);
    }
    return lines;
}

// More lenient than listWellFormed: texts before a missing end are still returned. The results are
// copies, so the buffer may be overwritten afterwards.
std::vector<std::string> listEntries(const char* list, std::size_t size) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < size && list[i] != '\0') {
        const void* nul = std::memchr(list + i, '\0', size - i);
        if (!nul) break;  // an unterminated tail is no entry
        const std::size_t end = std::size_t(static_cast<const char*>(nul) - list);
        out.emplace_back(list + i, end - i);
        i = end + 1;
    }
    return out;
}

void listPushFront(char* list, std::size_t size, const std::string& path) {
    // A path that cannot fit whole is not stored: a cut path names another
    // file, and making room for it would empty the list.
    if (path.empty() || path.find('\0') != std::string::npos || path.size() + 2 > size) return;
    // The entries must be copied out before the memset below wipes the buffer they come from.
    std::vector<std::string> entries = listEntries(list, size);
    // Linux paths that differ only by case name different files.
    std::erase(entries, path);
    entries.insert(entries.begin(), path);
    // The empty entry that ends the list is never written separately; it is a zero left over from
    // this memset.
    std::memset(list, 0, size);
    std::size_t used = 0;
    for (const std::string& e : entries) {
        // With size 10 and entries of 4, 3 and 1 characters, the first needs 6 bytes and leaves
        // used at 5, the second needs exactly 10 and leaves it at 9, and the third would need 12.
        // Stopping there drops that entry and everything older, even a shorter one. The new path
        // always fits, as its length was checked above.
        if (used + e.size() + 2 > size) break;  // keep room for this NUL and the list's end
        std::memcpy(list + used, e.data(), e.size());
        used += e.size() + 1;
    }
}

SettingsStore::SettingsStore(std::string folder) : folder_(std::move(folder)) {}

LoadOutcome SettingsStore::load(SettingsRecord& s, const WorkArea& area, const std::string& tempFolder,
                                std::vector<std::string>* repaired) const {
    // Filling s first means that every outcome but Loaded leaves the caller with usable defaults.
    // In those cases repaired is not touched.
    setDefaults(s, area, tempFolder);
    // A value longer than the read buffer is refused as a whole, as one of the
    // wrong size is: both mean the record was written by something else.
    std::string path = recordPath();
    // Tells a first run from a bad record: a file that exists but cannot be read ends up as
    // WrongSize below.
    if (::access(path.c_str(), F_OK) != 0) return LoadOutcome::Missing;
    auto data = platform::readWholeFile(path, kSettingsReadLimit);
    // The exact size is also what makes the fixed-length memcpy below stay inside the data.
    if (!data || data->size() != kSettingsSize) return LoadOutcome::WrongSize;
    SettingsRecord candidate;
    std::memcpy(&candidate, data->data(), kSettingsSize);
    if (candidate.signature != kSettingsSignature) return LoadOutcome::WrongSignature;
    // Repairs work on the candidate, so s changes in a single assignment after all checks are
    // done.
    std::vector<std::string> fixed = repairFields(candidate, area, tempFolder);
    if (repaired) *repaired = std::move(fixed);
    s = candidate;
    return LoadOutcome::Loaded;
}

// The struct's bytes are the file format, in the machine's own byte order. The modes give access
// to the owner only.
bool SettingsStore::save(const SettingsRecord& s) const {
    if (!platform::makeDirs(folder_, 0700)) return false;
    return platform::writeFileAtomic(recordPath(), std::string_view(reinterpret_cast<const char*>(&s), sizeof s), 0600);
}

bool SettingsStore::erase() const {
    bool ok = true;
    // Tries both files even if the first cannot be removed. A file that is already absent counts
    // as erased.
    for (const std::string& p : {recordPath(), logPath()})
        if (::unlink(p.c_str()) != 0 && errno != ENOENT) ok = false;
    return ok;
}

}  // namespace miru::core
