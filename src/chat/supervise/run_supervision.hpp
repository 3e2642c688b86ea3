#pragma once

// chat/supervise: a running child watched to its end (output pumps, agent log and records, run log events).
// A chat child from its spawn to the launch's result: while it runs, its
// output pumps, approval relay and the platform's own traces keep the run's
// activity and events current; every heartbeat reports on it, marks it
// suspected stale after long silence (never killing it for that), and ends it
// on the chat's stop request or at the emergency cap. Once it exited, the
// last traces are drained and its output becomes the answer or a failure.
//
// Idleness never ends a run: only the user's stop or the cap kill it (the
// whole process group). A grandchild that keeps the child's pipes open never
// holds the run: after the exit or the kill the pumps get a short grace, then
// their pipes are let go and what they read so far counts.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "chat/texts/agent_log.hpp"
#include "chat/texts/agent_records.hpp"
#include "chat/supervise/launch_supervision.hpp"
#include "core/time/clock.hpp"
#include "core/files/fs.hpp"
#include "core/process/spawn.hpp"
#include "runs/launch/launch_request.hpp"
#include "runs/events/run_activity.hpp"
#include "runs/events/run_stream.hpp"
#include "runs/turn_ref.hpp"
#include "runs/run_watch.hpp"

namespace ombrel::approvals {
struct Registry;
}

namespace ombrel::chat {

class ChatState;

inline constexpr std::uint64_t kIdleTimeoutSeconds = 900;
inline constexpr std::uint64_t kEmergencyCapSeconds = 21600;
// A last meaningful event younger than this reads as work in progress.
inline constexpr std::uint64_t kRecentActivitySeconds = 15;

inline constexpr std::string_view kExplicitStopMessage = "explicit_stop: agent process canceled by user";

// Every wait of a supervised run, and its processor-time probe. The wire values (900 s idle, 21600 s cap)
// stay what the payloads name; these are the waits actually taken.
struct SupervisionTimings {
  std::chrono::milliseconds fast_tick{500};
  std::chrono::milliseconds heartbeat{15'000};
  // Meaningful silence before the suspected-stale verdict.
  std::chrono::milliseconds stale_after{kIdleTimeoutSeconds * 1000};
  // A specific weak signal younger than this defers the verdict.
  std::chrono::milliseconds weak_defer{450'000};
  std::chrono::milliseconds emergency_cap{kEmergencyCapSeconds * 1000};
  // How long the pumps may go on after the child ended or was killed.
  std::chrono::milliseconds pump_grace{2'000};
  // Between SIGTERM and SIGKILL to the child's group when the server stops.
  std::chrono::milliseconds terminate_grace{2'000};
  // What the run's timing reads, and the child's processor time, sampled at
  // every heartbeat (rising time is weak activity); tests put their own so
  // neither the wait nor the machine's load adds anything.
  // None: the chat service's clock.
  core::Clock* clock = nullptr;
  std::shared_ptr<runs::ProcessStats> process_stats = std::make_shared<ProcProcessStats>();
};

// The run watch's settings for a supervised child: its fast tick, the
// heartbeat on its own schedule (the stop looked at there), the cap, and the
// stale suspicion that never ends the run.
runs::RunWatchSettings supervision_watch_settings(const SupervisionTimings& timings);

// The defaults with heartbeat, stale verdict, weak deferral and cap scaled
// by `duration_scale` (the configuration's OMBREL_TEST_DURATION_SCALE).
SupervisionTimings scaled_supervision_timings(double duration_scale);

// A spawned chat child and what its launch prepared for it.
struct SupervisedChild {
  core::process::Child child;  // stdout and stderr as pipes
  runs::TurnRef turn;
  std::string display_label;
  // The final text passed to the child.
  std::string message;
  std::filesystem::path profile_home;
  std::filesystem::path session_id_file;
  std::filesystem::path agent_log_path;
  std::optional<std::int64_t> launch_mark;
  // The native session the run resumes.
  std::optional<std::string> resume_session_id;
  // The requested resume id when it differs from the chat session's binding.
  std::optional<std::string> requested_resume_session_id;
  // The effective route (events) and the pair passed to the child (route check).
  std::optional<std::string> route_provider;
  std::optional<std::string> route_model;
  std::optional<std::string> requested_provider;
  std::optional<std::string> requested_model;
  // The chat's stop request, registered by the launch; none: the
  // supervision registers its own under the turn's session_id.
  runs::RunCancelFlag cancel;
  std::optional<LogFollower> reasoning_follower;
  // What the spawn prepared for a resumed native session; made at the start
  // from resume_session_id when left empty.
  std::shared_ptr<runs::RunActivityTracker> liveness;
  std::optional<LogFollower> agent_log_follower;
  std::optional<StateDbCursor> transcript_cursor;
  // The service's end of the approval socket when the child got one, and the
  // registry its approvals go to (without one the socket is closed unread).
  core::UniqueFd approval_socket;
  std::shared_ptr<approvals::Registry> approvals;
};

// Supervises the child until it ends and turns its end into the result:
// the outcome, 500 when waiting for it failed, 502 for a failed child, a
// rejected route or the placeholder answer, 408 for the stop and the cap,
// 503 when the server's stop ended it. The run is live, and stoppable, in
// `chat`'s registries (its turn gate included); its native session is bound
// where the sink records its events.
boost::asio::awaitable<runs::ChatLaunchResult> supervise_chat_child(ChatState& chat, SupervisedChild run,
                                                                    SupervisionTimings timings);

// "2026-03-01T08:15:30+00:00": whole seconds since the epoch as UTC.
std::string unix_seconds_time_text(std::int64_t seconds);

// `Some(<value>)` or `None`, as the supervision's diagnostic lines write an
// optional value; a text in double quotes.
std::string diag_optional(const std::optional<std::string>& text);
std::string diag_optional(const std::optional<std::int64_t>& number);

}  // namespace ombrel::chat
