// Measures SessionLog::event throughput with several writer threads.
// Usage: session_log_bench [threads] [lines per thread]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/session_log/session_log.h"
#include "platform/paths.h"

// Times threads pushing lines through one shared SessionLog, from before the first thread starts
// until the last has joined. event() returns only after its line has been passed by the writer, so
// the rate includes lock waits and file writes, not just queueing.
int main(int argc, char** argv) {
  using namespace orvane;
  const int threads = argc > 1 ? std::atoi(argv[1]) : 4;
  const int per_thread = argc > 2 ? std::atoi(argv[2]) : 250'000;
  const auto folder = platform::temp_dir() / ("orvane-log-bench-" + std::to_string(std::rand()));
  auto log = session_log::SessionLog::create_in("192.0.2.20:5555", folder, folder);
  if (!log) {
    std::fprintf(stderr, "%s\n", log.error().c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i) {
        (*log)->event("host_video", "invalid_payload", "\"payload_bytes\":" + std::to_string(i));
      }
    });
  }
  for (auto& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Converted to double before multiplying, so large arguments do not overflow int. The defaults
  // give 4 * 250'000 = 1,000,000 lines, enough to pass 32 MiB, so rotation is timed too.
  const double total = static_cast<double>(threads) * per_thread;
  std::printf("%d threads, %.0f lines in %.3f s: %.0f lines/s\n", threads, total, seconds, total / seconds);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
