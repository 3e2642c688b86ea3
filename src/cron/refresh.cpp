#include "cron/refresh.hpp"

#include <utility>

#include "core/text/text.hpp"
#include "embedded/scripts.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/runners/script_run.hpp"

namespace ombrel::cron {

namespace asio = boost::asio;

namespace {

std::chrono::steady_clock::duration scaled(std::chrono::steady_clock::duration d, double scale) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d * scale);
}

CronChildResult cron_child_result(std::expected<core::process::RunOutput, core::process::RunError> ran) {
  if (ran) return std::move(*ran);
  if (ran.error().kind == core::process::RunError::Kind::kTimedOut) {
    return std::unexpected("timed out after " + std::to_string(kCronChildDeadline.count()) + " seconds");
  }
  return std::unexpected(std::move(ran.error().message));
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
  co_return cron_child_result(co_await core::process::run(std::move(command), std::move(options)));
}

asio::awaitable<core::Result<void>> refresh_cron_next_runs(std::string interpreter, std::string home,
                                                           double duration_scale) {
  tovrin::ScriptRun script;
  script.interpreter = std::move(interpreter);
  script.inline_source = std::string(embedded::cron_next_run_script());
  script.env("HOME", home);
  script.input = std::string();
  script.deadline = scaled(kCronChildDeadline, duration_scale);
  // A descendant that keeps the pipes open does not hold the route.
  script.output_grace = scaled(std::chrono::seconds(2), duration_scale);
  script.kill_wait_limit = std::chrono::seconds(5);
  script.max_output = kCronChildOutputLimit;
  auto ran = cron_child_result(co_await tovrin::run_script(std::move(script)));
  if (!ran)
    co_return std::unexpected(
        core::Error{"Failed to normalize cron file: " + ran.error(), core::ErrorCode::unspecified});
  if (!ran->status.exited() || ran->status.code() != 0) {
    co_return std::unexpected(
        core::Error{"Cron normalization failed: " + core::utf8_lossy(ran->stderr_bytes), core::ErrorCode::unspecified});
  }
  co_return core::Result<void>{};
}

}  // namespace ombrel::cron
