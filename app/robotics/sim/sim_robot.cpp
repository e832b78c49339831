// A simulated disc robot: it moves media between piles of files and the
// device service's virtual recorders, so the program's robotic paths run
// without hardware. Its configuration is a JSON file: MIRU_SIM_ROBOT_CONFIG,
// else "Tavox.json" beside this library.
//
//   {"input": ["/abs/disc.iso", "/abs/audio.cue", "/abs/media.json", "blank:CD-R"],
//    "output": "/abs/out", "reject": "/abs/rejected",
//    "refuseStart": false, "failLoad": 0, "name": "Simulated Robot",
//    "socket": "/abs/KoWDMDevice0"}
//
// Load takes the next item of the input pile into the drive; unload and reject
// export the drive's medium (as a media description) into their pile and open
// the tray through the program's eject request. "failLoad": n makes the n-th
// load fail; "refuseStart" refuses start-up. The pile position survives in the
// block the program keeps for the plug-in.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/robotics/tavox.h"
#include "control_client.h"

namespace {

using nlohmann::json;

constexpr uint32_t kBlockMagic = 0x53494D52;  // marks a block this plug-in wrote

struct Block {
    uint32_t magic;
    int32_t nextInput;
    int32_t loads;
    int32_t exported;
};

struct Robot {
    json config;
    std::string socket;
    std::vector<std::string> input;
    std::string output, reject, name = "Simulated Robot";
    int32_t nextInput = 0, loads = 0, exported = 0;
    int32_t failLoad = 0;
};

std::string configPath() {
    if (const char* p = std::getenv("MIRU_SIM_ROBOT_CONFIG"); p && *p) return p;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&configPath), &info) && info.dli_fname) {
        std::string lib = info.dli_fname;
        const auto slash = lib.rfind('/');
        if (slash != std::string::npos) return lib.substr(0, slash + 1) + "Tavox.json";
    }
    return "Tavox.json";
}

