// Test fixture for everything that talks to drives: a real kowdmd process with
// virtual recorders on a fresh socket, and a raw client for its wire form.
//
//   #include "kowdm_fixture.h"                  // link miru_test_support
//   miru::test::KowdmService svc;              // two default virtual recorders
//   miru::test::KowdmService svc2({{"drives", {{{"personality", "cdrw"}}}}});
//   setenv("KOWDM_DEVICE", svc.socketPath().c_str(), 1);   // then KoInit(11)
//
//   std::vector<uint8_t> data(36);
//   auto r = svc.execute(svc.virtualBus(0), 0, 0, {0x12, 0, 0, 0, 36, 0}, miru::test::kDataIn, data);
//   EXPECT_TRUE(r.good());                     // r.status, r.key(), r.asc(), r.ascq(), r.data
//   svc.control({{"op", "insert"}, {"drive", 0}, {"medium", "blank:CD-R"}});
//   svc.control({{"op", "fault"}, {"drive", 0}, {"kind", "never"}, {"opcode", 0x00}});
//   svc.restart();                             // SIGTERM (media saved) and start again
//   miru::test::KowdmClient other(svc.socketPath());   // a connection of its own
//
// The control requests and the wire form are described in drivers/kowdm/protocol/wire.h.
// Virtual recorder i is at bus 100 + i, target 0, lun 0. Real drives are left
// out unless the configuration says "realDrives": true. Every instance has its
// own temporary folder (folder()), so tests may run in parallel. The paths of
// the programs are kowdmdPath() and kovirtPath().
#pragma once
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace miru::test {

constexpr int kDataOut = 0, kDataIn = 1, kNoData = 2;

struct ScsiReply {
    int wireStatus = 0;   // 0, or the errno the service answered with (ETIMEDOUT: no reply in time)
    uint32_t status = 0;  // driver record status: 0 good, 2 check condition, 14 time-out
    std::array<uint8_t, 32> sense{};
    std::vector<uint8_t> data;  // data-in as the service returned it
    bool good() const { return wireStatus == 0 && status == 0; }
    uint8_t key() const { return sense[2] & 0x0F; }
    uint8_t asc() const { return sense[12]; }
    uint8_t ascq() const { return sense[13]; }
};

struct WireAnswer {
    int wireStatus = 0;  // reply status, or ETIMEDOUT / ECONNRESET from the client side
    std::vector<uint8_t> out;
};

// One connection to a service. Calls are synchronous and may come from several threads
// (they take turns); a reply that arrives after its call gave up is discarded.
class KowdmClient {
public:
    explicit KowdmClient(const std::string& socketPath);
    ~KowdmClient();
    KowdmClient(const KowdmClient&) = delete;
    KowdmClient& operator=(const KowdmClient&) = delete;

    WireAnswer request(uint32_t code, std::span<const uint8_t> input, uint32_t outCapacity,
                       uint32_t waitMs = 30000);
    ScsiReply execute(int bus, int target, int lun, std::span<const uint8_t> cdb, int direction,
                      std::vector<uint8_t>& data, uint32_t timeoutMs = 30000);
    nlohmann::json control(const nlohmann::json& request);
    // The bus, target, lun triples of the device list.
    std::vector<std::array<uint8_t, 3>> list();

    // Raw access for protocol tests: bytes straight onto the socket, and the next reply.
    bool sendRaw(std::span<const uint8_t> bytes);
    // Reads one reply header and payload; false when the connection closed or waitMs passed.
    bool readReply(uint32_t& id, uint32_t& code, uint32_t& status, std::vector<uint8_t>& out, uint32_t waitMs);
    uint32_t nextId() { return ++lastId_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    int lastError_ = 0;  // why the last readReply failed: ETIMEDOUT or ECONNRESET
    uint32_t lastId_ = 0;
    std::mutex mutex_;
};

class KowdmService {
public:
    // `config` is the service configuration ({"drives": [...]}; null: two default recorders).
    explicit KowdmService(nlohmann::json config = nullptr);
    // svc({{"drives", ...}}) and svc{config} both mean that configuration.
    explicit KowdmService(nlohmann::json::initializer_list_t config) : KowdmService(unwrap(nlohmann::json(config))) {}
    ~KowdmService();
    KowdmService(const KowdmService&) = delete;
    KowdmService& operator=(const KowdmService&) = delete;

    const std::string& socketPath() const { return socketPath_; }
    const std::string& stateDir() const { return stateDir_; }
    const std::string& folder() const { return folder_; }  // scratch space for the test
    pid_t pid() const { return pid_; }
    static int virtualBus(int index) { return 100 + index; }

    ScsiReply execute(int bus, int target, int lun, std::span<const uint8_t> cdb, int direction,
                      std::vector<uint8_t>& data, uint32_t timeoutMs = 30000);
    ScsiReply execute(int bus, int target, int lun, std::initializer_list<uint8_t> cdb, int direction,
                      std::vector<uint8_t>& data, uint32_t timeoutMs = 30000) {
        return execute(bus, target, lun, std::span<const uint8_t>(cdb.begin(), cdb.size()), direction, data, timeoutMs);
    }
    nlohmann::json control(const nlohmann::json& request);
    KowdmClient& client();

    // Ends the service with SIGTERM (it saves its media) and waits; returns its exit status.
    int stop();
    void start();
    void restart() {
        stop();
        start();
    }
    // What kowdmd wrote to stderr.
    std::string log() const;

    static std::string kowdmdPath();
    static std::string kovirtPath();

private:
    static nlohmann::json unwrap(nlohmann::json j) {
        return j.is_array() && j.size() == 1 && j[0].is_object() ? j[0] : j;
    }
    nlohmann::json config_;
    std::string folder_, socketPath_, stateDir_, configPath_, logPath_;
    pid_t pid_ = -1;
    std::unique_ptr<KowdmClient> client_;
};

}  // namespace miru::test
