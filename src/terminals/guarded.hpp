#pragma once

// A value behind a mutex that is marked poisoned when an exception leaves a
// section holding it: whatever the section was changing may be half done, so
// later users are told instead of reading it. Every user handles the poisoned
// case itself (a 500 naming the lock, or the value read as absent).

#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace ombrel::terminals {

template <class T>
class Guarded {
 public:
  template <class... A>
  explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // fn(value) under the lock: its result, or none when the lock is poisoned
  // (fn does not run). An exception from fn poisons the lock and goes on.
  template <class F>
    requires(!std::is_void_v<std::invoke_result_t<F, T&>>)
  std::optional<std::invoke_result_t<F, T&>> with(F&& fn) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::nullopt;
    try {
      return std::forward<F>(fn)(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  // The same for a section without a result: false when poisoned.
  template <class F>
    requires std::is_void_v<std::invoke_result_t<F, T&>>
  bool run(F&& fn) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return false;
    try {
      std::forward<F>(fn)(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
    return true;
  }

  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace ombrel::terminals
