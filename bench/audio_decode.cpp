// audio_decode: ten-minute files of every format decoded through the list
// callback in slots of 27 sectors, against `ffmpeg -threads 1 ... -f null -`
// on the same file in the same run, and the description of a 60-minute MP3
// without a Xing header against its full decode. Whole-process wall time.
//
//   audio_decode [minutes]   (default 10; the MP3 for describe is 6x as long)
//
// Goals: decode at most 1.15x ffmpeg's time; describe at most 0.2x the decode.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "audio.h"

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

double decodeThrough(const std::string& file, int64_t& bytes) {
    const auto t0 = std::chrono::steady_clock::now();
    ko::audio::Description d;
    if (ko::audio::describe(file, d) != 0) return -1;
    auto dec = ko::audio::Decoder::forFile(file);
    std::vector<uint8_t> slot(2352 * 27);
    uint32_t got = 0;
    if (dec->operate(1, nullptr, 0, &got) != 0) return -1;
    bytes = 0;
    for (int64_t left = int64_t(d.sectors) * 2352; left > 0; left -= int64_t(slot.size())) {
        if (dec->operate(2, slot.data(), uint32_t(slot.size()), &got) != 0) return -1;
        bytes += got;
    }
    dec->operate(3, nullptr, 0, &got);
    return seconds(t0);
}

}  // namespace

int main(int argc, char** argv) {
    const int minutes = argc > 1 ? std::atoi(argv[1]) : 10;
    const std::string dir = std::filesystem::temp_directory_path() / ("miru-audio-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string tone = dir + "/tone.wav";
    if (run("sox -D -r 44100 -c 2 -n -b 16 '" + tone + "' synth " + std::to_string(minutes * 60) +
            " sine 300-3000 vol 0.5") != 0)
        return 1;
    struct Format {
        const char* name;
        const char* options;
    } formats[] = {
        {"cbr.mp3", "-c:a libmp3lame -b:a 192k"}, {"vbr.mp3", "-c:a libmp3lame -q:a 2"},
        {"v2.wma", "-c:a wmav2 -b:a 128k"},       {"s16.flac", "-c:a flac"},
        {"tone.ogg", "-c:a libvorbis -q:a 5"},    {"tone.opus", "-c:a libopus -b:a 128k"},
    };
    std::printf("%-10s %9s %9s %7s %9s\n", "file", "callback", "ffmpeg", "ratio", "x real");
    int status = 0;
    for (const auto& f : formats) {
        const std::string file = dir + "/" + f.name;
        if (run("ffmpeg -nostdin -v error -y -i '" + tone + "' " + f.options + " '" + file + "'") != 0) return 1;
        int64_t bytes = 0;
        const double ours = decodeThrough(file, bytes);
        const auto t0 = std::chrono::steady_clock::now();
        run("ffmpeg -nostdin -v error -threads 1 -i '" + file + "' -ar 44100 -ac 2 -f null -");
        const double theirs = seconds(t0);
        const double ratio = ours / theirs;
        std::printf("%-10s %8.2fs %8.2fs %6.2fx %8.1fx%s\n", f.name, ours, theirs, ratio,
                    double(bytes) / 176400.0 / ours, ratio > 1.15 ? "  (over 1.15x)" : "");
        if (ours < 0) status = 1;
    }
    // Describe of a long MP3 without a Xing header walks its frames; it must
    // stay far below decoding it.
    const std::string longTone = dir + "/long.wav", noXing = dir + "/long.mp3";
    if (run("sox -D -r 44100 -c 2 -n -b 16 '" + longTone + "' synth " + std::to_string(minutes * 360) +
            " sine 440 vol 0.5") != 0 ||
        run("ffmpeg -nostdin -v error -y -i '" + longTone + "' -c:a libmp3lame -b:a 128k -write_xing 0 '" + noXing + "'") != 0)
        return 1;
    std::filesystem::remove(longTone);
    auto t0 = std::chrono::steady_clock::now();
    ko::audio::Description d;
    ko::audio::describe(noXing, d);
    const double describeTime = seconds(t0);
    int64_t bytes = 0;
    const double decodeTime = decodeThrough(noXing, bytes);
    std::printf("describe of %d min MP3 without Xing: %.3fs, decode %.2fs: %.3fx%s\n", minutes * 6, describeTime,
                decodeTime, describeTime / decodeTime, describeTime / decodeTime > 0.2 ? "  (over 0.2x)" : "");
    std::filesystem::remove_all(dir);
    return status;
}
