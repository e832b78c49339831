// Waiting for a virtual recorder's disc and reading its information, as every
// engine test does after an insert or a recording: the disc is ready only once
// the drive has finished loading it, and its facts are read anew.
#pragma once
#include <chrono>
#include <thread>

#include "kokit.h"

namespace miru::test {

// Waits up to `seconds` for the drive to be ready, then reads the disc's basic
// and advanced information again. 0, or the first failing call's result.
inline int32_t readDiscInfo(KoDriveHandle drive, int seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (KoGetReadyStatus(drive) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int32_t type = KO_DISC_REREAD;
    if (int32_t r = KoGetDiscBasicInfo(drive, &type, nullptr, nullptr, nullptr, nullptr); r != 0) return r;
    return KoGetDiscAdvancedInfo(drive, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace miru::test
