#include "service.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "json_limits.h"
#include "sg_device.h"

namespace kowdm::service {
namespace fs = std::filesystem;
namespace rec = wire::rec;

// Bus 2, target 0 gives "h2t0". The lun is left out. findVirtual accepts this text as the name of
// a drive.
std::string Device::name() const {
    return "h" + std::to_string(address.bus) + "t" + std::to_string(address.target);
}

// ---------------------------------------------------------------- client buffers

std::unique_ptr<Buffer> Client::takeBuffer(size_t size) {
    std::unique_ptr<Buffer> buffer;
    {
        // The lock covers the pool and the count only; a large allocation further down does not
        // hold up threads that give buffers back.
        std::lock_guard lock(mutex_);
        // Any pooled buffer large enough will do; the largest is the likeliest fit.
        auto it = std::find_if(pool_.begin(), pool_.end(), [&](auto& b) { return b->capacity >= size; });
        if (it != pool_.end()) {
            buffer = std::move(*it);
            pool_.erase(it);
        } else if (!pool_.empty()) {
            // No pooled buffer is large enough, so one is taken anyway and its memory replaced
            // below. The pool then does not fill up with buffers too small for the current
            // requests.
            buffer = std::move(pool_.back());
            pool_.pop_back();
        }
        // Counts the size asked for, not the capacity, and does not wait for room: the reader
        // calls waitForRoom before it takes a buffer.
        inFlight_ += size;
    }
    if (!buffer) buffer = std::make_unique<Buffer>();
    // A request for 5000 bytes steps from 4096 to 8192 and allocates that; a later one for 8000
    // bytes then fits without a new allocation.
    if (buffer->capacity < size) {
        // Round up so that slowly growing requests settle on one size.
        size_t capacity = 4096;
        while (capacity < size) capacity *= 2;
        // The memory is left uninitialised, and a reused buffer still holds old bytes, so whoever
        // takes a buffer must write what is later sent from it.
        buffer->bytes = std::make_unique_for_overwrite<uint8_t[]>(capacity);
        buffer->capacity = capacity;
    }
    buffer->length = size;
    // Kept apart from length, which runExecute changes to the reply's length. giveBuffer must
    // subtract exactly what was added here.
    buffer->accounted = size;
    return buffer;
}

// Null is accepted because run calls this even when the buffer has already left with the reply.
void Client::giveBuffer(std::unique_ptr<Buffer> buffer) {
    if (!buffer) return;
    std::lock_guard lock(mutex_);
    // The count is unsigned; the minimum keeps it from wrapping below zero, which would block
    // waitForRoom until shutdown.
    inFlight_ -= std::min(inFlight_, buffer->accounted);
    buffer->accounted = 0;
    // At most 16 buffers are kept for reuse; one beyond that is freed with the parameter.
    if (pool_.size() < 16) pool_.push_back(std::move(buffer));
    room_.notify_all();
}

// Waits until the bytes in flight are at or below the limit, not until the next request would fit.
// One request can therefore exceed the limit, and one larger than the limit itself still gets
// through instead of waiting for ever. False means the client is being stopped.
bool Client::waitForRoom(size_t limit) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return inFlight_ <= limit || stopWaiting_; });
    return !stopWaiting_;
}

size_t Client::inFlight() {
    std::lock_guard lock(mutex_);
    return inFlight_;
}

void Client::stopWaiting() {
    // The flag changes under the mutex so that a thread between testing it and going to sleep in
    // waitForRoom cannot miss the wake-up.
    std::lock_guard lock(mutex_);
    stopWaiting_ = true;
    room_.notify_all();
}

// ---------------------------------------------------------------- workers

struct Service::Job {
    // Keeps the client alive until its job is done, even if the connection's reader has ended in
    // the meantime.
    std::shared_ptr<Client> client;
    Header header;
    std::unique_ptr<Buffer> buffer;
};

constexpr int kSpinMicroseconds = 200;

