#pragma once

// The command-line child of one chat turn: from the transport switch to the
// running child (vision check, reasoning bridge, command, session-id file,
// channels, approval probe, the run events before and at the spawn), and
// letting go of everything its launch made, on every way the launch ends:
// the approval socket's ends, the voice channel, the session-id file and the
// reasoning bridge.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "approvals/socket/probe.hpp"
#include "chat/texts/agent_log.hpp"
#include "chat/texts/agent_records.hpp"
#include "chat/launch/child_command.hpp"
#include "chat/launch/launch_route.hpp"
#include "chat/launch/reasoning_bridge.hpp"
#include "core/error.hpp"
#include "core/service_context.hpp"
#include "core/process/spawn.hpp"
#include "runs/launch/launch_records.hpp"
#include "runs/events/run_activity.hpp"
#include "runs/events/run_stream.hpp"
#include "runs/turn_ref.hpp"

namespace ombrel::voice {
class QuickWorkers;
}  // namespace ombrel::voice

namespace ombrel::chat {

// What one launch holds until it ends. release() runs once, in this order:
// the approval socket's ends still here are closed; the voice server is
// stopped and the voice channel's child end closed; the session-id file is
// deleted; the bridge is removed. Errors are ignored. The destructor
// releases what is left.
class ChatLaunchResources {
 public:
  ChatLaunchResources() = default;
  ChatLaunchResources(const ChatLaunchResources&) = delete;
  ChatLaunchResources& operator=(const ChatLaunchResources&) = delete;
  ~ChatLaunchResources() { release(); }

  std::optional<ApprovalChildChannel> approval;
  std::optional<VoiceChannelGrant> voice;
  std::function<void()> stop_voice_server;
  std::optional<std::filesystem::path> session_id_file;
  std::optional<ReasoningBridge> bridge;

  void release();
};

// Spawns the assembled child. The channels' child ends move into `resources`
// first; once the child runs the service's copies of them are closed (the
// child holds its own). On failure the operating system's text, for example
// "Argument list too long (os error 7)".
std::expected<core::process::Child, std::string> spawn_chat_child(ChatChild assembled,
                                                                  ChatLaunchResources& resources);

// The run id the child's helpers (bridge, voice channel, reasoning stream)
// use: the request's; a new UUID for a Quick Conversations send without one;
// else none.
std::optional<std::string> child_run_id(const std::optional<std::string>& request_run_id, bool quick_conversations);

// A failed spawn's operating-system text: "Argument list too long (os error 7)".
std::string spawn_error_text(const core::Error& error);
// What the operator reads of a failed spawn: "Failed to start agent: attachment
// payload too large" for an oversized argument list or environment, else
// "Failed to start agent: " and the error's safe summary.
std::string map_spawn_error(std::string_view error_text);

inline constexpr std::string_view kStartingAgentMessage = "Starting Tovrin agent subprocess…";
inline constexpr std::string_view kApprovalTransportUnavailableMessage =
    "This Tovrin runtime does not advertise tovrin.approval.v1; approval remains in the source chat.";
inline constexpr std::int64_t kChatIdleTimeoutSeconds = 900;
inline constexpr std::int64_t kChatEmergencyCapSeconds = 21600;

// ---------------------------------------------------------------------------
// start_chat_child: the command-line transport's start of one chat turn, for
// a launch whose preparation (homes, disk, attachments, route checks) has
// passed.
//
// In (PreparedChatChild): the user's home and the agent's checked profile
// home, the agent executable, the final content and the saved image paths in
// attachment order, the route plan the route checks produced (resume id
// after the checks, requested and resolved provider and model, launch
// context, voice-coordinator flag), the request's agent id, run id, chat
// session id, actor, skills and Quick Conversations flag, and the run's
// event sink (make_run_event_sink of the request's run id, stream and store).
//
// Out: RunningChatChild, once the child runs and the launch's events up to
// and including "approval_transport_unavailable" are emitted: the child (its
// stdout and stderr pipes and its pid; its own process group, killed when
// dropped), the launch's resources (the approval channel's service end is
// resources->approval->service_end; release() or the destructor lets go of
// everything at the run's end), the approval probe's outcome, the bridge,
// start time, launch mark, agent-log path, session-id file, the liveness
// record and the followers the supervision reads. The run's heartbeat is
// not recorded here: the supervision's start does it.
//
// Or ChatLaunchError, which ends the launch, everything made released first:
// the bridge's status with "Quick Conversations runtime context is
// unavailable: ..." (Quick Conversations only), 500 "Unable to prepare native
// session binding: ...", 503 "Voice control channel unavailable", 500
// "Failed to start agent: ..." (after its "agent_process_error" event).
// ---------------------------------------------------------------------------
struct PreparedChatChild {
  std::filesystem::path user_home;
  std::filesystem::path profile_home;
  std::string executable;
  runs::TurnRef turn;  // the request's
  std::string content;  // the final content, after the attachment notes
  std::vector<std::filesystem::path> image_paths;
  LaunchRoutePlan route;
  std::vector<std::string> skills;
  bool quick_conversations = false;

  // Starts the voice tool server of a run with a live call (none: no voice
  // channel is offered).
  VoiceToolServerStart start_voice_server;
  // Tests shorten the limits and inject socketpair(2).
  std::chrono::steady_clock::duration vision_limit = std::chrono::seconds(10);
  std::chrono::steady_clock::duration approval_probe_limit = std::chrono::seconds(10);
  // Where the platform's files are; required.
  std::shared_ptr<const tovrin::Layout> layout;
  // Asked first by the vision check when the agent's worker is ready; may be
  // null.
  std::shared_ptr<voice::QuickWorkers> quick_workers;
  // The live voice calls by run (the chat service's); none: no call is live.
  voice::VoiceCallRegistry* voice_calls = nullptr;
  // The live voice feature switch (the voice calls' own).
  bool live_voice_feature = false;
  approvals::SocketPairFn make_socket_pair = nullptr;
  // Where the launch's file work runs and its lines go; required.
  core::BlockingPool* pool = nullptr;
  const core::DiagOutput* diag = nullptr;
};

struct RunningChatChild {
  // Declared before the child, so a dropped launch kills the child before
  // its files and channels go.
  std::unique_ptr<ChatLaunchResources> resources;
  core::process::Child child;
  std::optional<approvals::ApprovalProbeOutcome> approval_outcome;
  std::optional<std::string> run_id;  // the child run id
  std::string profile_name;           // "default" for the default agent
  bool vision = false;
  std::int64_t start_time = 0;  // Unix seconds, taken before the starting event
  std::optional<std::int64_t> launch_mark;
  std::filesystem::path agent_log_path;
  std::filesystem::path session_id_file;
  std::optional<ReasoningBridge> bridge;
  std::shared_ptr<runs::RunActivityTracker> liveness;
  std::optional<LogFollower> reasoning_follower;
  // Only when the run resumes a native session.
  std::optional<LogFollower> agent_log_follower;
  std::optional<StateDbCursor> transcript_cursor;
};

boost::asio::awaitable<std::expected<RunningChatChild, runs::ChatLaunchError>> start_chat_child(
    PreparedChatChild prepared);

}  // namespace ombrel::chat
