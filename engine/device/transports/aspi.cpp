// Transport 14: the built-in ASPI layer over the generic SCSI devices /dev/sgN.
//
// Nothing is loaded from disk: the layer answers the two ASPI entry points
// itself. Host adapters are the kernel's SCSI hosts, numbered as the kernel
// numbers them; a device is addressed by adapter, target and lun (the channel
// the kernel adds is the lowest one that has the device).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "device/transports/module.h"
#include "device/transports/sg_common.h"

namespace ko::device {
namespace {

constexpr int kTargetsPerAdapter = 7;  // targets 0 to 6, lun 0

class AspiLayer {
  public:
    ~AspiLayer() { closeAll(); }

    // GetASPI32SupportInfo: the number of host adapters in the low byte.
    uint32_t supportInfo() {
        int highest = -1;
        if (DIR* d = ::opendir("/sys/class/scsi_host")) {
            while (dirent* e = ::readdir(d)) {
                int n = 0;
                if (std::sscanf(e->d_name, "host%d", &n) == 1 && n > highest) highest = n;
            }
            ::closedir(d);
        }
        int count = highest + 1;
        return uint32_t(count > 255 ? 255 : count);
    }

    // SendASPI32Command with the host adapter inquiry: true when the adapter exists.
    static bool adapterInquiry(int adapter) {
        std::string p = "/sys/class/scsi_host/host" + std::to_string(adapter);
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0;
    }

    // Rebuilds the map from SCSI address to generic device.
    void refresh() {
        std::lock_guard lock(mutex_);
        closeAllLocked();
        nodes_.clear();
        DIR* d = ::opendir("/sys/class/scsi_generic");
        if (!d) return;
        while (dirent* e = ::readdir(d)) {
            if (std::strncmp(e->d_name, "sg", 2) != 0) continue;
            std::string link = std::string("/sys/class/scsi_generic/") + e->d_name + "/device";
            char target[PATH_MAX];
            ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = 0;
            const char* base = std::strrchr(target, '/');
            base = base ? base + 1 : target;
            int h, c, t, l;
            if (std::sscanf(base, "%d:%d:%d:%d", &h, &c, &t, &l) != 4) continue;
            auto key = std::make_tuple(h, t, l);
            auto it = nodes_.find(key);
            if (it == nodes_.end() || c < it->second.channel)
                nodes_[key] = Node{c, std::string("/dev/") + e->d_name, -1};
        }
        ::closedir(d);
    }

    // SendASPI32Command with execute: the device's descriptor, opened on first use.
    int deviceFor(const Address& a, std::string* nodeName) {
        std::lock_guard lock(mutex_);
        auto it = nodes_.find(std::make_tuple(int(a.bus), int(a.target), int(a.lun)));
        if (it == nodes_.end()) return -1;
        if (it->second.fd < 0)
            it->second.fd = ::open(it->second.node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (nodeName) *nodeName = it->second.node;
        return it->second.fd;
    }

  private:
    struct Node {
        int channel;
        std::string node;
        int fd;
    };
    void closeAll() {
        std::lock_guard lock(mutex_);
        closeAllLocked();
    }
    void closeAllLocked() {
        for (auto& [k, n] : nodes_)
            if (n.fd >= 0) {
                ::close(n.fd);
                n.fd = -1;
            }
    }
    std::mutex mutex_;
    std::map<std::tuple<int, int, int>, Node> nodes_;
};

class AspiTransport final : public TransportModule {
  public:
    AspiTransport() { layer_.refresh(); }

    int32_t execute(const Address& a, BusEntry*, Command& c) override {
        int fd = layer_.deviceFor(a, nullptr);
        if (fd < 0) {
            // No such device: the request completes with an error and no sense data.
            std::memset(c.sense, 0, sizeof c.sense);
            return scsiErrorFromSense(c.sense, c.opcode());
        }
        // The kernel aborts a command that outlives its time-out; the data go
        // straight between the caller's buffer and the device.
        return sgExecute(fd, c, c.buffer);
    }

    int32_t guard(BusEntry&, bool) override { return 0; }

    int32_t collect(BusEntry& candidate, const std::function<bool()>& offer) override {
        layer_.refresh();
        int adapters = int(layer_.supportInfo() & 0xFF);
        for (int ha = 0; ha < adapters; ++ha) {
            if (!AspiLayer::adapterInquiry(ha)) continue;
            for (int t = 0; t < kTargetsPerAdapter; ++t) {
                resetBusEntry(candidate);
                candidate.bus = uint8_t(ha);
                candidate.target = uint8_t(t);
                candidate.lun = 0;
                if (!addressName(uint8_t(ha), uint8_t(t), candidate.name)) continue;
                std::string node;
                if (layer_.deviceFor({uint8_t(ha), uint8_t(t), 0}, &node) < 0) continue;
                if (node.size() < sizeof candidate.device)
                    std::memcpy(candidate.device, node.c_str(), node.size() + 1);
                if (!offer()) return 0;
            }
        }
        return 0;
    }

  private:
    AspiLayer layer_;
};

}  // namespace

std::unique_ptr<TransportModule> openAspiTransport(int32_t& result) {
    result = 0;
    return std::make_unique<AspiTransport>();
}

}  // namespace ko::device
