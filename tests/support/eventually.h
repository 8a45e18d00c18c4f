// Waiting in tests for something another thread or process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace orvane::testing {

// Polls `done` every 20 ms until it holds or `limit` has passed, with one
// last look at the end; true when it held.
template <typename F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace orvane::testing
