#include "fleet/deploy/deploy_helpers.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <utility>
#include <vector>

namespace ombrel::fleet {

namespace asio = boost::asio;

struct DeployHelperWaiter::Entry {
  asio::any_io_executor executor;
  asio::cancellation_signal cancel;
};

namespace {

// The child lives in this frame: when the wait ends, by the child's exit or
// a cancellation, it goes with the frame (reaped, or its group killed and
// then reaped).
asio::awaitable<void> reap(core::process::Child child) {
  try {
    (void)co_await child.wait();
  } catch (...) {
    // Cancelled (the stop) or the context going away: the child's
    // destructor ends its group.
  }
}

}  // namespace

void DeployHelperWaiter::adopt(const asio::any_io_executor& executor, core::process::Child child) {
  auto entry = std::make_shared<Entry>();
  entry->executor = executor;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;  // `child` goes here, and its group with it
    id = next_id_++;
    entries_.emplace(id, entry);
  }
  auto self = shared_from_this();
  asio::co_spawn(
      executor,
      [](std::shared_ptr<DeployHelperWaiter> waiter, std::uint64_t id,
         core::process::Child child) -> asio::awaitable<void> {
        co_await reap(std::move(child));
        waiter->forget(id);
      }(self, id, std::move(child)),
      asio::bind_cancellation_slot(entry->cancel.slot(), asio::detached));
}

void DeployHelperWaiter::stop() {
  std::vector<std::shared_ptr<Entry>> running;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (auto& [id, entry] : entries_) running.push_back(entry);
  }
  // Each wait is cancelled on its own executor's thread, where it runs.
  for (auto& entry : running) {
    asio::post(entry->executor, [entry] { entry->cancel.emit(asio::cancellation_type::terminal); });
  }
}

std::size_t DeployHelperWaiter::running() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void DeployHelperWaiter::forget(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

}  // namespace ombrel::fleet
