// The UDF 1.02 bridge: sizes the layout counts and the writers of the volume
// structures, the file set, file entries and file identifiers. Writers take
// every address from the Layout (relocationBase, partitionStart, the end), so
// they work the same for a new disc and for one grown in place.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "fs/stream.h"
#include "fs/volume.h"

namespace ko::fs {

// Sectors of the descriptor area with UDF: system area, ISO descriptors, the
// UDF volume structures and the first anchor.
constexpr uint32_t kUdfHeaderSectors = 272;
// One short allocation descriptor holds at most this much: 524287 blocks.
constexpr uint64_t kMaxUdfExtentBytes = 0x3FFFF800ull;
constexpr uint32_t kMaxUdfExtentBlocks = 524287;
// A file entry is one block: its fixed part, the 132-byte extended attribute
// space and this many short descriptors.
constexpr uint32_t kMaxUdfExtents = (2048 - 176 - 132) / 8;
// A file identifier records its identifier's length in one byte.
constexpr std::size_t kMaxUdfIdentifier = 255;

// The OSTA compressed-Unicode form of a name: compression id 8 with one byte
// per character when every UTF-16 unit is below 256, else id 16 with two bytes
// per unit, most significant first. False when it is longer than 255 bytes.
bool udfIdentifier(std::string_view name, std::string& out);
// Gives every child of dir its identifier; KO_FS_NAME_TOO_LONG (nothing is
// ever cut or wrapped) when one does not fit a file identifier.
int32_t udfNameChildren(Node& dir, Arena& arena);

// Bytes of a directory's file identifiers: the 40-byte parent entry and one
// entry per child, each rounded up to a multiple of 4.
uint64_t udfDirectoryBytes(const Node& dir);
// Short descriptors of a file: at least one, even for 0 bytes.
uint64_t udfExtents(const Node& file);

// The address after the image's last sector (the layout's endAddress): the
// partition ends before the closing anchor, the sector before it.
uint32_t udfEndAddress(const Volume& v);

// Sectors 32..271 of the image: main and reserve sequences, integrity
// sequence, the anchor at 256.
int32_t writeUdfVolumeStructures(SectorStream& s, const Volume& v);
// The file set descriptor, its terminator, then every file entry in
// pre-order, each directory's followed by its identifiers.
int32_t writeUdfFiles(SectorStream& s, const Volume& v);
// The image's last sector.
int32_t writeUdfClosingAnchor(SectorStream& s, const Volume& v);

}  // namespace ko::fs
