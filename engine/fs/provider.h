// The file-system module's side of a file-system input.
#pragma once
#include <cstdint>
#include <memory>

#include "flow/generator.h"

namespace ko::fs {

// Registers the generator provider with the data flow (once; later calls change nothing).
void registerGeneratorProvider();

// A generator for a computed volume: 22 for a bad handle, 23 before KoFSCompute.
// While it lives the volume cannot be ended or changed.
int32_t makeGenerator(int32_t fsHandle, std::unique_ptr<ko::flow::Generator>* out);

// Holds a volume open for an input (23 when it is not computed) and lets it go.
int32_t acquireVolume(int32_t handle);
void releaseVolume(int32_t handle);

}  // namespace ko::fs
