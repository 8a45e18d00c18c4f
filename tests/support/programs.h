// Running whole programs from tests: to their end with output captured, and a
// free loopback port for the servers they start.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "platform/process.h"

namespace orvane::testing {

struct RunOutcome {
  int code = -1;    // exit code; -1 when it could not start or did not end
  std::string out;  // standard output, then standard error
};

// Runs argv[0] with the rest as its arguments and `env` added, to its end (at
// most `limit`, then it is killed).
RunOutcome run(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env = {},
               std::chrono::seconds limit = std::chrono::seconds(60));

// A program left running, with standard input a pipe (closing it ends a
// program that runs until then), and the first line it printed.
struct StartedProgram {
  platform::Child child;
  std::string first_line;  // without its newline; at most 200 bytes
};

// Starts argv[0] with the rest as its arguments (standard error discarded)
// and reads its first line.
Result<StartedProgram> start_and_read_line(const std::vector<std::string>& argv);

// A loopback port that was free a moment ago.
uint16_t free_port();

}  // namespace orvane::testing
