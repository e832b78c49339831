// Key-value profile files, for modules that read and write them without tracing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ko::frame {

// The integrity value: CRC-16/XMODEM of the text before the CheckKey line,
// combined with kCheckMask and multiplied by kCheckMultiplier.
constexpr uint16_t kCheckMask = 0xA5C3;
constexpr uint32_t kCheckMultiplier = 7;

uint16_t crc16Xmodem(const void* data, std::size_t size, uint16_t crc = 0);
inline uint32_t scrambleCheck(uint16_t crc) { return uint32_t(crc ^ kCheckMask) * kCheckMultiplier; }
inline bool checkMatches(uint32_t stored, uint16_t crc) {
    return ((stored / kCheckMultiplier) & 0xFFFF) == uint32_t(crc ^ kCheckMask);
}

// The operations behind KoProfile*, same arguments and results.
int32_t profileAppend(const char* path, const char* key, const char* value);
int32_t profileAppendInt(const char* path, const char* key, int32_t value);
int32_t profileAppendHex(const char* path, const char* key, uint32_t value);
int32_t profileGet(const char* path, const char* key, char* value);  // value: 2048 bytes
int32_t profileGetInt(const char* path, const char* key, int32_t* value);
int32_t profileAddBanner(const char* path);
int32_t profileSign(const char* path);
int32_t profileVerify(const char* path);

// The readers on an open descriptor positioned at the start of the text.
int32_t profileGetFd(int fd, const char* key, char* value);
int32_t profileGetIntFd(int fd, const char* key, int32_t* value);
int32_t profileVerifyFd(int fd);

// A value text as a number: "0x" and hexadecimal digits, else a decimal number
// (the digits at its start count). False when it holds no number.
bool parseProfileNumber(const char* text, int32_t* value);

// The seven banner lines, and the key match of the readers, for modules that
// write a whole file at once or look many keys up in one text.
std::string_view profileBanner();
// True when the line (after its leading spaces) begins with the key; value is
// then the text after the key and every following space, tab or "=", up to
// CR, LF or the end.
bool profileMatchKey(std::string_view line, std::string_view key, std::string_view& value);

}  // namespace ko::frame
