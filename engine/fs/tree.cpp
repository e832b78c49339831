// The volume table and the tree every file-system call fills: insertion,
// replacement by a newer file, sorting, and the volume strings.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "frame/codes.h"
#include "frame/engine.h"
#include "frame/slot_table.h"
#include "frame/system.h"
#include "frame/trace.h"
#include "fs/provider.h"
#include "fs/volume.h"
#include "kokit.h"

namespace ko::fs {
namespace {

using Table = ko::frame::SlotTable<Volume, kVolumeSlots>;

// Built on the first call, so its set-up does not depend on the order in which static objects of
// different files are initialised. Handles start at kFirstVolumeHandle.
Table& table() {
    static Table t(kFirstVolumeHandle);
    return t;
}

// Creating and ending volumes are rare; one lock keeps reserve and fill together.
std::mutex& tableMutex() {
    static std::mutex m;
    return m;
}

// A plain function so that fsInit can register it as both start and stop hook; it does not look at
// openInputs.
void clearVolumes() { table().clear(); }

// Folds ASCII letters only, whatever the locale: 'b' becomes 'B', while bytes from 0x80 up stay as
// they are. Lookup, hashing and sorting go through this one function, so they agree on which names
// are equal.
unsigned char fold(unsigned char c) { return (c >= 'a' && c <= 'z') ? uint8_t(c - 'a' + 'A') : c; }

constexpr char kSeparator = '\\';

// Splits a destination path into its components, refusing what no directory
// record may carry; nothing in the tree is touched before the path passed.
int32_t splitPath(const char* path, bool dir, std::vector<std::string_view>& parts) {
    // The parts are views into path, so the caller's string must outlive them. On an error, parts
    // may already hold the components that passed.
    if (!path) return kParameterError;
    const std::size_t n = std::strlen(path);
    if (n == 0 || n >= kMaxPathBytes || path[0] != kSeparator) return kParameterError;
    std::string_view rest(path + 1, n - 1);
    // A directory path may end in one separator: "\a\" gives the single part "a". A second one, or
    // one after a file name, leaves an empty component, which the loop refuses.
    if (dir && !rest.empty() && rest.back() == kSeparator) rest.remove_suffix(1);
    if (rest.empty()) return kParameterError;  // the root itself is never inserted
    while (true) {
        std::size_t at = rest.find(kSeparator);
        std::string_view c = rest.substr(0, at);
        if (c.empty() || c == "." || c == "..") return kParameterError;
        // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative, fall
        // below 0x20 and be refused as control characters.
        for (unsigned char ch : c)
            if (ch < 0x20 || ch == 0x7F) return kParameterError;
        parts.push_back(c);
        if (at == std::string_view::npos) break;
        // Steps over the component and its separator. A separator at the very end leaves rest
        // empty, and the next round refuses that empty component.
        rest.remove_prefix(at + 1);
    }
    return kOk;
}

// The arguments of one insertion, gathered so that directories and files share insert(). The
// pointers are borrowed for the call; makeNode and setSource copy what the tree keeps into the
// volume's arena.
struct Insert {
    int64_t createTime = 0, modifyTime = 0;
    uint64_t size = 0;
    const char* source = nullptr;  // null: a directory
    uint32_t fixedLba = 0;
    uint32_t extraFlags = 0;
    const uint8_t* extra = nullptr;
    uint32_t extraLength = 0;
};

Node* makeNode(Volume& v, Node* parent, std::string_view name, const Insert& in) {
    // Parents, children and the name index hold raw Node pointers, so v.nodes must be a container
    // that leaves its elements in place as it grows.
    Node& node = v.nodes.emplace_back();
    node.parent = parent;
    // Ids run in order of creation; fsInit gives the root the first one, before any insertion.
    node.id = ++v.nodeCounter;
    node.nameText = v.texts.store(name);
    node.createTime = in.createTime;
    node.modifyTime = in.modifyTime;
    if (in.extraLength)
        node.extraText = v.texts.store(std::string_view(reinterpret_cast<const char*>(in.extra), in.extraLength));
    // A running total of what the tree takes, raised as nodes are created; insert adds the source
    // path's length for files.
    v.nodeBytes += sizeof(Node) + name.size() + in.extraLength;
    return &node;
}

Node* addChild(Node* dir, Node* child) {
    // The node's name must be set before this, because the index files it under the hash of that
    // name. Uniqueness is the caller's duty: insert calls find first.
    dir->children.data()->add(child);
    return child;
}

// Files of one folder share its part of the source path.
void setSource(Volume& v, Node& n, std::string_view source) {
    // The folder keeps its trailing slash, so folder and leaf joined give the source again:
    // "/home/a.txt" splits into "/home/" and "a.txt". Without a slash the folder is empty and the
    // leaf is the whole source.
    const std::size_t slash = source.rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? std::string_view() : source.substr(0, slash + 1);
    const std::string_view leaf = source.substr(folder.size());
    auto it = v.sourceFolders.find(folder);
    if (it == v.sourceFolders.end()) {
        Text t = v.texts.store(folder);
        // The map's key is the view of the arena copy, not of the caller's string, so it stays
        // valid after the call, for as long as the arena is not cleared.
        it = v.sourceFolders.emplace(t.view(), t).first;
    }
    n.sourceFolder = it->second;
    // An empty Text stands for a leaf equal to the node's name, which saves a second copy in the
    // common case. The comparison is exact, case included, and needs nameText to be set already.
    n.sourceLeaf = leaf == n.name() ? Text() : v.texts.store(leaf);
}

// A file's placement and hidden flag from its insertion: a fixed address
// (an imported one marked so) or none.
void placeFile(Node& file, const Insert& in) {
    // Zero means no fixed address. Bit 31 marks an imported one and stays in the stored value:
    // 0x80000010 sets both flags and is kept as 0x80000010, so whoever reads fixedLba must allow
    // for the bit.
    if (in.fixedLba != 0) {
        file.flags |= kNodePlaced;
        if (in.fixedLba & 0x80000000u) file.flags |= kNodeImported;
        file.fixedLba = in.fixedLba;
    }
    file.flags |= uint16_t(in.extraFlags & kNodeHidden);
}

// Path insertion shared by directories and files.
int32_t insert(Volume& v, const char* path, const Insert& in) {
    // A null source is what makes this a directory insertion, which is why newFile and insertFile
    // refuse a null source before they get here.
    const bool wantDir = in.source == nullptr;
    std::vector<std::string_view> parts;
    if (int32_t r = splitPath(path, wantDir, parts); r != kOk) return r;
    // The source and extra-byte checks come before the walk, so an argument error creates no
    // folders on the way.
    if (!wantDir && (in.source[0] == '\0' || std::strlen(in.source) >= 4096)) return kParameterError;
    if (in.extraLength > kMaxExtraBytes || (in.extraLength && !in.extra)) return kParameterError;
    // Folders created on the way to an imported file are marked as imported too; for a directory
    // insertion this is always false.
    const bool importing = !wantDir && (in.fixedLba & 0x80000000u) != 0;
    Node* dir = v.root;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const bool last = k + 1 == parts.size();
        // Lookup ignores ASCII case, so "\Docs\a" goes into an existing "docs", which keeps its
        // first spelling.
        if (Node* found = dir->children.data()->find(parts[k])) {
            if (!last) {
                // A path through a file: the tree is left as it is.
                if (!found->isDir()) return wantDir ? kDirExists : kFileExists;
                dir = found;
                continue;
            }
            // A directory that already exists is reported, not merged: its times, flags and extra
            // bytes stay as they were.
            if (wantDir) return kDirExists;
            if (found->isDir()) return kFileExists;
            // Strictly newer: with equal times the entry already in the tree stays. The answer is
            // kFileExists either way, so the result does not tell the caller whether a replacement
            // took place.
            if (found->modifyTime < in.modifyTime) {
                // A newer file supersedes the older (an imported session's entry).
                found->nameText = v.texts.store(parts[k]);
                // Runs after nameText is replaced, because setSource compares the leaf with the
                // node's current name. In the other order a leaf could be dropped as equal to the
                // old spelling.
                setSource(v, *found, in.source);
                found->createTime = in.createTime;
                found->modifyTime = in.modifyTime;
                found->size = in.size;
                found->extraText =
                    in.extraLength ? v.texts.store(std::string_view(reinterpret_cast<const char*>(in.extra), in.extraLength))
                                   : Text();
                // The newer file's own placement and hidden flag, as a new
                // file gets them: an imported entry superseded by another of
                // the disc (names that differ only in case) keeps its data's
                // address, a file from the computer has none.
                found->flags = 0;
                found->fixedLba = 0;
                found->dataLba = 0;
                placeFile(*found, in);
                // The index hashes the folded name, which the new name shares.
            }
            return kFileExists;
        }
        // Keeps a directory's child count clear of the 32-bit limit. Folders created earlier in
        // the same walk remain in the tree.
        if (dir->children.size() >= 0xFFFFFFF0u) return kNoMemory;
        if (!last || wantDir) {
            Node* sub = makeNode(v, dir, parts[k], in);
            sub->flags = uint16_t(kNodeDir | (importing ? kNodeImported : 0));
            // A directory needs its DirData from the start: the next round of this loop calls find
            // on it without a null check.
            sub->children.make();
            // Folders made on the way carry the call's times and extra bytes.
            if (last) sub->flags |= uint16_t(in.extraFlags & kNodeHidden);
            dir = addChild(dir, sub);
            continue;
        }
        Node* file = makeNode(v, dir, parts[k], in);
        setSource(v, *file, in.source);
        file->size = in.size;
        v.nodeBytes += std::strlen(in.source);
        placeFile(*file, in);
        addChild(dir, file);
        return kOk;
    }
    // Reached when the last component was a directory created just now; files return inside the
    // loop.
    return kOk;
}

// Byte order of the folded names, a prefix first: "ab" comes before "ABC". Folding goes to upper
// case, so '_' (0x5F) sorts after the letters: "ab" comes before "a_".
bool nameLess(const Node* a, const Node* b) {
    const std::string_view x = a->name();
    const std::string_view y = b->name();
    const std::size_t n = std::min(x.size(), y.size());
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char p = fold(uint8_t(x[i])), q = fold(uint8_t(y[i]));
        if (p != q) return p < q;
    }
    return x.size() < y.size();
}

