// Inputs and DiscImage descriptions: an input read from a checked image, and
// the description of an input that a DiscImage job writes.
#pragma once
#include <cstdint>
#include <string>

#include "formats/discimage.h"

namespace ko::flow {

struct Input;

constexpr uint32_t kPartSectors = formats::kDiscImagePartSectors;
constexpr int kMaxParts = formats::kDiscImageMaxParts;

// The data file `part` (0 is "a") of track `track` (1-based).
inline std::string partPath(const std::string& descriptor, uint32_t track, uint32_t part) {
    return formats::discImagePartPath(descriptor.c_str(), int(track), char('a' + part));
}

// Reads a checked image into the input's description (KoDICheck's results on failure).
int32_t loadDiscImage(const char* path, Input& in);

// What the descriptor says of the input: `type` for an input without one,
// `total` the sectors the input supplies.
formats::DiscImageDescription describeInput(const Input& in, uint32_t type, uint32_t total);

}  // namespace ko::flow
