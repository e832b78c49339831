// What a drive can do: the probe when its handle is opened, and KoDriveDescr.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>

#include "device/cdb.h"
#include "device/drive_record.h"
#include "device/transport.h"
#include "frame/codes.h"
#include "frame/engine.h"
#include "frame/trace.h"
#include "kokit.h"

namespace ko::device {
namespace {

constexpr uint32_t kConfigBuffer = 2048;

// The probe's way to the drive: data-in commands only.
struct Exchange {
    ProbeExchange send;
    void* context;
    int32_t operator()(const uint8_t* cdb, uint32_t cdbLength, uint8_t* buffer, uint32_t length,
                       uint32_t timeout) const {
        return send(context, cdb, cdbLength, buffer, length, timeout);
    }
};

// A unit attention (a fresh drive's power-on, a medium change) reports an event,
// not the command's failure: the command is sent once more, or the single try of
// page 0x30 would lose its flags on a drive that was just switched on.
int32_t toBusName(void* context, const uint8_t* cdb, uint32_t cdbLength, uint8_t* buffer,
                  uint32_t length, uint32_t timeout) {
    const char* name = static_cast<const char*>(context);
    int32_t r = sendCommand(name, cdb, cdbLength, kDataIn, buffer, length, timeout);
    if (isScsiError(r) && scsiSenseKey(r) == 6)
        r = sendCommand(name, cdb, cdbLength, kDataIn, buffer, length, timeout);
    return r;
}

// One GET CONFIGURATION answer for a single feature; the feature's data start at
// byte 12 of the reply (its byte 4).
struct Feature {
    bool reported = false;
    std::array<uint8_t, kConfigBuffer> reply{};
    uint8_t byte(std::size_t featureByte) const { return reply[8 + featureByte]; }
};

int32_t getConfiguration(const Exchange& x, uint16_t feature, uint32_t timeout,
                         std::array<uint8_t, kConfigBuffer>& reply) {
    uint8_t c[10] = {0x46,
                     0x02,
                     uint8_t(feature >> 8),
                     uint8_t(feature),
                     0,
                     0,
                     0,
                     uint8_t(kConfigBuffer >> 8),
                     uint8_t(kConfigBuffer & 0xFF),
                     0};
    return x(c, sizeof c, reply.data(), kConfigBuffer, timeout);
}

// Some drives (QEMU's SCSI CD-ROM among them) ignore "one feature only" and answer
// with their whole list from feature 0: a descriptor counts only when it is the one asked for.
void readFeature(const Exchange& x, uint16_t number, uint32_t timeout, Feature& f) {
    f.reply.fill(0);
    f.reported = getConfiguration(x, number, timeout, f.reply) == 0 &&
                 cdb::get32(f.reply, 0) > 4 && cdb::get16(f.reply, 8) == number;
}

// A mode page as the drive returned it (the 8-byte header and block descriptors skipped).
class ModePage {
  public:
    bool read(const Exchange& x, uint8_t page, uint32_t allocation, int tries) {
        for (int i = 0; i < tries; ++i) {
            buf_.fill(0);
            uint8_t c[10] = {
                0x5A, 0, page, 0, 0, 0, 0, uint8_t(allocation >> 8), uint8_t(allocation), 0};
            if (x(c, sizeof c, buf_.data(), allocation, 8) != 0) continue;
            uint32_t total = std::min<uint32_t>(cdb::get16(buf_, 0) + 2, allocation);
            offset_ = 8 + cdb::get16(buf_, 6);
            end_ = total;
            valid_ = offset_ + 2 <= end_;
            return valid_;
        }
        return false;
    }
    bool valid() const { return valid_; }
    // Page byte i, 0 beyond what the drive returned.
    uint8_t operator[](uint32_t i) const {
        return valid_ && offset_ + i < end_ ? buf_[offset_ + i] : 0;
    }
    bool has(uint32_t i) const { return valid_ && offset_ + i < end_; }

  private:
    std::array<uint8_t, 256> buf_{};
    uint32_t offset_ = 0, end_ = 0;
    bool valid_ = false;
};

// The capabilities page, read once per probe (the command is tried twice).
class CapabilitiesPage {
  public:
    explicit CapabilitiesPage(const Exchange& x) : x_(x) {}
    const ModePage* get() {
        if (!tried_) {
            tried_ = true;
            page_.read(x_, 0x2A, 254, 2);
        }
        return page_.valid() ? &page_ : nullptr;
    }

