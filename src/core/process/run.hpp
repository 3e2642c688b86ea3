#pragma once

// Running a child to its end: input written, both output streams captured
// up to a bound (the rest is read and dropped, so the child never blocks on
// a full pipe, unless the caller ends the run there), an optional deadline
// after which its group is stopped.

#include "core/process/spawn.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::core {
class Clock;
}  // namespace ombrel::core

namespace ombrel::core::process {

inline constexpr std::size_t kDefaultCaptureLimit = 8 * 1024 * 1024;

struct RunOptions {
  // Written to standard input, which is then closed (the command's
  // stdin_mode must be kPipe).
  std::optional<std::string> input;
  // Counted from when the input has been written. On expiry the group gets
  // SIGTERM and, after `terminate_grace` (none: at once), SIGKILL; it is
  // reaped before the call returns. With a child limit installed
  // (child_limit.hpp), the wait for a slot counts against it too: a run
  // still waiting when it passes ends as kTimedOut without a child.
  std::optional<std::chrono::steady_clock::duration> deadline;
  // The clock the deadline counts on (none: the steady clock); a service
  // passes its own, so that the deadline follows its time.
  core::Clock* deadline_clock = nullptr;
  std::chrono::steady_clock::duration terminate_grace{0};
  // A bound on writing the input (none: as long as the child keeps reading).
  // On expiry the run fails as kTimedOut, with the same stop as the deadline.
  std::optional<std::chrono::steady_clock::duration> write_timeout;
  // How long the output readers may go on once the child has ended (none: to
  // end of file). A descendant that inherited the pipes can keep them open
  // for good; after this the pipes are closed and the output taken as it
  // stands.
  std::optional<std::chrono::steady_clock::duration> output_grace;
  // How long to wait for the child after SIGKILL (none: until it is reaped).
  // On expiry the call returns and the child is reaped in the background.
  std::optional<std::chrono::steady_clock::duration> kill_wait_limit;
  std::size_t max_stdout = kDefaultCaptureLimit;
  std::size_t max_stderr = kDefaultCaptureLimit;
  // A stream passing its bound ends the run at once: the group gets SIGKILL
  // and the run fails as kIo with kCaptureLimitPassed, instead of the rest
  // being read and dropped while the child goes on.
  bool end_past_capture_limit = false;
};

// The failure text of a run ended by end_past_capture_limit.
inline constexpr std::string_view kCaptureLimitPassed = "child output limit";

struct RunOutput {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
};

struct RunError {
  enum class Kind {
    kSpawn,     // the child did not start
    kWrite,     // the input could not be written (the child was killed)
    kTimedOut,  // the deadline passed (the child was stopped and reaped)
    kIo,        // reading its output failed
  };
  Kind kind = Kind::kSpawn;
  std::string message;  // os_error_text() of the failure; empty for kTimedOut
  int stream = 0;       // kIo: 1 for standard output, 2 for standard error
};

// Spawns `command` and runs it to its end on the calling coroutine's
// executor, holding a slot of the installed child limit from before the
// spawn until the child has been reaped. Abandoning the coroutine kills the
// child's group.
boost::asio::awaitable<std::expected<RunOutput, RunError>> run(Command command, RunOptions options = {});

// Reads `fd` to its end, keeping at most `limit` bytes. Returns whether
// anything was dropped, or the read error's text; with `end_past_limit`,
// the first byte past the limit ends the read with kCaptureLimitPassed.
boost::asio::awaitable<std::expected<bool, std::string>> read_bounded(UniqueFd fd, std::string& out, std::size_t limit,
                                                                       bool end_past_limit = false);

}  // namespace ombrel::core::process
