#include "tovrin/runners/cli_run.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/text/text.hpp"
#include "redaction/registry.hpp"

namespace ombrel::tovrin {

namespace asio = boost::asio;
namespace process = core::process;
using RunKind = process::RunError::Kind;

namespace {

std::string redact_message(std::string_view text) {
  return redaction::redact_text(text, redaction::PathPolicy::Basename, true).text;
}

}  // namespace

std::chrono::steady_clock::duration CliTiming::scaled(std::chrono::steady_clock::duration limit) const {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit * scale);
}

std::string tovrin_command_text(const std::vector<std::string>& args) {
  std::string text = "tovrin";
  for (const auto& arg : args) {
    text.push_back(' ');
    text.append(arg);
  }
  return text;
}

asio::awaitable<std::expected<process::RunOutput, process::RunError>> run_tovrin(
    std::vector<std::string> args, std::chrono::steady_clock::duration limit, const CliTiming& timing,
    bool keep_output) {
  process::Command command("tovrin");
  command.args = std::move(args);
  command.stdin_mode = process::StdinMode::kNull;
  command.own_process_group = true;
  process::RunOptions options;
  options.deadline = timing.scaled(limit);
  options.deadline_clock = timing.clock;
  options.terminate_grace = timing.terminate_grace;
  if (!keep_output) {
    options.max_stdout = 0;
    options.max_stderr = 0;
  }
  co_return co_await process::run(std::move(command), std::move(options));
}

asio::awaitable<core::Result<records::CliProbeResult>> run_skills_cli(std::vector<std::string> args, CliTiming timing) {
  records::CliProbeResult result;
  result.command = tovrin_command_text(args);
  auto run = co_await run_tovrin(std::move(args), kSkillsCommandLimit, timing);
  if (!run) {
    const std::string error = run.error().kind == RunKind::kTimedOut
                                  ? fmt::format("timed out after {} seconds", kSkillsCommandLimit.count())
                                  : run.error().message;
    co_return core::fail("Failed to run tovrin skills command: " + error);
  }
  result.ok = run->status.success();
  result.stdout_text = redact_message(core::utf8_lossy(run->stdout_bytes));
  result.stderr_text = redact_message(core::utf8_lossy(run->stderr_bytes));
  co_return result;
}

}  // namespace ombrel::tovrin