// Tells the processor that the thread is spinning; on other architectures it compiles to nothing.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// One thread and its queue. The mutex guards ring, head, count and stopping; queued repeats count
// as an atomic, so that pop can watch for work without taking the lock.
struct Service::Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<Job> ring;  // a ring of jobs, grown by doubling and then reused
    // head is the oldest job; the jobs in use sit at (head + i) % ring.size() for i below count.
    size_t head = 0, count = 0;
    bool stopping = false;
    std::thread thread;

    void push(Job job) {
        std::lock_guard lock(mutex);
        // A full ring is unrolled into the larger one, oldest job first. With 16 entries and head
        // at 5, entries 5 to 15 move to 0 to 10 and 0 to 4 move to 11 to 15; the new job then goes
        // to 16. The first push also comes through here, so the modulo below has a ring size other
        // than zero.
        if (count == ring.size()) {
            std::vector<Job> bigger(ring.empty() ? 16 : ring.size() * 2);
            for (size_t i = 0; i < count; ++i) bigger[i] = std::move(ring[(head + i) % ring.size()]);
            ring = std::move(bigger);
            head = 0;
        }
        ring[(head + count) % ring.size()] = std::move(job);
        ++count;
        queued.store(count, std::memory_order_release);
        wake.notify_one();
    }
    std::atomic<size_t> queued{0};

    // Blocks until there is a job, or returns false at shutdown, which ends the worker's loop.
    bool pop(Job& job) {
        // A streaming client sends its next command within microseconds of the reply; catching
        // it awake saves the wake-up of a sleeping thread, the largest cost on the data path.
        const auto spinUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicroseconds);
        // The spin reads the atomic alone, so it does not compete with push for the mutex. What it
        // sees is only a hint; count is tested again under the lock.
        while (queued.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < spinUntil) {
            cpuRelax();
        }
        std::unique_lock lock(mutex);
        // The condition is tested before sleeping, so a notification sent while this thread was
        // still spinning is not lost.
        wake.wait(lock, [&] { return count > 0 || stopping; });
        // At shutdown what is still queued is dropped unanswered: the service is going away.
        if (stopping || count == 0) return false;
        // Moving the job out leaves an empty entry, so the ring keeps neither the client nor the
        // buffer alive.
        job = std::move(ring[head]);
        head = (head + 1) % ring.size();
        --count;
        queued.store(count, std::memory_order_release);
        return true;
    }
};

// A slot without a worker runs its job on the calling thread, and any reply is sent before this
// returns. That is the case when options_.threaded is off.
void Service::submit(Slot& slot, Job job) {
    if (!slot.worker) {
        run(slot, job);
        return;
    }
    slot.worker->push(std::move(job));
}

void Service::run(Slot& slot, Job& job) {
    if (job.header.code == wire::kExecute) {
        runExecute(slot, job);
    } else {
        runControl(slot, job);
    }
    // After a successful execute the buffer has moved into the reply and this passes null; after
    // an error, a control request or a command left unanswered, this is where the buffer goes
    // back.
    job.client->giveBuffer(std::move(job.buffer));
    // The worker's Job variable lives on between jobs. Without this an idle worker would keep a
    // closed connection's client alive until its next job.
    job.client.reset();
}

// ---------------------------------------------------------------- creation

Service::Service(const Options& options) : options_(options) {}

// The worker threads use the slots and this object, so they must be joined before the members are
// destroyed. A stop made earlier leaves nothing to do here.
Service::~Service() { stop(); }

namespace {

bool makePrivateDir(const std::string& path, std::string& error) {
    std::error_code ec;
    // The result is true only when the folder was made by this call; a folder that already exists
    // gives false and no error.
    const bool created = fs::create_directories(path, ec);
    if (ec) {
        error = "cannot create the state folder " + path + ": " + ec.message();
        return false;
    }
    // Only a folder made here is made private; one the user named keeps its mode.
    if (created) ::chmod(path.c_str(), 0700);
    return true;
}

}  // namespace

