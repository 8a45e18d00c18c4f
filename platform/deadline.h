// A point on the monotonic clock for the system backends' waits with a limit.
#pragma once

#include <chrono>

namespace orvane::platform {

// "after" saturates instead of overflowing.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  static Deadline after(std::chrono::nanoseconds limit) {
    auto now = Clock::now();
    if (limit <= std::chrono::nanoseconds::zero()) return Deadline(now);
    if (limit > Clock::time_point::max() - now) return Deadline(Clock::time_point::max());
    return Deadline(now + std::chrono::duration_cast<Clock::duration>(limit));
  }

  std::chrono::nanoseconds remaining() const {
    auto now = Clock::now();
    return at_ > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(at_ - now)
                     : std::chrono::nanoseconds::zero();
  }

 private:
  explicit Deadline(Clock::time_point at) : at_(at) {}
  Clock::time_point at_;
};

}  // namespace orvane::platform
