// The engine started on transport 11 against a fresh kowdmd with virtual recorders.
#pragma once
#include <thread>
#include <chrono>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kokit.h"
#include "kowdm_fixture.h"

namespace devtest {

// Virtual recorder i answers as "h<100+i>t0".
inline std::string recorderName(int i) {
    return "h" + std::to_string(100 + i) + "t0";
}

inline nlohmann::json drivesConfig(std::initializer_list<const char*> personalities) {
    nlohmann::json drives = nlohmann::json::array();
    for (const char* p : personalities) drives.push_back({{"personality", p}});
    return {{"drives", drives}};
}

class EngineOnService : public ::testing::Test {
  protected:
    void startService(nlohmann::json config = nullptr) {
        service = std::make_unique<miru::test::KowdmService>(std::move(config));
        setenv("KOWDM_DEVICE", service->socketPath().c_str(), 1);
        ASSERT_EQ(KoInit(KO_TRANSPORT_WDM, nullptr), 0);
        started = true;
    }
    void TearDown() override {
        for (KoDriveHandle h : handles) KoReleaseDriveHandle(h);
        if (started) {
            EXPECT_EQ(KoTerminate(), 0);
        }
    }
    KoDriveHandle open(const std::string& name) {
        KoDriveHandle h = 0;
        EXPECT_EQ(KoGetDriveHandle(name.c_str(), &h), 0) << name;
        handles.push_back(h);
        return h;
    }
    int32_t scan(std::vector<std::string>* names = nullptr) {
        int32_t count = -1;
        char list[KO_DRIVE_NAME_LIST_SIZE];
        std::memset(list, 0x55, sizeof list);
        int32_t r = KoScanDrives(&count, list);
        if (names) {
            names->clear();
            for (const char* p = list; *p; p += std::strlen(p) + 1) names->push_back(p);
            EXPECT_EQ(int32_t(names->size()), count);
        }
        return r;
    }
    nlohmann::json control(nlohmann::json request) {
        nlohmann::json reply = service->control(request);
        EXPECT_TRUE(reply.value("ok", false)) << request.dump() << " -> " << reply.dump();
        return reply;
    }
    // Takes the unit attentions a fresh drive reports (power on, medium change) and
    // waits out "becoming ready", as a host does before it talks to the drive: a drive
    // that has just loaded may report becoming ready first and the medium change after.
    static void settle(const char* drive) {
        const uint8_t tur[6] = {};
        // A deadline, not a count: on a loaded machine each answer may take a while.
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             std::chrono::steady_clock::now() < until;) {
            int32_t r = KoCommand(drive, tur, 6, KO_DIR_NONE, nullptr, 0, 5);
            uint32_t key = (uint32_t(r) >> 24) & 0x0F, asc = (uint32_t(r) >> 16) & 0xFF;
            bool attention = r < 0 && key == 6;
            bool becomingReady = r < 0 && key == 2 && asc == 0x04;
            if (!attention && !becomingReady) return;
            if (becomingReady) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    nlohmann::json status(int drive) { return control({{"op", "status"}, {"drive", drive}}); }

    std::unique_ptr<miru::test::KowdmService> service;
    std::vector<KoDriveHandle> handles;
    bool started = false;
};

}  // namespace devtest
