// miru-cli record and erase: one input recorded on one or more drives at once,
// with a progress line per drive, and erasing a rewritable disc.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "kokit.h"

namespace miru::cli {
namespace {

// The handler does nothing but set this flag, as little else is allowed in a signal handler.
// waitReady, follow and the code between stages poll it, so an interrupted run still releases its
// handles and stops the engine.
volatile std::sig_atomic_t interrupted = 0;
void onInterrupt(int) { interrupted = 1; }

// 130 is the shell's convention for a process ended by Ctrl-C: 128 plus signal number 2.
constexpr int kExitFailed = 1, kExitUsage = 2, kExitInterrupted = 130;

struct Drive {
    std::string name;
    KoDriveHandle handle = 0;
    int32_t type = 0;
    // Sectors still writable, as readDisc found them; runRecord skips its space check when this is
    // negative.
    int32_t freeSectors = 0;
    // 2 means the job is still running, 0 that it ended well, and other values are the code it
    // ended with. Starting at 2 makes follow poll the drive from its first round.
    int32_t result = 2;
};

// Text for a result code, or "result N" when the engine has none for it. A handle of 0 is passed
// where the failure belongs to no drive, as when the source does not open.
std::string describe(KoDriveHandle h, int32_t code) {
    char text[KO_DESCRIPTION_SIZE + 8] = {};
    if (KoDescribeError(h, code, 0, text) != 0 || !text[0]) std::snprintf(text, sizeof(text), "result %d", code);
    return text;
}

// Polls ten times a second, so 60 seconds means 600 tries, plus the time the status calls take.
// Ctrl-C ends the wait early, and the caller then sees the same false as after a timeout.
bool waitReady(Drive& d, int seconds) {
    for (int i = 0; i < seconds * 10 && !interrupted; ++i) {
        if (KoGetReadyStatus(d.handle) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Fills in the drive's type and free space and returns the first failing result. The type variable
// goes in holding KO_DISC_REREAD and comes out as the disc's type. The second call asks for no
// values: only its result counts, and it runs only if the first succeeded.
int32_t readDisc(Drive& d) {
    int32_t type = KO_DISC_REREAD, blank = 0, writable = 0;
    int32_t r = KoGetDiscBasicInfo(d.handle, &type, &blank, &writable, &d.freeSectors, nullptr);
    if (r == 0)
        r = KoGetDiscAdvancedInfo(d.handle, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr);
    d.type = type;
    return r;
}

// Returns either a literal or buf, so the result must be used while buf is still alive. A phase
// without a case of its own is taken as a number: on a CD, a phase of 3 gives "Track 3", on a DVD
// "Zone 3".
const char* phaseText(int32_t phase, bool dvd, char* buf, size_t size) {
    switch (phase) {
        case KO_PHASE_INITIALIZING: return "Initializing";
        case KO_PHASE_POWER_CALIBRATION: return "Power calibration";
        case KO_PHASE_LEAD_IN: return "Lead/In";
        case KO_PHASE_SYNC_CACHE: return "Sync. cache";
        case KO_PHASE_LEAD_OUT: return "Lead/Out";
        case KO_PHASE_TERMINATING: return "Terminating";
        case KO_PHASE_ERASING: return "Erasing";
    }
    std::snprintf(buf, size, dvd ? "Zone %d" : "Track %d", phase);
    return buf;
}

// Polls every job until all have ended, a line per drive every 400 ms; Ctrl-C stops them all.
void follow(std::vector<Drive>& drives) {
    // Makes KoStop go out once per running drive. The loop then goes on polling, because a stopped
    // job counts as ended only when its result leaves 2.
    bool stopped = false;
    for (;;) {
        bool running = false;
        for (auto& d : drives) {
            // A drive that has ended is not asked again, so its final result stays in place for
            // the caller to read.
            if (d.result != 2) continue;
            int32_t phase = 0, done = 0, total = 0, speed = 0, fill = -1;
            d.result = KoComoVa(d.handle, &phase, &done, &total, &speed, &fill);
            if (d.result != 2) continue;
            running = true;
            char buf[32];
            // Widened to 64 bits because done * 100 would overflow an int32_t from 21,474,837
            // sectors on. A total of 0, as before the size is known, shows 0%.
            const int pct = total > 0 ? int(int64_t(done) * 100 / total) : 0;
            // Speed comes in tenths, so 85 prints as 8.5x. fill starts at -1 and prints as "n/a"
            // unless the engine sets it to 0 or more.
            std::printf("%s: %s %d%% %d.%dx buffer %s\n", d.name.c_str(),
                        phaseText(phase, d.type & KO_DISC_DVD_MASK, buf, sizeof buf), pct, speed / 10, speed % 10,
                        fill < 0 ? "n/a" : (std::to_string(fill) + "%").c_str());
        }
        std::fflush(stdout);
        // Checked before the interrupt and the sleep, so the round that sees the last job end
        // returns without another wait.
        if (!running) return;
        if (interrupted && !stopped) {
            for (auto& d : drives)
                if (d.result == 2) KoStop(d.handle);
            stopped = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
}

// "K=VALUE" options by track number (from 1).
std::map<int, std::string> byTrack(const std::vector<std::string>& items, bool& ok) {
    // Splits at the first '=', so "3=A=B" gives track 3 the value "A=B"; a track named twice keeps
    // its last value. A bad item is reported and skipped, so one run lists them all. ok is only
    // ever cleared, which lets the caller pass one flag through several calls.
    std::map<int, std::string> m;
    for (const auto& s : items) {
        const size_t eq = s.find('=');
        int k = 0;
        if (eq == std::string::npos || std::sscanf(s.substr(0, eq).c_str(), "%d", &k) != 1 || k < 1 || k > 99) {
            std::fprintf(stderr, "miru-cli: '%s' is not K=VALUE with a track number K\n", s.c_str());
            ok = false;
            continue;
        }
        m[k] = s.substr(eq + 1);
    }
    return m;
}

// One CD-Text block of the exchange form: language 009, title and performer.
std::string cdText(const std::string& title, const std::string& performer) {
    // An empty result means there is no CD-Text at all; callers turn it into a null pointer.
    if (title.empty() && performer.empty()) return {};
    // Seven 0x1E separators mark out eight fields: title, performer and six left empty.
    std::string s = "009" + title + '\x1E' + performer + "\x1E\x1E\x1E\x1E\x1E\x1E";
    // The two closing NULs are appended as characters, since a NUL inside a string literal would
    // end it before it reached the string.
    s += '\0';
    s += '\0';
    return s;
}

// The values of one record command line. CLI11 writes straight into these fields, so the initial
// values are the defaults for options not given, and the object has to outlive the parse.
struct RecordArgs {
    std::vector<std::string> drives;
    std::string image, from, mode = "tao", speed = "max";
    std::vector<std::string> audio, files;
    int blocking = 2048;
    bool open = false, finalize = false, test = false, verify = false, verifyOnly = false, noBufe = false;
    std::string title, performer, upc;
    std::vector<std::string> isrc, pregap, trackTitle, trackPerformer;
    // fs stays text so that empty can mean "no --fs": runRecord then uses the default flags and,
    // when a disc grows in place, may add the UDF side by itself.
    std::string volume = "MIRU", fs;
    bool skipUnreadable = false, hideDotfiles = false, continuing = false;
};

// The disc's last data track: the session a new one continues. -1 when none.
int32_t lastDataTrack(KoDriveHandle h) {
    int32_t tracks = 0;
    if (KoGetDiscAdvancedInfo(h, nullptr, &tracks, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr) != 0)
        return -1;
    // Tracks count from 0 here, so the last of three is 2, and messages add 1. Walking backwards,
    // it passes over audio, invisible and empty tracks and those whose info cannot be read: with
    // an audio track last on a disc of three, the answer is 1 if that is a data track.
    for (int32_t t = tracks - 1; t >= 0; --t) {
        int32_t length = 0;
        uint32_t flags = 0;
        if (KoGetDiscTrackInfo(h, t, nullptr, &length, nullptr, nullptr, nullptr, &flags) == 0 &&
            !(flags & (KO_TRK_AUDIO | KO_TRK_INVISIBLE)) && length > 0)
            return t;
    }
    return -1;
}

// Turns a multiple of 1x into the engine's tenths: "8" gives 80 and "2.4" gives 24. Zero, negative
// values, those above 100 and text that is no number clear ok; it is never set to true here, so an
// earlier error survives.
int32_t speedValue(const std::string& s, bool& ok) {
    if (s == "max") return KO_SPEED_MAX;
    double x = 0;
    if (std::sscanf(s.c_str(), "%lf", &x) != 1 || x <= 0 || x > 100) {
        ok = false;
        return 0;
    }
    // Adding 0.5 before the cut rounds to the nearest tenth, in case the product lands just below
    // a whole number.
    return int32_t(x * 10 + 0.5);
}

// Checks the arguments, starts the engine, collects the usable drives, opens one input for all of
// them, then records and verifies in stages. Bad arguments return before the engine starts. From
// the drive list on, each way out goes through finish, after the input and the file system have
// been closed if they were opened.
int runRecord(const Options& options, RecordArgs& a) {
    // Each test adds 0 or 1, so sources counts the kinds given, and only a count of 1 is accepted:
    // --image together with --audio gives 2 and is refused.
    const int sources = !a.image.empty() + !a.audio.empty() + !a.from.empty() + !a.files.empty();
    bool ok = sources == 1 && (a.mode == "tao" || a.mode == "sao" || a.mode == "raw");
    const int32_t speed = speedValue(a.speed, ok);
    const auto isrcs = byTrack(a.isrc, ok), pregaps = byTrack(a.pregap, ok), titles = byTrack(a.trackTitle, ok),
               performers = byTrack(a.trackPerformer, ok);
    if (!ok) {
        std::fprintf(stderr, "miru-cli: record needs one source (--image, --audio, --from or --files), a mode tao|sao|raw and a speed\n");
        return kExitUsage;
    }
    // What is loaded is one disc's tree: recorded onto another disc it would
    // point at files that are not there.
    if (a.continuing && (a.files.empty() || a.drives.size() != 1)) {
        std::fprintf(stderr, "miru-cli: --continue needs --files and exactly one drive, the one whose disc it continues\n");
        return kExitUsage;
    }
    uint32_t fsFlags = kDefaultFsFlags;
    if (!a.fs.empty()) {
        if (const std::string why = fsFlagsProblem(a.fs); !why.empty()) {
            std::fprintf(stderr, "miru-cli: --fs: %s\n", why.c_str());
            return kExitUsage;
        }
        // strtoul gives no clear sign of bad text, so fsFlagsProblem has to pass the string first.
        // Base 0 accepts hexadecimal with 0x as well as decimal.
        fsFlags = uint32_t(std::strtoul(a.fs.c_str(), nullptr, 0));
    }
    if (startEngine(options) != 0) return kExitFailed;
    // Set before the first long wait, so that Ctrl-C from here on leads through finish instead of
    // killing the process with the engine running.
    std::signal(SIGINT, onInterrupt);
    int32_t count = 0;
    KoScanDrives(&count, nullptr);
    std::vector<Drive> drives;
    int exit = 0;
    // One bad drive does not stop the others: it is left out, and exit remembers the failure for
    // the end.
    for (const auto& n : a.drives) {
        Drive d;
        d.name = n;
        if (KoGetDriveHandle(n.c_str(), &d.handle) != 0) {
            std::fprintf(stderr, "%s: no such drive\n", n.c_str());
            exit = kExitFailed;
            continue;
        }
        if (!waitReady(d, 60) || readDisc(d) != 0) {
            std::fprintf(stderr, "%s: no readable disc\n", n.c_str());
            // This drive never enters drives, so finish would not release its handle.
            KoReleaseDriveHandle(d.handle);
            exit = kExitFailed;
            continue;
        }
        drives.push_back(d);
    }
    // Releases the target drives and stops the engine, in that order, since the handles belong to
    // the running engine. An interrupt outranks the given code, even when the work had ended well.
    auto finish = [&](int code) {
        for (auto& d : drives) KoReleaseDriveHandle(d.handle);
        KoTerminate();
        return interrupted ? kExitInterrupted : code;
    };
    if (drives.empty()) return finish(kExitFailed);
    // All drives share one input and one set of session flags, so the first drive's disc decides
    // between the CD and DVD variants for the whole run.
    const bool dvd = drives[0].type & KO_DISC_DVD_MASK;
    // Mode sao on a CD gives KO_SES_SAO and on a DVD KO_SES_DVD_AT_ONCE; tao picks its pair in the
    // same way, while raw is the same for both.
    uint32_t ses = a.mode == "sao" ? (dvd ? KO_SES_DVD_AT_ONCE : KO_SES_SAO)
                   : a.mode == "raw" ? (KO_SES_SAO | KO_SES_RAW)
                                     : (dvd ? KO_SES_DVD_INCREMENTAL : KO_SES_TAO);
    ses |= (a.open ? KO_SES_OPEN : KO_SES_CLOSED) | (a.finalize ? KO_SES_CLOSING_VARIANT : 0) | KO_SES_CDDA_CDROM;
    KoInputHandle in = 0;
    KoFSHandle fs = 0;
    int32_t total = 0, r = 0;
    if (!a.files.empty()) {
        // A new file system laid out from the first drive's next writable address.
        r = KoFSInit(&fs);
        if (r == 0) r = KoFSSetStrings(fs, a.volume.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr);
        if (r == 0 && a.continuing) {
            // The disc's files first, so that the new tree lists them at their
            // sectors; on an overwritable DVD the volume then grows in place.
            const int32_t track = lastDataTrack(drives[0].handle);
            // Without a data track nothing can be loaded, so 26 is set by hand to stop the steps
            // below.
            r = track < 0 ? 26 : KoFSLoadExisting(fs, drives[0].handle, track, 0);
            if (track < 0)
                std::fprintf(stderr, "miru-cli: %s: the disc holds no data track to continue\n", drives[0].name.c_str());
            else if (r != 0)
                std::fprintf(stderr, "miru-cli: %s: the session of track %d could not be loaded\n",
                             drives[0].name.c_str(), track + 1);
            int32_t from = 0;
            uint32_t skipped = 0, mode = 0;
            // The values stay 0 if this call fails, which the code below reads as no skipped
            // entries and no growing in place; mode 2 is the in-place case.
            if (r == 0) KoFSGetImportInfo(fs, &from, &skipped, nullptr, &mode, nullptr);
            if (r == 0 && skipped)
                std::fprintf(stderr, "miru-cli: %u entries of the disc are left out (names no path may hold, links, "
                                     "devices, files in pieces)\n", skipped);
            // Grown in place without --fs: the disc keeps its UDF side too.
            if (r == 0 && mode == 2 && a.fs.empty() && from == KO_FS_FROM_UDF) fsFlags |= KO_FS_UDF;
            if (r == 0)
                std::printf("%s: %s\n", drives[0].name.c_str(),
                            mode == 2 ? "the file system grows in place" : "a new session follows the last one");
        }
        if (r == 0 && !buildTree(fs, TreeOptions{a.files, a.skipUnreadable, a.hideDotfiles, fsFlags, a.continuing},
                                 nullptr))
            r = 21;
        if (r == 0) {
            // Lays the tree out for the first drive, so it has to follow buildTree. Result 26 gets
            // special handling below: a message for a disc growing in place, or a second try from
            // sector 0 for a new file system on an overwritable DVD.
            r = KoFSCompute(fs, drives[0].handle, fsFlags, nullptr, 0);
            uint32_t mode = 0;
            if (r == 26 && a.continuing && KoFSGetImportInfo(fs, nullptr, nullptr, nullptr, &mode, nullptr) == 0 &&
                mode == 2)
                std::fprintf(stderr, "miru-cli: %s: the disc's files lie in its first 272 sectors, which growing in "
                                     "place rewrites (a file system without the UDF bridge); nothing was written\n",
                             drives[0].name.c_str());
        }
        // Overwritable DVDs report no next writable address: a new file system
        // starts at 0. Never when continuing: sector 0 holds the disc's files.
        if (r == 26 && !a.continuing && (drives[0].type & (KO_DISC_DVDPLUSRW | KO_DISC_DVDRAM)))
            r = KoFSCompute(fs, 0, fsFlags, nullptr, 0);
        // The input reads through fs, so fs must stay open until the input is closed. total
        // receives the size that is later compared with each drive's free space.
        if (r == 0) r = KoInputFSOpen(&in, nullptr, &total, fs, ses);
    } else if (!a.from.empty()) {
        KoDriveHandle src = 0;
        r = KoGetDriveHandle(a.from.c_str(), &src);
        if (r == 0) {
            Drive s{a.from, src};
            // The source disc is read with the same routine as the targets, and a failure here
            // keeps the input from being opened.
            r = readDisc(s);
            if (r == 0) r = KoInputDriveOpen(&in, nullptr, &total, src, KO_SPEED_MAX, 0);
        }
    } else if (!a.image.empty() && a.image.size() > 3 && a.image.compare(a.image.size() - 3, 3, ".di") == 0) {
        // Chosen by the ending alone, in lower case and with at least one character before it:
        // "a.di" comes here, "a.DI" is taken as a generic image.
        r = KoInputDIOpen(&in, nullptr, &total, a.image.c_str(), 0);
    } else if (!a.image.empty()) {
        // The sector size alone sets the track type: 2352 is recorded as audio, 2336 as mode 2,
        // 2448 as mode 1 with raw P-W subchannel, and 2048 as plain mode 1.
        const uint32_t flags = a.blocking == 2448 ? (KO_TRK_MODE1 | KO_TRK_RAW_PW)
                               : a.blocking == 2336 ? KO_TRK_MODE2
                               : a.blocking == 2352 ? KO_TRK_AUDIO
                                                    : KO_TRK_MODE1;
        // A 2448 image overrides --mode. The bits in 0x33 are cleared before SAO and RAW are set,
        // and this has to happen before ses is handed to the input list.
        if (a.blocking == 2448) ses = (ses & ~0x33u) | KO_SES_SAO | KO_SES_RAW;
        r = KoInputListOpen(&in, 0, ses, nullptr, nullptr);
        if (r == 0) r = KoInputListAdd(in, nullptr, &total, a.image.c_str(), KO_INPUT_RAW_FILE, a.blocking, 0, flags, nullptr, nullptr);
    } else {
        const std::string disc = cdText(a.title, a.performer);
        r = KoInputListOpen(&in, 0, ses, a.upc.empty() ? nullptr : a.upc.c_str(), disc.empty() ? nullptr : disc.c_str());
        for (size_t t = 0; r == 0 && t < a.audio.size(); ++t) {
            // The options count tracks from 1, the vector from 0: the first WAV file takes the
            // values given as "1=...".
            const int k = int(t) + 1;
            // Zeroed because the result of KoAudioInfo is not checked: a file without a title or
            // artist must read as empty text.
            char title[KO_AUDIO_TEXT_SIZE] = {}, artist[KO_AUDIO_TEXT_SIZE] = {};
            KoAudioInfo(a.audio[t].c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, title,
                        artist, nullptr);
            // Text from the command line wins over what the file itself carries.
            const std::string tt = titles.count(k) ? titles.at(k) : title;
            const std::string tp = performers.count(k) ? performers.at(k) : artist;
            // Tracks get CD-Text only when the disc has some: --track-title without --title or
            // --performer has no effect.
            const std::string text = disc.empty() ? std::string() : cdText(tt, tp);
            // Track 1 defaults to 150 sectors, the two-second pregap at 75 sectors a second, and
            // later tracks to none. With "2=75", track 2 gets one second.
            const int32_t gap = pregaps.count(k) ? std::atoi(pregaps.at(k).c_str()) : (t == 0 ? 150 : 0);
            r = KoInputListAdd(in, nullptr, &total, a.audio[t].c_str(), KO_INPUT_WAV_FILE, 2352, gap, KO_TRK_AUDIO,
                               isrcs.count(k) ? isrcs.at(k).c_str() : nullptr, text.empty() ? nullptr : text.c_str());
        }
    }
    if (r != 0) {
        std::fprintf(stderr, "miru-cli: the source did not open (%s)\n", describe(0, r).c_str());
        // Either handle may be set when a later step failed; the input goes first because it may
        // be reading from fs.
        if (in) KoInputClose(in);
        if (fs) KoFSEnd(fs);
        return finish(kExitFailed);
    }
    // Free space first: a disc too small fails before anything is written.
    std::vector<Drive> ready;
    for (auto& d : drives) {
        // With 300000 sectors to write and 295000 free, the drive is refused with the text of
        // result 31. A drive dropped here stays in drives, so finish still releases it. Verifying
        // writes nothing and needs no space.
        if (!a.verifyOnly && d.freeSectors >= 0 && total > d.freeSectors) {
            std::fprintf(stderr, "%s: %s\n", d.name.c_str(), describe(d.handle, 31).c_str());
            exit = kExitFailed;
            continue;
        }
        ready.push_back(d);
    }
    const uint32_t flags = (a.test ? KO_REC_TEST : 0) | (a.noBufe ? 0 : KO_REC_BUFE);
    // One pass over the drives in ready, used for recording and again for verifying. Every job is
    // queued with KoRecord before the input starts, so that all drives are fed from the same read
    // of the source.
    auto stage = [&](uint32_t stageFlags) {
        std::vector<Drive> started;
        for (auto& d : ready) {
            const int32_t e = KoRecord(d.handle, in, speed, stageFlags);
            if (e != 0) {
                std::fprintf(stderr, "%s: %s\n", d.name.c_str(), describe(d.handle, e).c_str());
                exit = kExitFailed;
                continue;
            }
            // In the verify pass the drive still holds the 0 of its recording, and follow would
            // skip it as ended unless it is set back to 2.
            d.result = 2;
            started.push_back(d);
        }
        if (started.empty()) return;
        KoInputStart(in, KO_INPUT_BUFFER(16, 32));  // once for every drive
        follow(started);
        KoInputEnd(in);
        // After the jobs have run, ready is rebuilt from those that ended with 0, so that a drive
        // whose recording failed is not verified as well.
        ready.clear();
        for (auto& d : started) {
            if (d.result == 0) {
                ready.push_back(d);
                continue;
            }
            // Result 28 prints no message but still counts as a failure for the exit code.
            if (d.result != 28) std::fprintf(stderr, "%s: %s\n", d.name.c_str(), describe(d.handle, d.result).c_str());
            exit = kExitFailed;
        }
    };
    if (!a.verifyOnly) stage(flags);
    if ((a.verify || a.verifyOnly) && !interrupted) {
        // Recording has changed the disc, so its data is read again before the comparison starts.
        for (auto& d : ready) readDisc(d);
        stage(KO_REC_VERIFY);
    }
    for (auto& d : ready) std::printf("%s: done\n", d.name.c_str());
    // Closed in the reverse order of opening, and before finish stops the engine.
    KoInputClose(in);
    if (fs) KoFSEnd(fs);
    return finish(exit);
}

// Follows the same path as runRecord, but for one drive and without an input.
int runErase(const Options& options, const std::string& name, bool full, const std::string& speedText) {
    bool ok = true;
    const int32_t speed = speedValue(speedText, ok);
    if (!ok) return kExitUsage;
    if (startEngine(options) != 0) return kExitFailed;
    std::signal(SIGINT, onInterrupt);
    int32_t count = 0;
    KoScanDrives(&count, nullptr);
    // A vector of one, because follow works on a list.
    std::vector<Drive> drives(1);
    drives[0].name = name;
    if (KoGetDriveHandle(name.c_str(), &drives[0].handle) != 0) {
        std::fprintf(stderr, "%s: no such drive\n", name.c_str());
        KoTerminate();
        return kExitFailed;
    }
    int code = 0;
    if (!waitReady(drives[0], 60) || readDisc(drives[0]) != 0) {
        std::fprintf(stderr, "%s: no readable disc\n", name.c_str());
        code = kExitFailed;
    } else if (int32_t e = KoEraseDisc(drives[0].handle, speed, full ? KO_ERASE_FULL : KO_ERASE_QUICK); e != 0) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), describe(drives[0].handle, e).c_str());
        code = kExitFailed;
    } else {
        // KoEraseDisc returning 0 only means that the erase has begun; how it ended is known when
        // follow returns and result is no longer 2.
        follow(drives);
        if (drives[0].result != 0) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), describe(drives[0].handle, drives[0].result).c_str());
            code = kExitFailed;
        } else {
            std::printf("%s: erased\n", name.c_str());
        }
    }
    // Every outcome after the handle was obtained meets here, so it is released exactly once.
    KoReleaseDriveHandle(drives[0].handle);
    KoTerminate();
    return interrupted ? kExitInterrupted : code;
}

}  // namespace

