// The one way to run a program to its end and read what it prints, with a
// time limit and a size cap: built on the process calls of process.h, so it
// serves every system.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "core/base/result.h"
#include "platform/process.h"

namespace orvane::platform {

// One output stream as run_captured read it.
struct CapturedStream {
  std::string bytes;                 // at most the cap, never a UTF-8 character cut in two
  bool full = false;                 // reached the cap: the rest was read and dropped
  std::optional<std::string> error;  // a read failed (what came before it is kept)
};

struct Captured {
  CapturedStream out;      // standard output (empty unless stdout_mode is Pipe)
  CapturedStream err;      // standard error (empty unless stderr_mode is Pipe)
  bool timed_out = false;  // killed at the limit
  int exit_code = -1;      // when it ended within the limit
};

// Output beyond this, per stream, is read and dropped, so a chatty program
// cannot eat our memory.
inline constexpr std::size_t kMaxCapturedBytes = std::size_t{64} << 20;
// After a kill at the limit, how long the outputs are still read; it matters
// only when something the program started keeps them open.
inline constexpr std::chrono::seconds kCaptureGrace{2};

// Starts the program, reads its output pipes at once as data comes (a program
// filling one never blocks on the other), and waits for its end, all within
// `limit`. Past the limit it is killed; what it had printed is kept and
// `timed_out` set. The error text is the system's, when it could not be
// started or waited for.
Result<Captured> run_captured(const ProcessSpec& spec, std::chrono::nanoseconds limit,
                              std::size_t max_stream_bytes = kMaxCapturedBytes);

}  // namespace orvane::platform
