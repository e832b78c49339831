/*
 * Turns the bytes of a request into checked fields and writes the outcome back into the reply.
 * decodeHeader comes first, as its inLength says how much input follows; decodeAddress or
 * decodeExecute then reads that input. Those two return 0 or an errno value, and decodeExecute may
 * leave its output partly filled when it fails. toFixedSense brings a device's sense data into the
 * 32-byte form that fillRecordOutcome stores.
 */
#include "request.h"

#include <cerrno>
#include <cstring>

namespace kowdm::service {

namespace rec = wire::rec;

// Fewer than 20 bytes are reported as a bad magic too. The length is judged before any input is
// needed, and exactly kMaxInput still passes.
HeaderCheck decodeHeader(std::span<const uint8_t> bytes, Header& out) {
    if (bytes.size() < sizeof(wire::WireRequest)) return HeaderCheck::kBadMagic;
    const uint8_t* p = bytes.data();
    if (getLe32(p) != wire::kMagic) return HeaderCheck::kBadMagic;
    out.id = getLe32(p + 4);
    out.code = getLe32(p + 8);
    out.inLength = getLe32(p + 12);
    out.outCapacity = getLe32(p + 16);
    if (out.inLength > wire::kMaxInput) return HeaderCheck::kInputTooLong;
    return HeaderCheck::kOk;
}

int decodeAddress(std::span<const uint8_t> input, Address& out) {
    if (input.size() < 3) return EINVAL;
    out = Address{input[0], input[1], input[2]};
    return 0;
}

// The input length must agree with the direction: writing one 2048-byte block needs 69 + 2048 =
// 2117 bytes of input, while reading it needs just the 69.
int decodeExecute(const Header& header, std::span<const uint8_t> input, ExecuteRecord& out) {
    if (input.size() < wire::kDriverRequestSize) return EINVAL;
    const uint8_t* p = input.data();
    out.address = Address{p[rec::kBus], p[rec::kTarget], p[rec::kLun]};
    out.timeoutMs = getLe32(p + rec::kTimeoutMs);
    out.cdbLength = p[rec::kCdbLength];
    if (out.cdbLength == 0 || out.cdbLength > 16) return EINVAL;
    // All 16 bytes are copied whatever the length, so only the first cdbLength of them belong to
    // the command.
    std::memcpy(out.cdb.data(), p + rec::kCdb, 16);
    out.direction = p[rec::kDirection];
    out.dataLength = getLe32(p + rec::kDataLength);
    const uint64_t extra = input.size() - wire::kDriverRequestSize;
    switch (out.direction) {
        case rec::kDirOut:
            // A data-out request carries exactly its data phase.
            if (extra != out.dataLength) return EINVAL;
            break;
        case rec::kDirIn:
            if (extra != 0) return EINVAL;
            // Keeps record plus data within kMaxOutput, and so keeps the 32-bit sum in
            // executeReplyLength from wrapping.
            if (out.dataLength > wire::kMaxOutput - wire::kDriverRequestSize) return EINVAL;
            break;
        case rec::kDirNone:
            if (extra != 0) return EINVAL;
            // A length sent without a data phase is dropped, so nothing later can size a buffer by
            // it.
            out.dataLength = 0;
            break;
        default:
            return EINVAL;
    }
    // Has to follow the switch, since the reply length relies on a checked direction and data
    // length.
    if (header.outCapacity < executeReplyLength(out)) return ENOBUFS;
    return 0;
}

uint32_t executeReplyLength(const ExecuteRecord& record) {
    return wire::kDriverRequestSize + (record.direction == rec::kDirIn ? record.dataLength : 0);
}

void fillRecordOutcome(std::span<uint8_t> recordBytes, uint32_t status,
                       std::span<const uint8_t> sense, uint32_t residual) {
    if (recordBytes.size() < wire::kDriverRequestSize) return;
    putLe32(recordBytes.data() + rec::kStatus, status);
    putLe32(recordBytes.data() + rec::kResidual, residual);
    uint8_t* s = recordBytes.data() + rec::kSense;
    // Clearing first keeps the request's old bytes from showing behind a shorter sense; a longer
    // one is cut at 32.
    std::memset(s, 0, 32);
    std::memcpy(s, sense.data(), sense.size() < 32 ? sense.size() : 32);
}

// Descriptor-format sense (0x72, 0x73) is rebuilt as fixed format: 72 02 3A 00 becomes 70 in byte
// 0, 02 in byte 2 and 3A 00 in bytes 12 and 13. Other sense is copied as it is, cut or zero-filled
// to 32 bytes.
void toFixedSense(std::span<const uint8_t> in, std::span<uint8_t, 32> out) {
    std::memset(out.data(), 0, out.size());
    if (in.empty()) return;
    const uint8_t code = in[0] & 0x7F;
    if ((code == 0x72 || code == 0x73) && in.size() >= 4) {
        out[0] = code == 0x72 ? 0x70 : 0x71;
        out[2] = in[1] & 0x0F;
        out[7] = 10;
        out[12] = in[2];
        out[13] = in[3];
        // Carry the sense-key specific bytes (progress of a long operation) over.
        size_t pos = 8;
        const size_t additional = in.size() > 7 ? in[7] : 0;
        // The walk stops at the shorter of what arrived and what the header declares.
        const size_t end = in.size() < 8 + additional ? in.size() : 8 + additional;
        while (pos + 2 <= end) {
            const uint8_t type = in[pos], len = in[pos + 1];
            if (pos + 2 + len > end) break;
            if (type == 0x02 && len >= 6) std::memcpy(&out[15], &in[pos + 4], 3);
            // Advances by at least 2, so a descriptor of length 0 cannot stall the loop.
            pos += 2u + len;
        }
        return;
    }
    std::memcpy(out.data(), in.data(), in.size() < out.size() ? in.size() : out.size());
}

// Widens each byte to one UTF-16LE unit, which is right for ASCII text only. Longer text is cut: 8
// bytes hold three characters and the NUL.
void putUtf16(std::span<uint8_t> out, const char* text) {
    std::memset(out.data(), 0, out.size());
    if (out.size() < 2) return;
    const size_t room = out.size() / 2 - 1;  // keep one NUL character
    for (size_t i = 0; i < room && text[i] != '\0'; ++i) {
        out[2 * i] = uint8_t(text[i]);
        out[2 * i + 1] = 0;
    }
}

}  // namespace kowdm::service
