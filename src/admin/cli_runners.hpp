#pragma once

// The runners through which the admin pages run the platform's `tovrin`
// command: always with an argument list fixed by the route, never a command
// the browser supplies, and never showing what it printed unredacted.
//
// Every run goes through the spawner: `tovrin` looked up on the service's
// PATH, no shell, the environment without the service's secrets, standard
// input the null device, a process group of its own. Every run ends: at its
// limit the group gets SIGTERM, then SIGKILL after a grace, and is reaped.
// Each stream keeps at most 8 MiB (the rest is read and dropped).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/process/run.hpp"
#include "http/reply.hpp"
#include "json/codec.hpp"
#include "records/approvals.hpp"

namespace ombrel::admin {

// How long the runners wait. Their limits are nominal (the texts name
// them); the waits are the limits times `scale`, the configuration's
// duration scale (OMBREL_TEST_DURATION_SCALE), which tests shrink further.
struct CliTiming {
  double scale = 1.0;
  // Between SIGTERM and SIGKILL at a limit (not scaled).
  std::chrono::steady_clock::duration terminate_grace = std::chrono::seconds(2);

  std::chrono::steady_clock::duration scaled(std::chrono::steady_clock::duration limit) const;
};

// The outcome of a status probe, written in the admin status reply.
struct CliDiagnostic {
  std::string name;
  std::string status;  // "ok" or "warning"
  std::string summary;
  std::string details;
};

inline constexpr std::string_view kCliRawOutputNote =
    "Raw CLI output is intentionally not returned by Ombrel to avoid leaking tokens, paths, or operational "
    "internals. Run the shown command in a trusted terminal for full details.";

inline constexpr std::chrono::seconds kStatusProbeLimit{20};
inline constexpr std::chrono::seconds kParityProbeLimit{10};
inline constexpr std::chrono::seconds kSkillsCommandLimit{600};

// "tovrin" and each argument after one blank, unquoted.
std::string tovrin_command_text(const std::vector<std::string>& args);

// The one way the runners start `tovrin`: `args` as given, `limit` (scaled
// by `timing`) from the start; `keep_output` false reads both streams and
// keeps nothing.
boost::asio::awaitable<std::expected<core::process::RunOutput, core::process::RunError>> run_tovrin(
    std::vector<std::string> args, std::chrono::steady_clock::duration limit, const CliTiming& timing,
    bool keep_output = true);

// A fixed command under the caller's limit in seconds; every failure is
// reported inside the result.
boost::asio::awaitable<records::CommandResult> run_fixed_command(std::vector<std::string> args,
                                                                 std::uint64_t limit_seconds,
                                                                 CliTiming timing = {});

// A 20-second check of one profile whose output is read and dropped. The
// profile is passed as "--profile NAME" unless it is "default".
boost::asio::awaitable<CliDiagnostic> run_status_probe(std::string label, std::vector<std::string> args,
                                                       std::string profile,
                                                       CliTiming timing = {});

// A 10-second probe whose output is redacted and cut to 12,000 characters.
boost::asio::awaitable<records::CliProbeResult> run_cli_parity_probe(
    std::vector<std::string> args, CliTiming timing = {});

// A `tovrin skills` command, bounded at 600 seconds; 500 when it cannot be
// run or runs out of time. Any exit is a result (`ok` for code 0).
boost::asio::awaitable<std::expected<records::CliProbeResult, http::ApiError>> run_skills_cli(
    std::vector<std::string> args, CliTiming timing = {});

}  // namespace ombrel::admin

OMBREL_JSON_DECLARE_CODEC(ombrel::admin::CliDiagnostic);
