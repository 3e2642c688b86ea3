#pragma once

// Parking and waking coroutines across io_contexts.
//
// Every shared primitive in core (channels, broadcast, semaphore, reader-writer
// lock, manual clock, blocking pool) suspends a coroutine the same way: the
// coroutine parks a Waiter in the primitive's queue, and whoever later satisfies
// it — from any thread — calls wake(), which posts the resumption to the
// waiter's own executor. The waiter keeps its io_context's work count up while
// parked, so io_context::run() does not return under a coroutine that is still
// expected to resume.
//
// Lifetimes, which is what this file is mostly about:
// - A coroutine's outcome (the value it receives, the permit it is granted) is
//   written into its frame by wake()'s `fill`, under the waiter's own lock and
//   only while it is still waiting. The frame cannot be destroyed meanwhile, so
//   no outcome is ever written into a dead frame and none is granted twice.
// - When a waiting coroutine's io_context is destroyed, the context's waiter
//   registry (an Asio service) marks every waiter parked from it as gone and
//   drops its coroutine: the frame is destroyed by the context's own shutdown,
//   without resuming. A later wake() of such a waiter returns false and the
//   primitive passes the value, permit or lock on to the next waiter.
// - Cancellation (the coroutine's cancellation slot, as used by
//   `awaitable_operators`) resumes the waiter with operation_aborted; the
//   primitive sees it as no longer waiting and skips it.
// - A primitive that is destroyed with coroutines still parked on it drops
//   them the same way: each frame is destroyed on its own executor, without
//   resuming, so no code of theirs runs against the dead primitive. (So a
//   resumption with operation_aborted always means cancellation, and the
//   primitive is still there to pass on what the cancelled waiter held up.)

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <type_traits>

namespace ombrel::core::detail {

class Waiter;
using WaiterPtr = std::shared_ptr<Waiter>;

using ParkFn = void (*)(void* context, const WaiterPtr& waiter);
using FillFn = void (*)(void* context);

// Suspends the calling coroutine. Once it is suspended, `park(context, waiter)`
// runs on the coroutine's thread; it must either store the waiter (under the
// primitive's lock, re-checking the condition that made the caller wait) or wake
// it right away. Throws boost::system::system_error(operation_aborted) when the
// wait is cancelled or the primitive is destroyed; rethrows what `park` throws.
boost::asio::awaitable<void> suspend(ParkFn park, void* context);

template <class Park>
boost::asio::awaitable<void> suspend_with(Park& park) {
  return suspend([](void* c, const WaiterPtr& w) { (*static_cast<Park*>(c))(w); }, &park);
}

// As suspend, for a wait on a job that may reach into the waiting frame: a
// cancellation emitted while a JobsFinishOnCancel lives on the emitting
// thread does not end it; the job's end does.
boost::asio::awaitable<void> suspend_for_job(ParkFn park, void* context);

template <class Park>
boost::asio::awaitable<void> suspend_for_job_with(Park& park) {
  return suspend_for_job([](void* c, const WaiterPtr& w) { (*static_cast<Park*>(c))(w); }, &park);
}

// As suspend, but a cancelled wait completes normally: true when woken, false
// when cancelled. (The caller's throw_if_cancelled setting still applies when
// the wait starts.)
boost::asio::awaitable<bool> suspend_quietly(ParkFn park, void* context);

template <class Park>
boost::asio::awaitable<bool> suspend_quietly_with(Park& park) {
  return suspend_quietly([](void* c, const WaiterPtr& w) { (*static_cast<Park*>(c))(w); }, &park);
}

// Resumes the waiter on its own executor, after running `fill` (which hands it
// its outcome). Returns false, without running `fill`, when the waiter is no
// longer waiting (cancelled, already woken, or its io_context is gone).
bool wake(Waiter& waiter, FillFn fill, void* context);

inline bool wake(const WaiterPtr& waiter) { return wake(*waiter, nullptr, nullptr); }

template <class Fill>
bool wake_with(const WaiterPtr& waiter, Fill&& fill) {
  using F = std::remove_reference_t<Fill>;
  return wake(*waiter, [](void* c) { (*static_cast<F*>(c))(); }, &fill);
}

// Resumes the waiter with operation_aborted, if it is still waiting.
void abort(Waiter& waiter);

// Destroys the waiting coroutine without resuming it, if it is still waiting.
// For primitives that are being destroyed.
void drop(Waiter& waiter);

bool is_waiting(Waiter& waiter);

// Drops queue entries whose waiter has stopped waiting (cancelled), so that a
// primitive that is waited on with time-outs but rarely satisfied does not
// collect dead entries. Amortised: sweeps only when the queue doubled since the
// last sweep. `waiter_of(entry)` gives the entry's Waiter&.
template <class Queue, class WaiterOf>
void prune_dead(Queue& queue, std::size_t& next_sweep, WaiterOf waiter_of) {
  if (queue.size() < next_sweep) return;
  // Unqualified: found by argument-dependent lookup for the standard containers.
  erase_if(queue, [&](auto& entry) { return !is_waiting(waiter_of(entry)); });
  next_sweep = queue.size() * 2 < 16 ? 16 : queue.size() * 2;
}

}  // namespace ombrel::core::detail

namespace ombrel::core {

// Cancelling work that was not written to be cancelled (a request whose
// client went away, requests still running at shut-down): a cancellation
// emitted on this thread while one lives lets every blocking() job it reaches
// run to its end before the waiting coroutine resumes, since such a job may
// use references into that coroutine's frame. The coroutine then meets the
// cancellation at its next wait. Every other wait ends at once, as always.
// Emit on the coroutine's own thread: co_spawn passes a cancellation on at
// once there, and posts it from anywhere else (past this guard's life).
class JobsFinishOnCancel {
 public:
  JobsFinishOnCancel();
  ~JobsFinishOnCancel();
  JobsFinishOnCancel(const JobsFinishOnCancel&) = delete;
  JobsFinishOnCancel& operator=(const JobsFinishOnCancel&) = delete;
};

}  // namespace ombrel::core
