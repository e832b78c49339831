// Runs inside the QEMU guest as part of its /init: drives the engine against
// the guest kernel's real SCSI stack (/dev/srN, /dev/sgN) and prints what it
// finds as "@@key=value" lines on the serial console for the host to check.
//
// It first talks to the drive itself with SG_IO, so that the host sees what
// QEMU's drive answers independent of the engine, then runs the engine once
// with the system pass-through (12) and once with the built-in ASPI layer (14).
//
// guest_features.h says which Ko functions the engine library defines, so the
// program follows the engine as it grows and never fails to link.
#include <fcntl.h>
#include <scsi/scsi.h>
#include <scsi/scsi_ioctl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "guest_features.h"
#include "kokit.h"

namespace {

constexpr uint32_t kMaxReadSectors = 1024;

// N of the /dev/srN that holds the image, as the raw probe found it.
int g_loadedDrive = -1;

// ---------------------------------------------------------------- output

void kv(const std::string& key, const std::string& value) {
    std::printf("@@%s=%s\n", key.c_str(), value.c_str());
    std::fflush(stdout);
}

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    s.reserve(n * 2);
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string resultText(int32_t r) { return fmt("%d/x%08X", r, static_cast<uint32_t>(r)); }

uint32_t crc(const uint8_t* p, size_t n) {
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), p, static_cast<uInt>(n)));
}

// A text field printed between brackets, so that trailing spaces survive.
[[maybe_unused]] std::string bracketed(const char* s) { return std::string("[") + s + "]"; }

// ---------------------------------------------------------------- raw SG_IO

struct SgReply {
    int ioctlErrno = 0;
    int status = 0;
    int hostStatus = 0;
    int driverStatus = 0;
    int resid = 0;
    uint8_t sense[32] = {};
    int senseLength = 0;
};

SgReply sgCommand(int fd, const std::vector<uint8_t>& cdb, int direction, uint8_t* data,
                  unsigned length, unsigned timeoutMs = 10000) {
    SgReply r;
    sg_io_hdr_t h{};
    h.interface_id = 'S';
    h.cmd_len = static_cast<unsigned char>(cdb.size());
    h.cmdp = const_cast<uint8_t*>(cdb.data());
    h.dxfer_direction = direction == KO_DIR_IN    ? SG_DXFER_FROM_DEV
                        : direction == KO_DIR_OUT ? SG_DXFER_TO_DEV
                                                  : SG_DXFER_NONE;
    h.dxferp = length ? data : nullptr;
    h.dxfer_len = length;
    h.sbp = r.sense;
    h.mx_sb_len = sizeof r.sense;
    h.timeout = timeoutMs;
    if (ioctl(fd, SG_IO, &h) < 0) {
        r.ioctlErrno = errno;
        return r;
    }
    r.status = h.status;
    r.hostStatus = h.host_status;
    r.driverStatus = h.driver_status;
    r.resid = h.resid;
    r.senseLength = h.sb_len_wr;
    return r;
}

// "KEY/ASC/ASCQ" of fixed or descriptor sense, "-" without sense.
std::string senseText(const SgReply& r) {
    if (r.senseLength < 3) return "-";
    const uint8_t* s = r.sense;
    if ((s[0] & 0x7F) >= 0x72) return fmt("%X/%02X/%02X", s[1] & 15, s[2], s[3]);
    if (r.senseLength < 14) return fmt("%X/--/--", s[2] & 15);
    return fmt("%X/%02X/%02X", s[2] & 15, s[12], s[13]);
}

std::string replyText(const SgReply& r) {
    if (r.ioctlErrno) return fmt("errno%d", r.ioctlErrno);
    return fmt("status%d host%d driver%d resid%d sense%s", r.status, r.hostStatus,
               r.driverStatus, r.resid, senseText(r).c_str());
}

// One raw probe of what the drive answers: printed as prefix.name.
struct Probe {
    const char* name;
    std::vector<uint8_t> cdb;
    int direction;
    unsigned length;
    unsigned headBytes;  // how much of the reply to print in hex
};