template <std::size_t N>
void copyText(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

void event(const TavoxHost* host, int kind, const std::string& text) {
    if (host && host->event) host->event(host->self, kind, text.c_str());
}

// Virtual recorder i sits at bus 100 + i.
int virtualIndex(const TavoxDrive& d) { return d.bus >= 100 ? d.bus - 100 : -1; }

bool control(Robot& r, const json& request, std::string& error) {
    json reply;
    if (!kowdm::client::control(r.socket, request, reply, error, 30000)) return false;
    if (!reply.value("ok", false)) {
        error = reply.value("error", std::string("refused"));
        return false;
    }
    return true;
}

int32_t start(const TavoxHost* host, TavoxStart* s) {
    std::ifstream in(configPath());
    json config = json::parse(in, nullptr, false);
    if (config.is_discarded() || !config.is_object()) config = json::object();
    auto robot = std::make_unique<Robot>();
    robot->config = config;
    robot->socket = config.value("socket", kowdm::client::defaultSocketPath());
    if (config.contains("input") && config["input"].is_array())
        for (const auto& item : config["input"])
            if (item.is_string()) robot->input.push_back(item.get<std::string>());
    robot->output = config.value("output", std::string());
    robot->reject = config.value("reject", std::string());
    robot->name = config.value("name", robot->name);
    robot->failLoad = config.value("failLoad", 0);
    Block b{};
    std::memcpy(&b, s->block, sizeof b);
    if (b.magic == kBlockMagic && b.nextInput >= 0) {
        robot->nextInput = b.nextInput;
        robot->loads = b.loads;
        robot->exported = b.exported;
    }
    copyText(s->name, robot->name);
    copyText(s->menuTitle, "&Robot");
    copyText(s->statusText, robot->name + " ready");
    s->multiDrive = 1;
    for (int32_t i = 0; i < s->driveCount && i < TAVOX_MAX_DRIVES; ++i)
        if (virtualIndex(s->drives[i]) >= 0) copyText(s->labels[i], "Robot bay " + std::to_string(virtualIndex(s->drives[i])));
    if (config.value("refuseStart", false)) {
        event(host, 3, "start-up refused by configuration");
        return 0;
    }
    s->context = robot.release();
    return 1;
}

int32_t load(Robot& r, const TavoxHost* host, const TavoxDisc* d) {
    const int idx = virtualIndex(d->drive);
    ++r.loads;
    if (idx < 0) {
        event(host, 3, "load: the drive is not in the robot");
        return 0;
    }
    if (r.failLoad > 0 && r.loads == r.failLoad) {
        event(host, 3, "load " + std::to_string(r.loads) + " failed (simulated)");
        return 0;
    }
    if (r.nextInput >= int32_t(r.input.size())) {
        event(host, 2, "the input pile is empty");
        return 0;
    }
    const std::string item = r.input[std::size_t(r.nextInput)];
    json request = {{"op", "insert"}, {"drive", idx}};
    if (item.rfind("blank:", 0) == 0) request["medium"] = item;
    else request["path"] = item;
    std::string error;
    if (!control(r, request, error)) {
        event(host, 3, "load: " + error);
        return 0;
    }
    ++r.nextInput;
    event(host, 1, "loaded " + item + " into bay " + std::to_string(idx));
    return 1;
}

int32_t unload(Robot& r, const TavoxHost* host, const TavoxDisc* d, bool rejected) {
    const int idx = virtualIndex(d->drive);
    const std::string& pile = rejected ? r.reject : r.output;
    if (idx < 0 || pile.empty()) {
        event(host, 3, rejected ? "reject: no reject pile" : "unload: no output pile");
        return 0;
    }
    char name[48];
    std::snprintf(name, sizeof name, "/disc-%03d.json", int(++r.exported));
    std::string error;
    // A blank disc has nothing to export; it still leaves the drive.
    if (!control(r, {{"op", "export"}, {"drive", idx}, {"path", pile + name}, {"format", "json"}}, error) &&
        error.find("blank") == std::string::npos) {
        event(host, 3, std::string(rejected ? "reject: " : "unload: ") + error);
        return 0;
    }
    // A medium just inserted is announced by a unit attention first; the eject
    // after it goes through.
    int32_t ejected = 23;
    for (int attempt = 0; attempt < 3 && host && host->eject; ++attempt) {
        ejected = host->eject(host->self, d->drive.handle, 2);
        if (((uint32_t(ejected) >> 24) & 0x0F) != 6) break;
    }
    if (ejected != 0) {
        event(host, 3, "eject failed with " + std::to_string(ejected));
        return 0;
    }
    event(host, rejected ? 2 : 1, std::string(rejected ? "rejected" : "unloaded") + " bay " + std::to_string(idx));
    return 1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t TavoxEntry(void* context, const TavoxHost* host,
                                                                     int32_t command, void* record) {
    if (!record) return 0;
    if (command == TAVOX_START) {
        auto* s = static_cast<TavoxStart*>(record);
        return s->size >= sizeof(TavoxStart) ? start(host, s) : 0;
    }
    auto* robot = static_cast<Robot*>(context);
    if (!robot) return 0;
    switch (command) {
        case TAVOX_EXIT: {
            auto* e = static_cast<TavoxExit*>(record);
            Block b{kBlockMagic, robot->nextInput, robot->loads, robot->exported};
            std::memset(e->block, 0, sizeof e->block);
            std::memcpy(e->block, &b, sizeof b);
            delete robot;
            return 1;
        }
        case TAVOX_DRIVES_CHANGED: {
            auto* d = static_cast<TavoxDrives*>(record);
            for (int32_t i = 0; i < d->driveCount && i < TAVOX_MAX_DRIVES; ++i)
                if (virtualIndex(d->drives[i]) >= 0)
                    copyText(d->labels[i], "Robot bay " + std::to_string(virtualIndex(d->drives[i])));
            return 1;
        }
        case TAVOX_LOAD: return load(*robot, host, static_cast<TavoxDisc*>(record));
        case TAVOX_UNLOAD: return unload(*robot, host, static_cast<TavoxDisc*>(record), false);
        case TAVOX_REJECT: return unload(*robot, host, static_cast<TavoxDisc*>(record), true);
        case TAVOX_OPTIONS:
        case TAVOX_CUSTOMIZE:
        case TAVOX_CALIBRATE:
        case TAVOX_ABOUT:
            if (host && host->statusText) host->statusText(host->self, (robot->name + ": nothing to set").c_str());
            return 1;
        case TAVOX_SETUP:
        case TAVOX_RUN_START:
        case TAVOX_RUN_END: return 1;
    }
    return 0;
}
