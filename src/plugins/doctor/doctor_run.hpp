#pragma once

// One run of the platform's plugin doctor, in the background: only when both
// sandbox tools are on the fixed PATH (there is no way to run it without
// them), the input prepared on the blocking pool, a fresh cached report
// reused unless the run was forced, else the sandbox started with a cleared
// environment, its output bounded and its time limited. Every outcome
// becomes a report; the run always ends by storing one, setting the time of
// the last run and clearing the in-progress flag, in that order, whatever
// ends it (an exception or the task's destruction at shut-down included).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/doctor/doctor_command.hpp"
#include "plugins/doctor/doctor_input.hpp"

namespace ombrel::plugins {

class PluginsService;

// The only PATH the sandbox tools are looked for on, and the sandbox's
// outer program's whole environment.
inline constexpr std::string_view kSandboxPath = "/usr/local/bin:/usr/bin:/bin";
inline constexpr std::chrono::seconds kDoctorDeadline{8};

struct DoctorSettings {
  // Read once at start-up.
  DoctorEnvironment env;
  // For tests only; production keeps these.
  std::string sandbox_path = std::string(kSandboxPath);
  std::string proc_root = std::string(kProcRoot);
  WalkLimits limits;
  // Replaces the preparation (none: digest_plugin_tree).
  std::function<std::expected<DoctorInput, DoctorFailureCode>()> prepare;
};

// `name` as an executable regular file in a folder of `path` (":"-separated,
// an empty element is the current folder); none when no folder has it.
std::optional<std::string> find_on_path(std::string_view name, std::string_view path);

// Whether `tool` is on `sandbox_path`: `sh -c 'command -v "$1" >/dev/null'`
// with a cleared environment but that PATH, its streams on the null device,
// waited for without a deadline. A shell that cannot start counts as false.
boost::asio::awaitable<bool> probe_sandbox_command(std::string tool, std::string sandbox_path);

// The run; started by run_plugin_health only, at most one at a time. The
// service is kept alive until the run's end.
boost::asio::awaitable<void> run_plugin_doctor(std::shared_ptr<PluginsService> service, bool force);

}  // namespace ombrel::plugins
