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
#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kSkipCode = 77;
constexpr int kBootTimeoutSeconds = 240;  // a loaded two-core host emulating the guest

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

// One drive as the guest's raw SG_IO probe saw it, before the engine ran.
struct RawDrive {
    int index = -1;                      // N of /dev/srN
    int host = -1, channel = -1, target = -1, lun = -1;
    bool loaded = false;                 // READ CAPACITY worked
    std::string inquiry;                 // hex of the 36 INQUIRY bytes
    bool readsCd = false;                // READ CD with P-Q sub-channel worked
    bool deliversQ = false;              // ... and its sectors were 2368 bytes apart
    int bufferKB = -1;                   // page 0x2A bytes 12-13
};

std::vector<uint8_t> unhex(const std::string& h) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
    return v;
}

// "QEMU DVD-ROM    " -> "QEMU DVD-ROM"
std::string trimRight(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// A result printed as "<decimal>/x<hex>" that is NOT READY, MEDIUM NOT PRESENT
// (sense key 2, ASC 0x3A, any qualifier and operation code).
bool noMedium(const std::string& r) { return r.find("/x823A") != std::string::npos; }

struct Mode {
    const char* name;       // the test's name
    const char* drive;      // --mode of the script
    const char* product;    // INQUIRY product of QEMU's drive
    uint64_t padTo;         // image size with zeros after the file system, 0 as made
};

void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

// QEMU reports the DVD-ROM profile for images larger than a CD.
constexpr uint64_t kDvdImageBytes = 1200ull << 20;
// The guest reads at most this many sectors of an image.
constexpr size_t kMaxReadSectors = 1024;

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
        sectors_ = image_.size() / 2048;
        if (GetParam().padTo > image_.size()) {
            // A sparse tail: a DVD-sized image that costs nothing on disk.
            fs::resize_file(iso_, GetParam().padTo);
            sectors_ = GetParam().padTo / 2048;
        }
    }
    bool dvd() const { return GetParam().padTo != 0; }
    // Sectors the guest reads: the whole image, or its start when it is large.
    size_t readSectors() const { return std::min(sectors_, kMaxReadSectors); }

    // Boots the guest; false when the test was skipped.
    bool boot() {
        std::vector<std::string> args = {MIRU_QEMU_SCRIPT, "--work", (work_ / "guest").string(),
                                         "--guest", MIRU_QEMU_GUEST, "--iso", iso_.string(),
                                         "--mode", GetParam().drive, "--timeout",
                                         std::to_string(kBootTimeoutSeconds)};
#ifdef MIRU_QEMU_CLI
        args.insert(args.end(), {"--extra", MIRU_QEMU_CLI});
#endif
        int rc = run(args, work_ / "run.log");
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

    // The CRC of sectors of the image file, the zero tail included.
    std::string sectorCrc(size_t lba, size_t count) const {
        uLong c = crc32(0L, Z_NULL, 0);
        static const std::vector<uint8_t> zeros(2048, 0);
        for (size_t i = lba; i < lba + count; ++i) {
            const uint8_t* p = i * 2048 < image_.size() ? image_.data() + i * 2048 : zeros.data();
            c = crc32(c, p, 2048);
        }
        return hex8(uint32_t(c));
    }

    // The ISO's sectors read through KoCommand must be the file's sectors.
    void checkCommandReads(const std::string& prefix) {
        EXPECT_EQ(at(prefix + ".read16"), "0/x00000000");
        EXPECT_EQ(at(prefix + ".read16.crc"), sectorCrc(16, 1)) << "primary volume descriptor";
        EXPECT_EQ(at(prefix + ".read16.head").substr(0, 12), "014344303031")
            << "type 1, CD001";
        EXPECT_EQ(at(prefix + ".capacity"), "0/x00000000");
        EXPECT_EQ(at(prefix + ".capacity.last"), std::to_string(sectors_ - 1));
        const size_t sectors = readSectors();
        for (size_t lba = 0; lba < sectors; lba += 32) {
            size_t n = std::min<size_t>(32, sectors - lba);
            EXPECT_EQ(at(prefix + ".run" + std::to_string(lba)),
                      std::to_string(n) + ":" + sectorCrc(lba, n))
                << "sectors " << lba << ".." << lba + n - 1;
        }
        EXPECT_EQ(at(prefix + ".unknownname"), "24/x00000018");
        EXPECT_EQ(at(prefix + ".read16.unaligned"), sectorCrc(16, 1) + ":5a:5a")
            << "data in place, the bytes around the buffer untouched";
    }

    // The disc as the engine's disc calls see it: one closed session with one
    // Mode 1 data track over the whole image, a pressed CD-ROM or DVD-ROM.
    void checkDisc(const std::string& p) {
        ASSERT_EQ(at(p + ".disc.basic"), "0/x00000000") << commands(p + ".disc");
        int type = 0, blank = 0, writable = 0, freeSectors = 0;
        ASSERT_EQ(std::sscanf(at(p + ".disc.basic.values").c_str(), "x%X,%d,%d,%d", &type,
                              &blank, &writable, &freeSectors),
                  4);
        EXPECT_EQ(type, dvd() ? 0x40 : 0x1) << "QEMU's current profile follows the image size";
        EXPECT_EQ(at(p + ".disc.basic.name"), dvd() ? "[DVD-ROM]" : "[CD-ROM]");
        EXPECT_EQ(blank, 0);
        EXPECT_EQ(writable, 0);
        EXPECT_EQ(freeSectors, 0);
        EXPECT_EQ(at(p + ".disc.advanced"), "0/x00000000") << commands(p + ".disc");
        EXPECT_EQ(at(p + ".disc.advanced.values"), "1,1");
        int first = -1, count = -1;
        unsigned flags = 0;
        ASSERT_EQ(std::sscanf(at(p + ".disc.session0").c_str(), "%d,%d,x%X", &first, &count, &flags), 3)
            << at(p + ".disc.session0");
        EXPECT_EQ(count, 1);
        EXPECT_TRUE(flags & 0x200u) << "closed session, flags " << std::hex << flags;
        int start = -1, length = -1;
        ASSERT_EQ(std::sscanf(at(p + ".disc.track0").c_str(), "%d,%d,x%X", &start, &length, &flags), 3)
            << at(p + ".disc.track0");
        EXPECT_EQ(start, 0);
        EXPECT_EQ(length, int(sectors_));
        EXPECT_TRUE(flags & 0x4000u) << "Mode 1 data track, flags " << std::hex << flags;
        EXPECT_EQ(at(p + ".disc.session.beyond"), "22/x00000016");
    }

    // The whole image through the sector reader: Mode 1 always; raw with P-Q
    // where the drive has READ CD (QEMU's SCSI CD-ROM has not, and raw reads
    // have no fallback).
    void checkReader(const std::string& p, const RawDrive& d) {
        const size_t sectors = readSectors();
        const std::string m = p + ".reader.mode1";
        ASSERT_EQ(at(m + ".open"), "0/x00000000") << commands(p + ".disc");
        SCOPED_TRACE(commands(p + ".reader"));
        const int handle = std::stoi(at(m + ".handle"));
        EXPECT_GE(handle, 5001);
        EXPECT_LE(handle, 5024);
        for (size_t lba = 0; lba < sectors; lba += 32) {
            size_t n = std::min<size_t>(32, sectors - lba);
            EXPECT_EQ(at(m + ".run" + std::to_string(lba)), std::to_string(n) + ":" + sectorCrc(lba, n))
                << "Mode 1 sectors " << lba << ".." << lba + n - 1;
        }
        EXPECT_EQ(at(m + ".close"), "0/x00000000");
        EXPECT_EQ(at(m + ".close.again"), "22/x00000016");
        EXPECT_EQ(at(m + ".read.closed"), "22/x00000016");

        const std::string q = p + ".reader.rawpq";
        ASSERT_EQ(at(q + ".open"), "0/x00000000") << commands(p + ".reader");
        for (size_t lba = 0; lba < sectors; lba += 32) {
            size_t n = std::min<size_t>(32, sectors - lba);
            const std::string run = at(q + ".run" + std::to_string(lba));
            if (dvd()) {
                // A DVD has no raw sectors: 2048 bytes whatever the blocking.
                EXPECT_EQ(run, std::to_string(n) + ":" + sectorCrc(lba, n)) << "DVD sectors " << lba;
            } else if (d.readsCd && !d.deliversQ) {
                // The drive's sectors arrive misframed; only the call's success is the engine's.
                EXPECT_TRUE(startsWith(run, std::to_string(n) + ":")) << run;
            } else if (d.readsCd) {
                const std::string c = std::to_string(n);
                EXPECT_EQ(run, c + ":" + sectorCrc(lba, n) + ":" + c + ":" + c + ":" + c)
                    << "raw P-Q sectors " << lba << ": count, user data, sync, header, Q bytes cleared";
            } else {
                // ILLEGAL REQUEST, INVALID COMMAND OPERATION CODE on READ CD.
                EXPECT_EQ(run.substr(run.find('/')), "/x852000BE") << run;
            }
        }
        EXPECT_EQ(at(q + ".close"), "0/x00000000");

        // The disc extracted into a DiscImage inside the guest: track 1's part
        // holds the image's sectors (and zeros past its end).
        if (!dvd()) {
            EXPECT_EQ(at(p + ".reader.extract"), "0/x00000000") << at(p + ".reader.extract.open");
            const std::string part = at(p + ".reader.extract.part");
            const size_t n = std::stoul(part.substr(0, part.find(':')));
            EXPECT_GE(n * 2048, image_.size() / 2048 * 2048) << part;
            EXPECT_EQ(part, std::to_string(n) + ":" + sectorCrc(0, n)) << "the extracted track is the image";
        }

        // Past the end of the disc: zero-on-error turns the failure into zeros;
        // a single try gives the drive's LOGICAL BLOCK ADDRESS OUT OF RANGE.
        const std::string b = p + ".reader.beyond";
        EXPECT_EQ(at(b + ".zero.open"), "0/x00000000");
        EXPECT_EQ(at(b + ".zero.read"), "0/x00000000 zeroed");
        EXPECT_EQ(at(b + ".single.open"), "0/x00000000");
        const std::string single = at(b + ".single.read");
        EXPECT_NE(single.find("/x8521"), std::string::npos) << single;
        // Mode 2 sectors of a Mode 1 disc: a clean failure (virtio-scsi's drive
        // answers with a short transfer that only the residual shows), never
        // success with the buffer's old bytes; a DVD reads 2048-byte sectors.
        const std::string m2 = p + ".reader.mode2";
        EXPECT_EQ(at(m2 + ".open"), "0/x00000000");
        const std::string mode2 = at(m2 + ".read");
        if (dvd()) {
            EXPECT_EQ(mode2, "0/x00000000 fresh");
        } else {
            EXPECT_FALSE(startsWith(mode2, "0/")) << mode2;
        }
        if (!dvd() && GetParam().name == std::string("virtio")) {
            // READ CD is refused, the block length switch is taken, and READ(10)
            // comes back short: the transport's communication failure.
            EXPECT_EQ(mode2, "-1946157016/x8C000028 fresh");
        }
        // QEMU's drives answer MODE SENSE(6) without a block descriptor: the
        // reader gives them 2048 back on close, never a length of 0.
        for (const auto& [key, value] : report_) {
            if (!startsWith(key, p + ".reader.cmd") || !startsWith(value, "15")) continue;
            EXPECT_EQ(value.find(" bl=0"), std::string::npos) << key << " " << value;
            EXPECT_NE(value.find(" bl="), std::string::npos) << key << " " << value;
        }
        EXPECT_EQ(at(m2 + ".close"), "0/x00000000");
        EXPECT_EQ(at(p + ".reader.after.read16"), sectorCrc(16, 1))
            << "the drive reads 2048-byte sectors again after the reader closed";
    }

    // A tool run's output lines, for failure messages.
    std::string toolOutput(const std::string& key) const {
        std::string text = "\n$ " + (has(key + ".command") ? report_.at(key + ".command") : key);
        for (int i = 0; has(key + ".line" + twoDigits(i)); ++i) text += "\n" + report_.at(key + ".line" + twoDigits(i));
        return text;
    }
    static std::string twoDigits(int i) {
        return (i < 10 ? "0" : "") + std::to_string(i);
    }

    // The commands the engine sent under a prefix, for failure messages.
    std::string commands(const std::string& prefix) const {
        std::string text = "\ncommands:";
        for (const auto& [k, v] : report_)
            if (startsWith(k, prefix + ".cmd")) text += "\n  " + v;
        return text;
    }

    fs::path work_;
    fs::path iso_;
    std::vector<uint8_t> image_;  // the file system, without a zero tail
    size_t sectors_ = 0;          // sectors of the image file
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
    // A sanitizer report or a crash in the guest shows in its exit status.
    EXPECT_NE(console_.find("MIRU-GUEST-RC=0"), std::string::npos) << console_;

    // What the kernel shows, independent of the engine: one loaded and one
    // empty drive of QEMU's kind.
    std::vector<RawDrive> raw;
    for (int i = 0; i < 8; ++i) {
        const std::string p = "sg.sr" + std::to_string(i);
        if (!has(p + ".open")) continue;
        RawDrive d;
        d.index = i;
        ASSERT_EQ(std::sscanf(at(p + ".address").c_str(), "%d:%d:%d:%d", &d.host, &d.channel,
                              &d.target, &d.lun),
                  4);
        d.loaded = startsWith(at(p + ".readcapacity"), "status0 ");
        d.inquiry = at(p + ".inquiry.data");
        d.readsCd = startsWith(at(p + ".readcdpq_16"), "status0 ");
        // QEMU's ATAPI drive ignores the sub-channel selection of READ CD and
        // sends 2352-byte sectors without a word about it (no residue).
        if (d.loaded && d.readsCd)
            d.deliversQ = !startsWith(at(p + ".readcdpq4.at2352"), "00ffffffffffffffffffff00");
        std::vector<uint8_t> page = unhex(at(p + ".modesense2a.data"));
        ASSERT_GE(page.size(), 22u);
        size_t off = 8 + (size_t(page[6]) << 8 | page[7]);
        if (off + 14 <= page.size()) d.bufferKB = page[off + 12] << 8 | page[off + 13];
        raw.push_back(d);
    }
    ASSERT_EQ(raw.size(), 2u) << console_;
    ASSERT_EQ(raw[0].loaded + raw[1].loaded, 1) << "exactly one drive holds the image";
    std::vector<uint8_t> inq = unhex(raw[0].inquiry);
    ASSERT_EQ(inq.size(), 36u);
    EXPECT_EQ(inq[0] & 0x1F, 5) << "a CD/DVD device";
    const std::string vendor(inq.begin() + 8, inq.begin() + 16);
    const std::string product(inq.begin() + 16, inq.begin() + 32);
    const std::string revision(inq.begin() + 32, inq.begin() + 36);
    EXPECT_EQ(vendor, "QEMU    ");
    EXPECT_EQ(trimRight(product), GetParam().product);

    const std::string ok = "0/x00000000";

    for (const int transport : {12, 14}) {
        const std::string t = "t" + std::to_string(transport);
        SCOPED_TRACE(t);
        EXPECT_EQ(at(t + ".init"), ok);
        EXPECT_EQ(at(t + ".build"), "2.0.297");
        EXPECT_EQ(at(t + ".init.again"), "23/x00000017");

        // Names: drive letters from D: by /dev/srN for the pass-through,
        // "h<host>t<target>" for ASPI; the list comes sorted.
        std::vector<std::string> names;
        for (const RawDrive& d : raw)
            names.push_back(transport == 12 ? std::string(1, char('D' + d.index)) + ":"
                                            : "h" + std::to_string(d.host) + "t" + std::to_string(d.target));
        std::vector<std::string> sorted = names;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(at(t + ".scan"), "1/x00000001") << "the first scan finds a new list";
        EXPECT_EQ(at(t + ".scan.count"), "2");
        EXPECT_EQ(at(t + ".scan.names"), sorted[0] + "," + sorted[1]);
        EXPECT_EQ(at(t + ".scan2"), ok) << "the same drives again";
        EXPECT_EQ(at(t + ".scan2.count"), "2");
        if (transport == 12) {
            EXPECT_EQ(at(t + ".parallel.reads"), "0") << "reads of the loaded drive beside the other's commands and guards";
            EXPECT_EQ(at(t + ".parallel.inquiries"), "0");
            EXPECT_EQ(at(t + ".parallel.guards"), "0");
        }

        for (size_t i = 0; i < raw.size(); ++i) {
            const RawDrive& d = raw[i];
            const std::string p = t + ".drive." + names[i];
            SCOPED_TRACE(p);
            ASSERT_EQ(at(p + ".handle"), ok);
            int handle = std::stoi(at(p + ".handle.value"));
            EXPECT_GE(handle, 26985);
            EXPECT_LE(handle, 27112);

            // Identity and what a read-only QEMU drive can do.
            ASSERT_EQ(at(p + ".descr"), ok);
            EXPECT_EQ(at(p + ".descr.address"), std::to_string(d.host) + ":" +
                                                    std::to_string(d.target) + ":" +
                                                    std::to_string(d.lun));
            EXPECT_EQ(at(p + ".descr.vendor"), "[" + vendor + "]");
            EXPECT_EQ(at(p + ".descr.product"), "[" + product + "]");
            EXPECT_EQ(at(p + ".descr.revision"), "[" + revision + "]");
            EXPECT_EQ(at(p + ".descr.display"), std::string("[Qemu ") + GetParam().product + "]");
            EXPECT_EQ(at(p + ".descr.serial"), "[]");
            EXPECT_EQ(at(p + ".descr.media"), "x41") << "profiles CD-ROM and DVD-ROM";
            EXPECT_EQ(at(p + ".descr.mediatext"), "[CD-ROM DVD-ROM]");
            const uint32_t caps = uint32_t(std::stoul(at(p + ".descr.caps").substr(1), nullptr, 16));
            EXPECT_EQ(caps & 0x1F0u, 0x20u) << "QEMU's drives load by tray";
            EXPECT_EQ(caps & 0x7u, 0u) << "a reader records neither Track At Once, Session At Once nor raw";
            EXPECT_EQ(caps & 0x7FA00u, 0u) << "no CD-Text, AWS, underrun protection or DVD-R writing";
            EXPECT_EQ(at(p + ".descr.bufferkb"), std::to_string(d.bufferKB));
            EXPECT_EQ(at(p + ".descr.allnull"), ok);
            if (transport == 12) {
                EXPECT_EQ(at(p + ".address.read16"), "21/x00000015")
                    << "the pass-through takes bus names only";
            } else if (d.loaded) {
                EXPECT_EQ(at(p + ".address.read16"), sectorCrc(16, 1)) << "by explicit address";
            } else {
                EXPECT_TRUE(noMedium(at(p + ".address.read16"))) << at(p + ".address.read16");
            }

            // Status and tray. QEMU answers GET EVENT STATUS NOTIFICATION with
            // an event data length of 4 where most drives give 6; the engine
            // may decline that reply (32), but must then leave the outputs alone.
            const std::string medium = at(p + ".medium");
            if (medium == "32/x00000020") {
                EXPECT_EQ(at(p + ".medium.values"), "-1,-1");
            } else {
                EXPECT_EQ(medium, ok);
                EXPECT_EQ(at(p + ".medium.values"), d.loaded ? "1,0" : "0,0");
                // With the tray out QEMU counts the disc as not present; a
                // drive may report it either way, the tray itself must be open.
                const std::string open = at(p + ".eject.open.medium.values");
                EXPECT_TRUE(open == "0,1" || (d.loaded && open == "1,1")) << open;
                EXPECT_EQ(at(p + ".eject.close.medium.values"), d.loaded ? "1,0" : "0,0");
            }
            if (d.loaded) {
                EXPECT_EQ(at(p + ".ready"), ok);
            } else {
                EXPECT_TRUE(noMedium(at(p + ".ready"))) << at(p + ".ready");
            }
            EXPECT_EQ(at(p + ".eject.open"), ok);
            EXPECT_TRUE(noMedium(at(p + ".eject.open.ready")))
                << "no medium while the tray is open: " << at(p + ".eject.open.ready");
            EXPECT_EQ(at(p + ".eject.close"), ok);
            // The unit attention of the newly loaded disc is absorbed by the
            // one repeat; the drive may still be becoming ready.
            EXPECT_EQ(at(p + ".eject.close.ready.first").find("/x8628"), std::string::npos)
                << at(p + ".eject.close.ready.first");
            if (d.loaded) {
                EXPECT_EQ(at(p + ".eject.close.ready"), ok);
            } else {
                EXPECT_TRUE(noMedium(at(p + ".eject.close.ready"))) << at(p + ".eject.close.ready");
            }
            EXPECT_EQ(at(p + ".reserve.lock"), ok);
            EXPECT_EQ(at(p + ".reserve.unlock"), ok);
            EXPECT_EQ(at(p + ".reserve.none"), ok);
            EXPECT_EQ(at(p + ".reserve.guardon"), ok);
            EXPECT_EQ(at(p + ".reserve.guardoff"), ok);
            if (d.loaded) {
                EXPECT_EQ(at(p + ".reserve.guarded.read16"), sectorCrc(16, 1)) << "commands pass the guard";
            }
            // Drive defaults back: the unlock decides the result; QEMU has no
            // write parameters page, so nothing is sent back.
            if (transport == 12) {
                EXPECT_EQ(at(p + ".reset"), ok);
            }

            if (d.loaded) {
                checkCommandReads(p);
            } else {
                // NOT READY, MEDIUM NOT PRESENT on READ(10).
                const std::string r = at(p + ".read16");
                EXPECT_TRUE(noMedium(r)) << r;
                EXPECT_EQ(r.substr(r.size() - 2), "28") << "the operation code of READ(10): " << r;
            }

            EXPECT_EQ(at(p + ".reader.early"), "23/x00000017") << "the disc has not been read yet";
            if (d.loaded) {
                checkDisc(p);
                checkReader(p, d);
            } else {
                EXPECT_TRUE(noMedium(at(p + ".disc.basic"))) << at(p + ".disc.basic");
            }
            EXPECT_EQ(at(p + ".release"), ok);
            EXPECT_EQ(at(p + ".release.again"), "22/x00000016");
        }
        EXPECT_EQ(at(t + ".terminate"), ok);
        EXPECT_EQ(at(t + ".terminate.again"), "23/x00000017");
    }

#ifdef MIRU_QEMU_CLI
    // miru-cli as a user runs it in the guest: every drive listed with its
    // name, the drive's display name and media text.
    const std::string display = std::string("Qemu ") + GetParam().product;
    for (const char* run : {"cli.drives12", "cli.drives14", "cli.drives"}) {
        SCOPED_TRACE(run);
        const std::string k = run;
        EXPECT_EQ(at(k + ".status"), "0") << toolOutput(k);
        for (const RawDrive& d : raw) {
            const std::string name = k == "cli.drives14"
                                         ? "h" + std::to_string(d.host) + "t" + std::to_string(d.target)
                                         : std::string(1, char('D' + d.index)) + ":";
            bool listed = false;
            for (int i = 0; has(k + ".line" + twoDigits(i)); ++i) {
                const std::string line = at(k + ".line" + twoDigits(i));
                // The drive list shows a drive without a mounted volume as "(D:)".
                listed |= (startsWith(line, name + " ") || startsWith(line, "(" + name + ")")) &&
                          line.find(display) != std::string::npos &&
                          line.find("CD-ROM DVD-ROM") != std::string::npos;
            }
            EXPECT_TRUE(listed) << name << " with " << display << toolOutput(k);
        }
    }
    // What is on the disc, and sectors read to a file.
    EXPECT_EQ(at("cli.disc.status"), "0") << toolOutput("cli.disc");
    EXPECT_EQ(at("cli.read.status"), "0") << toolOutput("cli.read");
    EXPECT_EQ(at("cli.read.file"), "4096:" + sectorCrc(16, 2)) << "sectors 16 and 17";
#endif
}

INSTANTIATE_TEST_SUITE_P(Drives, QemuGuest,
                         testing::Values(Mode{"ide", "ide", "QEMU DVD-ROM", 0},
                                         Mode{"virtio", "virtio", "QEMU CD-ROM", 0},
                                         Mode{"ide_dvd", "ide", "QEMU DVD-ROM", kDvdImageBytes}),
                         [](const testing::TestParamInfo<Mode>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
