// miru-cli extract: a disc, a DiscImage or a list of WAV files into a
// DiscImage, with a progress bar; Ctrl-C or a failure leaves nothing behind.
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "kokit.h"

namespace miru::cli {
namespace {

// Copies a disc, a DiscImage or WAV files into a new DiscImage. The command's callback fills
// ExtractOptions, installs the signal handler and runs one Extraction. run() opens the source,
// compares its size with the free space, starts the image job and then the input that feeds it,
// and follow() polls both to their end. The handler does no more than set this flag, which the
// polling loops read. Failures pass through fail() to cleanUp(), which stops the job, closes the
// input, deletes an image begun by this run, then releases the drive and ends the engine.
std::atomic<bool> interrupted{false};

// Stores a flag and nothing else, because a signal handler may not print, lock or free memory.
void onInterrupt(int) { interrupted.store(true); }

struct ExtractOptions {
    std::vector<std::string> positionals;
    std::string source;
    std::string target;
    std::vector<std::string> wavs;
    std::string raw;           // "", "pq" or "pw"
    bool ignoreErrors = false;
    std::string speed = "max";  // "max", "1x" or a speed like "8" / "2.4" (times the 1x speed)
    bool noSplit = false;
    int cacheMiB = 32;
    int slotSectors = 512;  // 1 MiB of 2048-byte sectors: large reads and writes
    bool force = false;
};

// A drive of 0 is allowed, as errors can come before a drive is open or from a source that has
// none. Without a description the text is "Err:N".
std::string codeText(int32_t code, KoDriveHandle drive = 0) {
    char text[KO_DESCRIPTION_SIZE + 32] = {};
    if (KoDescribeError(drive, code, 1, text) != 0 || !text[0]) std::snprintf(text, sizeof text, "Err:%d", code);
    return text;
}

// Tenths of the 1x speed from the option's text; false when it is none.
bool parseSpeed(const std::string& s, int32_t& out) {
    if (s == "max") {
        out = KO_SPEED_MAX;
        return true;
    }
    if (s == "1x") {
        out = KO_SPEED_1X;
        return true;
    }
    // strtod leaves end at the start when there is no number; after a number, just an "x" or
    // nothing may follow, so "8x" passes and "8kb" does not.
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end == s.c_str() || (*end && std::strcmp(end, "x") != 0) || v <= 0 || v > 1000) return false;
    // Adding 0.5 rounds to the nearest tenth, so a product slightly below a whole number is not
    // cut down: "2.4" becomes 24.
    out = int32_t(v * 10 + 0.5);
    return true;
}

bool exists(const std::string& p) {
    struct stat st {};
    // lstat does not follow links, so a link at the target counts as existing even when it points
    // nowhere.
    return ::lstat(p.c_str(), &st) == 0;
}

// Any file of an image at the target: the descriptor or a part of track 1.
bool imageThere(const std::string& target) { return exists(target) || exists(target + "01a"); }

uint64_t freeBytes(const std::string& target) {
    // Takes the folder part of the path: "a/b" gives "a", "b" gives "." and "/b" gives "/", the
    // last two through the empty case below.
    std::string dir = target.substr(0, target.rfind('/') == std::string::npos ? 0 : target.rfind('/'));
    if (dir.empty()) dir = target.rfind('/') == 0 ? "/" : ".";
    struct statvfs vs {};
    // With the free space unknown, the largest value lets the check in run() pass, and KoDI then
    // decides whether the target is usable.
    if (::statvfs(dir.c_str(), &vs) != 0) return UINT64_MAX;
    // f_bavail counts what an ordinary user may still fill, in units of f_frsize; widening first
    // keeps the product in 64 bits.
    return uint64_t(vs.f_bavail) * vs.f_frsize;
}

std::string clock(int64_t seconds) {
    char s[32];
    // Minutes are not folded into hours: 75 gives "1:15" and 3700 gives "61:40".
    std::snprintf(s, sizeof s, "%lld:%02lld", (long long)(seconds / 60), (long long)(seconds % 60));
    return s;
}

class Extraction {
public:
    // Keeps references to both option objects, so they must outlive the Extraction.
    Extraction(const Options& o, const ExtractOptions& x) : options_(o), x_(x) {}
    // After a success this releases the drive and ends the engine but keeps the image; after
    // fail() everything is already reset and it does nothing.
    ~Extraction() { cleanUp(false); }

