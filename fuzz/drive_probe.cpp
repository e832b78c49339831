// Arbitrary drive answers to the probe that runs when a drive handle is opened:
// profile lists, feature descriptors and mode pages as a faulty or hostile drive
// might send them. Each command takes from the input one byte (odd: the command
// fails), a 16-bit length and that many reply bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "device/drive_record.h"

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
};

int32_t answer(void* context, const uint8_t*, uint32_t, uint8_t* buffer, uint32_t length,
               uint32_t) {
    auto* in = static_cast<Input*>(context);
    if (in->size < 3) return int32_t(0x85200000u);  // invalid command operation code
    uint8_t kind = in->data[0];
    size_t n = size_t(in->data[1]) << 8 | in->data[2];
    in->data += 3;
    in->size -= 3;
    n = n < in->size ? n : in->size;
    size_t copy = n < length ? n : length;
    std::memcpy(buffer, in->data, copy);
    in->data += n;
    in->size -= n;
    return (kind & 1) ? int32_t(0x85240000u) : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    ko::device::DriveRecord d;
    std::memcpy(d.busName, "h1t0", 5);
    ko::device::probeDriveWith(d, answer, &in);
    if (std::strlen(d.mediaText) >= sizeof d.mediaText) std::abort();
    if (std::strlen(d.serial) >= sizeof d.serial) std::abort();
    return 0;
}
