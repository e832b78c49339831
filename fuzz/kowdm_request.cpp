// Feeds arbitrary bytes to the device service's request handling as if they had
// arrived on its socket: header decoding, execute records, addresses, guard
// bookkeeping, virtual control JSON and the reply framing. The drive behind the
// service touches every byte it is given, so a wrong span shows up at once.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "request.h"
#include "service.h"

namespace {

using namespace kowdm::service;

class TouchingDevice final : public Device {
public:
    kowdm::CommandResult execute(std::span<const uint8_t> cdb, int direction, std::span<uint8_t> data,
                                 uint32_t) override {
        kowdm::CommandResult r;
        uint8_t sum = 0;
        for (uint8_t b : cdb) sum ^= b;
        if (direction == 0) {
            for (uint8_t b : data) sum ^= b;
        } else if (direction == 1) {
            for (uint8_t b : data) {
                if (b != 0) std::abort();  // the data-in buffer must come zeroed
            }
            std::memset(data.data(), sum, data.size());
            r.dataInLength = uint32_t(data.size());
        }
        r.status = sum & 1 ? 2 : 0;
        r.sense[2] = sum & 0x0F;
        r.neverComplete = cdb[0] == 0xEE;
        return r;
    }
    nlohmann::json describe() const override { return {{"vendor", "FUZZ"}}; }
};

class CheckingClient final : public Client {
public:
    uint32_t outCapacity = 0;
    void send(uint32_t, uint32_t, uint32_t, std::span<const uint8_t> out) override {
        if (out.size() > outCapacity) std::abort();  // a reply must never exceed the caller's buffer
        volatile uint8_t sink = 0;
        for (uint8_t b : out) sink = sink ^ b;
        (void)sink;
    }
};

Service& theService() {
    static std::unique_ptr<Service> service = [] {
        Service::Options options;
        options.config = {{"drives", nlohmann::json::array()}, {"realDrives", false}};
        options.threaded = false;
        std::string error;
        auto s = Service::create(options, error);
        auto device = std::make_unique<TouchingDevice>();
        device->address = Address{100, 0, 0};
        device->enumerator = "SCSI";
        device->driverKey = "FUZZ";
        s->addDevice(std::move(device));
        return s;
    }();
    return *service;
}

}  // namespace

// Deeply nested control requests need room: unless the command line says otherwise,
// inputs may grow to 256 KiB (libFuzzer's default of 4096 bytes nests at most ~2000 deep).
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static std::vector<char*> args;
    for (int i = 0; i < *argc; ++i)
        if (std::strncmp((*argv)[i], "-max_len=", 9) == 0) return 0;
    static char maxLen[] = "-max_len=262144";
    args.assign(*argv, *argv + *argc);
    args.push_back(maxLen);
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Service& service = theService();
    auto client = std::make_shared<CheckingClient>();
    // Several requests may follow each other in one input, as on a connection.
    while (size >= sizeof(kowdm::wire::WireRequest)) {
        Header header;
        if (decodeHeader(std::span<const uint8_t>(data, size), header) != HeaderCheck::kOk) break;
        data += sizeof(kowdm::wire::WireRequest);
        size -= sizeof(kowdm::wire::WireRequest);
        if (header.inLength > size) break;  // the connection would wait for more, then close
        client->outCapacity = header.outCapacity;
        auto input = client->takeBuffer(header.inLength);
        if (header.inLength > 0) std::memcpy(input->bytes.get(), data, header.inLength);
        data += header.inLength;
        size -= header.inLength;
        service.handle(client, header, std::move(input));
    }
    service.clientGone(client.get());

    // The decoders on their own, on whatever is left.
    ExecuteRecord record;
    Header any{};
    any.outCapacity = kowdm::wire::kMaxOutput;
    decodeExecute(any, std::span<const uint8_t>(data, size), record);
    uint8_t fixed[32];
    toFixedSense(std::span<const uint8_t>(data, size), fixed);
    return 0;
}
