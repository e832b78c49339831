// miru-cli extract of a DVD-ROM the size users really copy: a 1.2 GB disc in
// two parts, in one file with --no-split, and pressed on two layers. (The
// 4.4 GB disc costs over a minute on two cores: bench/extract.sh checks it the
// same way.) Each disc is a genisoimage ISO of sparse files with markers
// scattered through them, so a sector read twice, skipped or put in the wrong
// part shows in cmp, while the ISO itself costs a few megabytes of disk. The
// parts are real files (the image is what users keep), so each case removes
// them as soon as it is checked.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kowdm_fixture.h"
#include "shell.h"

namespace {

namespace fs = std::filesystem;
using miru::test::KowdmService;

constexpr uint64_t kSector = 2048;
constexpr uint64_t kPartSectors = 524288;  // the most sectors one part file may hold
constexpr uint64_t kFileBytes = 1000ull * 1000 * 1000;  // well below ISO 9660's 4 GiB file limit

using miru::test::quote;
using miru::test::shellExit;

std::string readText(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The value of `key = value` in a descriptor, or "" when the key is absent.
std::string descriptorValue(const std::string& text, const std::string& key) {
    const std::string head = key + " = ";
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        if (at != 0 && text[at - 1] != '\n') continue;
        const size_t from = at + head.size();
        return text.substr(from, text.find_first_of("\r\n", from) - from);
    }
    return "";
}

class LargeDvd : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef MIRU_SANITIZED_BUILD
        GTEST_SKIP() << "large DVDs run in the plain build only: CI runs the suite twice and one pass "
                        "over gigabytes is enough (the small discs of drive_extract_test run sanitized)";
#endif
        // The build's own folder: the parts are gigabytes and must not fill a small /tmp.
        root_ = fs::path(MIRU_TEST_TMP_DIR) / ("large-dvd-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "out");
        const uint64_t avail = fs::space(root_).available;
        if (avail < (2ull << 30)) {
            fs::remove_all(root_);
            GTEST_SKIP() << "needs 2 GiB free in " << MIRU_TEST_TMP_DIR << " for the extracted parts, has "
                         << (avail >> 20) << " MiB";
        }
        svc_ = std::make_unique<KowdmService>(
            nlohmann::json{{"drives", nlohmann::json::array({{{"personality", "dvd-burner"}}})}});
        ::setenv("KOWDM_DEVICE", svc_->socketPath().c_str(), 1);
    }
    void TearDown() override {
        svc_.reset();
        if (!root_.empty()) fs::remove_all(root_);
    }

    // An ISO of `bytes` (rounded to sectors by genisoimage) of sparse files:
    // every 511 sectors a 2048-byte marker naming its file and offset, and a
    // small last file whose text lies at the end of the image. The ISO is
    // written through dd's sparse mode, so only the markers take disk space.
    std::string makeIso(const std::string& name, uint64_t bytes) {
        const fs::path src = root_ / (name + "-src");
        fs::create_directories(src);
        int index = 0;
        for (uint64_t left = bytes; left > 0; ++index) {
            const uint64_t size = std::min(left, kFileBytes);
            left -= size;
            const std::string p = (src / ("part" + std::to_string(index) + ".bin")).string();
            const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            EXPECT_GE(fd, 0) << p;
            EXPECT_EQ(::ftruncate(fd, off_t(size)), 0);
            std::vector<char> marker(kSector);
            for (uint64_t off = 0; off + kSector <= size; off += 511 * kSector) {
                for (size_t i = 0; i < marker.size(); ++i) marker[i] = char((off / kSector) * 7 + i * 13 + index + 1);
                std::snprintf(marker.data(), 64, "%s file %d at %llu", name.c_str(), index, (unsigned long long)off);
                EXPECT_EQ(::pwrite(fd, marker.data(), marker.size(), off_t(off)), ssize_t(marker.size()));
            }
            ::close(fd);
        }
        std::ofstream(src / "zz_tail.txt") << tailText(name);
        const std::string iso = (root_ / (name + ".iso")).string();
        EXPECT_EQ(shellExit("bash -o pipefail -c " + quote("genisoimage -quiet -r -V " + name + " -o /dev/stdout " +
                                                         quote(src.string()) + " | dd of=" + quote(iso) +
                                                         " bs=1M conv=sparse status=none")),
                  0);
        fs::remove_all(src);
        return iso;
    }
    static std::string tailText(const std::string& name) { return "the last file of " + name + "\n"; }

    void insert(const std::string& medium) {
        auto reply = svc_->control({{"op", "insert"}, {"drive", 0}, {"medium", medium}});
        ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    }
    // The same ISO as a pressed two-layer disc whose layer 0 ends at `layer0`.
    void insertTwoLayer(const std::string& iso, uint64_t layer0) {
        const uint64_t sectors = fs::file_size(iso) / kSector;
        const nlohmann::json desc = {
            {"type", "dvd-rom-dl"},
            {"layer0Size", layer0},
            {"sessions",
             {{{"tracks",
                {{{"mode", "mode1"}, {"length", sectors}, {"file", fs::path(iso).filename().string()},
                  {"sectorSize", 2048}}}}}}}};
        const std::string p = iso + ".json";
        std::ofstream(p) << desc.dump();
        insert(p);
    }

    // miru-cli extract of the drive's disc into out/NAME.di; its exit code.
    int extract(const std::string& name, const std::vector<std::string>& options = {}) {
        std::string cmd = quote(MIRU_CLI_PATH) + " extract";
        for (const auto& o : options) cmd += " " + o;
        cmd += " h100t0 " + quote(image(name)) + " > /dev/null 2> " + quote((root_ / "err.txt").string());
        return shellExit(cmd);
    }
    std::string image(const std::string& name) { return (root_ / "out" / (name + ".di")).string(); }
    std::string err() { return readText((root_ / "err.txt").string()); }

