// What the programs link: WAV through the engine, everything compressed
// through the FFmpeg module, loaded the first time it is needed.
//
// The module is looked for in one place only, beside the running program
// (its own link in /proc, not its name on the command line): never in the
// current folder, never on a search path another user could set.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <mutex>
#include <type_traits>

#include "audio.h"
#include "glue.h"
#include "kokit.h"
#include "text.h"

namespace ko::audio {
namespace {

// Routes calls to one of two back ends that answer with the same kind of result codes. The
// module's table is fetched through table(), which loads it on first use, and callers return 32
// when there is none. Decoder and Writer are thin shells: they keep an opaque object made by the
// module and pass later calls to it through the same table. WAV description and writing go to the
// Ko functions instead, so they work without the module, and describeAudio asks that side first.
constexpr int32_t kParameter = 22;
constexpr int32_t kNotSupported = 32;
constexpr int32_t kCdFramesPerSector = 588;

// Either table is set or problem says why it is not; load never fills both.
struct Module {
    const glue::Table* table = nullptr;
    std::string problem;
};

// readlink adds no terminator, so the string is built from the count it returns. The last slash is
// kept, "/opt/app/rip" giving "/opt/app/", so a file name can be appended directly. Empty means
// the folder is unknown.
std::string programFolder() {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    std::string path(self, size_t(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

Module load() {
    Module m;
    const std::string folder = programFolder();
    // The path must be absolute: dlopen searches the library path for a name without a slash, and
    // resolves a relative one against the current folder.
    if (folder.empty() || folder[0] != '/') {
        m.problem = "compressed audio is not available: the program's own folder is unknown";
        return m;
    }
    const std::string path = folder + glue::kModuleFile;
    // Kept loaded for the life of the process: decoders and writers point into it.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror clears its message when read and may return null, so it is called once and its
        // result kept.
        const char* why = ::dlerror();
        m.problem = "compressed audio is not available: the module " + path + " cannot be loaded" +
                    (why ? std::string(" (") + why + ")" : std::string());
        return m;
    }
    auto entry = reinterpret_cast<glue::EntryFunction>(::dlsym(handle, glue::kEntryName));
    // A missing symbol and a refused generation both end as a null table and share one message.
    const glue::Table* table = entry ? entry(glue::kGeneration) : nullptr;
    if (!table) {
        m.problem = "compressed audio is not available: the module " + path + " belongs to another build";
        return m;
    }
    m.table = table;
    return m;
}

const Module& module() {
    // The static runs load once, even when several threads arrive together. A failure is kept as
    // well, so a module put in place later is not noticed until the program restarts.
    static const Module m = load();
    return m;
}

const glue::Table* table() { return module().table; }

}  // namespace

// Empty when the module is loaded. Asking is enough to trigger the load.
std::string moduleProblem() { return module().problem; }

// out is reset before the table is looked up, so a caller that gets 32 finds defaults and not the
// values of an earlier file.
int32_t describe(const std::string& path, Description& out) {
    out = Description{};
    const glue::Table* t = table();
    return t ? t->describe(path, out) : kNotSupported;
}

int32_t describeMemory(std::span<const uint8_t> data, Description& out) {
    out = Description{};
    const glue::Table* t = table();
    return t ? t->describeMemory(data, out) : kNotSupported;
}

int32_t describeAudio(const std::string& path, Description& out, std::string& typeText) {
    typeText.clear();
    out = Description{};
    int32_t kind = KO_AUDIO_KIND_NONE, code = KO_SAMPLE_FORMAT_NONE;
    int32_t bits = 0, rate = 0, channels = 0, bitRate = 0, sectors = 0, ms = 0;
    char title[KO_AUDIO_TEXT_SIZE] = {}, artist[KO_AUDIO_TEXT_SIZE] = {};
    uint32_t offset = 0;
    // The engine looks first; a failure or any kind other than WAVE falls through to the module
    // below. offset is only there to satisfy the call.
    const int32_t w = KoAudioInfo(path.c_str(), &kind, &code, &bits, &rate, &channels, &bitRate, &sectors,
                                  &ms, title, artist, &offset);
    char text[64];
    if (w == 0 && kind == KO_AUDIO_KIND_WAVE) {
        // A WAV file is the engine's own; FFmpeg never decodes one it refused.
        if (code == KO_SAMPLE_FORMAT_NONE) return kParameter;
        // The engine counts in sectors, so the CD frames are derived: 75 sectors * 588 = 44100
        // frames, one second. The cast comes before the multiplication to keep it in 64 bits.
        out = Description{kTypeWav, code, bits, rate, channels, bitRate, sectors, ms,
                          detail::cleanText(title), detail::cleanText(artist), int64_t(sectors) * kCdFramesPerSector};
        char chan[16];
        if (channels == 1)
            std::snprintf(chan, sizeof chan, "mono");
        else if (channels == 2)
            std::snprintf(chan, sizeof chan, "stereo");
        else
            std::snprintf(chan, sizeof chan, "%dchan.", channels);
        std::snprintf(text, sizeof text, "Wave %dHz %dbit %s", rate, bits, chan);
        typeText = text;
        return 0;
    }
    const int32_t r = describe(path, out);
    if (r != 0) return r;
    static constexpr const char* kNames[] = {"", "Wave", "MP3", "WMA", "FLAC", "Vorbis", "Opus"};
    // The type indexes kNames, so it is checked first. The rate is cut to whole thousands: type 2
    // at 128000 reads "MP3 128Kbps".
    if (out.type < 1 || out.type > kTypeOpus) return kParameter;
    std::snprintf(text, sizeof text, "%s %dKbps", kNames[out.type], out.bitRate / 1000);
    typeText = text;
    return 0;
}

// ---- Decoder ----------------------------------------------------------------

struct Decoder::State {
    std::string path;
    std::span<const uint8_t> memory;
    bool inMemory = false;
    const glue::Table* table = nullptr;
    void* impl = nullptr;
    // impl is only ever made through table, so a non-null impl means table is set too. The object
    // must go back to the module that allocated it.
    ~State() {
        if (impl) table->decoderFree(impl);
    }
};

Decoder::Decoder() : state_(std::make_unique<State>()) {}
Decoder::~Decoder() = default;

std::unique_ptr<Decoder> Decoder::forFile(const std::string& path) {
    std::unique_ptr<Decoder> d(new Decoder());
    d->state_->path = path;
    return d;
}

std::unique_ptr<Decoder> Decoder::forMemory(std::span<const uint8_t> data) {
    std::unique_ptr<Decoder> d(new Decoder());
    d->state_->memory = data;
    d->state_->inMemory = true;
    return d;
}

int32_t Decoder::operate(int32_t operation, void* buffer, uint32_t length, uint32_t* delivered) {
    State& s = *state_;
    if (delivered) *delivered = 0;
    // The module's decoder is made by the first operation, whatever it is, so creating a Decoder
    // costs no load. If this fails impl stays null, and the next call tries again.
    if (!s.impl) {
        // Opened by the input thread on its first look at the track.
        s.table = table();
        if (!s.table) return kNotSupported;
        // A null path selects memory; an empty path still counts as a file. The span is passed on
        // without copying its bytes, so the buffer must outlive the decoder.
        const int32_t r = s.table->decoderNew(s.inMemory ? nullptr : &s.path, s.memory, &s.impl);
        if (r != 0) return r;
    }
    return s.table->decoderOperate(s.impl, operation, buffer, length, delivered);
}

int32_t decodeCallBack(void* context, int32_t operation, void* buffer, uint32_t length, uint32_t* delivered) {
    if (!context) return kParameter;
    return static_cast<Decoder*>(context)->operate(operation, buffer, length, delivered);
}

static_assert(std::is_same_v<decltype(&decodeCallBack), KoInputCallBack>,
              "the decoder is handed to KoInputListAddCallBack as it is");

// ---- Output codecs and formats -----------------------------------------------

std::vector<ListEntry> outputCodecs() {
    std::vector<ListEntry> out{{"Wave uncompressed PCM (.wav)", kWavSelector}};
    std::vector<ListEntry> wma;
    // Without the module the list is just the WAV entry. Callers must pass on an entry's number,
    // not its position: the first WMA encoder sits at position 1 but has number 0.
    if (const glue::Table* t = table(); t && t->encoders(wma) == 0) out.insert(out.end(), wma.begin(), wma.end());
    return out;
}

int32_t outputFormats(uint32_t codec, std::vector<ListEntry>& out) {
    out.clear();
    if (codec == kWavSelector) {
        out.push_back({"44.1 kHz, 16 bit, stereo", kWavSelector});
        return 0;
    }
    const glue::Table* t = table();
    return t ? t->formats(codec, out) : kNotSupported;
}

// ---- Writer -------------------------------------------------------------------

struct Writer::State {
    // wav decides which half is in use: wavWriter and done, or table and wma.
    bool wav = false;
    bool done = false;
    KoWAVWriter wavWriter = 0;
    const glue::Table* table = nullptr;
    void* wma = nullptr;
    ~State() {
        if (wma) table->writerFree(wma);
    }
};

Writer::Writer() : state_(std::make_unique<State>()) {}
// An abandoned WAV writer is not closed: closing would publish the partial
// file. KoTerminate ends it and removes its temporary file.
Writer::~Writer() = default;

int32_t Writer::open(std::unique_ptr<Writer>& out, const std::string& path, uint32_t codec, uint32_t format,
                     const std::string& album, const std::string& title, const std::string& artist) {
    // out stays null on each failure below, since w is moved into it only after the chosen side
    // has opened.
    out.reset();
    if (path.empty() || album.size() > kMaxWriterText || title.size() > kMaxWriterText ||
        artist.size() > kMaxWriterText)
        return kParameter;
    std::unique_ptr<Writer> w(new Writer());
    State& s = *w->state_;
    if (codec == kWavSelector) {
        s.wav = true;
        // Empty texts go in as null, meaning no tag. The album is only length-checked on this
        // path, and format is not used.
        const int32_t r = KoWAVWriteOpen(&s.wavWriter, path.c_str(), title.empty() ? nullptr : title.c_str(),
                                         artist.empty() ? nullptr : artist.c_str());
        if (r != 0) return r;
        out = std::move(w);
        return 0;
    }
    s.table = table();
    if (!s.table) return kNotSupported;
    if (const int32_t r = s.table->writerOpen(&s.wma, path, codec, format, album, title, artist); r != 0) return r;
    out = std::move(w);
    return 0;
}

int32_t Writer::write(std::span<const uint8_t> data) {
    State& s = *state_;
    // table needs no check here: open hands out a WMA writer only once table and wma are set.
    if (!s.wav) return s.table->writerWrite(s.wma, data);
    if (s.done) return kParameter;
    while (!data.empty()) {
        // KoWAVWrite takes a signed 32-bit length, so large spans go in pieces of at most
        // 1073741824 bytes; 2.5 GiB takes three calls. That size is a multiple of 4, so a split
        // does not fall inside a 16-bit stereo frame. On an error the earlier pieces have already
        // been handed over.
        const size_t n = std::min<size_t>(data.size(), 1u << 30);
        const int32_t r = KoWAVWrite(s.wavWriter, data.data(), int32_t(n));
        if (r != 0) return r;
        data = data.subspan(n);
    }
    return 0;
}

int32_t Writer::close() {
    State& s = *state_;
    if (!s.wav) return s.table->writerClose(s.wma);
    if (s.done) return kParameter;
    // Set before the close, so even a failed close cannot be repeated and later writes return 22.
    s.done = true;
    return KoWAVWriteClose(s.wavWriter);
}

}  // namespace ko::audio
