// DiscImage descriptor model: reader, validator and writer.
#include "formats/discimage.h"

#include <cstdio>
#include <cstring>

#include "frame/codes.h"

namespace ko::formats {

std::string discImagePartPath(const char* descriptor, int track, char letter) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%02d%c", track, letter);
    return std::string(descriptor ? descriptor : "") + suffix;
}

uint32_t discImageBlockingBytes(int32_t value) {
    switch (value) {
        case 2048: case 2336: case 2352: case 2368: case 2448: return uint32_t(value);
    }
    return 0;
}

uint32_t discImageDefaultType(uint32_t session1Flags) {
    if (session1Flags & 0x7u) return KO_DISC_CDROM;
    if (session1Flags & 0x30u) return KO_DISC_DVDROM;
    return KO_DISC_CDROM;
}

std::string discImageTypeText(uint32_t, int32_t, int32_t) { return {}; }
int32_t parseDiscImage(std::string_view, DiscImageDescription&) { return kInternalError; }
int32_t listDiscImageParts(const char*, int, std::vector<DiscImagePart>&) { return kInternalError; }
int32_t checkDiscImage(const char*, DiscImageCheck*, DiscImageDescription*) { return kInternalError; }
int32_t readDiscImage(const char*, DiscImageDescription&) { return kInternalError; }
std::string discImageDescriptorText(const DiscImageDescription&) { return {}; }
int32_t beginDiscImage(const char*) { return kInternalError; }
int32_t writeDiscImageDescriptor(const char*, const DiscImageDescription&) { return kInternalError; }
int32_t signDiscImage(const char*) { return kInternalError; }
int32_t writeDiscImage(const char*, const DiscImageDescription&) { return kInternalError; }
void deleteDiscImage(const char*) {}

void copyCut(char* out, std::size_t size, std::string_view text) {
    if (!out || size == 0) return;
    std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

}  // namespace ko::formats

extern "C" int32_t KoDICheck(const char*, int32_t*, int32_t*, char*) { return ko::kInternalError; }
extern "C" int32_t KoGetDITrackInfo(const char*, int32_t, int32_t*, int32_t*, int32_t*, int32_t*, char*, char*,
                                    uint32_t*) {
    return ko::kInternalError;
}
extern "C" int32_t KoDIDelete(const char*) { return 0; }
