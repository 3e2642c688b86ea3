#pragma once

// Children on a pseudo-terminal: the pair is opened at a given size and the
// child leads a new session whose controlling terminal is the pair's slave
// end, on its descriptors 0 to 2. The parent keeps the master end only.

#include <cstdint>

#include "core/error.hpp"
#include "core/process/spawn.hpp"

namespace ombrel::core::process {

struct PtySize {
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
};

struct PtyPair {
  // Close-on-exec, so no other child inherits it.
  UniqueFd master;
  UniqueFd slave;
};

// A new pair at `size` (pixel sizes 0). The error is os_error_text().
Result<PtyPair> open_pty(PtySize size);

// Sets the window size of the terminal behind `fd` (either end).
Result<void> resize_pty(int fd, PtySize size);

// Starts `command` on `slave`: a new session with the slave as controlling
// terminal and as descriptors 0, 1 and 2, every other descriptor closed,
// the usual termination and job signals at their defaults, no signal
// blocked. The argument list and environment are built before the fork
// (the program is looked up on PATH there too); the child itself only makes
// async-signal-safe calls. `command`'s standard stream modes and placements
// are ignored. A failed chdir or exec is reported as os_error_text() of its
// errno. The returned child leads its own group; the caller closes its copy
// of `slave`.
Result<Child> spawn_on_pty(const Command& command, const UniqueFd& slave);

}  // namespace ombrel::core::process
