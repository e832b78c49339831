// The engine's own result codes, by name, for use inside the engine.
#pragma once
#include <cstdint>

namespace ko {

enum Result : int32_t {
    kOk = 0,
    kLayoutChanged = 1,
    kRunning = 2,
    kInternalError = 21,
    kParameterError = 22,
    kSequenceError = 23,
    kDriveNotFound = 24,
    kNoMemory = 25,
    kInvalidDiscFormat = 26,
    kNoMoreHandles = 27,
    kAborted = 28,
    kDriveBusy = 29,
    kFileFormatError = 30,
    kDiscFull = 31,
    kNotSupported = 32,
    kVerifyMismatch = 33,
    kDirNotFound = 101,
    kDirExists = 102,
    kTooManyFiles = 201,
    kFileNotFound = 202,
    kAccessDenied = 203,
    kEndOfFile = 204,
    kFileExists = 205,
    kDiskFull = 206,
    kFileCreationError = 207,
    kFileEmpty = 208,
    kDiskPhysicalError = 209,
    kIsDirectory = 210,
    // The profile reader's own code: a key that is not there, or a bad CheckKey.
    kProfileNotFound = 91,
};

// A SCSI error value: 0x80000000 | sense key << 24 | ASC << 16 | ASCQ << 8 | operation code.
constexpr int32_t scsiError(uint8_t senseKey, uint8_t asc, uint8_t ascq, uint8_t opcode) {
    return static_cast<int32_t>(0x80000000u | (uint32_t(senseKey & 0x0F) << 24) |
                                (uint32_t(asc) << 16) | (uint32_t(ascq) << 8) | opcode);
}
constexpr bool isScsiError(int32_t r) { return r < 0; }
constexpr uint8_t scsiSenseKey(int32_t r) { return (uint32_t(r) >> 24) & 0x0F; }
constexpr uint8_t scsiAsc(int32_t r) { return (uint32_t(r) >> 16) & 0xFF; }
constexpr uint8_t scsiAscq(int32_t r) { return (uint32_t(r) >> 8) & 0xFF; }
constexpr uint8_t scsiOpcode(int32_t r) { return uint32_t(r) & 0xFF; }

}  // namespace ko