    // The part files of track 1 in order; checks each holds whole sectors and,
    // when split, at most a part's worth, every part but the last a full one.
    std::vector<std::string> parts(const std::string& di, bool split = true) {
        std::vector<std::string> out;
        for (char c = 'a'; c <= 'z' && fs::exists(di + "01" + c); ++c) out.push_back(di + "01" + c);
        for (size_t i = 0; i < out.size(); ++i) {
            const uint64_t size = fs::file_size(out[i]);
            EXPECT_EQ(size % kSector, 0u) << out[i];
            if (!split) continue;
            EXPECT_LE(size / kSector, kPartSectors) << out[i] << " is over a part's sectors";
            if (i + 1 < out.size()) {
                EXPECT_EQ(size / kSector, kPartSectors) << out[i] << " is not a full part, yet not the last";
            }
        }
        return out;
    }

    // The checks users make of an extracted disc: the parts joined are the ISO
    // byte for byte, isoinfo reads the volume from the first part, xorriso its
    // file tree, and the image passes di-check.
    void checkImage(const std::string& name, const std::string& volume, const std::string& iso, size_t expectParts) {
        const std::string di = image(name);
        const std::vector<std::string> files = parts(di, expectParts > 1);
        ASSERT_EQ(files.size(), expectParts) << "parts of " << name;
        std::string joined;
        for (const auto& f : files) joined += " " + quote(f);
        EXPECT_EQ(shellExit("cat" + joined + " | cmp -s - " + quote(iso)), 0) << "the parts joined are the ISO";
        const uint64_t sectors = fs::file_size(iso) / kSector;
        EXPECT_EQ(shellExit("isoinfo -d -i " + quote(files[0]) + " | grep -q 'Volume id: " + volume + "'"), 0) << "isoinfo";
        EXPECT_EQ(shellExit("isoinfo -d -i " + quote(files[0]) + " | grep -q 'Volume size is: " + std::to_string(sectors) + "$'"),
                  0)
            << "isoinfo sees the whole volume";
        EXPECT_EQ(shellExit("xorriso -indev " + quote(files[0]) + " -ls / 2>/dev/null | grep -q zz_tail.txt"), 0) << "xorriso";
        EXPECT_EQ(shellExit(quote(MIRU_CLI_PATH) + " di-check " + quote(di) + " > /dev/null 2>&1"), 0) << "di-check";
    }
    // With the whole disc in one file, both tools read the file that lies last.
    void checkTailReadable(const std::string& name, const std::string& file) {
        const std::string got = (root_ / "tail.txt").string();
        EXPECT_EQ(shellExit("isoinfo -i " + quote(file) + " -x '/ZZ_TAIL.TXT;1' > " + quote(got)), 0);
        EXPECT_EQ(readText(got), tailText(name)) << "isoinfo reads the end of the image";
        fs::remove(got);
        EXPECT_EQ(shellExit("xorriso -osirrox on -indev " + quote(file) + " -extract /zz_tail.txt " + quote(got) +
                            " > /dev/null 2>&1"),
                  0);
        EXPECT_EQ(readText(got), tailText(name)) << "xorriso reads the end of the image";
    }
    std::string descriptor(const std::string& name) { return readText(image(name)); }
    void removeImage(const std::string& name) {
        for (const auto& f : parts(image(name), false)) fs::remove(f);
        fs::remove(image(name));
    }

    fs::path root_;
    std::unique_ptr<KowdmService> svc_;
};

// 1.2 GB: two parts, then the whole disc in one file; the same ISO pressed on
// two layers keeps its layer break in the descriptor.
TEST_F(LargeDvd, OnePointTwoGigabytesSplitWholeAndTwoLayers) {
    const std::string iso = makeIso("DVD12", 1200ull * 1000 * 1000);
    const uint64_t sectors = fs::file_size(iso) / kSector;
    ASSERT_GT(sectors, kPartSectors);
    insert(iso);

    ASSERT_EQ(extract("split"), 0) << err();
    checkImage("split", "DVD12", iso, 2);
    EXPECT_EQ(descriptorValue(descriptor("split"), "Total Sectors"), std::to_string(sectors));
    EXPECT_EQ(descriptorValue(descriptor("split"), "Length Of Layer 0"), "") << "one layer has no layer break";
    removeImage("split");

    ASSERT_EQ(extract("whole", {"--no-split"}), 0) << err();
    checkImage("whole", "DVD12", iso, 1);
    EXPECT_EQ(fs::file_size(image("whole") + "01a"), fs::file_size(iso));
    checkTailReadable("DVD12", image("whole") + "01a");
    removeImage("whole");

    // A pressed two-layer disc splits its data about evenly; 16-sector ECC blocks.
    const uint64_t layer0 = (sectors / 2 + 15) / 16 * 16;
    insertTwoLayer(iso, layer0);
    ASSERT_EQ(extract("dl"), 0) << err();
    checkImage("dl", "DVD12", iso, 2);
    EXPECT_EQ(descriptorValue(descriptor("dl"), "Length Of Layer 0"), std::to_string(layer0));
    EXPECT_EQ(descriptorValue(descriptor("dl"), "Total Sectors"), std::to_string(sectors));
    EXPECT_EQ(shellExit(quote(MIRU_CLI_PATH) + " di-info " + quote(image("dl")) + " > /dev/null 2>&1"), 0);
}

}  // namespace
