// What the drive can do: GET CONFIGURATION with its profile list and features,
// and the mode pages 0x01, 0x05, 0x2A and 0x30 through MODE SENSE/SELECT (6)/(10).
#include <algorithm>
#include <cstring>

#include "drive_impl.h"

namespace kowdm {

namespace {

// Writes the low 16 bits and drops the rest, which be32 relies on for its lower half. The vector
// must already reach at + 2 bytes, since nothing is grown here.
void be16(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    v[at] = static_cast<uint8_t>(x >> 8);
    v[at + 1] = static_cast<uint8_t>(x);
}
void be32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    be16(v, at, x >> 16);
    be16(v, at + 2, x);
}

// The profile list is reported in this order, after filtering by what the drive supports.
constexpr uint16_t kProfileOrder[] = {0x2B, 0x1B, 0x1A, 0x14, 0x13, 0x12, 0x11, 0x10, 0x0A, 0x09, 0x08};

}  // namespace

// Builds the whole answer behind an 8-byte header and fills in the length last. Request type 0
// gives the features from the starting number up, 1 just the current ones among them, and 2 the
// single feature asked for. Features are appended as they are called, so the calls must stay in
// ascending order of code.
void Drive::cmdGetConfiguration(Cmd& c) {
    const int rt = c.at(1) & 0x03;
    const uint16_t startFeature = static_cast<uint16_t>(c.be16(2));
    const uint32_t alloc = c.be16(7);
    // Type 3 is reserved and refused as an invalid field in the CDB.
    if (rt == 3) {
        fail(c, 5, 0x24, 0x00);
        return;
    }
    const bool present = medium_ && !trayOpen_;
    // A drive knows the profiles it records and the read-only ones of what it
    // reads: in a reader every CD is a CD-ROM and every DVD a DVD-ROM.
    Profile cur = present && canRead(medium_->profile()) ? medium_->profile() : Profile::None;
    // A read-only drive holding a CD-R thus reports profile 0x08, so that the header and the
    // current mark in the profile list agree with what it lists.
    if (cur != Profile::None && !canWrite(cur)) cur = medium_->isCd() ? Profile::CdRom : Profile::DvdRom;
    auto listed = [&](uint16_t p) {
        if (pers_->writes & profileBit(p)) return true;
        return (p == 0x08 || p == 0x10) && (pers_->reads & profileBit(p));
    };
    // Together these split the loaded media in two; with no readable medium both are false. A true
    // dvdCur also implies that medium_ is set, which later conditions depend on before they
    // dereference it.
    const bool cdCur = cur == Profile::CdRom || cur == Profile::CdR || cur == Profile::CdRw;
    const bool dvdCur = cur != Profile::None && !cdCur;
    const bool writesCd = canWrite(Profile::CdR) || canWrite(Profile::CdRw);
    const bool writableCd = (cur == Profile::CdR || cur == Profile::CdRw) && canWrite(cur);

    std::vector<uint8_t> out(8, 0);
    be16(out, 6, static_cast<uint16_t>(cur));
    auto feature = [&](uint16_t code, bool current, uint8_t version, std::initializer_list<uint8_t> body,
                       bool persistent = false) {
        if (code < startFeature) return;
        if (rt == 2 && code != startFeature) return;
        if (rt == 1 && !current) return;
        size_t at = out.size();
        out.resize(at + 4);
        be16(out, at, code);
        // Version from bit 2 up, persistent in bit 1, current in bit 0: the core feature with
        // version 1 and both flags set gives 0x07.
        out[at + 2] = static_cast<uint8_t>((version << 2) | (persistent ? 0x02 : 0) | (current ? 0x01 : 0));
        out[at + 3] = static_cast<uint8_t>(body.size());
        out.insert(out.end(), body.begin(), body.end());
    };
    // 0x0000 profile list
    {
        std::vector<uint8_t> list;
        for (uint16_t p : kProfileOrder) {
            if (!listed(p)) continue;
            list.push_back(static_cast<uint8_t>(p >> 8));
            list.push_back(static_cast<uint8_t>(p));
            // Marks the profile that equals the current one; the entry is four bytes, so even the
            // full table of 11 gives 44 and fits the length byte.
            list.push_back(static_cast<uint16_t>(cur) == p ? 0x01 : 0x00);
            list.push_back(0);
        }
        // The list is feature 0 and so appears when the request starts there, whatever the request
        // type. It counts as current, hence the flags 0x03.
        if (startFeature == 0 || (rt != 2 && startFeature == 0)) {
            size_t at = out.size();
            out.resize(at + 4);
            out[at + 2] = 0x03;
            out[at + 3] = static_cast<uint8_t>(list.size());
            out.insert(out.end(), list.begin(), list.end());
        }
    }
    feature(0x0001, true, 1, {0, 0, 0, 2, 0x01, 0, 0, 0}, true);                  // core, ATAPI
    feature(0x0002, true, 1, {0x02, 0, 0, 0}, true);                              // morphing, OCEvent
    feature(0x0003, true, 0, {0x29, 0, 0, 0}, true);                              // tray, eject, lock
    // The bytes 0, 0, 0x08, 0 are the 2048-byte block length. The next field is the readable unit,
    // 16 blocks for DVD and one otherwise.
    feature(0x0010, cur != Profile::None, 0, {0, 0, 0x08, 0, 0, static_cast<uint8_t>(dvdCur ? 16 : 1), 0, 0});
    feature(0x001D, cdCur, 0, {});
    feature(0x001E, cdCur, 2, {static_cast<uint8_t>(pers_->cdText ? 0x01 : 0x00), 0, 0, 0});
    if (pers_->reads & profileBit(0x10)) feature(0x001F, dvdCur, 1, {0x01, 0, 0x01, 0});
    // Testing present first protects the access to medium_, which is null in an empty drive.
    const bool randomCur = present && medium_->randomWritable() && canWrite(cur);
    if (pers_->writes & (profileBit(0x1A) | profileBit(0x12) | profileBit(0x13)))
        feature(0x0020, randomCur && medium_->formatted, 0,
                {0, 0, 0, 0, 0, 0, 0x08, 0, 0, 16, 0, 0});
    if (pers_->writes)
        feature(0x0021, writableCd || (dvdCur && canWrite(cur) && !medium_->randomWritable() && medium_->writable()),
                1, {0x00, 0x0F, 0x01, 0x01, 7, 0, 0, 0});
    if (pers_->writes & (profileBit(0x1A) | profileBit(0x13) | profileBit(0x14) | profileBit(0x12)))
        feature(0x0023, present && canWrite(cur) &&
                            (cur == Profile::DvdPlusRw || cur == Profile::DvdRwSeq || cur == Profile::DvdRwRo ||
                             cur == Profile::DvdRam),
                1, {0, 0, 0, 0, 0, 0, 0, 0});
    if (pers_->writes & profileBit(0x13)) feature(0x0026, cur == Profile::DvdRwRo, 0, {});
    if (pers_->reads & profileBit(0x1A))
        feature(0x002A, cur == Profile::DvdPlusRw, 0,
                {static_cast<uint8_t>(canWrite(Profile::DvdPlusRw) ? 1 : 0), 0x01, 0, 0});
    if (pers_->reads & profileBit(0x1B))
        feature(0x002B, cur == Profile::DvdPlusR, 0,
                {static_cast<uint8_t>(canWrite(Profile::DvdPlusR) ? 1 : 0), 0, 0, 0});
    if (pers_->writes & profileBit(0x13)) feature(0x002C, cur == Profile::DvdRwRo, 0, {0x01, 0, 0, 0});
    if (writesCd) {
        const uint8_t buf = pers_->bufe ? 0x40 : 0;
        feature(0x002D, writableCd, 2, {static_cast<uint8_t>(buf | 0x04 | 0x02 | 0x01 | 0x08 | 0x10), 0, 0x00, 0x01});
        uint8_t master = buf | 0x04 | 0x02;  // BUF, test write, CD-RW
        if (pers_->cueSheets) master |= 0x20;
        if (pers_->raw) master |= 0x08 | 0x10 | 0x01;
        feature(0x002E, writableCd, 0, {master, 0x00, 0x10, 0x00});
    }
    if (pers_->writes & (profileBit(0x11) | profileBit(0x14)))
        feature(0x002F, present && canWrite(cur) && (cur == Profile::DvdR || cur == Profile::DvdRwSeq), 1,
                {0x40 | 0x04 | 0x02, 0, 0, 0});
    if (pers_->reads & profileBit(0x2B))
        feature(0x003B, cur == Profile::DvdPlusRDl, 0,
                {static_cast<uint8_t>(canWrite(Profile::DvdPlusRDl) ? 1 : 0), 0, 0, 0});
    feature(0x0100, true, 0, {}, true);
    // Evaluated from left to right, so medium_ is not touched unless a DVD is current.
    if (pers_->reads & profileBit(0x10)) feature(0x0106, dvdCur && medium_->contentProtected, 0, {0, 0, 0, 0x01});
    if (pers_->writes & (profileBit(0x11) | profileBit(0x1B) | profileBit(0x1A)))
        feature(0x0107, dvdCur, 3, {0x1F, 0, 0, 0});
    {
        // Feature data comes in multiples of four bytes, so a serial number of 10 characters is
        // padded with blanks to 12. Its length is known at run time, which the initializer list of
        // feature() cannot express, so the same filters are repeated by hand.
        std::vector<uint8_t> s(serial_.begin(), serial_.end());
        while (s.size() % 4) s.push_back(' ');
        if (startFeature <= 0x0108 && (rt != 2 || startFeature == 0x0108)) {
            size_t at = out.size();
            out.resize(at + 4);
            be16(out, at, 0x0108);
            out[at + 2] = 0x03;
            out[at + 3] = static_cast<uint8_t>(s.size());
            out.insert(out.end(), s.begin(), s.end());
        }
    }
    // Vendor feature: write-speed tuning and underrun protection present.
    if (pers_->writes) feature(0xFF00, true, 0, {0x01, 0x03, 0x00, 0x01});
    // The length does not count its own four bytes, and it describes the full answer even when the
    // allocation length is smaller. A bare header gives 4.
    be32(out, 0, static_cast<uint32_t>(out.size() - 4));
    reply(c, out, alloc);
}

