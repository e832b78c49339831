// The monotonic performance counter.
#pragma once
#include <cstdint>

namespace miru::platform {

constexpr int64_t kCounterFrequency = 1'000'000'000;  // nanoseconds

int64_t counter();           // CLOCK_MONOTONIC in nanoseconds
int64_t counterFrequency();  // always kCounterFrequency

}  // namespace miru::platform
