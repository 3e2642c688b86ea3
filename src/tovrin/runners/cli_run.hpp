#pragma once

// The platform's `tovrin` command as the service runs it: always with an
// argument list fixed by the route, never a command the browser supplies,
// and never showing what it printed unredacted.
//
// Every run goes through the spawner: `tovrin` looked up on the service's
// PATH, no shell, the environment without the service's secrets, standard
// input the null device, a process group of its own. Every run ends: at its
// limit the group gets SIGTERM, then SIGKILL after a grace, and is reaped;
// a run whose caller gives up (a request dropped) kills the group at once.
// Each stream keeps at most 8 MiB (the rest is read and dropped).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "core/time/clock.hpp"
#include "core/process/run.hpp"
#include "core/error.hpp"
#include "records/work/approvals.hpp"

namespace ombrel::tovrin {

// How long the runners wait. Their limits are nominal (the texts name
// them); the waits are the limits times `scale`, the configuration's
// duration scale (OMBREL_TEST_DURATION_SCALE), which tests shrink further.
struct CliTiming {
  double scale = 1.0;
  // Between SIGTERM and SIGKILL at a limit (not scaled).
  std::chrono::steady_clock::duration terminate_grace = std::chrono::seconds(2);
  // The clock the limits count on (none: the steady clock); a service passes
  // its context's.
  core::Clock* clock = nullptr;

  std::chrono::steady_clock::duration scaled(std::chrono::steady_clock::duration limit) const;
};

inline constexpr std::chrono::seconds kSkillsCommandLimit{600};

// "tovrin" and each argument after one blank, unquoted.
std::string tovrin_command_text(const std::vector<std::string>& args);

// The one way the runners start `tovrin`: `args` as given, `limit` (scaled
// by `timing`) from the start; `keep_output` false reads both streams and
// keeps nothing.
boost::asio::awaitable<std::expected<core::process::RunOutput, core::process::RunError>> run_tovrin(
    std::vector<std::string> args, std::chrono::steady_clock::duration limit, const CliTiming& timing,
    bool keep_output = true);

// A `tovrin skills` command, bounded at 600 seconds; an unspecified failure
// when it cannot be run or runs out of time. Any exit is a result (`ok` for
// code 0).
boost::asio::awaitable<core::Result<records::CliProbeResult>> run_skills_cli(
    std::vector<std::string> args, CliTiming timing = {});

}  // namespace ombrel::tovrin
