// The engine port over kokit.h, as the program and miru-cli use it.
#pragma once
#include "app/core/startup.h"

namespace miru::core {

class KokitEngine : public EnginePort {
public:
    int32_t osVersion(int32_t& code, std::string& name) override;
    int32_t init(int32_t transport, std::string& build) override;
    int32_t terminate() override;
    void setTrace(bool on, const std::string& path) override;
    // For the device service (11): its answer to the version request.
    std::string driverVersion(int32_t transport) override;
    std::string runtimeVersion() override;
};

// libavcodec's version as "%d.%d.%03d".
std::string codecRuntimeVersion();

}  // namespace miru::core
