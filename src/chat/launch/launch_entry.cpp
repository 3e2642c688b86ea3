#include "chat/launch/launch_entry.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "chat/agent_service/service_turn.hpp"
#include "chat/chat_state.hpp"
#include "chat/finish/run_stop.hpp"
#include "chat/launch/launch_attachments.hpp"
#include "chat/intake/native_binding.hpp"
#include "chat/send/send_context.hpp"
#include "chat/texts/agent_log.hpp"
#include "core/runtime/blocking.hpp"
#include "core/text/text.hpp"
#include "runs/cancel_registry.hpp"
#include "store/app_store.hpp"
#include "tovrin/files/model_catalog.hpp"
#include "voice/session/live_calls.hpp"

namespace ombrel::chat {

namespace asio = boost::asio;

bool service_transport_selected(const std::optional<std::string>& value) {
  if (!value) return true;
  const std::string_view text(*value);
  if (!core::is_valid_utf8(text)) return true;
  std::string lowered(core::trim(text));
  for (char& c : lowered) c = core::ascii_lower(c);
  return lowered != "cli";
}

namespace {

// The chat's stop request for one launch: registered when the launch
// begins, so a stop reaches the turn during its preparation too, and let go
// of when the launch ends (a later launch of the chat may hold the entry by
// then, which stays).
class LaunchStopRequest {
 public:
  LaunchStopRequest(runs::RunCancelRegistry& registry, const std::optional<std::string>& chat_session_id)
      : registry_(registry), chat_session_id_(chat_session_id) {
    if (chat_session_id_) flag_ = registry_.register_flag(*chat_session_id_);
  }
  ~LaunchStopRequest() {
    if (flag_) registry_.remove_own(*chat_session_id_, flag_);
  }
  LaunchStopRequest(const LaunchStopRequest&) = delete;
  LaunchStopRequest& operator=(const LaunchStopRequest&) = delete;

  const runs::RunCancelFlag& flag() const { return flag_; }
  bool requested() const { return flag_ && flag_->load(); }

