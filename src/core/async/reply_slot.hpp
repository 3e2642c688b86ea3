#pragma once

// A one-value reply slot in which delivery and giving up have exactly one
// winner. The sender learns whether the receiver got the value: `deliver`
// returns false once the receiver has given up (stopped waiting, timed out or
// gone away), and a receiver whose wait ends at the very moment a value
// arrives still takes that value instead of losing it. (make_oneshot in
// channel.hpp keeps a value sent into a cancelled wait and reports it as
// sent, which suits callers that do not care who won.)

#include "core/time/clock.hpp"
#include "core/async/waiter.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ombrel::core {

namespace detail {

struct ReplySlotCore {
  enum class Phase { open, delivered, taken, given_up };

  ~ReplySlotCore() {
    if (waiter) drop(*waiter);
  }

  std::mutex mutex;
  Phase phase = Phase::open;
  bool sender_alive = true;
  WaiterPtr waiter;

  // Wakes a parked receiver; the caller holds `mutex`.
  void wake_locked() {
    if (auto w = std::exchange(waiter, nullptr)) wake(w);
  }
};

// Waits until a value is delivered or the sender is gone; with a limit, at
// most that long on `clock`. Cancellable; never takes the value itself.
boost::asio::awaitable<void> wait_settled(std::shared_ptr<ReplySlotCore> core);
boost::asio::awaitable<void> wait_settled_within(std::shared_ptr<ReplySlotCore> core, Clock::Duration limit,
                                                 Clock& clock);

template <class T>
struct ReplySlotState : ReplySlotCore {
  std::optional<T> value;
};

}  // namespace detail

template <class T>
class ReplySlotReceiver;

template <class T>
class ReplySlotSender {
 public:
  ReplySlotSender(ReplySlotSender&&) noexcept = default;
  ReplySlotSender& operator=(ReplySlotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ReplySlotSender() { release(); }

  // True when the receiver will get the value; false when it already gave
  // up, is gone, or a value was delivered before.
  bool deliver(T value) {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (state_->phase != detail::ReplySlotCore::Phase::open) return false;
    state_->value = std::move(value);
    state_->phase = detail::ReplySlotCore::Phase::delivered;
    state_->wake_locked();
    return true;
  }

  // The receiver gave up or is gone: a delivery would be refused.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->phase == detail::ReplySlotCore::Phase::given_up;
  }

 private:
  template <class U>
  friend std::pair<ReplySlotSender<U>, ReplySlotReceiver<U>> make_reply_slot();
  explicit ReplySlotSender(std::shared_ptr<detail::ReplySlotState<T>> s) : state_(std::move(s)) {}

  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    state->wake_locked();
  }

  std::shared_ptr<detail::ReplySlotState<T>> state_;
};

template <class T>
class ReplySlotReceiver {
 public:
  ReplySlotReceiver(ReplySlotReceiver&&) noexcept = default;
  ReplySlotReceiver& operator=(ReplySlotReceiver&& other) noexcept {
    if (this != &other) {
      give_up();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ReplySlotReceiver() { give_up(); }

  // The value once delivered; nothing when the sender went away without
  // delivering. One coroutine at a time.
  boost::asio::awaitable<std::optional<T>> receive() {
    if (!state_) co_return std::nullopt;
    co_await detail::wait_settled(state_);
    co_return give_up();
  }

  // The same, waiting at most `limit`: when the time runs out the receiver
  // gives up, unless a value arrived first.
  boost::asio::awaitable<std::optional<T>> receive_within(Clock::Duration limit, Clock& clock) {
    if (!state_) co_return std::nullopt;
    co_await detail::wait_settled_within(state_, limit, clock);
    co_return give_up();
  }

  // Stops waiting: the value when one was delivered before (the delivery
  // won), otherwise nothing, and every later delivery is refused.
  std::optional<T> give_up() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    using Phase = detail::ReplySlotCore::Phase;
    if (state_->phase == Phase::delivered) {
      state_->phase = Phase::taken;
      return std::exchange(state_->value, std::nullopt);
    }
    if (state_->phase == Phase::open) state_->phase = Phase::given_up;
    return std::nullopt;
  }

 private:
  template <class U>
  friend std::pair<ReplySlotSender<U>, ReplySlotReceiver<U>> make_reply_slot();
  explicit ReplySlotReceiver(std::shared_ptr<detail::ReplySlotState<T>> s) : state_(std::move(s)) {}

  std::shared_ptr<detail::ReplySlotState<T>> state_;
};

template <class T>
std::pair<ReplySlotSender<T>, ReplySlotReceiver<T>> make_reply_slot() {
  auto state = std::make_shared<detail::ReplySlotState<T>>();
  return {ReplySlotSender<T>(state), ReplySlotReceiver<T>(std::move(state))};
}

}  // namespace ombrel::core
