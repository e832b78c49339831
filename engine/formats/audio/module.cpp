// The module's one entry: the table of what it does. Nothing thrown inside
// leaves it; a failed allocation becomes the result code it would have been.
#include <new>

#include "glue.h"

namespace ko::audio::glue {
namespace {

// Wraps the C++ classes of the module in plain functions that can sit in a table. Objects cross as
// void* handles: decoderNew and writerOpen give ownership to the caller, who passes the handle to
// the other entries and finally to the matching free. Calls that can throw run inside guarded, and
// miru_audio_glue gives out the finished table.
constexpr int32_t kInternal = 21;
constexpr int32_t kParameter = 22;

// Any exception, not only a failed allocation, becomes 21. One that escaped a noexcept function
// would end the program.
template <class F>
int32_t guarded(F&& f) noexcept {
    try {
        return f();
    } catch (...) {
        return kInternal;
    }
}

int32_t describeEntry(const std::string& path, Description& out) noexcept {
    return guarded([&] { return glue::describe(path, out); });
}

int32_t describeMemoryEntry(std::span<const uint8_t> data, Description& out) noexcept {
    return guarded([&] { return glue::describeMemory(data, out); });
}

int32_t decoderNew(const std::string* path, std::span<const uint8_t> memory, void** decoder) noexcept {
    if (!decoder) return kParameter;
    *decoder = nullptr;
    return guarded([&] {
        // This only records the source; the file is opened by operation 1. release comes last, so
        // a throw before it leaves the caller's handle null.
        std::unique_ptr<Decoder> d = path ? Decoder::forFile(*path) : Decoder::forMemory(memory);
        *decoder = d.release();
        return 0;
    });
}

int32_t decoderOperate(void* decoder, int32_t operation, void* buffer, uint32_t length,
                       uint32_t* delivered) noexcept {
    if (!decoder) return kParameter;
    return guarded([&] { return static_cast<Decoder*>(decoder)->operate(operation, buffer, length, delivered); });
}

// Deleting null does nothing, so a handle that was never filled may be passed.
void decoderFree(void* decoder) noexcept { delete static_cast<Decoder*>(decoder); }

int32_t encodersEntry(std::vector<ListEntry>& out) noexcept {
    return guarded([&] {
        // encoders returns no code, so 0 is supplied here. out is replaced only after the whole
        // list is built.
        out = glue::encoders();
        return 0;
    });
}

int32_t formatsEntry(uint32_t codec, std::vector<ListEntry>& out) noexcept {
    return guarded([&] { return glue::formats(codec, out); });
}

int32_t writerOpen(void** writer, const std::string& path, uint32_t codec, uint32_t format, const std::string& album,
                   const std::string& title, const std::string& artist) noexcept {
    if (!writer) return kParameter;
    *writer = nullptr;
    return guarded([&] {
        std::unique_ptr<WmaWriter> w;
        const int32_t r = WmaWriter::open(w, path, codec, format, album, title, artist);
        // The handle is filled only on success, so front's State has nothing to free after a
        // failed open.
        if (r == 0) *writer = w.release();
        return r;
    });
}

int32_t writerWrite(void* writer, std::span<const uint8_t> data) noexcept {
    if (!writer) return kParameter;
    return guarded([&] { return static_cast<WmaWriter*>(writer)->write(data); });
}

int32_t writerClose(void* writer) noexcept {
    if (!writer) return kParameter;
    return guarded([&] { return static_cast<WmaWriter*>(writer)->close(); });
}

void writerFree(void* writer) noexcept { delete static_cast<WmaWriter*>(writer); }

// The order must match the fields of Table. decoderFree and writerFree have the same type, so
// swapping them would still compile.
constexpr Table kTable = {
    kGeneration,   describeEntry, describeMemoryEntry, decoderNew,  decoderOperate, decoderFree,
    encodersEntry, formatsEntry,  writerOpen,          writerWrite, writerClose,    writerFree,
};

}  // namespace
}  // namespace ko::audio::glue

// C linkage keeps the name unmangled, as dlsym looks it up by kEntryName. A change to Table needs
// a new kGeneration, or a module with the old layout would be accepted.
extern "C" __attribute__((visibility("default"))) const ko::audio::glue::Table* miru_audio_glue(uint32_t generation) {
    return generation == ko::audio::glue::kGeneration ? &ko::audio::glue::kTable : nullptr;
}