// The shared pointer is held until body returns, so a KoFSEnd on another thread can remove the
// handle but not free the volume under the call. An unknown handle gives kParameterError.
int32_t withVolume(int32_t handle, auto&& body) {
    auto v = volumeFromHandle(handle);
    if (!v) return kParameterError;
    return body(*v);
}

int32_t newDir(int32_t handle, const char* path, int64_t createTime, uint32_t extraLength, const void* extra,
               uint32_t extraFlags) {
    return withVolume(handle, [&](Volume& v) {
        // While an input streams the volume, its tree must not change, so insertion is refused
        // before anything is touched.
        if (v.openInputs > 0) return int32_t(kDriveBusy);
        // Cleared before the insertion is tried, so even a refused path makes acquireVolume answer
        // kSequenceError until the volume is computed again.
        v.computed = false;
        Insert in;
        in.createTime = createTime;
        in.extraFlags = extraFlags;
        in.extra = static_cast<const uint8_t*>(extra);
        in.extraLength = extraLength;
        return insert(v, path, in);
    });
}

int32_t newFile(int32_t handle, const char* path, const char* source, int64_t createTime, int64_t modifyTime,
                uint32_t sizeHigh, uint32_t sizeLow, uint32_t fixedLba, uint32_t extraLength, const void* extra,
                uint32_t extraFlags) {
    return withVolume(handle, [&](Volume& v) {
        if (v.openInputs > 0) return int32_t(kDriveBusy);
        if (!source) return int32_t(kParameterError);
        v.computed = false;
        Insert in;
        in.createTime = createTime;
        in.modifyTime = modifyTime;
        // The size comes in two halves; sizeHigh 1 with sizeLow 0 is 4294967296 bytes. The cast
        // before the shift is needed, since shifting a 32-bit value by 32 is undefined.
        in.size = (uint64_t(sizeHigh) << 32) | sizeLow;
        in.source = source;
        in.fixedLba = fixedLba;
        in.extraFlags = extraFlags;
        in.extra = static_cast<const uint8_t*>(extra);
        in.extraLength = extraLength;
        return insert(v, path, in);
    });
}

