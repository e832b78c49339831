/*
 * Folds the monotonic clock's seconds and nanoseconds into one count: 2 s and 5 ns give
 * 2000000005.
 */
#include "miru/platform/clock.h"

#include <ctime>

namespace miru::platform {

int64_t counter() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * kCounterFrequency + ts.tv_nsec;
}

int64_t counterFrequency() { return kCounterFrequency; }

}  // namespace miru::platform
