// Sectors assembled in place in a ring slot the sink lends, published a slot
// at a time: the image's bytes are written once, where the consumers read them.
#pragma once
#include <array>
#include <cstdint>

#include "flow/generator.h"

namespace ko::fs {

// Mode 2 XA submodes.
constexpr uint8_t kSubData = 0x08;
constexpr uint8_t kSubRecord = 0x09;  // data, end of record: descriptors, tables, directories
constexpr uint8_t kSubFileEnd = 0x89; // data, end of record, end of file

class SectorStream {
public:
    // mode2: each sector is 2336 bytes, an 8-byte subheader ahead of its data.
    // totalSectors: how many sectors the run publishes, at stream positions
    // 0..totalSectors-1.
    SectorStream(ko::flow::HandOverSink& sink, bool mode2, uint32_t totalSectors);

    // Claims the first slot: 0, or the sink's answer (28: no consumer left).
    int32_t begin();
    // The current sector's 2048 data bytes, zeroed on first use.
    uint8_t* sector();
    // Byte position inside the current sector for structures written as records.
    uint32_t pos() const { return pos_; }
    void advance(uint32_t n) { pos_ += n; }
    // Finishes the current sector. A hand-over answered with 28 ends the run
    // normally: every later call then does nothing and returns 28 too.
    int32_t complete(uint8_t submode);
    // Completes the current sector if anything was written into it.
    int32_t finish(uint8_t submode) { return pos_ > 0 ? complete(submode) : 0; }
    // A byte stream that runs on across sector ends.
    int32_t write(const uint8_t* bytes, uint32_t n, uint8_t submode);
    // Zero sectors until the address is reached.
    int32_t padTo(uint64_t address, uint8_t fill = 0);
    int32_t end();

    // The address the writers place structures by (relative to the image's
    // start). It runs with the stream position, except across a jump.
    uint64_t address() const { return address_; }
    uint64_t position() const { return position_; }
    // Hands over what the slot holds, so that no published run spans the
    // jump, and goes on at another address; the position runs on unchanged.
    int32_t jumpTo(uint64_t address);

    // File data goes straight into the slot: `room` sectors follow the
    // current one before a hand-over; dataAt(k) is the data of the k-th.
    // Without a slot (stopped, or past the image's end) one scratch sector
    // takes what callers still write.
    uint32_t room() const { return slot_ == scratch_.data() ? 1 : slotSectors_ - buffered_; }
    uint8_t* dataAt(uint32_t k);
    bool mode2() const { return mode2_; }
    uint32_t stride() const { return mode2_ ? 2336u : 2048u; }
    // Marks n sectors from the current one as completed (their data written).
    int32_t completeRun(uint32_t n, uint8_t submode, uint8_t lastSubmode);

private:
    int32_t handOver();
    int32_t claim();
    void stop(int32_t result);

    ko::flow::HandOverSink& sink_;
    bool mode2_;
    uint32_t slotSectors_;
    uint64_t total_;
    uint8_t* slot_ = nullptr;
    std::array<uint8_t, 2336> scratch_{};
    uint32_t buffered_ = 0;
    uint32_t pos_ = 0;
    bool clean_ = false;
    uint64_t address_ = 0;
    uint64_t position_ = 0;
    int32_t stopped_ = 0;
};

}  // namespace ko::fs