// Stores one volume string in both forms when its OEM form fits.
bool storeString(const char* text, std::size_t limit, std::string& given, std::string& oem) {
    // Null means "leave as it is", so a caller can set one string without knowing the others.
    if (!text) return true;
    std::string converted(std::strlen(text) * 1 + 1, '\0');
    std::size_t n = ko::frame::ansiToOem(text, std::span<char>(converted.data(), converted.size()));
    // The limit applies to the converted form. Both outputs are assigned after this test, so a
    // string that is too long leaves the old pair intact.
    if (n > limit) return false;
    converted.resize(n);
    given = text;
    oem = std::move(converted);
    return true;
}

}  // namespace

// Entry for callers that already have the Volume. It takes no extra bytes and does not consult
// openInputs.
int32_t insertDir(Volume& v, const char* path, int64_t createTime, uint32_t extraFlags) {
    v.computed = false;
    Insert in;
    in.createTime = createTime;
    in.extraFlags = extraFlags;
    return insert(v, path, in);
}

int32_t insertFile(Volume& v, const char* path, const char* source, int64_t createTime, int64_t modifyTime,
                   uint64_t size, uint32_t fixedLba, uint32_t extraFlags) {
    if (!source) return kParameterError;
    v.computed = false;
    Insert in;
    in.createTime = createTime;
    in.modifyTime = modifyTime;
    in.size = size;
    in.source = source;
    in.fixedLba = fixedLba;
    in.extraFlags = extraFlags;
    return insert(v, path, in);
}

