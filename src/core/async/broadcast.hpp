#pragma once

// Broadcast channel: every receiver sees every event sent after it subscribed,
// unless it falls more than the backlog behind, in which case it is told how
// many events it lost and continues from the oldest one still retained.
// Sending never waits. Receivers may run on any io_context; each is resumed on
// its own executor. An event is kept only until every receiver has read it.

#include "core/async/waiter.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace ombrel::core {

// The receiver fell behind: `missed` events were dropped from the backlog
// before it read them.
struct Lagged {
  std::uint64_t missed = 0;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};

// The channel is closed and this receiver has read everything it was sent.
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};

template <class T>
using BroadcastEvent = std::variant<T, Lagged, Closed>;

template <class T>
class BroadcastReceiver;

template <class T>
class KeyedBroadcast;

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap, std::size_t max_weight = SIZE_MAX, std::size_t (*weigh)(const T&) = nullptr)
      : capacity(cap == 0 ? 1 : cap), max_weight(max_weight), weigh(weigh) {}

  // An event and how many of the receivers present when it was sent have
  // not read it yet: once none has, it is freed at once, so the backlog holds
  // only what somebody still has to read.
  struct Slot {
    T value;
    std::size_t unread;
    std::size_t weight = 0;
  };

  const std::size_t capacity;
  // The backlog's events weigh at most this much together (the newest event
  // is kept whatever it weighs); `weigh` of none weighs nothing.
  const std::size_t max_weight;
  std::size_t (*const weigh)(const T&);
  std::size_t weight = 0;
  std::mutex mutex;
  std::deque<Slot> backlog;  // events [first, next)
  std::uint64_t first = 0;   // sequence number of backlog.front()
  std::uint64_t next = 0;    // sequence number of the next event sent
  bool closed = false;
  std::size_t receivers = 0;
  // Receivers waiting for the next event; woken without a value, they look
  // again (and may find themselves lagged by then).
  std::vector<WaiterPtr> waiting;
  std::size_t waiting_sweep = 16;
  // Run, without the lock, when a receiver leaves and none is left. Set
  // before the first receiver exists and never changed.
  std::function<void()> on_idle;

  void wake_all_locked() {
    for (auto& w : waiting) wake(w);
    waiting.clear();
  }

  template <class U>
  void push_locked(U&& value) {
    ++next;
    if (receivers == 0) {
      // Nobody will read it (later receivers start after it).
      first = next;
      return;
    }
    std::size_t w = weigh ? weigh(value) : 0;
    backlog.push_back(Slot{T(std::forward<U>(value)), receivers, w});
    weight += w;
    while (backlog.size() > capacity || (weight > max_weight && backlog.size() > 1)) {
      weight -= backlog.front().weight;
      backlog.pop_front();
      ++first;
    }
    wake_all_locked();
  }

  void drop_read_locked() {
    while (!backlog.empty() && backlog.front().unread == 0) {
      weight -= backlog.front().weight;
      backlog.pop_front();
      ++first;
    }
  }

  // A receiver whose next unread event is `cursor` leaves.
  void forget_locked(std::uint64_t cursor) {
    for (std::uint64_t seq = cursor < first ? first : cursor; seq < next; ++seq) {
      --backlog[static_cast<std::size_t>(seq - first)].unread;
    }
    drop_read_locked();
  }
};

}  // namespace detail

// The sending side. Thread-safe; share it (for example in a shared_ptr) to send
// from several places. Destroying it closes the channel.
template <class T>
class Broadcast {
 public:
  // `capacity`: the backlog, the number of most recent events kept for
  // receivers that have not read them yet (at least 1).
  explicit Broadcast(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
  // Also bounded by weight: once the kept events weigh more than
  // `max_weight` together (each as `weigh` says), the oldest go, as they do
  // past `capacity`, and a receiver that had not read them lags.
  Broadcast(std::size_t capacity, std::size_t max_weight, std::size_t (*weigh)(const T&))
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity, max_weight, weigh)) {}
  ~Broadcast() {
    if (state_) close();
  }

  Broadcast(Broadcast&&) noexcept = default;
  Broadcast& operator=(Broadcast&&) = delete;

  // Appends an event and wakes waiting receivers. Returns the number of
  // receivers subscribed at that moment (0: nobody will see it). Sending on a
  // closed channel does nothing and returns 0.
  std::size_t send(T value) {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return 0;
    state_->push_locked(std::move(value));
    return state_->receivers;
  }

  // A receiver that sees the events sent from now on.
  BroadcastReceiver<T> subscribe() { return BroadcastReceiver<T>(state_); }

  // Receivers read what remains in their backlog, then get Closed.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->wake_all_locked();
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// One subscriber's view. Used by one coroutine at a time; move it to hand it on.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), cursor_(other.cursor_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  ~BroadcastReceiver() {
    if (!state_) return;
    bool idle = false;
    {
      std::lock_guard lock(state_->mutex);
      state_->forget_locked(cursor_);
      idle = --state_->receivers == 0;
    }
    if (idle && state_->on_idle) state_->on_idle();
  }

  // The next event (its last reader takes it, the others a copy), Lagged{n}
  // after falling behind (the following call returns the oldest retained
  // event), or Closed.
  boost::asio::awaitable<BroadcastEvent<T>> receive() {
    auto state = state_;  // the frame keeps the state alive across waits
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (auto event = next_locked(*state)) co_return std::move(*event);
      }
      auto park = [&](const detail::WaiterPtr& w) {
        std::lock_guard lock(state->mutex);
        if (cursor_ < state->next || state->closed) {
          detail::wake(w);
          return;
        }
        detail::prune_dead(state->waiting, state->waiting_sweep, [](auto& e) -> detail::Waiter& { return *e; });
        state->waiting.push_back(w);
      };
      co_await detail::suspend_with(park);
    }
  }

  // Never waits: an event, Lagged or Closed as receive() would return them,
  // or nullopt when nothing has arrived yet.
  std::optional<BroadcastEvent<T>> try_receive() {
    std::lock_guard lock(state_->mutex);
    return next_locked(*state_);
  }

 private:
  friend class Broadcast<T>;
  friend class KeyedBroadcast<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mutex);
    cursor_ = state_->next;
    ++state_->receivers;
  }

  std::optional<BroadcastEvent<T>> next_locked(detail::BroadcastState<T>& s) {
    if (cursor_ < s.first) {
      std::uint64_t missed = s.first - cursor_;
      cursor_ = s.first;
      return BroadcastEvent<T>(std::in_place_type<Lagged>, Lagged{missed});
    }
    if (cursor_ < s.next) {
      auto& slot = s.backlog[static_cast<std::size_t>(cursor_ - s.first)];
      ++cursor_;
      // The last reader of an event takes it instead of a copy.
      if (--slot.unread > 0) return BroadcastEvent<T>(std::in_place_type<T>, slot.value);
      BroadcastEvent<T> out(std::in_place_type<T>, std::move(slot.value));
      s.drop_read_locked();
      return out;
    }
    if (s.closed) return BroadcastEvent<T>(std::in_place_type<Closed>);
    return std::nullopt;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t cursor_ = 0;  // sequence number of the next event to read
};

}  // namespace ombrel::core
