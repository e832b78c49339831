// The file-system tree of one volume and the layout computed from it.
//
// Nodes are C++ objects owned by their parent, not variable-length blocks: a
// newer file replacing an older one may bring a longer name, source or extra
// bytes, and a block rewritten in place would overflow. Pointers to nodes stay
// valid while the tree only grows, since a growing directory moves its vector
// of owners, never the nodes.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <cstring>
#include <deque>
#include <span>
#include <unordered_map>
#include <vector>

namespace ko::fs {

// Node flags.
constexpr uint16_t kNodeDir = 0x0001;
constexpr uint16_t kNodePlaced = 0x0002;
constexpr uint16_t kNodeImported = 0x0004;
// Placed by the DVD-Video placement, not by the caller: forgotten by the next layout.
constexpr uint16_t kNodeDvdPlaced = 0x0008;
constexpr uint16_t kNodeHidden = 0x0100;
constexpr uint16_t kNodeRoot = 0x8000;

// KoFSCompute flags.
constexpr uint32_t kFsMode2 = 0x1;
constexpr uint32_t kFsIsoLevel1 = 0x10;
constexpr uint32_t kFsIsoRelaxed = 0x20;
constexpr uint32_t kFsJoliet = 0x40;
constexpr uint32_t kFsJolietLong = 0x80;
constexpr uint32_t kFsUdfMask = 0x7000;
constexpr uint32_t kFsNoDvdOrder = 0x8000;
constexpr uint32_t kFsPadEnd = 0x10000;
constexpr uint32_t kFsIsoMask = kFsIsoLevel1 | kFsIsoRelaxed;
constexpr uint32_t kFsJolietMask = kFsJoliet | kFsJolietLong;

constexpr int kVolumeSlots = 24;
constexpr int32_t kFirstVolumeHandle = 5001;
// Destination paths are handled in buffers of this size, terminator included.
constexpr std::size_t kMaxPathBytes = 512;
// A directory record holds its length in one byte: the extra bytes must leave
// room for the fixed part and an identifier.
constexpr std::size_t kMaxExtraBytes = 200;

// The largest extent of one directory record: whole sectors below 4 GiB.
constexpr uint64_t kMaxExtentBytes = 0xFFFFF800ull;

struct Node;

// Text kept in a volume's arena: a 16-bit length, then the bytes. Arena blocks
// never move, so a Text stays valid as long as its volume (or, for
// identifiers, until the next layout).
class Text {
public:
    Text() = default;
    explicit Text(const char* p) : p_(p) {}
    std::string_view view() const {
        if (!p_) return {};
        uint16_t n;
        std::memcpy(&n, p_, 2);
        return std::string_view(p_ + 2, n);
    }
    bool null() const { return p_ == nullptr; }

private:
    const char* p_ = nullptr;
};

class Arena {
public:
    Text store(std::string_view s);
    void clear();

private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* cur_ = nullptr;
    std::size_t left_ = 0;
};

// A directory's children in slot order and their index by folded name (open
// addressing, grown by doubling), so insertion costs the same for the
// 100,000th entry as for the first.
struct DirData {
    std::vector<Node*> slots;
    std::vector<Node*> index;
    std::size_t indexed = 0;
    Node* find(std::string_view name) const;
    void add(Node* n);

private:
    void place(Node* n);
};

// What a directory's children look like to the writers: Node pointers in slot
// order; a file has none.
class Children {
public:
    using const_iterator = std::vector<Node*>::const_iterator;
    const_iterator begin() const { return d_ ? d_->slots.begin() : none().begin(); }
    const_iterator end() const { return d_ ? d_->slots.end() : none().end(); }
    std::size_t size() const { return d_ ? d_->slots.size() : 0; }
    bool empty() const { return size() == 0; }
    Node* operator[](std::size_t i) const { return d_->slots[i]; }
    DirData* data() const { return d_.get(); }
    void make() { d_ = std::make_unique<DirData>(); }

private:
    static const std::vector<Node*>& none() {
        static const std::vector<Node*> none;
        return none;
    }
    std::unique_ptr<DirData> d_;
};

struct Node {
    Node* parent = nullptr;  // the root points to itself
    uint32_t id = 0;
    uint16_t flags = 0;
    uint16_t dirNumber = 0;
    int64_t createTime = 0;
    int64_t modifyTime = 0;
    uint64_t size = 0;           // files
    // As the caller gave it, or where the DVD-Video placement put the file
    // (kNodeDvdPlaced); never shifted by a layout.
    uint32_t fixedLba = 0;
    uint32_t dataLba = 0;        // files: absolute after the layout
    uint32_t isoExtent = 0;      // directories: absolute after the layout
    uint32_t jolietExtent = 0;
    uint32_t isoDirSectors = 0;
    uint32_t jolietDirSectors = 0;
    uint32_t udfBlock = 0;       // block of the UDF file entry, partition-relative after the layout
    uint32_t udfDirBytes = 0;    // directories: bytes of their UDF file identifiers
    Text nameText;               // as the caller gave it (UTF-8)
    Text extraText;              // system-use bytes of every record of the node
    // The source path, shared in part: the folder it lies in (one Text for all
    // files of that folder) and its own last part, null when it is the name.
    Text sourceFolder, sourceLeaf;
    // Identifiers of the last layout: ISO bytes, Joliet big-endian UTF-16,
    // UDF compressed Unicode.
    Text isoText, jolietText, udfText;
    Children children;

