// MODE SENSE(10) of one page and MODE SELECT(10) of the same data.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>

#include "device/cdb.h"
#include "device/transport.h"

namespace ko::device {

class ModeSense {
  public:
    static constexpr uint32_t kAllocation = 254;

    // `pageByte` is CDB byte 2: page control in bits 6-7, page code below.
    int32_t read(const char* name, uint8_t pageByte) {
        buf_.fill(0);
        uint8_t c[10] = {0x5A, 0, pageByte, 0, 0, 0, 0, 0, uint8_t(kAllocation), 0};
        int32_t r = sendCommand(name, c, sizeof c, kDataIn, buf_.data(), kAllocation, 8);
        valid_ = r == 0 && 8u + cdb::get16(buf_, 6) + 2 <= kAllocation;
        return r;
    }
    bool valid() const { return valid_; }
    // The page itself (after the header and the block descriptors); only when valid.
    uint8_t* page() { return valid_ ? buf_.data() + 8 + cdb::get16(buf_, 6) : nullptr; }
    // 8 + block descriptor length + 2 + page length, within what was read.
    uint32_t length() const {
        if (!valid_) return 0;
        uint32_t n = 8u + cdb::get16(buf_, 6) + 2 + buf_[8u + cdb::get16(buf_, 6) + 1];
        return std::min(n, kAllocation);
    }
    // Sends the data back. The mode data length is reserved in MODE SELECT and the
    // page's "saveable" bit must be zero there, so both are cleared first.
    int32_t select(const char* name) {
        if (!valid_) return 22;
        std::array<uint8_t, 256> out = buf_;
        out[0] = out[1] = 0;
        out[8u + cdb::get16(buf_, 6)] &= 0x7F;
        uint32_t n = length();
        uint8_t c[10] = {0x55, 0x10, 0, 0, 0, 0, 0, uint8_t(n >> 8), uint8_t(n), 0};
        return sendCommand(name, c, sizeof c, kDataOut, out.data(), n, 25);
    }

  private:
    std::array<uint8_t, 256> buf_{};
    bool valid_ = false;
};

}  // namespace ko::device
