#include "core/process/run.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <csignal>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include <sys/ioctl.h>

#include "core/runtime/blocking.hpp"
#include "core/time/clock.hpp"
#include "core/process/child_limit.hpp"

namespace ombrel::core::process {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

using Clock = std::chrono::steady_clock;

asio::awaitable<void> sleep_until(Clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(asio::use_awaitable);
}

using SharedSlot = std::shared_ptr<SemaphorePermit>;

// A slot of the installed child limit (an empty one when none is installed),
// or none when the run's deadline passed while it waited. The deadline
// counts from here; what is left of it after the wait is the run's.
asio::awaitable<std::optional<SharedSlot>> take_child_slot(RunOptions& options) {
  std::shared_ptr<ChildLimit> limit = installed_child_limit();
  if (!limit) co_return std::make_shared<SemaphorePermit>();
  core::Clock& clock = options.deadline_clock != nullptr ? *options.deadline_clock : core::real_clock();
  const auto asked = clock.mono_now();
  std::optional<core::Clock::MonoTime> until;
  if (options.deadline) until = asked + *options.deadline;
  auto permit = co_await limit->take(clock, until);
  if (!permit) co_return std::nullopt;
  if (options.deadline) {
    const auto waited = clock.mono_now() - asked;
    options.deadline = waited < *options.deadline ? *options.deadline - waited : Clock::duration::zero();
  }
  // The permit's semaphore lives in `limit`: both go together.
  struct Held {
    std::shared_ptr<ChildLimit> limit;
    SemaphorePermit permit;
  };
  auto held = std::make_shared<Held>(Held{std::move(limit), std::move(*permit)});
  co_return SharedSlot(held, &held->permit);
}

}  // namespace

asio::awaitable<std::expected<bool, std::string>> read_bounded(UniqueFd fd, std::string& out, std::size_t limit,
                                                                bool end_past_limit) {
  if (!fd) co_return false;
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, fd.release());
  std::array<char, 64 * 1024> buffer;
  bool dropped = false;
  while (true) {
    boost::system::error_code ec;
    std::size_t n = co_await stream.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      std::size_t room = out.size() < limit ? limit - out.size() : 0;
      std::size_t keep = std::min(room, n);
      out.append(buffer.data(), keep);
      if (keep < n && end_past_limit) co_return std::unexpected(std::string(kCaptureLimitPassed));
      if (keep < n) dropped = true;
    }
    if (ec == asio::error::eof) co_return dropped;
    if (ec == asio::error::operation_aborted) {
      // Stopped by the caller: what already sits in the pipe is kept, so a
      // reader stopped once the writer has ended loses none of its last bytes.
      // Only what is there now: a writer still running must not keep the
      // stopped reader busy.
      int available = 0;
      if (::ioctl(stream.native_handle(), FIONREAD, &available) != 0) available = 0;
      boost::system::error_code drain_ec;
      stream.non_blocking(true, drain_ec);
      std::size_t left = available > 0 ? static_cast<std::size_t>(available) : 0;
      while (!drain_ec && left > 0) {
        std::size_t got = stream.read_some(asio::buffer(buffer.data(), std::min(left, buffer.size())), drain_ec);
        if (got == 0) break;
        left -= std::min(left, got);
        std::size_t room = out.size() < limit ? limit - out.size() : 0;
        out.append(buffer.data(), std::min(room, got));
      }
      throw boost::system::system_error(ec);
    }
    if (ec) co_return std::unexpected(os_error_text(ec.value()));
  }
}

