// Speeds and the buffer: SET CD SPEED, SET STREAMING, GET PERFORMANCE, READ BUFFER CAPACITY.
#include <algorithm>
#include <thread>

#include "drive_impl.h"

namespace kowdm {

namespace {
// Works out speeds and buffer fill for the drive commands. The speed commands turn a host request
// into a step from a table cut down to what the drive and medium allow, and keep the result in
// readSpeed_ and writeSpeed_. The pacing code turns those kB/s figures into sectors per second,
// and the write buffer is modelled as a fill level that falls with elapsed time. No timer runs, so
// bufferDrain has to bring bufferFill_ up to date before it is used.
void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
}  // namespace

// Returns speeds in kB/s, fastest first. Callers rely on that order: front() is the maximum,
// back() the slowest, and the first entry not above a request is the best match. The list is empty
// for a drive that cannot write or a DVD medium it cannot write. With no medium the CD table
// applies.
std::vector<uint32_t> Drive::writeSpeeds() const {
    std::vector<uint32_t> v;
    if (pers_->writes == 0) return v;
    const bool dvd = medium_ && medium_->isDvd();
    if (dvd) {
        if (!canWrite(medium_->profile())) return v;
        const double base = 1385.0;
        const double* xs;
        static const double kDvd[] = {16, 12, 8, 6, 4, 2.4, 0};
        static const double kDl[] = {8, 6, 4, 2.4, 0};
        static const double kRw[] = {8, 6, 4, 2, 0};
        static const double kRam[] = {5, 3, 2, 0};
        switch (medium_->profile()) {
        case Profile::DvdPlusRDl: xs = kDl; break;
        case Profile::DvdRwSeq: case Profile::DvdRwRo: case Profile::DvdPlusRw: xs = kRw; break;
        case Profile::DvdRam: xs = kRam; break;
        default: xs = kDvd; break;
        }
        // The zero at the end of each table stops the loop. A 2.4x step gives 2.4 * 1385 = 3324
        // kB/s.
        for (; *xs; ++xs) {
            uint32_t s = static_cast<uint32_t>(*xs * base);
            if (s <= pers_->maxDvdWriteKBs) v.push_back(s);
        }
    } else {
        static const int kCd[] = {48, 40, 32, 24, 16, 10, 8, 4, 0};
        static const int kCdRw[] = {24, 16, 10, 4, 0};
        const int* xs = medium_ && medium_->profile() == Profile::CdRw ? kCdRw : kCd;
        for (; *xs; ++xs) {
            // Adding 0.5 rounds to the nearest kB/s: 4x is 705.6 and becomes 706, 48x is 8467.2
            // and becomes 8467.
            uint32_t s = static_cast<uint32_t>(*xs * 176.4 + 0.5);
            if (s <= pers_->maxCdWriteKBs) v.push_back(s);
        }
        // A drive slower than the lowest step still offers its own maximum, so a CD writer's list
        // has at least one entry.
        if (v.empty()) v.push_back(pers_->maxCdWriteKBs);
    }
    return v;
}

uint32_t Drive::maxReadSpeed() const {
    if (medium_ && medium_->isDvd() && pers_->maxDvdReadKBs) return pers_->maxDvdReadKBs;
    return pers_->maxCdReadKBs;
}

// Read speeds snap to the steps a drive offers, as real drives do.
uint32_t Drive::snapReadSpeed(uint32_t kbs) const {
    // The DVD table needs both a DVD medium and a drive with a DVD read speed, the same test as in
    // maxReadSpeed, so the steps and the limit belong to the same kind of disc.
    const bool dvd = medium_ && medium_->isDvd() && pers_->maxDvdReadKBs;
    static const double kCd[] = {52, 48, 40, 32, 24, 16, 8, 4, 1, 0};
    static const double kDvd[] = {16, 12, 8, 6, 4, 2.4, 1, 0};
    const double base = dvd ? 1385.0 : 176.4;
    const uint32_t maxR = maxReadSpeed();
    // The fallback is 1x, so a request of 0 still gives 176 on CD or 1385 on DVD.
    uint32_t pick = static_cast<uint32_t>(base);
    for (const double* x = dvd ? kDvd : kCd; *x; ++x) {
        uint32_t s = static_cast<uint32_t>(*x * base + 0.5);
        if (s <= maxR && s <= kbs) {
            pick = s;
            break;
        }
    }
    // A request at or above the maximum gets the exact maximum, even if that is not a table step.
    // With a CD maximum of 8467, asking for 3000 gives 16x, which is 2822.
    return kbs >= maxR ? maxR : pick;
}

void Drive::cmdSetCdSpeed(Cmd& c) {
    uint32_t r = c.be16(2), w = c.be16(4);
    // 0xFFFF asks for the maximum; widening it to 32 bits puts it above any limit, so
    // snapReadSpeed returns the maximum.
    readSpeed_ = snapReadSpeed(r == 0xFFFF ? 0xFFFFFFFFu : r);
    auto ws = writeSpeeds();
    if (!ws.empty()) {
        // The slowest speed is the answer when the request lies below every step. An empty list
        // leaves writeSpeed_ as it was.
        uint32_t pick = ws.back();
        for (uint32_t s : ws)
            if (s <= w || w == 0xFFFF) {
                pick = s;
                break;
            }
        writeSpeed_ = pick;
    }
}

void Drive::cmdSetStreaming(Cmd& c) {
    if (c.at(8) != 0) {  // only the performance descriptor
        fail(c, 5, 0x24, 0x00);
        return;
    }
    const uint32_t len = c.be16(9);
    // Both the announced length and the bytes received must cover the 28-byte descriptor, because
    // g() reads up to offset 27 without a check of its own.
    if (len < 28 || c.data.size() < 28) {
        fail(c, 5, 0x1A, 0x00);
        return;
    }
    const uint8_t* d = c.data.data();
    auto g = [&](int at) {
        return static_cast<uint32_t>(d[at]) << 24 | static_cast<uint32_t>(d[at + 1]) << 16 |
               static_cast<uint32_t>(d[at + 2]) << 8 | d[at + 3];
    };
    // This comes before the test for zero times, so a restore request may leave the sizes and
    // times empty.
    if (d[0] & 0x04) {  // restore the defaults
        readSpeed_ = maxReadSpeed();
        auto ws = writeSpeeds();
        writeSpeed_ = ws.empty() ? 0 : ws.front();
        return;
    }
    // Both times are divisors. Testing them together before any assignment means a rejected
    // descriptor changes neither speed.
    if (g(16) == 0 || g(24) == 0) {
        fail(c, 5, 0x26, 0x00);
        return;
    }
    // Size in kB times 1000 over time in ms gives kB/s: 11080 kB in 500 ms is 22160. The 64-bit
    // product cannot overflow, and the result is capped before it is narrowed to 32 bits.
    uint64_t rs = static_cast<uint64_t>(g(12)) * 1000 / g(16);
    uint64_t wsReq = static_cast<uint64_t>(g(20)) * 1000 / g(24);
    readSpeed_ = snapReadSpeed(static_cast<uint32_t>(std::min<uint64_t>(rs, 0xFFFFFFFFu)));
    auto ws = writeSpeeds();
    if (!ws.empty()) {
        uint32_t pick = ws.back();
        for (uint32_t s : ws)
            if (s <= wsReq) {
                pick = s;
                break;
            }
        writeSpeed_ = pick;
    }
}

void Drive::cmdGetPerformance(Cmd& c) {
    const uint8_t type = c.at(10);
    const uint32_t maxDesc = c.be16(8);
    const uint32_t alloc = std::max<uint32_t>(8, 8 + maxDesc * 16);
    std::vector<uint8_t> out(8, 0);
    const int32_t end = medium_->isDvd() ? std::max(medium_->capacity, medium_->readableEnd()) - 1
                                         : std::max(medium_->capacity, medium_->readableEnd()) - 1;
    if (type == 0x03) {
        auto ws = writeSpeeds();
        // A medium with no write speeds still yields one descriptor, with write speed 0, if the
        // host left room for it.
        if (ws.empty()) ws.push_back(0);
        for (size_t i = 0; i < ws.size() && i < maxDesc; ++i) {
            uint8_t d[16] = {};
            d[0] = 0x00;
            put32(d + 4, static_cast<uint32_t>(end));
            put32(d + 8, maxReadSpeed());
            put32(d + 12, ws[i]);
            out.insert(out.end(), d, d + 16);
        }
    } else if (type == 0x00) {
        const bool write = (c.at(1) & 0x04) != 0;
        uint32_t speed = write ? writeSpeed_ : readSpeed_;
        if (maxDesc > 0) {
            uint8_t d[16] = {};
            put32(d, 0);
            // The speeds at the start and at the end are equal, which describes a constant speed
            // over the whole range.
            put32(d + 4, speed);
            put32(d + 8, static_cast<uint32_t>(end));
            put32(d + 12, speed);
            out.insert(out.end(), d, d + 16);
        }
        out[4] = write ? 0x02 : 0x00;
    } else {
        fail(c, 5, 0x24, 0x00);
        return;
    }
    // The length field does not count its own four bytes: one descriptor makes 24 bytes and a
    // length of 20. It is filled in last, when the size is known.
    put32(out.data(), static_cast<uint32_t>(out.size() - 4));
    reply(c, out, alloc);
}

uint32_t Drive::sectorsPerSecond(uint32_t kbs) const {
    // 1x is 75 sectors a second on CD (176.4 kB/s of 2352-byte frames) and
    // 1385 kB/s of 2048-byte sectors on DVD; nothing turns slower than 1x.
    if (medium_ && medium_->isDvd()) return static_cast<uint32_t>((std::max<uint32_t>(kbs, 1385) * 1000ull + 1024) / 2048);
    // This is kbs * 1000 / 2352 reduced by 4/3, with half the divisor added to round. 8467 kB/s
    // gives 3600, which is 48 * 75.
    return static_cast<uint32_t>((std::max<uint32_t>(kbs, 176) * 750ull + 882) / 1764);
}

void Drive::bufferDrain(bool hostTime) {
    const auto now = Clock::now();
    auto from = bufferT_;
    bufferT_ = now;
    if (!streaming_) {
        // Nothing leaves the buffer before the laser starts: once it is full,
        // or a moment after the first data came for a host that sends less.
        const auto start = fillStartedAt_ + std::chrono::milliseconds(kLaserStartMs);
        if (bufferFill_ == 0 || now < start) return;
        streaming_ = true;
        from = std::max(from, start);
    }
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - from).count();
    const uint64_t rate = static_cast<uint64_t>(sectorsPerSecond(writeSpeed_)) * bufferSectorBytes_;  // bytes per second
    uint64_t drained = static_cast<uint64_t>(us) * rate / 1000000;
    if (drained > bufferFill_ && hostTime) {
        // The laser ran out of data in the middle of a recording: lost
        // unless underrun protection links on as the next data comes.
        if (recording_) underrun_ = true;
        bufferFill_ = 0;
        return;
    }
    // Time the drive itself took while the host waited for room ends with an
    // empty buffer at worst: the host was ready to send all along.
    bufferFill_ = drained >= bufferFill_ ? 0 : bufferFill_ - drained;
}