const Probe kProbes[] = {
    {"tur", {0x00, 0, 0, 0, 0, 0}, KO_DIR_NONE, 0, 0},
    {"inquiry", {0x12, 0, 0, 0, 36, 0}, KO_DIR_IN, 36, 36},
    {"getconfig0", {0x46, 0x02, 0, 0, 0, 0, 0, 0x08, 0x00, 0}, KO_DIR_IN, 2048, 40},
    {"getconfig3", {0x46, 0x02, 0, 0x03, 0, 0, 0, 0x08, 0x00, 0}, KO_DIR_IN, 2048, 16},
    {"getconfig1e", {0x46, 0x02, 0, 0x1E, 0, 0, 0, 0x08, 0x00, 0}, KO_DIR_IN, 2048, 16},
    {"getconfig2d", {0x46, 0x02, 0, 0x2D, 0, 0, 0, 0x08, 0x00, 0}, KO_DIR_IN, 2048, 16},
    {"getconfig2e", {0x46, 0x02, 0, 0x2E, 0, 0, 0, 0x08, 0x00, 0}, KO_DIR_IN, 2048, 16},
    {"getconfig108", {0x46, 0x02, 0x01, 0x08, 0, 0, 0, 0x08, 0x00, 0}, KO_DIR_IN, 2048, 16},
    {"modesense2a", {0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 254, 0}, KO_DIR_IN, 254, 40},
    {"modesense30", {0x5A, 0, 0x30, 0, 0, 0, 0, 0, 64, 0}, KO_DIR_IN, 64, 16},
    {"modesense05", {0x5A, 0, 0x05, 0, 0, 0, 0, 0, 254, 0}, KO_DIR_IN, 254, 16},
    {"modesense6p1", {0x1A, 0, 0x01, 0, 128, 0}, KO_DIR_IN, 128, 24},
    {"gesn", {0x4A, 0x01, 0, 0, 0x10, 0, 0, 0, 48, 0}, KO_DIR_IN, 48, 8},
    {"readcapacity", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, KO_DIR_IN, 8, 8},
    {"readtoc", {0x43, 0, 0, 0, 0, 0, 0, 0x03, 0x24, 0}, KO_DIR_IN, 804, 20},
    {"readfulltoc", {0x43, 0x02, 0x02, 0, 0, 0, 0x01, 0x03, 0x24, 0}, KO_DIR_IN, 804, 20},
    // The full TOC as the engine asks for it (format in byte 2 and, in the old
    // form, in byte 9), with the TIME bit clear and set.
    {"readfulltoc80", {0x43, 0, 0x02, 0, 0, 0, 0, 0, 48, 0x80}, KO_DIR_IN, 48, 48},
    {"readfulltoc80msf", {0x43, 0x02, 0x02, 0, 0, 0, 0, 0, 48, 0x80}, KO_DIR_IN, 48, 48},
    {"readdiscinfo", {0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0}, KO_DIR_IN, 34, 34},
    {"readtrackinfo", {0x52, 0x01, 0, 0, 0, 1, 0, 0, 36, 0}, KO_DIR_IN, 36, 36},
    {"readbuffercap", {0x5C, 0, 0, 0, 0, 0, 0, 0, 12, 0}, KO_DIR_IN, 12, 12},
    {"read10_16", {0x28, 0, 0, 0, 0, 16, 0, 0, 1, 0}, KO_DIR_IN, 2048, 8},
    {"read12_16", {0xA8, 0, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0}, KO_DIR_IN, 2048, 8},
    {"readcd_16", {0xBE, 0, 0, 0, 0, 16, 0, 0, 1, 0x10, 0, 0}, KO_DIR_IN, 2048, 8},
    {"readcdraw_16", {0xBE, 0, 0, 0, 0, 16, 0, 0, 1, 0xF8, 0, 0}, KO_DIR_IN, 2352, 16},
    {"readcdpq_16", {0xBE, 0, 0, 0, 0, 16, 0, 0, 1, 0xF8, 2, 0}, KO_DIR_IN, 2368, 16},
    {"setcdspeed", {0xBB, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}, KO_DIR_NONE, 0, 0},
    {"preventallow0", {0x1E, 0, 0, 0, 0, 0}, KO_DIR_NONE, 0, 0},
    {"synccache", {0x35, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}, KO_DIR_NONE, 0, 0},
};

void rawProbe(const char* path, const std::string& prefix, bool full) {
    int fd = open(path, O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        kv(prefix + ".open", fmt("errno%d", errno));
        return;
    }
    kv(prefix + ".open", "0");
    int version = 0;
    if (ioctl(fd, SG_GET_VERSION_NUM, &version) == 0) kv(prefix + ".sgversion", fmt("%d", version));
    // host:channel:target:lun, from the sg ioctl where the node is a generic
    // device, else from the older ioctls that the block devices answer.
    sg_scsi_id id{};
    if (ioctl(fd, SG_GET_SCSI_ID, &id) == 0) {
        kv(prefix + ".address", fmt("%d:%d:%d:%d", id.host_no, id.channel, id.scsi_id, id.lun));
    } else {
        kv(prefix + ".sgscsiid", fmt("errno%d", errno));
        struct {
            int devId;
            int hostUniqueId;
        } idlun{};
        if (ioctl(fd, SCSI_IOCTL_GET_IDLUN, &idlun) == 0)
            kv(prefix + ".address",
               fmt("%d:%d:%d:%d", (idlun.devId >> 24) & 0xFF, (idlun.devId >> 16) & 0xFF,
                   idlun.devId & 0xFF, (idlun.devId >> 8) & 0xFF));
    }
    // How much one command may carry through this device.
    const std::string base = std::string(path).substr(5);
    for (const char* limit : {"max_sectors_kb", "max_hw_sectors_kb", "dma_alignment"}) {
        if (FILE* f = std::fopen(("/sys/class/block/" + base + "/queue/" + limit).c_str(), "r")) {
            unsigned v = 0;
            if (std::fscanf(f, "%u", &v) == 1) kv(prefix + ".queue." + limit, fmt("%u", v));
            std::fclose(f);
        }
    }
    if (full) {
        std::vector<uint8_t> big(1024 * 2048);
        for (unsigned count : {64u, 256u, 1024u}) {
            const std::vector<uint8_t> cdb = {0x28, 0, 0, 0, 0, 0, 0, uint8_t(count >> 8), uint8_t(count), 0};
            kv(prefix + fmt(".read10x%u", count), replyText(sgCommand(fd, cdb, KO_DIR_IN, big.data(), count * 2048)));
        }
    }
    if (full) {
        // Four raw sectors with formatted Q: where the second sector's sync
        // lands tells whether the drive delivered the sub-channel bytes.
        std::vector<uint8_t> raw(4 * 2368, 0xA5);
        const std::vector<uint8_t> cdb = {0xBE, 0, 0, 0, 0, 16, 0, 0, 4, 0xF8, 2, 0};
        SgReply r = sgCommand(fd, cdb, KO_DIR_IN, raw.data(), uint32_t(raw.size()));
        kv(prefix + ".readcdpq4", replyText(r));
        if (!r.ioctlErrno && r.status == 0) {
            kv(prefix + ".readcdpq4.at2352", hex(raw.data() + 2352, 16));
            kv(prefix + ".readcdpq4.at2368", hex(raw.data() + 2368, 16));
            kv(prefix + ".readcdpq4.tail", hex(raw.data() + raw.size() - 8, 8));
        }
    }
    std::vector<uint8_t> buf(4096);
    for (const Probe& p : kProbes) {
        if (!full && std::strcmp(p.name, "inquiry") != 0) continue;
        std::fill(buf.begin(), buf.end(), 0);
        SgReply r = sgCommand(fd, p.cdb, p.direction, buf.data(), p.length);
        std::string key = prefix + "." + p.name;
        kv(key, replyText(r));
        if (!r.ioctlErrno && r.status == 0 && p.headBytes)
            kv(key + ".data", hex(buf.data(), p.headBytes));
        if (std::strcmp(p.name, "read10_16") == 0 && !r.ioctlErrno && r.status == 0)
            kv(key + ".crc", fmt("%08x", crc(buf.data(), 2048)));
        int n = -1;
        if (std::strcmp(p.name, "readcapacity") == 0 && !r.ioctlErrno && r.status == 0 &&
            std::sscanf(path, "/dev/sr%d", &n) == 1 && g_loadedDrive < 0)
            g_loadedDrive = n;
    }
    close(fd);
}

