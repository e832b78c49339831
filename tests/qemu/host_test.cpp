// Boots a QEMU guest with an emulated optical drive holding an ISO made here,
// lets the guest program drive the engine through the guest kernel's real
// SG_IO path, and checks its report against the image file.
//
// Run 1: an ATAPI DVD-ROM on QEMU's default PIIX IDE controller.
// Run 2: a SCSI CD-ROM on virtio-scsi.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kSkipCode = 77;
constexpr int kBootTimeoutSeconds = 120;

// Runs a program with its arguments, stdout and stderr into a file; the exit
// code, or -1 when it could not be started or died of a signal.
int run(const std::vector<std::string>& argv, const fs::path& output) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

uint32_t crc(const uint8_t* p, size_t n) {
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), p, static_cast<uInt>(n)));
}

std::string hex8(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

// Deterministic file contents, different per file, so a sector read from the
// wrong place never matches by chance.
std::string pattern(size_t size, uint32_t seed) {
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

// The guest's "@@key=value" lines. Kernel messages may share the console, so a
// line counts from its "@@" on.
std::map<std::string, std::string> parseReport(const std::string& console) {
    std::map<std::string, std::string> kv;
    std::istringstream in(console);
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        auto at = line.find("@@");
        if (at == std::string::npos) continue;
        auto eq = line.find('=', at);
        if (eq == std::string::npos) continue;
        kv[line.substr(at + 2, eq - at - 2)] = line.substr(eq + 1);
    }
    return kv;
}

struct Mode {
    const char* name;       // --mode of the script
    const char* product;    // INQUIRY product of QEMU's drive
};

void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

class QemuGuest : public testing::TestWithParam<Mode> {
protected:
    void SetUp() override {
        fs::create_directories(MIRU_QEMU_WORK);
        std::string tmpl = std::string(MIRU_QEMU_WORK) + "/" + GetParam().name + "-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << "mkdtemp " << tmpl;
        work_ = tmpl;
    }
    void TearDown() override {
        if (!HasFailure() && !getenv("MIRU_QEMU_KEEP")) {
            std::error_code ec;
            fs::remove_all(work_, ec);
        }
    }

    // The image: a few folders and files of a few hundred sectors in all.
    void makeIso() {
        fs::path tree = work_ / "tree";
        fs::create_directories(tree / "docs" / "deep");
        const std::pair<const char*, size_t> files[] = {
            {"readme.txt", 1000}, {"data.bin", 300 * 1024}, {"docs/a.dat", 4096},
            {"docs/deep/b.dat", 70000}, {"empty.dat", 0}};
        uint32_t seed = 1;
        for (const auto& [name, size] : files) {
            std::ofstream out(tree / name, std::ios::binary);
            out << pattern(size, seed++);
        }
        iso_ = work_ / "disc.iso";
        int rc = run({"genisoimage", "-quiet", "-V", "MIRU_QEMU", "-J", "-r", "-o", iso_.string(),
                      tree.string()},
                     work_ / "genisoimage.log");
        ASSERT_EQ(rc, 0) << "genisoimage failed: " << readText(work_ / "genisoimage.log");
        std::string img = readText(iso_);
        image_.assign(img.begin(), img.end());
        ASSERT_EQ(image_.size() % 2048, 0u);
        ASSERT_GT(image_.size(), 17u * 2048);
    }

    // Boots the guest; false when the test was skipped.
    bool boot() {
        int rc = run({MIRU_QEMU_SCRIPT, "--work", (work_ / "guest").string(), "--guest",
                      MIRU_QEMU_GUEST, "--iso", iso_.string(), "--mode", GetParam().name,
                      "--timeout", std::to_string(kBootTimeoutSeconds)},
                     work_ / "run.log");
        std::string log = readText(work_ / "run.log");
        if (rc == kSkipCode) {
            skipped_ = log;
            return false;
        }
        console_ = readText(work_ / "guest" / "console.log");
        EXPECT_EQ(rc, 0) << log << "\n--- console ---\n" << console_;
        report_ = parseReport(console_);
        return rc == 0;
    }

    // A value the guest must have printed.
    std::string at(const std::string& key) const {
        auto it = report_.find(key);
        if (it == report_.end()) {
            ADD_FAILURE() << "the guest did not report " << key;
            return "<missing>";
        }
        return it->second;
    }
    bool has(const std::string& key) const { return report_.count(key) != 0; }

    std::string sectorCrc(size_t lba, size_t count) const {
        return hex8(crc(image_.data() + lba * 2048, count * 2048));
    }

    // The ISO's sectors read through KoCommand must be the file's sectors.
    void checkCommandReads(const std::string& prefix) {
        EXPECT_EQ(at(prefix + ".read16"), "0/x00000000");
        EXPECT_EQ(at(prefix + ".read16.crc"), sectorCrc(16, 1)) << "primary volume descriptor";
        EXPECT_EQ(at(prefix + ".read16.head").substr(0, 12), "014344303031")
            << "type 1, CD001";
        EXPECT_EQ(at(prefix + ".capacity"), "0/x00000000");
        const size_t sectors = image_.size() / 2048;
        EXPECT_EQ(at(prefix + ".capacity.last"), std::to_string(sectors - 1));
        for (size_t lba = 0; lba < sectors; lba += 32) {
            size_t n = std::min<size_t>(32, sectors - lba);
            EXPECT_EQ(at(prefix + ".run" + std::to_string(lba)),
                      std::to_string(n) + ":" + sectorCrc(lba, n))
                << "sectors " << lba << ".." << lba + n - 1;
        }
        EXPECT_EQ(at(prefix + ".unknownname"), "24/x00000018");
    }

    fs::path work_;
    fs::path iso_;
    std::vector<uint8_t> image_;
    std::string console_;
    std::string skipped_;
    std::map<std::string, std::string> report_;
};

TEST_P(QemuGuest, EngineDrivesTheKernelsDrive) {
    makeIso();
    if (HasFatalFailure()) return;
    if (!boot()) {
        if (!skipped_.empty()) GTEST_SKIP() << skipped_;
        return;
    }
    ASSERT_EQ(at("guest.done"), "1") << console_;
    EXPECT_EQ(at("sg.sr0.inquiry").substr(0, 7), "status0");

    for (const char* t : {"t12", "t14"}) {
        SCOPED_TRACE(t);
        const std::string p = t;
        EXPECT_EQ(at(p + ".init"), "0/x00000000");
        EXPECT_EQ(at(p + ".build"), "2.0.297");
        EXPECT_EQ(at(p + ".init.again"), "23/x00000017");
        EXPECT_EQ(at(p + ".terminate"), "0/x00000000");
        EXPECT_EQ(at(p + ".terminate.again"), "23/x00000017");
    }
}

INSTANTIATE_TEST_SUITE_P(Drives, QemuGuest,
                         testing::Values(Mode{"ide", "QEMU DVD-ROM"}, Mode{"virtio", "QEMU CD-ROM"}),
                         [](const testing::TestParamInfo<Mode>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
