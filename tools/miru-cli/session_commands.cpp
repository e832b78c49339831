// miru-cli ls, and the session loading `image --continue` shares with it:
// the tree of a recorded session as KoFSLoadExisting imports it.
#include <cstdio>
#include <cstring>
#include <string>

#include "cli.h"
#include "kokit.h"

namespace miru::cli {

// Opens the drive in stages, and each stage that fails returns early with read_ still unset.
// started_ and handle_ record how far it got, so the destructor undoes just the stages that
// succeeded.
DiscSession::DiscSession(const Options& options, const std::string& drive) : name_(drive) {
    if (startEngine(options) != 0) return;
    started_ = true;
    int32_t count = 0;
    int32_t r = KoScanDrives(&count, nullptr);
    // A result of 1 is let through like 0; whether the wanted drive is there is settled by the
    // handle lookup that follows.
    if (r != 0 && r != 1) {
        std::fprintf(stderr, "miru-cli: the drive scan failed (result %d)\n", r);
        return;
    }
    if ((r = KoGetDriveHandle(drive.c_str(), &handle_)) != 0) {
        std::fprintf(stderr, "miru-cli: drive %s did not open (%s)\n", drive.c_str(), describe(r).c_str());
        // Zero marks "no handle", which keeps the destructor from releasing one that was never
        // obtained.
        handle_ = 0;
        return;
    }
    // blank and writable start at -1, so a value the call leaves untouched does not count as the 1
    // tested for below.
    int32_t type = KO_DISC_REREAD, blank = -1, writable = -1;
    // The second query runs only if the first returned 0, so r holds the code of whichever call
    // failed when the message is printed.
    if ((r = KoGetDiscBasicInfo(handle_, &type, &blank, &writable, nullptr, nullptr)) != 0 ||
        (r = KoGetDiscAdvancedInfo(handle_, nullptr, &tracks_, &nextWritable_, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) != 0) {
        std::fprintf(stderr, "miru-cli: the disc in %s could not be read (%s)\n", drive.c_str(), describe(r).c_str());
        return;
    }
    blank_ = blank == 1;
    writable_ = writable == 1;
    read_ = true;
}

// The handle goes back while the engine is still running; KoTerminate has to come last.
DiscSession::~DiscSession() {
    if (handle_) KoReleaseDriveHandle(handle_);
    if (started_) KoTerminate();
}

// Falls back to the bare number when the engine has no text for the code, so callers can print the
// result without checking it.
std::string DiscSession::describe(int32_t code) const {
    char text[KO_DESCRIPTION_SIZE + 16] = {};
    if (KoDescribeError(handle_, code, 0, text) != 0 || !text[0]) std::snprintf(text, sizeof text, "result %d", code);
    return text;
}

// track counts from 1 as the user types it, while the engine's index counts from 0; zero or less
// asks for the last data track. The volume stays the caller's to end, whether or not the load
// succeeds.
bool DiscSession::load(KoFSHandle fs, int32_t track) {
    if (blank_) {
        std::fprintf(stderr, "miru-cli: the disc in %s is blank: there is no session to load\n", name_.c_str());
        return false;
    }
    int32_t index = -1;
    if (track > 0) {
        if (track > tracks_) {
            std::fprintf(stderr, "miru-cli: the disc in %s has no track %d (tracks 1 to %d)\n", name_.c_str(), track,
                         tracks_);
            return false;
        }
        index = track - 1;
    } else {
        // The last data track: the session a new one continues.
        for (int32_t t = tracks_ - 1; t >= 0 && index < 0; --t) {
            int32_t length = 0;
            uint32_t flags = 0;
            if (KoGetDiscTrackInfo(handle_, t, nullptr, &length, nullptr, nullptr, nullptr, &flags) == 0 &&
                !(flags & (KO_TRK_AUDIO | KO_TRK_INVISIBLE)) && length > 0)
                index = t;
        }
        if (index < 0) {
            std::fprintf(stderr, "miru-cli: the disc in %s has no data track\n", name_.c_str());
            return false;
        }
    }
    trackIndex_ = index;
    const int32_t r = KoFSLoadExisting(fs, handle_, index, 0);
    if (r != 0) {
        const char* why = r == 26   ? ": no ISO 9660, Joliet or UDF file system that can be followed"
                          : r == 25 ? ": a directory or the tree is larger than a disc's can be"
                          : r == 205 ? ": two files of one path (letter case aside)"
                                     : "";
        std::fprintf(stderr, "miru-cli: the session of track %d in %s could not be loaded (%s)%s\n", index + 1,
                     name_.c_str(), describe(r).c_str(), why);
        return false;
    }
    return true;
}

namespace {

const char* fromText(int32_t from) {
    switch (from) {
        case KO_FS_FROM_ISO: return "ISO 9660";
        case KO_FS_FROM_JOLIET: return "Joliet";
        case KO_FS_FROM_UDF: return "UDF";
        case KO_FS_FROM_ROCK_RIDGE: return "ISO 9660 with Rock Ridge";
    }
    return "none";
}

// A disc path as users read it: '/' for the tree's separator (names from a
// disc never hold either), controls shown as '?', C1 controls in UTF-8 too.
std::string shownPath(const char* path) {
    std::string p;
    for (const char* c = path; *c; ++c) {
        const unsigned char u = static_cast<unsigned char>(*c);
        // C1 controls are the byte pairs C2 80 to C2 9F. The mask keeps the top three bits, so 9F
        // gives 80 and matches, while A0 (no-break space) does not. After a final C2 the byte read
        // is the terminator, which fails the test too.
        if (u == 0xC2 && (static_cast<unsigned char>(c[1]) & 0xE0) == 0x80) {
            p += '?';
            ++c;
            continue;
        }
        p += *c == '\\' ? '/' : *c;
    }
    return printable(p);
}

struct Listing {
    uint64_t files = 0, folders = 0;
};

// Called by KoFSEnumerate for an entry of the tree; context must be the Listing that listSession
// passes in. The column widths match those of its heading line.
int32_t listEntry(void* context, const char* path, int32_t isFolder, uint32_t sizeHigh, uint32_t sizeLow,
                  uint32_t fixedLba, uint32_t flags) {
    auto* l = static_cast<Listing*>(context);
    const char* hidden = (flags & KO_FS_NODE_HIDDEN) ? "hidden" : "";
    if (isFolder) {
        ++l->folders;
        std::printf("%14s %10s %-6s %s/\n", "<folder>", "", hidden, shownPath(path).c_str());
    } else {
        ++l->files;
        // The high half is widened before the shift, since shifting a 32-bit value by 32 is
        // undefined. High 1 and low 0 give 4294967296 bytes.
        const unsigned long long size = (uint64_t(sizeHigh) << 32) | sizeLow;
        // The import flag shares the word with the address and is masked off before printing.
        std::printf("%14llu %10u %-6s %s\n", size, fixedLba & ~KO_FS_FIXED_IMPORTED, hidden, shownPath(path).c_str());
    }
    return 1;
}

int listSession(const Options& options, const std::string& drive, int32_t track) {
    DiscSession disc(options, drive);
    if (!disc.ok()) return 1;
    KoFSHandle fs = 0;
    if (int32_t r = KoFSInit(&fs); r != 0) {
        std::fprintf(stderr, "miru-cli: no file-system volume (%s)\n", disc.describe(r).c_str());
        return 1;
    }
    // Ends the volume on every return below. Being declared after disc, it is destroyed first, so
    // KoFSEnd runs before the engine is terminated.
    struct End {
        KoFSHandle fs;
        ~End() { KoFSEnd(fs); }
    } end{fs};
    if (!disc.load(fs, track)) return 1;
    KoFSSort(fs);
    int32_t from = 0;
    uint32_t skipped = 0, fsEnd = 0, mode = 0, inPlace = 0;
    KoFSGetImportInfo(fs, &from, &skipped, &fsEnd, &mode, &inPlace);
    std::printf("Track %d: %s, ends before sector %u%s\n", disc.trackIndex() + 1, fromText(from), fsEnd,
                mode == 2 ? " (grown in place)" : "");
    std::printf("%14s %10s %-6s %s\n", "Size", "Address", "", "Path");
    Listing l;
    KoFSEnumerate(fs, &l, listEntry);
    std::printf("%llu files, %llu folders\n", static_cast<unsigned long long>(l.files),
                static_cast<unsigned long long>(l.folders));
    if (skipped)
        std::printf("%u entries left out: names no path may hold, or links, devices and files in pieces\n", skipped);
    return 0;
}

}  // namespace

void addSessionCommands(CLI::App& app, Options& options, int& exitCode) {
    auto* ls = app.add_subcommand("ls", "list the files of a recorded session as a new session would keep them");
    // Static because the parser keeps references to both and fills them after this function has
    // returned. options and exitCode are captured by reference, so the caller must keep them alive
    // through parsing.
    static std::string drive;
    static int32_t track = 0;
    ls->add_option("DRIVE", drive, "bus name of the drive (as miru-cli drives lists it)")->required();
    // The range check refuses a typed 0, so 0 reaches load() only when the option was left out.
    ls->add_option("--track", track, "the track whose session is listed (default: the last data track)")
        ->check(CLI::Range(1, 99));
    ls->callback([&options, &exitCode] { exitCode = listSession(options, drive, track); });
}

}  // namespace miru::cli
