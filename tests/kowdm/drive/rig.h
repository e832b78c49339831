// In-process harness for the virtual recorder: one drive in a private folder,
// commands as raw CDBs straight into VirtualDrive::execute.
#pragma once
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "virtual_drive.h"

namespace kowdm::test {

struct Reply {
    uint32_t status = 0;
    uint8_t key = 0, asc = 0, ascq = 0;
    std::vector<uint8_t> sense;
    std::vector<uint8_t> data;
    bool good() const { return status == 0; }
    uint32_t be16(size_t i) const { return uint32_t(data.at(i)) << 8 | data.at(i + 1); }
    uint32_t be32(size_t i) const { return be16(i) << 16 | be16(i + 2); }
};

inline std::string senseText(const Reply& r) {
    char b[32];
    snprintf(b, sizeof b, "%02X/%02X/%02X", r.key, r.asc, r.ascq);
    return b;
}

class Rig {
public:
    explicit Rig(nlohmann::json config = nlohmann::json::object(), std::string dir = {}) {
        if (dir.empty()) {
            char tmpl[] = "/tmp/kowdm-drive-XXXXXX";
            dir_ = mkdtemp(tmpl);
            owns_ = true;
        } else {
            dir_ = dir;
        }
        if (!config.contains("powerOnAttention")) config["powerOnAttention"] = false;
        if (!config.contains("loadMs")) config["loadMs"] = 0;
        config_ = config;
        drive = VirtualDrive::create(config, dir_ + "/state", 0);
    }
    ~Rig() {
        drive.reset();
        if (owns_ && !keep && !getenv("KOWDM_KEEP")) std::filesystem::remove_all(dir_);
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    const std::string& dir() const { return dir_; }
    void reopen() {
        drive->save();
        drive.reset();
        drive = VirtualDrive::create(config_, dir_ + "/state", 0);
    }

    Reply in(std::initializer_list<uint8_t> cdb, size_t length) { return run(cdb, 1, length, {}); }
    Reply none(std::initializer_list<uint8_t> cdb) { return run(cdb, 2, 0, {}); }
    Reply out(std::initializer_list<uint8_t> cdb, const std::vector<uint8_t>& data) { return run(cdb, 0, 0, data); }
    Reply run(std::vector<uint8_t> cdb, int dir, size_t length, std::vector<uint8_t> outData) {
        std::vector<uint8_t> buf = dir == 1 ? std::vector<uint8_t>(length, 0) : std::move(outData);
        CommandResult r = drive->execute(cdb, dir, buf, 30000);
        Reply rep;
        rep.status = r.status;
        rep.key = r.sense[2] & 0x0F;
        rep.asc = r.sense[12];
        rep.ascq = r.sense[13];
        rep.sense.assign(r.sense, r.sense + 18);
        if (dir == 1) {
            buf.resize(r.dataInLength);
            rep.data = std::move(buf);
        }
        return rep;
    }
    nlohmann::json control(const nlohmann::json& j) { return drive->control(j); }
    void insert(const std::string& medium) {
        auto r = control({{"op", "insert"}, {"medium", medium}});
        ASSERT_TRUE(r.value("ok", false)) << r.dump();
        // the first command after a medium change reports it
        auto t = none({0, 0, 0, 0, 0, 0});
        ASSERT_EQ(t.asc, 0x28) << senseText(t);
    }

    std::unique_ptr<VirtualDrive> drive;
    bool keep = false;

private:
    std::string dir_;
    bool owns_ = false;
    nlohmann::json config_;
};

#define EXPECT_SENSE(reply, k, a, q)                                                            \
    do {                                                                                        \
        auto _r = (reply);                                                                      \
        EXPECT_EQ(_r.status, 2u);                                                               \
        EXPECT_EQ(::kowdm::test::senseText(_r), ::kowdm::test::senseText({2, k, a, q, {}, {}})); \
    } while (0)

}  // namespace kowdm::test
