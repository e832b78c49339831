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

class FsGenerator final : public ko::flow::Generator {
public:
    FsGenerator(int32_t handle, std::shared_ptr<Volume> v) : handle_(handle), v_(std::move(v)) {}
    ~FsGenerator() override { releaseVolume(handle_); }

    uint32_t totalSectors() const override { return v_->layout.totalSectors; }
    uint32_t sectorSize() const override { return v_->payloadSize; }
    uint32_t inPlaceStart() const override { return 0; }

    int32_t run(ko::flow::HandOverSink& sink, char* failingPath, uint32_t failingPathSize) override {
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
    int32_t generate(ko::flow::HandOverSink& sink, char* failingPath, uint32_t failingPathSize) {
        const Volume& v = *v_;
        const Layout& l = v.layout;
        SectorStream s(sink, (v.flags & kFsMode2) != 0, l.totalSectors);
        if (int32_t r = s.begin(); r != kOk) return r;
        const bool udf = (v.flags & kFsUdfMask) != 0;
        int32_t r = writeVolumeDescriptors(s, v);
        if (r == kOk && udf) r = writeUdfVolumeStructures(s, v);
        const uint64_t base = l.startLba;
        if (r == kOk && (v.flags & kFsIsoMask)) {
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
        if (r == kOk && udf) {
            r = s.padTo(l.totalSectors - 1);
            if (r == kOk) r = writeUdfClosingAnchor(s, v);
        }
        if (r == kOk) r = s.padTo(l.totalSectors);
        const int32_t e = s.end();
        return r != kOk ? r : e;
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
    if (int32_t r = acquireVolume(fsHandle); r != kOk) return r;
    *out = std::make_unique<FsGenerator>(fsHandle, std::move(v));
    return kOk;
}

void registerGeneratorProvider() { ko::flow::setGeneratorProvider(provide); }

}  // namespace ko::fs
