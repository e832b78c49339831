// The image writers: each on-disc structure is sized by the layout first and
// written by the generator later, with the same walk over the tree, so the two
// cannot disagree about where a record falls.
#pragma once
#include <cstdint>

#include "fs/stream.h"
#include "fs/volume.h"

namespace ko::fs {

// Which hierarchy a directory writer works on.
enum class Hierarchy { Iso, Joliet };

// Sectors of one directory's extent in a hierarchy (records never straddle a
// sector). 0 when a record would be longer than a record can be.
uint32_t directorySectors(const Node& dir, Hierarchy h);
// Every directory of the hierarchy in pre-order.
int32_t writeDirectories(SectorStream& s, const Volume& v, Hierarchy h);

// Bytes of one path table of the hierarchy (the directories are numbered).
uint32_t pathTableBytes(const Volume& v, Hierarchy h);
// The type L table then the type M table, each completed to whole sectors.
int32_t writePathTables(SectorStream& s, const Volume& v, Hierarchy h);

// Sectors 16..31: primary and Joliet descriptors, terminator, zeros.
int32_t writeVolumeDescriptors(SectorStream& s, const Volume& v);

// File data in image order: placed files, then the others in pre-order. A
// failing source's path goes to failingPath.
int32_t writeFileData(SectorStream& s, const Volume& v, char* failingPath, uint32_t failingPathSize);

// Calls f(node) for every node in pre-order: a directory, then each child in
// slot order, files and subdirectories interleaved.
template <class N, class F>
void preorder(N& root, F&& f) {
    struct Frame {
        N* dir;
        std::size_t next;
    };
    std::vector<Frame> stack{{&root, 0}};
    f(root);
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next >= top.dir->children.size()) {
            stack.pop_back();
            continue;
        }
        N& c = *top.dir->children[top.next++];
        f(c);
        if (c.isDir()) stack.push_back({&c, 0});
    }
}

}  // namespace ko::fs
