#include "chat/routes/message_route.hpp"

#include <memory>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "chat/intake/admission.hpp"
#include "chat/intake/chat_context.hpp"
#include "chat/texts/failure_report.hpp"
#include "chat/routes/messages_stream.hpp"
#include "chat/intake/native_binding.hpp"
#include "chat/finish/run_finalisation.hpp"
#include "chat/finish/run_persistence.hpp"
#include "chat/supervise/run_supervision.hpp"
#include "chat/intake/send_checks.hpp"
#include "chat/send/send_replies.hpp"
#include "chat/send/skills_catalog.hpp"
#include "chat/send/slash_preflight.hpp"
#include "chat/routes/steer_route.hpp"
#include "core/runtime/blocking.hpp"
#include "core/crypto/crypto.hpp"
#include "core/diag.hpp"
#include "core/text/text.hpp"
#include "http/error_debug.hpp"
#include "chat/route_errors.hpp"
#include "json/body.hpp"
#include "records/activity.hpp"
#include "runs/events/run_events.hpp"
#include "sessions/maintenance/session_naming.hpp"
#include "sessions/listing/session_tables.hpp"
#include "store/logs/activity.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"
#include "tovrin/native/native_resolve.hpp"

namespace ombrel::chat {

namespace asio = boost::asio;
using records::Message;

namespace {

constexpr int kBindingProbeRounds = 3;

using TurnResult = core::Result<SendMessageReply>;

struct TurnStart {
  std::optional<std::string> resume_native_session_id;
  std::string prompt;
};

// The session's binding to a native session checked and the prompt built.
// The agent platform is probed before the write lock is taken; the probe
// counts only while the session is still bound to the id probed.
asio::awaitable<core::Result<TurnStart>> start_turn(const FullChatTurnDeps& deps, const std::string& session_id,
                                                    const std::string& profile_home, const std::string& content) {
  const NativeSessionCheck check =
      deps.native_session_exists ? deps.native_session_exists
                                 : NativeSessionCheck([](const std::string& home, const std::string& id) {
                                     return tovrin::native_session_exists(home, id);
                                   });
  const store::StoreHandle& handle = deps.service->store();
  enum class Hold { probe_again, session_not_found, started };
  for (int round = 0; round < kBindingProbeRounds; ++round) {
    std::optional<std::optional<std::string>> bound;
    {
      auto view = co_await handle->read();
      bound = recorded_native_session_id(*view, session_id);
    }
    if (!bound) {
      co_return std::unexpected(
          core::Error{fmt::format("Session not found: {}", session_id), core::ErrorCode::not_found});
    }
    std::optional<NativeSessionProbe> probe;
    if (*bound && !profile_home.empty()) {
      const bool exists =
          co_await core::blocking(*deps.pool, [check, profile_home, id = **bound] { return check(profile_home, id); });
      probe = NativeSessionProbe{**bound, exists};
    }
    const bool last_round = round + 1 == kBindingProbeRounds;
    // A stale binding is cleared and saved before the turn starts; the
    // prompt is built in the same hold.
    auto committed = co_await deps.service->commit(
        [&](store::AppStore& store) -> store::Mutated<std::pair<Hold, TurnStart>> {
          if (recorded_native_session_id(store, session_id) != bound && !last_round) {
            return store::unchanged(std::pair{Hold::probe_again, TurnStart{}});
          }
          TurnStart start;
          const NativeBindingCheck binding = check_session_native_binding(
              store, session_id, probe, core::DateTime::from_time_point(deps.clock->wall_now()));
          if (binding.kind == NativeBindingCheck::Kind::session_not_found) {
            return store::unchanged(std::pair{Hold::session_not_found, TurnStart{}});
          }
          bool stale = false;
          if (binding.kind == NativeBindingCheck::Kind::checked) {
            start.resume_native_session_id = binding.binding.resumable;
            stale = binding.binding.stale.has_value();
          } else {
            // The binding kept moving while it was probed: the latest id is
            // resumed unchecked rather than holding the send any longer.
            start.resume_native_session_id = binding.id_to_probe;
          }
          const records::Session& session = store.sessions.at(session_id);
          std::span<const Message> history;
          if (auto list = store.messages.find(session_id); list != store.messages.end()) history = list->second;
          start.prompt = build_recovery_prompt(history, content, session.context_summary);
          return {std::pair{Hold::started, std::move(start)}, stale};
        },
        store::Durability::sync);
    auto& [hold, start] = committed.value;
    if (hold == Hold::probe_again) continue;
    if (hold == Hold::session_not_found) {
      co_return std::unexpected(
          core::Error{fmt::format("Session not found: {}", session_id), core::ErrorCode::not_found});
    }
    if (!committed.saved) co_return std::unexpected(core::Error{committed.saved.error().message});
    co_return std::move(start);
  }
  co_return std::unexpected(core::Error{fmt::format("Session not found: {}", session_id), core::ErrorCode::not_found});
}

// After the reply or failure message was added: the session follows it,
// the agent counts the turn's messages, the activity is recorded. A chat
// deleted while the turn worked gets nothing back.
void record_turn_end(store::AppStore& store, const Message& message, const std::string& agent_id,
                     std::uint64_t stored_messages, std::string activity_text) {
  if (!store.sessions.contains(message.session_id)) return;
  sessions::add_session_message(store, message);
  count_agent_messages(store, agent_id, stored_messages);
  sessions::record_message_activity(store, agent_id, std::move(activity_text), message.created_at);
}

asio::awaitable<TurnResult> finish_failed_turn(const FullChatTurnDeps& deps, const SendMessagePayload& request,
                                               const std::optional<std::string>& resumed, Message user,
                                               core::Error error) {
  deps.diag->line(fmt::format("[ERROR] invoke_tovrin_chat failed for agent '{}': {}", request.agent_id,
                              http::api_error_record_debug(kChatErrors.api_error(error))));

  // The checkpoint and the report read the agent's files and database:
  // on the blocking pool, with no store lock held.
  struct Finalised {
    AgentRunCheckpoint checkpoint;
    FailureReport report;
  };
  Finalised done = co_await core::blocking(*deps.pool, [layout = deps.config.layout, agent_id = request.agent_id,
                                                        session_id = request.session_id, resumed, error]() {
    Finalised out;
    out.checkpoint = collect_run_checkpoint(*layout, agent_id, session_id, resumed, error.message);
    std::optional<std::string_view> native;
    if (out.checkpoint.tovrin_session_id) native = *out.checkpoint.tovrin_session_id;
    out.report = finalize_failed_run(
        *layout,
        FailedTurn{agent_id, session_id, native, kChatErrors.status(error.code), error.message, &out.checkpoint},
        provider_failure_reads());
    return out;
  });
  const std::optional<std::string> evidence_native = done.checkpoint.tovrin_session_id;

  const tovrin::ModelRoute route =
      co_await resolve_run_session_route(*deps.pool, *deps.diag, deps.config.layout, deps.service->store(),
                                         request.session_id, request.agent_id,
                                         evidence_native ? evidence_native : resumed);
  Message failure = new_assistant_message(request.session_id, route, *deps.clock);
  failure.content = done.report.visible_text;
  failure.execution_details = done.report.diagnostics;

  auto committed = co_await deps.service->commit(
      [&](store::AppStore& store) {
        if (done.report.attention_required) open_recovery_task(store, done.report, done.checkpoint, *deps.clock);
        record_turn_end(store, failure, request.agent_id, 1,
                        fmt::format("Chat error in session {}", request.session_id));
        if (evidence_native) record_native_binding(store, request.session_id, *evidence_native);
      },
      store::Durability::sync);
  if (!committed.saved) co_return std::unexpected(core::Error{committed.saved.error().message});
  co_return SendMessageReply{std::move(user), std::move(failure), std::nullopt};
}

asio::awaitable<TurnResult> finish_completed_turn(const FullChatTurnDeps& deps, const SendMessagePayload& request,
                                                  Message user, runs::ChatLaunchOutcome outcome) {
  std::optional<std::string> native;
  if (!core::trim(outcome.session_id).empty()) native = outcome.session_id;
  const tovrin::ModelRoute route = co_await resolve_run_session_route(
      *deps.pool, *deps.diag, deps.config.layout, deps.service->store(), request.session_id, request.agent_id, native);
  Message reply = new_assistant_message(request.session_id, route, *deps.clock);
  reply.content = std::move(outcome.content);
  if (!outcome.tool_calls.empty()) reply.tool_calls = std::move(outcome.tool_calls);
  if (!core::trim(outcome.execution_details).empty()) reply.execution_details = std::move(outcome.execution_details);
  if (outcome.reasoning && !core::trim(*outcome.reasoning).empty()) reply.reasoning = std::move(outcome.reasoning);

  auto committed = co_await deps.service->commit(
      [&](store::AppStore& store) {
        record_turn_end(store, reply, request.agent_id, 2,
                        fmt::format("Chat message in session {}", request.session_id));
        if (native) record_native_binding(store, request.session_id, *native);
      },
      store::Durability::sync);
  if (!committed.saved) co_return std::unexpected(core::Error{committed.saved.error().message});
  co_return SendMessageReply{std::move(user), std::move(reply), std::nullopt};
}

}  // namespace

asio::awaitable<TurnResult> run_full_chat_turn(const records::AuthSession* session,
                                               std::optional<std::string> broker_actor,
                                               std::expected<SendMessagePayload, std::string> payload,
                                               FullChatTurnDeps deps) {
  auto actor = resolve_request_actor(session, broker_actor);
  if (!actor) co_return std::unexpected(std::move(actor.error()));
  if (!payload) co_return std::unexpected(payload_rejection_error(payload.error()));
  if (auto refused = check_message_text(payload->content)) co_return std::unexpected(std::move(*refused));
  if (auto refused = check_send_attachments(payload->attachments)) co_return std::unexpected(std::move(*refused));

  SendMessagePayload request = std::move(*payload);
  auto resolved = co_await resolve_send_session(deps.service, deps.config, request, *deps.clock);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  request.session_id = resolved->id;

  {
    auto view = co_await deps.service->store()->read();
    if (auto prior = find_prior_send(*view, request.session_id, request.client_message_id); prior && prior->reply) {
      co_return SendMessageReply{std::move(prior->user_message), std::move(*prior->reply), std::nullopt};
    }
  }

  const std::string content = prepared_send_content(request);
  const std::string profile_home = deps.config.layout->checked_profile_home(request.agent_id).value_or(std::string());
  auto start = co_await start_turn(deps, request.session_id, profile_home, content);
  if (!start) co_return std::unexpected(std::move(start.error()));

  auto preflight = co_await run_slash_command_preflight(content, deps.service, deps.config.layout->home(), request,
                                                       *deps.clock, *deps.pool, deps.chat.get());
  if (auto* refused = std::get_if<core::Error>(&preflight)) co_return std::unexpected(std::move(*refused));
  if (auto* answer = std::get_if<SlashCommandAnswer>(&preflight)) {
    co_return SendMessageReply{std::move(answer->user_message), std::move(answer->assistant_message),
                               std::move(answer->outcome)};
  }

  // A server started without a launcher cannot run the turn: refused before
  // the message is stored, so the chat keeps no send that was never tried.
  if (!deps.launcher) {
    co_return std::unexpected(core::Error{std::string(runs::kNoChatLauncher), core::ErrorCode::unavailable});
  }

  std::vector<std::string> skills = co_await core::blocking(
      *deps.pool, [home = deps.config.layout->home(), content] { return mention_skills_in_text(home, content); });

  Message user;
  user.id = core::uuid_v4();
  user.session_id = request.session_id;
  user.role = records::MessageRole::user;
  user.content = content;
  user.created_at = runs::now_date_time(*deps.clock);
  user.attachments = request.attachments;
  user.client_message_id = request.client_message_id;
  auto stored = co_await deps.service->commit(
      [&](store::AppStore& store) {
        sessions::apply_derived_title_if_placeholder(store, request.session_id, user.content);
        sessions::add_session_message(store, user);
      },
      store::Durability::sync);
  if (!stored.saved) co_return std::unexpected(core::Error{stored.saved.error().message});

  // The turn waits behind the chat's earlier runs and for a running-turn
  // slot; one that waited continues what the run before it bound.
  std::shared_ptr<TurnPlace> place;
  std::optional<std::string> resume = start->resume_native_session_id;
  std::optional<runs::ChatLaunchError> not_started;
  if (deps.turns) {
    place = deps.turns->join(request.session_id);
    TurnWaitOptions wait;
    wait.clock = deps.clock;
    wait.deadline = deps.clock->mono_now() + deps.turn_wait_limit;
    const TurnEntry entry = co_await deps.turns->enter(*place, std::move(wait));
    if (entry == TurnEntry::stopped) {
      not_started = core::Error{std::string(kExplicitStopMessage), core::ErrorCode::cancelled};
    } else if (entry == TurnEntry::expired) {
      not_started = core::Error{std::string(kTurnNeverCameError), core::ErrorCode::unavailable};
    } else if (place->ahead_when_taken() > 0) {
      auto view = co_await deps.service->store()->read();
      if (auto bound = recorded_native_session_id(*view, request.session_id)) resume = *bound;
    }
  }
  if (not_started) {
    co_return co_await finish_failed_turn(deps, request, resume, std::move(user), std::move(*not_started));
  }

  runs::ChatLaunchRequest launch;
  launch.turn.agent_id = request.agent_id;
  launch.content = start->prompt;
  launch.attachments = request.attachments;
  launch.resume_session_id = resume;
  launch.turn_hold = place;
  launch.turn.session_id = request.session_id;
  launch.turn.actor = *actor;
  launch.skills = std::move(skills);
  launch.quick_conversations = request.quick_conversations;
  runs::ChatLaunchResult result = co_await deps.launcher(std::move(launch));
  if (!result) {
    co_return co_await finish_failed_turn(deps, request, resume, std::move(user), std::move(result.error()));
  }
  co_return co_await finish_completed_turn(deps, request, std::move(user), std::move(*result));
}

asio::awaitable<http::Reply> send_message(const FullChatTurnDeps& deps, http::Request& request) {
  // A relayed send acts for the broker actor's principal.
  auto reply = co_await run_full_chat_turn(request.extension<records::AuthSession>(),
                                           runs::request_broker_actor(request), read_send_body(request), deps);
  if (!reply) co_return kChatErrors.reply(reply.error());
  std::string body;
  try {
    body = json::to_text(*reply);
  } catch (const std::exception& e) {
    co_return http::text_reply(500, e.what());
  }
  co_return http::json_reply(std::move(body));
}

void register_send_message_route(http::Router& router, FullChatTurnDeps deps) {
  auto shared = std::make_shared<const FullChatTurnDeps>(std::move(deps));
  http::Router group;
  http::RouteTraits traits;
  traits.in_owner_broker_set = true;
  traits.boundary.kept_members = kSlashCommandKeptMembers;
  group.post("/api/messages", [shared](http::Request& request) { return send_message(*shared, request); }, traits);
  group.body_limit(kChatMessageRouteBodyLimit);
  router.merge(std::move(group));
}

}  // namespace ombrel::chat
