#pragma once

// The voice tool socket of an agent child: newline-framed requests read from
// the service's end of the channel, each answered in order through the
// call's dispatcher.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "calls/tools/voice_tool_dispatch.hpp"
#include "calls/tools/voice_tool_lines.hpp"
#include "core/files/fs.hpp"
#include "voice/session/voice_session.hpp"

namespace ombrel::calls {

inline constexpr std::chrono::seconds kVoiceToolIdleLimit{900};
// A reply the peer does not take within this long ends the channel.
inline constexpr std::chrono::seconds kVoiceToolWriteLimit{30};

struct VoiceToolSocketOptions {
  // Each wait for (more of) a request gets a fresh limit.
  core::Clock::Duration idle_limit = kVoiceToolIdleLimit;
  core::Clock::Duration write_limit = kVoiceToolWriteLimit;
};

// Both limits scaled by the service's duration scale (in (0, 1]).
VoiceToolSocketOptions scaled_voice_tool_socket_options(double duration_scale);

// Serves one channel until the peer's end closes, a limit runs out, a
// request line is too long or not an Action, a reply is too long or cannot
// be written. On every way out the sending direction is shut down, so the
// peer reads the end of the stream; nothing is written or logged.
boost::asio::awaitable<void> serve_voice_tool_socket(core::UniqueFd stream, std::shared_ptr<voice::VoiceSession> session,
                                                     CallsRoom room, VoiceToolSocketOptions options = {});

// Starts serve_voice_tool_socket on `executor`; the returned function stops
// it (thread-safe, idempotent): the task ends at its next wait, abandoning a
// dispatch under way.
std::function<void()> spawn_voice_tool_server(const boost::asio::any_io_executor& executor, core::UniqueFd stream,
                                              std::shared_ptr<voice::VoiceSession> session, CallsRoom room,
                                              VoiceToolSocketOptions options = {});

}  // namespace ombrel::calls