// ---------------------------------------------------------------- the engine

// Reads the ISO's sectors with READ(10) through KoCommand, in runs, and prints
// one CRC per run plus the primary volume descriptor's CRC and head.
[[maybe_unused]] uint32_t readWithCommand(const std::string& prefix, const char* name) {
    uint32_t sectors = 0;
#if HAVE_KoCommand
    std::vector<uint8_t> buf(2048 * 32);
    const uint8_t cdb16[10] = {0x28, 0, 0, 0, 0, 16, 0, 0, 1, 0};
    int32_t r = KoCommand(name, cdb16, 10, KO_DIR_IN, buf.data(), 2048, 10);
    kv(prefix + ".read16", resultText(r));
    if (r == 0) {
        kv(prefix + ".read16.crc", fmt("%08x", crc(buf.data(), 2048)));
        kv(prefix + ".read16.head", hex(buf.data(), 16));
    }
    // The capacity decides how many runs to read.
    uint8_t cap[8] = {};
    const uint8_t cdbCap[10] = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    r = KoCommand(name, cdbCap, 10, KO_DIR_IN, cap, 8, 10);
    kv(prefix + ".capacity", resultText(r));
    if (r != 0) return 0;
    uint32_t last = (uint32_t(cap[0]) << 24) | (cap[1] << 16) | (cap[2] << 8) | cap[3];
    kv(prefix + ".capacity.last", fmt("%u", last));
    sectors = last + 1;
    // The images' file systems are small; a DVD-sized image is padded with
    // zeros, of which the first few megabytes are enough.
    const uint32_t readable = std::min(sectors, kMaxReadSectors);
    for (uint32_t lba = 0; lba < readable; lba += 32) {
        uint32_t n = std::min<uint32_t>(32, readable - lba);
        const uint8_t cdb[10] = {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8),
                                 uint8_t(lba), 0, uint8_t(n >> 8), uint8_t(n), 0};
        r = KoCommand(name, cdb, 10, KO_DIR_IN, buf.data(), n * 2048, 10);
        kv(prefix + fmt(".run%u", lba), r == 0 ? fmt("%u:%08x", n, crc(buf.data(), n * 2048))
                                               : resultText(r));
    }
    // A command the kernel must reject cleanly: a bus name that no scan found.
    r = KoCommand("Q:", cdb16, 10, KO_DIR_IN, buf.data(), 2048, 10);
    kv(prefix + ".unknownname", resultText(r));
    // One command larger than the kernel lets through for an ATAPI drive
    // (128 KiB there): reported, for the run sizes the engine's callers pick.
    {
        std::vector<uint8_t> big(256 * 2048);
        const uint8_t cdb[10] = {0x28, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0};
        r = KoCommand(name, cdb, 10, KO_DIR_IN, big.data(), uint32_t(big.size()), 10);
        kv(prefix + ".read256", resultText(r));
    }
    // A buffer that suits no adapter's alignment: the data must still arrive
    // whole and in place.
    std::fill(buf.begin(), buf.end(), 0x5A);
    r = KoCommand(name, cdb16, 10, KO_DIR_IN, buf.data() + 1, 2048, 10);
    kv(prefix + ".read16.unaligned",
       r == 0 ? fmt("%08x:%02x:%02x", crc(buf.data() + 1, 2048), buf[0], buf[2049]) : resultText(r));
#else
    (void)prefix;
    (void)name;
    kv("missing.KoCommand", "1");
#endif
    return sectors;
}

#if HAVE_KoSetCommandMonitor
// Every command the engine sends on a watched handle, for the host's failure
// messages: "cdb result sense".
struct MonitorContext {
    std::string prefix;
    int count = 0;
};

void monitor(void* context, int32_t, double, double, const uint8_t* cdb, int32_t cdbLength,
             int32_t direction, const void* data, int32_t dataLength, int32_t, int32_t result,
             const uint8_t* sense) {
    auto* m = static_cast<MonitorContext*>(context);
    if (m->count >= 200) return;
    std::string text = hex(cdb, size_t(std::clamp(cdbLength, 0, 16)));
    text += fmt(" dir%d len%d r=x%08X", direction, dataLength, static_cast<uint32_t>(result));
    // The block length a MODE SELECT(6) sets, from its block descriptor.
    if (cdbLength >= 1 && cdb[0] == 0x15 && data && dataLength >= 12 && static_cast<const uint8_t*>(data)[3] >= 8) {
        const auto* d = static_cast<const uint8_t*>(data);
        text += fmt(" bl=%u", uint32_t(d[9]) << 16 | uint32_t(d[10]) << 8 | d[11]);
    }
    if (sense) text += " sense=" + hex(sense, 14);
    kv(m->prefix + fmt(".cmd%03d", m->count++), text);
}
#endif

