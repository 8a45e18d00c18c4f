// A value kept under its own lock, with a "poisoned" mark set when a holder
// failed (threw) while holding it. Later users see the mark and either skip
// their work or answer the field's own message.
#pragma once

#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace orvane {

template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T initial) : value_(std::move(initial)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs fn(value) under the lock. Returns nullopt (and does not run fn) when
  // the value is poisoned; a throwing fn poisons the value and rethrows.
  template <typename F>
  auto with(F&& fn) -> std::optional<std::conditional_t<
      std::is_void_v<std::invoke_result_t<F, T&>>, bool, std::invoke_result_t<F, T&>>> {
    std::lock_guard<std::mutex> lock(mutex_);
    if (poisoned_) return std::nullopt;
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
        fn(value_);
        return true;
      } else {
        return fn(value_);
      }
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  bool poisoned() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return poisoned_;
  }

  // Marks the value as damaged, as if a holder had failed.
  void poison() {
    std::lock_guard<std::mutex> lock(mutex_);
    poisoned_ = true;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;
};

}  // namespace orvane
