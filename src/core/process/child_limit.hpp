#pragma once

// The one bound on how many of the service's short-lived children run at
// once: the platform's commands, its scripts and the host tools that a
// request (or a sweep) runs to their end through run(). Without it, a burst
// of requests becomes as many children, each with its pipes, at the same
// moment. Runs beyond the bound wait in arrival order, and the wait counts
// against the run's own deadline, so a request that waits past it ends as
// its deadline ending would have ended it.
//
// Long-lived children (the agent service, terminals, quick workers, chat
// runs, the deploy helper) start through spawn() and are not counted.

#include "core/time/clock.hpp"
#include "core/async/semaphore.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace ombrel::core::process {

// Four for each worker thread, and never fewer than eight.
std::size_t child_limit_for(std::size_t workers);

class ChildLimit {
 public:
  explicit ChildLimit(std::size_t slots);

  ChildLimit(const ChildLimit&) = delete;
  ChildLimit& operator=(const ChildLimit&) = delete;

  // One slot, held until the permit is dropped; none when `deadline` (on
  // `clock`) passes first. Without a deadline it waits as long as it takes.
  boost::asio::awaitable<std::optional<SemaphorePermit>> take(Clock& clock, std::optional<Clock::MonoTime> deadline);

 private:
  Semaphore semaphore_;
};

// Installs the bound every later run() waits on (none: no bound). Start-up
// installs the service context's before the first request is served.
void set_child_limit(std::shared_ptr<ChildLimit> limit);

// The bound installed now, if any.
std::shared_ptr<ChildLimit> installed_child_limit();

}  // namespace ombrel::core::process