// ---------------------------------------------------------------------------
// Mode pages

void Drive::initModePages() {
    // Needs pers_ to be set already. Page 5 is held three times, as current, default and saved
    // values, which start out equal; the second byte is the page length without its first two
    // bytes, 0x32 for 52.
    page5Default_.assign(52, 0);
    page5Default_[0] = 0x05;
    page5Default_[1] = 0x32;
    page5Default_[2] = pers_->bufe ? 0x41 : 0x01;  // BUFE where the drive has it, Track At Once
    page5Default_[3] = 0x04;  // data track
    page5Default_[4] = 0x08;  // Mode 1
    page5Default_[13] = 0x10; // packet size 16 (DVD)
    page5Default_[15] = 150;  // audio pause 2 s
    page5_ = page5Default_;
    page5Saved_ = page5Default_;
    page1_ = {0x01, 0x0A, 0x80, 0x05, 0, 0, 0, 0, 0x05, 0, 0, 0};
    page30_ = {0x30, 0x06, 0x21, 0x00, 0, 0, 0, 0};
}

// Returns a page in one of four views: pc 0 current values, 1 the mask of changeable bits, 2
// defaults and 3 saved values. An empty vector means that the drive lacks the page, and both
// callers test for it or rely on it. The mask must be as long as the current page, because
// modeSelect indexes both together.
std::vector<uint8_t> Drive::modePage(uint8_t code, int pc) const {
    std::vector<uint8_t> p;
    switch (code) {
    case 0x01:
        p = page1_;
        if (pc == 1) {
            // Code and length stay in place; of the parameters just bytes 2, 3 and 8 can be
            // changed.
            std::fill(p.begin() + 2, p.end(), 0);
            p[2] = 0xFF;
            p[3] = 0xFF;
            p[8] = 0xFF;
        }
        break;
    case 0x05:
        // A drive that writes nothing has no write parameters page.
        if (pers_->writes == 0) return {};
        if (pc == 0) p = page5_;
        else if (pc == 2) p = page5Default_;
        else if (pc == 3) p = page5Saved_;
        else {
            p.assign(52, 0xFF);
            p[0] = 0x05;
            p[1] = 0x32;
            p[2] = pers_->bufe ? 0x7F : 0x3F;  // a drive without BUFE refuses the bit
            // The upper half of byte 4 and the whole of bytes 6 and 9 are fixed, so modeSelect
            // refuses a list that alters them.
            p[4] = 0x0F;
            p[6] = 0;
            p[9] = 0;
        }
        break;
    case 0x2A: {
        const bool lng = pers_->longCapabilitiesPage;
        std::vector<uint32_t> speeds = writeSpeeds();
        // The long form ends in one four-byte descriptor per write speed: three speeds give 32 +
        // 12 = 44 bytes and a page length of 42.
        size_t len = lng ? 32 + 4 * speeds.size() : 26;
        p.assign(len, 0);
        p[0] = 0x2A;
        p[1] = static_cast<uint8_t>(len - 2);
        if (pc == 1) break;  // nothing changeable
        auto r = [&](uint16_t prof) { return (pers_->reads & profileBit(prof)) != 0; };
        auto w = [&](uint16_t prof) { return (pers_->writes & profileBit(prof)) != 0; };
        p[2] = static_cast<uint8_t>((r(0x09) ? 0x01 : 0) | (r(0x0A) ? 0x02 : 0) | 0x04 | (r(0x10) ? 0x08 : 0) |
                                    (r(0x11) ? 0x10 : 0) | (r(0x12) ? 0x20 : 0));
        p[3] = static_cast<uint8_t>((w(0x09) ? 0x01 : 0) | (w(0x0A) ? 0x02 : 0) | (pers_->writes ? 0x04 : 0) |
                                    (w(0x11) ? 0x10 : 0) | (w(0x12) ? 0x20 : 0));
        p[4] = static_cast<uint8_t>((pers_->writes ? 0x80 : 0) | 0x40 | 0x20 | 0x10 | 0x01);
        p[5] = static_cast<uint8_t>(0x01 | 0x02 | (pers_->readCd ? 0x04 | 0x08 : 0) | 0x20 | 0x40);
        p[6] = static_cast<uint8_t>(0x20 | 0x08 | (locked_ ? 0x02 : 0) | 0x01);  // tray, eject, lock
        p[7] = static_cast<uint8_t>(pers_->cdText ? 0x20 : 0);
        const uint32_t maxRead = maxReadSpeed();
        p[8] = static_cast<uint8_t>(maxRead >> 8);
        p[9] = static_cast<uint8_t>(maxRead);
        p[11] = 0xFF;  // volume levels
        uint32_t kb = bufferBytes_ / 1024;
        p[12] = static_cast<uint8_t>(kb >> 8);
        p[13] = static_cast<uint8_t>(kb);
        p[14] = static_cast<uint8_t>(readSpeed_ >> 8);
        p[15] = static_cast<uint8_t>(readSpeed_);
        // Takes the first entry as the maximum, so writeSpeeds must list the fastest speed first.
        // An empty list reports 0.
        uint32_t maxWrite = speeds.empty() ? 0 : speeds.front();
        p[18] = static_cast<uint8_t>(maxWrite >> 8);
        p[19] = static_cast<uint8_t>(maxWrite);
        // The chosen speed may lie above the highest one listed now, so it is capped for the
        // report while writeSpeed_ stays as set.
        uint32_t curWrite = pers_->writes ? std::min(writeSpeed_, maxWrite) : 0;
        p[20] = static_cast<uint8_t>(curWrite >> 8);
        p[21] = static_cast<uint8_t>(curWrite);
        if (lng) {
            p[28] = static_cast<uint8_t>(curWrite >> 8);
            p[29] = static_cast<uint8_t>(curWrite);
            p[30] = static_cast<uint8_t>(speeds.size() >> 8);
            p[31] = static_cast<uint8_t>(speeds.size());
            for (size_t i = 0; i < speeds.size(); ++i) {
                // The first two bytes of a descriptor remain zero and the speed fills the last
                // two.
                p[32 + 4 * i + 2] = static_cast<uint8_t>(speeds[i] >> 8);
                p[32 + 4 * i + 3] = static_cast<uint8_t>(speeds[i]);
            }
        }
        break;
    }
    case 0x30:
        if (pers_->writes == 0) return {};
        p = page30_;
        if (pc == 1) {
            std::fill(p.begin() + 2, p.end(), 0);
            // Bit 0 of byte 3 is the one bit a host may change. No saved copy of this page is
            // kept, so the default and saved views both show that byte as 0.
            p[3] = 0x01;
        } else if (pc == 2 || pc == 3) {
            p[3] = 0;
        }
        break;
    default:
        return {};
    }
    return p;
}