namespace {
// Hashes folded bytes because names that sameFolded calls equal must hash alike; otherwise find
// would start probing at the wrong place and miss them.
std::size_t foldedHash(std::string_view s) {
    std::size_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ fold(c)) * 1099511628211ull;
    return h;
}
constexpr std::size_t kArenaBlock = 1 << 20;
}  // namespace

Text Arena::store(std::string_view s) {
    // Two bytes of length go ahead of the characters, so "abc" takes 5 bytes and no terminator is
    // written. The length must fit 16 bits; callers bound their strings before storing.
    const std::size_t need = s.size() + 2;
    if (need > left_) {
        // A string larger than a block gets a block of its own size. The unused rest of the
        // previous block is given up, but the block itself stays, so Texts handed out earlier
        // remain valid.
        const std::size_t size = std::max(kArenaBlock, need);
        blocks_.push_back(std::make_unique<char[]>(size));
        cur_ = blocks_.back().get();
        left_ = size;
    }
    const uint16_t n = uint16_t(s.size());
    // Copied bytewise because cur_ may be at an odd address, where a direct 16-bit store would be
    // misaligned.
    std::memcpy(cur_, &n, 2);
    if (!s.empty()) std::memcpy(cur_ + 2, s.data(), s.size());  // an empty view may hold no pointer
    Text t(cur_);
    cur_ += need;
    left_ -= need;
    return t;
}

// Every Text stored here dangles afterwards, and so do views taken from them, such as the keys of
// sourceFolders.
void Arena::clear() {
    blocks_.clear();
    cur_ = nullptr;
    left_ = 0;
}

