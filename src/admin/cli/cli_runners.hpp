#pragma once

// The runners through which the admin pages run the platform's `tovrin`
// command, each with its own limit and texts, all through tovrin::run_tovrin
// (tovrin/runners/cli_run.hpp says how every run is started and ended).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/process/run.hpp"
#include "json/codec.hpp"
#include "records/work/approvals.hpp"
#include "tovrin/runners/cli_run.hpp"

namespace ombrel::admin {

using tovrin::CliTiming;
using tovrin::run_tovrin;
using tovrin::tovrin_command_text;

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

}  // namespace ombrel::admin

OMBREL_JSON_DECLARE_CODEC(ombrel::admin::CliDiagnostic);
