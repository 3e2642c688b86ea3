#include "brokers/deadline_watch.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include "brokers/frames.hpp"

namespace ombrel::brokers {

namespace asio = boost::asio;

struct DeadlineWatch::State {
  Action action = nullptr;
  void* context = nullptr;
  bool reached = false;
  // Any clock but the real one: the sleep's own cancellation.
  asio::cancellation_signal cancel;
  // The real clock: the timer, whether a wait on it is pending, and which
  // arming the latest wait belongs to (an earlier one's completion, already
  // queued when the timer was set again, is then ignored).
  std::optional<asio::steady_timer> timer;
  bool waiting = false;
  std::uint64_t arming = 0;
};

void DeadlineWatch::arm_timer(const asio::any_io_executor& executor, core::Clock::MonoTime deadline, Action action,
                              void* context) {
  if (!state_ || !state_->timer || state_->timer->get_executor() != executor) {
    disarm();
    state_ = std::make_shared<State>();
    state_->timer.emplace(executor);
  }
  State& s = *state_;
  s.action = action;
  s.context = context;
  s.reached = false;
  const std::uint64_t arming = ++s.arming;
  // Setting the time ends a wait still pending (its completion then belongs
  // to an earlier arming).
  s.timer->expires_at(deadline);
  s.waiting = true;
  s.timer->async_wait([state = state_, arming](const boost::system::error_code& ec) {
    if (arming != state->arming) return;
    state->waiting = false;
    if (ec || state->action == nullptr) return;
    state->reached = true;
    std::exchange(state->action, nullptr)(state->context);
  });
}

void DeadlineWatch::arm(const asio::any_io_executor& executor, core::Clock& clock, core::Clock::MonoTime deadline,
                        Action action, void* context) {
  // The real clock's sleep is a steady_timer on the executor; waiting on one
  // directly spares the coroutine a sleep on any clock needs.
  if (dynamic_cast<core::RealClock*>(&clock) != nullptr) {
    arm_timer(executor, deadline, action, context);
    return;
  }
  disarm();
  auto state = std::make_shared<State>();
  state->action = action;
  state->context = context;
  state_ = state;
  asio::co_spawn(
      executor, clock.wait_deadline(deadline),
      asio::bind_cancellation_slot(
          state->cancel.slot(), [state, executor](const std::exception_ptr& error, core::Clock::Waited waited) mutable {
            if (!error && waited == core::Clock::Waited::reached && state->action != nullptr) {
              state->reached = true;
              std::exchange(state->action, nullptr)(state->context);
            }
            // The finished sleep still holds the slot of `cancel` while this runs: the state
            // goes only in a later turn.
            asio::post(executor, [state = std::move(state)] {});
          }));
}

void DeadlineWatch::disarm() {
  if (!state_) return;
  if (state_->timer) {
    // Kept for the next arming; a pending wait completes as cancelled.
    state_->action = nullptr;
    state_->reached = false;
    if (state_->waiting) state_->timer->cancel();
    return;
  }
  auto state = std::move(state_);
  const bool running = state->action != nullptr;
  state->action = nullptr;
  if (running) state->cancel.emit(asio::cancellation_type::terminal);
}

bool DeadlineWatch::reached() const { return state_ && state_->reached; }

void DeadlineWatch::cancel_socket(void* socket) {
  boost::system::error_code ignored;
  static_cast<BrokerSocket*>(socket)->cancel(ignored);
}

}  // namespace ombrel::brokers