Node* DirData::find(std::string_view name) const {
    if (index.empty()) return nullptr;
    // The index size is a power of two (16, then doubled), so the mask replaces a division.
    const std::size_t mask = index.size() - 1;
    for (std::size_t i = foldedHash(name) & mask;; i = (i + 1) & mask) {
        Node* n = index[i];
        // An empty slot ends the probe run. The loop is sure to meet one because add keeps the
        // index at most half full.
        if (!n) return nullptr;
        if (sameFolded(n->name(), name)) return n;
    }
}

void DirData::add(Node* n) {
    slots.push_back(n);
    // Grows before the index would be more than half full: with 16 slots the ninth child gives 18
    // > 16, and the index becomes 32. The node is already in slots, so the rebuild places it too,
    // hence the early return.
    if ((indexed + 1) * 2 > index.size()) {
        index.assign(std::max<std::size_t>(16, index.size() * 2), nullptr);
        indexed = 0;
        for (Node* o : slots) place(o);
        return;
    }
    place(n);
}

// Linear probing without a test for duplicates. It needs a free slot, which add guarantees, and
// entries are not taken out one by one, so probe runs stay unbroken.
void DirData::place(Node* n) {
    const std::size_t mask = index.size() - 1;
    std::size_t i = foldedHash(n->name()) & mask;
    while (index[i]) i = (i + 1) & mask;
    index[i] = n;
    ++indexed;
}

bool sameFolded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(uint8_t(a[i])) != fold(uint8_t(b[i]))) return false;
    return true;
}

std::string folded(std::string_view name) {
    std::string out(name);
    for (char& c : out) c = char(fold(uint8_t(c)));
    return out;
}

std::shared_ptr<Volume> volumeFromHandle(int32_t handle) { return table().get(handle); }

// Uses its own stack instead of recursion, so a deep tree cannot exhaust the thread's stack. Only
// slots is reordered; the index holds node pointers, not positions, so find goes on working.
void sortTree(Node& dir) {
    std::vector<Node*> pending{&dir};
    while (!pending.empty()) {
        Node* d = pending.back();
        pending.pop_back();
        if (DirData* data = d->children.data()) std::sort(data->slots.begin(), data->slots.end(), nameLess);
        for (Node* c : d->children)
            if (c->isDir()) pending.push_back(c);
    }
}

int32_t fsInit(int32_t* handle) {
    if (!handle) return kParameterError;
    ko::frame::addStartHook(clearVolumes);
    ko::frame::addStopHook(clearVolumes);
    registerGeneratorProvider();
    auto v = std::make_shared<Volume>();
    // The strings start as 128 blanks in both forms, until KoFSSetStrings replaces them.
    for (int k = 0; k < 3; ++k) v->strings[k] = v->stringsOem[k] = std::string(128, ' ');
    Node& root = v->nodes.emplace_back();
    // The root is its own parent, so a walk upwards must stop at kNodeRoot and not wait for a null
    // parent.
    root.parent = &root;
    root.id = ++v->nodeCounter;
    root.flags = kNodeRoot | kNodeDir;
    root.createTime = int64_t(std::time(nullptr));
    root.nameText = v->texts.store("\\");
    root.sourceLeaf = root.nameText;
    root.children.make();
    v->root = &root;
    std::lock_guard lock(tableMutex());
    // The volume is complete before a slot is reserved, so an exception while building it leaves
    // no slot reserved and empty. When no slot is free, the volume is freed on return.
    int slot = table().reserve();
    if (slot < 0) return kNoMoreHandles;
    table().fill(slot, std::move(v));
    *handle = table().handleOf(slot);
    return kOk;
}

int32_t fsEnd(int32_t handle) {
    std::lock_guard lock(tableMutex());
    auto v = table().get(handle);
    if (!v) return kParameterError;
    // Tested under the lock acquireVolume takes: either its count is seen here, or it comes later
    // and no longer finds the handle.
    if (v->openInputs > 0) return kDriveBusy;
    table().take(handle);
    return kOk;
}