void Drive::bufferAdd(uint64_t bytes, uint64_t sectors) {
    // The time this command spent so far was the drive's own (placing the
    // sectors in its files): the host could not have sent anything then, so
    // the emulated medium did not turn either.
    bufferT_ = Clock::now();
    if (!streaming_ && bufferFill_ == 0) fillStartedAt_ = bufferT_;
    if (sectors > 0 && bytes > 0) bufferSectorBytes_ = std::max<uint64_t>(1, bytes / sectors);
    // As on a real recorder the laser starts once the buffer is full: the
    // first writes of a track are not yet a race against the medium.
    if (bufferFill_ + bytes >= bufferBytes_) streaming_ = true;
    if (emulateSpeed_) {
        // The host waits while the buffer has no room, as on a real recorder.
        while (bufferFill_ + bytes > bufferBytes_ && bufferFill_ > 0) {
            const uint64_t rate = static_cast<uint64_t>(sectorsPerSecond(writeSpeed_)) * bufferSectorBytes_;
            uint64_t excess = bufferFill_ + bytes - bufferBytes_;
            std::this_thread::sleep_for(std::chrono::microseconds(excess * 1000000 / rate + 1));
            bufferDrain(false);
        }
    }
    bufferFill_ = std::min<uint64_t>(bufferBytes_, bufferFill_ + bytes);
}

void Drive::cmdReadBufferCapacity(Cmd& c) {
    bufferDrain();
    uint8_t d[12] = {};
    d[1] = 10;
    const uint64_t freeBytes = bufferBytes_ - std::min<uint64_t>(bufferBytes_, bufferFill_);
    if (c.at(1) & 0x01) {
        // In blocks of what the host writes now (2352 for audio, 2448 raw,
        // 2048 on DVD); byte 3 says the answer is in blocks.
        const uint64_t block = medium_ && medium_->isCd() ? static_cast<uint64_t>(cdBlockSize()) : 2048;
        put32(d + 8, static_cast<uint32_t>(freeBytes / block));
        d[3] = 0x01;
    } else {
        put32(d + 4, bufferBytes_);
        put32(d + 8, static_cast<uint32_t>(freeBytes));
    }
    reply(c, d, c.be16(7));
}

}  // namespace kowdm
