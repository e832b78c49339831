// Shared pieces of the data-flow suites: a started engine without drives, a
// private folder, files, and running a DiscImage job to its end.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "kokit.h"

namespace flow_test {

inline std::filesystem::path makeTempDir() {
    char tmpl[] = "/tmp/miru-flow-XXXXXX";
    return std::filesystem::path(mkdtemp(tmpl));
}

inline std::vector<uint8_t> readAll(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void writeAll(const std::string& p, const std::vector<uint8_t>& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Sectors whose every byte tells where it is: sector number and offset mixed.
inline std::vector<uint8_t> patterned(uint32_t sectors, uint32_t bps, uint32_t seed) {
    std::vector<uint8_t> v(size_t(sectors) * bps);
    for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t((i / bps) * 31 + (i % bps) * 7 + seed);
    return v;
}

// Polls a job until it no longer runs (a deadline, not a fixed wait); its result.
inline int32_t waitJob(KoDriveHandle job, int seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int32_t r = 2;
    while ((r = KoComoVa(job, nullptr, nullptr, nullptr, nullptr, nullptr)) == 2 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return r;
}

inline int32_t waitInput(KoInputHandle in, int seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int32_t r = 2;
    while ((r = KoInputComoVa(in, nullptr, nullptr, nullptr)) == 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return r;
}

// Extracts an input into a DiscImage at path: KoDI, start, wait, end, close.
// The job's result, or the first failing step's.
inline int32_t extract(KoInputHandle in, const std::string& path, uint32_t flags = 0,
                       uint32_t buffer = KO_INPUT_BUFFER(4, 32), int32_t* inputResult = nullptr) {
    KoDriveHandle job = 0;
    int32_t r = KoDI(path.c_str(), &job, in, flags);
    if (r != 0) return r;
    if ((r = KoInputStart(in, buffer)) != 0) return r;
    r = waitJob(job);
    const int32_t ir = waitInput(in);
    if (inputResult) *inputResult = ir;
    EXPECT_EQ(KoInputEnd(in), 0);
    return r;
}

class EngineWithoutDrives : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = makeTempDir();
        int32_t r = KoInit(KO_TRANSPORT_SPTI, nullptr);
        if (r != 0) r = KoInit(KO_TRANSPORT_ASPI, nullptr);
        ASSERT_EQ(r, 0);
    }
    void TearDown() override {
        KoTerminate();
        std::filesystem::remove_all(dir_);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::filesystem::path dir_;
};

}  // namespace flow_test
