#include "plugins/doctor/doctor_run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "core/runtime/blocking.hpp"
#include "core/process/run.hpp"
#include "plugins/doctor/doctor_contract.hpp"
#include "plugins/doctor/doctor_report.hpp"
#include "plugins/service.hpp"

namespace ombrel::plugins {

namespace asio = boost::asio;
namespace process = core::process;
using records::PluginHealthReport;

namespace {

// Stores the run's result when it ends, however it ends: a crash report
// when none was set.
class RunEnd {
 public:
  explicit RunEnd(PluginsService& service) : service_(service) {}
  RunEnd(const RunEnd&) = delete;
  RunEnd& operator=(const RunEnd&) = delete;
  ~RunEnd() {
    try {
      service_.finish_health_run(result_ ? std::move(*result_)
                                         : build_failure_report(DoctorFailureCode::crash, service_.clock().wall_now()));
    } catch (...) {
      service_.end_health_run();
    }
  }
  void set(PluginHealthReport report) { result_ = std::move(report); }

 private:
  PluginsService& service_;
  std::optional<PluginHealthReport> result_;
};

process::Command sandbox_command(std::string program, const std::string& sandbox_path) {
  process::Command command(std::move(program));
  command.clear_env = true;
  command.env("PATH", sandbox_path);
  command.stdin_mode = process::StdinMode::kNull;
  command.stdout_mode = process::OutputMode::kNull;
  command.stderr_mode = process::OutputMode::kNull;
  command.own_process_group = true;
  return command;
}

DoctorFailureCode refusal_code(DoctorRefusal refusal) {
  switch (refusal) {
    case DoctorRefusal::too_large:
      return DoctorFailureCode::output_flood;
    case DoctorRefusal::unsupported_version:
      return DoctorFailureCode::unsupported_contract;
    case DoctorRefusal::invalid:
      break;
  }
  return DoctorFailureCode::diagnostic_error;
}

// The sandbox from start to exit: the parsed contract, or the failure.
asio::awaitable<std::expected<PluginHealthReport, DoctorFailureCode>> run_sandbox(const PluginsService& service,
                                                                                   const DoctorInput& input) {
  const DoctorSettings& settings = service.doctor_settings();
  auto program = find_on_path(input.command.front(), settings.sandbox_path);
  if (!program) co_return std::unexpected(DoctorFailureCode::spawn_denied);
  process::Command command = sandbox_command(std::move(*program), settings.sandbox_path);
  command.args.assign(input.command.begin() + 1, input.command.end());
  command.stdout_mode = process::OutputMode::kPipe;
  process::RunOptions options;
  options.deadline = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(kDoctorDeadline) * service.duration_scale());
  options.deadline_clock = &service.clock();
  options.max_stdout = kDoctorOutputLimit;
  options.max_stderr = 0;
  options.end_past_capture_limit = true;
  auto run = co_await process::run(std::move(command), std::move(options));
  if (!run) {
    switch (run.error().kind) {
      case process::RunError::Kind::kSpawn:
        co_return std::unexpected(DoctorFailureCode::spawn_denied);
      case process::RunError::Kind::kTimedOut:
        co_return std::unexpected(DoctorFailureCode::timeout);
      case process::RunError::Kind::kIo:
        if (run.error().message == process::kCaptureLimitPassed) {
          co_return std::unexpected(DoctorFailureCode::output_flood);
        }
        co_return std::unexpected(DoctorFailureCode::crash);
      case process::RunError::Kind::kWrite:
        co_return std::unexpected(DoctorFailureCode::crash);
    }
  }
  if (run->status.exited() && run->status.code() == 2) co_return std::unexpected(DoctorFailureCode::unsupported_contract);
  if (!run->status.success()) co_return std::unexpected(DoctorFailureCode::crash);
  auto report = parse_doctor_report(run->stdout_bytes, service.clock().wall_now());
  if (!report) co_return std::unexpected(refusal_code(report.error()));
  co_return std::move(*report);
}

// A cached report to use again: same key, still fresh.
std::optional<PluginHealthReport> reusable_report(const PluginsService& service, const DoctorInput& input) {
  auto cached = service.cached_health_report();
  if (!cached || cached->cache_key != input.cache_key) return std::nullopt;
  if (!(report_time_text(service.clock().wall_now()) < cached->stale_at)) return std::nullopt;
  return cached;
}

// Removes the copy on the blocking pool: up to 10,000 entries.
asio::awaitable<void> discard_input(const PluginsService& service, DoctorInput input) {
  co_await core::blocking(service.blocking_pool(), [input = std::move(input)]() mutable { input.discard(); });
}

// The report of a run whose input was prepared.
asio::awaitable<PluginHealthReport> doctor_with_input(const PluginsService& service, DoctorInput input, bool force) {
  std::optional<PluginHealthReport> reused;
  if (!force) reused = reusable_report(service, input);
  if (reused) {
    co_await discard_input(service, std::move(input));
    co_return std::move(*reused);
  }
  auto outcome = co_await run_sandbox(service, input);
  if (outcome && outcome->profile_config_generation == input.profile_config_generation) {
    outcome->runtime_sha = input.runtime_sha;
    outcome->plugin_digest = input.plugin_digest;
    outcome->cache_key = input.cache_key;
  } else if (outcome) {
    outcome = std::unexpected(DoctorFailureCode::diagnostic_error);
  }
  co_await discard_input(service, std::move(input));
  if (!outcome) co_return build_failure_report(outcome.error(), service.clock().wall_now());
  co_return std::move(*outcome);
}

}  // namespace

std::optional<std::string> find_on_path(std::string_view name, std::string_view path) {
  std::string_view rest = path;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view element = rest.substr(0, colon);
    const std::string candidate = (element.empty() ? std::string(".") : std::string(element)) + "/" + std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return std::filesystem::absolute(candidate).string();
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

asio::awaitable<bool> probe_sandbox_command(std::string tool, std::string sandbox_path) {
  auto shell = find_on_path("sh", sandbox_path);
  if (!shell) co_return false;
  process::Command command = sandbox_command(std::move(*shell), sandbox_path);
  command.args = {"-c", "command -v \"$1\" >/dev/null", "doctor-probe", std::move(tool)};
  process::RunOptions options;
  options.max_stdout = 0;
  options.max_stderr = 0;
  auto run = co_await process::run(std::move(command), std::move(options));
  co_return run && run->status.success();
}

asio::awaitable<void> run_plugin_doctor(std::shared_ptr<PluginsService> service, bool force) {
  RunEnd end(*service);
  const DoctorSettings& settings = service->doctor_settings();
  if (!co_await probe_sandbox_command("bwrap", settings.sandbox_path) ||
      !co_await probe_sandbox_command("prlimit", settings.sandbox_path)) {
    end.set(build_failure_report(DoctorFailureCode::isolation_unavailable, service->clock().wall_now()));
    co_return;
  }
  // The job holds its own copy of the settings: it runs to its end even when
  // this run is dropped meanwhile (its input is then discarded on the pool).
  std::expected<DoctorInput, DoctorFailureCode> input = std::unexpected(DoctorFailureCode::crash);
  try {
    input = co_await core::blocking(service->blocking_pool(), [settings] {
      return settings.prepare ? settings.prepare()
                              : digest_plugin_tree(settings.env, settings.limits, settings.proc_root);
    });
  } catch (const std::exception&) {
    // The preparation died (the random source failed, say): a crash.
  }
  if (!input) {
    end.set(build_failure_report(input.error(), service->clock().wall_now()));
    co_return;
  }
  end.set(co_await doctor_with_input(*service, std::move(*input), force));
}

}  // namespace ombrel::plugins
