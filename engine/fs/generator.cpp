// The image generator: the layout walked front to back, each structure
// written in turn into the staging buffer and handed to the ring.
#include <algorithm>
#include <cstring>

#include "frame/codes.h"
#include "fs/dvd_video.h"
#include "fs/provider.h"
#include "fs/udf.h"
#include "fs/volume.h"
#include "fs/writers.h"

namespace ko::fs {
namespace {

using ko::flow::kInPlaceHeaderSectors;

class FsGenerator final : public ko::flow::Generator {
public:
    FsGenerator(int32_t handle, std::shared_ptr<Volume> v) : handle_(handle), v_(std::move(v)) {}
    ~FsGenerator() override { releaseVolume(handle_); }

    uint32_t totalSectors() const override { return produced(*v_); }
    uint32_t sectorSize() const override { return v_->payloadSize; }
    uint32_t inPlaceStart() const override { return inPlace(*v_) ? v_->layout.startLba : 0; }

    int32_t run(ko::flow::HandOverSink& sink, char* failingPath, uint32_t failingPathSize) override {
        // Cleared first because only writeFileData is handed this buffer: a failure in an earlier
        // step leaves an empty string.
        if (failingPath && failingPathSize) failingPath[0] = '\0';
        int32_t r = generate(sink, failingPath, failingPathSize);
        // No consumer left: the run ends normally.
        return r == kAborted ? kOk : r;
    }

    int32_t layerBreak(uint32_t capacity, uint32_t minimum, bool mayShift, uint32_t* layer0) override {
        *layer0 = 0;
        Volume& v = *v_;
        uint32_t b = 0;
        int32_t r = volumeLayerBreak(v, capacity, minimum, &b);
        if (r != kOk) return r;
        if (b % 16 != 0) {
            if (!mayShift) return kFileNotFound;
            // Shifting every placed file moves the cells with them; the cell
            // holding the middle may change on the way, so a few shifts are
            // tried, each aligning the break the last one found. Without an
            // aligned break the layout goes back to what the caller computed.
            const uint32_t original = v.padSectors;
            uint32_t pad = original;
            for (int k = 0; k < 16 && r == kOk && b % 16 != 0; ++k) {
                pad = (pad + 16 - b % 16) % 16;
                r = layOut(v, v.layout.startLba, v.flags, pad, nullptr);
                if (r == kOk) r = volumeLayerBreak(v, capacity, minimum, &b);
            }
            if (r != kOk || b % 16 != 0) {
                layOut(v, v.layout.startLba, v.flags, original, nullptr);
                return kFileNotFound;
            }
        }
        *layer0 = std::max(b, minimum);
        return kOk;
    }

private:
    static bool inPlace(const Volume& v) { return v.sessionMode == 2; }
    // Sectors one run publishes. In place the layout's total is the end
    // address of the new area, which follows the old file system.
    static uint32_t produced(const Volume& v) {
        const Layout& l = v.layout;
        return inPlace(v) ? kInPlaceHeaderSectors + (l.totalSectors - l.startLba) : l.totalSectors;
    }

    int32_t generate(ko::flow::HandOverSink& sink, char* failingPath, uint32_t failingPathSize) {
        const Volume& v = *v_;
        SectorStream s(sink, (v.flags & kFsMode2) != 0, produced(v));
        if (int32_t r = s.begin(); r != kOk) return r;
        int32_t r = kOk;
        if (inPlace(v)) {
            // The new area first, the descriptors that point into it last: a
            // run that ends early (a write error, a stop) leaves the old
            // descriptors on the disc, still pointing at the old, untouched
            // structures, so the disc reads as it did before.
            r = writeArea(s, v, failingPath, failingPathSize);
            if (r == kOk) r = s.jumpTo(0);
            if (r == kOk) r = writeHeader(s, v);
        } else {
            r = writeHeader(s, v);
            if (r == kOk) r = writeArea(s, v, failingPath, failingPathSize);
        }
        const int32_t e = s.end();
        return r != kOk ? r : e;
    }

    // Addresses 0..271 in place, else the image's first 32 (or 272) sectors.
    static int32_t writeHeader(SectorStream& s, const Volume& v) {
        int32_t r = writeVolumeDescriptors(s, v);
        if (r == kOk && (v.flags & kFsUdfMask)) r = writeUdfVolumeStructures(s, v);
        if (r == kOk && inPlace(v)) r = s.padTo(kInPlaceHeaderSectors);
        return r;
    }

    // Path tables, directories and file data up to the image's end, at
    // addresses relative to the image's start (in place: to the new area's).
    static int32_t writeArea(SectorStream& s, const Volume& v, char* failingPath, uint32_t failingPathSize) {
        const Layout& l = v.layout;
        const bool udf = (v.flags & kFsUdfMask) != 0;
        const uint64_t base = l.startLba;
        int32_t r = kOk;
        if (v.flags & kFsIsoMask) {
            r = s.padTo(l.isoPathTableL - base);
            if (r == kOk) r = writePathTables(s, v, Hierarchy::Iso);
            if (r == kOk) r = writeDirectories(s, v, Hierarchy::Iso);
        }
        if (r == kOk && (v.flags & kFsJolietMask)) {
            r = s.padTo(l.jolietPathTableL - base);
            if (r == kOk) r = writePathTables(s, v, Hierarchy::Joliet);
            if (r == kOk) r = writeDirectories(s, v, Hierarchy::Joliet);
        }
        if (r == kOk && udf) {
            r = s.padTo(l.udfAreaStart - base);
            if (r == kOk) r = writeUdfFiles(s, v);
        }
        if (r == kOk) r = writeFileData(s, v, failingPath, failingPathSize);
        // The closing anchor is the image's last sector: in place the end
        // of the new area.
        const uint64_t end = inPlace(v) ? l.totalSectors - base : l.totalSectors;
        if (r == kOk && udf) {
            r = s.padTo(end - 1);
            if (r == kOk) r = writeUdfClosingAnchor(s, v);
        }
        if (r == kOk) r = s.padTo(end);
        return r;
    }

    int32_t handle_;
    std::shared_ptr<Volume> v_;
};

int32_t provide(int32_t fsHandle, uint32_t sessionFlags, std::unique_ptr<ko::flow::Generator>* out) {
    (void)sessionFlags;
    return makeGenerator(fsHandle, out);
}

}  // namespace

int32_t makeGenerator(int32_t fsHandle, std::unique_ptr<ko::flow::Generator>* out) {
    if (!out) return kParameterError;
    auto v = volumeFromHandle(fsHandle);
    if (!v) return kParameterError;
    // The last step that can fail by returning a code, so the early returns hold nothing to
    // release.
    if (int32_t r = acquireVolume(fsHandle); r != kOk) return r;
    *out = std::make_unique<FsGenerator>(fsHandle, std::move(v));
    return kOk;
}

void registerGeneratorProvider() { ko::flow::setGeneratorProvider(provide); }

}  // namespace ko::fs
