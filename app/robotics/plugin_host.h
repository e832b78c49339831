// The program's side of the robotics plug-in: loading it, sending its
// commands with well-formed records, and answering its requests.
#pragma once
#include <dlfcn.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/core/startup.h"
#include "app/robotics/serial_ports.h"
#include "app/robotics/tavox.h"

namespace miru::robotics {

// The engine calls behind the drive and command requests (kokit.h in the program).
class DriveRequests {
public:
    virtual ~DriveRequests() = default;
    virtual int32_t eject(int32_t handle, int32_t mode) = 0;
    virtual int32_t readyStatus(int32_t handle) = 0;
    virtual int32_t mediumStatus(int32_t handle, int32_t& present, int32_t& trayOpen) = 0;
    virtual int32_t resetDrive(int32_t handle) = 0;
    virtual int32_t command(const TavoxCommand& c) = 0;
};

// Over kokit.h.
class KokitDriveRequests : public DriveRequests {
public:
    int32_t eject(int32_t handle, int32_t mode) override;
    int32_t readyStatus(int32_t handle) override;
    int32_t mediumStatus(int32_t handle, int32_t& present, int32_t& trayOpen) override;
    int32_t resetDrive(int32_t handle) override;
    int32_t command(const TavoxCommand& c) override;
};

struct RobotInfo {
    std::string name;
    bool multiDrive = false;
    std::string menuTitle;
    std::array<std::string, 4> itemTexts;  // Options, Customize, Calibrate, About
    std::array<bool, 4> itemShown{};
    std::string statusText;
    std::vector<std::string> labels;  // one per drive; non-empty: the robot serves it
};

// The plug-in's default place: "Tavox.so" beside the program.
std::string defaultPluginPath();

class PluginHost : public core::RobotPort {
public:
    // Loads the library at an absolute path (a bare name would search the
    // library path) and finds its entry point; null with `error` set otherwise.
    static std::unique_ptr<PluginHost> load(const std::string& path, std::string& error);
    ~PluginHost() override;
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    // Where requests go. `post` hands a task to the user-interface thread and
    // returns at once; status texts and events run inside such a task.
    struct Services {
        DriveRequests* drives = nullptr;
        SerialPorts* serial = nullptr;
        std::function<void(std::function<void()>)> post;
        std::function<void(const std::string&)> statusText;  // 1085 (empty: the plug-in's name)
        std::function<void(uint16_t id, const std::string&)> event;  // 1086 as 1732, 1832 or 1932
    };
    void setServices(Services s) { services_ = std::move(s); }

    void setDrives(std::vector<TavoxDrive> drives);
    const std::vector<TavoxDrive>& drives() const { return drives_; }

    bool start(const uint8_t* block) override;  // 11
    void exit(uint8_t* block) override;         // 14
    bool drivesChanged();                       // 12
    int32_t menuCommand(int32_t command);       // 41, 42, 43, 51
    int32_t disc(int32_t command, const TavoxDrive& drive, int32_t actionId = 0, const std::string& caption = {});  // 31-33
    // Any command with a record of the caller's (tests, later callers); the size field is set here.
    int32_t send(int32_t command, void* record);

    const RobotInfo& info() const { return info_; }
    bool robotic(std::size_t driveIndex) const {
        return driveIndex < info_.labels.size() && !info_.labels[driveIndex].empty();
    }

private:
    PluginHost(void* library, TavoxEntryFunction entry);
    void takeLabels(char (*labels)[TAVOX_LABEL_SIZE], int32_t count);

    static int32_t hostEject(void* self, int32_t handle, int32_t mode);
    static int32_t hostReady(void* self, int32_t handle);
    static int32_t hostMedium(void* self, int32_t handle);
    static int32_t hostReset(void* self, int32_t handle);
    static void hostStatus(void* self, const char* text);
    static void hostEvent(void* self, int32_t kind, const char* text);
    static int32_t hostSerial(void* self, TavoxSerial* request);
    static int32_t hostCommand(void* self, const TavoxCommand* request);

    void* library_;
    TavoxEntryFunction entry_;
    void* context_ = nullptr;
    TavoxHost host_{};
    Services services_;
    std::vector<TavoxDrive> drives_;
    RobotInfo info_;
};

// A drive description for the plug-in from the engine's drive record.
TavoxDrive describeDrive(int32_t handle, const std::string& busName);

}  // namespace miru::robotics
