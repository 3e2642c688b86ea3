#pragma once

// Runs one prepared child to its end under a deadline, capturing both output
// streams into memory, each refused (not truncated) past a byte cap. The
// output is handed back as read and the exit status is not judged: callers
// decide what success means. The child leads its own process group and lives
// exactly as long as the call: a deadline, a failed read or a cancelled
// caller kills the whole group, so nothing it started outlives it.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/process/spawn.hpp"
#include "http/reply.hpp"

namespace ombrel::skills {

struct ChildOutput {
  // The raw wait status: 0 for an exit with code 0; a non-zero exit or a
  // death by signal is still a completed run.
  std::int32_t status = 0;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// 502: the child did not start, a stream passed its cap, or a read or the
// wait failed.
inline constexpr std::string_view kBoundedChildUnavailable = "Cron enqueue unavailable";
// 504: the deadline passed before both streams ended and the child exited.
inline constexpr std::string_view kBoundedChildTimedOut = "Cron enqueue timed out";

// Runs `command` with fresh pipes for standard output and standard error
// (whatever the command asked for them is replaced) and its own process
// group; standard input stays as the command sets it (the null device by
// default). `max_output_bytes` applies to each stream on its own: exactly
// that many bytes are accepted, one more fails the run. The deadline counts
// from the spawn, on `clock`. Suspends the calling coroutine; never blocks a
// worker.
boost::asio::awaitable<std::expected<ChildOutput, http::ApiError>> run_bounded_child(
    core::process::Command command, std::chrono::steady_clock::duration timeout, std::size_t max_output_bytes,
    core::Clock& clock);

}  // namespace ombrel::skills