  private:
    const Exchange& x_;
    bool tried_ = false;
    ModePage page_;
};

uint32_t mediaBitsFromProfiles(const Exchange& x, const Feature& profiles, Feature& scratch) {
    uint32_t bits = 0;
    uint32_t length = profiles.reply[11];
    for (uint32_t at = 12; at + 4 <= 12 + length && at + 4 <= kConfigBuffer; at += 4) {
        switch (cdb::get16(profiles.reply, at)) {
            case 0x08:
                bits |= 0x1;
                break;
            case 0x09:
                bits |= 0x2;
                break;
            case 0x0A:
                bits |= 0x4;
                break;
            case 0x10:
                bits |= 0x40;
                break;
            case 0x11:
                bits |= 0x80;
                break;
            case 0x12:
                bits |= 0x800;
                break;
            case 0x13:
            case 0x14:
                bits |= 0x100;
                break;
            case 0x1A:
                bits |= 0x400;
                break;
            case 0x1B:
                // Listing DVD+R is not enough: only a drive that writes it counts.
                readFeature(x, 0x002B, 8, scratch);
                if (scratch.reported && (scratch.byte(4) & 0x01)) bits |= 0x200;
                break;
            case 0x2B:
                bits |= 0x1000;
                break;
            default:
                break;
        }
    }
    return bits;
}

uint32_t mediaBitsFromPage(const ModePage* p) {
    if (!p) return 0x1;
    uint32_t bits = 0;
    if ((*p)[2] & 0x01) bits |= 0x1;
    if ((*p)[2] & 0x08) bits |= 0x40;
    if ((*p)[3] & 0x01) bits |= 0x2;
    if ((*p)[3] & 0x02) bits |= 0x4;
    if ((*p)[3] & 0x10) bits |= 0x80;
    if ((*p)[3] & 0x20) bits |= 0x800;
    return bits ? bits : 0x1;
}

uint32_t loadingFlag(uint32_t mechanism) {
    switch (mechanism) {
        case 0:
            return 0x10;
        case 1:
            return 0x20;
        case 2:
            return 0x40;
        case 4:
            return 0x80;
        case 5:
            return 0x100;
        default:
            return 0;
    }
}

void appendText(char* out, std::size_t size, const char* text) {
    std::size_t n = std::strlen(out);
    if (n + 1 < size) std::snprintf(out + n, size - n, "%s", text);
}

}  // namespace

// "DVD-RAM " and "DVD+R DL " are set off by a space as " DVD-ROM" is: after a
// CD part (bits 0x801 read "CD-ROM DVD-RAM ") and alone (" DVD-RAM ").
void mediaTextFor(uint32_t bits, char* out, std::size_t size) {
    if (size == 0) return;
    out[0] = 0;
    if ((bits & 0x7) == 0x7)
        appendText(out, size, "CD-ROM/R/RW");
    else if ((bits & 0x3) == 0x3)
        appendText(out, size, "CD-ROM/R");
    else if (bits & 0x1)
        appendText(out, size, "CD-ROM");
    uint32_t dvd = bits & 0x1FC0;
    if (dvd == 0x7C0) {
        appendText(out, size, " DVD-ROM/+-R/+-RW");
    } else if (dvd == 0xFC0) {
        appendText(out, size, " DVD-ROM/+-R/+-RW/RAM");
    } else {
        if ((bits & 0x1C0) == 0x1C0)
            appendText(out, size, " DVD-ROM/R/RW");
        else if ((bits & 0xC0) == 0xC0)
            appendText(out, size, " DVD-ROM/R");
        else if (bits & 0x40)
            appendText(out, size, " DVD-ROM");
        if ((bits & 0x600) == 0x600)
            appendText(out, size, " DVD+R/RW");
        else if (bits & 0x400)
            appendText(out, size, " DVD+RW");
        else if (bits & 0x200)
            appendText(out, size, " DVD+R");
        if (bits & 0x800) {
            if (std::strstr(out, "DVD"))
                appendText(out, size, "/RAM ");
            else
                appendText(out, size, " DVD-RAM ");
        }
    }
    if (bits & 0x1000) {
        if (std::strstr(out, "DVD"))
            appendText(out, size, "/+R DL ");
        else
            appendText(out, size, " DVD+R DL ");
    }
}

void probeDrive(DriveRecord& d) {
    probeDriveWith(d, toBusName, d.busName);
}

void probeDriveWith(DriveRecord& d, ProbeExchange send, void* context) {
    const Exchange x{send, context};
    CapabilitiesPage page(x);
    Feature f;
    Feature scratch;

    // Media bits: the profile list, else the capabilities page.
    f.reply.fill(0xCD);
    bool listed =
        getConfiguration(x, 0x0000, 8, f.reply) == 0 && f.reply[11] != 0 &&
        !(f.reply[0] == 0xCD && f.reply[1] == 0xCD && f.reply[2] == 0xCD && f.reply[3] == 0xCD);
    d.mediaBits = listed ? mediaBitsFromProfiles(x, f, scratch) : mediaBitsFromPage(page.get());
    mediaTextFor(d.mediaBits, d.mediaText, sizeof d.mediaText);

    uint32_t caps = 0;
    // 1. Loading mechanism.
    readFeature(x, 0x0003, 8, f);
    if (f.reported)
        caps |= loadingFlag(f.byte(4) >> 5);
    else if (const ModePage* p = page.get())
        caps |= loadingFlag((*p)[6] >> 5);
    // 2. CD-Text.
    readFeature(x, 0x001E, 8, f);
    if (f.reported) {
        if (f.byte(4) & 0x01) caps |= 0x200;
    } else if (const ModePage* p = page.get()) {
        if ((*p)[7] & 0x20) caps |= 0x200;
    }
    // 3. Track At Once (the feature is kept for the underrun bit of step 7).
    Feature tao;
    readFeature(x, 0x002D, 8, tao);
    if (tao.reported)
        caps |= 0x1;
    else if (const ModePage* p = page.get()) {
        if ((*p)[3] & 0x03) caps |= 0x1;
    }
    // 4. Session At Once and raw.
    readFeature(x, 0x002E, 3, f);
    if (f.reported) {
        if (f.byte(4) & 0x20) caps |= 0x2;
        if (f.byte(4) & 0x08) caps |= 0x4;
    } else if (d.mediaBits & 0x6) {
        // A recorder that keeps quiet about mastering is taken to have it; a
        // drive that writes no CD medium (a reader) has no write mode at all.
        caps |= 0x2 | 0x4;
    }
    // 5. Serial number.
    readFeature(x, 0x0108, 3, f);
    d.serial[0] = 0;
    if (f.reported) {
        std::size_t n = std::min<std::size_t>(f.reply[11], 24);
        std::size_t i = 0;
        for (; i < n && f.reply[12 + i] != 0; ++i) d.serial[i] = char(f.reply[12 + i]);
        d.serial[i] = 0;
    }
    // 6. The vendor page 0x30, tried once.
    ModePage vendor;
    if (vendor.read(x, 0x30, 64, 1)) {
        if (vendor[2] & 0x20) caps |= 0x800;
        if (vendor[2] & 0x01) caps |= 0x1000;
    }
    // 7. Buffer-underrun protection for CD.
    if (tao.reported && (tao.byte(4) & 0x40))
        caps |= 0x1000;
    else if (const ModePage* p = page.get()) {
        if ((*p)[4] & 0x80) caps |= 0x1000;
    }
    // 8. DVD-R recording.
    readFeature(x, 0x002F, 8, f);
    if (f.reported) {
        if (f.byte(4) & 0x40) caps |= 0x2000;
        if (f.byte(4) & 0x04) caps |= 0x4000;
    }
    // 9. The vendor feature 0xFF00.
    readFeature(x, 0xFF00, 8, f);
    if (f.reported) {
        if (f.byte(4) & 0x01) caps |= 0x8000;
        if (f.byte(5) & 0x01) caps |= 0x10000;
        if (f.byte(5) & 0x02) caps |= 0x20000;
        if (f.byte(7) & 0x01) caps |= 0x40000;
    }
    d.capabilities = caps;
    // 10. Buffer size in KB.
    if (const ModePage* p = page.get(); p && p->has(13))
        d.bufferKB = uint32_t((*p)[12]) << 8 | (*p)[13];
}

}  // namespace ko::device

