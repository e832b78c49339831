// Waiting for a virtual recorder's disc and reading its information, as every
// engine test does after an insert or a recording: the disc is ready only once
// the drive has finished loading it, and its facts are read anew.
#pragma once
#include <chrono>
#include <thread>

#include "kokit.h"

namespace miru::test {

// Waits up to `seconds` for the drive to have finished loading its disc:
// 0 once it has, otherwise the last ready status it gave.
inline int32_t waitDiscReady(KoDriveHandle drive, int seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int32_t r;
    while ((r = KoGetReadyStatus(drive)) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return r;
}

// Waits up to `seconds` for the drive to be ready, then reads the disc's basic
// information again, its type into `type` when given. 0, or the call's result.
inline int32_t readDiscType(KoDriveHandle drive, int32_t* type = nullptr, int seconds = 30) {
    waitDiscReady(drive, seconds);
    int32_t read = KO_DISC_REREAD;
    const int32_t r = KoGetDiscBasicInfo(drive, &read, nullptr, nullptr, nullptr, nullptr);
    if (type) *type = read;
    return r;
}

// Waits up to `seconds` for the drive to be ready, then reads the disc's basic
// and advanced information again. 0, or the first failing call's result.
inline int32_t readDiscInfo(KoDriveHandle drive, int seconds = 30) {
    if (int32_t r = readDiscType(drive, nullptr, seconds); r != 0) return r;
    return KoGetDiscAdvancedInfo(drive, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace miru::test