// Inputs that stream a volume hold it open so that KoFSEnd cannot free the
// tree under the input thread.
int32_t acquireVolume(int32_t handle) {
    std::lock_guard lock(tableMutex());
    auto v = table().get(handle);
    if (!v) return kParameterError;
    if (!v->computed) return kSequenceError;
    // Each success must be matched by one releaseVolume; until the count is back to zero, fsEnd,
    // insertion through a handle and sorting answer kDriveBusy.
    ++v->openInputs;
    return kOk;
}
void releaseVolume(int32_t handle) {
    std::lock_guard lock(tableMutex());
    // An unknown handle or a count already at zero is ignored, so the count cannot wrap below
    // zero.
    if (auto v = table().get(handle); v && v->openInputs > 0) --v->openInputs;
}

}  // namespace ko::fs

using namespace ko;
using ko::frame::traceClose;
using ko::frame::traceText;

extern "C" int32_t KoFSInit(KoFSHandle* handle) {
    return frame::tracedCall([&] { return fs::fsInit(handle); },
                             [&](uint32_t seq, int32_t r) {
                                 // The handle is read only after success; on failure nothing was
                                 // written through the pointer and the trace shows 0.
                                 traceClose(seq, r, "KoFSInit ( *x%04X ) ", r == 0 && handle ? uint32_t(*handle) : 0u);
                             });
}

extern "C" int32_t KoFSEnd(KoFSHandle handle) {
    return frame::tracedCall([&] { return fs::fsEnd(handle); },
                             [&](uint32_t seq, int32_t r) { traceClose(seq, r, "KoFSEnd ( x%04X ) ", uint32_t(handle)); });
}

extern "C" int32_t KoFSNewDir(KoFSHandle handle, const char* path, int64_t createTime, uint32_t extraLength,
                              const void* extra) {
    // Same as KoFSNewDirEx with no flags, so the directory is not hidden.
    return frame::tracedCall([&] { return fs::newDir(handle, path, createTime, extraLength, extra, 0); },
                             [&](uint32_t seq, int32_t r) {
                                 traceClose(seq, r, "KoFSNewDir ( x%04X, %s, %X, %d, ... ) ", uint32_t(handle),
                                            traceText(path), uint32_t(createTime), int(extraLength));
                             });
}

extern "C" int32_t KoFSNewDirEx(KoFSHandle handle, const char* path, int64_t createTime, uint32_t extraLength,
                                const void* extra, uint32_t extraFlags) {
    return frame::tracedCall([&] { return fs::newDir(handle, path, createTime, extraLength, extra, extraFlags); },
                             [&](uint32_t seq, int32_t r) {
                                 traceClose(seq, r, "KoFSNewDirEx ( x%04X, %s, %X, %d, ..., %X ) ", uint32_t(handle),
                                            traceText(path), uint32_t(createTime), int(extraLength), extraFlags);
                             });
}

extern "C" int32_t KoFSNewFile(KoFSHandle handle, const char* path, const char* source, int64_t createTime,
                               int64_t modifyTime, uint32_t sizeHigh, uint32_t sizeLow, uint32_t fixedLba,
                               uint32_t extraLength, const void* extra) {
    return frame::tracedCall(
        [&] {
            return fs::newFile(handle, path, source, createTime, modifyTime, sizeHigh, sizeLow, fixedLba, extraLength,
                               extra, 0);
        },
        [&](uint32_t seq, int32_t r) {
            traceClose(seq, r, "KoFSNewFile ( x%04X, %s, %s, %X, %X, %08X%08X, %d, %d, ... ) ", uint32_t(handle),
                       traceText(path), traceText(source), uint32_t(createTime), uint32_t(modifyTime), sizeHigh,
                       sizeLow, int(fixedLba), int(extraLength));
        });
}

