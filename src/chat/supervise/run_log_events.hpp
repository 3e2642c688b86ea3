#pragma once

// What a run's supervision turns into run events from the files the child
// writes: new agent-log lines of the run's session and new reasoning lines
// become "detail" events, and a session id the child writes to its
// session-id file is adopted by the run.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "chat/texts/agent_log.hpp"
#include "core/service_context.hpp"
#include "runs/events/run_activity.hpp"
#include "runs/events/run_stream.hpp"

namespace ombrel::chat {

// The event halves of the two steps, for lines a caller read itself: each
// parsed record marks the run's activity and becomes a "detail" event.
boost::asio::awaitable<void> emit_agent_log_lines(const runs::RunEventSink& sink, runs::RunActivityTracker& tracker,
                                                  std::string session, std::vector<std::string> lines);
boost::asio::awaitable<void> emit_reasoning_lines(const runs::RunEventSink& sink, runs::RunActivityTracker& tracker,
                                                  std::vector<std::string> lines);

// A session-id file longer than this is not one.
inline constexpr std::size_t kSessionIdFileMaxBytes = 128;

// Nothing is read until the run knows its agent platform session. The
// files are read through the context's file system, on its pool.
boost::asio::awaitable<void> emit_agent_log_event(const runs::RunEventSink& sink, runs::RunActivityTracker& tracker,
                                                  LogFollower& agent_log, const core::ServiceContext& context);

boost::asio::awaitable<void> emit_reasoning_delta_event(const runs::RunEventSink& sink,
                                                        runs::RunActivityTracker& tracker, LogFollower& reasoning_file,
                                                        const core::ServiceContext& context);

// True when the file names a valid session other than the tracker's, which
// then becomes the tracker's; the agent-log tail restarts at the log's end
// so only lines written for the new session are read. At most 129 bytes of
// the file are read. Blocking: call it on the blocking pool.
bool adopt_session_id_from_file(const std::filesystem::path& session_id_file,
                                const std::filesystem::path& agent_log_path, runs::RunActivityTracker& tracker,
                                LogFollower& agent_log);

}  // namespace ombrel::chat
