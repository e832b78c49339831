// Transport 12: the system SCSI pass-through, SG_IO on the optical block devices /dev/srN.
//
// Each drive has two descriptors: one for commands and one for address
// requests, as the design keeps a command and a control handle. The
// drive-activity guard reopens the command descriptor exclusively, which keeps
// the desktop from mounting the medium while the guard is on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "device/transports/module.h"
#include "device/transports/sg_common.h"
#include "miru/platform/drives.h"

namespace ko::device {
namespace {

int openDevice(const char* node, bool exclusive) {
    int flags = O_RDWR | O_NONBLOCK | O_CLOEXEC | (exclusive ? O_EXCL : 0);
    return ::open(node, flags);
}

// The adapter's buffer alignment, from the block queue; word alignment when unknown.
uint32_t alignmentMask(const std::string& node) {
    std::string base = node.substr(node.rfind('/') + 1);
    std::string path = "/sys/class/block/" + base + "/queue/dma_alignment";
    uint32_t mask = 3;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        unsigned v = 0;
        if (std::fscanf(f, "%u", &v) == 1 && v < 65536 && ((v + 1) & v) == 0) mask = v;
        std::fclose(f);
    }
    return mask;
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

class SgIoTransport final : public TransportModule {
  public:
    bool usesEntryHandles() const override { return true; }

    int32_t bind(BusEntry& e) override {
        e.controlFd = -1;  // only the command handle is the copy's own
        if (e.commandFd < 0) return 21;
        e.commandFd = ::fcntl(e.commandFd, F_DUPFD_CLOEXEC, 0);
        if (e.commandFd < 0) return 21;
        std::lock_guard lk(inflightMutex_);
        ++inflight_[e.device];
        return 0;
    }

    void unbind(BusEntry& e) override {
        if (e.commandFd >= 0) ::close(e.commandFd);
        e.commandFd = -1;
        std::lock_guard lk(inflightMutex_);
        if (--inflight_[e.device] <= 0) {
            inflight_.erase(e.device);
            inflightDone_.notify_all();
        }
    }

    int32_t execute(const Address&, BusEntry* e, Command& c) override {
        if (!e || e->commandFd < 0) return 21;
        uint32_t length = c.direction == 3 ? 0 : c.length;
        auto address = reinterpret_cast<uintptr_t>(c.buffer);
        if (length == 0 || (address & e->alignMask) == 0)
            return sgExecute(e->commandFd, c, c.buffer);
        // The caller's buffer does not suit the adapter: go through an aligned copy.
        std::size_t align = std::size_t(e->alignMask) + 1;
        std::size_t size = (length + align - 1) / align * align;
        std::unique_ptr<void, FreeDeleter> bounce(std::aligned_alloc(align < 8 ? 8 : align, size));
        if (!bounce) return 21;
        if (c.direction == 2) std::memcpy(bounce.get(), c.buffer, length);
        int32_t r = sgExecute(e->commandFd, c, bounce.get());
        if (c.direction == 1) std::memcpy(c.buffer, bounce.get(), length);
        return r;
    }

    int32_t guard(BusEntry& e, bool on) override {
        // A duplicate still in a command keeps the old open alive (an exclusive
        // one would make the new exclusive open fail): the guard waits for the
        // drive's commands in flight. It runs under the table lock, so no new
        // one starts meanwhile.
        {
            std::unique_lock lk(inflightMutex_);
            inflightDone_.wait(lk, [&] { return inflight_.find(e.device) == inflight_.end(); });
        }
        if (e.commandFd >= 0) ::close(e.commandFd);
        e.commandFd = openDevice(e.device, on);
        return e.commandFd >= 0 && e.controlFd >= 0 ? 0 : 21;
    }

    int32_t collect(BusEntry& candidate, const std::function<bool()>& offer) override {
        for (const auto& d : miru::platform::opticalDrives()) {
            resetBusEntry(candidate);
            if (d.deviceNode.size() >= sizeof candidate.device) continue;
            std::memcpy(candidate.device, d.deviceNode.c_str(), d.deviceNode.size() + 1);
            candidate.controlFd = ::open(candidate.device, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (candidate.controlFd < 0) continue;
            candidate.commandFd = openDevice(candidate.device, false);
            if (candidate.commandFd < 0) {
                releaseEntry(candidate);
                continue;
            }
            int host = 0, channel = 0, target = 0, lun = 0;
            if (sgAddress(candidate.commandFd, host, channel, target, lun)) {
                candidate.bus = uint8_t(host);
                candidate.target = uint8_t(target);
                candidate.lun = uint8_t(lun);
            } else {
                candidate.bus = uint8_t(d.letter);
            }
            candidate.alignMask = alignmentMask(d.deviceNode);
            std::snprintf(candidate.name, sizeof candidate.name, "%c:", d.letter);
            // A candidate the INQUIRY test turns away is overwritten by the next one.
            bool more = offer();
            if (!more) break;
        }
        return 0;
    }

  private:
    std::mutex inflightMutex_;
    std::condition_variable inflightDone_;
    std::map<std::string, int> inflight_;  // commands in flight by device node

  public:
    void releaseEntry(BusEntry& e) override {
        if (e.commandFd >= 0) ::close(e.commandFd);
        if (e.controlFd >= 0) ::close(e.controlFd);
        e.commandFd = e.controlFd = -1;
    }
};

}  // namespace

std::unique_ptr<TransportModule> openSgIoTransport(int32_t& result) {
    result = 0;
    return std::make_unique<SgIoTransport>();
}

}  // namespace ko::device