// Returns null with `error` set on failure. Most of the configuration is checked before a folder
// is made or a device opened; after that, an early return destroys the service, whose destructor
// ends any workers the scan has started.
std::unique_ptr<Service> Service::create(const Options& options, std::string& error) {
    std::unique_ptr<Service> service(new Service(options));
    const nlohmann::json& config = options.config;
    if (!config.is_object()) {
        error = "the configuration must be a JSON object";
        return nullptr;
    }
    // Without "drives" in the configuration there are two virtual recorders with default settings;
    // an empty array gives none.
    nlohmann::json drives = nlohmann::json::array({nlohmann::json::object(), nlohmann::json::object()});
    if (config.contains("drives")) {
        drives = config["drives"];
        if (!drives.is_array()) {
            error = "\"drives\" must be an array of drive objects";
            return nullptr;
        }
    }
    // A bus byte of 0xFF ends the device list and the list reply holds 32 records.
    if (drives.size() > 32) {
        error = "at most 32 virtual recorders can be configured";
        return nullptr;
    }
    bool realDrives = true;
    std::string sysfsRoot = "/sys", devRoot = "/dev";
    // value() falls back to the default when the key is missing but throws when the value has the
    // wrong type.
    try {
        realDrives = config.value("realDrives", true);
        sysfsRoot = config.value("sysfsRoot", sysfsRoot);
        devRoot = config.value("devRoot", devRoot);
    } catch (const nlohmann::json::exception&) {
        error = "\"realDrives\" must be true or false, \"sysfsRoot\" and \"devRoot\" texts";
        return nullptr;
    }

    if (!options.stateDir.empty() && !makePrivateDir(options.stateDir, error)) return nullptr;

    service->realDrives_ = realDrives;
    service->sysfsRoot_ = sysfsRoot;
    service->devRoot_ = devRoot;
    // Real drives first, so that they keep their natural addresses.
    if (realDrives) service->scanRealDrives();

    int index = 0;
    for (const auto& driveConfig : drives) {
        if (!driveConfig.is_object()) {
            error = "drive " + std::to_string(index) + " of \"drives\" is not a JSON object";
            return nullptr;
        }
        std::string dir;
        if (!options.stateDir.empty()) {
            // The folder follows the position in the array: the first entry uses drive0, the
            // second drive1. Reordering the entries therefore pairs the drives with each other's
            // folders.
            dir = (fs::path(options.stateDir) / ("drive" + std::to_string(index))).string();
            if (!makePrivateDir(dir, error)) return nullptr;
        }
        std::unique_ptr<VirtualDrive> drive;
        try {
            drive = VirtualDrive::create(driveConfig, dir, index);
        } catch (const std::exception& e) {
            error = "virtual recorder " + std::to_string(index) + ": " + e.what();
            return nullptr;
        }
        if (!drive) {
            error = "virtual recorder " + std::to_string(index) + " could not be created";
            return nullptr;
        }
        auto slot = std::make_unique<Slot>();
        slot->device = makeVirtualDevice(std::move(drive), index);
        slot->isVirtual = true;
        slot->virtualIndex = index;
        // No lock is needed yet: the service has not been handed out, and the workers already
        // running touch only their own slot.
        service->devices_.push_back(std::move(slot));
        ++index;
    }

    // Real drives got their workers during the scan, so this starts those of the virtual
    // recorders, once all of them have been created.
    for (auto& slot : service->devices_) {
        if (!slot->worker) service->startWorker(*slot);
    }
    return service;
}

void Service::startWorker(Slot& slot) {
    if (!options_.threaded || slot.worker) return;
    slot.worker = std::make_unique<Worker>();
    // devices_ owns each slot through a pointer, so this address stays good when the vector grows.
    Slot* s = &slot;
    slot.worker->thread = std::thread([this, s] {
        Job job;
        while (s->worker->pop(job)) run(*s, job);
    });
}

