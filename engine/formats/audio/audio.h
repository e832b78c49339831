// Compressed audio through FFmpeg: describing a file, decoding it to CD audio
// for a list input's callback, the output formats a rip may choose, and the
// writer that produces a ripped WAV or WMA file.
//
// This library sits beside the engine, not in it: the engine never links
// FFmpeg. The application and the tools hand a Decoder to
// KoInputListAddCallBack with decodeCallBack as the function. FFmpeg itself
// is in a module beside the program, loaded by the first call that needs it;
// without it WAV still works and everything compressed is refused with 32.
//
// Every call returns an engine result code: 0 success, 21 internal or read
// error, 22 parameter error or unusable file, 32 not supported (a codec this
// build lacks, a DRM-protected file), 202 not found.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace ko::audio {

// Type codes of the audio description.
inline constexpr int32_t kTypeWav = 1;
inline constexpr int32_t kTypeMp3 = 2;
inline constexpr int32_t kTypeWma = 3;
inline constexpr int32_t kTypeFlac = 4;
inline constexpr int32_t kTypeVorbis = 5;
inline constexpr int32_t kTypeOpus = 6;

// Codec and format value of "Wave uncompressed PCM (.wav)".
inline constexpr uint32_t kWavSelector = 8947848;  // 0x888888
// Format-index bits asking for variable bit rate (one pass, and two passes with bit 30).
inline constexpr uint32_t kVariableOnePass = 0x80000000u;
inline constexpr uint32_t kVariableTwoPass = 0x40000000u;

// Titles and artists are cut to this many bytes, terminating zero included,
// as the WAV reader cuts them.
inline constexpr size_t kTextSize = 1024;
// Longest title, album or artist a writer takes.
inline constexpr size_t kMaxWriterText = 2048;

// The out-values of KoAudioInfo, in its order, for any audio file.
struct Description {
    int32_t type = 0;
    int32_t sampleFormat = 0;  // always 0 (CD audio) for decoded files
    int32_t bits = 0;
    int32_t rate = 0;
    int32_t channels = 0;
    int32_t bitRate = 0;  // bits per second
    int32_t sectors = 0;  // whole 2352-byte sectors of what the decoder delivers
    int32_t milliseconds = 0;
    std::string title;
    std::string artist;
    int64_t cdFrames = 0;  // 44100 Hz stereo frames the decoder delivers
};

// Empty once the compressed-audio module is loaded (loading it now if need
// be); else what the user is to be told: the module's path and why it failed.
std::string moduleProblem();

// Describes a compressed file (MP3, WMA, FLAC, Ogg Vorbis, Opus): 0, 22 for a
// file that cannot be opened or holds no audio, 32 for a codec this build
// lacks or a DRM-protected WMA. WAV files are not opened here: describeAudio
// sends them to KoAudioInfo.
int32_t describe(const std::string& path, Description& out);
// The same for a file held in memory (same formats, same checks).
int32_t describeMemory(std::span<const uint8_t> data, Description& out);

// The audio description the audio lists use: KoAudioInfo first (a WAV file
// it codes -1 stays refused with 22), then describe. typeText is "Wave %dHz
// %dbit %s", "MP3 %dKbps", "WMA %dKbps", "FLAC %dKbps", "Vorbis %dKbps" or
// "Opus %dKbps". Needs the engine started (KoInit) for the WAV check.
int32_t describeAudio(const std::string& path, Description& out, std::string& typeText);

// Decoded audio for one list track. Owned by the caller for as long as the
// input may run; the callback is only called from the input thread.
class Decoder {
  public:
    static std::unique_ptr<Decoder> forFile(const std::string& path);
    static std::unique_ptr<Decoder> forMemory(std::span<const uint8_t> data);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Operation 1 opens (again from the start after 3), 2 reads exactly
    // length bytes of CD audio (zero-filled past the end), 3 closes.
    int32_t operate(int32_t operation, void* buffer, uint32_t length, uint32_t* delivered);

    struct State;

  private:
    Decoder();
    std::unique_ptr<State> state_;
};

// The callback of KoInputListAddCallBack; context is a Decoder*.
int32_t decodeCallBack(void* context, int32_t operation, void* buffer, uint32_t length,
                       uint32_t* delivered);

struct ListEntry {
    std::string text;
    uint32_t value = 0;
};

// "Wave uncompressed PCM (.wav)" first, then the Windows Media encoders.
std::vector<ListEntry> outputCodecs();
// The formats of a codec; the variable-bit-rate lists are empty, and a
// format selector asking for them is refused by the writer.
int32_t outputFormats(uint32_t codec, std::vector<ListEntry>& out);

// A ripped track being written. The file appears under its name only when
// close succeeds; a writer dropped without close leaves nothing.
class Writer {
  public:
    static int32_t open(std::unique_ptr<Writer>& out, const std::string& path, uint32_t codec,
                        uint32_t format, const std::string& album, const std::string& title,
                        const std::string& artist);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    // CD audio bytes (any count; frames may span calls).
    int32_t write(std::span<const uint8_t> data);
    int32_t close();

    struct State;

  private:
    Writer();
    std::unique_ptr<State> state_;
};

}  // namespace ko::audio