void addRecordCommands(CLI::App& app, Options& options, int& exitCode) {
    // The callback runs during the parse in main, after this function has returned. The options
    // hold references into this object, and the copy of the pointer in the callback keeps it alive
    // until then.
    auto a = std::make_shared<RecordArgs>();
    auto* rec = app.add_subcommand("record", "record an image, audio files or a disc copy on one or more drives");
    rec->add_option("drives", a->drives, "target drives (D:, h100t0 ...)")->required();
    rec->add_option("--image", a->image, "a DiscImage (.di) or a generic image (ISO by default)");
    rec->add_option("--blocking", a->blocking, "bytes per sector of a generic image: 2048, 2336, 2352, 2448 (raw)")
        ->check(CLI::IsMember({2048, 2336, 2352, 2448}));
    rec->add_option("--audio", a->audio, "WAV files, one track each");
    rec->add_option("--from", a->from, "a source drive to copy");
    rec->add_option("--files", a->files, "files and folders for a new file system: SRC or SRC=DEST, as miru-cli image takes them");
    rec->add_option("--volume", a->volume, "volume label of --files (default MIRU)");
    rec->add_option("--fs", a->fs, "file-system flags of --files (default 0x10090), as miru-cli image takes them");
    rec->add_flag("--skip-unreadable", a->skipUnreadable, "--files: leave out what cannot be read (each is listed)");
    rec->add_flag("--hide-dotfiles", a->hideDotfiles, "--files: mark names beginning with '.' hidden");
    rec->add_flag("--continue", a->continuing,
                  "--files: keep the disc's files and add these (a DVD+RW or restricted-overwrite DVD-RW grows in "
                  "place, other discs get a new session)");
    // Any text is accepted here; runRecord checks it and ends with the usage code when it is not
    // one of the three.
    rec->add_option("--mode", a->mode, "tao, sao or raw (on DVD: tao is incremental, sao at once)");
    rec->add_flag("--open", a->open, "leave the session open");
    rec->add_flag("--finalize", a->finalize, "finalise a DVD+R");
    rec->add_flag("--test", a->test, "test write (simulation)");
    // The option is kept so that --verify-only can exclude it; giving both is a parse error.
    auto* v = rec->add_flag("--verify", a->verify, "verify after recording");
    rec->add_flag("--verify-only", a->verifyOnly, "only verify the disc against the source")->excludes(v);
    rec->add_option("--speed", a->speed, "write speed as a multiple of 1x, or max");
    rec->add_flag("--no-bufe", a->noBufe, "no buffer-underrun protection");
    rec->add_option("--title", a->title, "CD-Text album title");
    rec->add_option("--performer", a->performer, "CD-Text album performer");
    rec->add_option("--upc", a->upc, "catalogue number (13 digits)");
    // This and the three K= options below may name several tracks; byTrack splits and checks them
    // when the command runs.
    rec->add_option("--isrc", a->isrc, "K=ISRC of track K");
    rec->add_option("--pregap", a->pregap, "K=SECTORS before track K");
    rec->add_option("--track-title", a->trackTitle, "K=TITLE of track K");
    rec->add_option("--track-performer", a->trackPerformer, "K=PERFORMER of track K");
    rec->callback([&options, &exitCode, a] { exitCode = runRecord(options, *a); });

    // Shared pointers for the same reason as the record arguments: they must outlive this
    // function.
    auto name = std::make_shared<std::string>();
    auto full = std::make_shared<bool>(false);
    auto speed = std::make_shared<std::string>("max");
    auto* er = app.add_subcommand("erase", "erase a rewritable disc (quick unless --full)");
    er->add_option("drive", *name, "the drive")->required();
    er->add_flag("--full", *full, "full erase");
    er->add_option("--speed", *speed, "erase speed as a multiple of 1x, or max");
    er->callback([&options, &exitCode, name, full, speed] { exitCode = runErase(options, *name, *full, *speed); });
}

}  // namespace miru::cli