void Service::scanRealDrives() {
    const std::vector<SgCandidate> candidates = findOpticalSgDevices(sysfsRoot_, devRoot_);
    std::unique_lock lock(devicesMutex_);
    for (auto& slot : devices_) {
        if (slot->isVirtual || slot->retired || slot->sgName.empty()) continue;
        const bool present = std::any_of(candidates.begin(), candidates.end(),
                                         [&](const SgCandidate& c) { return c.sgName == slot->sgName; });
        if (!present) {
            slot->retired = true;
            ++changes_;
        }
    }
    auto inUse = [&](const Address& a) {
        return std::any_of(devices_.begin(), devices_.end(),
                           [&](auto& s) { return !s->retired && s->device->address == a; });
    };
    for (const SgCandidate& c : candidates) {
        const bool known = std::any_of(devices_.begin(), devices_.end(),
                                       [&](auto& s) { return !s->retired && s->sgName == c.sgName; });
        if (known) continue;
        auto device = openSgDevice(c);
        if (!device) continue;
        // (SCSI host, target, lun) when the host number is below the virtual recorders' range
        // and the triple is free; otherwise the lowest bus number no drive uses.
        const Address natural{uint8_t(c.host), uint8_t(c.target), uint8_t(c.lun)};
        if (c.host < kVirtualBusBase && c.target <= 255 && c.lun <= 255 && c.channel == 0 && !inUse(natural)) {
            device->address = natural;
        } else {
            int bus = 0;
            while (bus < kVirtualBusBase && std::any_of(devices_.begin(), devices_.end(), [&](auto& s) {
                       return !s->retired && s->device->address.bus == bus;
                   })) {
                ++bus;
            }
            if (bus == kVirtualBusBase) continue;  // no free address: leave the drive out
            device->address = Address{uint8_t(bus), 0, 0};
        }
        auto slot = std::make_unique<Slot>();
        slot->device = std::move(device);
        slot->sgName = c.sgName;
        Slot& added = *slot;
        devices_.push_back(std::move(slot));
        ++changes_;
        startWorker(added);
    }
}

void Service::addDevice(std::unique_ptr<Device> device) {
    std::unique_lock lock(devicesMutex_);
    auto slot = std::make_unique<Slot>();
    slot->device = std::move(device);
    devices_.push_back(std::move(slot));
}

// Waits for the command each worker is running. devicesMutex_ is held during the joins, so nothing
// that runs on a worker may lock it.
void Service::stop() {
    std::unique_lock lock(devicesMutex_);
    for (auto& slot : devices_) {
        if (!slot->worker) continue;
        {
            // This is the worker's own mutex. It must be released before the join, because pop
            // needs it to wake up and see the flag.
            std::lock_guard lock(slot->worker->mutex);
            slot->worker->stopping = true;
            slot->worker->wake.notify_all();
        }
        if (slot->worker->thread.joinable()) slot->worker->thread.join();
        slot->worker.reset();
    }
}

void Service::saveAll() {
    std::shared_lock lock(devicesMutex_);
    for (auto& slot : devices_) {
        try {
            slot->device->save();
        } catch (const std::exception&) {
            // One drive failing to save must not keep the others from saving.
        }
    }
}

Service::Slot* Service::find(const Address& address) {
    std::shared_lock lock(devicesMutex_);
    for (auto& slot : devices_) {
        if (!slot->retired && !slot->unplugged && slot->device->address == address) return slot.get();
    }
    return nullptr;
}

// ---------------------------------------------------------------- dispatch

