// Process-wide engine state shared by the modules.
#pragma once
#include <cstdint>

namespace ko::frame {

constexpr const char* kBuildText = "2.0.297";

bool engineStarted();

// The frame's share of opening and closing the transport: the named locks, the
// engine file table, the counter frequency and the operating-system code.
// openTransport calls the first before it applies the operating-system rule,
// closeTransport the second when it has closed the transport.
int32_t onTransportOpened();
void onTransportClosed();

}  // namespace ko::frame
