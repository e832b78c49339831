// The producer side of a file-system input. The input thread of such an input
// does not read chunks itself: it runs the generator, which computes every
// sector of the image in order, straight into the ring's slots the sink lends
// it. The file-system module provides generators; the data flow
// only knows this interface, so neither module reaches into the other.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>

namespace ko::flow {

class HandOverSink {
public:
    virtual ~HandOverSink() = default;
    // The storage of the next slot, slotSectors() sectors of sectorBytes()
    // each, for the generator to assemble sectors in place: the ring's own
    // memory, so a sector is never copied between the generator and the ring.
    // Waits until every consumer has left the slot. nullptr with *result 28
    // when no consumer is left (the generator then ends its run normally), or
    // with another result code. The claim holds until publishSlot.
    virtual uint8_t* claimSlot(int32_t* result) = 0;
    // Gives the claimed slot's first `count` sectors to the consumers as the
    // stream positions first..first+count-1, always counted from 0 without a
    // gap (for an image grown in place inPlaceAddress maps them to the disc).
    // 0, 28 when no consumer is left, or another result code. count never
    // exceeds slotSectors().
    virtual int32_t publishSlot(uint32_t first, uint32_t count) = 0;
    // Sectors a slot holds: the largest run published at once.
    virtual uint32_t slotSectors() const = 0;
    // Bytes of each sector in a slot (the generator's sector size).
    virtual uint32_t sectorBytes() const = 0;

    // For a generator that builds its sectors elsewhere: claim, copy, publish.
    int32_t handOver(uint32_t first, uint32_t count, const uint8_t* sectors) {
        if (count == 0) return 0;
        if (count > slotSectors() || !sectors) return 22;
        int32_t r = 0;
        uint8_t* slot = claimSlot(&r);
        if (!slot) return r;
        std::memcpy(slot, sectors, std::size_t(count) * sectorBytes());
        return publishSlot(first, count);
    }
};

// The sectors an image grown in place rewrites at the disc's start.
constexpr uint32_t kInPlaceHeaderSectors = 272;

// Where stream position `position` of an image grown in place goes on the
// disc. Such a stream of `produced` sectors is the new area first (from
// `start` on) and the 272 header sectors (addresses 0..271) last, so that a
// run ended early leaves the old descriptors, and with them the old disc.
inline uint32_t inPlaceAddress(uint32_t position, uint32_t produced, uint32_t start) {
    const uint32_t area = produced > kInPlaceHeaderSectors ? produced - kInPlaceHeaderSectors : 0;
    return position < area ? start + position : position - area;
}

class Generator {
public:
    virtual ~Generator() = default;
    // Sectors one run publishes (the track's length); for an image grown in
    // place the new area and the header, not the end address.
    virtual uint32_t totalSectors() const = 0;
    // Bytes of each sector handed over: 2048 (Mode 1) or 2336 (Mode 2 XA).
    virtual uint32_t sectorSize() const = 0;
    // The address the new area starts at when the image grows an existing
    // file system in place (session mode 2), else 0; see inPlaceAddress.
    virtual uint32_t inPlaceStart() const = 0;
    // Produces the whole image through the sink's slots. 0 when every sector
    // was published or the sink answered 28; otherwise the failure, with the
    // path of a failing source file in failingPath (empty when none).
    virtual int32_t run(HandOverSink& sink, char* failingPath, uint32_t failingPathSize) = 0;
    // The layer-0 size of a two-layer disc of `capacity` sectors whose drive
    // takes no layer 0 below `minimum`, chosen by the image itself (a cell
    // boundary of its video): 0 with *layer0, a multiple of 16 and at least
    // `minimum`; 202 when the image has no break of its own. With mayShift,
    // which the caller gives only before the run starts and while no other
    // consumer relies on the layout, the generator may lay the image out anew
    // to bring the break onto a 16-sector boundary: totalSectors may change.
    virtual int32_t layerBreak(uint32_t capacity, uint32_t minimum, bool mayShift, uint32_t* layer0) {
        (void)capacity;
        (void)minimum;
        (void)mayShift;
        *layer0 = 0;
        return 202;
    }
};

// The file-system module registers this when it hands out its first volume:
// for a volume handle holding a computed tree it makes a generator (0), else
// it returns 22. Until one is registered every handle gives 22.
using GeneratorProvider = int32_t (*)(int32_t fsHandle, uint32_t sessionFlags, std::unique_ptr<Generator>* out);
void setGeneratorProvider(GeneratorProvider provider);
GeneratorProvider generatorProvider();

}  // namespace ko::flow
