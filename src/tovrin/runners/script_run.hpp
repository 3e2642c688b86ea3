#pragma once

// Our Python scripts run by the agent platform's interpreter: the probes and
// bridges that ask the installed platform what only its own code knows (the
// ops bridge, the approval probe, the model catalogue, the vision probe,
// session deletion, the kanban and skills bridges, cron's next-run script).
// Each caller picks the interpreter by its own rule (layout.hpp names them);
// what they share is this one runner: how the script reaches the
// interpreter, where its module path goes and how the child is bounded (a
// deadline, capped output, its own process group, ended with the run).
// Each caller keeps its own texts for how a run failed.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/process/run.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::tovrin {

struct ScriptRun {
  std::string interpreter;
  // The script's text, passed with "-c", or the path of a script file
  // (write_embedded_script); the other one stays empty.
  std::string inline_source;
  std::string file;
  // After the script: its sys.argv[1:].
  std::vector<std::string> args;
  // Applied in order over the service's filtered environment.
  std::vector<core::process::Command::EnvChange> env_changes;
  // PYTHONPATH, set after every other change when given.
  std::optional<std::string> module_path;
  std::optional<std::string> cwd;
  // Written to standard input, which is otherwise the null device.
  std::optional<std::string> input;
  std::optional<std::chrono::steady_clock::duration> deadline;
  // The clock the deadline counts on (none: the steady clock).
  core::Clock* deadline_clock = nullptr;
  // After the deadline: SIGTERM, then SIGKILL this much later (none: at once).
  std::chrono::steady_clock::duration terminate_grace{0};
  // A bound on writing the input; how long the output may go on once the
  // child has ended; how long to wait for it after SIGKILL
  // (core::process::RunOptions).
  std::optional<std::chrono::steady_clock::duration> write_timeout;
  std::optional<std::chrono::steady_clock::duration> output_grace;
  std::optional<std::chrono::steady_clock::duration> kill_wait_limit;
  // Each stream's capture (standard error's own when given); more is read
  // and dropped, and the output says so.
  std::size_t max_output = core::process::kDefaultCaptureLimit;
  std::optional<std::size_t> max_stderr;
  // A stream past its capture ends the run at once, its group killed
  // (core::process::RunOptions::end_past_capture_limit).
  bool end_past_capture_limit = false;
  // Only the variables set here reach the script, not the service's.
  bool clear_env = false;
  // Both output streams to the null device instead.
  bool discard_output = false;

  ScriptRun& env(std::string name, std::string value) {
    env_changes.push_back({std::move(name), std::move(value)});
    return *this;
  }
  ScriptRun& env_remove(std::string name) {
    env_changes.push_back({std::move(name), std::nullopt});
    return *this;
  }
};

// An embedded script run against the platform's install: written under the
// layout's scripts folder, run by the interpreter of Layout::install_runtime()
// with the install as its working folder and the runtime's module path. Fails when the script cannot be written. Blocking (it looks
// for the install and writes the file).
core::Result<ScriptRun> install_script(const Layout& layout, std::string_view source);

// Feeds the redaction counters with what a script printed (the redacted text
// itself is not kept), for callers whose script output is never shown.
void count_redactions(const core::process::RunOutput& output);

// Runs the script in its own process group and waits for its end.
boost::asio::awaitable<std::expected<core::process::RunOutput, core::process::RunError>> run_script(ScriptRun run);

}  // namespace ombrel::tovrin
