#pragma once

// What the server's stop needs of the chat turns under way: whether a turn
// may still start, when the last one has ended, and the command-line
// children among them, each asked to end through its own supervision (the
// one place that holds the child) and each with the approval reader that a
// late stop wakes, so that no blocking-pool thread stays on a child's socket.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/channel.hpp"
#include "core/time/clock.hpp"
#include "core/runtime/fd_wait.hpp"

namespace ombrel::chat {

// A launch that comes after the stop began.
inline constexpr std::string_view kTurnRefusedWhileStopping = "Chat turns are unavailable: Ombrel is shutting down";
// A command-line child that the stop ended.
inline constexpr std::string_view kChildEndedByServiceStop =
    "service_stop: agent process ended because Ombrel is shutting down";

class TurnGate {
 public:
  // One turn under way, counted until the object goes.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    ~Turn();

   private:
    friend class TurnGate;
    explicit Turn(TurnGate* gate) : gate_(gate) {}
    TurnGate* gate_;
  };

  // A supervised command-line child's entry.
  class Child {
   public:
    // True once the stop asked this child to end.
    bool end_requested() const { return requested_.load(); }
    // Receives (at least once) after the end was requested; a wake-up only,
    // so the supervision looks at end_requested() after every wait.
    core::Channel<bool>& nudge() { return nudge_; }
    // The reader a stop that ran out of time wakes.
    void set_reader_wake(std::shared_ptr<core::WakeSignal> wake);

   private:
    friend class TurnGate;
    void request_end();
    void wake_reader();

    std::atomic<bool> requested_{false};
    core::Channel<bool> nudge_{1};
    std::mutex mutex_;
    std::shared_ptr<core::WakeSignal> reader_wake_;
  };

  TurnGate();
  TurnGate(const TurnGate&) = delete;
  TurnGate& operator=(const TurnGate&) = delete;

  // Counts a turn; the caller refuses to start one when stopping() (the
  // turn still counts until the object goes).
  Turn hold();
  bool stopping() const { return stopping_.load(); }
  std::size_t turns() const;

  // A child under supervision, until leave(); asked to end at once when the
  // stop has begun.
  std::shared_ptr<Child> enter();
  void leave(const std::shared_ptr<Child>& child);

  // Refuses further turns and asks every child under supervision to end.
  void stop();
  // Waits until no turn is under way, at most `limit` on `clock` (stop() must
  // have been called); the readers of the children still there are then
  // woken. False when the limit passed first.
  boost::asio::awaitable<bool> drain(core::Clock& clock, core::Clock::Duration limit);

 private:
  void release_turn();

  mutable std::mutex mutex_;
  std::atomic<bool> stopping_{false};
  std::size_t turns_ = 0;
  std::vector<std::shared_ptr<Child>> children_;
  // Closed once stopping with no turn left.
  std::shared_ptr<core::Channel<int>> idle_ = std::make_shared<core::Channel<int>>(0);
};

}  // namespace ombrel::chat
