// Sector assembly in the ring's slots between the image writers and the consumers.
#include "fs/stream.h"

#include <algorithm>
#include <cstring>

#include "frame/codes.h"

namespace ko::fs {

SectorStream::SectorStream(ko::flow::HandOverSink& sink, bool mode2, uint32_t totalSectors)
    : sink_(sink), mode2_(mode2), total_(totalSectors) {
    // A slot larger than the image is only partly used.
    slotSectors_ = std::max<uint32_t>(1, std::min<uint32_t>(sink.slotSectors(), std::max<uint32_t>(totalSectors, 1)));
}

void SectorStream::stop(int32_t result) {
    stopped_ = result;
    slot_ = scratch_.data();
    buffered_ = 0;
}

int32_t SectorStream::claim() {
    int32_t r = kAborted;
    slot_ = sink_.claimSlot(&r);
    if (!slot_) {
        stop(r != kOk ? r : kAborted);
        return stopped_;
    }
    // A lent slot holds whatever it carried before.
    clean_ = false;
    return kOk;
}

int32_t SectorStream::begin() {
    buffered_ = 0;
    pos_ = 0;
    address_ = 0;
    position_ = 0;
    stopped_ = 0;
    return claim();
}

uint8_t* SectorStream::dataAt(uint32_t k) {
    return slot_ + std::size_t(buffered_ + k) * stride() + (mode2_ ? 8 : 0);
}

uint8_t* SectorStream::sector() {
    uint8_t* d = dataAt(0);
    if (!clean_) {
        std::memset(d - (mode2_ ? 8 : 0), 0, stride());
        clean_ = true;
    }
    return d;
}

int32_t SectorStream::handOver() {
    if (buffered_ == 0) return kOk;
    const int32_t r = sink_.publishSlot(uint32_t(position_ - buffered_), buffered_);
    buffered_ = 0;
    if (r != kOk) {
        stop(r);
        return r;
    }
    // The next slot is claimed only while sectors remain: a claim waits for
    // the consumers, who need nothing past the image's end.
    if (position_ < total_) return claim();
    slot_ = scratch_.data();
    return kOk;
}

int32_t SectorStream::completeRun(uint32_t n, uint8_t submode, uint8_t lastSubmode) {
    if (stopped_) return stopped_;
    if (slot_ == scratch_.data()) {  // a sector past the image's end
        stop(kParameterError);
        return stopped_;
    }
    if (mode2_) {
        for (uint32_t k = 0; k < n; ++k) {
            uint8_t* h = dataAt(k) - 8;
            const uint8_t s = k + 1 == n ? lastSubmode : submode;
            const uint8_t sub[8] = {0, 0, s, 0, 0, 0, s, 0};
            std::memcpy(h, sub, 8);
        }
    }
    buffered_ += n;
    address_ += n;
    position_ += n;
    pos_ = 0;
    clean_ = false;
    if (buffered_ >= slotSectors_) return handOver();
    return kOk;
}

int32_t SectorStream::complete(uint8_t submode) {
    if (stopped_) return stopped_;
    sector();  // a sector nobody wrote into is a zero sector
    return completeRun(1, submode, submode);
}

int32_t SectorStream::write(const uint8_t* bytes, uint32_t n, uint8_t submode) {
    while (n > 0) {
        if (stopped_) return stopped_;
        uint8_t* d = sector();
        const uint32_t k = std::min(n, 2048 - pos_);
        std::memcpy(d + pos_, bytes, k);
        pos_ += k;
        bytes += k;
        n -= k;
        if (pos_ == 2048)
            if (int32_t r = complete(submode); r != kOk) return r;
    }
    return kOk;
}

int32_t SectorStream::padTo(uint64_t address, uint8_t fill) {
    while (address_ < address) {
        if (stopped_) return stopped_;
        std::memset(sector(), fill, 2048);
        if (int32_t r = complete(kSubData); r != kOk) return r;
    }
    return kOk;
}

int32_t SectorStream::jumpTo(uint64_t address) {
    if (stopped_) return stopped_;
    if (pos_ > 0) return kParameterError;  // a half-written sector would be lost
    const int32_t r = handOver();
    if (r == kOk) address_ = address;
    return r;
}

int32_t SectorStream::end() {
    const int32_t r = stopped_ ? stopped_ : handOver();
    slot_ = nullptr;
    return r;
}

}  // namespace ko::fs
