#include "cron/runs/run_now.hpp"

#include <chrono>
#include <utility>

#include "core/text/text.hpp"
#include "cron/jobs/changes.hpp"
#include "cron/jobs/job_file.hpp"
#include "cron/notepad.hpp"
#include "cron/refresh.hpp"
#include "skills/skill_bridge.hpp"
#include "store/app_store.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/runners/script_run.hpp"

namespace ombrel::cron {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kBoundedRunDeadline{15};
constexpr std::size_t kBoundedRunOutputLimit = 65536;
// The bounded run's failures: 502 when the child did not start, printed more
// than the bound or could not be read; 504 past the deadline.
constexpr std::string_view kBoundedRunUnavailable = "Cron enqueue unavailable";
constexpr std::string_view kBoundedRunTimedOut = "Cron enqueue timed out";

// The stored job, refused when unknown or not writable; `not_found` is the
// 404 text.
asio::awaitable<core::Result<records::CronJob>> runnable_job(CronService& service, const std::string& job_id,
                                                             std::string not_found) {
  auto job = co_await find_cron_job(service.store(), job_id);
  if (!job) {
    if (job.error().code == core::ErrorCode::not_found)
      co_return std::unexpected(core::Error{std::move(not_found), core::ErrorCode::not_found});
    co_return std::unexpected(std::move(job.error()));
  }
  if (auto writable = check_cron_job_writable(*job, job_id); !writable) {
    co_return std::unexpected(std::move(writable.error()));
  }
  if (!is_cron_run_job_id(job_id))
    co_return std::unexpected(core::Error{std::string(kInvalidCronJobIdMessage), core::ErrorCode::invalid_input});
  co_return std::move(*job);
}

// One command of the direct route; none when it exited with code 0.
asio::awaitable<std::optional<core::Error>> run_step(CronService& service, std::string_view action,
                                                     const std::string* job_id, std::string_view start_failure,
                                                     std::string_view exit_failure) {
  auto command = cron_cli_command(service.interpreter(), service.home(), action, job_id);
  auto ran = co_await run_cron_child(std::move(command), service.duration_scale());
  if (!ran) co_return core::Error{std::string(start_failure) + ran.error(), core::ErrorCode::unspecified};
  if (ran->status.exited() && ran->status.code() == 0) co_return std::nullopt;
  co_return core::Error{
      std::string(exit_failure) + core::utf8_lossy(ran->stdout_bytes) + core::utf8_lossy(ran->stderr_bytes),
      core::ErrorCode::upstream};
}

}  // namespace

bool is_cron_run_job_id(std::string_view id) {
  if (id.starts_with("-")) return false;
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

core::process::Command cron_cli_command(std::string python, const std::string& home, std::string_view action,
                                        const std::string* job_id) {
  core::process::Command command(std::move(python));
  command.arg("-m").arg("tovrin_cli.main").arg("cron").arg(std::string(action));
  if (job_id) command.arg(*job_id);
  command.env("HOME", home);
  command.env("TOVRIN_HOME", cron_agent_home(home));
  command.stdin_mode = core::process::StdinMode::kNull;
  return command;
}

asio::awaitable<core::Result<void>> run_cron_job_now(CronService& service, std::string job_id, bool relayed) {
  if (relayed) co_return co_await run_cron_job_now_bounded(service, std::move(job_id));
  auto job = co_await runnable_job(service, job_id, "Cron job not found: " + job_id);
  if (!job) co_return std::unexpected(std::move(job.error()));
  if (auto failed = co_await run_step(service, "run", &job_id, "Failed to trigger cron job: ", "Cron trigger failed: ")) {
    co_return std::unexpected(std::move(*failed));
  }
  if (auto failed =
          co_await run_step(service, "tick", nullptr, "Failed to tick cron scheduler: ", "Cron tick failed: ")) {
    co_return std::unexpected(std::move(*failed));
  }
  co_return core::Result<void>{};
}

asio::awaitable<core::Result<void>> run_cron_job_now_bounded(CronService& service, std::string job_id) {
  auto job = co_await runnable_job(service, job_id, "Cron job not found");
  if (!job) co_return std::unexpected(std::move(job.error()));
  auto python = skills::resolve_skill_bridge_python(service.home());
  if (!python) co_return std::unexpected(std::move(python.error()));
  auto command = cron_cli_command(std::move(*python), service.home(), "run", &job_id);
  auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(kBoundedRunDeadline) * service.duration_scale());
  core::process::RunOptions options;
  options.deadline = timeout;
  options.deadline_clock = &service.clock();
  options.max_stdout = kBoundedRunOutputLimit;
  options.max_stderr = kBoundedRunOutputLimit;
  options.end_past_capture_limit = true;
  command.own_process_group = true;
  auto ran = co_await core::process::run(std::move(command), std::move(options));
  if (!ran) {
    const bool timed_out = ran.error().kind == core::process::RunError::Kind::kTimedOut;
    co_return core::fail(std::string(timed_out ? kBoundedRunTimedOut : kBoundedRunUnavailable),
                         timed_out ? core::ErrorCode::timeout : core::ErrorCode::upstream);
  }
  if (ran->stdout_truncated || ran->stderr_truncated) {
    co_return core::fail(std::string(kBoundedRunUnavailable), core::ErrorCode::upstream);
  }
  tovrin::count_redactions(*ran);
  if (ran->status.raw != 0) co_return core::fail("Cron enqueue failed", core::ErrorCode::upstream);
  co_return core::Result<void>{};
}

}  // namespace ombrel::cron
