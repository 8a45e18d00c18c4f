// Clocks through the standard library: the same on every system.
#include "platform/clock.h"

#include <chrono>

namespace orvane::platform {

namespace {
// Returns 0 before the epoch, since a negative count cast to unsigned would become huge. Fractions
// are cut: 1999 ms gives 1 second.
template <typename Unit>
uint64_t since_epoch() {
  auto elapsed = std::chrono::system_clock::now().time_since_epoch();
  if (elapsed.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<Unit>(elapsed).count());
}
}  // namespace

uint64_t unix_seconds() { return since_epoch<std::chrono::seconds>(); }

uint64_t unix_millis() { return since_epoch<std::chrono::milliseconds>(); }

uint64_t monotonic_millis() {
  // Set once, by the first call, even with several threads; being read before the second now(), it
  // keeps the difference from going negative.
  static const auto start = std::chrono::steady_clock::now();
  auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace orvane::platform