void Drive::cmdModeSense6(Cmd& c) { modeSense(c, false); }
void Drive::cmdModeSense10(Cmd& c) { modeSense(c, true); }
void Drive::cmdModeSelect6(Cmd& c) { modeSelect(c, false); }
void Drive::cmdModeSelect10(Cmd& c) { modeSelect(c, true); }

// Serves both command sizes; they differ in header size, in where the allocation length sits and
// in the block descriptor. The page control in the top two bits of byte 2 is handed to modePage.
void Drive::modeSense(Cmd& c, bool ten) {
    const bool dbd = (c.at(1) & 0x08) != 0;
    const int pc = c.at(2) >> 6;
    const uint8_t code = c.at(2) & 0x3F;
    const uint32_t alloc = ten ? c.be16(7) : c.at(4);
    std::vector<uint8_t> pages;
    // Code 0x3F asks for the whole set. A page the drive lacks adds nothing here, whereas asking
    // for it alone is an error.
    if (code == 0x3F) {
        for (uint8_t k : {0x01, 0x05, 0x2A, 0x30}) {
            auto p = modePage(k, pc);
            pages.insert(pages.end(), p.begin(), p.end());
        }
    } else {
        pages = modePage(code, pc);
        if (pages.empty()) {
            fail(c, 5, 0x24, 0x00);
            return;
        }
    }
    // Block descriptors only in the six-byte form, where older software looks for the block length.
    const bool withBd = !ten && !dbd;
    std::vector<uint8_t> out(ten ? 8 : 4, 0);
    // Reported as write protected when the medium itself is, or when this drive cannot write its
    // profile, such as a recordable disc in a reader. An empty or open drive does not set the bit.
    const bool wp = medium_ && !trayOpen_ && (medium_->writeProtected || !canWrite(medium_->profile()));
    if (withBd) {
        out[3] = 8;
        uint8_t bd[8] = {0, 0, 0, 0, 0, static_cast<uint8_t>(blockLength_ >> 16), static_cast<uint8_t>(blockLength_ >> 8),
                         static_cast<uint8_t>(blockLength_)};
        // For the changeable view the descriptor becomes a mask: the three bytes of the block
        // length can be set and the others cannot.
        if (pc == 1) std::memset(bd, 0, 8), bd[5] = 0xFF, bd[6] = 0xFF, bd[7] = 0xFF;
        out.insert(out.end(), bd, bd + 8);
    }
    out.insert(out.end(), pages.begin(), pages.end());
    if (ten) {
        // The length leaves out its own field, two bytes here and one in the six-byte form, where
        // it is also capped at 255 to fit.
        out[0] = static_cast<uint8_t>((out.size() - 2) >> 8);
        out[1] = static_cast<uint8_t>(out.size() - 2);
        out[3] = wp ? 0x80 : 0;
    } else {
        out[0] = static_cast<uint8_t>(std::min<size_t>(out.size() - 1, 255));
        out[2] = wp ? 0x80 : 0;
    }
    reply(c, out, alloc);
}

