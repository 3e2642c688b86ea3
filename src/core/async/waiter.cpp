#include "core/async/waiter.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace ombrel::core::detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
class WaiterRegistry;
}

// JobsFinishOnCancel alive on this thread.
thread_local int jobs_finish_on_cancel = 0;

class Waiter {
 public:
  enum class State { kWaiting, kDone, kGone };

  virtual ~Waiter() = default;

  // Parked by a blocking job's wait: a cancellation emitted while jobs are
  // let finish (see JobsFinishOnCancel) leaves it waiting.
  bool finishes_job = false;

  std::mutex mutex;
  State state = State::kWaiting;
  // Set while registered. The registry cannot finish shutting down while a
  // registered waiter's mutex is held elsewhere (see WaiterRegistry::shutdown),
  // so under the mutex a non-null registry is alive.
  WaiterRegistry* registry = nullptr;

  // Both run under `mutex` while kWaiting. resume posts the coroutine's
  // continuation to its executor; drop destroys the coroutine without resuming.
  virtual void resume_locked(error_code ec) = 0;
  virtual void drop_locked() = 0;
};

namespace {

// One per execution context: knows every waiter parked from it, so that the
// context's destruction can retire them before its scheduler goes away.
class WaiterRegistry final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit WaiterRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  bool add(const WaiterPtr& w) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return false;
    waiters_.emplace(w.get(), w);
    w->registry = this;
    return true;
  }

  // Called with the waiter's mutex held.
  void remove(Waiter* w) {
    std::lock_guard lock(mutex_);
    waiters_.erase(w);
  }

 private:
  // Services shut down newest first, so this runs before the scheduler's own
  // shutdown: the coroutines dropped here are queued for destruction and then
  // destroyed by the scheduler, on the destroying thread, without resuming.
  void shutdown() override {
    std::unordered_map<Waiter*, WaiterPtr> waiters;
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      waiters.swap(waiters_);
    }
    for (auto& [raw, w] : waiters) {
      std::lock_guard lock(w->mutex);
      if (w->state != Waiter::State::kWaiting) continue;
      w->state = Waiter::State::kGone;
      w->registry = nullptr;
      w->drop_locked();
    }
  }

  std::mutex mutex_;
  bool shut_down_ = false;
  std::unordered_map<Waiter*, WaiterPtr> waiters_;
};

asio::execution_context::id WaiterRegistry::id;

// Runs under the waiter's mutex: takes it out of the waiting state and
// resumes it.
void finish_locked(Waiter& w, error_code ec) {
  w.state = Waiter::State::kDone;
  w.resume_locked(ec);
  // Deregistered only after the post has returned: posting from another
  // thread still signals the context's scheduler after queueing, and the
  // continuation may already have run and its owner be destroying the
  // context. While the waiter is registered, that destruction (the registry's
  // shutdown) waits for this waiter's lock, which the caller holds.
  if (w.registry != nullptr) {
    w.registry->remove(&w);
    w.registry = nullptr;
  }
}

template <class Handler>
class WaiterImpl final : public Waiter {
 public:
  WaiterImpl(Handler&& handler, asio::any_io_executor work)
      : handler_(std::move(handler)), work_(std::move(work)) {}

  void resume_locked(error_code ec) override {
    // Posted, never run inline: the waker may hold locks of its own, and the
    // coroutine belongs to its own thread. The work count travels with the
    // continuation and is released on the context's own thread: once the post
    // is done the waker must not touch the context again, because the
    // continuation may already have run and the context been destroyed.
    auto executor = asio::prefer(work_, asio::execution::outstanding_work.untracked);
    asio::post(executor, [h = std::move(*handler_), work = std::move(work_), ec]() mutable {
      std::move(h)(ec);
      work = asio::any_io_executor();
    });
    handler_.reset();
  }

  void drop_locked() override {
    handler_.reset();
    work_ = asio::any_io_executor();
  }

