// The program's own string table (the texts a translation overlay may replace).
#pragma once
#include <cstdint>

namespace miru::core {
// The built-in text of a number, or null.
const char* builtinText(int32_t id);
}  // namespace miru::core
