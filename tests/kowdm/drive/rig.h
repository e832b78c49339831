// In-process harness for the virtual recorder: one drive in a private folder,
// commands as raw CDBs straight into VirtualDrive::execute.
#pragma once
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../support/shell.h"
#include "virtual_drive.h"
#ifdef KOWDM_RIG_SOCKET
#include "kowdm_fixture.h"
#endif

namespace kowdm::test {

struct Reply {
    uint32_t status = 0;
    uint8_t key = 0, asc = 0, ascq = 0;
    std::vector<uint8_t> sense;
    std::vector<uint8_t> data;
    bool good() const { return status == 0; }
    uint32_t be16(size_t i) const { return uint32_t(data.at(i)) << 8 | data.at(i + 1); }
    uint32_t be32(size_t i) const { return be16(i) << 16 | be16(i + 2); }
    // The transport hands back the whole allocation; these cut it to what the drive said.
    std::vector<uint8_t> modeData10() const { return {data.begin(), data.begin() + std::min<size_t>(data.size(), be16(0) + 2)}; }
    std::vector<uint8_t> modeData6() const { return {data.begin(), data.begin() + std::min<size_t>(data.size(), data.at(0) + 1u)}; }
    std::vector<uint8_t> tocPayload() const { return {data.begin() + 4, data.begin() + std::min<size_t>(data.size(), be16(0) + 2)}; }
};

inline std::string senseText(const Reply& r) {
    char b[32];
    snprintf(b, sizeof b, "%02X/%02X/%02X", r.key, r.asc, r.ascq);
    return b;
}

using miru::test::shell;

#ifndef KOWDM_RIG_SOCKET
// In process: the drive object itself.
class Rig {
public:
    explicit Rig(nlohmann::json config = nlohmann::json::object()) {
        char tmpl[] = "/tmp/kowdm-drive-XXXXXX";
        dir_ = mkdtemp(tmpl);
        if (!config.contains("powerOnAttention")) config["powerOnAttention"] = false;
        if (!config.contains("loadMs")) config["loadMs"] = 0;
        config_ = config;
        drive_ = VirtualDrive::create(config, dir_ + "/state", 0);
    }
    ~Rig() {
        drive_.reset();
        if (!getenv("KOWDM_KEEP")) std::filesystem::remove_all(dir_);
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    const std::string& dir() const { return dir_; }
    std::string stateFile() const { return dir_ + "/state/medium.bin"; }
    // Saves, drops the drive and makes it again from its state folder.
    void reopen() {
        drive_->save();
        drive_.reset();
        drive_ = VirtualDrive::create(config_, dir_ + "/state", 0);
    }
    // Drops the drive without saving, as a crash of the service would, and starts it again.
    void crash() {
        drive_.reset();
        drive_ = VirtualDrive::create(config_, dir_ + "/state", 0);
    }
    std::string stateDir() const { return dir_ + "/state"; }
    Reply run(std::vector<uint8_t> cdb, int dir, size_t length, std::vector<uint8_t> outData) {
        std::vector<uint8_t> buf = dir == 1 ? std::vector<uint8_t>(length, 0) : std::move(outData);
        CommandResult r = drive_->execute(cdb, dir, buf, 30000);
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
    bool neverCompletes(std::vector<uint8_t> cdb, size_t length) {
        std::vector<uint8_t> buf(length);
        return drive_->execute(cdb, 1, buf, 1000).neverComplete;
    }
    nlohmann::json control(nlohmann::json j) { return drive_->control(j); }

private:
    std::unique_ptr<VirtualDrive> drive_;
    std::string dir_;
    nlohmann::json config_;

public:
#else
// Over the socket: a real kowdmd with this one recorder.
class Rig {
public:
    explicit Rig(nlohmann::json config = nlohmann::json::object()) {
        if (!config.contains("powerOnAttention")) config["powerOnAttention"] = false;
        if (!config.contains("loadMs")) config["loadMs"] = 0;
        svc_ = std::make_unique<miru::test::KowdmService>(nlohmann::json{{"drives", nlohmann::json::array({config})}});
    }
    const std::string& dir() const { return svc_->folder(); }
    std::string stateFile() const { return svc_->stateDir() + "/drive0/medium.bin"; }
    void reopen() { svc_->restart(); }
    // kill -9 of the service, then a fresh start on the same state folder.
    void crash() {
        ::kill(svc_->pid(), SIGKILL);
        svc_->stop();
        svc_->start();
    }
    std::string stateDir() const { return svc_->stateDir() + "/drive0"; }
    Reply run(std::vector<uint8_t> cdb, int dir, size_t length, std::vector<uint8_t> outData) {
        std::vector<uint8_t> buf = dir == 1 ? std::vector<uint8_t>(length, 0) : std::move(outData);
        auto r = svc_->execute(100, 0, 0, cdb, dir, buf);
        EXPECT_EQ(r.wireStatus, 0);
        Reply rep;
        rep.status = r.status;
        rep.key = r.key();
        rep.asc = r.asc();
        rep.ascq = r.ascq();
        rep.sense.assign(r.sense.begin(), r.sense.begin() + 18);
        if (dir == 1) rep.data = r.data;
        return rep;
    }
    bool neverCompletes(std::vector<uint8_t> cdb, size_t length) {
        std::vector<uint8_t> buf(length);
        auto r = svc_->execute(100, 0, 0, cdb, 1, buf, 1000);
        return !r.good();
    }
    nlohmann::json control(nlohmann::json j) {
        j["drive"] = 0;
        return svc_->control(j);
    }

private:
    std::unique_ptr<miru::test::KowdmService> svc_;

public:
#endif
    Reply in(std::initializer_list<uint8_t> cdb, size_t length) { return run(cdb, 1, length, {}); }
    Reply none(std::initializer_list<uint8_t> cdb) { return run(cdb, 2, 0, {}); }
    Reply out(std::initializer_list<uint8_t> cdb, const std::vector<uint8_t>& data) { return run(cdb, 0, 0, data); }
    // Repeats a command for as long as it answers NOT READY with the given
    // ASC/ASCQ (an operation still running) and returns the first other answer.
    // The deadline is for a loaded machine, not the drive's timing.
    Reply whileNotReady(std::initializer_list<uint8_t> cdb, uint8_t asc, uint8_t ascq, size_t length = 0) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            Reply r = run(cdb, length ? 1 : 2, length, {});
            if (r.status != 2 || r.key != 2 || r.asc != asc || r.ascq != ascq ||
                std::chrono::steady_clock::now() > until)
                return r;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    void insert(const std::string& medium) {
        auto r = control({{"op", "insert"}, {"medium", medium}});
        ASSERT_TRUE(r.value("ok", false)) << r.dump();
        // the first command after a medium change reports it
        auto t = none({0, 0, 0, 0, 0, 0});
        ASSERT_EQ(t.asc, 0x28) << senseText(t);
    }
};

#define EXPECT_SENSE(reply, k, a, q)                                                            \
    do {                                                                                        \
        auto _r = (reply);                                                                      \
        EXPECT_EQ(_r.status, 2u);                                                               \
        EXPECT_EQ(::kowdm::test::senseText(_r), ::kowdm::test::senseText({2, k, a, q, {}, {}})); \
    } while (0)

}  // namespace kowdm::test
