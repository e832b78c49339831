// Decoding of the socket's requests, kept free of I/O so that it can be tested
// and fuzzed on plain byte buffers. Everything read from a client goes through
// here before the service acts on it.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "wire.h"

namespace kowdm::service {

struct Header {
    uint32_t id = 0;
    uint32_t code = 0;
    uint32_t inLength = 0;
    uint32_t outCapacity = 0;
};

enum class HeaderCheck { kOk, kBadMagic, kInputTooLong };

// `bytes` must hold at least sizeof(wire::WireRequest) bytes.
HeaderCheck decodeHeader(std::span<const uint8_t> bytes, Header& out);

struct Address {
    uint8_t bus = 0, target = 0, lun = 0;
    bool operator==(const Address&) const = default;
};

// The 3-byte address input of describe and guard on/off. 0 or an errno.
int decodeAddress(std::span<const uint8_t> input, Address& out);

struct ExecuteRecord {
    Address address;
    uint32_t timeoutMs = 0;
    uint8_t cdbLength = 0;
    std::array<uint8_t, 16> cdb{};
    uint8_t direction = wire::rec::kDirNone;
    uint32_t dataLength = 0;  // bytes of the data phase (0 for no data)
};

// Checks an execute request: the record, its data phase against the input
// length and the room the reply needs against outCapacity. 0 or an errno.
int decodeExecute(const Header& header, std::span<const uint8_t> input, ExecuteRecord& out);

// Bytes of output an execute reply carries: the record plus the data-in phase.
uint32_t executeReplyLength(const ExecuteRecord& record);

// Writes status, sense and the data-in residual into the record at the front
// of `recordBytes`.
void fillRecordOutcome(std::span<uint8_t> recordBytes, uint32_t status,
                       std::span<const uint8_t> sense, uint32_t residual = 0);

// Sense data as the driver record carries it: fixed format (0x70). Descriptor
// format sense (0x72/0x73) from real devices is turned into fixed format, so a
// client finds key, ASC and ASCQ where it expects them.
void toFixedSense(std::span<const uint8_t> in, std::span<uint8_t, 32> out);

// The UTF-16LE, NUL-ended form of an ASCII text into `out` (truncated to fit).
void putUtf16(std::span<uint8_t> out, const char* text);

inline uint32_t getLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void putLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

}  // namespace kowdm::service
