#pragma once

// A terminal's output: one reader thread per terminal reads the master end,
// hands over chunks that end at a line end, redacts each chunk once, keeps
// the last 64 KiB of it as the tab's scrollback and publishes it on the
// terminal's channel. At the end of the output it publishes "exit", marks the
// terminal exited, saves the tab file and reaps the child.

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/time/clock.hpp"
#include "core/error.hpp"
#include "terminals/shell/session.hpp"

namespace ombrel::terminals {

class TerminalService;

// One read of at most the span's size: the byte count, 0 at the end of the
// output, or the failure.
using TerminalReadFn = std::function<core::Result<std::size_t>(std::span<char>)>;

// Reads `fd` (a master end): EIO, which Linux reports once the child's side
// has closed, is the end of the output, not a failure. A non-blocking `fd`
// is waited for in poll.
TerminalReadFn terminal_fd_reader(core::UniqueFd fd);

// The last kTerminalScrollbackBytes of `text`, starting at a character.
std::string keep_tail_bytes(std::string text);

// The length of `pending` that ends with its last complete UTF-8 character
// (an incomplete sequence at the end waits for its remaining bytes).
std::size_t complete_utf8_length(std::string_view pending);

// Redacts one chunk, records it in a user tab's scrollback (and its times),
// and publishes it as an "output" event.
void record_terminal_output(TerminalSession& session, TerminalOutput& sender, std::string_view chunk,
                            const core::Clock& clock);

// The reader's body; returns at the end of the output, after the "exit"
// event, the status change and the tab file's save.
void pump_terminal_output(TerminalReadFn read, const TerminalSessionPtr& session,
                          const std::shared_ptr<TerminalOutput>& sender, TerminalService& service);

// Starts the detached reader thread; it owns `read`, a session reference and
// the sender until it ends, then reaps the child. Throws std::system_error
// when no thread can be started.
void start_terminal_reader(TerminalReadFn read, TerminalSessionPtr session, std::shared_ptr<TerminalOutput> sender,
                           std::shared_ptr<TerminalService> service);

}  // namespace ombrel::terminals