 private:
  runs::RunCancelRegistry& registry_;
  std::optional<std::string> chat_session_id_;
  runs::RunCancelFlag flag_;
};

std::optional<std::string> resume_differs_from_binding(const std::optional<std::string>& requested,
                                                       const std::optional<std::string>& bound) {
  if (!requested) return std::nullopt;
  if (bound && *bound == core::trim(*requested)) return std::nullopt;
  return requested;
}

// The resume id the command-line child is asked for: none when the request
// names the native session the chat is already bound to.
asio::awaitable<std::optional<std::string>> requested_resume_session_id(ChatState& chat,
                                                                        const runs::ChatLaunchRequest& request) {
  if (!request.resume_session_id || !request.turn.session_id) co_return request.resume_session_id;
  std::optional<std::string> bound;
  {
    auto store = co_await chat.store()->store()->read();
    if (auto recorded = recorded_native_session_id(*store, *request.turn.session_id)) bound = std::move(*recorded);
  }
  co_return resume_differs_from_binding(request.resume_session_id, bound);
}

asio::awaitable<std::expected<LaunchRoutePlan, runs::ChatLaunchError>> plan_launch_route(
    ChatState& chat, const runs::ChatLaunchRequest& request, const std::string& profile_home,
    const ChatLaunchDeps& deps) {
  LaunchRouteRequest route_request;
  route_request.layout = chat.config().layout;
  route_request.agent_id = request.turn.agent_id;
  route_request.profile_home = profile_home;
  route_request.run_id = request.turn.run_id;
  route_request.session_id = request.turn.session_id;
  route_request.resume_session_id = request.resume_session_id;
  route_request.quick_conversations = request.quick_conversations;
  route_request.store = chat.store()->store();
  route_request.clock = &chat.clock();
  route_request.pool = &chat.pool();
  route_request.diag = &chat.diag();
  if (request.turn.run_id) route_request.context = chat.voice_launch_settings().find(*request.turn.run_id);
  co_return co_await check_launch_route(
      std::move(route_request),
      deps.check_selection ? deps.check_selection
                           : catalog_model_selection_check(chat.pool(), chat.diag(), chat.config().layout,
                                                           tovrin::model_catalog_timeout(chat.config().duration_scale)));
}

}  // namespace

asio::awaitable<runs::ChatLaunchResult> launch_chat_run(ChatState& chat, runs::ChatLaunchRequest request,
                                                        const ChatLaunchDeps& deps) {
  const runs::ChatLaunchError stopped{std::string(explicit_stop_message(deps.service_transport)),
                                      core::ErrorCode::cancelled};
  LaunchStopRequest stop(chat.cancels(), request.turn.session_id);
  // A stop that came before the request was registered (while the run was
  // admitted, waited for its turn or for a provider retry) is in the run's
  // record; the chat's stop writes it under the write lock together with
  // setting the request.
  if (request.turn.run_id) {
    auto store = co_await chat.store()->store()->read();
    if (run_stopped_by_user(*store, *request.turn.run_id)) co_return std::unexpected(stopped);
  }

  // The agent id names folders below; nothing is touched for one that could
  // leave the agent root.
  const tovrin::Layout& layout = chat.layout();
  const std::optional<std::string> checked_home = layout.checked_profile_home(request.turn.agent_id);
  if (!checked_home) {
    co_return std::unexpected(
        core::Error{std::string(tovrin::kInvalidAgentProfileIdMessage), core::ErrorCode::invalid_input});
  }

  const std::string home = layout.home();
  const std::string profile_home = *checked_home;
  struct stat info{};
  if (::stat(profile_home.c_str(), &info) != 0) {
    co_return std::unexpected(
        core::Error{fmt::format("Agent home not found: {}", profile_home), core::ErrorCode::not_found});
  }

  const std::string folders[] = {home, profile_home};
  if (auto disk = co_await runs::check_disk_space(folders, deps.disk); !disk) {
    co_return std::unexpected(std::move(disk.error()));
  }

  auto attachments =
      co_await prepare_launch_attachments(request.content, request.attachments, chat.config().data_dir, chat.context());
  if (!attachments) co_return std::unexpected(std::move(attachments.error()));

  std::string executable =
      co_await core::blocking(chat.pool(), [layout = chat.config().layout] { return layout->executable(); });
  std::string display_label = agent_display_label(request.agent_display_name, request.turn.agent_id);

  auto plan = co_await plan_launch_route(chat, request, profile_home, deps);
  if (!plan) co_return std::unexpected(std::move(plan.error()));

  // Nothing of the turn has started yet: a stop during the preparation ends
  // it here.
  if (stop.requested()) co_return std::unexpected(stopped);

  std::vector<std::filesystem::path> image_paths(attachments->images.begin(), attachments->images.end());
  runs::RunEventSink sink =
      runs::make_run_event_sink(request.turn.run_id, request.stream, chat.shared_from_this(), chat.clock());

  if (deps.service_transport) {
    if (!deps.service_turn) {
      co_return std::unexpected(core::Error{std::string(kServiceTurnUnavailableMessage), core::ErrorCode::unavailable});
    }
    ServiceTurnRequest turn;
    turn.route_provider = plan->route.provider;
    turn.route_model = plan->route.model;
    turn.turn = request.turn;
    turn.turn.sink = std::move(sink);
    turn.message = std::move(attachments->content);
    turn.image_paths = std::move(image_paths);
    turn.skills = request.skills;
    turn.resume_session_id = plan->resume_session_id;
    turn.requested_provider = plan->requested_provider;
    turn.requested_model = plan->requested_model;
    if (!request.quick_conversations) turn.reasoning_effort = plan->reasoning_effort;
    turn.context_text = plan->context_text;
    turn.quick_conversations = request.quick_conversations;
    turn.cancel = stop.flag();
    co_return co_await deps.service_turn(chat, std::move(turn));
  }

  if (!deps.cli_turn) {
    co_return std::unexpected(core::Error{std::string(kCliTurnUnavailableMessage), core::ErrorCode::unavailable});
  }
  PreparedChatLaunch prepared;
  prepared.requested_resume_session_id = co_await requested_resume_session_id(chat, request);
  prepared.user_home = home;
  prepared.agent_root = layout.root();
  prepared.profile_home = profile_home;
  prepared.executable = std::move(executable);
  prepared.display_label = std::move(display_label);
  prepared.content = std::move(attachments->content);
  prepared.image_paths = std::move(image_paths);
  prepared.plan = std::move(*plan);
  prepared.cancel = stop.flag();
  prepared.request = std::move(request);
  prepared.request.turn.sink = std::move(sink);
  co_return co_await deps.cli_turn(chat, std::move(prepared));
}

namespace {

PreparedChatChild child_start_inputs(ChatState& chat, const PreparedChatLaunch& p) {
  PreparedChatChild in;
  in.layout = chat.config().layout;
  in.quick_workers = chat.config().quick_workers;
  in.voice_calls = &chat.voice().live_calls();
  in.live_voice_feature = chat.voice().live_voice_feature();
  in.user_home = p.user_home;
  in.profile_home = p.profile_home;
  in.executable = p.executable;
  in.turn = p.request.turn;
  in.content = p.content;
  in.image_paths = p.image_paths;
  in.route = p.plan;
  in.skills = p.request.skills;
  in.quick_conversations = p.request.quick_conversations;
  in.pool = &chat.pool();
  in.diag = &chat.diag();
  return in;
}

// The configured voice tool server, its stop left in `stop`.
VoiceToolServerStart voice_server_start(ChatState& chat, std::shared_ptr<std::function<void()>> stop) {
  if (!chat.config().voice_tool_server) return nullptr;
  return [&chat, stop](core::UniqueFd server_end, std::shared_ptr<voice::VoiceSession> call) {
    *stop = chat.config().voice_tool_server(chat, std::move(server_end), std::move(call));
    return static_cast<bool>(*stop);
  };
}

SupervisedChild supervised_child(RunningChatChild& running, const PreparedChatLaunch& p) {
  SupervisedChild run;
  run.child = std::move(running.child);
  run.turn = p.request.turn;
  run.display_label = p.display_label;
  run.message = p.content;
  run.profile_home = p.profile_home;
  run.session_id_file = running.session_id_file;
  run.agent_log_path = running.agent_log_path;
  run.launch_mark = running.launch_mark;
  run.resume_session_id = p.plan.resume_session_id;
  run.requested_resume_session_id = p.requested_resume_session_id;
  run.route_provider = p.plan.route.provider;
  run.route_model = p.plan.route.model;
  run.requested_provider = p.plan.requested_provider;
  run.requested_model = p.plan.requested_model;
  run.cancel = p.cancel;
  run.reasoning_follower = std::move(running.reasoning_follower);
  run.liveness = running.liveness;
  run.agent_log_follower = std::move(running.agent_log_follower);
  run.transcript_cursor = std::move(running.transcript_cursor);
  return run;
}

}  // namespace

asio::awaitable<runs::ChatLaunchResult> run_cli_chat_turn(ChatState& chat, PreparedChatLaunch prepared,
                                                          SupervisionTimings timings,
                                                          std::shared_ptr<approvals::Registry> approvals) {
  PreparedChatChild inputs = child_start_inputs(chat, prepared);
  // The voice server's stop, kept until the launch's resources take it.
  auto voice_stop = std::make_shared<std::function<void()>>();
  inputs.start_voice_server = voice_server_start(chat, voice_stop);
  auto running = co_await start_chat_child(std::move(inputs));
  if (!running) {
    if (*voice_stop) (*voice_stop)();
    co_return std::unexpected(std::move(running.error()));
  }
  // Let go of after the supervision, whichever way it ends; the approval
  // socket's service end goes to the supervision's reader.
  std::unique_ptr<ChatLaunchResources> resources = std::move(running->resources);
  if (resources) {
    resources->stop_voice_server = std::move(*voice_stop);
  } else if (*voice_stop) {
    (*voice_stop)();
  }
  SupervisedChild run = supervised_child(*running, prepared);
  if (resources && resources->approval) run.approval_socket = std::move(resources->approval->service_end);
  run.approvals = std::move(approvals);
  auto result = co_await supervise_chat_child(chat, std::move(run), timings);
  if (resources) resources->release();
  co_return result;
}

ChatLaunchDeps production_chat_launch_deps(std::shared_ptr<tovrin::Platform> platform,
                                           std::shared_ptr<approvals::Registry> approvals, const ChatConfig& config,
                                           const core::ServiceContext& context) {
  core::Clock& clock = context.clock;
  ChatLaunchDeps deps;
  deps.check_selection = catalog_model_selection_check(context.blocking, context.diag, config.layout,
                                                       tovrin::model_catalog_timeout(config.duration_scale));
  deps.service_transport = config.service_transport;
  SupervisionTimings timings = scaled_supervision_timings(config.duration_scale);
  timings.clock = &clock;
  deps.cli_turn = [timings, approvals](ChatState& chat, PreparedChatLaunch prepared) {
    return run_cli_chat_turn(chat, std::move(prepared), timings, approvals);
  };
  deps.service_turn = [platform = std::move(platform), approvals, scale = config.duration_scale, &clock](
                          ChatState& chat, ServiceTurnRequest request) {
    ServiceTurnConfig turn_config = default_service_turn_config(platform, approvals, scale);
    turn_config.clock = &clock;
    return run_chat_turn_via_service(chat, std::move(request), std::move(turn_config));
  };
  return deps;
}

}  // namespace ombrel::chat
