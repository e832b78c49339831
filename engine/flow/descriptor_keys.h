// The DiscImage descriptor as inputs and the DiscImage job see it: reading
// one into an input, writing an input's description as keys, and the names
// of the data files beside it.
#pragma once
#include <cstdint>
#include <string>

namespace ko::flow {

struct Input;

constexpr uint32_t kPartSectors = 524288;  // the most sectors a data file holds
constexpr int kMaxParts = 26;              // letters a..z

// P + "%02d" + letter: track is 1-based, part 0 is "a".
std::string partPath(const std::string& descriptor, uint32_t track, uint32_t part);

// Reads a checked descriptor into the input's description. 30 for one that
// is not an image (bad CheckKey, hostile counts or sizes), 26 for a missing
// data file, file errors otherwise.
int32_t readDescriptor(const char* path, Input& in);

// Appends the keys from "Type" to the last track's keys.
int32_t writeDescriptorKeys(const char* path, const Input& in, uint32_t type, uint32_t total);

}  // namespace ko::flow
