// Shared set-up for the frame suites: a started engine and a private folder.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "kokit.h"

namespace frame_test {

inline std::filesystem::path makeTempDir() {
    char tmpl[] = "/tmp/miru-frame-XXXXXX";
    return std::filesystem::path(mkdtemp(tmpl));
}

inline std::string readAll(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void writeAll(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

// The system pass-through, else the built-in ASPI layer: both open without drives.
inline int32_t startEngine() {
    int32_t r = KoInit(KO_TRANSPORT_SPTI, nullptr);
    if (r != 0) r = KoInit(KO_TRANSPORT_ASPI, nullptr);
    return r;
}

class StartedEngine : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = makeTempDir();
        ASSERT_EQ(startEngine(), 0);
    }
    void TearDown() override {
        KoSetTrace(0, nullptr);
        KoTerminate();
        std::filesystem::remove_all(dir_);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::filesystem::path dir_;
};

}  // namespace frame_test