 private:
  std::optional<Handler> handler_;
  // The handler's executor with outstanding work tracked.
  asio::any_io_executor work_;
};

// Installed in the coroutine's cancellation slot. Holds the waiter weakly: the
// slot may outlive it.
struct CancelWait {
  std::weak_ptr<Waiter> waiter;

  void operator()(asio::cancellation_type) const {
    auto w = waiter.lock();
    if (!w) return;
    // The job still runs and may reach into the waiting frame: the frame
    // stays until it has ended, and meets the cancellation at its next wait.
    if (w->finishes_job && jobs_finish_on_cancel > 0) return;
    abort(*w);
  }
};

// The initiation both suspends share: parks a waiter holding the coroutine's
// completion handler, wired to its cancellation slot.
struct ParkInitiation {
  ParkFn park;
  void* context;
  std::exception_ptr* park_error;
  bool finishes_job = false;

  template <class Handler>
  void operator()(Handler handler) const {
    auto executor = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto& registry = asio::use_service<WaiterRegistry>(asio::query(executor, asio::execution::context));
    auto w = std::make_shared<WaiterImpl<Handler>>(std::move(handler),
                                                   asio::prefer(executor, asio::execution::outstanding_work.tracked));
    w->finishes_job = finishes_job;
    if (!registry.add(w)) {
      // The context is being destroyed; so is this coroutine.
      w->state = Waiter::State::kGone;
      w->drop_locked();
      return;
    }
    if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{w});
    try {
      park(context, w);
    } catch (...) {
      *park_error = std::current_exception();
      std::lock_guard lock(w->mutex);
      if (w->state == Waiter::State::kWaiting) finish_locked(*w, error_code());
    }
  }
};

}  // namespace

asio::awaitable<void> suspend(ParkFn park, void* context) {
  std::exception_ptr park_error;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      ParkInitiation{park, context, &park_error}, asio::use_awaitable);
  if (park_error) std::rethrow_exception(park_error);
}

asio::awaitable<void> suspend_for_job(ParkFn park, void* context) {
  std::exception_ptr park_error;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      ParkInitiation{park, context, &park_error, true}, asio::use_awaitable);
  if (park_error) std::rethrow_exception(park_error);
}

}  // namespace ombrel::core::detail

namespace ombrel::core {

JobsFinishOnCancel::JobsFinishOnCancel() { ++detail::jobs_finish_on_cancel; }
JobsFinishOnCancel::~JobsFinishOnCancel() { --detail::jobs_finish_on_cancel; }

}  // namespace ombrel::core

namespace ombrel::core::detail {

asio::awaitable<bool> suspend_quietly(ParkFn park, void* context) {
  std::exception_ptr park_error;
  const auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token)&, void(error_code)>(
      ParkInitiation{park, context, &park_error}, token);
  if (park_error) std::rethrow_exception(park_error);
  co_return !ec;
}

bool wake(Waiter& w, FillFn fill, void* context) {
  std::lock_guard lock(w.mutex);
  if (w.state != Waiter::State::kWaiting) return false;
  if (fill != nullptr) fill(context);
  finish_locked(w, error_code());
  return true;
}

void abort(Waiter& w) {
  std::lock_guard lock(w.mutex);
  if (w.state != Waiter::State::kWaiting) return;
  finish_locked(w, asio::error::operation_aborted);
}

void drop(Waiter& w) {
  std::lock_guard lock(w.mutex);
  if (w.state != Waiter::State::kWaiting) return;
  w.state = Waiter::State::kGone;
  // Dropping posts the frame's destruction to its context: deregister after,
  // as finish_locked does.
  w.drop_locked();
  if (w.registry != nullptr) {
    w.registry->remove(&w);
    w.registry = nullptr;
  }
}

bool is_waiting(Waiter& w) {
  std::lock_guard lock(w.mutex);
  return w.state == Waiter::State::kWaiting;
}

}  // namespace ombrel::core::detail
