// Running whole programs from tests: to their end with output captured, and a
// free loopback port for the servers they start.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvane::testing {

struct RunOutcome {
  int code = -1;    // exit code; -1 when it could not start or did not end
  std::string out;  // standard output, then standard error
};

// Runs argv[0] with the rest as its arguments and `env` added, to its end (at
// most `limit`, then it is killed).
RunOutcome run(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env = {},
               std::chrono::seconds limit = std::chrono::seconds(60));

// A loopback port that was free a moment ago.
uint16_t free_port();

}  // namespace orvane::testing
