// Arbitrary descriptors and part files through the DiscImage reader.
//
// The first 8 bytes size the parts a and b of tracks 1 to 4 (0xFF: no file;
// otherwise v / 2 sectors of the track's blocking, and 37 bytes more when v
// is odd, so sizes both fit and miss); the rest is the descriptor text, given a CheckKey that matches
// so the contents are reached. A descriptor the reader accepts must also
// write back to a text that reads to the same text again.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <string_view>

#include "formats/discimage.h"
#include "frame/profile.h"
#include "kokit.h"

namespace {

// A folder of its own, removed at exit; a plain array outlives every exit handler.
char gFolder[64] = "/tmp/fuzz-discimage-XXXXXX";

void removeFolder() {
    const std::string di = std::string(gFolder) + "/f.di";
    ko::formats::deleteDiscImage(di.c_str());
    ::rmdir(gFolder);
}

const char* folder() {
    static const bool made = [] {
        if (!mkdtemp(gFolder)) return false;
        std::atexit(removeFolder);
        return true;
    }();
    return made ? gFolder : "/tmp";
}

bool writeFile(const std::string& path, std::string_view bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ko::formats;
    static const bool started = KoInit(KO_TRANSPORT_ASPI, nullptr) == 0;
    if (!started) return 0;
    if (size < 8) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 8, size - 8);

    DiscImageDescription d;
    int32_t r = parseDiscImage(text, d);
    if (r != 0 && r != 30 && r != 91) __builtin_trap();
    if (r == 0) {
        if (d.tracks.empty() || d.tracks.size() > 99 || d.sessions.empty()) __builtin_trap();
        for (const DiscImageTrack& t : d.tracks)
            if (discImageBlockingBytes(int32_t(t.blocking)) == 0 || t.length < 0) __builtin_trap();
        const std::string once = discImageDescriptorText(d);
        DiscImageDescription again;
        if (parseDiscImage(once, again) != 0 || discImageDescriptorText(again) != once) __builtin_trap();
    }

    const std::string di = std::string(folder()) + "/f.di";
    deleteDiscImage(di.c_str());
    std::string signedText(text);
    if (!signedText.empty() && signedText.back() != '\n') signedText += "\r\n";
    const uint16_t signedCrc = ko::frame::crc16Xmodem(signedText.data(), signedText.size());
    signedText += "CheckKey = " + std::to_string(ko::frame::scrambleCheck(signedCrc)) + "\r\n";
    if (!writeFile(di, signedText)) return 0;
    for (int i = 0; i < 8; ++i) {
        if (data[i] == 0xFF) continue;
        const std::size_t track = std::size_t(i / 2);
        const off_t blocking = r == 0 && track < d.tracks.size() ? off_t(d.tracks[track].blocking) : 2048;
        const std::string part = discImagePartPath(di.c_str(), int(track + 1), char('a' + i % 2));
        const off_t bytes = off_t(data[i] / 2) * blocking + (data[i] & 1 ? 37 : 0);
        if (!writeFile(part, {}) || ::truncate(part.c_str(), bytes) != 0) return 0;
    }
    DiscImageCheck check;
    r = checkDiscImage(di.c_str(), &check, &d);
    if (r != 0 && r != 26 && r != 30 && r != 91) __builtin_trap();
    if (r == 0 && (check.files < 1 || check.sizeKB < 0)) __builtin_trap();
    return 0;
}
