#include "voice/session/session_guard.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/crypto/crypto.hpp"
#include "http/json_payload.hpp"
#include "json/record.hpp"

template <>
struct ombrel::json::Record<ombrel::voice::ActionDecision> {
  using T = ombrel::voice::ActionDecision;
  static constexpr std::string_view name = "ActionDecision";
  static constexpr FieldInfo fields[] = {
      field<&T::approved>("approved"),
  };
  static constexpr bool deny_unknown_fields = true;
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::voice::ActionDecision);

namespace ombrel::voice {

namespace asio = boost::asio;

asio::awaitable<std::expected<std::shared_ptr<VoiceSession>, std::uint16_t>> guard_voice_session(
    VoiceBrokerState& state, const records::AuthSession& caller, const std::string& id) {
  if (!paired_device_voice_allowed(state, caller) || !core::is_uuid_text(id)) {
    co_return std::unexpected(std::uint16_t{404});
  }
  co_await sweep_voice_calls(state);
  const std::string owner = voice_owner_key(caller);
  bool own_call = false;
  {
    LockedVoiceCalls calls = co_await state.lock_calls();
    auto found = calls->find(id);
    if (found != calls->end() && found->second.owner == owner) {
      found->second.handle->mark_seen();
      own_call = true;
    }
  }
  if (!own_call) co_return std::unexpected(static_cast<std::uint16_t>(voice_call_recently_ended(state, owner, id) ? 410 : 404));
  LockedVoiceSessions sessions = co_await state.lock_sessions();
  auto found = sessions->find(id);
  if (found == sessions->end()) co_return std::unexpected(std::uint16_t{404});
  co_return found->second;
}

asio::awaitable<http::Reply> decide_voice_action(const std::shared_ptr<VoiceBrokerState>& state,
                                                 http::Request& request) {
  const records::AuthSession* caller = request.extension<records::AuthSession>();
  if (caller == nullptr) co_return http::text_reply(500, "Missing request extension: AuthSession");
  const std::string id(request.param("id").value_or(""));
  const std::string request_id(request.param("request_id").value_or(""));
  auto decision = http::read_json_payload<ActionDecision>(request);
  if (!decision) co_return std::move(decision.error());

  auto session = co_await guard_voice_session(*state, *caller, id);
  if (!session) co_return http::empty_reply(session.error());
  VoiceSession& call = **session;
  if (!live_voice_enabled(call, voice_gate_open(*state))) co_return http::error_response(410, "Voice session has ended");

  std::optional<core::ReplySlotSender<bool>> slot;
  {
    auto guard = co_await call.pending_lock.lock();
    auto node = call.pending_confirmations.extract(request_id);
    if (!node.empty()) slot.emplace(std::move(node.mapped()));
  }
  if (!slot) co_return http::error_response(409, "This request is no longer awaiting confirmation");
  if (!slot->deliver(decision->approved)) co_return http::error_response(409, "Confirmation expired");

  nlohmann::json event = nlohmann::json::object();
  event["approved"] = decision->approved;
  event["request_id"] = request_id;
  event["type"] = "action_resolved";
  co_await push_voice_event(call, std::move(event));
  co_return http::empty_reply(204);
}

}  // namespace ombrel::voice
