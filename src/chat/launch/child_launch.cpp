#include "chat/launch/child_launch.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "chat/texts/failure_report.hpp"
#include "runs/output_summary.hpp"
#include "core/runtime/blocking.hpp"
#include "core/crypto/crypto.hpp"
#include "core/time/time.hpp"
#include "records/work/runs.hpp"
#include "store/paths.hpp"
#include "tovrin/discovery.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/state/state_db_tail.hpp"
#include "voice/session/live_calls.hpp"
#include "voice/vision/vision_probe.hpp"

namespace ombrel::chat {

namespace fs = std::filesystem;

void ChatLaunchResources::release() {
  approval.reset();
  if (stop_voice_server) {
    auto stop = std::move(stop_voice_server);
    stop_voice_server = nullptr;
    stop();
  }
  voice.reset();
  if (session_id_file) {
    ::unlink(session_id_file->c_str());
    session_id_file.reset();
  }
  if (bridge) {
    remove_reasoning_bridge(*bridge);
    bridge.reset();
  }
}

std::expected<core::process::Child, std::string> spawn_chat_child(ChatChild assembled,
                                                                  ChatLaunchResources& resources) {
  if (assembled.approval) resources.approval = std::move(assembled.approval);
  if (assembled.voice) resources.voice = std::move(assembled.voice);
  auto child = core::process::spawn(assembled.command);
  if (!child) return std::unexpected(spawn_error_text(child.error()));
  if (resources.approval) resources.approval->child_end.reset();
  if (resources.voice) resources.voice->child_end.reset();
  return std::move(*child);
}

std::optional<std::string> child_run_id(const std::optional<std::string>& request_run_id, bool quick_conversations) {
  if (request_run_id) return request_run_id;
  if (quick_conversations) return core::uuid_v4();
  return std::nullopt;
}

std::string spawn_error_text(const core::Error& error) { return error.message; }

std::string map_spawn_error(std::string_view error_text) {
  if (error_text.find("Argument list too long") != std::string_view::npos ||
      error_text.find("os error 7") != std::string_view::npos) {
    return "Failed to start agent: attachment payload too large";
  }
  return "Failed to start agent: " + runs::display_safe_excerpt(error_text);
}

namespace {

json::Value optional_text(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

std::string whole_seconds_time_text(std::int64_t unix_seconds) {
  core::DateTime at;
  at.seconds = std::chrono::sys_seconds(std::chrono::seconds(unix_seconds));
  return core::format_time_text(at);
}

struct PreSpawnFiles {
  std::optional<ReasoningBridge> bridge;
  std::optional<core::Error> bridge_error;
  core::Result<fs::path> session_id_file = std::unexpected(core::Error{""});
  fs::path agent_root;
};

// The reasoning bridge (for a child with a run id), then the session-id file,
// both on the blocking pool. A Quick Conversations send whose bridge fails
// stops before the session-id file.
boost::asio::awaitable<PreSpawnFiles> make_pre_spawn_files(const PreparedChatChild& in,
                                                           const RunningChatChild& running) {
  const LaunchRoutePlan& plan = in.route;
  ReasoningBridgeInputs bridge_inputs;
  bridge_inputs.profile_home = in.profile_home;
  bridge_inputs.profile_name = running.profile_name;
  bridge_inputs.run_id = running.run_id.value_or("");
  bridge_inputs.quick_conversations = plan.context.has_value() || in.quick_conversations;
  bridge_inputs.native_image_input = running.vision;
  if (plan.context) bridge_inputs.request_note = plan.context->location_note.value_or("");
  const bool want_bridge = running.run_id.has_value();
  const bool quick = in.quick_conversations;
  co_return co_await core::blocking(*in.pool, [bridge_inputs, want_bridge, quick, profile_home = in.profile_home,
                                               agent_root = in.layout->root(), clock = in.turn.sink.clock]() mutable {
    PreSpawnFiles out;
    out.agent_root = agent_root;
    if (want_bridge) {
      bridge_inputs.agent_root = out.agent_root;
      auto bridge = setup_reasoning_bridge(bridge_inputs, *clock);
      if (!bridge) {
        out.bridge_error = bridge.error();
        // A Quick Conversations send cannot go on without its context.
        if (quick) return out;
      } else {
        out.bridge = std::move(*bridge);
      }
    }
    out.session_id_file = prepare_session_id_file(profile_home);
    return out;
  });
}

ChatChildInputs command_inputs(const PreparedChatChild& in, const RunningChatChild& running,
                               const PreSpawnFiles& files) {
  const LaunchRoutePlan& plan = in.route;
  ChatChildInputs child_inputs;
  child_inputs.executable = in.executable;
  child_inputs.turn.agent_id = in.turn.agent_id;
  child_inputs.message = in.content;
  child_inputs.image_paths = in.image_paths;
  child_inputs.resume_session_id = plan.resume_session_id;
  child_inputs.skills = in.skills;
  child_inputs.provider_override = plan.requested_provider;
  child_inputs.model_override = plan.requested_model;
  child_inputs.turn.run_id = running.run_id;
  child_inputs.turn.session_id = in.turn.session_id;
  child_inputs.turn.actor = in.turn.actor;
  child_inputs.quick_conversations = in.quick_conversations;
  child_inputs.voice_work = plan.context;
  child_inputs.bridge = files.bridge;
  child_inputs.voice_coordinator = plan.voice_coordinator;
  child_inputs.user_home = in.user_home;
  child_inputs.profile_home = in.profile_home;
  child_inputs.agent_root = files.agent_root;
  child_inputs.session_id_file = running.session_id_file;
  child_inputs.live_voice_feature = in.live_voice_feature;
  return child_inputs;
}

// "starting", then the bridge's failure when there was one.
boost::asio::awaitable<void> emit_starting_events(const PreparedChatChild& in,
                                                  const std::optional<std::string>& bridge_failure) {
  const LaunchRoutePlan& plan = in.route;
  co_await runs::emit_run_event(in.turn.sink, "status",
                                json::Value{{"phase", "starting"},
                                            {"message", kStartingAgentMessage},
                                            {"provider", optional_text(plan.route.provider)},
                                            {"model", optional_text(plan.route.model)},
                                            {"idle_timeout_seconds", kChatIdleTimeoutSeconds},
                                            {"emergency_cap_seconds", kChatEmergencyCapSeconds}});
  if (bridge_failure) {
    co_await runs::emit_run_event(
        in.turn.sink, "detail",
        json::Value{{"kind", "reasoning_transport_unavailable"}, {"message", *bridge_failure}, {"source", "ombrel"}});
  }
}

boost::asio::awaitable<void> emit_spawn_failure(const PreparedChatChild& in, const std::string& message,
                                                std::int64_t start_time) {
  const LaunchRoutePlan& plan = in.route;
  co_await runs::emit_run_event(in.turn.sink, "detail",
                                json::Value{{"kind", "agent_process_error"},
                                            {"message", render_process_failure(core::Error{message})},
                                            {"provider", optional_text(plan.route.provider)},
                                            {"model", optional_text(plan.route.model)},
                                            {"duration_ms", 0},
                                            {"last_meaningful_event", "agent_process_start"},
                                            {"last_meaningful_at", whole_seconds_time_text(start_time)}});
}

// What the supervision shares: liveness from now, the reasoning stream, and
// for a resumed session its id, the agent log from its current end and the
// transcript cursor after the launch mark.
boost::asio::awaitable<void> start_followers(const PreparedChatChild& in, RunningChatChild& running) {
  const LaunchRoutePlan& plan = in.route;
  running.liveness = std::make_shared<runs::RunActivityTracker>(
      static_cast<std::int64_t>(runs::unix_now_seconds(*in.turn.sink.clock)));
  struct Followers {
    std::optional<LogFollower> reasoning;
    std::optional<LogFollower> agent_log;
  };
  const bool resumed = plan.resume_session_id.has_value();
  std::optional<fs::path> event_file;
  if (running.bridge) event_file = running.bridge->event_file;
  Followers followers = co_await core::blocking(*in.pool, [event_file, resumed, log = running.agent_log_path] {
    Followers out;
    out.reasoning = start_reasoning_tail(event_file);
    if (resumed) out.agent_log = start_agent_log_tail(log);
    return out;
  });
  running.reasoning_follower = std::move(followers.reasoning);
  if (resumed) {
    runs::set_native_session_id(*running.liveness, *plan.resume_session_id);
    running.agent_log_follower = std::move(followers.agent_log);
    running.transcript_cursor = new_state_db_cursor(running.launch_mark, *plan.resume_session_id);
  }
}

}  // namespace

boost::asio::awaitable<std::expected<RunningChatChild, runs::ChatLaunchError>> start_chat_child(PreparedChatChild in) {
  const LaunchRoutePlan& plan = in.route;
  RunningChatChild running;
  running.resources = std::make_unique<ChatLaunchResources>();
  ChatLaunchResources& resources = *running.resources;
  running.profile_name = records::normalize_profile_name(in.turn.agent_id);

  // 1. The run id of the child's helpers.
  running.run_id = child_run_id(in.turn.run_id, in.quick_conversations);

  // 2. The vision check, only for images sent on a launch-context route.
  if (plan.context && !in.image_paths.empty() && plan.route.provider && plan.route.model) {
    running.vision =
        co_await voice::check_model_supports_vision(*in.pool, in.quick_workers, in.layout, in.turn.agent_id,
                                                    *plan.route.provider, *plan.route.model, in.vision_limit);
  }

  // 3 and 6. The reasoning bridge, then the session-id file.
  PreSpawnFiles files = co_await make_pre_spawn_files(in, running);
  if (files.bridge_error && in.quick_conversations) {
    co_return std::unexpected(
        core::Error{"Quick Conversations runtime context is unavailable: " + files.bridge_error->message,
                    files.bridge_error->code});
  }
  if (files.bridge) resources.bridge = files.bridge;
  if (!files.session_id_file) {
    resources.release();
    co_return std::unexpected(files.session_id_file.error());
  }
  resources.session_id_file = *files.session_id_file;
  running.session_id_file = *files.session_id_file;
  running.bridge = files.bridge;
  std::optional<std::string> bridge_failure;
  if (files.bridge_error) bridge_failure = render_process_failure(*files.bridge_error);

  // 4, 5 and 7. The command and its environment with the voice channel; the
  // approval channel waits for the probe.
  ChatChildInputs child_inputs = command_inputs(in, running, files);
  voice::VoiceCallRegistry no_calls;
  voice::VoiceCallRegistry& calls = in.voice_calls ? *in.voice_calls : no_calls;
  auto assembled = assemble_chat_command(child_inputs, in.start_voice_server, calls, *in.diag, in.make_socket_pair);
  if (!assembled) {
    resources.release();
    co_return std::unexpected(assembled.error());
  }

  // 8 and 9. The approval probe, then the channel, for a run with an actor
  // and a run id.
  if (in.turn.actor && in.turn.run_id) {
    auto probed = co_await approvals::probe_approval_ipc_support(*in.layout, in.approval_probe_limit);
    if (probed) running.approval_outcome = std::move(*probed);
  }
  child_inputs.approval_supported = running.approval_outcome.has_value();
  attach_approval_channel(*assembled, child_inputs, *in.diag, in.make_socket_pair);

  // 10. Bookkeeping.
  running.start_time = static_cast<std::int64_t>(runs::unix_now_seconds(*in.turn.sink.clock));
  running.launch_mark =
      co_await core::blocking(*in.pool, [home = in.profile_home] { return tovrin::read_state_db_launch_mark(home); });
  running.agent_log_path = tovrin::ProfileHome(in.profile_home.string()).agent_log();

  // 11. The events before the spawn.
  co_await emit_starting_events(in, bridge_failure);

  // 12. The spawn.
  auto child = spawn_chat_child(std::move(*assembled), resources);
  if (!child) {
    const std::string message = map_spawn_error(child.error());
    co_await emit_spawn_failure(in, message, running.start_time);
    resources.release();
    co_return std::unexpected(core::Error{message});
  }
  running.child = std::move(*child);

  co_await start_followers(in, running);

  if (!running.approval_outcome && in.turn.actor) {
    co_await runs::emit_run_event(in.turn.sink, "detail",
                                  json::Value{{"kind", "approval_transport_unavailable"},
                                              {"phase", "source_chat_required"},
                                              {"message", kApprovalTransportUnavailableMessage},
                                              {"protocol", "tovrin.approval.v1"},
                                              {"version", 1}});
  }
  co_return running;
}

}  // namespace ombrel::chat