    std::string_view name() const { return nameText.view(); }
    std::string_view isoId() const { return isoText.view(); }
    std::string_view jolietId() const { return jolietText.view(); }
    std::string_view udfId() const { return udfText.view(); }
    std::span<const uint8_t> extra() const {
        std::string_view e = extraText.view();
        return {reinterpret_cast<const uint8_t*>(e.data()), e.size()};
    }
    std::string source() const {
        std::string s(sourceFolder.view());
        s += sourceLeaf.null() ? name() : sourceLeaf.view();
        return s;
    }
    bool isDir() const { return (flags & kNodeDir) != 0; }
    bool placed() const { return (flags & kNodePlaced) != 0; }
    bool imported() const { return (flags & kNodeImported) != 0; }
    uint64_t sectors() const { return (size + 2047) / 2048; }
    // ISO and Joliet records this file needs: one per extent below 4 GiB.
    uint32_t extents() const {
        return size == 0 ? 1u : uint32_t((size + kMaxExtentBytes - 1) / kMaxExtentBytes);
    }
};

struct Layout {
    uint32_t startLba = 0;
    uint32_t areaStart = 0;
    uint32_t isoPathTableBytes = 0, jolietPathTableBytes = 0;
    uint32_t isoPathTableSectors2 = 0, jolietPathTableSectors2 = 0;
    uint32_t isoDirSectors = 0, jolietDirSectors = 0;
    uint32_t udfBlocks = 0;
    uint32_t dataSectors = 0;
    uint32_t isoPathTableL = 0, isoPathTableM = 0, isoDirStart = 0;
    uint32_t jolietPathTableL = 0, jolietPathTableM = 0, jolietDirStart = 0;
    uint32_t udfAreaStart = 0, partitionStart = 0, relocationBase = 0;
    uint32_t dataStart = 0;
    uint32_t totalSectors = 0;
    // The address after the image's last sector, where the UDF partition's
    // room ends (it stops one short, before the closing anchor).
    uint32_t endAddress = 0;
    uint32_t placedFirst = 0, placedEnd = 0;
};

struct Volume {
    uint32_t flags = 0;
    // Nodes live in the pool for the volume's life; a replaced file keeps its node.
    std::deque<Node> nodes;
    Node* root = nullptr;
    Arena texts;        // names, sources, extra bytes
    Arena identifiers;  // cleared by every layout
    std::unordered_map<std::string_view, Text> sourceFolders;
    uint32_t nodeCounter = 0;
    int64_t creationTime = 0;
    uint64_t nodeBytes = 0;
    uint32_t fileCount = 0, dirCount = 0;
    // The label as given (Joliet, UDF) and its OEM form (primary descriptor).
    std::string volumeId, volumeIdOem;
    // Publisher, preparer, application: as given and in OEM form.
    std::string strings[3], stringsOem[3];
    uint32_t sessionMode = 0;
    // Where the new area of a tree grown in place (session mode 2) starts: the
    // first sector after the file system it continues; 0 = none.
    uint32_t inPlaceStart = 0;
    // What the last KoFSLoadExisting found: the file system it read (0 none,
    // 1 ISO 9660, 2 Joliet, 3 UDF, 4 ISO 9660 named by Rock Ridge), the entries it left out, and the end of
    // that file system on the disc.
    int32_t importedFrom = 0;
    uint32_t importSkipped = 0;
    uint32_t importEnd = 0;
    uint32_t payloadSize = 2048;
    int32_t dvdOrderResult = 202;
    uint32_t padSectors = 0;  // the shift of the last DVD-Video placement
    // Picked by each layout from the microsecond clock, so that every run of
    // one layout writes the same descriptors.
    std::string udfVolumeSetId;
    bool computed = false;
    // Directories in path-table order (level by level); [0] is the root.
    std::vector<Node*> dirs;
    Layout layout;
    // Inputs streaming this volume: KoFSEnd refuses while any is open.
    int openInputs = 0;
};

// The volume behind a handle; null for a handle outside 5001..5024 or a free slot.
std::shared_ptr<Volume> volumeFromHandle(int32_t handle);

// KoFSCompute after its argument checks, for an image starting at `start`.
// The generator of an input that has not started may call it again to shift
// the DVD-Video placement.
int32_t layOut(Volume& v, uint32_t start, uint32_t flags, uint32_t padSectors, int32_t* dvdOrdered);

// Insertion as KoFSNewDirEx and KoFSNewFileEx do it, without their trace
// lines and handle checks: for callers inside the engine that fill a volume
// they already hold.
int32_t insertDir(Volume& v, const char* path, int64_t createTime, uint32_t extraFlags);
int32_t insertFile(Volume& v, const char* path, const char* source, int64_t createTime, int64_t modifyTime,
                   uint64_t size, uint32_t fixedLba, uint32_t extraFlags);

// Compares as the tree's lookup does: ASCII letters without regard to case,
// every other byte as it is.
bool sameFolded(std::string_view a, std::string_view b);
// The form two names share when sameFolded holds (a key for a set of names).
std::string folded(std::string_view name);

}  // namespace ko::fs
