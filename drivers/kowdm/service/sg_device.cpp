/*
 * Finds CD and DVD drives through sysfs and carries SCSI commands to them with the SG_IO ioctl.
 * findOpticalSgDevices turns a sysfs tree into a sorted list of candidates, and openSgDevice turns
 * one candidate into a Device that owns the open sg node. Each execute call then makes one ioctl
 * and folds the kernel's host, driver and SCSI status into a single result. A second descriptor,
 * on the block node, is held only while the drive is guarded.
 */
#include "sg_device.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace kowdm::service {
namespace fs = std::filesystem;

namespace {

// A missing or unreadable attribute gives an empty string, so a caller's comparison just fails.
std::string readLine(const fs::path& p) {
    std::ifstream in(p);
    std::string s;
    std::getline(in, s);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
    return s;
}

// The trailing %c makes sscanf return 5 when anything follows the fourth number: "2:0:0:0" passes,
// "2:0:0:0x" does not. The candidate is written only after every check has passed.
bool parseHctl(const std::string& text, SgCandidate& c) {
    int h, ch, t, l;
    char tail;
    if (std::sscanf(text.c_str(), "%d:%d:%d:%d%c", &h, &ch, &t, &l, &tail) != 4) return false;
    if (h < 0 || ch < 0 || t < 0 || l < 0) return false;
    c.host = h;
    c.channel = ch;
    c.target = t;
    c.lun = l;
    return true;
}

// Owns one descriptor, with -1 for none. Copies are forbidden because two owners would close the
// same number twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

constexpr uint8_t kDidTimeOut = 0x03;
constexpr uint8_t kDriverTimeout = 0x06;

class SgDevice final : public Device {
public:
    SgDevice(const SgCandidate& c, int fd) : candidate_(c), fd_(fd) {}

    CommandResult execute(std::span<const uint8_t> cdb, int direction, std::span<uint8_t> data,
                          uint32_t timeoutMs) override {
        CommandResult result;
        uint8_t sense[64] = {};
        sg_io_hdr_t io{};
        io.interface_id = 'S';
        io.cmdp = const_cast<uint8_t*>(cdb.data());
        io.cmd_len = uint8_t(cdb.size());
        io.sbp = sense;
        io.mx_sb_len = sizeof sense;
        // Milliseconds; a caller's 0 becomes one minute.
        io.timeout = timeoutMs ? timeoutMs : 60000;
        // An empty buffer means no transfer, whatever direction was asked for.
        if (data.empty() || direction == wire::rec::kDirNone) {
            io.dxfer_direction = SG_DXFER_NONE;
        } else {
            io.dxfer_direction = direction == wire::rec::kDirIn ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
            io.dxferp = data.data();
            io.dxfer_len = uint32_t(data.size());
        }
        if (::ioctl(fd_.get(), SG_IO, &io) < 0) {
            // The kernel refused to carry the command at all: an error without sense,
            // which the client repeats once and then reports as a communication failure.
            result.status = 4;
            return result;
        }
        if (direction == wire::rec::kDirIn && !data.empty()) {
            // The residual is the part of the buffer the drive did not fill: 2048 bytes asked with
            // a residual of 2012 gives 36. This comes before the status checks, so failed commands
            // report their length too.
            const int resid = io.resid < 0 ? 0 : io.resid;
            result.dataInLength = io.dxfer_len > uint32_t(resid) ? io.dxfer_len - uint32_t(resid) : 0;
        }
        // Tested first, because a timeout also leaves host_status non-zero and would otherwise end
        // as the general status 4 below. Only the low four bits of driver_status hold the code.
        if (io.host_status == kDidTimeOut || (io.driver_status & 0x0F) == kDriverTimeout) {
            result.status = wire::rec::kStatusTimeout;
            return result;
        }
        // Sense data counts even when the status byte is not CHECK CONDITION. The mask drops the
        // reserved bits of that byte.
        if (io.sb_len_wr > 0 || (io.status & 0x7E) == 0x02) {
            result.status = wire::rec::kStatusCheckCondition;
            toFixedSense(std::span<const uint8_t>(sense, io.sb_len_wr), std::span<uint8_t, 32>(result.sense));
            return result;
        }
        if (io.status != 0 || io.host_status != 0) {
            result.status = 4;  // busy, reservation conflict, lost device: no sense to give
            return result;
        }
        return result;
    }

    void guard(bool on) override {
        // While guarded, an exclusive open of the block device keeps the desktop from
        // mounting or otherwise touching the medium.
        if (candidate_.blockNode.empty()) return;
        // A repeated guard-on keeps the descriptor it has. If the exclusive open fails the
        // descriptor stays -1, so the next guard-on tries again; the caller is not told.
        // O_NONBLOCK lets the open succeed with no disc in the drive.
        if (on && exclusive_.get() < 0) {
            exclusive_.reset(::open(candidate_.blockNode.c_str(), O_RDONLY | O_NONBLOCK | O_EXCL | O_CLOEXEC));
        } else if (!on) {
            exclusive_.reset();
        }
    }

