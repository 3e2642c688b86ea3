#include "calls/tools/voice_tool_dispatch.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "calls/chat/voice_chat.hpp"
#include "calls/tools/voice_tool_ops.hpp"
#include "json/writer.hpp"
#include "chat/service.hpp"
#include "voice/session/live_calls.hpp"
#include "store/app_store.hpp"
#include "voice/voice_texts.hpp"

namespace ombrel::calls {

namespace asio = boost::asio;
using Json = nlohmann::json;
using Outcome = sessions::ApiResult<Json>;
using Record = std::shared_ptr<const voice::VoiceToolRecord>;
// Every success comes out of the call's cache: the record stored for it.
using Settled = sessions::ApiResult<Record>;

namespace {

core::Error failure(core::ErrorCode kind, std::string_view message) { return core::Error{std::string(message), kind}; }

bool live(const CallsRoom& room, const voice::VoiceSession& session) {
  return voice::live_voice_enabled(session, room.send.chat->voice().live_voice_feature());
}

// A call bound to one chat reads only that chat.
bool within_scope(const voice::VoiceSession& session, const voice::Action& a) {
  const auto& scope = session.scope();
  if (!scope.is_chat()) return true;
  if (a.op != "status" && a.op != "context" && a.op != "history") return false;
  if (a.session_id && *a.session_id != session.binding().session_id) return false;
  return !a.agent_id || *a.agent_id == session.binding().agent_id;
}

bool is_change(const std::string& op) { return op == "send" || op == "steer"; }

asio::awaitable<bool> agent_known(const CallsRoom& room, const std::string& agent_id) {
  auto store = co_await room.sessions.store->read();
  co_return store->agents.contains(agent_id);
}

Json proposal_event(const Json& form, const std::optional<records::Session>& target) {
  Json event = Json::object();
  event["request"] = form;
  event["target_name"] = target ? Json(target->name) : Json(nullptr);
  event["type"] = "action_proposed";
  return event;
}

Json resolved_event(const std::string& request_id) {
  Json event = Json::object();
  event["approved"] = false;
  event["request_id"] = request_id;
  event["type"] = "action_resolved";
  return event;
}

Json completed_event(const voice::Action& a, const Json& result) {
  Json event = Json::object();
  event["op"] = a.op;
  event["request_id"] = a.request_id;
  event["result"] = result;
  event["type"] = "action_completed";
  return event;
}

// Registers the pending entry, announces the proposal and waits for the
// person's answer. The entry is registered before the proposal goes out, so
// a decision can never miss it; an abandoned wait leaves it closed.
asio::awaitable<bool> ask_confirmation(const CallsRoom& room, voice::VoiceSession& session, const Json& form,
                                       const std::string& request_id, const std::optional<records::Session>& target) {
  auto [sender, receiver] = core::make_reply_slot<bool>();
  {
    auto guard = co_await session.pending_lock.lock();
    // Replacing an entry drops its sender, which closes its slot.
    session.pending_confirmations.insert_or_assign(request_id, std::move(sender));
  }
  co_await voice::push_voice_event(session, proposal_event(form, target));
  const auto decision = co_await receiver.receive_within(room.confirmation_window, *room.send.clock);
  {
    auto guard = co_await session.pending_lock.lock();
    session.pending_confirmations.erase(request_id);
  }
  co_return decision.value_or(false);
}

// Stores a result under its request id, written once for every reply that
// will carry it.
Record remember(voice::VoiceSession& session, const std::string& request_id, const Json& form, Json result) {
  auto record = std::make_shared<voice::VoiceToolRecord>();
  record->request = form;
  record->result_text = json::dump(result);
  record->result = std::move(result);
  session.tool_requests[request_id] = record;
  return record;
}

// Steps after the cache: the target, the agent check, the confirmation and
// the operation. The tool lock is held by the caller.
asio::awaitable<Settled> admit_and_run(const CallsRoom& room, const voice::Action& a,
                                       voice::VoiceSession& session, const Json& form) {
  std::optional<records::Session> target;
  if (a.session_id && a.agent_id) {
    auto found = co_await resolve_voice_chat(room.sessions, *a.session_id, *a.agent_id);
    if (!found) co_return std::unexpected(std::move(found.error()));
    target = std::move(*found);
  }
  if (a.op == "create" && !co_await agent_known(room, *a.agent_id)) {
    co_return std::unexpected(failure(core::ErrorCode::not_found, "Unknown agent"));
  }
  if (a.op == "create" || is_change(a.op)) {
    const bool approved = co_await ask_confirmation(room, session, form, a.request_id, target);
    if (!approved || !live(room, session)) {
      Record refusal = remember(session, a.request_id, form, voice_refusal_object());
      co_await voice::push_voice_event(session, resolved_event(a.request_id));
      co_return refusal;
    }
    if (target) {
      // The chat may have gone while the person decided.
      auto fresh = co_await resolve_voice_chat(room.sessions, *a.session_id, *a.agent_id);
      if (!fresh) co_return std::unexpected(std::move(fresh.error()));
      target = std::move(*fresh);
    }
  }
  auto outcome = co_await execute_voice_tool_op(room, session, a, target);
  Record cached =
      remember(session, a.request_id, form, outcome ? std::move(*outcome) : voice_failure_object(outcome.error().message));
  co_await voice::push_voice_event(session, completed_event(a, cached->result));
  // The failure object is only what a later identical request gets back.
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return cached;
}

// The whole dispatch; the tool lock is let go on every way out.
asio::awaitable<Settled> settle(const CallsRoom& room, voice::Action action, voice::VoiceSession& session) {
  if (auto valid = voice::validate_voice_tool_request(action); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  if (!live(room, session)) co_return std::unexpected(failure(core::ErrorCode::unavailable, kVoiceCallEnded));
  if (!within_scope(session, action)) {
    co_return std::unexpected(failure(core::ErrorCode::forbidden, kVoiceChatScopeRefusal));
  }
  const Json form = voice::voice_tool_request_json(action);

  auto tool_guard = co_await session.tool_lock.lock();
  if (auto cached = session.tool_requests.find(action.request_id); cached != session.tool_requests.end()) {
    if (cached->second->request == form) co_return cached->second;
    co_return std::unexpected(failure(core::ErrorCode::conflict, kVoiceRequestIdReused));
  }
  if (session.tool_requests.size() >= kVoiceToolCacheSize) {
    co_return std::unexpected(failure(core::ErrorCode::too_large, kVoiceActionLimit));
  }
  co_return co_await admit_and_run(room, action, session, form);
}

}  // namespace

core::Clock::Duration scaled_voice_confirmation_window(double duration_scale) {
  if (!(duration_scale > 0 && duration_scale < 1)) return kVoiceConfirmationWindow;
  return std::chrono::duration_cast<core::Clock::Duration>(
      std::chrono::duration<double>(static_cast<double>(kVoiceConfirmationWindow.count()) * duration_scale));
}

Json voice_refusal_object() {
  Json out = Json::object();
  out["accepted"] = false;
  out["message"] = "No action was performed.";
  out["status"] = "denied_or_expired";
  return out;
}

Json voice_failure_object(std::string_view message) {
  Json out = Json::object();
  out["accepted"] = false;
  out["message"] = voice::clip_redacted(message, voice::kVoiceToolMessageMax);
  out["status"] = "failed";
  return out;
}

asio::awaitable<Outcome> dispatch_voice_tool_request(const CallsRoom& room, voice::Action action,
                                                     voice::VoiceSession& session) {
  auto settled = co_await settle(room, std::move(action), session);
  if (!settled) co_return std::unexpected(std::move(settled.error()));
  co_return (*settled)->result;
}

asio::awaitable<std::string> voice_action_reply_text(const CallsRoom& room, voice::VoiceSession& session,
                                                     voice::Action action) {
  const std::string request_id = action.request_id;
  auto settled = co_await settle(room, std::move(action), session);
  if (!settled) {
    co_return json::dump(voice::voice_action_reply(request_id, core::fail(std::move(settled.error().message))));
  }
  co_return voice::voice_action_success_text(request_id, (*settled)->result_text);
}

}  // namespace ombrel::calls
