#include "brokers/deadline_watch.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <utility>

#include "brokers/frames.hpp"

namespace ombrel::brokers {

namespace asio = boost::asio;

struct DeadlineWatch::State {
  Action action = nullptr;
  void* context = nullptr;
  bool reached = false;
  asio::cancellation_signal cancel;
};

void DeadlineWatch::arm(const asio::any_io_executor& executor, core::Clock& clock, core::Clock::MonoTime deadline,
                        Action action, void* context) {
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
