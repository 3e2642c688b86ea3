#include "core/runtime/background.hpp"

#include "core/diag.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <exception>
#include <utility>

namespace ombrel::core {

namespace asio = boost::asio;

namespace {

std::string what_of(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Runs one pass of `task`; an exception escaping it becomes the line
// "[<name>] <what> failed: <message>".
asio::awaitable<void> run_reported(std::string_view name, std::string_view what, const BackgroundPass& task) {
  std::exception_ptr failure;
  try {
    co_await task();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) diag(name, std::string(what) + " failed: " + what_of(std::move(failure)));
}

asio::awaitable<void> run_once(std::string name, BackgroundPass task) {
  co_await run_reported(name, "background task", task);
}

}  // namespace

void spawn_background(const asio::any_io_executor& executor, std::string name, BackgroundPass task) {
  asio::co_spawn(executor, run_once(std::move(name), std::move(task)), asio::detached);
}

asio::awaitable<void> run_periodic(std::string name, Clock& clock, Clock::Duration period, BackgroundPass pass) {
  Clock::MonoTime due = clock.mono_now();
  for (;;) {
    co_await clock.sleep_until(due);
    co_await run_reported(name, "periodic pass", pass);

    due += period;
    const Clock::MonoTime now = clock.mono_now();
    if (period > Clock::Duration::zero() && now >= due + period) {
      // Several ticks went by during the pass: fire once now, at the latest
      // grid point already due, and stay on the grid after it.
      due += ((now - due) / period) * period;
    }
  }
}

void spawn_periodic(const asio::any_io_executor& executor, std::string name, Clock& clock, Clock::Duration period,
                    BackgroundPass pass) {
  asio::co_spawn(executor, run_periodic(std::move(name), clock, period, std::move(pass)), asio::detached);
}

}  // namespace ombrel::core
