// Shared pieces of the file-system suites: a started engine with a private
// folder, sinks that take the generator's sectors, and the peers' verdicts.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "flow/generator.h"
#include "fs/provider.h"
#include "kokit.h"
#include "shell.h"

namespace fs_test {

namespace stdfs = std::filesystem;

// Checks what the ring would: runs arrive in address order without gaps and
// never larger than a slot. Keeps the sectors in memory or writes them to a file.
class CheckingSink : public ko::flow::HandOverSink {
public:
    CheckingSink(uint32_t slot, uint32_t sectorSize, FILE* out = nullptr)
        : slot_(slot), size_(sectorSize), out_(out) {}
    uint8_t* claimSlot(int32_t*) override {
        slotData_.resize(std::size_t(slot_) * size_);
        return slotData_.data();
    }
    int32_t publishSlot(uint32_t first, uint32_t count) override {
        ++calls;
        runs.push_back({first, count});
        if (first != next || count == 0 || count > slot_) ok = false;
        next = first + count;
        if (stopAfter && next >= stopAfter) {
            stopped = true;
            return 28;
        }
        const uint8_t* sectors = slotData_.data();
        if (out_) {
            if (std::fwrite(sectors, size_, count, out_) != count) return 206;
        } else {
            image.insert(image.end(), sectors, sectors + std::size_t(count) * size_);
        }
        // The next claim gets the slot back holding stale bytes, as the ring's would.
        std::memset(slotData_.data(), 0xA5, slotData_.size());
        return 0;
    }
    uint32_t sectorBytes() const override { return size_; }
    uint32_t slotSectors() const override { return slot_; }

    bool ok = true;
    uint32_t next = 0;
    uint32_t calls = 0;
    std::vector<std::pair<uint32_t, uint32_t>> runs;  // first, count of every publication
    uint32_t stopAfter = 0;  // answer 28 once this many sectors arrived
    bool stopped = false;
    std::vector<uint8_t> image;

private:
    uint32_t slot_, size_;
    FILE* out_;
    std::vector<uint8_t> slotData_;
};

using Outcome = miru::test::ShellOutcome;
using miru::test::shellRun;
// The suites' short name for it.
inline Outcome run(const std::string& command) { return shellRun(command); }

using miru::test::quote;

inline std::string readAll(const stdfs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void writeAll(const stdfs::path& p, const std::string& bytes) {
    stdfs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

class FsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/miru-fs-XXXXXX";
        dir_ = stdfs::path(mkdtemp(tmpl));
        int32_t r = KoInit(KO_TRANSPORT_SPTI, nullptr);
        if (r != 0) r = KoInit(KO_TRANSPORT_ASPI, nullptr);
        ASSERT_EQ(r, 0);
        ASSERT_EQ(KoFSInit(&fs_), 0);
    }
    void TearDown() override {
        KoFSEnd(fs_);
        KoTerminate();
        if (!std::getenv("MIRU_KEEP")) stdfs::remove_all(dir_);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // A source file of `bytes` with a recognisable pattern, added at `disc`.
    std::string addFile(const std::string& disc, const std::string& content, int64_t mtime = 1700000000,
                        uint32_t extraFlags = 0) {
        const std::string src = path("src/" + std::to_string(sources_++));
        writeAll(src, content);
        EXPECT_EQ(KoFSNewFileEx(fs_, disc.c_str(), src.c_str(), mtime, mtime, uint32_t(content.size() >> 32),
                                uint32_t(content.size()), 0, 0, nullptr, extraFlags),
                  0)
            << disc;
        return src;
    }

    // Runs the generator of the computed volume into a file; the sink's checks
    // and the sector count must hold.
    std::string generate(const std::string& name = "image.iso", uint32_t slot = 27) {
        std::unique_ptr<ko::flow::Generator> g;
        EXPECT_EQ(ko::fs::makeGenerator(fs_, &g), 0);
        if (!g) return {};
        const std::string out = path(name);
        FILE* f = std::fopen(out.c_str(), "wb");
        CheckingSink sink(slot, g->sectorSize(), f);
        char failing[512];
        runResult = g->run(sink, failing, sizeof failing);
        failingPath = failing;
        std::fclose(f);
        EXPECT_TRUE(sink.ok);
        if (runResult == 0) {
            EXPECT_EQ(sink.next, g->totalSectors());
        }
        return out;
    }

    uint32_t total() {
        uint32_t t = 0;
        EXPECT_EQ(KoFSGetImageInfo(fs_, &t, nullptr), 0);
        return t;
    }

    stdfs::path dir_;
    KoFSHandle fs_ = 0;
    int sources_ = 0;
    int32_t runResult = -1;
    std::string failingPath;
};

// The sector at lba of an image file.
inline std::string sectorOf(const std::string& image, uint32_t lba, uint32_t size = 2048) {
    return image.substr(std::size_t(lba) * size, size);
}

}  // namespace fs_test
