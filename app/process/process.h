// The one way the desktop app runs a program and waits for it: captured
// output, a hard time limit, and a single text as the result (standard output
// then standard error, trimmed). The exit status is never reported: callers
// judge a run by the words it printed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace orvane::app {

inline constexpr std::chrono::seconds kDefaultRunLimit{40};

// run_process_timeout with the default 40-second limit.
std::string run_process(const std::string& program, const std::vector<std::string>& args);

// Runs the program (a full path, or a bare name looked up on PATH) with each
// argument passed separately, reading both of its output streams at once.
// Start failure: "Error running {program}: {error}". Past the limit the
// program is killed and the time-out text (below) is returned. `extra_env`
// is added to the program's environment.
std::string run_process_timeout(const std::string& program, const std::vector<std::string>& args,
                                std::chrono::nanoseconds limit,
                                const std::vector<std::pair<std::string, std::string>>& extra_env = {});

// The time-out answer: the whole seconds of the limit, the command line and
// what the program had printed before it was killed.
std::string timed_out_text(const std::string& program, const std::vector<std::string>& args,
                           std::chrono::nanoseconds limit, const std::string& partial_output);

// Hands a started child to a thread of its own that waits for it without a
// limit; returns at once. The thread then calls `on_end` with the child's
// pid, when one is given.
void spawn_detached(platform::Child child, std::function<void(uint32_t pid)> on_end);

// Whole seconds since 1970-01-01 UTC; 0 when the clock reads earlier.
uint64_t now_secs();

}  // namespace orvane::app
