#include "tovrin/runners/script_run.hpp"

#include "core/text/text.hpp"
#include "redaction/registry.hpp"
#include "tovrin/discovery.hpp"

namespace ombrel::tovrin {

core::Result<ScriptRun> install_script(const Layout& layout, std::string_view source) {
  InstallRuntime runtime = layout.install_runtime();
  auto file = write_embedded_script(layout, source);
  if (!file) return std::unexpected(std::move(file.error()));
  ScriptRun run;
  run.interpreter = std::move(runtime.interpreter);
  run.file = std::move(*file);
  run.module_path = std::move(runtime.module_path);
  run.cwd = std::move(runtime.install);
  return run;
}

void count_redactions(const core::process::RunOutput& output) {
  for (const std::string* bytes : {&output.stdout_bytes, &output.stderr_bytes}) {
    (void)redaction::redact_text(core::utf8_lossy(*bytes), redaction::PathPolicy::None, true);
  }
}

boost::asio::awaitable<std::expected<core::process::RunOutput, core::process::RunError>> run_script(ScriptRun run) {
  core::process::Command command(std::move(run.interpreter));
  if (run.file.empty()) {
    command.arg("-c").arg(std::move(run.inline_source));
  } else {
    command.arg(std::move(run.file));
  }
  for (auto& a : run.args) command.arg(std::move(a));
  command.clear_env = run.clear_env;
  command.env_changes = std::move(run.env_changes);
  if (run.module_path) command.env("PYTHONPATH", std::move(*run.module_path));
  command.cwd = std::move(run.cwd);
  if (run.discard_output) {
    command.stdout_mode = core::process::OutputMode::kNull;
    command.stderr_mode = core::process::OutputMode::kNull;
  }
  command.own_process_group = true;

  core::process::RunOptions options;
  options.input = std::move(run.input);
  options.deadline = run.deadline;
  options.deadline_clock = run.deadline_clock;
  options.terminate_grace = run.terminate_grace;
  options.write_timeout = run.write_timeout;
  options.output_grace = run.output_grace;
  options.kill_wait_limit = run.kill_wait_limit;
  options.max_stdout = run.max_output;
  options.max_stderr = run.max_stderr.value_or(run.max_output);
  options.end_past_capture_limit = run.end_past_capture_limit;
  co_return co_await core::process::run(std::move(command), std::move(options));
}

}  // namespace ombrel::tovrin
