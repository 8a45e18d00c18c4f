/*
 * Runs bodies on worker threads kept in one list under mutex_. A worker sets its done flag as its
 * last step, and spawn uses the flag to collect ended workers. Handles leave the list under the
 * lock but are waited for outside it, so a body that is still running can itself call spawn or
 * join.
 */
#include "engine/session/threads.h"

#include <algorithm>
#include <exception>

namespace orvane::engine {

SessionThreads::~SessionThreads() { close(); }

SessionThreads::Id SessionThreads::spawn(std::function<void()> body) {
  std::vector<Worker> finished;
  Id id = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return 0;
    // Running workers keep their order in front; the done ones are moved out and joined after the
    // lock is released.
    auto split = std::stable_partition(workers_.begin(), workers_.end(),
                                       [](const Worker& w) { return !w.done->load(); });
    std::move(split, workers_.end(), std::back_inserter(finished));
    workers_.erase(split, workers_.end());
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      std::thread thread([body = std::move(body), done] {
        try {
          body();
        } catch (...) {
          // A failing thread ends alone; what it held reports its own state.
        }
        done->store(true);
      });
      id = next_++;
      workers_.push_back(Worker{id, std::move(thread), done});
    } catch (const std::exception&) {
      id = 0;
    }
  }
  for (auto& w : finished) w.thread.join();
  return id;
}

void SessionThreads::join(Id id) {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(workers_.begin(), workers_.end(), [&](const Worker& w) { return w.id == id; });
    if (it == workers_.end()) return;
    // Once out of the list the handle has one owner, as a thread can be joined only once.
    thread = std::move(it->thread);
    workers_.erase(it);
  }
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  else if (thread.joinable()) thread.detach();
}

void SessionThreads::close() {
  for (;;) {
    std::vector<Worker> workers;
    {
      std::lock_guard lock(mutex_);
      // Set in the same locked step that empties the list, so nothing can be added later and the
      // next pass returns.
      closed_ = true;
      workers.swap(workers_);
    }
    if (workers.empty()) return;
    for (auto& w : workers) {
      if (!w.thread.joinable()) continue;
      if (w.thread.get_id() == std::this_thread::get_id()) {
        w.thread.detach();  // a thread closing its own owner cannot wait for itself
      } else {
        w.thread.join();
      }
    }
  }
}

std::size_t SessionThreads::running() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

}  // namespace orvane::engine
