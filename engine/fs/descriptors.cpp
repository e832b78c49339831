// The volume descriptors: sectors 16 to 31 of every image, with UDF the
// extended area after the terminator.
#include <cstring>

#include "frame/codes.h"
#include "frame/engine.h"
#include "frame/system.h"
#include "fs/records.h"
#include "fs/writers.h"

namespace ko::fs {
namespace {

// Writes the descriptor area of a disc image: a primary descriptor, a Joliet one if wanted, and
// the terminator, then pads to sector 32. One routine fills both descriptors in the stream's
// current sector, and the writer completes that sector before asking for the next. Extents, path
// table positions and sizes come from the Volume, so the layout must be final before this runs.
void putPadded(uint8_t* p, std::size_t field, const std::string& text) {
    std::memset(p, ' ', field);
    std::memcpy(p, text.data(), std::min(field, text.size()));
}

// UTF-16 big-endian in a field of `field` bytes, the rest zero.
void putUcs2(uint8_t* p, std::size_t field, const std::string& text) {
    // The conversion writes only the characters themselves, so the rest of the field has to be
    // cleared first.
    std::memset(p, 0, field);
    ko::frame::ansiToUtf16BE(text, std::span<uint8_t>(p, field));
}
void putUcs2Spaces(uint8_t* p, std::size_t chars) {
    for (std::size_t k = 0; k < chars; ++k) putBe16(p + 2 * k, 0x0020);
}

// An empty string counts as blank too.
bool blank(const std::string& s) { return s.find_first_not_of(' ') == std::string::npos; }

// The fields both descriptors share; `joliet` picks the supplementary forms.
void putDescriptor(uint8_t* d, const Volume& v, bool joliet) {
    const Layout& l = v.layout;
    d[0] = joliet ? 2 : 1;
    std::memcpy(d + 1, "CD001", 5);
    d[6] = 1;
    putBoth32(d + 80, l.totalSectors);
    putBoth16(d + 120, 1);
    putBoth16(d + 124, 1);
    putBoth16(d + 128, 2048);
    // Each hierarchy has its own path tables, stored in a little-endian (L) and a big-endian (M)
    // copy, and each position is written in its table's byte order.
    putBoth32(d + 132, joliet ? l.jolietPathTableBytes : l.isoPathTableBytes);
    putLe32(d + 140, joliet ? l.jolietPathTableL : l.isoPathTableL);
    putBe32(d + 148, joliet ? l.jolietPathTableM : l.isoPathTableM);
    const Node& root = *v.root;
    static const char kSelf[1] = {0};
    // The root's own record, named by a single zero byte. The extra part stays empty because the
    // field from 156 to 190 has room for just 34 bytes.
    Record r{joliet ? root.jolietExtent : root.isoExtent,
             (joliet ? root.jolietDirSectors : root.isoDirSectors) * 2048, v.creationTime, kRecordDir,
             std::string_view(kSelf, 1), {}};
    putRecord(d + 156, r);
    // Four 17-byte dates at 813, 830, 847 and 864 all receive the creation time.
    for (int k = 0; k < 4; ++k) putDate17(d + 813 + 17 * k, v.creationTime);
    d[881] = 1;
    if (v.flags & kFsMode2) std::memcpy(d + 1024, "CD-XA001", 8);
    if (!joliet) {
        putPadded(d + 8, 32, "");
        putPadded(d + 40, 32, v.volumeIdOem);
        putPadded(d + 190, 128, "");
        putPadded(d + 318, 128, v.stringsOem[0]);
        putPadded(d + 446, 128, v.stringsOem[1]);
        const std::string app =
            blank(v.stringsOem[2]) ? std::string("KoKit ") + ko::frame::kBuildText : v.stringsOem[2];
        putPadded(d + 574, 128, app);
        for (int k = 0; k < 3; ++k) putPadded(d + 702 + 37 * k, 37, "");
        return;
    }
    putUcs2Spaces(d + 8, 16);
    putUcs2(d + 40, 32, v.volumeId);
    // The escape sequence "%/@", by which readers recognize the descriptor as Joliet.
    d[88] = 0x25;
    d[89] = 0x2F;
    d[90] = 0x40;
    putUcs2Spaces(d + 190, 64);
    for (int k = 0; k < 3; ++k) putUcs2(d + 318 + 128 * k, 128, v.strings[k]);
    // Eighteen characters fill 36 of each field's 37 bytes.
    for (int k = 0; k < 3; ++k) putUcs2Spaces(d + 702 + 37 * k, 18);
}

}  // namespace

int32_t writeVolumeDescriptors(SectorStream& s, const Volume& v) {
    if (int32_t r = s.padTo(16); r != kOk) return r;
    // Without an ISO level sector 16 stays a zero sector, except with UDF:
    // readers take the recognition sequence to end at the first zero sector,
    // so there the descriptors that follow move up to 16.
    const bool udf = (v.flags & kFsUdfMask) != 0;
    if (v.flags & kFsIsoMask) putDescriptor(s.sector(), v, false);
    if ((v.flags & kFsIsoMask) || !udf)
        if (int32_t r = s.complete(kSubRecord); r != kOk) return r;
    if (v.flags & kFsJolietMask) {
        putDescriptor(s.sector(), v, true);
        if (int32_t r = s.complete(kSubRecord); r != kOk) return r;
    }
    uint8_t* t = s.sector();
    t[0] = 255;
    std::memcpy(t + 1, "CD001", 5);
    t[6] = 1;
    if (int32_t r = s.complete(kSubRecord); r != kOk) return r;
    // With UDF the extended area follows the terminator, so that readers
    // scanning the recognition sequence find NSR02.
    if (udf) {
        for (const char* id : {"BEA01", "NSR02", "TEA01"}) {
            uint8_t* e = s.sector();
            e[0] = 0;
            std::memcpy(e + 1, id, 5);
            e[6] = 1;
            if (int32_t r = s.complete(kSubRecord); r != kOk) return r;
        }
    }
    return s.padTo(32);
}

}  // namespace ko::fs
