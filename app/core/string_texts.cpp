/*
 * Holds the program's fixed texts in one constant array ordered by number and finds one by binary
 * search. The search relies on that order, so a new entry has to go in at its sorted place, or
 * lookups can miss it and its neighbours. Texts come back raw: marks such as %s and %d are still
 * in them, and the caller puts the values in. Nothing here is built at run time or changed, so
 * lookups need no set-up call and no lock.
 */
#include "app/core/string_texts.h"

#include <algorithm>
#include <iterator>

namespace miru::core {

namespace {

// One row of the table. The text points at a string literal, which lives as long as the program,
// so rows own nothing and the array can be a compile-time constant.
struct Entry {
    int32_t id;
    const char* text;
};

// Sorted by number. Texts the program shows verbatim elsewhere keep their
// exact wording; the descriptions of the launch entries and the start-up
// failure texts are our own.
constexpr Entry kTexts[] = {
    {13, "Action Documents"},
    {14, "All Files"},
    {23, "Blank disc"},
    {30, "Not ready"},
    {35, "Ready"},
    {36, "No disc"},
    {37, "Busy"},
    {62, "Use built in WnAspi32 instead of KoVXD.vxd (there will be no file system blocking of the drives while recording)"},
    {86, "%d Entries  (%d  Warnings, %d Errors)"},
    {96, "Scanning buses for drive"},
    {97, "Ejecting"},
    {98, "Closing tray"},
    {100, "Resetting drive"},
    {153, "Temporary Folder"},
    {154, "Compare With"},
    {162, "Drive arrival"},
    {163, "Drive removal"},
    {194, "Invalid launch parameter"},
    {201, "Invalid folder"},
    {291, "No drives found in the system"},
    {401, "The drive access layer could not be started (error %d). Neither the device service nor the system SCSI pass-through is available."},
    {402, "The drive access layer could not be started (error %d). Neither the own driver nor the built-in ASPI layer is available."},
    {403, "The drive is not ready or holds no volume."},
    {404, "Too many actions. The maximum number of simultaneous actions is %d."},
    {405, "This application requires at least Microsoft Windows 98 Second Edition or Microsoft Windows 2000."},
    {406, "Are you sure to empty the entire log?"},
    {410, "The action document cannot be opened:\n%s"},
    {412, "Can't close because an action is busy."},
    {417, "Reset every option and the defaults of the actions to their original values?"},
    {421, "Too many tool windows are open."},
    {511, "Drive"},
    {512, "Name"},
    {513, "Supported media"},
    {514, "Disc Content / Status"},
    {515, "Capabilities"},
    {591, "Event"},
    {592, "Description"},
    {601, "Action"},
    {602, "Drive"},
    {603, "Status"},
    {996, "Recording Actions"},
    {997, "Extraction & Tools"},
    {1003, "Disc Copy"},
    {1004, "Copy a CD or DVD on one or more recorders"},
    {1005, "Rip Audio"},
    {1006, "Save audio tracks as WAV or compressed files"},
    {1007, "Audio Compilation"},
    {1008, "Record an audio CD from sound files"},
    {1009, "Data Mastering"},
    {1010, "Record files and folders on a data disc"},
    {1013, "Extract DiscImage"},
    {1014, "Save a disc as a DiscImage"},
    {1015, "Record DiscImage"},
    {1016, "Record a DiscImage on discs"},
    {1017, "Record Generic Image"},
    {1018, "Record an ISO or other raw image"},
    {1019, "Erase Disc"},
    {1020, "Erase a rewritable disc"},
    {1021, "Stream"},
    {1022, "Duplicate a pile of discs with the robot"},
    {1023, "Compare Files"},
    {1024, "Compare files or folders byte by byte"},
    {1025, "Manage DiscImage"},
    {1026, "Browse, copy, move and delete DiscImages"},
    {1027, "Record BIN/CUE Image"},
    {1028, "Record a CUE sheet and its BIN file"},
    {1029, "Record VIDEO_TS"},
    {1030, "Record a VIDEO_TS folder as a DVD-Video"},
    {1701, "Starting %s version %s - %s with WMA %s"},
    {1702, "Application closed"},
    {1703, "Starting action %s on %s"},
    {1704, "Action %s - Ended successfully"},
    {1705, "Action %s - Source disc reading OK from drive %s"},
    {1706, "Action %s - Start %s"},
    {1732, "Tavox - %s"},
    {1801, "Action %s - Terminated successfully, but not in all drives"},
    {1802, "Action %s has been canceled"},
    {1832, "Tavox - %s"},
    {1901, "Action %s terminated in failure (while %s)"},
    {1902, "Action %s drive error %s"},
    {1903, "Action %s - Error writing DiscImage %s"},
    {1932, "Tavox - %s"},
};

}  // namespace

// The returned pointer is to static storage: the caller may keep it and must not free it. Numbers
// have wide gaps, so a miss is a normal result and callers have to test for null.
const char* builtinText(int32_t id) {
    // Finds the first row whose number is not below the one asked for. That row is only a
    // candidate: for 15 the search stops at 23, the next number present after 14.
    const auto it = std::lower_bound(std::begin(kTexts), std::end(kTexts), id,
                                     [](const Entry& e, int32_t n) { return e.id < n; });
    // The end test has to come first, because a number above the last row, such as 2000, leaves
    // the iterator at the end, where it must not be read. The equality test then turns a near hit,
    // such as 23 for 15, into null.
    return it != std::end(kTexts) && it->id == id ? it->text : nullptr;
}

}  // namespace miru::core
