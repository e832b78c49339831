// Builds a tree of random paths and names from the input, computes it at the
// naming levels the input picks, streams the image into memory and checks
// what must hold whatever the names: exactly totalSectors sectors in order,
// identifiers unique per directory and free of separators, records whole.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "flow/generator.h"
#include "fs/provider.h"
#include "fs/volume.h"
#include "kokit.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fs_tree: %s\n", what);
    std::abort();
}

// Takes in one generator run. next counts the sectors received and is also the number the
// following hand-over has to start with, so a gap or a repeat fails at once. In image, sector n
// therefore starts at byte n * 2048, whatever the stride.
class Sink : public ko::flow::HandOverSink {
public:
    Sink(uint32_t slot, uint32_t stride) : slot_(slot), stride_(stride) {}
    // Lends a slot holding stale bytes, as the ring does, so a sector the
    // generator leaves unwritten shows up in the image.
    uint8_t* claimSlot(int32_t*) override {
        slotData_.assign(std::size_t(slot_) * stride_, 0xA5);
        return slotData_.data();
    }
    // Keeps the 2048 data bytes of each sector, after a Mode 2 subheader.
    int32_t publishSlot(uint32_t first, uint32_t count) override {
        if (first != next || count == 0 || count > slot_) fail("hand-over out of order or too large");
        next += count;
        const uint32_t skip = stride_ == 2336 ? 8 : 0;
        for (uint32_t k = 0; k < count; ++k) {
            const uint8_t* d = slotData_.data() + std::size_t(k) * stride_ + skip;
            // d already points past the subheader, so d[-6] is the submode byte of its first copy
            // and d[-2] the same byte in the repeat. They must agree and be 0x08 (data), 0x09
            // (data, end of record) or 0x89 (end of file as well).
            if (skip && (d[-6] != d[-2] || (d[-6] != 0x08 && d[-6] != 0x09 && d[-6] != 0x89))) fail("subheader");
            image.insert(image.end(), d, d + 2048);
        }
        return 0;
    }
    uint32_t sectorBytes() const override { return stride_; }
    uint32_t slotSectors() const override { return slot_; }
    uint32_t next = 0;
    std::vector<uint8_t> image;

private:
    uint32_t slot_, stride_;
    std::vector<uint8_t> slotData_;
};

// The files of the tree share this one memory file, filled on first use. Its descriptor stays open
// for the life of the process, because the /proc path works only while it is.
const std::string& sourcePath() {
    static const std::string path = [] {
        int fd = memfd_create("fs_tree_source", MFD_CLOEXEC);
        std::vector<uint8_t> data(65536);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
        if (write(fd, data.data(), data.size()) != ssize_t(data.size())) fail("memfd");
        return "/proc/self/fd/" + std::to_string(fd);
    }();
    return path;
}

// Reduces an identifier to the form in which two names count as equal: a trailing version 1 is
// dropped and ASCII letters are raised, so "foo;1" and "FOO" both give "FOO".
std::string key(const std::string& id, bool joliet) {
    std::string k = id;
    if (!joliet && k.size() >= 2 && k.compare(k.size() - 2, 2, ";1") == 0) k.resize(k.size() - 2);
    // In big-endian UTF-16 the suffix is the four bytes 00 3B 00 31. The literal is split because
    // \01 would be read as one octal escape, and its length is given because it holds NULs.
    if (joliet && k.size() >= 4 && k.compare(k.size() - 4, 4, std::string("\0;\0" "1", 4)) == 0) k.resize(k.size() - 4);
    // For Joliet, i visits the low bytes and k[i - 1] is the high byte: 00 61 becomes 00 41, while
    // 01 61 is another character and stays.
    for (std::size_t i = joliet ? 1 : 0; i < k.size(); i += joliet ? 2 : 1)
        if ((!joliet || k[i - 1] == 0) && k[i] >= 'a' && k[i] <= 'z') k[i] = char(k[i] - 'a' + 'A');
    return k;
}

// The sets are local to each call, so equal names in different folders are no clash.
void checkIds(const ko::fs::Node& dir, uint32_t flags) {
    std::set<std::string> iso, joliet;
    for (const auto& c : dir.children) {
        if (flags & 0x30) {
            const std::string id(c->isoId());
            if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
                id.find('\0') != std::string::npos)
                fail("bad ISO identifier");
            if (!iso.insert(key(id, false)).second) fail("ISO identifiers clash");
        }
        if (flags & 0xC0) {
            const std::string id(c->jolietId());
            if (id.empty() || id.size() % 2) fail("bad Joliet identifier length");
            for (std::size_t i = 0; i < id.size(); i += 2) {
                const uint16_t u = uint16_t(uint8_t(id[i]) << 8 | uint8_t(id[i + 1]));
                if (u == 0 || u == '/' || u == '\\') fail("bad Joliet character");
            }
            if (!joliet.insert(key(id, true)).second) fail("Joliet identifiers clash");
        }
        if (c->isDir()) checkIds(*c, flags);
    }
}