// Watches the commands of one handle while it lives.
class CommandWatch {
public:
    CommandWatch(KoDriveHandle h, const std::string& prefix) : h_(h) {
#if HAVE_KoSetCommandMonitor
        ctx_.prefix = prefix;
        KoSetCommandMonitor(h_, &ctx_, monitor);
#else
        (void)prefix;
#endif
    }
    ~CommandWatch() {
#if HAVE_KoSetCommandMonitor
        KoSetCommandMonitor(h_, nullptr, nullptr);
#endif
    }
    CommandWatch(const CommandWatch&) = delete;
    CommandWatch& operator=(const CommandWatch&) = delete;

private:
    KoDriveHandle h_;
#if HAVE_KoSetCommandMonitor
    MonitorContext ctx_;
#endif
};

// What the disc engineer's calls make of the disc: its type and its session
// and track tables (QEMU's drives reject READ TRACK INFORMATION, so these come
// from the table of contents).
[[maybe_unused]] uint32_t discSteps(const std::string& prefix, KoDriveHandle h) {
#if HAVE_KoGetDiscBasicInfo
    CommandWatch watch(h, prefix + ".disc");
    int32_t type = KO_DISC_REREAD, blank = -1, writable = -1, freeSectors = -1;
    char typeName[KO_DISC_TYPE_NAME_SIZE] = {};
    int32_t r = KoGetDiscBasicInfo(h, &type, &blank, &writable, &freeSectors, typeName);
    kv(prefix + ".disc.basic", resultText(r));
    if (r != 0) return KO_DISC_UNKNOWN;
    kv(prefix + ".disc.basic.values",
       fmt("x%X,%d,%d,%d", static_cast<uint32_t>(type), blank, writable, freeSectors));
    kv(prefix + ".disc.basic.name", bracketed(typeName));
#if HAVE_KoGetDiscAdvancedInfo
    int32_t sessions = -1, tracks = -1;
    r = KoGetDiscAdvancedInfo(h, &sessions, &tracks, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    kv(prefix + ".disc.advanced", resultText(r));
    kv(prefix + ".disc.advanced.values", fmt("%d,%d", sessions, tracks));
#if HAVE_KoGetDiscSessionInfo && HAVE_KoGetDiscTrackInfo
    for (int32_t i = 0; r == 0 && i < sessions && i < 99; ++i) {
        int32_t first = -1, count = -1;
        uint32_t flags = 0;
        int32_t rs = KoGetDiscSessionInfo(h, i, &first, &count, &flags);
        kv(prefix + fmt(".disc.session%d", i),
           rs == 0 ? fmt("%d,%d,x%X", first, count, flags) : resultText(rs));
    }
    for (int32_t i = 0; r == 0 && i < tracks && i < 99; ++i) {
        int32_t start = -1, length = -1;
        uint32_t flags = 0;
        int32_t rt = KoGetDiscTrackInfo(h, i, &start, &length, nullptr, nullptr, nullptr, &flags);
        kv(prefix + fmt(".disc.track%d", i),
           rt == 0 ? fmt("%d,%d,x%X", start, length, flags) : resultText(rt));
    }
    if (r == 0) {
        int32_t first = -1, count = -1;
        uint32_t flags = 0;
        kv(prefix + ".disc.session.beyond",
           resultText(KoGetDiscSessionInfo(h, sessions, &first, &count, &flags)));
    }
#endif
#endif
    return static_cast<uint32_t>(type);
#else
    (void)prefix;
    (void)h;
    kv("missing.KoGetDiscBasicInfo", "1");
    return KO_DISC_UNKNOWN;
#endif
}

#if HAVE_KoGetSectorsOpen && HAVE_KoGetSectors && HAVE_KoGetSectorsClose
// Reads the whole disc with the sector reader in one blocking. Mode 1 runs
// print the CRC of the data as they are; raw runs print the CRC of the user
// data inside each sector plus counts of the sectors whose sync pattern, header
// address and mode, and (P-Q) cleared Q bytes are right.
void readerRuns(const std::string& prefix, KoDriveHandle h, uint32_t blocking, uint32_t sectors,
                bool dvd) {
    // On DVD media every blocking reads 2048-byte sectors.
    const uint32_t size = dvd                          ? KO_SECTOR_MODE1
                          : (blocking & KO_TRK_RAW_PQ) ? KO_SECTOR_RAW_PQ
                          : (blocking & KO_TRK_RAW_PW) ? KO_SECTOR_RAW_PW
                                                       : KO_SECTOR_MODE1;
    int32_t reader = -1;
    int32_t r = KoGetSectorsOpen(&reader, h, blocking, KO_SPEED_MAX, 0);
    kv(prefix + ".open", resultText(r));
    if (r != 0) return;
    kv(prefix + ".handle", fmt("%d", reader));
    std::vector<uint8_t> buf(size_t(size) * 32);
    std::vector<uint8_t> user;
    for (uint32_t lba = 0; lba < sectors; lba += 32) {
        const uint32_t n = std::min<uint32_t>(32, sectors - lba);
        std::fill(buf.begin(), buf.end(), 0xA5);
        r = KoGetSectors(reader, buf.data(), int32_t(lba), int32_t(n));
        if (r != 0) {
            kv(prefix + fmt(".run%u", lba), resultText(r));
            continue;
        }
        if (size == KO_SECTOR_MODE1) {
            kv(prefix + fmt(".run%u", lba), fmt("%u:%08x", n, crc(buf.data(), n * 2048)));
            continue;
        }
        static const uint8_t sync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
        unsigned syncOk = 0, headerOk = 0, qCleared = 0;
        user.clear();
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t* sec = buf.data() + size_t(i) * size;
            syncOk += std::memcmp(sec, sync, 12) == 0;
            const uint32_t a = lba + i + 150;
            auto bcd = [](uint32_t v) { return uint8_t((v / 10) << 4 | (v % 10)); };
            // The header address is BCD on a real disc; QEMU writes it binary.
            headerOk += ((sec[12] == bcd(a / 4500) && sec[13] == bcd(a / 75 % 60) &&
                          sec[14] == bcd(a % 75)) ||
                         (sec[12] == a / 4500 && sec[13] == a / 75 % 60 && sec[14] == a % 75)) &&
                        sec[15] == 1;
            qCleared += size == KO_SECTOR_RAW_PQ && sec[2364] == 0 && sec[2365] == 0 &&
                        sec[2366] == 0 && sec[2367] == 0;
            user.insert(user.end(), sec + 16, sec + 16 + 2048);
        }
        kv(prefix + fmt(".run%u", lba), fmt("%u:%08x:%u:%u:%u", n, crc(user.data(), user.size()),
                                            syncOk, headerOk, qCleared));
    }
    r = KoGetSectorsClose(reader);
    kv(prefix + ".close", resultText(r));
    kv(prefix + ".close.again", resultText(KoGetSectorsClose(reader)));
    kv(prefix + ".read.closed", resultText(KoGetSectors(reader, buf.data(), 16, 1)));
}

