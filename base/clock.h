// The monotonic clock, for deadlines and throttles.
#pragma once
#include <time.h>

#include <cstdint>

namespace base {

// Nanoseconds of the monotonic clock.
inline int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The same clock at the resolution of the kernel's tick (a few ms), read
// at a fraction of the cost: for a throttle on a hot path.
inline int64_t monotonic_coarse_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace base
