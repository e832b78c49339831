// The service core: the device table, request dispatch, guards and virtual
// control, independent of how requests arrive (the socket server feeds it;
// tests and the fuzz target call it directly).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "device.h"
#include "request.h"

namespace kowdm::service {

// A request's bytes: input on arrival, the reply's output afterwards. Buffers
// are recycled by their client, so the data path allocates nothing per command.
struct Buffer {
    std::unique_ptr<uint8_t[]> bytes;
    size_t capacity = 0;
    size_t length = 0;
    size_t accounted = 0;  // what the client counts as in flight for this buffer
    std::span<uint8_t> span() { return {bytes.get(), length}; }
};

// The other end of a conversation: one socket connection.
class Client {
public:
    virtual ~Client() = default;
    // Sends one reply; a client that has gone away drops it.
    virtual void send(uint32_t id, uint32_t code, uint32_t status, std::span<const uint8_t> out) = 0;
    // Sends the first `length` bytes of a request's own buffer as its reply and gives the
    // buffer back once they are out. A connection queues it, so that the drive's worker
    // never waits for a client that reads slowly.
    virtual void sendBuffer(uint32_t id, uint32_t code, uint32_t status, std::unique_ptr<Buffer> buffer,
                            size_t length) {
        send(id, code, status, std::span<const uint8_t>(buffer->bytes.get(), length));
        giveBuffer(std::move(buffer));
    }

    // A buffer of at least `size` bytes (contents undefined), from the pool when one fits.
    std::unique_ptr<Buffer> takeBuffer(size_t size);
    void giveBuffer(std::unique_ptr<Buffer> buffer);
    // Bytes held by requests in flight; the reader waits while it is above the limit,
    // which bounds the memory one client can tie up. False when the wait was given up.
    bool waitForRoom(size_t limit);
    // Ends any wait for room, now and later (the connection is closing).
    void stopWaiting();
    // Bytes of buffers handed out and not yet given back.
    size_t inFlight();

private:
    std::mutex mutex_;
    std::condition_variable room_;
    std::vector<std::unique_ptr<Buffer>> pool_;
    size_t inFlight_ = 0;
    bool stopWaiting_ = false;
};

class Service {
public:
    struct Options {
        nlohmann::json config = nlohmann::json::object();
        std::string stateDir;
        bool threaded = true;  // one worker thread per device; false runs requests inline
    };

    // Creates the virtual recorders of the configuration (default two) and opens the real
    // drives unless the configuration says "realDrives": false. Null with `error` set when
    // the configuration cannot be used.
    static std::unique_ptr<Service> create(const Options& options, std::string& error);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // One decoded request; `input` holds its inLength bytes. May reply before returning or
    // later from a worker thread.
    void handle(const std::shared_ptr<Client>& client, const Header& header, std::unique_ptr<Buffer> input);
    // The client closed: its held guard-on requests end with it.
    void clientGone(Client* client);

    void saveAll();
    // Finishes the command each worker is running and stops the workers.
    void stop();

    size_t deviceCount() {
        std::shared_lock lock(devicesMutex_);
        return devices_.size();
    }

    // For tests and the fuzz target: a device added before any request.
    void addDevice(std::unique_ptr<Device> device);

private:
    struct Job;
    struct Worker;
    // Slots live as long as the service, so a pointer to one stays valid; a real drive
    // that disappears is retired (no longer found) rather than removed.
    struct Slot {
        std::unique_ptr<Device> device;
        std::unique_ptr<Worker> worker;
        bool isVirtual = false;
        int virtualIndex = -1;
        std::string sgName;  // real drives: the kernel's name, which identifies them across scans
        bool retired = false;
        // A virtual recorder taken off the bus: unlisted and unreachable by address, but
        // still known to the control requests so that it can be plugged in again.
        bool unplugged = false;
    };
    struct HeldGuard {
        Client* client;
        std::weak_ptr<Client> owner;
        uint32_t id;
        Slot* slot;
    };

    explicit Service(const Options& options);
    // Opens real drives that appeared since the last scan and retires those that went away.
    void scanRealDrives();
    void startWorker(Slot& slot);
    Slot* find(const Address& address);
    Slot* findVirtual(const nlohmann::json& drive);
    void run(Slot& slot, Job& job);
    void submit(Slot& slot, Job job);
    void runExecute(Slot& slot, Job& job);
    void runControl(Slot& slot, Job& job);
    void replyJson(Client& client, const Header& header, const nlohmann::json& reply);
    void listDevices(Client& client, const Header& header);
    void describeDevice(Client& client, const Header& header, std::span<const uint8_t> input);
    void guardOn(const std::shared_ptr<Client>& client, const Header& header, std::span<const uint8_t> input);
    void guardOff(Client& client, const Header& header, std::span<const uint8_t> input);
    void control(const std::shared_ptr<Client>& client, const Header& header, std::unique_ptr<Buffer> input);
    nlohmann::json listJson();
    // Takes a virtual recorder off the bus or puts it back; the reply says why not.
    nlohmann::json setPlugged(const nlohmann::json& drive, bool plugged);

    Options options_;
    bool realDrives_ = false;
    std::string sysfsRoot_, devRoot_;
    std::shared_mutex devicesMutex_;  // guards the table; readers share it, a scan takes it alone
    std::vector<std::unique_ptr<Slot>> devices_;
    std::mutex guardMutex_;
    std::vector<HeldGuard> guards_;
    // Counts changes of the device list (drives appearing or going away), so that a
    // client can notice them by asking for the number instead of listing again.
    std::atomic<uint64_t> changes_{0};
};

}  // namespace kowdm::service
