#pragma once

// A deadline kept beside the waits of one broker connection (either side)
// rather than raced against each of them: one sleep on the injected clock runs next to the
// waits it covers and, when it ends with the deadline reached, runs the
// action it was armed with (cancelling the socket's operations, waking a
// waiter). A wait of the connection then costs what the wait itself costs.
//
// Everything happens on the one executor the connection runs on: the action
// runs there, in a turn of its own, and never once the watch is disarmed.
//
// On the real clock the sleep is a plain timer, kept by the watch for its
// next arming: a connection whose reads are watched one after another sets
// one up once.

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "core/time/clock.hpp"

namespace ombrel::brokers {

class DeadlineWatch {
 public:
  using Action = void (*)(void* context);

  DeadlineWatch() = default;
  ~DeadlineWatch() { disarm(); }
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

  // Starts the sleep until `deadline`; `action(context)` runs when it is
  // reached while the watch is still armed. Arming again disarms first, and
  // reached() starts over as false.
  void arm(const boost::asio::any_io_executor& executor, core::Clock& clock, core::Clock::MonoTime deadline,
           Action action, void* context);
  // Ends the sleep; the action will not run.
  void disarm();
  // Whether the action ran since the watch was armed; false once disarmed.
  bool reached() const;

  // The usual action: `context` is the connection's BrokerSocket, whose
  // pending operations then end with operation_aborted.
  static void cancel_socket(void* socket);

 private:
  struct State;
  void arm_timer(const boost::asio::any_io_executor& executor, core::Clock::MonoTime deadline, Action action,
                 void* context);

  std::shared_ptr<State> state_;
};

}  // namespace ombrel::brokers