    int run() {
        if (startEngine(options_) != 0) return 1;
        started_ = true;
        int32_t speed = 0;
        if (!parseSpeed(x_.speed, speed)) return fail("the speed is not a number of times the 1x speed", 22, "");
        if (x_.cacheMiB < 1 || x_.cacheMiB > 0xFFFF) return fail("the cache size is not usable", 22, "");
        // Comes before imageStarted_ can be set, so refusing an existing image does not delete it.
        if (!x_.force && imageThere(x_.target)) return fail("the target exists (use --force to replace it)", 205, x_.target);
        uint64_t needed = 0;
        // openSource has already reported the failure and cleaned up, so the code is just passed
        // on.
        if (int rc = openSource(speed, needed); rc != 0) return rc;
        if (needed > freeBytes(x_.target)) {
            char need[64];
            std::snprintf(need, sizeof need, "the target has no room for %llu MB", (unsigned long long)(needed >> 20));
            return fail(need, 206, x_.target);
        }
        // The job is given the opened input before that input starts, so the receiver is in place
        // when data begins to flow.
        int32_t r = KoDI(x_.target.c_str(), &job_, input_, x_.noSplit ? KO_DI_NO_SPLIT : 0);
        if (r != 0) return fail("the image could not be started", r, x_.target);
        // From here on cleanUp(true) may delete the target; set any earlier, a failed start could
        // remove files this run did not create.
        imageStarted_ = true;
        r = KoInputStart(input_, KO_INPUT_BUFFER(uint32_t(x_.cacheMiB), uint32_t(x_.slotSectors)));
        if (r != 0) {
            // The job is already running and waits on an input that will not come, so it is
            // stopped and waited for before fail() takes the handles down.
            KoStop(job_);
            waitEnd();
            return fail("the source did not start", r, "");
        }
        return follow();
    }

private:
    // WAV files win over a source; next a source that is a regular file is taken as a DiscImage,
    // and anything else as a drive name. On success input_ is open and needed holds the bytes
    // expected at the target.
    int openSource(int32_t speed, uint64_t& needed) {
        int32_t next = 0, total = 0, r = 0;
        if (!x_.wavs.empty()) {
            if ((r = KoInputListOpen(&input_, 0, 0x1201, nullptr, nullptr)) != 0) return fail("no list", r, "");
            for (size_t i = 0; i < x_.wavs.size(); ++i) {
                r = KoInputListAdd(input_, &next, &total, x_.wavs[i].c_str(), KO_INPUT_WAV_FILE, 0, i == 0 ? 0 : 150,
                                   KO_TRK_AUDIO, nullptr, nullptr);
                if (r != 0) return fail("the WAV file cannot be used", r, x_.wavs[i]);
            }
            // total is the running sum after the last file. An audio sector has 2352 bytes, so
            // 1000 sectors need 2,352,000.
            needed = uint64_t(total) * 2352;
            return 0;
        }
        struct stat st {};
        // stat follows links, so a link to a descriptor works; a device node is no regular file
        // and goes on to the drive branch.
        if (::stat(x_.source.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            int32_t sizeKB = 0;
            if ((r = KoDICheck(x_.source.c_str(), nullptr, &sizeKB, nullptr)) != 0)
                return fail("the source is not a usable DiscImage", r, x_.source);
            if ((r = KoInputDIOpen(&input_, &next, &total, x_.source.c_str(), 0)) != 0)
                return fail("the DiscImage did not open", r, x_.source);
            needed = uint64_t(sizeKB) * 1024;
            return 0;
        }
        int32_t count = 0;
        r = KoScanDrives(&count, nullptr);
        if (r != 0 && r != 1) return fail("the drive scan failed", r, "");
        if ((r = KoGetDriveHandle(x_.source.c_str(), &drive_)) != 0) {
            // cleanUp releases any nonzero drive_, so a failed open must leave 0.
            drive_ = 0;
            return fail("no such drive or DiscImage", r, x_.source);
        }
        // A disc just inserted spins up first: wait for it, within reason.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Waits only while the drive reports sense key 2 with ASC 4, the SCSI answer for a unit
        // not ready yet. Any other status, the deadline or a signal ends the wait, and the disc
        // read below then shows whether the disc is usable.
        while ((r = KoGetReadyStatus(drive_)) < 0 && KO_SCSI_SENSE_KEY(r) == 2 && KO_SCSI_ASC(r) == 4 &&
               std::chrono::steady_clock::now() < deadline && !interrupted.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The disc's facts first, read anew.
        int32_t type = KO_DISC_REREAD, blank = 0;
        if ((r = KoGetDiscBasicInfo(drive_, &type, &blank, nullptr, nullptr, nullptr)) != 0)
            return fail("the disc could not be read", r, x_.source);
        if (blank) return fail("the disc is blank", 26, x_.source);
        int32_t tracks = 0;
        if ((r = KoGetDiscAdvancedInfo(drive_, nullptr, &tracks, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, nullptr)) != 0)
            return fail("the disc could not be analysed", r, x_.source);
        // The same flags drive the size estimate and the open call below, so both assume the same
        // sector form.
        uint32_t flags = x_.ignoreErrors ? KO_READ_ZERO_ON_ERROR : 0;
        if (x_.raw == "pq") flags |= KO_TRK_RAW_PQ;
        if (x_.raw == "pw") flags |= KO_TRK_RAW_PW;
        for (int32_t t = 0; t < tracks; ++t) {
            int32_t length = 0;
            uint32_t tf = 0;
            // This loop just estimates space, so a track without facts is left out of the sum
            // instead of ending the extract.
            if (KoGetDiscTrackInfo(drive_, t, nullptr, &length, nullptr, nullptr, nullptr, &tf) != 0) continue;
            if (tf & (KO_TRK_INVISIBLE | KO_TRK_RESERVED)) continue;
            // The order matters: a DVD has 2048-byte sectors whatever else is set, and a raw
            // choice overrides the track's own type. An audio track of 1000 sectors counts
            // 2,352,000 bytes, or 2,368,000 with P-Q.
            uint64_t bps = (type & KO_DISC_DVD_MASK) ? 2048
                           : (flags & KO_TRK_RAW_PQ) ? 2368
                           : (flags & KO_TRK_RAW_PW) ? 2448
                           : (tf & KO_TRK_AUDIO)     ? 2352
                           : (tf & KO_TRK_MODE2)     ? 2336
                                                     : 2048;
            needed += uint64_t(length) * bps;
        }
        if ((r = KoInputDriveOpen(&input_, &next, &total, drive_, speed, flags)) != 0)
            return fail("the disc cannot be a source", r, x_.source);
        return 0;
    }

    int follow() {
        // The bar redraws one line with a carriage return, which would clutter a log, so it
        // appears on a terminal alone.
        const bool tty = ::isatty(STDERR_FILENO);
        const auto start = std::chrono::steady_clock::now();
        int32_t r = 2;
        for (;;) {
            int32_t phase = 0, done = 0, total = 0, speed = 0;
            r = KoComoVa(job_, &phase, &done, &total, &speed, nullptr);
            // 2 means still running; any other value is the job's final result.
            if (r != 2) break;
            if (interrupted.load()) {
                KoStop(job_);
                // The job and input must have ended before the image is deleted, or they could
                // still be writing to it.
                waitEnd();
                if (tty) std::fputc('\n', stderr);
                cleanUp(true);
                std::fprintf(stderr, "miru-cli: extract stopped; nothing was kept\n");
                return 130;
            }
            if (tty) progress(done, total, speed, start);
            // A signal that came after the test above skips the pause, so the next pass acts on it
            // at once.
            std::this_thread::sleep_for(std::chrono::milliseconds(interrupted ? 0 : 100));
        }
        if (tty) std::fputc('\n', stderr);
        char failing[KO_FAILING_PATH_SIZE] = {};
        int32_t ir = 2;
        // The input may finish after the job. Its own result and failing path are needed to tell a
        // source error from a target error.
        while ((ir = KoInputComoVa(input_, nullptr, nullptr, failing)) == 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Covers a job that ended as stopped and a signal that came after the last poll; in both
        // cases the image goes, even if the job had just finished.
        if (r == 28 || interrupted.load()) {
            cleanUp(true);
            std::fprintf(stderr, "miru-cli: extract stopped; nothing was kept\n");
            return 130;
        }
        // The job's error comes first, but the path is the input's when the input failed too,
        // since that names the file at fault. Otherwise the target is named.
        if (r != 0) return fail("extract failed", r, ir != 0 && failing[0] ? failing : x_.target.c_str());
        if (ir != 0) return fail("extract failed", ir, failing[0] ? failing : x_.source.c_str());
        int32_t files = 0, sizeKB = 0;
        char description[KO_DI_DESCRIPTION_SIZE] = {};
        // The input is closed and zeroed before the check, so a later cleanUp passes over the
        // whole stop-and-close block.
        KoInputEnd(input_);
        KoInputClose(input_);
        input_ = 0;
        imageStarted_ = false;
        if ((r = KoDICheck(x_.target.c_str(), &files, &sizeKB, description)) != 0) {
            // Set again so that fail() deletes an image that was written but does not pass the
            // check.
            imageStarted_ = true;
            return fail("the written image does not check", r, x_.target);
        }
        std::printf("%s:%s, %d files, %s\n", printable(x_.target).c_str(), description, files,
                    sizeText(uint64_t(sizeKB)).c_str());
        return 0;
    }

    void progress(int32_t done, int32_t total, int32_t speed, std::chrono::steady_clock::time_point start) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Widened because done * 100 passes 32 bits from about 21 million sectors on; a total of
        // 0, not known yet, shows 0%.
        const int percent = total > 0 ? int(int64_t(done) * 100 / total) : 0;
        // Counts 2048 bytes for a sector of any kind. With 51200 of 204800 sectors after 10
        // seconds the line shows 25%, 10.0 MB/s and, at the average pace so far, 0:30 left.
        const double mbs = seconds > 0 ? double(done) * 2048.0 / 1048576.0 / seconds : 0;
        const int64_t left = done > 0 && seconds > 0 ? int64_t(double(total - done) * seconds / done) : 0;
        // The trailing blanks wipe what remains of a longer line before it.
        std::fprintf(stderr, "\r%d/%d sectors %3d%%  %d.%dx  %.1f MB/s  %s left   ", done, total, percent,
                     speed / 10, speed % 10, mbs, clock(left).c_str());
        std::fflush(stderr);
    }

    void waitEnd() {
        while (KoComoVa(job_, nullptr, nullptr, nullptr, nullptr, nullptr) == 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Goes on while the input still runs and KoInputEnd answers 23, taken here as not ended
        // yet. A missing input is passed over.
        while (input_ && KoInputComoVa(input_, nullptr, nullptr, nullptr) == 2 &&
               KoInputEnd(input_) == 23)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // One line with the code's text and the failing path; nothing left behind.
    int fail(const char* what, int32_t code, const std::string& path) {
        if (path.empty())
            std::fprintf(stderr, "miru-cli: %s: %s\n", what, codeText(code, drive_).c_str());
        else
            std::fprintf(stderr, "miru-cli: %s: %s: %s\n", what, codeText(code, drive_).c_str(),
                         printable(path).c_str());
        // After the message, because codeText needs drive_ and this call releases it.
        cleanUp(true);
        return 1;
    }

    // Can run twice, since handles and flags are reset as they are dealt with. The order matters:
    // whatever uses the input, the files or the drive must end before they go, and the engine goes
    // last.
    void cleanUp(bool deleteImage) {
        if (input_) {
            // job_ keeps its value afterwards, but it is touched only while input_ is set, so a
            // second call does not stop it again.
            if (job_) {
                KoStop(job_);
                while (KoComoVa(job_, nullptr, nullptr, nullptr, nullptr, nullptr) == 2)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            while (KoInputEnd(input_) == 23) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            KoInputClose(input_);
            input_ = 0;
        }
        // The job has ended by now, so nothing recreates the files behind the delete.
        if (deleteImage && imageStarted_) KoDIDelete(x_.target.c_str());
        imageStarted_ = false;
        if (drive_) KoReleaseDriveHandle(drive_);
        drive_ = 0;
        if (started_) KoTerminate();
        started_ = false;
    }

    const Options& options_;
    const ExtractOptions& x_;
    bool started_ = false;
    bool imageStarted_ = false;
    KoDriveHandle drive_ = 0;
    KoDriveHandle job_ = 0;
    KoInputHandle input_ = 0;
};

}  // namespace

void addExtractCommands(CLI::App& app, Options& options, int& exitCode) {
    // The callback holds a shared pointer to this object, which keeps the fields bound to the
    // options below alive until parsing.
    auto x = std::make_shared<ExtractOptions>();
    auto* cmd = app.add_subcommand("extract", "copy a disc, a DiscImage or WAV files into a DiscImage");
    // Both paths share one list because their number depends on --wav, which is known only once
    // parsing is done; the callback checks the count.
    cmd->add_option("SOURCE_PATH", x->positionals,
                    "SOURCE (a drive's bus name such as h100t0 or E:, or a DiscImage descriptor) and PATH (the new "
                    "image's descriptor); with --wav only PATH")
        ->expected(1, 2);
    cmd->add_option("--wav", x->wavs, "WAV files: a Track At Once audio list instead of SOURCE");
    cmd->add_option("--raw", x->raw, "raw sectors with sub-channel: pq or pw")->check(CLI::IsMember({"pq", "pw"}));
    cmd->add_flag("--ignore-errors", x->ignoreErrors, "unreadable sectors become zeros");
    cmd->add_option("--speed", x->speed, "read speed: max, 1x or times the 1x speed")->capture_default_str();
    cmd->add_flag("--no-split", x->noSplit, "one data file per track");
    cmd->add_option("--cache", x->cacheMiB, "transfer buffer in MiB")->capture_default_str()->check(CLI::Range(1, 4096));
    cmd->add_option("--slot", x->slotSectors, "sectors per buffer slot")->capture_default_str()->check(CLI::Range(16, 4096));
    cmd->add_flag("--force", x->force, "replace an existing image");
    cmd->callback([&options, &exitCode, x] {
        const size_t want = x->wavs.empty() ? 2 : 1;
        if (x->positionals.size() != want) {
            std::fprintf(stderr, "miru-cli: extract takes SOURCE PATH, or PATH with --wav files\n");
            exitCode = 1;
            return;
        }
        // PATH is the last argument in both forms, so back() finds it with or without a SOURCE.
        x->target = x->positionals.back();
        if (want == 2) x->source = x->positionals.front();
        // Installed only when extract runs, so other commands keep the default way of ending on
        // Ctrl-C. Zeroed flags mean one handler serves repeated signals.
        struct sigaction sa {};
        sa.sa_handler = onInterrupt;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGINT, &sa, nullptr);
        ::sigaction(SIGTERM, &sa, nullptr);
        Extraction e(options, *x);
        exitCode = e.run();
    });
}

}  // namespace miru::cli
