#include "cron/refresh.hpp"

#include <utility>

#include "core/text.hpp"
#include "embedded/scripts.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::cron {

namespace asio = boost::asio;

namespace {

std::chrono::steady_clock::duration scaled(std::chrono::steady_clock::duration d, double scale) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d * scale);
}

}  // namespace

asio::awaitable<CronChildResult> run_cron_child(core::process::Command command, double duration_scale) {
  command.stdin_mode = core::process::StdinMode::kPipe;
  command.stdout_mode = core::process::OutputMode::kPipe;
  command.stderr_mode = core::process::OutputMode::kPipe;
  command.own_process_group = true;
  core::process::RunOptions options;
  options.input = std::string();
  options.deadline = scaled(kCronChildDeadline, duration_scale);
  // A descendant that keeps the pipes open does not hold the route.
  options.output_grace = scaled(std::chrono::seconds(2), duration_scale);
  options.kill_wait_limit = std::chrono::seconds(5);
  options.max_stdout = kCronChildOutputLimit;
  options.max_stderr = kCronChildOutputLimit;
  auto ran = co_await core::process::run(std::move(command), std::move(options));
  if (ran) co_return std::move(*ran);
  if (ran.error().kind == core::process::RunError::Kind::kTimedOut) {
    co_return std::unexpected("timed out after " + std::to_string(kCronChildDeadline.count()) + " seconds");
  }
  co_return std::unexpected(std::move(ran.error().message));
}

core::process::Command cron_next_run_command(const std::string& home) {
  core::process::Command command(tovrin::cron_interpreter_in(home));
  command.arg("-c").arg(std::string(embedded::cron_next_run_script()));
  command.env("HOME", home);
  return command;
}

asio::awaitable<std::expected<void, http::ApiError>> refresh_cron_next_runs(std::string home, double duration_scale) {
  auto ran = co_await run_cron_child(cron_next_run_command(home), duration_scale);
  if (!ran) co_return std::unexpected(http::ApiError{500, "Failed to normalize cron file: " + ran.error()});
  if (!ran->status.exited() || ran->status.code() != 0) {
    co_return std::unexpected(http::ApiError{500, "Cron normalization failed: " + core::utf8_lossy(ran->stderr_bytes)});
  }
  co_return std::expected<void, http::ApiError>{};
}

}  // namespace ombrel::cron