extern "C" int32_t KoFSNewFileEx(KoFSHandle handle, const char* path, const char* source, int64_t createTime,
                                 int64_t modifyTime, uint32_t sizeHigh, uint32_t sizeLow, uint32_t fixedLba,
                                 uint32_t extraLength, const void* extra, uint32_t extraFlags) {
    return frame::tracedCall(
        [&] {
            return fs::newFile(handle, path, source, createTime, modifyTime, sizeHigh, sizeLow, fixedLba, extraLength,
                               extra, extraFlags);
        },
        [&](uint32_t seq, int32_t r) {
            traceClose(seq, r, "KoFSNewFileEx ( x%04X, %s, %s, %X, %X, %08X%08X, %d, %d, ..., %X ) ",
                       uint32_t(handle), traceText(path), traceText(source), uint32_t(createTime),
                       uint32_t(modifyTime), sizeHigh, sizeLow, int(fixedLba), int(extraLength), extraFlags);
        });
}

extern "C" int32_t KoFSSetStrings(KoFSHandle handle, const char* volumeId, const char* publisher,
                                  const char* preparer, const char* application, const char* s5, const char* s6,
                                  const char* s7, const char* s8, const char* s9, const char* s10,
                                  const char* s11) {
    return frame::tracedCall(
        [&] {
            return fs::withVolume(handle, [&](fs::Volume& v) {
                // The strings are stored one after another: if the preparer is too long, the
                // volume id and publisher given in the same call have already been replaced.
                if (!fs::storeString(volumeId, 32, v.volumeId, v.volumeIdOem)) return int32_t(kParameterError);
                const char* texts[3] = {publisher, preparer, application};
                for (int k = 0; k < 3; ++k)
                    if (!fs::storeString(texts[k], 128, v.strings[k], v.stringsOem[k])) return int32_t(kParameterError);
                return int32_t(kOk);
            });
        },
        [&](uint32_t seq, int32_t r) {
            // s5 to s11 are accepted and traced, but not stored in the volume.
            traceClose(seq, r, "KoFSSetStrings ( x%04X, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s ) ",
                       uint32_t(handle), traceText(volumeId), traceText(publisher), traceText(preparer),
                       traceText(application), traceText(s5), traceText(s6), traceText(s7), traceText(s8),
                       traceText(s9), traceText(s10), traceText(s11));
        });
}

extern "C" int32_t KoFSFindEntry(KoFSHandle handle, const char* path, int32_t* isFolder, char* source,
                                 uint32_t sourceSize) {
    return frame::tracedCall(
        [&] {
            return fs::withVolume(handle, [&](fs::Volume& v) {
                std::vector<std::string_view> parts;
                // Parsed by the directory rule, so one trailing separator is accepted even when
                // the entry is a file. The root alone ("\") is refused with kParameterError.
                if (int32_t r = fs::splitPath(path, true, parts); r != kOk) return r;
                fs::Node* n = v.root;
                for (std::string_view part : parts) {
                    // A path that runs on through a file ends in null here and is reported as not
                    // found.
                    n = n->isDir() ? n->children.data()->find(part) : nullptr;
                    if (!n) return int32_t(kFileNotFound);
                }
                if (isFolder) *isFolder = n->isDir() ? 1 : 0;
                // A folder gives an empty string. A source that does not fit is cut to sourceSize
                // - 1 bytes and still terminated, with kOk as the answer.
                if (source && sourceSize) std::snprintf(source, sourceSize, "%s", n->isDir() ? "" : n->source().c_str());
                return int32_t(kOk);
            });
        },
        [&](uint32_t seq, int32_t r) {
            traceClose(seq, r, "KoFSFindEntry ( x%04X, %s, *%d, ... ) ", uint32_t(handle), traceText(path),
                       r == 0 && isFolder ? *isFolder : 0);
        });
}

extern "C" int32_t KoFSSort(KoFSHandle handle) {
    return frame::tracedCall(
        [&] {
            return fs::withVolume(handle, [&](fs::Volume& v) {
                if (v.openInputs > 0) return int32_t(kDriveBusy);
                // Sorting changes the order of the children, so an earlier computation no longer
                // counts and acquireVolume refuses the volume until the next one.
                v.computed = false;
                fs::sortTree(*v.root);
                return int32_t(kOk);
            });
        },
        [&](uint32_t seq, int32_t r) { traceClose(seq, r, "KoFSSort ( %04d ) ", int(handle)); });
}