    nlohmann::json describe() const override {
        return {{"virtual", false},
                {"device", candidate_.deviceNode},
                {"blockDevice", candidate_.blockNode},
                {"scsiAddress", std::to_string(candidate_.host) + ":" + std::to_string(candidate_.channel) + ":" +
                                    std::to_string(candidate_.target) + ":" + std::to_string(candidate_.lun)},
                {"enumerator", enumerator}};
    }

    const SgCandidate& candidate() const { return candidate_; }

private:
    SgCandidate candidate_;
    FileDescriptor fd_;
    // Open only between a successful guard-on and the guard-off, or until the device is destroyed.
    FileDescriptor exclusive_;
};

}  // namespace

std::string enumeratorForSysfsPath(const std::string& path) {
    // By the bus nodes above the device: usbN, ataN (libata) or ideN, fwN (FireWire).
    auto busNode = [](const std::string& part, const char* prefix) {
        const size_t n = std::strlen(prefix);
        // A digit must follow the prefix, so "usb1" matches but "usb" and "usbmisc" do not.
        return part.size() > n && part.compare(0, n, prefix) == 0 && std::isdigit(uint8_t(part[n]));
    };
    bool usb = false, ata = false, firewire = false;
    for (const auto& component : fs::path(path)) {
        const std::string part = component.string();
        usb = usb || busNode(part, "usb");
        ata = ata || busNode(part, "ata") || busNode(part, "ide");
        firewire = firewire || busNode(part, "fw") || part == "firewire";
    }
    // A USB-attached ATA bridge is a USB storage device to the system, so USB wins.
    if (usb) return "USBSTOR";
    if (firewire) return "SBP2";
    if (ata) return "IDE";
    return "SCSI";
}

std::vector<SgCandidate> findOpticalSgDevices(const std::string& sysfsRoot, const std::string& devRoot) {
    std::vector<SgCandidate> found;
    std::error_code ec;
    const fs::path classDir = fs::path(sysfsRoot) / "class" / "scsi_generic";
    // With the error code passed in, a missing class directory yields no entries and the result is
    // an empty list.
    for (const auto& entry : fs::directory_iterator(classDir, ec)) {
        const std::string sgName = entry.path().filename().string();
        if (sgName.rfind("sg", 0) != 0) continue;
        const fs::path dev = entry.path() / "device";
        if (readLine(dev / "type") != "5") continue;
        SgCandidate c;
        c.sgName = sgName;
        c.deviceNode = (fs::path(devRoot) / sgName).string();
        // The link is resolved because the real path carries both things needed here: its last
        // component is the host:channel:target:lun address, and the components above it name the
        // bus.
        const fs::path resolved = fs::weakly_canonical(dev, ec);
        if (ec) continue;
        if (!parseHctl(resolved.filename().string(), c)) continue;
        c.enumerator = enumeratorForSysfsPath(resolved.string());
        std::error_code ec2;
        // No block directory leaves blockNode empty, which later turns guard into a no-op.
        for (const auto& b : fs::directory_iterator(dev / "block", ec2)) {
            c.blockNode = (fs::path(devRoot) / b.path().filename()).string();
            break;
        }
        found.push_back(std::move(c));
    }
    // Directory order is unspecified, and plain string order would put sg10 before sg2, so the
    // number after "sg" decides.
    std::sort(found.begin(), found.end(), [](const SgCandidate& a, const SgCandidate& b) {
        const int na = std::atoi(a.sgName.c_str() + 2), nb = std::atoi(b.sgName.c_str() + 2);
        return na != nb ? na < nb : a.sgName < b.sgName;
    });
    return found;
}

std::unique_ptr<Device> openSgDevice(const SgCandidate& candidate) {
    const int fd = ::open(candidate.deviceNode.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    int version = 0;
    // The request header that execute fills, with interface id 'S', needs version 3 of the sg
    // driver, which reports itself as 30000 or more.
    if (::ioctl(fd, SG_GET_VERSION_NUM, &version) < 0 || version < 30000) {
        ::close(fd);
        return nullptr;
    }
    // From here the device owns the descriptor; the failure path above had to close it by hand.
    auto device = std::make_unique<SgDevice>(candidate, fd);
    device->enumerator = candidate.enumerator;
    device->driverKey = candidate.blockNode.empty() ? candidate.deviceNode : candidate.blockNode;
    return device;
}

}  // namespace kowdm::service
