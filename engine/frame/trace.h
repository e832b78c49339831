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

// A text argument as traces print it: "(NULL)" for a null pointer.
inline const char* traceText(const char* s) { return s ? s : "(NULL)"; }

// The time field of a trace line for a counter value: microseconds since the
// counter's origin, modulo 2^32, as "%012.6f" seconds. out holds 16 bytes.
void formatTraceTime(int64_t counter, int64_t frequency, char* out);

}  // namespace ko::frame

#include "frame/codes.h"
namespace ko::frame {
bool engineStarted();

// The frame every public function shares: the opening trace line, the gate of
// a started engine (23 otherwise), the body, and the closing line, whose
// arguments `line` formats after the body ran (out-values are known then).
// `line(seq, result)` calls traceClose and is only called while tracing.
template <typename Body, typename Line>
int32_t tracedCall(Body&& body, Line&& line) {
    const uint32_t seq = traceOn() ? traceOpen() : 0;
    const int32_t result = engineStarted() ? int32_t(body()) : int32_t(kSequenceError);
    if (traceOn()) line(seq, result);
    return result;
}

// The same frame for the few functions that need no started engine (waits,
// the reason a start failed): trace open, body, trace close.
template <typename Body, typename Line>
int32_t tracedCallWithoutGate(Body&& body, Line&& line) {
    const uint32_t seq = traceOn() ? traceOpen() : 0;
    const int32_t result = int32_t(body());
    if (traceOn()) line(seq, result);
    return result;
}

}  // namespace ko::frame
