// The sector reader: runs of sectors from a drive in one of the blockings.
// The public Ko calls trace and check the engine; the engine's own users call
// these directly.
#pragma once
#include <cstdint>

namespace ko::flow {

constexpr int32_t kFirstReaderHandle = 5001;
constexpr int kReaderSlots = 24;

constexpr uint32_t kReadZeroOnError = 0x1;
constexpr uint32_t kReadSingleTry = 0x80000000u;

// Bytes per sector of a blocking (raw bits in the blocking or the reader flags
// decide by themselves); 0 when the blocking names no sector format on CD.
uint32_t sectorSize(uint32_t blocking, uint32_t flags, bool dvd);

int32_t readerOpen(int32_t* handle, int32_t drive, uint32_t blocking, int32_t readSpeed, uint32_t flags);
int32_t readerRead(int32_t handle, void* buffer, int32_t lba, int32_t count);
int32_t readerClose(int32_t handle);
// The bytes per sector a reader delivers, 0 for an unknown handle.
uint32_t readerSectorSize(int32_t handle);

}  // namespace ko::flow
