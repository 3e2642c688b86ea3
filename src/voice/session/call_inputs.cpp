#include "voice/session/call_inputs.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "http/error_status.hpp"
#include "core/text/text.hpp"
#include "http/json_payload.hpp"
#include "json/record.hpp"
#include "voice/direct/direct_call_access.hpp"
#include "voice/session/session_guard.hpp"
#include "voice/wire/voice_frames.hpp"
#include "voice/voice_texts.hpp"

namespace ombrel::voice::detail {

// The context route's body: an app view whose page is required.
struct ContextLocationBody {
  double lat = 0;
  double lon = 0;
};

struct ContextBody {
  std::string page;
  std::optional<std::string> session_id;
  std::optional<std::string> agent_id;
  std::optional<ContextLocationBody> location;
};

}  // namespace ombrel::voice::detail

OMBREL_JSON_DECLARE_CODEC(ombrel::voice::detail::ContextLocationBody);
OMBREL_JSON_DECLARE_CODEC(ombrel::voice::detail::ContextBody);

template <>
struct ombrel::json::Record<ombrel::voice::detail::ContextLocationBody> {
  using T = ombrel::voice::detail::ContextLocationBody;
  static constexpr std::string_view name = "VoiceLocation";
  static constexpr FieldInfo fields[] = {
      field<&T::lat>("lat"),
      field<&T::lon>("lon"),
  };
  static constexpr bool deny_unknown_fields = true;
};

template <>
struct ombrel::json::Record<ombrel::voice::detail::ContextBody> {
  using T = ombrel::voice::detail::ContextBody;
  static constexpr std::string_view name = "AppView";
  static constexpr FieldInfo fields[] = {
      field<&T::page>("page"),
      field<&T::session_id>("session_id"),
      field<&T::agent_id>("agent_id"),
      field<&T::location>("location"),
  };
  static constexpr bool deny_unknown_fields = true;
};

template <>
struct ombrel::json::Record<ombrel::voice::DirectTranscript> {
  using T = ombrel::voice::DirectTranscript;
  static constexpr std::string_view name = "DirectTranscript";
  static constexpr FieldInfo fields[] = {
      field<&T::role>("role"),
      field<&T::text>("text"),
  };
  static constexpr bool deny_unknown_fields = true;
};

template <>
struct ombrel::json::Record<ombrel::voice::DirectHandoff> {
  using T = ombrel::voice::DirectHandoff;
  static constexpr std::string_view name = "DirectHandoff";
  static constexpr FieldInfo fields[] = {
      field<&T::handoff_id>("handoff_id"),
      field<&T::text>("text"),
  };
  static constexpr bool deny_unknown_fields = true;
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::voice::DirectTranscript);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::voice::DirectHandoff);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::voice::detail::ContextLocationBody);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::voice::detail::ContextBody);

