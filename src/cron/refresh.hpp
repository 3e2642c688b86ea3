#pragma once

// The next-run refresh: after every change of the root home's job file the
// platform's own scheduler code normalises it and fills in missing next
// runs, through a short script of ours run with the platform's interpreter.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "core/process/run.hpp"
#include "core/process/spawn.hpp"
#include "core/error.hpp"

namespace ombrel::cron {

// The bound on the script and on each direct run-now command, before the
// test duration scale; each output stream is kept up to the byte limit.
inline constexpr std::chrono::seconds kCronChildDeadline{60};
inline constexpr std::size_t kCronChildOutputLimit = std::size_t{1} << 20;

// How a bounded platform child ended when it did not run to its end: the
// operating system's error text, or "timed out after 60 seconds".
using CronChildResult = std::expected<core::process::RunOutput, std::string>;

// Runs `command` with empty input under kCronChildDeadline (scaled), keeping
// at most kCronChildOutputLimit bytes of each stream; at the deadline the
// child's whole group is killed.
boost::asio::awaitable<CronChildResult> run_cron_child(core::process::Command command, double duration_scale);

// Runs the script (tovrin::run_script) with `interpreter` (the cron
// service's) for the user whose home is `home`, under the bound (scaled by
// `duration_scale`), with empty input, kCronChildOutputLimit bytes of each
// stream kept and its group killed at the deadline. Failures are
// 500: "Failed to normalize cron file: …" when it cannot start, wait or
// finish in time, "Cron normalization failed: …" with its standard error
// when it ends other than with code 0.
boost::asio::awaitable<core::Result<void>> refresh_cron_next_runs(std::string interpreter, std::string home,
                                                                  double duration_scale = 1.0);

}  // namespace ombrel::cron
