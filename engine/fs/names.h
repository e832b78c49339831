// The identifiers a node gets in each hierarchy, unique within its directory.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "fs/volume.h"

namespace ko::fs {

// One node's identifiers, as the layout would write them. hex is the number
// written in shortened names (the node id's low 16 bits); idForm asks for the
// shortened form even when the name would fit, which settles a clash.
std::string isoLevel1Id(std::string_view name, bool dir, uint16_t hex, bool idForm);
std::string isoRelaxedId(std::string_view name, bool dir, uint16_t hex, bool idForm);
// Big-endian UTF-16 bytes; limit as KoFSCompute's Joliet bits choose it.
std::string jolietId(std::string_view name, bool dir, std::size_t extraLength, uint32_t flags, uint16_t hex,
                     bool idForm);

// Sets isoId and jolietId of every child of dir for the levels in flags; two
// children never share an identifier (compared without the version suffix and
// without regard to ASCII case, as readers on both systems look names up).
void nameChildren(Node& dir, Arena& arena, uint32_t flags);

}  // namespace ko::fs