namespace ombrel::voice {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kMissingAuthSession = "Missing request extension: AuthSession";

std::optional<VoiceLocation> location_of(const detail::ContextBody& body) {
  if (!body.location) return std::nullopt;
  return VoiceLocation{body.location->lat, body.location->lon};
}

using VoiceRoute = asio::awaitable<http::Reply> (*)(const std::shared_ptr<VoiceBrokerState>&, http::Request&);

http::Handler bind_input_route(const std::shared_ptr<VoiceBrokerState>& state, VoiceRoute route) {
  return [state, route](http::Request& request) { return route(state, request); };
}

// The trimmed text, or none when the text is too long as sent or blank.
std::optional<std::string> direct_input_text(std::string_view text) {
  if (text.size() > kMaxDirectInputTextBytes) return std::nullopt;
  std::string_view trimmed = core::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool valid_handoff_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxHandoffIdBytes) return false;
  for (unsigned char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

http::RouteTraits owner_broker_traits() {
  http::RouteTraits traits;
  traits.in_owner_broker_set = true;
  return traits;
}

}  // namespace

bool handoff_id_admissible(const std::set<std::string>& seen_handoff_ids, const std::string& handoff_id) {
  return seen_handoff_ids.size() < kMaxHandoffIdsPerCall || seen_handoff_ids.contains(handoff_id);
}

std::uint16_t enqueue_direct_call_input(DirectVoiceCall& call, VoiceQueueItem item) {
  if (std::holds_alternative<VoiceTranscriptItem>(item) &&
      call.transcript_lines.fetch_add(1, std::memory_order_relaxed) >= kMaxTranscriptLinesPerCall) {
    return 429;
  }
  switch (call.sender->try_send(std::move(item))) {
    case core::TrySend::kSent:
      return 204;
    case core::TrySend::kClosed:
      return 410;
    case core::TrySend::kFull:
      break;
  }
  return 429;
}

asio::awaitable<http::Reply> post_direct_voice_transcript(const std::shared_ptr<VoiceBrokerState>& state,
                                                          http::Request& request) {
  const records::AuthSession* caller = request.extension<records::AuthSession>();
  if (caller == nullptr) co_return http::text_reply(500, std::string(kMissingAuthSession));
  const std::string id(request.param("id").value_or(""));
  auto body = http::read_json_payload<DirectTranscript>(request);
  if (!body) co_return std::move(body.error());

  auto found = co_await find_direct_voice_call(*state, *caller, id);
  if (!found) co_return http::empty_reply(found.error());
  auto text = direct_input_text(body->text);
  if ((body->role != "user" && body->role != "assistant") || !text) co_return http::empty_reply(400);
  std::shared_ptr<DirectVoiceCall> call = found->handle->as_direct_call();
  if (!call) co_return http::empty_reply(404);
  co_return http::empty_reply(
      enqueue_direct_call_input(*call, VoiceTranscriptItem{std::move(body->role), std::move(*text)}));
}

asio::awaitable<http::Reply> post_direct_voice_handoff(const std::shared_ptr<VoiceBrokerState>& state,
                                                       http::Request& request) {
  const records::AuthSession* caller = request.extension<records::AuthSession>();
  if (caller == nullptr) co_return http::text_reply(500, std::string(kMissingAuthSession));
  const std::string id(request.param("id").value_or(""));
  auto body = http::read_json_payload<DirectHandoff>(request);
  if (!body) co_return std::move(body.error());

  auto found = co_await find_direct_voice_call(*state, *caller, id);
  if (!found) co_return http::empty_reply(found.error());
  auto text = direct_input_text(body->text);
  if (!valid_handoff_id(body->handoff_id) || !text) co_return http::empty_reply(400);
  std::shared_ptr<DirectVoiceCall> call = found->handle->as_direct_call();
  if (!call) co_return http::empty_reply(404);
  {
    // The worker remembers the ids it took; a new one beyond them would be
    // dropped there without a trace.
    auto guard = co_await found->session->state_lock.lock();
    if (!handoff_id_admissible(found->session->state.seen_handoff_ids, body->handoff_id)) {
      co_return http::empty_reply(429);
    }
  }
  co_return http::empty_reply(
      enqueue_direct_call_input(*call, VoiceHandoffItem{std::move(body->handoff_id), std::move(*text)}));
}

asio::awaitable<http::Reply> update_voice_session_context(const std::shared_ptr<VoiceBrokerState>& state,
                                                          const VoiceContextDeps& deps, http::Request& request) {
  const records::AuthSession* caller = request.extension<records::AuthSession>();
  if (caller == nullptr) co_return http::text_reply(500, std::string(kMissingAuthSession));
  const std::string id(request.param("id").value_or(""));
  auto body = http::read_json_payload<detail::ContextBody>(request);
  if (!body) co_return std::move(body.error());

  auto session = co_await guard_voice_session(*state, *caller, id);
  if (!session) co_return http::empty_reply(session.error());
  VoiceSession& call = **session;
  if (!live_voice_enabled(call, voice_gate_open(*state))) co_return http::error_response(410, "Voice session has ended");

  // The location stands on its own: it is kept even when the view is refused.
  deps.places->set_voice_location(*session, location_of(*body));
  AppView view{std::move(body->page), std::move(body->session_id), std::move(body->agent_id), std::nullopt};
  if (auto refused = co_await deps.check_app_view(view)) co_return http::common_error_statuses.reply(*refused);

  nlohmann::json navigation = voice_navigation_json(view);
  {
    auto guard = co_await call.app_view_lock.lock();
    call.app_view = std::move(view);
  }
  if (!call.scope().is_chat()) {
    nlohmann::json event = nlohmann::json::object();
    event["type"] = "app_context";
    event["view"] = std::move(navigation);
    co_await push_voice_event(call, std::move(event));
  }
  co_return http::empty_reply(204);
}

void register_voice_call_input_routes(http::Router& router, const std::shared_ptr<VoiceBrokerState>& state) {
  router.post("/api/collection/voice/sessions/:id/transcript", bind_input_route(state, &post_direct_voice_transcript),
              owner_broker_traits());
  router.post("/api/collection/voice/sessions/:id/handoff", bind_input_route(state, &post_direct_voice_handoff),
              owner_broker_traits());
  router.post("/api/collection/voice/sessions/:id/screen", bind_input_route(state, &post_voice_screen_frame),
              owner_broker_traits());
}

void register_voice_context_route(http::Router& router, const std::shared_ptr<VoiceBrokerState>& state,
                                  VoiceContextDeps deps) {
  auto shared = std::make_shared<const VoiceContextDeps>(std::move(deps));
  router.post(
      "/api/collection/voice/sessions/:id/context",
      [state, shared](http::Request& request) { return update_voice_session_context(state, *shared, request); },
      owner_broker_traits());
}

}  // namespace ombrel::voice
