#include "voice/lifecycle_routes.hpp"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/crypto/crypto.hpp"
#include "http/url/query.hpp"
#include "json/writer.hpp"
#include "redaction/boundary.hpp"
#include "redaction/json_redaction.hpp"
#include "voice/session/call_inputs.hpp"
#include "voice/gpt_live/gpt_live_start.hpp"
#include "voice/session/session_guard.hpp"
#include "voice/voice_capability.hpp"
#include "voice/voice_texts.hpp"

namespace ombrel::voice {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kMissingAuthSession = "Missing request extension: AuthSession";
constexpr std::uint64_t kAfterCap = std::numeric_limits<std::uint64_t>::max() - 1;

struct VoiceEventsQuery {
  std::optional<std::uint64_t> after;
  static constexpr auto query_fields() { return std::tuple{http::query_field("after", &VoiceEventsQuery::after)}; }
};

std::optional<std::uint64_t> event_sequence(const nlohmann::json& entry) {
  auto found = entry.find("sequence");
  if (found == entry.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

using VoiceRoute = asio::awaitable<http::Reply> (*)(const std::shared_ptr<VoiceBrokerState>&, http::Request&);

http::Handler bind_route(const std::shared_ptr<VoiceBrokerState>& state, VoiceRoute route) {
  return [state, route](http::Request& request) { return route(state, request); };
}

}  // namespace

std::optional<std::string> voice_events_reply(const VoiceEventState& ring, std::uint64_t after, bool active,
                                              const VoiceChatBinding& binding) {
  after = std::min(after, kAfterCap);
  bool reset_required = false;
  if (!ring.events.empty()) {
    if (auto oldest = event_sequence(ring.events.front())) reset_required = *oldest > after + 1;
  }
  std::size_t size = 128;
  for (const auto& text : ring.event_texts) size += text.size() + 1;
  std::string out;
  out.reserve(size);
  json::Writer writer(out);
  writer.begin_object();
  writer.plain_key("active");
  writer.boolean(active);
  writer.plain_key("cursor");
  writer.unsigned_integer(ring.sequence);
  writer.plain_key("events");
  writer.begin_array();
  for (std::size_t i = 0; i < ring.events.size(); ++i) {
    auto sequence = event_sequence(ring.events[i]);
    if (!sequence || *sequence <= after) continue;
    if (ring.event_texts[i].empty()) return std::nullopt;
    writer.element();
    out.append(ring.event_texts[i]);
  }
  writer.end_array();
  writer.plain_key("reset_required");
  writer.boolean(reset_required);
  writer.plain_key("target");
  writer.value(redaction::sanitize_json_for_display(voice_chat_binding_json(binding)));
  writer.end_object();
  return out;
}

asio::awaitable<http::Reply> get_current_voice_session(const std::shared_ptr<VoiceBrokerState>& state,
                                                       http::Request& request) {
  const records::AuthSession* caller = request.extension<records::AuthSession>();
  if (caller == nullptr) co_return http::text_reply(500, std::string(kMissingAuthSession));
  if (!paired_device_voice_allowed(*state, *caller)) co_return http::empty_reply(403);
  co_await sweep_voice_calls(*state);
  const std::string owner = voice_owner_key(*caller);
  nlohmann::json reply = nlohmann::json::object();
  {
    LockedVoiceCalls calls = co_await state->lock_calls();
    std::optional<std::string> found;
    for (const auto& [id, entry] : *calls) {
      if (entry.owner == owner) {
        found = id;
        break;
      }
    }
    reply["session_id"] = found ? nlohmann::json(*found) : nlohmann::json(nullptr);
    reply["status"] = state->start_pending() ? "pending" : (found ? "active" : "idle");
  }
  co_return http::json_value_reply(reply);
}

asio::awaitable<http::Reply> poll_voice_session_events(const std::shared_ptr<VoiceBrokerState>& state,
                                                       http::Request& request) {
  const records::AuthSession* caller = request.extension<records::AuthSession>();
  if (caller == nullptr) co_return http::text_reply(500, std::string(kMissingAuthSession));
  const std::string id(request.param("id").value_or(""));
  auto query = http::read_query<VoiceEventsQuery>(request);
  if (!query) co_return std::move(query.error());
  auto session = co_await guard_voice_session(*state, *caller, id);
  if (!session) co_return http::empty_reply(session.error());
  VoiceSession& call = **session;
  std::optional<std::string> reply;
  {
    auto guard = co_await call.state_lock.lock();
    reply = voice_events_reply(call.state, query->after.value_or(0), live_voice_enabled(call, voice_gate_open(*state)),
                               call.binding());
  }
  if (!reply) {
    co_return http::Reply(redaction::kBoundaryFailureStatus, std::string(redaction::kBoundaryFailureContentType),
                          std::string(redaction::kBoundaryFailureBody));
  }
  co_return http::json_reply(std::move(*reply));
}

asio::awaitable<http::Reply> end_voice_session(const std::shared_ptr<VoiceBrokerState>& state,
                                               http::Request& request) {
  const records::AuthSession* caller = request.extension<records::AuthSession>();
  if (caller == nullptr) co_return http::text_reply(500, std::string(kMissingAuthSession));
  const std::string id(request.param("id").value_or(""));
  co_await sweep_voice_calls(*state);
  if (!core::is_uuid_text(id)) co_return http::empty_reply(404);
  const std::string owner = voice_owner_key(*caller);
  {
    LockedVoiceCalls calls = co_await state->lock_calls();
    auto found = calls->find(id);
    if (found != calls->end() && found->second.owner == owner) {
      co_await end_voice_call_locked(*state, calls, id);
      co_return http::empty_reply(204);
    }
  }
  co_return http::empty_reply(voice_call_recently_ended(*state, owner, id) ? 204 : 404);
}

void register_voice_broker_routes(http::Router& router, std::shared_ptr<VoiceBrokerState> state) {
  http::RouteTraits traits;
  traits.in_owner_broker_set = true;
  router.get("/api/collection/voice/sessions/current", bind_route(state, &get_current_voice_session), traits);
  router.post("/api/collection/voice/sessions", bind_route(state, &start_realtime_voice_session), traits);
  router.del("/api/collection/voice/sessions/:id", bind_route(state, &end_voice_session), traits);
  // A poll sends up to 256 events; each was given the display rules once,
  // when it was recorded, and the other members here, so the boundary does
  // not read the whole ring again on every poll.
  http::RouteTraits events_traits = traits;
  events_traits.boundary.whole_reply = true;
  router.get("/api/collection/voice/sessions/:id/events", bind_route(state, &poll_voice_session_events), events_traits);
  router.post("/api/collection/voice/sessions/:id/actions/:request_id", bind_route(state, &decide_voice_action),
              traits);
  register_voice_capability_route(router, state, gpt_live_capability_source(state));
  register_voice_call_input_routes(router, state);
}

}  // namespace ombrel::voice