asio::awaitable<std::expected<RunOutput, RunError>> run(Command command, RunOptions options) {
  using Kind = RunError::Kind;
  if (options.input) command.stdin_mode = StdinMode::kPipe;
  auto slot = co_await take_child_slot(options);
  if (!slot) co_return std::unexpected(RunError{Kind::kTimedOut, {}});
  // The spawn waits until the child has started its program; on a busy
  // machine that can take milliseconds, which the I/O thread must not spend.
  // The command goes with the job: a wait cancelled meanwhile leaves the
  // job running past this frame (the child it starts is then dropped, and
  // with it its group). The job holds the slot too, so that such a child
  // still counts until it has been dropped.
  auto spawned = co_await blocking([command = std::move(command), slot = *slot] { return spawn(command); });
  if (!spawned) co_return std::unexpected(RunError{Kind::kSpawn, spawned.error().message});
  Child child = std::move(*spawned);
  auto executor = co_await asio::this_coro::executor;

  RunOutput output;
  std::expected<bool, std::string> out_result = false;
  std::expected<bool, std::string> err_result = false;
  // The stream (1 or 2) that passed its bound when the run ends there; its
  // reader then throws, which cancels what runs beside it.
  int passed_limit = 0;
  auto read_stream = [&](UniqueFd& pipe, std::string& into, std::size_t limit, int stream,
                         std::expected<bool, std::string>& result) -> asio::awaitable<void> {
    result = co_await read_bounded(std::move(pipe), into, limit, options.end_past_capture_limit);
    if (!result && options.end_past_capture_limit && result.error() == kCaptureLimitPassed) {
      if (passed_limit == 0) passed_limit = stream;
      throw std::length_error(std::string(kCaptureLimitPassed));
    }
  };
  auto read_out = [&]() -> asio::awaitable<void> {
    return read_stream(child.stdout_pipe, output.stdout_bytes, options.max_stdout, 1, out_result);
  };
  auto read_err = [&]() -> asio::awaitable<void> {
    return read_stream(child.stderr_pipe, output.stderr_bytes, options.max_stderr, 2, err_result);
  };
  // Both readers; a stream past its bound ends them without an error, the
  // bound being told by passed_limit.
  auto read_both = [&]() -> asio::awaitable<void> {
    try {
      co_await (read_out() && read_err());
    } catch (...) {
      if (passed_limit == 0) throw;
    }
  };
  auto wait_child = [&]() -> asio::awaitable<ExitStatus> { co_return co_await child.wait(); };

  // The output side does not finish before the input side: a child that ends
  // without reading its input makes the write fail, and that failure, not
  // the empty output, is what the run reports.
  bool input_done = false;
  asio::steady_timer input_gate(executor, Clock::time_point::max());
  auto after_input = [&]() -> asio::awaitable<void> {
    while (!input_done) {
      boost::system::error_code ec;
      co_await input_gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      auto state = co_await asio::this_coro::cancellation_state;
      if (!input_done && state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
    }
  };

  // Writes the input, then stands for the deadline: finishing first means
  // the run failed.
  auto feed_then_expire = [&]() -> asio::awaitable<RunError> {
    UniqueFd stdin_fd = std::move(child.stdin_pipe);
    if (options.input && stdin_fd) {
      asio::posix::stream_descriptor stream(executor, stdin_fd.release());
      boost::system::error_code ec;
      auto write_all = [&]() -> asio::awaitable<void> {
        co_await asio::async_write(stream, asio::buffer(*options.input), asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      };
      if (options.write_timeout) {
        auto written = co_await (write_all() || sleep_until(Clock::now() + *options.write_timeout));
        if (written.index() == 1) co_return RunError{Kind::kTimedOut, {}};
      } else {
        co_await write_all();
      }
      if (ec) co_return RunError{Kind::kWrite, os_error_text(ec.value())};
    }
    input_done = true;
    input_gate.cancel();
    if (options.deadline && options.deadline_clock) {
      co_await options.deadline_clock->sleep_for(*options.deadline);
    } else if (options.deadline) {
      co_await sleep_until(Clock::now() + *options.deadline);
    } else {
      co_await sleep_until(Clock::time_point::max());
    }
    co_return RunError{Kind::kTimedOut, {}};
  };

  auto finish = [&](ExitStatus status) -> std::expected<RunOutput, RunError> {
    output.status = status;
    if (!out_result) return std::unexpected(RunError{Kind::kIo, out_result.error(), 1});
    if (!err_result) return std::unexpected(RunError{Kind::kIo, err_result.error(), 2});
    output.stdout_truncated = *out_result;
    output.stderr_truncated = *err_result;
    return std::move(output);
  };
  // The child's end once the run has failed: after the deadline SIGTERM
  // first when the caller gave a grace, else SIGKILL at once.
  auto stop_child = [&](RunError failure) -> asio::awaitable<std::expected<RunOutput, RunError>> {
    if (failure.kind == Kind::kTimedOut && options.terminate_grace > Clock::duration::zero()) {
      child.signal(SIGTERM);
      co_await (child.wait() || sleep_until(Clock::now() + options.terminate_grace));
    }
    child.signal(SIGKILL);
    if (options.kill_wait_limit) {
      // Left unreaped, the child is reaped in the background when it goes.
      co_await (child.wait() || sleep_until(Clock::now() + *options.kill_wait_limit));
    } else {
      co_await child.wait();
    }
    co_return std::unexpected(std::move(failure));
  };
  auto limit_failure = [&] { return RunError{Kind::kIo, std::string(kCaptureLimitPassed), passed_limit}; };
  if (!options.input && !options.deadline) {
    // Nothing to write and nothing to race: no timer at all.
    child.stdin_pipe.reset();
    std::optional<ExitStatus> status;
    try {
      status = co_await (read_out() && read_err() && wait_child());
    } catch (...) {
      if (passed_limit == 0) throw;
    }
    if (!status) co_return co_await stop_child(limit_failure());
    co_return finish(*status);
  }
  // Set once the child has ended, so that a deadline passing while the
  // readers use their grace does not turn a finished run into a timeout.
  std::optional<ExitStatus> ended;
  auto wait_then_grace = [&]() -> asio::awaitable<void> {
    ended = co_await child.wait();
    co_await sleep_until(Clock::now() + *options.output_grace);
  };
  // Ends normally when a stream passes its bound, so that the race with the
  // deadline ends at once.
  auto collect = [&]() -> asio::awaitable<ExitStatus> {
    ExitStatus status;
    if (!options.output_grace) {
      bool ended_at_limit = false;
      try {
        status = co_await (read_out() && read_err() && wait_child());
      } catch (...) {
        if (passed_limit == 0) throw;
        ended_at_limit = true;
      }
      if (ended_at_limit) co_return status;
    } else {
      // Readers that lose the race keep what they read; their pipes close with them.
      co_await (read_both() || wait_then_grace());
      if (passed_limit != 0) co_return status;
      status = co_await child.wait();
    }
    co_await after_input();
    co_return status;
  };
  auto outcome = co_await (feed_then_expire() || collect());
  if (outcome.index() == 1 && passed_limit != 0) co_return co_await stop_child(limit_failure());
  if (outcome.index() == 1) co_return finish(std::get<1>(outcome));

  RunError failure = std::get<0>(std::move(outcome));
  if (ended && failure.kind == Kind::kTimedOut) co_return finish(*ended);
  co_return co_await stop_child(std::move(failure));
}

}  // namespace ombrel::core::process
