#pragma once

// Channels between coroutines that may run on different io_contexts. Every
// waiter is resumed on its own executor; see waiter.hpp for what happens to a
// waiter whose io_context is destroyed or whose wait is cancelled.

#include "core/async/waiter.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ombrel::core {

enum class TrySend {
  kSent,    // buffered, or handed to a waiting receiver
  kFull,    // no room: the value was not taken
  kClosed,  // the channel is closed: the value was not taken
};

// Bounded multi-producer, multi-consumer FIFO channel. A capacity of 0 makes a
// rendezvous channel (a send completes when a receiver takes the value).
// Senders waiting on a full channel are served in arrival order, as are
// receivers waiting on an empty one.
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}

  // Coroutines still parked on the channel are destroyed without resuming
  // (waiter.hpp).
  ~Channel() {
    std::lock_guard lock(mutex_);
    for (auto& s : senders_) detail::drop(*s.waiter);
    for (auto& r : receivers_) detail::drop(*r.waiter);
  }

  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits while the channel is full. True once the value is in the channel;
  // false, with the value dropped, when the channel is (or becomes, while
  // waiting) closed.
  boost::asio::awaitable<bool> send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (auto done = offer_locked(value)) co_return *done == TrySend::kSent;
    }
    bool sent = false;
    auto park = [&](const detail::WaiterPtr& w) {
      std::lock_guard lock(mutex_);
      if (auto done = offer_locked(value)) {
        detail::wake_with(w, [&] { sent = *done == TrySend::kSent; });
        return;
      }
      detail::prune_dead(senders_, senders_sweep_, [](auto& e) -> detail::Waiter& { return *e.waiter; });
      senders_.push_back(PendingSend{w, &value, &sent});
    };
    co_await detail::suspend_with(park);
    co_return sent;
  }

  // Never waits. Moves from `value` only when the result is kSent.
  TrySend try_send(T&& value) {
    std::lock_guard lock(mutex_);
    if (auto done = offer_locked(value)) return *done;
    return TrySend::kFull;
  }

  // Waits while the channel is empty and open. nullopt once the channel is
  // closed and drained.
  boost::asio::awaitable<std::optional<T>> receive() {
    {
      std::lock_guard lock(mutex_);
      if (auto got = take_locked()) co_return std::move(*got);
      if (closed_) co_return std::nullopt;
    }
    std::optional<T> slot;
    auto park = [&](const detail::WaiterPtr& w) {
      std::lock_guard lock(mutex_);
      if (auto got = take_locked()) {
        detail::wake_with(w, [&] { slot = std::move(*got); });
        return;
      }
      if (closed_) {
        detail::wake(w);
        return;
      }
      detail::prune_dead(receivers_, receivers_sweep_, [](auto& e) -> detail::Waiter& { return *e.waiter; });
      receivers_.push_back(PendingReceive{w, &slot});
    };
    co_await detail::suspend_with(park);
    co_return slot;
  }

  // Never waits: a value, or nullopt when none is ready (empty or closed).
  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    if (auto got = take_locked()) return std::move(*got);
    return std::nullopt;
  }

  // Refuses further sends. Values already buffered can still be received;
  // waiting senders get false, waiting receivers (there are some only when
  // the buffer is empty) get nullopt.
  void close() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    for (auto& s : senders_) detail::wake_with(s.waiter, [&] { *s.sent = false; });
    senders_.clear();
    for (auto& r : receivers_) detail::wake(r.waiter);
    receivers_.clear();
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Values buffered now (racy by nature; for diagnostics and tests).
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return buffer_.size();
  }

  std::size_t capacity() const { return capacity_; }

 private:
  struct PendingSend {
    detail::WaiterPtr waiter;
    T* value;    // lives in the waiting send()'s frame
    bool* sent;  // likewise
  };
  struct PendingReceive {
    detail::WaiterPtr waiter;
    std::optional<T>* slot;  // lives in the waiting receive()'s frame
  };

  // Places `value` if possible; nullopt means it would have to wait.
  std::optional<TrySend> offer_locked(T& value) {
    if (closed_) return TrySend::kClosed;
    // Receivers wait only while the buffer is empty, so handing over directly
    // keeps FIFO order.
    while (!receivers_.empty()) {
      PendingReceive r = std::move(receivers_.front());
      receivers_.pop_front();
      if (detail::wake_with(r.waiter, [&] { *r.slot = std::move(value); })) return TrySend::kSent;
    }
    if (buffer_.size() < capacity_) {
      buffer_.push_back(std::move(value));
      return TrySend::kSent;
    }
    return std::nullopt;
  }

  // Takes the next value if there is one, refilling the buffer from the first
  // waiting sender.
  std::optional<T> take_locked() {
    std::optional<T> got;
    if (!buffer_.empty()) {
      got.emplace(std::move(buffer_.front()));
      buffer_.pop_front();
      while (!senders_.empty() && buffer_.size() < capacity_) {
        PendingSend s = std::move(senders_.front());
        senders_.pop_front();
        detail::wake_with(s.waiter, [&] {
          buffer_.push_back(std::move(*s.value));
          *s.sent = true;
        });
      }
      return got;
    }
    // Only a rendezvous channel has senders waiting on an empty buffer.
    while (!senders_.empty()) {
      PendingSend s = std::move(senders_.front());
      senders_.pop_front();
      if (detail::wake_with(s.waiter, [&] {
            got.emplace(std::move(*s.value));
            *s.sent = true;
          }))
        return got;
    }
    return std::nullopt;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<T> buffer_;
  std::deque<PendingSend> senders_;
  std::deque<PendingReceive> receivers_;
  std::size_t senders_sweep_ = 16;
  std::size_t receivers_sweep_ = 16;
  bool closed_ = false;
};