// Reads past the end of the disc: once with zero-on-error (success and a
// zeroed buffer), once with a single try (the drive's error).
void readerBeyond(const std::string& prefix, KoDriveHandle h, uint32_t capacity) {
    std::vector<uint8_t> buf(2 * 2048, 0xA5);
    int32_t reader = -1;
    int32_t r = KoGetSectorsOpen(&reader, h, KO_BLOCKING_MODE1, KO_SPEED_MAX,
                                 KO_READ_ZERO_ON_ERROR | KO_READ_SINGLE_TRY);
    kv(prefix + ".zero.open", resultText(r));
    if (r == 0) {
        r = KoGetSectors(reader, buf.data(), int32_t(capacity), 2);
        bool zero = std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0; });
        kv(prefix + ".zero.read", resultText(r) + (zero ? " zeroed" : " not-zeroed"));
        KoGetSectorsClose(reader);
    }
    r = KoGetSectorsOpen(&reader, h, KO_BLOCKING_MODE1, KO_SPEED_MAX, KO_READ_SINGLE_TRY);
    kv(prefix + ".single.open", resultText(r));
    if (r == 0) {
        kv(prefix + ".single.read", resultText(KoGetSectors(reader, buf.data(), int32_t(capacity), 2)));
        KoGetSectorsClose(reader);
    }
}

// Mode 2 sectors of the Mode 1 disc: the drives cannot give them as asked (a
// drive may answer with fewer bytes than the run holds, and then says so only
// in the residual count). The read must fail, or succeed with every byte of the
// run written: never success with the caller's old bytes left in place.
void readerMode2(const std::string& prefix, KoDriveHandle h, bool dvd) {
    constexpr uint32_t kRun = 28;
    int32_t reader = -1;
    int32_t r = KoGetSectorsOpen(&reader, h, KO_BLOCKING_MODE2, KO_SPEED_MAX, KO_READ_SINGLE_TRY);
    kv(prefix + ".open", resultText(r));
    if (r != 0) return;
    std::vector<uint8_t> buf(size_t(kRun) * 2336, 0xA5);
    r = KoGetSectors(reader, buf.data(), 0, int32_t(kRun));
    // A run of 64 fill bytes at the end of the run is no sector data any drive
    // makes (a DVD gives 2048-byte sectors whatever the blocking).
    const auto end = buf.begin() + std::ptrdiff_t(kRun) * (dvd ? 2048 : 2336);
    const bool stale = std::all_of(end - 64, end, [](uint8_t b) { return b == 0xA5; });
    kv(prefix + ".read", resultText(r) + (stale ? " stale" : " fresh"));
    kv(prefix + ".close", resultText(KoGetSectorsClose(reader)));
}

#if HAVE_KoInputDriveOpen && HAVE_KoDI && HAVE_KoInputStart && HAVE_KoComoVa && HAVE_KoInputEnd && \
    HAVE_KoInputClose
