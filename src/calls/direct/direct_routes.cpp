#include "calls/direct/direct_routes.hpp"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "auth/guard/middleware.hpp"
#include "calls/direct/direct_config.hpp"
#include "calls/direct/direct_history.hpp"
#include "calls/direct/direct_transport.hpp"
#include "calls/voice_handoff.hpp"
#include "calls/voice_service_action.hpp"
#include "voice/providers/provider_credentials.hpp"
#include "voice/quick/quick_worker.hpp"
#include "voice/session/voice_work.hpp"
#include "http/json_payload.hpp"
#include "json/record.hpp"
#include "voice/direct/direct_call_access.hpp"
#include "voice/direct/direct_credential.hpp"
#include "voice/direct/direct_instructions.hpp"

template <>
struct ombrel::json::Record<ombrel::calls::Renewal> {
  using T = ombrel::calls::Renewal;
  static constexpr std::string_view name = "Renewal";
  static constexpr FieldInfo fields[] = {
      field<&T::resume>("resume").or_default(),
  };
  static constexpr bool deny_unknown_fields = true;
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::calls::Renewal);

namespace ombrel::calls {

namespace asio = boost::asio;

namespace {

// The id still names this very call and session, and the caller may still
// use it.
bool still_the_call(const voice::VoiceBrokerState& broker, const voice::LockedVoiceTables& tables,
                    const records::AuthSession& caller, const std::string& id, const voice::FoundDirectCall& found) {
  auto entry = tables.calls->find(id);
  auto session = tables.sessions->find(id);
  if (entry == tables.calls->end() || session == tables.sessions->end()) return false;
  if (entry->second.handle != found.handle || session->second != found.session) return false;
  return voice::check_direct_voice_allowed(broker, caller, id, entry->second, *session->second);
}

asio::awaitable<std::expected<voice::VoiceCredential, std::uint16_t>> issue_rechecked_ticket(
    voice::VoiceBrokerState& broker, const records::AuthSession& caller, const std::string& id,
    const voice::FoundDirectCall& found) {
  voice::LockedVoiceTables tables = co_await broker.lock_tables();
  if (!still_the_call(broker, tables, caller, id, found)) co_return std::unexpected(std::uint16_t{404});
  co_return voice::issue_voice_transport_ticket(*found.handle, id, broker.clock());
}

asio::awaitable<bool> recheck(voice::VoiceBrokerState& broker, const records::AuthSession& caller,
                              const std::string& id, const voice::FoundDirectCall& found) {
  voice::LockedVoiceTables tables = co_await broker.lock_tables();
  co_return still_the_call(broker, tables, caller, id, found);
}

http::Reply credential_reply(const voice::VoiceCredential& credential) {
  http::Reply reply = http::json_reply(json::to_text(credential), 200);
  reply.headers.set("content-type", std::string(kVoiceCredentialContentType));
  reply.headers.set("cache-control", "no-store");
  return reply;
}

// The setup a new Gemini token is bound to.
asio::awaitable<nlohmann::json> gemini_setup_for(const CallsRoom& room, const voice::DirectVoiceCall& call,
                                                 const voice::VoiceSession& session,
                                                 const std::optional<std::string>& resume) {
  if (resume) co_return voice::gemini_live_setup_payload(call.prompt, call.voice, *resume);
  nlohmann::json history = co_await voice_history_messages(room.opening.ctx, session);
  co_return voice::gemini_live_setup_payload(voice::voice_history_prompt(call.instructions, history), call.voice,
                                             std::nullopt);
}

}  // namespace

bool resume_handle_valid(std::string_view handle) {
  if (handle.empty() || handle.size() > kResumeHandleLimit) return false;
  for (char c : handle) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7E) return false;
  }
  return true;
}