// One value from one sender to one receiver. Destroying the sender without
// sending (or destroying the receiver) closes it.
template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

namespace detail {

template <class T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sent = false;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaiterPtr waiter;
  std::optional<T>* slot = nullptr;
};

}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { release(); }

  // False when a value was already sent or the receiver is gone.
  bool send(T value) {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (state_->sent || !state_->receiver_alive) return false;
    state_->sent = true;
    if (auto w = std::exchange(state_->waiter, nullptr)) {
      if (detail::wake_with(w, [&] { *state_->slot = std::move(value); })) return true;
    }
    // Nobody waiting yet (or the wait was cancelled): keep it for receive().
    state_->value = std::move(value);
    return true;
  }

  // The receiver is gone: nobody will ever see a value.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}

  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    if (auto w = std::exchange(state->waiter, nullptr)) detail::wake(w);
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { release(); }

  // The value, or nullopt when the sender went away without sending (or the
  // value was already received). One coroutine at a time.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto state = state_;  // the frame keeps the state alive
    if (!state) co_return std::nullopt;
    {
      std::lock_guard lock(state->mutex);
      if (auto got = take_locked(*state)) co_return std::move(*got);
      if (state->sent || !state->sender_alive) co_return std::nullopt;
    }
    std::optional<T> slot;
    auto park = [&](const detail::WaiterPtr& w) {
      std::lock_guard lock(state->mutex);
      if (auto got = take_locked(*state)) {
        detail::wake_with(w, [&] { slot = std::move(*got); });
      } else if (state->sent || !state->sender_alive) {
        detail::wake(w);
      } else {
        state->waiter = w;
        state->slot = &slot;
      }
    };
    co_await detail::suspend_with(park);
    co_return slot;
  }

  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    return take_locked(*state_);
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}

  static std::optional<T> take_locked(detail::OneShotState<T>& s) {
    std::optional<T> got;
    got.swap(s.value);
    return got;
  }

  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    std::optional<T> dropped;  // destroyed after the lock is released
    std::lock_guard lock(state->mutex);
    state->receiver_alive = false;
    dropped.swap(state->value);
    if (auto w = std::exchange(state->waiter, nullptr)) detail::drop(*w);
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(std::move(state))};
}

}  // namespace ombrel::core