// Every directory extent of the ISO tree: records never cross a sector end.
void checkDirectory(const std::vector<uint8_t>& image, uint32_t extent, uint32_t bytes) {
    // The product needs 64 bits: extent 2097152 times 2048 is 2^32, which would wrap to 0 in 32.
    if (bytes % 2048 || uint64_t(extent) * 2048 + bytes > image.size()) fail("directory extent out of the image");
    for (uint32_t s = 0; s < bytes / 2048; ++s) {
        const uint8_t* sec = image.data() + (uint64_t(extent) + s) * 2048;
        uint32_t at = 0;
        while (at < 2048 && sec[at] != 0) {
            // 34 is the 33 fixed bytes of an ISO 9660 directory record plus a one-byte identifier.
            // Requiring it also keeps the loop moving forward.
            if (at + sec[at] > 2048 || sec[at] < 34) fail("record crosses a sector end");
            at += sec[at];
        }
    }
}

// UDF: both anchors where readers look, and every file entry at its block
// with its own tag location.
// The sink keeps 2048 data bytes per sector, Mode 2 or not.
void checkUdf(const std::vector<uint8_t>& image, const ko::fs::Volume& v) {
    auto sector = [&](uint64_t lba) {
        if ((lba + 1) * 2048 > image.size()) fail("UDF structure out of the image");
        return image.data() + lba * 2048;
    };
    auto le32 = [](const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; };
    for (uint64_t lba : {uint64_t(256), uint64_t(v.layout.totalSectors) - 1})
        if (sector(lba)[0] != 2 || sector(lba)[1] != 0) fail("no anchor");
    const uint32_t p = v.layout.partitionStart;
    for (const ko::fs::Node* d : v.dirs) {
        for (const ko::fs::Node* n : d->children) {
            const uint8_t* fe = sector(uint64_t(p) + n->udfBlock);
            if (fe[0] != 5 || fe[1] != 1 || le32(fe + 12) != n->udfBlock) fail("file entry not at its block");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = KoInit(KO_TRANSPORT_ASPI, nullptr) == 0;
    if (!started || size < 2) return 0;
    static const uint32_t levels[] = {0x10, 0x20,   0x50,   0x60,   0x90,   0xA0,   0x30,
                                      0xF0, 0x11,   0x10050, 0x1050, 0x1000, 0x1011, 0x10A0};
    const uint32_t flags = levels[data[0] % (sizeof levels / sizeof levels[0])];
    const uint32_t slot = 1 + data[1] % 40;
    KoFSHandle fs = 0;
    if (KoFSInit(&fs) != 0) return 0;
    const std::string& src = sourcePath();
    // Operations: a length byte, then the path bytes with 0x01 as separator; the
    // top bit of the length byte makes a folder.
    std::size_t at = 2;
    while (at < size) {
        const uint8_t head = data[at++];
        const std::size_t n = std::min<std::size_t>(head & 0x3F, size - at);
        std::string path = "\\";
        for (std::size_t k = 0; k < n; ++k) {
            const char c = char(data[at + k]);
            path += c == 1 ? '\\' : c == 0 ? 'z' : c;
        }
        at += n;
        const uint32_t fileSize = uint32_t(head) * 397 % 70000;
        const uint8_t extra[5] = {'E', 'X', 'T', 'R', 'A'};
        if (head & 0x80)
            KoFSNewDirEx(fs, path.c_str(), 1000, head & 0x40 ? 3 : 0, extra, head & 0x40 ? KO_FS_NODE_HIDDEN : 0);
        else
            KoFSNewFile(fs, path.c_str(), src.c_str(), 1000, head, 0, fileSize, 0, head & 0x40 ? 5 : 0, extra);
    }
    const int32_t r = KoFSCompute(fs, 0, flags, nullptr, 0);
    if (r != 0) {
        if (r != 22 && r != KO_FS_TREE_TOO_LARGE) fail("unexpected layout result");
        KoFSEnd(fs);
        return 0;
    }
    auto v = ko::fs::volumeFromHandle(fs);
    checkIds(*v->root, flags);
    {
        std::unique_ptr<ko::flow::Generator> g;
        if (ko::fs::makeGenerator(fs, &g) != 0) fail("no generator");
        if (g->sectorSize() != ((flags & KO_FS_MODE2) ? 2336u : 2048u)) fail("sector size");
        Sink sink(slot, g->sectorSize());
        if (g->run(sink, nullptr, 0) != 0) fail("run failed");
        if (sink.next != g->totalSectors()) fail("not exactly totalSectors sectors");
        if (flags & 0x30) {
            for (const ko::fs::Node* d : v->dirs) checkDirectory(sink.image, d->isoExtent, d->isoDirSectors * 2048);
        }
        if (flags & 0x7000) checkUdf(sink.image, *v);
    }
    if (KoFSEnd(fs) != 0) fail("end refused");
    return 0;
}