void Service::handle(const std::shared_ptr<Client>& client, const Header& header, std::unique_ptr<Buffer> input) {
    // This views the buffer's memory and is good only until input is passed on or given back. The
    // cases that end in break keep input until the end of the function.
    const std::span<const uint8_t> in = input ? std::span<const uint8_t>(input->span()) : std::span<const uint8_t>();
    switch (header.code) {
        case wire::kExecute: {
            ExecuteRecord record;
            if (const int err = decodeExecute(header, in, record)) {
                client->send(header.id, header.code, uint32_t(err), {});
                break;
            }
            Slot* slot = find(record.address);
            if (!slot) {
                client->send(header.id, header.code, ENODEV, {});
                break;
            }
            // The reply goes out of the same buffer: grow it for the data-in phase now, on the
            // reader, so the worker only runs the command.
            const uint32_t replyLength = executeReplyLength(record);
            if (input->capacity < replyLength) {
                auto bigger = client->takeBuffer(replyLength);
                std::memcpy(bigger->bytes.get(), input->bytes.get(), input->length);
                // takeBuffer set the length to the reply's size. The worker decodes the request
                // again by this length, so it must be the request's own.
                bigger->length = input->length;
                client->giveBuffer(std::move(input));
                input = std::move(bigger);
            }
            // The job owns the buffer from here on and run gives it back, hence the return past
            // the giveBuffer at the end.
            submit(*slot, Job{client, header, std::move(input)});
            return;
        }
        case wire::kListDevices:
            listDevices(*client, header);
            break;
        case wire::kDescribe:
            describeDevice(*client, header, in);
            break;
        case wire::kGuardOn:
            guardOn(client, header, in);
            break;
        case wire::kGuardOff:
            guardOff(*client, header, in);
            break;
        case wire::kVirtualControl:
            control(client, header, std::move(input));
            return;
        default:
            client->send(header.id, header.code, EINVAL, {});
            break;
    }
    client->giveBuffer(std::move(input));
}

// Decodes the record a second time because the job carries only the header and the raw bytes. The
// reply is built in the same buffer: the record at the front, the data phase directly behind it.
void Service::runExecute(Slot& slot, Job& job) {
    ExecuteRecord record;
    Buffer& buffer = *job.buffer;
    if (const int err = decodeExecute(job.header, std::span<const uint8_t>(buffer.bytes.get(), buffer.length), record)) {
        job.client->send(job.header.id, job.header.code, uint32_t(err), {});  // checked on arrival; never silent
        return;
    }
    const uint32_t replyLength = executeReplyLength(record);
    std::span<uint8_t> data;
    if (record.direction == rec::kDirIn) {
        data = std::span<uint8_t>(buffer.bytes.get() + wire::kDriverRequestSize, record.dataLength);
        // The memory may hold bytes of an earlier request. Clearing it makes the part a drive does
        // not deliver go back as zeros.
        std::memset(data.data(), 0, data.size());
    } else if (record.direction == rec::kDirOut) {
        data = std::span<uint8_t>(buffer.bytes.get() + wire::kDriverRequestSize, record.dataLength);
    }
    CommandResult result;
    try {
        result = slot.device->execute(std::span<const uint8_t>(record.cdb.data(), record.cdbLength),
                                      record.direction, data, record.timeoutMs);
    } catch (const std::exception&) {
        // A drive that throws has failed the command without sense data.
        result = CommandResult{};
        result.status = 4;
    }
    // No reply is sent, but the buffer is still in the job, so run gives it back and the client's
    // in-flight count falls.
    if (result.neverComplete) return;  // the client's own time-out ends this one
    buffer.length = replyLength;
    // What the drive did not deliver of a data-in phase travels back, so the
    // client can tell a short read from a full one (the bytes are zero).
    const uint32_t residual = record.direction == rec::kDirIn && result.dataInLength < record.dataLength
                                  ? record.dataLength - result.dataInLength
                                  : 0;
    // A read of 65536 bytes of which the drive delivered 2048 reports a residual of 63488; a
    // data-out phase reports 0.
    fillRecordOutcome(buffer.span(), result.status, result.sense, residual);
    // The 0 says that the service carried out the request; whether the command itself succeeded
    // stands in the record's status.
    job.client->sendBuffer(job.header.id, job.header.code, 0, std::move(job.buffer), replyLength);
}

