// Process-wide engine state shared by the modules.
#pragma once
#include <cstdint>

namespace ko::frame {

constexpr const char* kBuildText = "2.0.297";

bool engineStarted();

}  // namespace ko::frame
