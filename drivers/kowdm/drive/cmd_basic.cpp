// Readiness, identity and the tray: TEST UNIT READY, REQUEST SENSE, INQUIRY,
// START STOP UNIT, PREVENT ALLOW MEDIUM REMOVAL, GET EVENT STATUS NOTIFICATION.
#include <cstring>

#include "drive_impl.h"

namespace kowdm {

void Drive::cmdTestUnitReady(Cmd&) {}

// Sense of a failed command travels with it (autosense); REQUEST SENSE tells the
// drive's present state: a pending unit attention, progress of a long
// operation, why it is not ready, or nothing.
void Drive::cmdRequestSense(Cmd& c) {
    uint8_t s[18] = {};
    s[0] = 0x70;
    s[7] = 10;
    auto set = [&](uint8_t key, uint8_t asc, uint8_t ascq) {
        s[2] = key;
        s[12] = asc;
        s[13] = ascq;
    };
    if (attention_) {
        set(6, attention_, 0);
        attention_ = 0;
    } else if (op_.active) {
        set(2, 0x04, 0x07);
        uint16_t p = longOpProgress();
        s[15] = 0x80;
        s[16] = static_cast<uint8_t>(p >> 8);
        s[17] = static_cast<uint8_t>(p);
    } else if (trayOpen_) {
        set(2, 0x3A, 0x02);
    } else if (!medium_) {
        set(2, 0x3A, 0x01);
    } else if (Clock::now() < readyAt_) {
        set(2, 0x04, 0x01);
    }
    reply(c, s, c.at(4));
}

void Drive::cmdInquiry(Cmd& c) {
    uint32_t alloc = c.be16(3);
    if (c.at(1) & 0x01) {  // vital product data
        if (c.at(2) == 0x00) {
            uint8_t v[6] = {0x05, 0x00, 0x00, 2, 0x00, 0x80};
            reply(c, v, alloc);
        } else if (c.at(2) == 0x80) {
            uint8_t v[4 + 24] = {0x05, 0x80, 0x00, static_cast<uint8_t>(serial_.size())};
            std::memcpy(v + 4, serial_.data(), serial_.size());
            reply(c, std::span<const uint8_t>(v, 4 + serial_.size()), alloc);
        } else {
            fail(c, 5, 0x24, 0x00);
        }
        return;
    }
    if (c.at(2) != 0) {
        fail(c, 5, 0x24, 0x00);
        return;
    }
    uint8_t d[96] = {};
    d[0] = 0x05;                          // CD/DVD device
    d[1] = 0x80;                          // removable medium
    d[2] = pers_->getConfiguration ? 0x05 : 0x02;
    d[3] = 0x32;                          // response data format 2, ATAPI
    d[4] = sizeof d - 5;
    auto put = [&](int at, const std::string& s, size_t width) {
        std::memset(d + at, ' ', width);
        std::memcpy(d + at, s.data(), std::min(width, s.size()));
    };
    put(8, vendor_, 8);
    put(16, product_, 16);
    put(32, revision_, 4);
    reply(c, d, alloc);
}

void Drive::cmdStartStop(Cmd& c) {
    const bool loej = (c.at(4) & 0x02) != 0;
    const bool start = (c.at(4) & 0x01) != 0;
    if ((c.at(4) & 0xF0) != 0) return;  // power condition change: nothing to do in software
    if (op_.active) {
        failProgress(c, 2, 0x04, 0x07, longOpProgress());
        return;
    }
    if (!loej) {
        if (start && !trayOpen_ && !medium_) fail(c, 2, 0x3A, 0x01);
        if (!start) playing_ = false;
        return;
    }
    if (!start) {  // open the tray
        if (locked_) {
            fail(c, 5, 0x53, 0x02);  // medium removal prevented
            return;
        }
        if (!trayOpen_) {
            trayOpen_ = true;
            playing_ = false;
            if (medium_) mediaEvent_ = 3;
            persist();
        }
        return;
    }
    closeTray();
}

void Drive::cmdPreventAllow(Cmd& c) { locked_ = (c.at(4) & 0x01) != 0; }

void Drive::cmdEventStatus(Cmd& c) {
    if (!(c.at(1) & 0x01)) {  // only polled operation
        fail(c, 5, 0x24, 0x00);
        return;
    }
    const uint32_t alloc = c.be16(7);
    const uint8_t request = c.at(4);
    const uint8_t supported = 0x10 | 0x02;  // media, operational change
    uint8_t d[8] = {};
    if (request & 0x10) {
        d[0] = 0;
        d[1] = 6;
        d[2] = 0x04;
        d[3] = supported;
        d[4] = mediaEvent_;
        d[5] = static_cast<uint8_t>((medium_ ? 0x02 : 0) | (trayOpen_ ? 0x01 : 0));
        mediaEvent_ = 0;
        reply(c, d, alloc);
    } else if (request & 0x02) {
        d[1] = 6;
        d[2] = 0x01;
        d[3] = supported;
        reply(c, d, alloc);
    } else {
        d[1] = 2;
        d[2] = 0x80;  // no event available of the classes asked for
        d[3] = supported;
        reply(c, std::span<const uint8_t>(d, 4), alloc);
    }
}

}  // namespace kowdm
