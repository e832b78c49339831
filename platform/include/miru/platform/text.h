// Text conversions between UTF-8 (the program's "ANSI" code page), UTF-16 and CP437.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace miru::platform {

// Each returns false when the input cannot be converted (invalid sequence);
// the output then holds what was converted before the fault.
bool utf8ToUtf16(std::string_view in, std::u16string& out);
bool utf16ToUtf8(std::u16string_view in, std::string& out);
// Big-endian UTF-16 as bytes (Joliet names, CD-Text double-byte blocks).
bool utf8ToUtf16BE(std::string_view in, std::string& outBytes);
bool utf16BEToUtf8(std::string_view inBytes, std::string& out);
// The OEM code page.
bool utf8ToCp437(std::string_view in, std::string& out);
bool cp437ToUtf8(std::string_view in, std::string& out);

// Number of bytes of the UTF-8 sequence that starts with this byte (1 for a stray byte).
int utf8SequenceLength(unsigned char lead);

}  // namespace miru::platform
