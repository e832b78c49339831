// The call trace every public engine function writes when tracing is on.
#pragma once
#include <cstdint>

namespace ko::frame {

bool traceOn();
// Writes the header (first call after a switch) and the opening line; returns
// the call's sequence number. Only call when traceOn().
uint32_t traceOpen();
// Writes "   %06d   %012.6f   %04X   x%08X = " followed by the formatted text
// and "\r\n". The text is the function's part of the line as its Part gives it,
// for example "KoTerminate ( ) ".
void traceClose(uint32_t seq, int32_t result, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace ko::frame
