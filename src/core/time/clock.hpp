#pragma once

// Injectable time: code that stamps, times out, sweeps or backs off takes a
// Clock&, so tests can drive it with a ManualClock instead of waiting.

#include "core/async/waiter.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <set>

namespace ombrel::core {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  // Calendar time, for stamps that are written down.
  virtual WallTime wall_now() const = 0;
  // For measuring intervals and deadlines; never goes backwards.
  virtual MonoTime mono_now() const = 0;

  // Completes once mono_now() has reached `deadline`; at once when it already
  // has. Cancellable through the coroutine's cancellation slot (so it can race
  // another operation with awaitable_operators), then throws
  // system_error(operation_aborted).
  virtual boost::asio::awaitable<void> sleep_until(MonoTime deadline) = 0;

  boost::asio::awaitable<void> sleep_for(Duration d) { return sleep_until(mono_now() + d); }

  // How wait_deadline ended.
  enum class Waited { reached, cancelled };

  // sleep_until for the timer side of a race (see deadline_race.hpp), which
  // loses nearly every time: a cancelled wait completes normally with
  // `cancelled` instead of throwing, since an exception raised and unwound
  // on every won race is a measurable cost. Already cancelled on entry, it
  // returns at once. Leaves the caller's throw_if_cancelled setting as it
  // found it.
  virtual boost::asio::awaitable<Waited> wait_deadline(MonoTime deadline) = 0;

  // Blocks the calling thread until mono_now() has reached `deadline`: for
  // the few waits that happen on a thread of their own (a worker's retry, a
  // poll beside a child), never on the runtime's threads.
  virtual void block_until(MonoTime deadline) = 0;
  void block_for(Duration d) { block_until(mono_now() + d); }

  // Blocks on `cv` until `ready()` holds or `deadline` is reached; `lock`
  // (on the mutex `ready` reads under) is held on entry and on return.
  // Returns ready() as it last was.
  virtual bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, MonoTime deadline,
                          const std::function<bool()>& ready) = 0;
};

// The system's clocks; sleeps on an Asio timer on the caller's executor.
class RealClock final : public Clock {
 public:
  WallTime wall_now() const override;
  MonoTime mono_now() const override;
  boost::asio::awaitable<void> sleep_until(MonoTime deadline) override;
  boost::asio::awaitable<Waited> wait_deadline(MonoTime deadline) override;
  void block_until(MonoTime deadline) override;
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, MonoTime deadline,
                  const std::function<bool()>& ready) override;
};

// The process-wide real clock.
Clock& real_clock();

// A clock that moves only when told. advance() moves wall and monotonic time
// together and wakes every sleeper whose deadline has been reached, earliest
// deadline first (equal deadlines in the order they went to sleep); each is
// resumed on its own executor. Thread-safe.
class ManualClock final : public Clock {
 public:
  // Monotonic time starts at an arbitrary fixed point; wall time at `wall_start`.
  explicit ManualClock(WallTime wall_start = WallTime(std::chrono::seconds(1'700'000'000)));
  // Sleepers still parked are destroyed without resuming (waiter.hpp).
  ~ManualClock() override;

  WallTime wall_now() const override;
  MonoTime mono_now() const override;
  boost::asio::awaitable<void> sleep_until(MonoTime deadline) override;
  boost::asio::awaitable<Waited> wait_deadline(MonoTime deadline) override;
  // A blocked thread counts as a sleeper (sleeper_count, next_deadline) for
  // as long as it waits. A condition wait notices a moved clock within a
  // millisecond or so: it cannot be woken through the caller's own lock.
  void block_until(MonoTime deadline) override;
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, MonoTime deadline,
                  const std::function<bool()>& ready) override;

  // Moves time forward by `d` (negative durations are ignored) and wakes the
  // sleepers that are due. Returns how many were woken.
  std::size_t advance(Duration d);
  // Sets wall time alone, as when the system clock is adjusted; wakes nobody.
  void set_wall(WallTime t);

  // Sleepers currently waiting, for tests that must know a coroutine has gone
  // to sleep before advancing.
  std::size_t sleeper_count() const;
  // The earliest deadline among waiting sleepers, or MonoTime::max().
  MonoTime next_deadline() const;

 private:
  mutable std::mutex mutex_;
  WallTime wall_;
  MonoTime mono_;
  // multimap keeps equal deadlines in insertion order.
  std::multimap<MonoTime, detail::WaiterPtr> sleepers_;
  std::size_t sleepers_sweep_ = 16;
  // Deadlines of the threads blocked in block_until or wait_until.
  std::multiset<MonoTime> blocked_;
  std::condition_variable blocked_wake_;

  // Queues `w` until `deadline`, or wakes it when that has passed already.
  void park_sleeper(MonoTime deadline, const detail::WaiterPtr& w);
};

}  // namespace ombrel::core
