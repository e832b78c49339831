// The producer side of a file-system input. The input thread of such an input
// does not read chunks itself: it runs the generator, which computes every
// sector of the image in order and passes runs of them to the ring through the
// sink's hand-over. The file-system module provides generators; the data flow
// only knows this interface, so neither module reaches into the other.
#pragma once
#include <cstdint>
#include <memory>

namespace ko::flow {

class HandOverSink {
public:
    virtual ~HandOverSink() = default;
    // Copies `count` sectors of the generator's sector size into the ring as the
    // stream indexes first..first+count-1 (for an image grown in place these are
    // the generator's own sector addresses). Returns 0, 28 when no consumer is
    // left (the generator then ends its run normally), or another result code.
    // count never exceeds slotSectors().
    virtual int32_t handOver(uint32_t first, uint32_t count, const uint8_t* sectors) = 0;
    // Sectors a slot holds: the largest run handOver takes at once.
    virtual uint32_t slotSectors() const = 0;
};

class Generator {
public:
    virtual ~Generator() = default;
    // Sectors of the image (the track's length).
    virtual uint32_t totalSectors() const = 0;
    // Bytes of each sector handed over: 2048 (Mode 1) or 2336 (Mode 2 XA).
    virtual uint32_t sectorSize() const = 0;
    // The address the image starts at when it grows an existing file system in
    // place (session mode 2), else 0; the stream then jumps from 271 to it.
    virtual uint32_t inPlaceStart() const = 0;
    // Produces the whole image through sink.handOver. 0 when every sector was
    // handed over or the sink answered 28; otherwise the failure, with the
    // path of a failing source file in failingPath (empty when none).
    virtual int32_t run(HandOverSink& sink, char* failingPath, uint32_t failingPathSize) = 0;
};

// The file-system module registers this when it hands out its first volume:
// for a volume handle holding a computed tree it makes a generator (0), else
// it returns 22. Until one is registered every handle gives 22.
using GeneratorProvider = int32_t (*)(int32_t fsHandle, uint32_t sessionFlags, std::unique_ptr<Generator>* out);
void setGeneratorProvider(GeneratorProvider provider);
GeneratorProvider generatorProvider();

}  // namespace ko::flow
