// miru-cli audio-info, decode, codecs, encode: compressed audio through miru_audio.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "audio.h"
#include "cli.h"
#include "kokit.h"

namespace miru::cli {
namespace {

// Shared between the signal handler and the decode loop. The handler does nothing but set it, as
// little else may be done there; the loop polls it between slots, so Ctrl-C takes effect after the
// slot in hand. Nothing sets it back to 0.
volatile std::sig_atomic_t g_interrupted = 0;
void onInterrupt(int) { g_interrupted = 1; }

// done must lie between 0 and total: beyond that, width - filled turns negative and the cast to
// size_t makes it huge. 27 of 100 sectors draws 10 of 40 marks (27 * 40 / 100 = 10) and 27%. A
// total of 0 returns before the divisions.
void progress(int64_t done, int64_t total) {
    if (!::isatty(2) || total <= 0) return;
    const int width = 40;
    const int filled = int(done * width / total);
    std::fprintf(stderr, "\r[%s%s] %3d%%", std::string(size_t(filled), '#').c_str(),
                 std::string(size_t(width - filled), ' ').c_str(), int(done * 100 / total));
    if (done >= total) std::fprintf(stderr, "\n");
}

// A refusal for want of the compressed-audio module names the module and why.
void explainRefusal(int32_t r) {
    // Other results pass without a word here, so callers print their own message first and may
    // call this after any refusal.
    if (r != 32) return;
    const std::string problem = ko::audio::moduleProblem();
    if (!problem.empty()) std::fprintf(stderr, "miru-cli: %s\n", problem.c_str());
}

void addAudioInfo(CLI::App& app, Options& options, int& exitCode) {
    auto* cmd = app.add_subcommand("audio-info", "describe audio files as the audio lists do");
    // Static because the parser fills it and the callback reads it after this function has
    // returned. For the same reason the captured options and exitCode must outlive the parse.
    static std::vector<std::string> files;
    cmd->add_option("files", files, "audio files")->required();
    cmd->callback([&options, &exitCode] {
        EngineSession engine(options);
        if (!engine.ok()) {
            exitCode = 1;
            return;
        }
        // A refused file sets the exit code and the loop goes on, so one bad name does not hide
        // the files after it.
        for (const auto& f : files) {
            ko::audio::Description d;
            std::string type;
            const int32_t r = ko::audio::describeAudio(f, d, type);
            if (r != 0) {
                std::printf("%s: refused (result %d)\n", f.c_str(), r);
                explainRefusal(r);
                exitCode = 1;
                continue;
            }
            // There are 75 sectors to a second and 4500 to a minute. 10000 sectors print as
            // 2:13.25: 10000 / 4500 = 2, 10000 / 75 = 133 and 133 % 60 = 13, 10000 % 75 = 25.
            std::printf("%s: %s, %d sectors (%d:%02d.%02d), %d ms, %d Hz, %d channels, %d bits, %d bit/s\n",
                        f.c_str(), type.c_str(), d.sectors, d.sectors / 4500, d.sectors / 75 % 60, d.sectors % 75,
                        d.milliseconds, d.rate, d.channels, d.bits, d.bitRate);
            std::printf("  title: %s\n  artist: %s\n", d.title.c_str(), d.artist.c_str());
        }
    });
}

void addDecode(CLI::App& app, Options& options, int& exitCode) {
    auto* cmd = app.add_subcommand("decode", "decode an audio file to a CD-audio WAV file");
    static std::string in, out;
    cmd->add_option("file", in, "MP3, WMA, FLAC, Ogg Vorbis or Opus file")->required();
    cmd->add_option("-o,--output", out, "WAV file to write")->required();
    cmd->callback([&options, &exitCode] {
        // Failure is assumed first, so each early return below reports it without setting
        // anything. The last line of the callback alone sets 0.
        exitCode = 1;
        // From the start: describing a file without a sample count decodes it once.
        std::signal(SIGINT, onInterrupt);
        std::signal(SIGTERM, onInterrupt);
        // Declared before the decoder and the writer, so it is destroyed after them: both are gone
        // by the time the engine stops.
        EngineSession engine(options);
        if (!engine.ok()) return;
        ko::audio::Description d;
        // The description is more than a check: its sector count bounds the loop below, and its
        // title and artist go into the writer.
        int32_t r = ko::audio::describe(in, d);
        if (r != 0) {
            std::fprintf(stderr, "miru-cli: %s cannot be decoded (result %d)\n", in.c_str(), r);
            explainRefusal(r);
            return;
        }
        auto decoder = ko::audio::Decoder::forFile(in);
        std::unique_ptr<ko::audio::Writer> writer;
        // The same selector stands for codec and format, as WAV has no separate choice here. The
        // empty text is the album, which comes before title and artist.
        r = ko::audio::Writer::open(writer, out, ko::audio::kWavSelector, ko::audio::kWavSelector, "", d.title,
                                    d.artist);
        if (r != 0) {
            std::fprintf(stderr, "miru-cli: %s cannot be written (result %d)\n", out.c_str(), r);
            return;
        }
        // The same path an input takes: the callback, in slots of 27 sectors.
        std::vector<uint8_t> slot(2352 * 27);
        uint32_t delivered = 0;
        // The callback is driven in three steps: 1 once without a buffer before any data, 2 for
        // each slot, 3 once at the end. A failure of step 1 leaves r set and the loop is never
        // entered.
        r = ko::audio::decodeCallBack(decoder.get(), 1, nullptr, 0, &delivered);
        for (int64_t done = 0; r == 0 && done < d.sectors && !g_interrupted;) {
            // The last slot is cut to what remains: 100 sectors are asked for as 27, 27, 27 and
            // 19, the last being 19 * 2352 = 44688 bytes.
            const int32_t n = int32_t(std::min<int64_t>(27, d.sectors - done));
            r = ko::audio::decodeCallBack(decoder.get(), 2, slot.data(), uint32_t(n) * 2352, &delivered);
            if (r == 0) r = writer->write({slot.data(), size_t(n) * 2352});
            done += n;
            progress(done, d.sectors);
        }
        // Runs after success, failure and interruption alike. Its result is not stored, so r still
        // holds the error that ended the loop.
        ko::audio::decodeCallBack(decoder.get(), 3, nullptr, 0, &delivered);
        if (g_interrupted) {
            // The writer is left unclosed: ending the engine removes its temporary file.
            std::fprintf(stderr, "\nmiru-cli: interrupted, %s not written\n", out.c_str());
            return;
        }
        // The file is finished only after an error-free loop, and an error from close itself is
        // reported just like one from decoding.
        if (r == 0) r = writer->close();
        if (r != 0) {
            std::fprintf(stderr, "miru-cli: decoding %s failed (result %d)\n", in.c_str(), r);
            return;
        }
        exitCode = 0;
    });
}

void addCodecs(CLI::App& app, int& exitCode) {
    // No EngineSession is made here, which is why this command takes no options: the lists are
    // asked for without the engine started.
    auto* cmd = app.add_subcommand("codecs", "list the rip output codecs and their formats");
    cmd->callback([&exitCode] {
        // WAV is always there; without the module the list says why it ends there.
        if (const std::string problem = ko::audio::moduleProblem(); !problem.empty()) {
            std::fprintf(stderr, "miru-cli: %s\n", problem.c_str());
            exitCode = 1;
        }
        for (const auto& c : ko::audio::outputCodecs()) {
            std::printf("codec %u: %s\n", c.value, c.text.c_str());
            // Made anew for each codec, so formats of one codec cannot show up under the next.
            std::vector<ko::audio::ListEntry> formats;
            if (ko::audio::outputFormats(c.value, formats) != 0) exitCode = 1;
            for (const auto& f : formats) std::printf("  format %u: %s\n", f.value, f.text.c_str());
        }
    });
}

void addEncode(CLI::App& app, Options& options, int& exitCode) {
    auto* cmd = app.add_subcommand("encode", "encode a CD-audio WAV file (44100 Hz, 16-bit stereo)");
    static std::string in, out, title, artist, album;
    // The initial values are what the writer gets when --codec or --format is not given. Each
    // stands on its own: giving one leaves the other at its default.
    static uint32_t codec = 1, format = 5;
    cmd->add_option("file", in, "WAV file")->required();
    cmd->add_option("-o,--output", out, "file to write")->required();
    cmd->add_option("--codec", codec, "codec value from `codecs` (8947848 for WAV)");
    cmd->add_option("--format", format, "format value from `codecs`");
    cmd->add_option("--title", title);
    cmd->add_option("--artist", artist);
    cmd->add_option("--album", album);
    cmd->callback([&options, &exitCode] {
        exitCode = 1;
        EngineSession engine(options);
        if (!engine.ok()) return;
        int32_t kind = 0, code = 0, sectors = 0;
        uint32_t offset = 0;
        // Null is passed for the details this command has no use for. The offset is where the
        // samples begin in the file, and the read loop starts there.
        int32_t r = KoAudioInfo(in.c_str(), &kind, &code, nullptr, nullptr, nullptr, nullptr, &sectors, nullptr,
                                nullptr, nullptr, &offset);
        if (r != 0 || kind != KO_AUDIO_KIND_WAVE || code != KO_SAMPLE_FORMAT_CD) {
            std::fprintf(stderr, "miru-cli: %s is not a 44100 Hz 16-bit stereo WAV file\n", in.c_str());
            return;
        }
        std::unique_ptr<ko::audio::Writer> writer;
        r = ko::audio::Writer::open(writer, out, codec, format, album, title, artist);
        if (r != 0) {
            std::fprintf(stderr, "miru-cli: %s cannot be written (result %d)\n", out.c_str(), r);
            explainRefusal(r);
            return;
        }
        const int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
        std::vector<uint8_t> buf(2352 * 27);
        // Every frame of the data, not only whole sectors: a rip is not a disc.
        struct stat st {};
        // A stereo frame of 16-bit samples takes 4 bytes, so the division and multiplication drop
        // a partial frame at the end: 1000003 bytes become 1000000.
        int64_t left = fd >= 0 && ::fstat(fd, &st) == 0 ? (int64_t(st.st_size) - offset) / 4 * 4 : 0;
        for (off_t pos = off_t(offset); fd >= 0 && r == 0 && left > 0;) {
            // pread takes its position from pos, and pos and left both move by the bytes really
            // read, so a short read simply continues from where it stopped.
            const ssize_t n = ::pread(fd, buf.data(), size_t(std::min<int64_t>(left, int64_t(buf.size()))), pos);
            if (n <= 0) break;
            r = writer->write({buf.data(), size_t(n)});
            pos += n;
            left -= n;
        }
        if (fd >= 0) ::close(fd);
        if (r == 0) r = writer->close();
        if (r != 0) {
            std::fprintf(stderr, "miru-cli: encoding failed (result %d)\n", r);
            return;
        }
        exitCode = 0;
    });
}

// Splits a text area of zero-terminated parts.
std::vector<std::string> parts(const std::vector<char>& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        // Without a terminator find gives the end of the area, so the last part runs up to there
        // and the loop stops. "ab", zero, "cd", zero gives "ab" (0 to 2) and "cd" (3 to 5).
        const size_t end = std::find(text.begin() + std::ptrdiff_t(at), text.end(), '\0') - text.begin();
        out.emplace_back(text.data() + at, end - at);
        // Two parts are all the callers use. Without this limit each further zero byte of the area
        // would add an empty string.
        if (end >= text.size() || out.size() == 2) break;
        at = end + 1;
    }
    return out;
}

void addCue(CLI::App& app, Options& options, int& exitCode) {
    auto* cmd = app.add_subcommand("cue", "read a CUE sheet: its description and track table");
    static std::string sheet;
    static bool verbose = false;
    cmd->add_option("sheet", sheet, "CUE sheet")->required();
    cmd->add_flag("-v,--verbose", verbose, "also CD-Text, ISRC, flags and catalogue number");
    cmd->callback([&options, &exitCode] {
        EngineSession engine(options);
        if (!engine.ok()) {
            exitCode = 1;
            return;
        }
        std::vector<char> text(KO_CUE_TEXT_SIZE);
        // Here 1 means success, unlike the calls that return 0. On another result the same area
        // holds the message parts, printed below.
        if (KoReadCueSheet(text.data(), int32_t(text.size()), sheet.c_str(), 1) != 1) {
            const auto p = parts(text);
            std::fprintf(stderr, "miru-cli: %s: message %s%s%s\n", sheet.c_str(), p.empty() ? "" : p[0].c_str(),
                         p.size() > 1 ? ", " : "", p.size() > 1 ? p[1].c_str() : "");
            exitCode = 1;
            return;
        }
        const auto p = parts(text);
        // p[0] exists because the area is not empty and parts then returns at least one string.
        // The strings are copies, so the area can be reused for the verbose texts.
        std::printf("%s\n%s", p[0].c_str(), p.size() > 1 ? p[1].c_str() : "");
        if (verbose && KoReadCueSheetTexts(text.data(), int32_t(text.size()), sheet.c_str()) == 1)
            std::printf("%s", text.data());
    });
}

}  // namespace

// Only registers: the callbacks run later, while the command line is parsed, and hold references
// to options and exitCode.
void addAudioCommands(CLI::App& app, Options& options, int& exitCode) {
    addAudioInfo(app, options, exitCode);
    addDecode(app, options, exitCode);
    addCodecs(app, exitCode);
    addEncode(app, options, exitCode);
    addCue(app, options, exitCode);
}

}  // namespace miru::cli
