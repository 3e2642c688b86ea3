#pragma once

// Process-wide work that runs whatever requests arrive: started detached on
// the runtime (nothing keeps a handle, waits for or cancels it; it ends with
// the process). A failure is reported as a diagnostic line under the task's
// name and never stops the server.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

#include "core/time/clock.hpp"

namespace ombrel::core {

using BackgroundPass = std::function<boost::asio::awaitable<void>()>;

// Starts `task` once on `executor`. An exception escaping it is reported as
// "[<name>] background task failed: <what>".
void spawn_background(const boost::asio::any_io_executor& executor, std::string name, BackgroundPass task);

// Runs `pass` on a fixed schedule: the first pass at once, then one every
// `period` of `clock`'s monotonic time. The schedule is kept: a tick that
// falls due while a pass still runs fires as soon as that pass ends (once,
// however many ticks were missed), and later ticks stay on the original
// grid. A pass that throws is reported as
// "[<name>] periodic pass failed: <what>" and the schedule goes on.
// Never returns by itself; ends when its coroutine is destroyed or cancelled.
boost::asio::awaitable<void> run_periodic(std::string name, Clock& clock, Clock::Duration period, BackgroundPass pass);

// run_periodic, started detached on `executor`.
void spawn_periodic(const boost::asio::any_io_executor& executor, std::string name, Clock& clock,
                    Clock::Duration period, BackgroundPass pass);

}  // namespace ombrel::core
