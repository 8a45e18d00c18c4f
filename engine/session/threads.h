// The one owner of a session's threads: every thread of a session starts
// here and is joined before the session ends, so none outlives it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::engine {

class SessionThreads {
 public:
  using Id = uint64_t;

  SessionThreads() = default;
  SessionThreads(const SessionThreads&) = delete;
  SessionThreads& operator=(const SessionThreads&) = delete;
  // Joins whatever is still running.
  ~SessionThreads();

  // Runs `body` on a new thread; 0 (and `body` not run) once the owner has
  // closed or when no thread could be started. Finished threads are joined
  // on the way, so a long session does not pile them up.
  Id spawn(std::function<void()> body);
  // Waits for one thread (nothing when it is unknown or already joined).
  void join(Id id);
  // Refuses new threads from now on and waits for every running one.
  void close();
  // Threads started and not yet joined.
  std::size_t running() const;

 private:
  struct Worker {
    Id id = 0;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex mutex_;
  std::vector<Worker> workers_;
  Id next_ = 1;
  bool closed_ = false;
};

}  // namespace orvane::engine