// The disc into a DiscImage in /tmp through an input and a DiscImage job:
// the result, the sectors of track 1's first part and their CRC.
void extractImage(const std::string& prefix, KoDriveHandle h) {
    KoInputHandle in = 0;
    int32_t r = KoInputDriveOpen(&in, nullptr, nullptr, h, KO_SPEED_MAX, 0);
    kv(prefix + ".open", resultText(r));
    if (r != 0) return;
    const char* path = "/tmp/guest.di";
    KoDriveHandle job = 0;
    r = KoDI(path, &job, in, 0);
    if (r == 0) r = KoInputStart(in, KO_INPUT_BUFFER(4, 64));
    if (r == 0) {
        while ((r = KoComoVa(job, nullptr, nullptr, nullptr, nullptr, nullptr)) == 2) usleep(20000);
        while (KoInputEnd(in) == 23) usleep(20000);
    }
    KoInputClose(in);
    kv(prefix, resultText(r));
    std::vector<uint8_t> data;
    if (FILE* f = std::fopen("/tmp/guest.di01a", "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
        std::fclose(f);
    }
    kv(prefix + ".part", fmt("%zu:%08x", data.size() / 2048, crc(data.data(), data.size())));
    std::remove("/tmp/guest.di01a");
    std::remove(path);
}
#endif

void sectorReader(const std::string& prefix, KoDriveHandle h, const char* name, uint32_t capacity,
                  bool dvd) {
    CommandWatch watch(h, prefix);
    const uint32_t sectors = std::min(capacity, kMaxReadSectors);
    readerRuns(prefix + ".mode1", h, KO_BLOCKING_MODE1, sectors, dvd);
    readerRuns(prefix + ".rawpq", h, KO_BLOCKING_MODE1_RAW_PQ, sectors, dvd);
    readerBeyond(prefix + ".beyond", h, capacity);
    readerMode2(prefix + ".mode2", h, dvd);
#if HAVE_KoInputDriveOpen && HAVE_KoDI && HAVE_KoInputStart && HAVE_KoComoVa && HAVE_KoInputEnd && \
    HAVE_KoInputClose
    // Small discs only: the guest's /tmp lives in its memory.
    if (capacity <= 20000) extractImage(prefix + ".extract", h);
#endif
    // Whatever the reader did to the drive's block length is undone on close:
    // a plain READ(10) must again give 2048-byte sectors.
    std::vector<uint8_t> buf(2048 * 2);
    const uint8_t cdb[10] = {0x28, 0, 0, 0, 0, 16, 0, 0, 1, 0};
    int32_t r = KoCommand(name, cdb, 10, KO_DIR_IN, buf.data(), 2048, 10);
    kv(prefix + ".after.read16",
       r == 0 ? fmt("%08x", crc(buf.data(), 2048)) : resultText(r));
}
#endif


// The sector 16 read once more by explicit address "@bus:target:lun", which
// bypasses the bus table (the built-in ASPI layer takes it, the pass-through
// refuses it).
[[maybe_unused]] void readByAddress(const std::string& prefix, int32_t bus, int32_t target,
                                    int32_t lun) {
#if HAVE_KoCommand
    std::vector<uint8_t> buf(2048);
    const uint8_t cdb16[10] = {0x28, 0, 0, 0, 0, 16, 0, 0, 1, 0};
    const std::string address = fmt("@%d:%d:%d", bus, target, lun);
    int32_t r = KoCommand(address.c_str(), cdb16, 10, KO_DIR_IN, buf.data(), 2048, 10);
    kv(prefix + ".address.read16", r == 0 ? fmt("%08x", crc(buf.data(), 2048)) : resultText(r));
#else
    (void)prefix;
    (void)bus;
    (void)target;
    (void)lun;
#endif
}

[[maybe_unused]] void driveSteps(const std::string& prefix, const char* name) {
#if HAVE_KoGetDriveHandle && HAVE_KoReleaseDriveHandle
    KoDriveHandle h = 0;
    int32_t r = KoGetDriveHandle(name, &h);
    kv(prefix + ".handle", resultText(r));
    if (r != 0) return;
    kv(prefix + ".handle.value", fmt("%d", h));
#if HAVE_KoDriveDescr
    {
        int32_t bus = -1, target = -1, lun = -1, busType = -1;
        uint32_t media = 0, caps = 0, bufferKB = 0;
        char vendor[9] = {}, product[17] = {}, revision[5] = {}, serial[25] = {};
        char display[64] = {}, mediaText[64] = {};
        r = KoDriveDescr(h, &bus, &target, &lun, &busType, &media, &caps, &bufferKB, vendor,
                         product, revision, serial, display, mediaText);
        kv(prefix + ".descr", resultText(r));
        if (r == 0) {
            kv(prefix + ".descr.address", fmt("%d:%d:%d", bus, target, lun));
            kv(prefix + ".descr.bustype", fmt("x%X", static_cast<uint32_t>(busType)));
            kv(prefix + ".descr.media", fmt("x%X", media));
            kv(prefix + ".descr.caps", fmt("x%X", caps));
            kv(prefix + ".descr.bufferkb", fmt("%u", bufferKB));
            kv(prefix + ".descr.vendor", bracketed(vendor));
            kv(prefix + ".descr.product", bracketed(product));
            kv(prefix + ".descr.revision", bracketed(revision));
            kv(prefix + ".descr.serial", bracketed(serial));
            kv(prefix + ".descr.display", bracketed(display));
            kv(prefix + ".descr.mediatext", bracketed(mediaText));
        }
        // Only what is asked for is written.
        r = KoDriveDescr(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        kv(prefix + ".descr.allnull", resultText(r));
        if (bus >= 0) readByAddress(prefix, bus, target, lun);
    }
#else
    kv("missing.KoDriveDescr", "1");
#endif
#if HAVE_KoGetReadyStatus
    kv(prefix + ".ready", resultText(KoGetReadyStatus(h)));
#else
    kv("missing.KoGetReadyStatus", "1");
#endif
#if HAVE_KoGetMediumStatus
    {
        int32_t present = -1, open = -1;
        r = KoGetMediumStatus(h, &present, &open);
        kv(prefix + ".medium", resultText(r));
        kv(prefix + ".medium.values", fmt("%d,%d", present, open));
    }
#else
    kv("missing.KoGetMediumStatus", "1");
#endif
#if HAVE_KoEject
    {
        // Open, look, close, look: QEMU's drive moves its tray at once.
        r = KoEject(h, KO_EJECT_OPEN);
        kv(prefix + ".eject.open", resultText(r));
#if HAVE_KoGetMediumStatus
        int32_t present = -1, open = -1;
        kv(prefix + ".eject.open.medium", resultText(KoGetMediumStatus(h, &present, &open)));
        kv(prefix + ".eject.open.medium.values", fmt("%d,%d", present, open));
#endif
#if HAVE_KoGetReadyStatus
        kv(prefix + ".eject.open.ready", resultText(KoGetReadyStatus(h)));
#endif
        r = KoEject(h, KO_EJECT_CLOSE);
        kv(prefix + ".eject.close", resultText(r));
#if HAVE_KoGetMediumStatus
        present = -1;
        open = -1;
        kv(prefix + ".eject.close.medium", resultText(KoGetMediumStatus(h, &present, &open)));
        kv(prefix + ".eject.close.medium.values", fmt("%d,%d", present, open));
#endif
#if HAVE_KoGetReadyStatus
        // A freshly loaded disc first reports a unit attention; the call
        // repeats once on it. Give the drive a moment to settle if it is
        // still becoming ready; an emulated machine under load can take a while.
        int32_t ready = KoGetReadyStatus(h);
        kv(prefix + ".eject.close.ready.first", resultText(ready));
        // Any other failure gets two seconds, as a drive without a disc
        // answers the same way for good.
        auto settling = [](int32_t r) {
            const uint32_t key = (uint32_t(r) >> 24) & 0x0F, asc = (uint32_t(r) >> 16) & 0xFF;
            return r < 0 && (key == 6 || (key == 2 && asc == 0x04));
        };
        for (int i = 0; ready != 0 && (i < 20 || (i < 300 && settling(ready))); ++i) {
            usleep(100000);
            ready = KoGetReadyStatus(h);
        }
        kv(prefix + ".eject.close.ready", resultText(ready));
#endif
    }
#else
    kv("missing.KoEject", "1");
#endif
#if HAVE_KoReserve
    kv(prefix + ".reserve.lock", resultText(KoReserve(h, KO_RESERVE_LOCK)));
    kv(prefix + ".reserve.unlock", resultText(KoReserve(h, KO_RESERVE_UNLOCK)));
    kv(prefix + ".reserve.none", resultText(KoReserve(h, 0)));
    // The guard keeps other programs away (the pass-through reopens the
    // device exclusively); the engine's own commands still reach the drive.
    kv(prefix + ".reserve.guardon", resultText(KoReserve(h, KO_RESERVE_LOCK | KO_RESERVE_GUARD_ON)));
#if HAVE_KoCommand
    {
        std::vector<uint8_t> buf(2048);
        const uint8_t cdb[10] = {0x28, 0, 0, 0, 0, 16, 0, 0, 1, 0};
        int32_t r = KoCommand(name, cdb, 10, KO_DIR_IN, buf.data(), 2048, 10);
        kv(prefix + ".reserve.guarded.read16",
           r == 0 ? fmt("%08x", crc(buf.data(), 2048)) : resultText(r));
    }
#endif
    kv(prefix + ".reserve.guardoff", resultText(KoReserve(h, KO_RESERVE_UNLOCK | KO_RESERVE_GUARD_OFF)));
#endif
#if HAVE_KoResetDrive
    // Once per drive: after a cache flush the reset waits for the drive the
    // way it does after recording (some ten seconds).
    if (prefix.compare(0, 4, "t12.") == 0) kv(prefix + ".reset", resultText(KoResetDrive(h, 0)));
#endif
    const uint32_t sectors = readWithCommand(prefix, name);
#if HAVE_KoGetSectorsOpen && HAVE_KoGetSectors && HAVE_KoGetSectorsClose
    {
        // Before the disc has been looked at, the reader refuses.
        int32_t reader = -1;
        kv(prefix + ".reader.early", resultText(KoGetSectorsOpen(&reader, h, KO_BLOCKING_MODE1,
                                                                 KO_SPEED_MAX, 0)));
        if (reader >= 5001 && reader <= 5024) KoGetSectorsClose(reader);
    }
#endif
    const uint32_t discType = discSteps(prefix, h);
#if HAVE_KoGetSectorsOpen && HAVE_KoGetSectors && HAVE_KoGetSectorsClose
    if (sectors)
        sectorReader(prefix + ".reader", h, name, sectors,
                     discType != KO_DISC_UNKNOWN && (discType & KO_DISC_DVD_MASK) != 0);
#else
    (void)sectors;
    (void)discType;
    kv("missing.KoGetSectors", "1");
#endif
    kv(prefix + ".release", resultText(KoReleaseDriveHandle(h)));
    kv(prefix + ".release.again", resultText(KoReleaseDriveHandle(h)));
#else
    (void)prefix;
    kv("missing.KoGetDriveHandle", "1");
    readWithCommand(prefix, name);
#endif
}

[[maybe_unused]] std::vector<std::string> splitNames(const char* list, size_t size) {
    std::vector<std::string> names;
    size_t i = 0;
    while (i < size && list[i]) {
        std::string n(list + i, strnlen(list + i, size - i));
        i += n.size() + 1;
        names.push_back(n);
    }
    return names;
}

// Both drives at once from their own threads while a third puts the guard
// on the loaded drive and takes it off again (which reopens the drive's
// device): every command completes with what it asked for, none meets a
// handle closed under it, and one drive's commands never wait for the
// other's.
[[maybe_unused]] void parallelCommands(const std::string& prefix, const std::vector<std::string>& names) {
#if HAVE_KoCommand && HAVE_KoGetDriveHandle && HAVE_KoReserve
    std::string loaded, empty;
    std::vector<uint8_t> buf(2048);
    const uint8_t read16[10] = {0x28, 0, 0, 0, 0, 16, 0, 0, 1, 0};
    for (const auto& n : names) {
        if (loaded.empty() && KoCommand(n.c_str(), read16, 10, KO_DIR_IN, buf.data(), 2048, 10) == 0) loaded = n;
        else empty = n;
    }
    if (loaded.empty() || empty.empty()) {
        kv(prefix + ".parallel", "no loaded and empty pair");
        return;
    }
    const uint32_t expected = crc(buf.data(), 2048);
    KoDriveHandle h = 0;
    if (KoGetDriveHandle(loaded.c_str(), &h) != 0) {
        kv(prefix + ".parallel", "no handle");
        return;
    }
    std::string reads = "0", inquiries = "0", guards = "0";
    std::thread a([&] {
        std::vector<uint8_t> b(2048);
        for (int i = 0; i < 200 && reads == "0"; ++i) {
            const int32_t r = KoCommand(loaded.c_str(), read16, 10, KO_DIR_IN, b.data(), 2048, 10);
            if (r != 0) reads = resultText(r);
            else if (crc(b.data(), 2048) != expected) reads = "wrong data";
        }
    });
    std::thread b([&] {
        std::vector<uint8_t> d(36);
        const uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};
        for (int i = 0; i < 200 && inquiries == "0"; ++i) {
            const int32_t r = KoCommand(empty.c_str(), inquiry, 6, KO_DIR_IN, d.data(), 36, 10);
            if (r != 0) inquiries = resultText(r);
        }
    });
    std::thread c([&] {
        for (int i = 0; i < 20 && guards == "0"; ++i) {
            int32_t r = KoReserve(h, KO_RESERVE_LOCK | KO_RESERVE_GUARD_ON);
            if (r == 0) r = KoReserve(h, KO_RESERVE_UNLOCK | KO_RESERVE_GUARD_OFF);
            if (r != 0) guards = resultText(r);
        }
    });
    a.join();
    b.join();
    c.join();
    kv(prefix + ".parallel.reads", reads);
    kv(prefix + ".parallel.inquiries", inquiries);
    kv(prefix + ".parallel.guards", guards);
    KoReleaseDriveHandle(h);
#else
    (void)prefix;
    (void)names;
    kv("missing.KoCommand", "1");
#endif
}

void runTransport(int32_t transport) {
    const std::string t = fmt("t%d", transport);
    char build[16] = {};
    int32_t r = KoInit(transport, build);
    kv(t + ".init", resultText(r));
    if (r != 0) return;
    kv(t + ".build", build);
    kv(t + ".init.again", resultText(KoInit(transport, nullptr)));
#if HAVE_KoScanDrives
    int32_t count = -1;
    char names[KO_DRIVE_NAME_LIST_SIZE];
    std::memset(names, 0x55, sizeof names);
    r = KoScanDrives(&count, names);
    kv(t + ".scan", resultText(r));
    kv(t + ".scan.count", fmt("%d", count));
    std::vector<std::string> list;
    if (r >= 0 && count >= 0) {
        list = splitNames(names, sizeof names);
        std::string joined;
        for (const auto& n : list) joined += (joined.empty() ? "" : ",") + n;
        kv(t + ".scan.names", joined);
    }
    int32_t count2 = -1;
    kv(t + ".scan2", resultText(KoScanDrives(&count2, nullptr)));
    kv(t + ".scan2.count", fmt("%d", count2));
    if (transport == 12) parallelCommands(t, list);
    for (const auto& n : list) driveSteps(t + ".drive." + n, n.c_str());
#else
    kv("missing.KoScanDrives", "1");
#endif
    kv(t + ".terminate", resultText(KoTerminate()));
    kv(t + ".terminate.again", resultText(KoTerminate()));
}

// Runs the command-line tool the way a user would and reports its output
// lines and exit status.
void runTool(const std::string& key, const std::string& command) {
    kv(key + ".command", command);
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) {
        kv(key + ".status", fmt("popen errno%d", errno));
        return;
    }
    char line[512];
    int n = 0;
    while (std::fgets(line, sizeof line, p)) {
        size_t len = std::strlen(line);
        while (len && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = 0;
        if (n < 100) kv(key + fmt(".line%02d", n++), line);
    }
    int status = pclose(p);
    kv(key + ".status", WIFEXITED(status) ? fmt("%d", WEXITSTATUS(status)) : fmt("signal%d", status));
}

void toolSteps() {
    if (access("/bin/miru-cli", X_OK) != 0) return;
    runTool("cli.drives12", "miru-cli --transport 12 drives");
    runTool("cli.drives14", "miru-cli --transport 14 drives");
    // No device service in the guest: the default transport falls back to 12.
    runTool("cli.drives", "miru-cli drives");
    if (g_loadedDrive < 0) return;
    const std::string drive = fmt("%c:", 'D' + g_loadedDrive);
    runTool("cli.disc", "miru-cli --transport 12 disc " + drive);
    runTool("cli.read", "miru-cli --transport 12 read " + drive + " 16 2 --blocking 16384 -o /tmp/s16");
    if (FILE* f = std::fopen("/tmp/s16", "rb")) {
        std::vector<uint8_t> buf(3 * 2048);
        size_t got = std::fread(buf.data(), 1, buf.size(), f);
        std::fclose(f);
        kv("cli.read.file", fmt("%zu:%08x", got, crc(buf.data(), got)));
    }
}

}  // namespace

int main() {
    kv("guest.start", "1");
    // What the drives answer on their own, before the engine touches them.
    for (int i = 0; i < 8; ++i) {
        std::string sr = fmt("/dev/sr%d", i), sg = fmt("/dev/sg%d", i);
        if (access(sr.c_str(), F_OK) == 0) rawProbe(sr.c_str(), fmt("sg.sr%d", i), true);
        if (access(sg.c_str(), F_OK) == 0) rawProbe(sg.c_str(), fmt("sg.sg%d", i), false);
    }
    runTransport(KO_TRANSPORT_SPTI);
    runTransport(KO_TRANSPORT_ASPI);
    toolSteps();
    kv("guest.done", "1");
    return 0;
}