using namespace ko;

namespace {
void copyText(char* out, std::size_t size, const char* text) {
    if (out) std::snprintf(out, size, "%s", text);
}
}  // namespace

extern "C" int32_t KoDriveDescr(KoDriveHandle handle, int32_t* bus, int32_t* target, int32_t* lun,
                                int32_t* busType, uint32_t* mediaBits, uint32_t* capabilities,
                                uint32_t* bufferKB, char* vendor, char* product, char* revision,
                                char* serial, char* displayName, char* mediaText) {
    device::DriveRecord* d = nullptr;
    return frame::tracedCall(
        [&] {
            if (!(d = device::driveFromHandle(handle))) return int32_t(kParameterError);
            if (bus) *bus = d->bus;
            if (target) *target = d->target;
            if (lun) *lun = d->lun;
            if (busType) *busType = uint8_t(d->busType);
            if (mediaBits) *mediaBits = d->mediaBits;
            if (capabilities) *capabilities = d->capabilities;
            if (bufferKB) *bufferKB = d->bufferKB;
            copyText(vendor, 9, d->vendor);
            copyText(product, 17, d->product);
            copyText(revision, 5, d->revision);
            copyText(serial, 25, d->serial);
            copyText(displayName, 64, d->displayName);
            copyText(mediaText, 64, d->mediaText);
            return int32_t(kOk);
        },
        [&](uint32_t seq, int32_t r) {
            auto n = [&](const auto* p) { return p && d ? unsigned(*p) : 0u; };
            auto t = [](const char* p) { return p ? p : "(NULL)"; };
            frame::traceClose(seq, r,
                              "KoDriveDescr ( x%04X %s, *x%X, *x%X, *x%X, *x%X, *x%X, *x%X, %dKB, %s, "
                              "%s, %s, %s, %s, %s ) ",
                              unsigned(handle), device::driveTraceName(handle), n(bus), n(target),
                              n(lun), n(busType), n(mediaBits), n(capabilities), int(n(bufferKB)),
                              t(d ? vendor : nullptr), t(d ? product : nullptr),
                              t(d ? revision : nullptr), t(d ? serial : nullptr),
                              t(d ? displayName : nullptr), t(d ? mediaText : nullptr));
        });
}
