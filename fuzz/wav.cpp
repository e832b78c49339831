// KoAudioInfo on arbitrary bytes, held in a memory file and opened by path.
// What it reports must stay inside the file, and the first sectors of what it
// calls recordable audio must convert.
#include "formats/wav.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kokit.h"

namespace {

// One memory file serves every input; g_path names the same descriptor for KoAudioInfo, which
// takes a path.
int g_fd = -1;
char g_path[64];
bool g_started = false;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_wav: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_fd = ::memfd_create("fuzz_wav", MFD_CLOEXEC);
    check(g_fd >= 0, "memfd_create");
    std::snprintf(g_path, sizeof g_path, "/proc/self/fd/%d", g_fd);
    // A failed start only skips KoAudioInfo; describeWav is tried either way.
    g_started = KoInit(KO_TRANSPORT_SPTI, nullptr) == 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Emptied first, or the tail of a longer earlier input would remain behind a shorter one.
    check(::ftruncate(g_fd, 0) == 0, "ftruncate");
    if (size > 0) check(::pwrite(g_fd, data, size, 0) == ssize_t(size), "pwrite");

    char title[KO_AUDIO_TEXT_SIZE], artist[KO_AUDIO_TEXT_SIZE];
    if (g_started) {
        int32_t kind, code, bits, rate, channels, bitRate, sectors, ms;
        uint32_t offset;
        const int32_t r = KoAudioInfo(g_path, &kind, &code, &bits, &rate, &channels, &bitRate,
                                      &sectors, &ms, title, artist, &offset);
        check(r == 0, "KoAudioInfo failed on a readable file");
    }

    ko::formats::WavDescription d;
    check(ko::formats::describeWav(g_fd, d, title, artist) == 0, "describeWav failed");
    // memchr stops at the end of each array, where strlen would run on past a missing terminator.
    check(std::memchr(title, 0, sizeof title) && std::memchr(artist, 0, sizeof artist),
          "text not terminated");
    if (d.kind != ko::formats::kKindWave) return 0;
    check(d.dataOffset + d.dataBytes <= size, "data beyond the file");
    if (d.code == ko::formats::kNoSampleFormat) return 0;
    // Together with the check on dataOffset, this keeps the copy below inside the input: the
    // sectors it takes are at most those of the whole track.
    check(ko::formats::sourceBytes(d.code, 0, uint32_t(d.sectors)) <= d.dataBytes,
          "track longer than its data");

    // Convert the first sectors as the input thread would.
    static std::array<uint8_t, 8 * 2560> buf;
    const uint32_t n = std::min<uint32_t>(uint32_t(d.sectors), 8);
    const uint64_t src = ko::formats::sourceBytes(d.code, 0, n);
    // buf is both source and target of the conversion, so it must have room for the larger form: 8
    // * 2560 = 20480 bytes for at most eight sectors. This has to be settled before the copy
    // writes to it.
    check(ko::formats::conversionBufferBytes(d.code, 0, n) <= buf.size(), "buffer too small");
    std::memcpy(buf.data(), data + d.dataOffset, src);
    check(ko::formats::convertToCdAudio(d.code, buf, 0, n, src) == 0, "conversion refused");
    return 0;
}
