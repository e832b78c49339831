// The FFmpeg side of compressed audio, built as a module of its own that the
// programs load the first time they need it: a program that never touches
// compressed audio never maps FFmpeg's hundred-odd libraries.
//
// The module hands out one table of entry points. They never throw and take
// the types of audio.h: the module is built with the program, by the same
// compiler, and is refused when its table is of another generation.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio.h"

namespace ko::audio::glue {

// The module's file, beside the program that loads it.
inline constexpr const char* kModuleFile = "miru-audio-ffmpeg.so";
// Its one exported symbol: const Table* (uint32_t generation).
inline constexpr const char* kEntryName = "miru_audio_glue";
inline constexpr uint32_t kGeneration = 1;

struct Table {
    uint32_t generation;
    int32_t (*describe)(const std::string& path, Description& out) noexcept;
    int32_t (*describeMemory)(std::span<const uint8_t> data, Description& out) noexcept;
    // A decoder of a file (path non-null) or of memory the caller keeps alive.
    int32_t (*decoderNew)(const std::string* path, std::span<const uint8_t> memory, void** decoder) noexcept;
    int32_t (*decoderOperate)(void* decoder, int32_t operation, void* buffer, uint32_t length,
                              uint32_t* delivered) noexcept;
    void (*decoderFree)(void* decoder) noexcept;
    // The Windows Media encoders: codec index i is entry i.
    int32_t (*encoders)(std::vector<ListEntry>& out) noexcept;
    int32_t (*formats)(uint32_t codec, std::vector<ListEntry>& out) noexcept;
    int32_t (*writerOpen)(void** writer, const std::string& path, uint32_t codec, uint32_t format,
                          const std::string& album, const std::string& title, const std::string& artist) noexcept;
    int32_t (*writerWrite)(void* writer, std::span<const uint8_t> data) noexcept;
    int32_t (*writerClose)(void* writer) noexcept;
    void (*writerFree)(void* writer) noexcept;
};

using EntryFunction = const Table* (*)(uint32_t generation);

// ---- Inside the module ------------------------------------------------------

int32_t describe(const std::string& path, Description& out);
int32_t describeMemory(std::span<const uint8_t> data, Description& out);

// Operations 1 opens (again from the start after 3), 2 reads exactly length
// bytes of CD audio (zero-filled past the end), 3 closes.
class Decoder {
  public:
    static std::unique_ptr<Decoder> forFile(const std::string& path);
    static std::unique_ptr<Decoder> forMemory(std::span<const uint8_t> data);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    int32_t operate(int32_t operation, void* buffer, uint32_t length, uint32_t* delivered);

    struct State;

  private:
    Decoder();
    std::unique_ptr<State> state_;
};

// The Windows Media encoders' names and formats.
std::vector<ListEntry> encoders();
int32_t formats(uint32_t codec, std::vector<ListEntry>& out);

// A WMA rip being written: the file appears under its name only when close
// succeeds; a writer dropped without close leaves nothing.
class WmaWriter {
  public:
    static int32_t open(std::unique_ptr<WmaWriter>& out, const std::string& path, uint32_t codec, uint32_t format,
                        const std::string& album, const std::string& title, const std::string& artist);
    ~WmaWriter();
    WmaWriter(const WmaWriter&) = delete;
    WmaWriter& operator=(const WmaWriter&) = delete;
    int32_t write(std::span<const uint8_t> data);
    int32_t close();

    struct State;

  private:
    WmaWriter();
    std::unique_ptr<State> state_;
};

}  // namespace ko::audio::glue
