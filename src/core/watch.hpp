#pragma once

// A watched value: one sender sets it, any number of receivers look at it or
// wait until it says what they need. Receivers only ever see the latest value
// (no history). The channel closes when the sender closes it or goes away;
// a closed channel keeps its last value. Waiters are resumed on their own
// executors (waiter.hpp); a wait is cancellable, so it can race a timer with
// awaitable_operators.

#include "core/async/waiter.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace ombrel::core {

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  ~WatchState() {
    for (auto& w : waiting) drop(*w);
  }

  std::mutex mutex;
  T value;
  bool closed = false;
  std::vector<WaiterPtr> waiting;
  std::size_t waiting_sweep = 16;

  void wake_all_locked() {
    for (auto& w : waiting) wake(w);
    waiting.clear();
  }
};

}  // namespace detail

template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  // Replaces the value and wakes every waiter to look again. Nothing once
  // closed.
  void set(T value) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->value = std::move(value);
    state_->wake_all_locked();
  }

  // Closes the channel; every waiter whose condition does not hold on the
  // last value gives up. Idempotent.
  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->closed = true;
    state->wake_all_locked();
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}

  std::shared_ptr<detail::WatchState<T>> state_;
};

// Copyable: every copy watches the same value.
template <class T>
class WatchReceiver {
 public:
  T value() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  // The first value for which `accept` holds, at once when the current one
  // does; nullopt when the channel is (or becomes) closed with a value that
  // does not. `accept` runs under the channel's lock: keep it short.
  template <class Accept>
  boost::asio::awaitable<std::optional<T>> wait_until(Accept accept) {
    auto state = state_;  // the frame keeps the state alive
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (accept(std::as_const(state->value))) co_return state->value;
        if (state->closed) co_return std::nullopt;
      }
      auto park = [&](const detail::WaiterPtr& w) {
        std::lock_guard lock(state->mutex);
        if (accept(std::as_const(state->value)) || state->closed) {
          detail::wake(w);
          return;
        }
        detail::prune_dead(state->waiting, state->waiting_sweep, [](auto& e) -> detail::Waiter& { return *e; });
        state->waiting.push_back(w);
      };
      co_await detail::suspend_with(park);
    }
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(std::move(state))};
}

}  // namespace ombrel::core
