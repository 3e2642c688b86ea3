#include "admin/cli/cli_runners.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/text/text.hpp"
#include "json/record.hpp"
#include "redaction/command_output.hpp"
#include "redaction/registry.hpp"
#include "tovrin/discovery.hpp"

namespace ombrel::json {

template <>
struct Record<admin::CliDiagnostic> {
  using T = admin::CliDiagnostic;
  static constexpr std::string_view name = "CliDiagnostic";
  static constexpr FieldInfo fields[] = {
      field<&T::name>("name"),
      field<&T::status>("status"),
      field<&T::summary>("summary"),
      field<&T::details>("details"),
  };
};

}  // namespace ombrel::json

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::admin::CliDiagnostic);

namespace ombrel::admin {

namespace asio = boost::asio;
namespace process = core::process;
using RunKind = process::RunError::Kind;

namespace {

std::string fixed_failure_text(const process::RunError& error, std::uint64_t limit_seconds) {
  if (error.kind == RunKind::kTimedOut) return records::command_timeout_text(limit_seconds);
  return std::string(records::kCommandStartFailurePrefix) + error.message;
}

CliDiagnostic fallback_diagnostic(std::string label, std::string summary) {
  CliDiagnostic out;
  out.details = "\nFallback: " + label;
  out.name = std::move(label);
  out.status = "warning";
  out.summary = std::move(summary);
  return out;
}

}  // namespace

asio::awaitable<records::CommandResult> run_fixed_command(std::vector<std::string> args, std::uint64_t limit_seconds,
                                                          CliTiming timing) {
  std::string command = tovrin_command_text(args);
  auto run = co_await run_tovrin(std::move(args), std::chrono::seconds(limit_seconds), timing);
  if (!run) co_return records::failed_command_result(command, fixed_failure_text(run.error(), limit_seconds));
  records::CommandResult result;
  result.ok = run->status.success();
  result.command = std::move(command);
  result.stdout_text = redaction::redact_text_lines(core::utf8_lossy(run->stdout_bytes));
  result.stderr_text = redaction::redact_text_lines(core::utf8_lossy(run->stderr_bytes));
  if (run->status.exited()) result.exit_code = run->status.code();
  co_return result;
}

asio::awaitable<CliDiagnostic> run_status_probe(std::string label, std::vector<std::string> args,
                                                std::string profile, CliTiming timing) {
  if (profile != "default") {
    args.emplace_back("--profile");
    args.push_back(std::move(profile));
  }
  auto run = co_await run_tovrin(std::move(args), kStatusProbeLimit, timing, false);
  if (!run) {
    if (run.error().kind == RunKind::kTimedOut) {
      co_return fallback_diagnostic(std::move(label),
                                    fmt::format("Tovrin CLI check timed out after {}s.", kStatusProbeLimit.count()));
    }
    co_return fallback_diagnostic(std::move(label), "Unable to execute Tovrin CLI: " + run.error().message);
  }
  CliDiagnostic out;
  out.name = std::move(label);
  out.details = std::string(kCliRawOutputNote);
  if (run->status.success()) {
    out.status = "ok";
    out.summary = "CLI check completed; raw output hidden.";
  } else {
    out.status = "warning";
    out.summary = fmt::format("CLI check exited with {}; raw output hidden.", run->status.to_string());
  }
  co_return out;
}

asio::awaitable<records::CliProbeResult> run_cli_parity_probe(std::vector<std::string> args, CliTiming timing) {
  records::CliProbeResult result;
  result.command = tovrin_command_text(args);
  auto run = co_await run_tovrin(std::move(args), kParityProbeLimit, timing);
  if (!run) {
    result.stderr_text = run.error().kind == RunKind::kTimedOut
                             ? std::string(records::kCliProbeTimeoutText)
                             : std::string(records::kCliProbeStartFailurePrefix) + run.error().message;
    co_return result;
  }
  result.ok = run->status.success();
  result.stdout_text = tovrin::redact_and_truncate_output(core::utf8_lossy(run->stdout_bytes));
  result.stderr_text = tovrin::redact_and_truncate_output(core::utf8_lossy(run->stderr_bytes));
  co_return result;
}

}  // namespace ombrel::admin
