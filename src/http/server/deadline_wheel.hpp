#pragma once

// The deadlines of one worker's connections (idle, head, body, write,
// linger) in one hashed timing wheel, in place of a timer and a waiting
// coroutine per connection. Setting, moving and clearing a deadline are a
// few pointer writes; whoever drives the wheel calls expire() when
// next_check() comes. Not thread-safe: one worker thread owns it.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace ombrel::http::detail {

class DeadlineWheel {
 public:
  // Times on the monotonic scale of core::Clock::mono_now.
  using Time = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  // What the wheel holds, embedded in its owner: no allocation per deadline.
  // The owner cancels it before it is destroyed.
  class Entry {
   public:
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    bool scheduled() const { return pprev_ != nullptr; }

   protected:
    ~Entry() = default;

   private:
    friend class DeadlineWheel;
    // Called by expire() once the deadline has passed; the entry is no
    // longer scheduled then and may be scheduled again from here.
    virtual void on_deadline() = 0;

    Entry* next_ = nullptr;
    Entry** pprev_ = nullptr;
    Time deadline_{};
    std::int64_t tick_ = 0;
  };

  // Deadlines are met within one tick after they pass (plus the driver's
  // own latency), never before.
  static constexpr Duration kTick = std::chrono::milliseconds(32);
  static constexpr std::size_t kSlots = 2048;  // one turn: about 65 s

  DeadlineWheel() = default;
  DeadlineWheel(const DeadlineWheel&) = delete;
  DeadlineWheel& operator=(const DeadlineWheel&) = delete;

  // Sets (or moves) the entry's deadline. Returns when expire() should next
  // run for it: the driver makes sure a check comes no later than that.
  Time schedule(Entry& entry, Time deadline);
  // Clears the entry's deadline; nothing when it has none.
  void cancel(Entry& entry);

  // Runs on_deadline for every entry whose deadline is at or before `now`.
  void expire(Time now);
  // When expire() may next find a deadline passed; none while no entry is
  // scheduled. An entry that waits more than one turn is looked at (and
  // kept) once a turn, so this may come early, never late.
  std::optional<Time> next_check() const;

  std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t kWords = kSlots / 64;

  static std::int64_t tick_at_or_after(Time t);
  static Time time_of(std::int64_t tick) { return Time(kTick * tick); }
  static std::size_t slot_of(std::int64_t tick) { return static_cast<std::size_t>(tick) & (kSlots - 1); }

  void link(Entry& entry, std::size_t slot);
  void unlink(Entry& entry);
  void expire_slot(std::size_t slot, Time now);
  // The first slot after the cursor holding an entry, as a distance in
  // ticks (1..kSlots); 0 when none does.
  std::int64_t distance_to_next_entry() const;

  std::array<Entry*, kSlots> slots_{};
  std::array<std::uint64_t, kWords> occupied_{};
  // Every tick up to here has been looked at; every scheduled entry's tick
  // lies after it.
  std::int64_t cursor_ = 0;
  std::size_t size_ = 0;
};

}  // namespace ombrel::http::detail
