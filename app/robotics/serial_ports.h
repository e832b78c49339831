// The serial ports a robot plug-in talks to its robot through ("COM%d").
#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "app/robotics/tavox.h"

namespace miru::robotics {

class SerialPorts {
public:
    // `mappingFile` holds lines "COM<n>=<absolute device path>"; a port it does
    // not name is /dev/ttyS<n-1>.
    explicit SerialPorts(std::string mappingFile = {});
    ~SerialPorts();
    SerialPorts(const SerialPorts&) = delete;
    SerialPorts& operator=(const SerialPorts&) = delete;

    std::string devicePath(int port) const;
    // Request 1095. Open and close answer 1 or -1; read and write the bytes
    // moved, or -2 when the time-out passed with nothing moved, -1 for a port
    // that is not open or cannot be opened.
    int32_t handle(TavoxSerial& request);
    // Receives the log lines of ports opened with a log.
    std::function<void(int port, const std::string& title, const std::string& text)> logSink;

private:
    int32_t open(const TavoxSerial& r);
    int32_t transfer(TavoxSerial& r, bool writing);
    void log(int port, const std::string& text);
    std::string mappingFile_;
    struct Port {
        int fd = -1;
        bool logged = false;
        std::string title;
    };
    std::map<int, Port> ports_;
    std::mutex mutex_;
};

}  // namespace miru::robotics
