// miru-cli disc and read: what is on a disc, and its sectors.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include "cli.h"
#include "kokit.h"

namespace miru::cli {
namespace {

// The engine started, the drive scanned and its handle open, for one command.
class DriveSession {
public:
    // started_ and handle_ record how far the setup got, so the destructor can undo exactly that
    // much. Failures print their own message where the session finds them and leave handle_ at 0;
    // nothing is thrown, so a caller must test ok() before it uses handle().
    DriveSession(const Options& options, const std::string& drive) {
        if (startEngine(options) != 0) return;
        started_ = true;
        int32_t count = 0;
        char names[KO_DRIVE_NAME_LIST_SIZE] = {};
        int32_t r = KoScanDrives(&count, names);
        // Results 0 and 1 both count as a finished scan; any other value ends the setup before a
        // handle is asked for.
        if (r != 0 && r != 1) {
            std::fprintf(stderr, "miru-cli: the drive scan failed (result %d)\n", r);
            return;
        }
        r = KoGetDriveHandle(drive.c_str(), &handle_);
        if (r != 0) {
            std::fprintf(stderr, "miru-cli: drive %s did not open (%s)\n", drive.c_str(), describe(r).c_str());
            // ok() and the destructor take a nonzero handle_ as an open drive, so a failed open
            // has to leave 0 here.
            handle_ = 0;
        }
    }
    // Runs on every return path of showDisc and readSectors. The handle goes back before the
    // engine ends, and a sector reader opened on it must be closed earlier still.
    ~DriveSession() {
        if (handle_) KoReleaseDriveHandle(handle_);
        if (started_) KoTerminate();
    }
    // A copy would release the same handle and terminate the engine a second time.
    DriveSession(const DriveSession&) = delete;
    DriveSession& operator=(const DriveSession&) = delete;
    bool ok() const { return handle_ != 0; }
    KoDriveHandle handle() const { return handle_; }
    // Falls back to "result N" when the lookup fails or gives an empty text, so a message always
    // has something between its brackets.
    std::string describe(int32_t code) const {
        char text[128] = {};
        if (KoDescribeError(handle_, code, 0, text) != 0 || !text[0]) std::snprintf(text, sizeof(text), "result %d", code);
        return text;
    }

private:
    bool started_ = false;
    KoDriveHandle handle_ = 0;
};

// The entries are tenths of the 1x speed: 480 becomes "48.0x " and 24 becomes "2.4x ". The list
// ends at the first entry that is zero or negative, or at KO_SPEED_LIST_SIZE when it is full.
std::string speeds(const int32_t* list) {
    std::string out;
    for (int i = 0; i < KO_SPEED_LIST_SIZE && list[i] > 0; ++i) {
        char s[24];
        std::snprintf(s, sizeof(s), "%d.%dx ", list[i] / 10, list[i] % 10);
        out += s;
    }
    return out.empty() ? "n/a" : out;
}

std::string orNa(const std::string& s) { return s.empty() ? "n/a" : s; }
// Negative stands for unknown, which is why showDisc presets such facts to -1; a real 0 still
// prints as "0".
std::string number(int32_t v) { return v < 0 ? "n/a" : std::to_string(v); }

}  // namespace

// Shows control bytes of outside text as '?', so a disc cannot drive the terminal.
std::string printable(const std::string& s) {
    std::string out;
    // The loop variable is unsigned so that bytes from 0x80 up compare as large values and pass
    // unchanged, which keeps UTF-8 text whole. As signed char they would fall below 0x20 and turn
    // into '?'.
    for (unsigned char c : s) out += c < 0x20 || c == 0x7F ? '?' : char(c);
    return out;
}

// The CD-Text text as "[009] title / performer" per block.
std::string cdTextLine(const char* text) {
    // The text is a run of NUL-terminated blocks closed by an empty one. A block is a
    // three-character code followed by fields with 0x1E between them: "009Blue", 0x1E, "Ann", NUL,
    // NUL gives [009] title "Blue" performer "Ann".
    std::string out;
    const char* p = text;
    // Stops after eight blocks or at a block that starts with NUL, so the buffer needs a second
    // NUL after its last block.
    for (int block = 0; block < 8 && *p; ++block) {
        // A block shorter than three characters gives a shorter code, and p then stops on its NUL
        // instead of running past it.
        std::string code(p, std::min<size_t>(3, std::strlen(p)));
        p += code.size();
        std::vector<std::string> fields;
        while (*p) {
            const char* e = p;
            while (*e && *e != 0x1E) ++e;
            fields.emplace_back(p, e);
            // Steps over a separator but stays on a NUL. A leading separator therefore yields an
            // empty title, while a trailing one adds no field.
            p = *e ? e + 1 : e;
        }
        // p is on the NUL of this block; one step further is the code of the next block or the
        // closing NUL.
        ++p;
        if (!out.empty()) out += "; ";
        out += "[" + code + "]";
        // Fields after the second are parsed but not shown, and a block with no fields prints just
        // its code.
        if (fields.size() > 0) out += " title \"" + printable(fields[0]) + "\"";
        if (fields.size() > 1) out += " performer \"" + printable(fields[1]) + "\"";
    }
    return out;
}

std::string lengthText(int32_t sectors) {
    if (sectors < 0) return "n/a";
    char s[48];
    // A CD plays 75 sectors a second, so 4500 make a minute. 20000 sectors give 4 minutes, 266 %
    // 60 = 26 seconds and 50 sectors over: "4:26.50 [20000]".
    std::snprintf(s, sizeof(s), "%d:%02d.%02d [%d]", sectors / 4500, sectors / 75 % 60, sectors % 75, sectors);
    return s;
}

// A size in KB as the program shows sizes: KB, then MB and GB with two decimals.
std::string sizeText(uint64_t kb) {
    char s[48];
    if (kb < 1024) {
        std::snprintf(s, sizeof(s), "%lluKB", static_cast<unsigned long long>(kb));
    } else {
        // Works in whole hundredths and cuts off the rest, so a value just under a limit is not
        // rounded up to it: 1048575 KB shows as 1023.99MB and 1048576 KB as 1.00GB. Multiplying
        // before dividing keeps the two decimals; 1536 KB gives 150, shown as 1.50MB.
        const uint64_t hundredths = kb < 1048576 ? kb * 100 / 1024 : kb * 100 / 1048576;
        std::snprintf(s, sizeof(s), "%llu.%02llu%s", static_cast<unsigned long long>(hundredths / 100),
                      static_cast<unsigned long long>(hundredths % 100), kb < 1048576 ? "MB" : "GB");
    }
    return s;
}

namespace {

// Audio as a time, data as a size, both with the sector count.
std::string trackLengthText(int32_t sectors, uint32_t flags, bool dvd) {
    if (sectors < 0) return "n/a";
    // The DVD test comes first, so a DVD zone is shown as a size whatever its audio bit says.
    if (!dvd && (flags & KO_TRK_AUDIO)) return lengthText(sectors);
    // Counts 2 KB for a sector and widens before doubling, so a large count cannot overflow 32
    // bits. 1000 sectors are 2000 KB: "1.95MB [1000]".
    return sizeText(uint64_t(sectors) * 2) + " [" + std::to_string(sectors) + "]";
}

std::string sessionText(uint32_t flags, bool dvd, bool only, bool firstAtOnce) {
    std::string s;
    // The way of writing is named for CDs alone; a DVD border goes straight to Appendable or
    // Closed.
    if (!dvd) {
        // The track-at-once bit wins over the rest. DAO needs both the SAO flag and a disc with a
        // single session; anything else is SAO. A track-at-once XA session that is still open
        // reads "TAO, XA, Appendable".
        if (flags & KO_SES_TAO)
            s += "TAO, ";
        else if (only && firstAtOnce)
            s += "DAO, ";
        else
            s += "SAO, ";
        if (flags & KO_SES_CDROM_XA) s += "XA, ";
        if (flags & KO_SES_CDI) s += "CD-i, ";
        // Incomplete takes the place of Appendable or Closed, so the open bit is not looked at.
        if (flags & KO_SES_INCOMPLETE) return s + "Incomplete";
    }
    return s + ((flags & KO_SES_OPEN) ? "Appendable" : "Closed");
}

std::string typeText(uint32_t flags, bool dvd) {
    std::string s;
    if (dvd) {
        s = "DVD Zone";
        if (flags & KO_TRK_UNWRITTEN) s += ", Reserved";
        return s;
    }
    // Tested before the mode bits, so a reserved track shows no audio or data type even if such
    // bits are set.
    if (flags & KO_TRK_INVISIBLE) return "Reserved";
    if (flags & KO_TRK_AUDIO)
        s = "Audio";
    else if (flags & KO_TRK_MODE1)
        s = "Mode 1";
    else if (flags & KO_TRK_MODE2)
        s = "Mode 2 XA";
    if (flags & KO_TRK_PREEMPHASIS) s += ", Pre-emphasis";
    if (flags & KO_TRK_DAMAGED) s += ", Damaged";
    return s;
}

int showDisc(const Options& options, const std::string& drive) {
    DriveSession session(options, drive);
    if (!session.ok()) return 1;
    const KoDriveHandle h = session.handle();
    // type is both input and output: it goes in as KO_DISC_REREAD and comes back as the disc type.
    // The -1 presets print as "n/a" through number(), or as "No" where the code tests for 1.
    int32_t type = KO_DISC_REREAD, blank = -1, writable = -1, free = -1;
    char name[KO_DISC_TYPE_NAME_SIZE] = {};
    int32_t r = KoGetDiscBasicInfo(h, &type, &blank, &writable, &free, name);
    if (r != 0) {
        std::fprintf(stderr, "miru-cli: the disc in %s could not be read (%s)\n", drive.c_str(), session.describe(r).c_str());
        return 1;
    }
    int32_t sessions = 0, tracks = 0, nwa = -1, capacity = -1, css = -1, leadIn = -1, reserved = 0, testWrite = -1;
    int32_t readList[KO_SPEED_LIST_SIZE] = {}, writeList[KO_SPEED_LIST_SIZE] = {};
    uint8_t id[8];
    char upc[KO_UPC_SIZE] = {};
    // static puts this buffer outside the stack and shares it between calls, so showDisc must not
    // run on two threads at once.
    static char album[KO_CDTEXT_TEXT_SIZE];
    r = KoGetDiscAdvancedInfo(h, &sessions, &tracks, &nwa, &capacity, readList, writeList, id, &css, upc, album,
                              &leadIn, &reserved, &testWrite);
    if (r != 0) {
        std::fprintf(stderr, "miru-cli: the disc facts could not be read (%s)\n", session.describe(r).c_str());
        return 1;
    }
    const bool dvd = (uint32_t(type) & KO_DISC_DVD_MASK) != 0;
    std::printf("Disc type:              %s (x%04X)\n", name, uint32_t(type));
    std::printf("Disc is blank:          %s\n", blank == 1 ? "Yes" : "No");
    std::printf("Writable:               %s\n", writable == 1 ? "Yes" : "No");
    // An address is shown only for a disc reported as writable, even if the call filled one in.
    std::printf("Next Writable Address:  %s\n", writable == 1 ? number(nwa).c_str() : "n/a");
    std::printf("Free sectors:           %s\n", number(free).c_str());
    std::printf("Capacity:               %s\n", number(capacity).c_str());
    std::printf("Read speeds:            %s\n", speeds(readList).c_str());
    std::printf("Write speeds:           %s\n", speeds(writeList).c_str());
    // Pads by 23 minus the label's length, so label, colon and padding fill the 24 columns of the
    // lines above. "Session" has 7 letters and gets 16 blanks. The lengths are written out by hand
    // and must change along with the labels.
    std::printf("%s:%*s%d\n", dvd ? (sessions == 1 ? "Border" : "Borders") : (sessions == 1 ? "Session" : "Sessions"),
                int(23 - (dvd ? (sessions == 1 ? 6 : 7) : (sessions == 1 ? 7 : 8))), "", sessions);
    if (uint32_t(type) == KO_DISC_DVDROM) std::printf("CSS protected:          %s\n", css == 1 ? "Yes" : "No");
    // leadIn packs three numbers into its low bytes: 0x61220F prints as 97:34:15. -1 means there
    // is none, and it must be ruled out before the shifts.
    if (leadIn != -1 && blank == 1)
        std::printf("Lead-in start:          %02d:%02d:%02d\n", (leadIn >> 16) & 0xFF, (leadIn >> 8) & 0xFF, leadIn & 0xFF);
    std::printf("Test write:             %s\n", testWrite == 1 ? "Yes" : "No");
    std::printf("UPC:                    %s\n", orNa(printable(upc)).c_str());
    std::printf("CD-Text:                %s\n", orNa(cdTextLine(album)).c_str());

    std::printf("\n%-6s %-7s %-30s %-20s %8s %10s %-24s %-12s %s\n", dvd ? "Zone" : "Track", dvd ? "Border" : "Session",
                "Session kind", "Type", "Pre-gap", "Start", "Length", "ISRC", "CD-Text");
    int invisible = 0;
    // Sessions and tracks count from 0 in the calls and from 1 in what is printed.
    for (int32_t s = 0; s < sessions; ++s) {
        int32_t first = 0, count = 0;
        uint32_t sflags = 0;
        if ((r = KoGetDiscSessionInfo(h, s, &first, &count, &sflags)) != 0) {
            std::fprintf(stderr, "miru-cli: session %d could not be read (%s)\n", s + 1, session.describe(r).c_str());
            return 1;
        }
        // Track indexes run on across the whole disc, so a session covers first to first + count -
        // 1 instead of starting again at 0.
        for (int32_t t = first; t < first + count; ++t) {
            int32_t start = 0, length = 0, pregap = 0;
            uint32_t tflags = 0;
            char isrc[KO_ISRC_SIZE] = {};
            // Reused for every track; this is fine because the row is printed before the next call
            // fills it again.
            static char text[KO_CDTEXT_TEXT_SIZE];
            if ((r = KoGetDiscTrackInfo(h, t, &start, &length, &pregap, isrc, text, &tflags)) != 0) {
                std::fprintf(stderr, "miru-cli: track %d could not be read (%s)\n", t + 1, session.describe(r).c_str());
                return 1;
            }
            const bool reservedTrack = (tflags & KO_TRK_INVISIBLE) != 0;
            invisible += reservedTrack;
            std::string kind;
            // The session's kind and number stand on its first row alone; the rows below leave
            // both cells blank.
            if (t == first) {
                kind = sessionText(sflags, dvd, sessions == 1, (sflags & KO_SES_SAO) != 0);
                if (blank == 1) kind += "  (Blank)";
            }
            char track[16] = "";
            if (!reservedTrack) std::snprintf(track, sizeof(track), " %02d", t + 1);
            // The temporary strings behind these c_str() calls live until the whole printf
            // statement ends, so they can be passed directly.
            std::printf("%-6s %-7s %-30s %-20s %8d %10s %-24s %-12s %s\n", track,
                        t == first ? std::to_string(s + 1).c_str() : "", kind.c_str(), typeText(tflags, dvd).c_str(),
                        pregap, number(start).c_str(), trackLengthText(length, tflags, dvd).c_str(), printable(isrc).c_str(),
                        cdTextLine(text).c_str());
        }
    }
    // The total includes the reserved track, so it is taken out and named separately: 4 tracks
    // with one of them reserved print as "3 + 1 Invisible".
    if (invisible && tracks > 0)
        std::printf("\n%d + 1 Invisible\n", tracks - 1);
    else
        std::printf("\n%d\n", tracks);
    return 0;
}

// The sectors go to a new file of our own beside the target and are renamed
// over it once complete, so the target never holds a partial read. The name is
// fresh and the file made exclusively without following links: a name planted
// in a shared folder (a link to someone's file) is never written through.
int createPartFile(const std::string& target, std::string& path) {
    static std::atomic<uint32_t> counter{0};
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Clock and process id set different processes apart; the counter sets apart the calls and
    // attempts within one process.
    const uint32_t seed = uint32_t(ts.tv_nsec) ^ (uint32_t(::getpid()) << 12);
    for (int attempt = 0; attempt < 64; ++attempt) {
        char suffix[32];
        // Keeps 24 bits as six hex digits. The multiplier is odd, so successive counter values
        // give different suffixes and a retry does not repeat the name just refused.
        std::snprintf(suffix, sizeof suffix, ".%06X.part", (seed + counter.fetch_add(1) * 2654435761u) & 0xFFFFFFu);
        path = target + suffix;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
        if (fd >= 0) return fd;
        // Only a name already taken is worth another try; a missing folder or a refused permission
        // would fail the same way again. errno stays set for the caller's message.
        if (errno != EEXIST) break;
    }
    path.clear();
    return -1;
}

int readSectors(const Options& options, const std::string& drive, int32_t lba, int32_t count, uint32_t blocking,
                const std::string& file) {
    // Tested before the session exists, so a bad count costs no engine start or drive scan.
    if (count <= 0) {
        std::fprintf(stderr, "miru-cli: COUNT must be at least 1\n");
        return 1;
    }
    DriveSession session(options, drive);
    if (!session.ok()) return 1;
    const KoDriveHandle h = session.handle();
    int32_t type = KO_DISC_REREAD;
    int32_t r = KoGetDiscBasicInfo(h, &type, nullptr, nullptr, nullptr, nullptr);
    if (r != 0) {
        std::fprintf(stderr, "miru-cli: the disc in %s could not be read (%s)\n", drive.c_str(), session.describe(r).c_str());
        return 1;
    }
    int32_t reader = 0;
    if ((r = KoGetSectorsOpen(&reader, h, blocking, KO_SPEED_MAX, 0)) != 0) {
        std::fprintf(stderr, "miru-cli: the sector reader did not open (%s)\n", session.describe(r).c_str());
        return 1;
    }
    const bool dvd = (uint32_t(type) & KO_DISC_DVD_MASK) != 0;
    // size must equal what the reader delivers per sector, as it sets both the buffer's length and
    // the bytes written. The raw bits are tested first because they come combined with a type bit:
    // 0x104000 is Mode 1 plus raw P-Q and takes the raw size. A DVD without raw bits keeps this
    // default.
    uint32_t size = KO_SECTOR_MODE1;
    if (blocking & KO_TRK_RAW_PQ)
        size = KO_SECTOR_RAW_PQ;
    else if (blocking & KO_TRK_RAW_PW)
        size = KO_SECTOR_RAW_PW;
    else if (!dvd && (blocking & KO_TRK_AUDIO))
        size = KO_SECTOR_AUDIO;
    else if (!dvd && !(blocking & KO_TRK_MODE1) && (blocking & KO_TRK_MODE2))
        size = KO_SECTOR_MODE2;
    // Runs of at most 64 KiB-ish, so memory stays bounded whatever COUNT is.
    const int32_t run = std::max<int32_t>(1, int32_t(65536 / size));
    // Holds one full run: 32 sectors when a sector has 2048 bytes, 27 when it has 2352.
    std::vector<uint8_t> buffer(size_t(run) * size);
    // Descriptor 1 is standard output, used when no file is named; it is not closed at the end.
    int fd = 1;
    std::string temp;
    if (!file.empty()) {
        fd = createPartFile(file, temp);
        if (fd < 0) {
            std::fprintf(stderr, "miru-cli: a file beside %s could not be created (%s)\n", file.c_str(),
                         std::strerror(errno));
            // The message above has already used errno, which this close might change. The reader
            // goes before the session's destructor releases the drive.
            KoGetSectorsClose(reader);
            return 1;
        }
    }
    int exitCode = 0;
    for (int32_t done = 0; done < count && exitCode == 0;) {
        // The last run may be shorter: 100 sectors in runs of 32 are read as 32, 32, 32 and 4.
        const int32_t n = std::min(run, count - done);
        if ((r = KoGetSectors(reader, buffer.data(), lba + done, n)) != 0) {
            std::fprintf(stderr, "miru-cli: sectors %d to %d could not be read (%s)\n", lba + done, lba + done + n - 1,
                         session.describe(r).c_str());
            exitCode = 1;
            break;
        }
        size_t bytes = size_t(n) * size, off = 0;
        // write may take fewer bytes than offered, above all on a pipe, so the rest is offered
        // again from off.
        while (off < bytes) {
            ssize_t w = ::write(fd, buffer.data() + off, bytes - off);
            // A signal before any byte was written is no failure; off has not moved, so the same
            // bytes are tried again.
            if (w < 0 && errno == EINTR) continue;
            // Zero counts as a failure too, or the loop could spin without progress. The break
            // leaves the inner loop, and exitCode then ends the outer one.
            if (w <= 0) {
                std::fprintf(stderr, "miru-cli: writing the sectors failed (%s)\n", std::strerror(errno));
                exitCode = 1;
                break;
            }
            off += size_t(w);
        }
        done += n;
    }
    // Closed after a failed run as well, but its own error is reported only when nothing failed
    // before it.
    if ((r = KoGetSectorsClose(reader)) != 0 && exitCode == 0) {
        std::fprintf(stderr, "miru-cli: the sector reader did not close (%s)\n", session.describe(r).c_str());
        exitCode = 1;
    }
    if (!file.empty()) {
        // Some file systems report a failed write only at close, so the result must be known
        // before the rename puts the file in place.
        if (::close(fd) != 0) exitCode = 1;
        if (exitCode == 0 && ::rename(temp.c_str(), file.c_str()) != 0) {
            std::fprintf(stderr, "miru-cli: %s could not be written (%s)\n", file.c_str(), std::strerror(errno));
            exitCode = 1;
        }
        // Any failure, a failed rename included, removes the part file and leaves an older target
        // as it was.
        if (exitCode != 0) ::unlink(temp.c_str());
    }
    return exitCode;
}

}  // namespace

void addDiscCommands(CLI::App& app, Options& options, int& exitCode) {
    auto* disc = app.add_subcommand("disc", "what is on the disc: facts, sessions, tracks, ISRC, CD-Text");
    // static because the callback runs during parsing, after this function has returned. For the
    // same reason options and exitCode, captured by reference, must outlive the parse.
    static std::string discDrive;
    disc->add_option("DRIVE", discDrive, "bus name of the drive (as miru-cli drives lists it)")->required();
    disc->callback([&options, &exitCode] { exitCode = showDisc(options, discDrive); });

    auto* read = app.add_subcommand("read", "read sectors in a blocking");
    static std::string readDrive, outFile;
    static int32_t lba = 0, count = 0;
    // Stays at Mode 1 when --blocking is absent; the check below admits a type bit alone or with
    // one of the two raw bits, not both.
    static uint32_t blocking = KO_TRK_MODE1;
    read->add_option("DRIVE", readDrive, "bus name of the drive")->required();
    read->add_option("LBA", lba, "first sector")->required();
    read->add_option("COUNT", count, "number of sectors")->required()->check(CLI::PositiveNumber);
    read->add_option("--blocking", blocking,
                     "blocking bits: 16384 Mode 1, 32768 Mode 2 XA, 8192 audio, + 1048576 raw P-Q or + 2097152 raw P-W")
        ->check(CLI::IsMember({0x4000u, 0x8000u, 0x2000u, 0x104000u, 0x108000u, 0x204000u, 0x208000u, 0x102000u,
                               0x202000u}));
    read->add_option("-o,--output", outFile, "file to write (standard output when absent)");
    read->callback([&options, &exitCode] { exitCode = readSectors(options, readDrive, lba, count, blocking, outFile); });
}

}  // namespace miru::cli