// Works in two passes: the first checks the list and merges it into copies, the second stores
// them. An error in the last page thus leaves the block length and the earlier pages as they were.
void Drive::modeSelect(Cmd& c, bool ten) {
    const uint32_t len = ten ? c.be16(7) : c.at(4);
    const bool save = (c.at(1) & 0x01) != 0;
    // An empty parameter list is valid and changes nothing.
    if (len == 0) return;
    if (c.data.size() < len) {
        fail(c, 5, 0x1A, 0x00);  // parameter list length error
        return;
    }
    std::span<const uint8_t> d = c.data.first(len);
    const size_t hdr = ten ? 8 : 4;
    if (len < hdr) {
        fail(c, 5, 0x1A, 0x00);
        return;
    }
    // The descriptor length comes from the host, so it is checked against the list before the
    // descriptor or a page is read.
    size_t bdLen = ten ? (static_cast<size_t>(d[6]) << 8 | d[7]) : d[3];
    if (hdr + bdLen > len) {
        fail(c, 5, 0x1A, 0x00);
        return;
    }
    uint32_t newBlock = blockLength_;
    if (bdLen >= 8) {
        // The last three bytes of the first descriptor hold the block length; further descriptors
        // are skipped. Values other than the CD and DVD sector layouts listed here are refused.
        newBlock = static_cast<uint32_t>(d[hdr + 5]) << 16 | static_cast<uint32_t>(d[hdr + 6]) << 8 | d[hdr + 7];
        if (newBlock != 2048 && newBlock != 2352 && newBlock != 2336 && newBlock != 2340 && newBlock != 2056 &&
            newBlock != 2324 && newBlock != 2332) {
            fail(c, 5, 0x26, 0x00);
            return;
        }
    }
    // Check every page before changing anything, so a bad list changes nothing.
    size_t at = hdr + bdLen;
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> accepted;
    // Needs two bytes for a page's code and length; a single byte left at the end is ignored.
    while (at + 2 <= len) {
        const uint8_t code = d[at] & 0x3F;
        const size_t plen = static_cast<size_t>(d[at + 1]) + 2;
        if (at + plen > len) {
            fail(c, 5, 0x1A, 0x00);
            return;
        }
        std::vector<uint8_t> cur = modePage(code, 0);
        std::vector<uint8_t> mask = modePage(code, 1);
        // A page may be shorter than the drive's own, and the bytes left out keep their current
        // values. It may not be longer, which would index past cur and mask, nor under four bytes.
        if (cur.empty() || plen > cur.size() || plen < std::min<size_t>(cur.size(), 4)) {
            fail(c, 5, 0x26, 0x00);
            return;
        }
        std::vector<uint8_t> np(cur);
        for (size_t i = 2; i < plen; ++i) {
            uint8_t v = d[at + i];
            // Changing a fixed bit is an error, but repeating its present value is fine, so a host
            // can send back what it read. Page 0x2A is exempt because its values may have moved
            // since; they are masked out below. With current 0x41 and mask 0x3F, sending 0x01
            // would clear fixed bit 6 and fail.
            if (((v ^ cur[i]) & ~mask[i]) != 0 && code != 0x2A) {
                fail(c, 5, 0x26, 0x00);
                return;
            }
            np[i] = static_cast<uint8_t>((cur[i] & ~mask[i]) | (v & mask[i]));
        }
        // Tests the merged page, so fields the host left out are checked together with the new
        // ones.
        if (code == 0x05) {
            const int wt = np[2] & 0x0F;
            const int dbt = np[4] & 0x0F;
            // With no medium loaded the stricter CD rules apply.
            const bool cdMedium = !medium_ || medium_->isCd();
            bool ok = true;
            if (cdMedium) {
                // Write type 3 is raw recording and needs a drive that supports it. It pairs with
                // block types 1 to 3, while the other write types take 0 or 8 to 13.
                ok = wt == 1 || wt == 2 || (wt == 3 && pers_->raw) || wt == 0;
                if (wt == 3) ok = ok && (dbt == 1 || dbt == 2 || dbt == 3);
                else ok = ok && (dbt == 0 || dbt == 8 || dbt == 9 || dbt == 10 || dbt == 11 || dbt == 12 || dbt == 13);
                // With track mode 0, write type 1 and block type 8, an audio track would get data
                // blocks, so the page is refused.
                if ((np[3] & 0x04) == 0 && wt != 3 && dbt != 0) ok = false;  // audio track mode needs audio blocks
            } else {
                ok = wt == 0 || wt == 2 || wt == 1 || wt == 4;
            }
            if (!ok) {
                fail(c, 5, 0x26, 0x00);
                return;
            }
        }
        // Pages were compared with the values from before the command, so if a page occurs twice
        // the later one replaces the earlier whole.
        accepted.emplace_back(code, std::move(np));
        at += plen;
    }
    // Nothing from here on can fail, which keeps the command all or nothing.
    blockLength_ = newBlock;
    for (auto& [code, np] : accepted) {
        // The save bit matters for page 5 alone, as the others have no saved copy. An accepted
        // page 0x2A matches no branch and is dropped.
        if (code == 0x05) {
            page5_ = np;
            if (save) page5Saved_ = np;
        } else if (code == 0x01) {
            page1_ = np;
        } else if (code == 0x30) {
            page30_ = np;
        }
    }
}

}  // namespace kowdm
