#pragma once

// Running a job at once: the platform's command line takes the job for a
// run ("cron run <id>"), then makes one scheduler pass ("cron tick"). The
// owner broker's relayed requests get the bounded variant: only the first
// command, 15 seconds and 64 KiB per stream.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "core/process/spawn.hpp"
#include "cron/service.hpp"
#include "core/error.hpp"

namespace ombrel::cron {

// Not an option to the platform's command line and free of control
// characters.
bool is_cron_run_job_id(std::string_view id);

// The interpreter with "-m tovrin_cli.main cron <words…>", HOME and
// TOVRIN_HOME (<home>/.tovrin) set, empty input.
core::process::Command cron_cli_command(std::string python, const std::string& home, std::string_view action,
                                        const std::string* job_id);

// Both commands for POST /api/cron-jobs/:job_id/run (202 without a body
// once both succeeded). A request the owner broker relays runs the bounded
// variant.
boost::asio::awaitable<core::Result<void>> run_cron_job_now(CronService& service, std::string job_id, bool relayed);

// The owner broker's variant: 404 "Cron job not found", the interpreter
// found by resolve_skill_bridge_python, only "cron run", in its own process
// group, under 15 seconds (504 "Cron enqueue timed out") and 64 KiB per
// stream (more, or no start: 502 "Cron enqueue unavailable"), 502 "Cron
// enqueue failed" for an unclean exit.
boost::asio::awaitable<core::Result<void>> run_cron_job_now_bounded(CronService& service, std::string job_id);

}  // namespace ombrel::cron
