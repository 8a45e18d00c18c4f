// Small helpers shared by the POSIX implementation files.
#pragma once

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>

#include "platform/deadline.h"

namespace orvane::platform::posix {

// The system's description of an errno value (thread-safe).
inline std::string error_text(int err) {
  char buffer[256];
  return strerror_r(err, buffer, sizeof buffer);  // GNU form: returns the text
}

// Waits until `fd` is readable (or hung up) or the deadline passes.
inline bool poll_until(int fd, Deadline deadline) {
  while (true) {
    auto left = deadline.remaining();
    // Round up so a wake-up never comes before the deadline.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    int timeout = static_cast<int>(ms > INT_MAX ? INT_MAX : ms);
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, timeout);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;  // let the caller's read report it
    if (rc == 0 && deadline.remaining() <= std::chrono::nanoseconds::zero()) return false;
  }
}

}  // namespace orvane::platform::posix