void Service::listDevices(Client& client, const Header& header) {
    uint8_t out[3 * 32 + 1];
    size_t n = 0;
    // Whole records only, always ended by the 0xFF byte, never beyond the caller's buffer.
    const size_t room = std::min<size_t>(header.outCapacity, sizeof out);
    if (room == 0) {
        client.send(header.id, header.code, ENOBUFS, {});
        return;
    }
    // A scan is the moment to notice drives plugged in or pulled out since the last one.
    if (realDrives_) scanRealDrives();
    std::shared_lock lock(devicesMutex_);
    // Real drives first, then the virtual recorders in their order.
    for (const bool wantVirtual : {false, true}) {
        for (auto& slot : devices_) {
            if (slot->retired || slot->unplugged || slot->isVirtual != wantVirtual) continue;
            if (n + 3 + 1 > room) break;
            out[n++] = slot->device->address.bus;
            out[n++] = slot->device->address.target;
            out[n++] = slot->device->address.lun;
        }
    }
    out[n++] = 0xFF;
    client.send(header.id, header.code, 0, std::span<const uint8_t>(out, n));
}

void Service::describeDevice(Client& client, const Header& header, std::span<const uint8_t> input) {
    Address address;
    if (decodeAddress(input, address) != 0) {
        client.send(header.id, header.code, EINVAL, {});
        return;
    }
    if (header.outCapacity < wire::kDescribeSize) {
        client.send(header.id, header.code, ENOBUFS, {});
        return;
    }
    Slot* slot = find(address);
    if (!slot) {
        client.send(header.id, header.code, ENODEV, {});
        return;
    }
    // Three address bytes, then two text fields of 260 bytes at offsets 3 and 263. Starting from
    // zeros keeps stack contents out of the unused parts.
    uint8_t out[wire::kDescribeSize] = {};
    out[0] = address.bus;
    out[1] = address.target;
    out[2] = address.lun;
    putUtf16(std::span<uint8_t>(out + 3, 260), slot->device->enumerator.c_str());
    putUtf16(std::span<uint8_t>(out + 263, 260), slot->device->driverKey.c_str());
    client.send(header.id, header.code, 0, out);
}

// On success nothing is sent: the request stays open until the same client's guardOff answers it
// by the stored id. Errors are answered at once.
void Service::guardOn(const std::shared_ptr<Client>& client, const Header& header, std::span<const uint8_t> input) {
    Address address;
    if (decodeAddress(input, address) != 0) {
        client->send(header.id, header.code, EINVAL, {});
        return;
    }
    Slot* slot = find(address);
    if (!slot) {
        client->send(header.id, header.code, ENODEV, {});
        return;
    }
    std::lock_guard lock(guardMutex_);
    const bool first = std::none_of(guards_.begin(), guards_.end(), [&](auto& g) { return g.slot == slot; });
    // The drive is told only about the first guard; further ones are just recorded. Holding
    // guardMutex_ across the call keeps it in step with guards_ when another client lifts a guard
    // at the same moment.
    if (first) slot->device->guard(true);
    guards_.push_back(HeldGuard{client.get(), client, header.id, slot});
}

// Lifts every guard this client holds on the drive. If it set two, with ids 5 and 6, and another
// client set one, both 5 and 6 are completed here and the drive stays guarded for the other
// client.
void Service::guardOff(Client& client, const Header& header, std::span<const uint8_t> input) {
    Address address;
    if (decodeAddress(input, address) != 0) {
        client.send(header.id, header.code, EINVAL, {});
        return;
    }
    Slot* slot = find(address);
    if (!slot) {
        client.send(header.id, header.code, ENODEV, {});
        return;
    }
    std::vector<uint32_t> released;
    {
        std::lock_guard lock(guardMutex_);
        // The guard belongs to the client that set it; another client cannot lift it.
        for (auto it = guards_.begin(); it != guards_.end();) {
            if (it->slot == slot && it->client == &client) {
                released.push_back(it->id);
                it = guards_.erase(it);
            } else {
                ++it;
            }
        }
        const bool last = std::none_of(guards_.begin(), guards_.end(), [&](auto& g) { return g.slot == slot; });
        // A client that held no guard here changes nothing at the drive, though it still gets
        // status 0.
        if (last && !released.empty()) slot->device->guard(false);
    }
    // The guard-off request is answered first, then the guard-on requests it ended. The sends come
    // after guardMutex_ is released.
    client.send(header.id, header.code, 0, {});
    for (uint32_t id : released) client.send(id, wire::kGuardOn, 0, {});
}