asio::awaitable<http::Reply> mint_direct_voice_credential(const CallsRoom& room, http::Request& request) {
  const records::AuthSession* caller = request.extension<records::AuthSession>();
  if (caller == nullptr) co_return http::text_reply(500, "Missing request extension: AuthSession");
  auto renewal = http::read_json_payload<Renewal>(request);
  if (!renewal) co_return std::move(renewal.error());
  const std::string id(request.param("id").value_or(""));
  voice::VoiceBrokerState& broker = *room.broker;

  auto found = co_await voice::find_direct_voice_call(broker, *caller, id);
  if (!found) co_return http::empty_reply(found.error());
  const std::shared_ptr<voice::DirectVoiceCall> call = found->handle->as_direct_call();
  if (!call) co_return http::empty_reply(404);

  const std::optional<std::string>& resume = renewal->resume;
  if (resume && (call->provider != voice::VoiceProvider::gemini || !resume_handle_valid(*resume))) {
    co_return http::empty_reply(400);
  }
  if (!resume && call->provider == voice::VoiceProvider::xai) {
    auto ticket = co_await issue_rechecked_ticket(broker, *caller, id, *found);
    if (!ticket) co_return http::empty_reply(ticket.error());
    co_return credential_reply(*ticket);
  }

  std::optional<voice::VoiceCredential> credential;
  if (!resume) credential = voice::take_prefetched_voice_credential(*call);
  if (!credential) {
    if (!voice::count_direct_credential_mint(*call)) co_return http::empty_reply(429);
    nlohmann::json setup = co_await gemini_setup_for(room, *call, *found->session, resume);
    auto minted = co_await room.resolve_credential(call->provider, std::move(setup));
    if (!minted) co_return provider_unavailable_reply(minted.error());
    credential = std::move(*minted);
  }
  if (!co_await recheck(broker, *caller, id, *found)) co_return http::empty_reply(404);
  co_return credential_reply(*credential);
}

void register_direct_voice_routes(http::Router& router, const std::shared_ptr<const CallsRoom>& shared) {
  http::Router own;
  http::RouteTraits traits;
  traits.in_owner_broker_set = true;
  own.post("/api/collection/voice/direct",
           [shared](http::Request& request) { return start_direct_voice_session(*shared, request); }, traits);
  own.body_limit(kDirectOfferBodyLimit);
  http::RouteTraits credential_traits = traits;
  // The credential is a provider secret the display rules would destroy.
  credential_traits.boundary.whole_reply = true;
  own.post("/api/collection/voice/sessions/:id/credential",
           [shared](http::Request& request) { return mint_direct_voice_credential(*shared, request); },
           credential_traits);
  own.get("/api/collection/voice/sessions/:id/config",
          [shared](http::Request& request) { return get_direct_voice_config(*shared, request); }, traits);
  http::RouteTraits transport_traits = auth::kVoiceTransportRouteTraits;
  transport_traits.in_owner_broker_set = true;
  own.get(auth::kVoiceTransportRoute,
          [shared](http::Request& request) { return open_direct_voice_transport(*shared, request); }, transport_traits);
  router.merge(std::move(own));
}

CallsRoom make_calls_room(const CallsRoomServices& services) {
  core::Clock& clock = services.broker->clock();
  CallsRoom room = voice_tools_room(services.chat, services.sessions, services.duration_scale, clock);
  room.clock = &clock;
  room.broker = services.broker;
  room.opening.clock = &clock;
  room.opening.ctx = sessions::make_sessions_context(services.sessions);
  room.opening.life = voice_session_life(services.duration_scale);
  room.opening.warm_quick_worker = voice::quick_worker_warmer(services.quick_workers, services.broker->blocking());
  room.resolve_credential = [providers = services.broker->providers()](voice::VoiceProvider provider,
                                                                      nlohmann::json setup)
      -> asio::awaitable<std::expected<voice::ProviderCredential, voice::ProviderFailure>> {
    if (!providers) co_return std::unexpected(voice::ProviderFailure{503, "Voice providers are not configured."});
    co_return co_await voice::resolve_voice_provider_credential(*providers, provider, std::move(setup));
  };
  room.quick_worker = voice::quick_worker_port(services.broker->blocking(), services.quick_workers, services.layout);
  room.committer = room.opening.ctx.committer;
  room.live_voice_feature = services.live_voice_feature;
  room.watch_limit = voice_watch_limit(services.duration_scale);
  room.places = services.places;
  room.start_limit = direct_start_limit(services.duration_scale);
  // The queue workers run with the room as it stands here, workers aside.
  const CallsRoom workers_room = room;
  room.run_queue_worker = handoff_queue_runner(workers_room);
  room.start_queue_worker = handoff_queue_starter(workers_room);
  return room;
}

}  // namespace ombrel::calls
