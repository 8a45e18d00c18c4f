// A test's guard for a web-view window: it closes the window when a test hangs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/webview.h"

namespace orvane::testing {

// Closes the window after `limit` unless stopped first.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!stop_.wait_for(lock, limit, [this] { return stopped_; })) {
            fired_ = true;
            platform::webview::request_close();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    stop_.notify_all();
    thread_.join();
  }
  bool fired() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopped_ = false;
  bool fired_ = false;
  std::thread thread_;
};

}  // namespace orvane::testing