// Drops the guards of a client whose reader has ended, without completing their open requests. The
// pointer serves only for comparison.
void Service::clientGone(Client* client) {
    std::lock_guard lock(guardMutex_);
    std::vector<Slot*> touched;
    for (auto it = guards_.begin(); it != guards_.end();) {
        if (it->client == client) {
            touched.push_back(it->slot);
            it = guards_.erase(it);
        } else {
            ++it;
        }
    }
    // All the client's guards are gone before any slot is judged, so two of its own on one drive
    // do not keep that drive guarded.
    for (Slot* slot : touched) {
        const bool last = std::none_of(guards_.begin(), guards_.end(), [&](auto& g) { return g.slot == slot; });
        if (last) slot->device->guard(false);
    }
}

// ---------------------------------------------------------------- virtual control

void Service::replyJson(Client& client, const Header& header, const nlohmann::json& reply) {
    // Text that is not valid UTF-8 gets replacement characters; by default dump would throw.
    const std::string text = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // A reply goes out whole or not at all, since JSON cut short could not be parsed. The short
    // error text takes its place, and ENOBUFS is left for buffers too small even for that.
    if (text.size() > header.outCapacity) {
        const std::string small = nlohmann::json{{"ok", false}, {"error", "the reply does not fit the caller's buffer"}}.dump();
        if (small.size() <= header.outCapacity) {
            client.send(header.id, header.code, 0, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(small.data()), small.size()));
        } else {
            client.send(header.id, header.code, ENOBUFS, {});
        }
        return;
    }
    client.send(header.id, header.code, 0, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The first virtual recorder can be named as 0, "0" or by its device name.
Service::Slot* Service::findVirtual(const nlohmann::json& drive) {
    std::shared_lock lock(devicesMutex_);
    for (auto& slot : devices_) {
        if (!slot->isVirtual) continue;
        if (drive.is_number_integer() && drive.get<int64_t>() == slot->virtualIndex) return slot.get();
        if (drive.is_string()) {
            const std::string& text = drive.get_ref<const std::string&>();
            if (text == slot->device->name() || text == std::to_string(slot->virtualIndex)) return slot.get();
        }
    }
    return nullptr;
}

nlohmann::json Service::listJson() {
    if (realDrives_) scanRealDrives();
    std::shared_lock lock(devicesMutex_);
    nlohmann::json drives = nlohmann::json::array();
    for (auto& slot : devices_) {
        if (slot->retired || slot->unplugged) continue;
        nlohmann::json entry;
        try {
            entry = slot->device->describe();
        } catch (const std::exception& e) {
            entry = {{"error", e.what()}};
        }
        if (!entry.is_object()) entry = {{"description", entry}};
        entry["name"] = slot->device->name();
        entry["bus"] = slot->device->address.bus;
        entry["target"] = slot->device->address.target;
        entry["lun"] = slot->device->address.lun;
        entry["virtual"] = slot->isVirtual;
        if (slot->isVirtual) entry["index"] = slot->virtualIndex;
        drives.push_back(std::move(entry));
    }
    return {{"ok", true}, {"drives", std::move(drives)}};
}

void Service::control(const std::shared_ptr<Client>& client, const Header& header, std::unique_ptr<Buffer> input) {
    nlohmann::json request;
    const uint8_t* p = input ? input->bytes.get() : nullptr;
    const size_t n = input ? input->length : 0;
    // Bounded before parsing: the JSON library recurses through nested values, and a
    // request nested deeply enough would overflow the stack of the service.
    if (n > wire::kMaxControlBytes || !wire::jsonDepthWithin(std::span<const uint8_t>(p, n))) {
        replyJson(*client, header,
                  {{"ok", false},
                   {"error", "control request refused: larger than " + std::to_string(wire::kMaxControlBytes) +
                                 " bytes or nested deeper than " + std::to_string(wire::kMaxJsonDepth) + " levels"}});
        client->giveBuffer(std::move(input));
        return;
    }
    request = nlohmann::json::parse(p, p + n, nullptr, false);
    if (request.is_discarded() || !request.is_object() || !request.contains("op") || !request["op"].is_string()) {
        replyJson(*client, header, {{"ok", false}, {"error", "malformed control request: expected a JSON object with \"op\""}});
        client->giveBuffer(std::move(input));
        return;
    }
    const std::string op = request["op"];
    if (op == "list") {
        replyJson(*client, header, listJson());
    } else if (op == "version") {
        // Clients show which service they talk to; the numbers follow the project's version.
        replyJson(*client, header, {{"ok", true}, {"major", wire::kServiceVersionMajor}, {"minor", wire::kServiceVersionMinor},
                                    {"build", wire::kServiceVersionBuild}});
    } else if (op == "save") {
        saveAll();
        replyJson(*client, header, {{"ok", true}});
    } else if (op == "changes") {
        // Real drives are looked for here too, so that polling the number is enough to
        // notice a drive plugged in or pulled out.
        if (realDrives_) scanRealDrives();
        replyJson(*client, header, {{"ok", true}, {"changes", changes_.load()}});
    } else if ((op == "unplug" || op == "plug") && request.contains("drive")) {
        replyJson(*client, header, setPlugged(request["drive"], op == "plug"));
    } else if (!request.contains("drive")) {
        replyJson(*client, header, {{"ok", false}, {"error", "the request names no drive"}});
    } else if (Slot* slot = findVirtual(request["drive"]); !slot) {
        replyJson(*client, header, {{"ok", false}, {"error", "no virtual recorder " + request["drive"].dump()}});
    } else {
        // Media changes run on the drive's worker, in order with its commands.
        submit(*slot, Job{client, header, std::move(input)});
        return;
    }
    client->giveBuffer(std::move(input));
}

nlohmann::json Service::setPlugged(const nlohmann::json& drive, bool plugged) {
    Slot* slot = findVirtual(drive);
    if (!slot) return {{"ok", false}, {"error", "no virtual recorder " + drive.dump()}};
    // Alone on the table: no lookup by address sees the flag half-way.
    std::unique_lock lock(devicesMutex_);
    if (slot->unplugged != plugged) {
        return {{"ok", false},
                {"error", "virtual recorder " + std::to_string(slot->virtualIndex) +
                              (plugged ? " is plugged in already" : " is not plugged in")}};
    }
    slot->unplugged = !plugged;
    ++changes_;
    return {{"ok", true}, {"changes", changes_.load()}};
}

// Parses the text again because the job carries only the bytes; control has already checked size,
// depth and form. Exceptions become an error reply, so a failing drive does not end the worker
// thread.
void Service::runControl(Slot& slot, Job& job) {
    const uint8_t* p = job.buffer->bytes.get();
    nlohmann::json request = nlohmann::json::parse(p, p + job.buffer->length, nullptr, false);
    nlohmann::json reply;
    VirtualDrive* drive = slot.device->virtualDrive();
    try {
        reply = drive ? drive->control(request) : nlohmann::json{{"ok", false}, {"error", "not a virtual recorder"}};
    } catch (const std::exception& e) {
        reply = {{"ok", false}, {"error", e.what()}};
    }
    // The client is to get an object in every case, so a null or any other value from the drive
    // becomes an error.
    if (!reply.is_object()) reply = {{"ok", false}, {"error", "the drive gave no answer"}};
    replyJson(*job.client, job.header, reply);
}

}  // namespace kowdm::service
