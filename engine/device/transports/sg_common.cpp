/*
 * Carries one SCSI command through the kernel's SG_IO call and folds the statuses that come back
 * into a single result value. sgExecute fills the request from the command, repeats it when a
 * signal interrupts the call, and then judges in a fixed order: failed call, time-out, device
 * status, host status. Sense bytes land in the command's own sense area and are brought to fixed
 * format before the error value is made. sgAddress asks an open descriptor where its device sits.
 */
#include "device/transports/sg_common.h"

#include <scsi/scsi.h>
#include <scsi/scsi_ioctl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ko::device {
namespace {
constexpr unsigned kDidTimeOut = 0x03;     // host status: the command timed out
constexpr unsigned kDriverTimeout = 0x06;  // driver status: the command timed out
}  // namespace

int32_t sgExecute(int fd, Command& c, void* data) {
    uint8_t op = c.opcode();
    sg_io_hdr_t h{};
    h.interface_id = 'S';
    h.cmdp = const_cast<uint8_t*>(c.cdb);
    h.cmd_len = uint8_t(c.cdbLength);
    h.mx_sb_len = sizeof c.sense;
    h.sbp = c.sense;
    uint32_t length = c.direction == 3 ? 0 : c.length;
    h.dxfer_direction = length == 0        ? SG_DXFER_NONE
                        : c.direction == 1 ? SG_DXFER_FROM_DEV
                                           : SG_DXFER_TO_DEV;
    h.dxfer_len = length;
    h.dxferp = length ? data : nullptr;
    uint64_t ms = uint64_t(c.timeoutSeconds) * 1000;
    // The kernel takes milliseconds in 32 bits, so a long time-out is capped instead of wrapping:
    // 5000000 s would be 5000000000 ms and becomes 4294967295.
    h.timeout = ms > UINT32_MAX ? UINT32_MAX : unsigned(ms);
    int r;
    do r = ::ioctl(fd, SG_IO, &h);
    while (r < 0 && errno == EINTR);
    if (r < 0) return timeoutValue(op);
    if (h.dxfer_direction == SG_DXFER_FROM_DEV && h.resid > 0)
        c.residual = std::min<uint32_t>(uint32_t(h.resid), length);
    if (h.host_status == kDidTimeOut || (h.driver_status & 0x0F) == kDriverTimeout)
        return timeoutValue(op);
    if (h.status != 0) {
        // Without sense bytes the area is cleared, so the error value comes from zeros, 0x80000000
        // plus the opcode, and not from what the area held before.
        if (h.sb_len_wr == 0) std::memset(c.sense, 0, sizeof c.sense);
        // Some kernels and bridges hand back descriptor-format sense: key, ASC
        // and ASCQ sit in bytes 1-3 there. Everything above reads fixed format.
        uint8_t code = c.sense[0] & 0x7F;
        if (h.sb_len_wr >= 4 && (code == 0x72 || code == 0x73)) {
            uint8_t key = c.sense[1] & 0x0F, asc = c.sense[2], ascq = c.sense[3];
            std::memset(c.sense, 0, sizeof c.sense);
            c.sense[0] = code == 0x72 ? 0x70 : 0x71;
            c.sense[2] = key;
            c.sense[7] = 10;
            c.sense[12] = asc;
            c.sense[13] = ascq;
        }
        return scsiErrorFromSense(c.sense, op);
    }
    // Tested after the device status, so a device that answered with an error is reported by its
    // sense data and not as a lost connection.
    if (h.host_status != 0) return communicationFailure(op);
    return 0;
}

bool sgAddress(int fd, int& host, int& channel, int& target, int& lun) {
    sg_scsi_id id{};
    if (::ioctl(fd, SG_GET_SCSI_ID, &id) == 0) {
        host = id.host_no;
        channel = id.channel;
        target = id.scsi_id;
        lun = id.lun;
        return true;
    }
    struct {
        int dev_id;
        int host_unique_id;
    } idlun{};
    // The fallback packs the address into one number, low byte first: target, lun, channel, host.
    // 0x02010003 gives target 3, lun 0, channel 1 and host 2, the last used when the bus number
    // call fails.
    if (::ioctl(fd, SCSI_IOCTL_GET_IDLUN, &idlun) == 0) {
        int bus = 0;
        if (::ioctl(fd, SCSI_IOCTL_GET_BUS_NUMBER, &bus) != 0) bus = (idlun.dev_id >> 24) & 0xFF;
        host = bus;
        channel = (idlun.dev_id >> 16) & 0xFF;
        target = idlun.dev_id & 0xFF;
        lun = (idlun.dev_id >> 8) & 0xFF;
        return true;
    }
    return false;
}

}  // namespace ko::device
