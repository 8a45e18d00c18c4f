// Clocks: wall seconds for log lines and names, monotonic for durations.
#pragma once

#include <cstdint>

namespace orvane::platform {

// Whole seconds since 1970-01-01 UTC; 0 when the clock reads earlier.
uint64_t unix_seconds();
// Milliseconds since the epoch (wall clock), 0 when before it.
uint64_t unix_millis();
// Monotonic milliseconds since an arbitrary fixed point of this process.
uint64_t monotonic_millis();

}  // namespace orvane::platform
