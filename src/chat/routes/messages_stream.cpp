#include "chat/routes/messages_stream.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "chat/intake/native_binding.hpp"
#include "chat/send/send_replies.hpp"
#include "chat/chat_state.hpp"
#include "chat/send/slash_preflight.hpp"
#include "chat/routes/steer_route.hpp"
#include "core/runtime/background.hpp"
#include "core/runtime/blocking.hpp"
#include "core/text/text.hpp"
#include "chat/route_errors.hpp"
#include "http/routing/route_traits.hpp"
#include "json/body.hpp"
#include "runs/launch/request_actor.hpp"
#include "sessions/session_records.hpp"
#include "store/app_store.hpp"
#include "tovrin/native/native_resolve.hpp"

namespace ombrel::chat {

namespace asio = boost::asio;

namespace {

http::Reply refuse(const SendPhaseTracker& tracker, const core::Error& error) {
  log_send_phase(tracker, SendPhase::terminal);
  return kChatErrors.reply(error);
}

http::Reply fixed_reply(const SendPhaseTracker& tracker, std::optional<std::string_view> run_id,
                        std::vector<http::SseEvent> events) {
  log_send_phase(tracker, SendPhase::user_persisted, run_id);
  log_send_phase(tracker, SendPhase::sse_first_event, run_id);
  log_send_phase(tracker, SendPhase::terminal, run_id);
  return runs::sse_response_headers(fixed_event_stream(std::move(events)),
                                    std::chrono::duration_cast<std::chrono::milliseconds>(http::kSseKeepAliveInterval));
}

}  // namespace

sessions::SessionsConfig sessions_config_of(const ChatConfig& config, const store::StoreService& service) {
  return {config.layout, config.data_dir, service.store_path(), config.duration_scale};
}

asio::awaitable<core::Result<records::Session>> resolve_send_session(const store::StoreServicePtr& service,
                                                                     const ChatConfig& config,
                                                                     const ChatSendRequest& request,
                                                                     core::Clock& clock) {
  co_return co_await sessions::check_session_agent(
      sessions::make_sessions_context(service, sessions_config_of(config, *service), clock), request.session_id,
      request.agent_id);
}

asio::awaitable<std::optional<core::Error>> bot_chat_first_send_blocked(
    const records::Session& session, const std::string& agent_home, const NativeSessionCheck& native_session_exists,
    core::BlockingPool& pool) {
  if (session.source != "bot-chat" || session.name != "Bot Chat") co_return std::nullopt;
  const std::string bound(core::trim(session.tovrin_session_id.value_or(std::string())));
  bool resumable = !bound.empty();
  if (resumable) {
    resumable = co_await core::blocking(pool, [check = native_session_exists, agent_home, bound] {
      return check ? check(agent_home, bound) : tovrin::native_session_exists(agent_home, bound);
    });
  }
  if (resumable) co_return std::nullopt;
  co_return core::Error{
      fmt::format("Bot Chat first send is unavailable: Tovrin must advertise {} before Ombrel can create the "
                  "hidden canonical session",
                  "tovrin.bot-chat.hidden-registry.v1"),
      core::ErrorCode::unavailable};
}

asio::awaitable<http::Reply> handle_messages_stream(const records::AuthSession* session,
                                                    std::optional<std::string> broker_actor,
                                                    SendPayloadOrRejection payload, ChatSendDeps deps,
                                                    SendContext context) {
  if (deps.clock == nullptr) deps.clock = &deps.chat->clock();
  auto actor = resolve_request_actor(session, broker_actor);
  if (!actor) co_return kChatErrors.reply(actor.error());
  if (!payload) co_return kChatErrors.reply(payload_rejection_error(payload.error()));
  if (auto refused = check_message_text(payload->content)) co_return kChatErrors.reply(*refused);

  SendPhaseTracker tracker =
      start_send_phase_tracker(payload->session_id, payload->client_message_id, *deps.clock, deps.chat->diag());
  log_send_phase(tracker, SendPhase::request_received);
  if (auto refused = check_send_attachments(payload->attachments)) co_return refuse(tracker, *refused);

  ChatSendRequest request = std::move(*payload);
  auto resolved = co_await resolve_send_session(deps.chat->store(), deps.chat->config(), request, *deps.clock);
  if (!resolved) co_return refuse(tracker, resolved.error());
  request.session_id = resolved->id;
  log_send_phase(tracker, SendPhase::ownership_resolved);
  if (auto blocked = co_await bot_chat_first_send_blocked(
          *resolved, deps.chat->layout().checked_profile_home(request.agent_id).value_or(std::string()),
          deps.native_session_exists, deps.chat->pool())) {
    co_return refuse(tracker, *blocked);
  }

  log_attachment_receipt(deps.chat->diag(), "/api/messages/stream", std::nullopt, request);
  std::string prepared = prepared_send_content(request);

  auto preflight = co_await run_slash_command_preflight(prepared, deps.chat->store(), deps.chat->layout().home(),
                                                        request, *deps.clock, deps.chat->pool(), deps.chat.get());
  if (auto* refused = std::get_if<core::Error>(&preflight)) co_return refuse(tracker, *refused);
  if (auto* answer = std::get_if<SlashCommandAnswer>(&preflight)) {
    co_return fixed_reply(tracker, std::nullopt, slash_command_reply_events(*answer));
  }

  AdmissionOptions options;
  options.context = std::move(context);
  options.native_session_exists = deps.native_session_exists;
  options.clock = deps.clock;
  auto admission = co_await admit_chat_send(*deps.chat, request, std::move(options));
  if (auto* refused = std::get_if<core::Error>(&admission)) co_return refuse(tracker, *refused);
  if (auto* duplicate = std::get_if<DuplicateSend>(&admission)) {
    const std::string run_id = duplicate->run_id.value_or(std::string());
    co_return fixed_reply(tracker, run_id, duplicate_send_reply_events(duplicate->user_message, duplicate->reply));
  }

  auto& admitted = std::get<AdmittedSend>(admission);
  log_send_phase(tracker, SendPhase::user_persisted, admitted.run.run_id);
  auto [sender, receiver] = runs::make_run_stream(runs::kRunStreamCapacity, *deps.clock, deps.chat->context().diag,
                                                 deps.stall_limit);
  if (deps.driver) {
    RunDriverStart start{tracker,         std::move(admitted),     std::move(request), std::move(prepared),
                         std::move(*actor), std::move(broker_actor), std::move(sender), deps.chat};
    core::spawn_background(co_await asio::this_coro::executor, "chat-run",
                           [driver = deps.driver, start = std::move(start)]() mutable -> asio::awaitable<void> {
                             co_await driver(std::move(start));
                           });
  }
  co_return runs::run_stream_reply(std::move(receiver));
}

SendPayloadOrRejection read_send_body(const http::Request& request) {
  if (request.body_limit_exceeded()) {
    return std::unexpected(std::string(json::kBufferFailurePrefix) + std::string(json::kLengthLimitExceeded));
  }
  auto payload = json::read_json_body<SendMessagePayload>(request.headers.get("content-type"), request.body);
  if (!payload) return std::unexpected(std::move(payload.error().body));
  return std::move(*payload);
}

void register_messages_stream_route(http::Router& router, ChatSendDeps deps) {
  auto shared = std::make_shared<const ChatSendDeps>(std::move(deps));
  http::Router group;
  http::RouteTraits traits;
  traits.in_owner_broker_set = true;
  traits.reply = http::RouteTraits::ReplyKind::kStream;
  traits.boundary.kept_members = kSlashCommandKeptMembers;
  group.post(
      "/api/messages/stream",
      [shared](http::Request& request) -> asio::awaitable<http::Reply> {
        // A relayed send acts for the broker actor's principal.
        co_return co_await handle_messages_stream(request.extension<records::AuthSession>(),
                                                  runs::request_broker_actor(request), read_send_body(request),
                                                  *shared);
      },
      traits);
  group.body_limit(kChatMessageRouteBodyLimit);
  router.merge(std::move(group));
}

}  // namespace ombrel::chat
