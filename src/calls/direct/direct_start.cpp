#include "calls/direct/direct_start.hpp"

#include <atomic>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/login/sign_in_check.hpp"
#include "store/app_store.hpp"
#include "calls/route_errors.hpp"
#include "calls/voice_handoff.hpp"
#include "core/crypto/crypto.hpp"
#include "core/diag.hpp"
#include "json/record.hpp"
#include "voice/direct/direct_call_handle.hpp"
#include "voice/direct/direct_instructions.hpp"
#include "voice/voice_places.hpp"
#include "voice/voice_texts.hpp"

namespace ombrel::calls::detail {

// The body as it arrives; its values are checked and typed afterwards.
struct DirectOfferBody {
  std::string provider;
  std::string voice;
  std::string language;
  std::string style = "natural";
  std::string pace = "natural";
  nlohmann::json scope;
  std::optional<nlohmann::json> app_view;
  bool takeover = false;
  std::optional<nlohmann::json> location;
};

}  // namespace ombrel::calls::detail

template <>
struct ombrel::json::Record<ombrel::calls::detail::DirectOfferBody> {
  using T = ombrel::calls::detail::DirectOfferBody;
  static constexpr std::string_view name = "DirectOffer";
  static constexpr FieldInfo fields[] = {
      field<&T::provider>("provider"),
      field<&T::voice>("voice"),
      field<&T::language>("language"),
      field<&T::style>("style").or_default(),
      field<&T::pace>("pace").or_default(),
      field<&T::scope>("scope"),
      field<&T::app_view>("app_view").or_default(),
      field<&T::takeover>("takeover").or_default(),
      field<&T::location>("location").or_default(),
  };
  static constexpr bool deny_unknown_fields = true;
};

OMBREL_JSON_DECLARE_CODEC(ombrel::calls::detail::DirectOfferBody);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::calls::detail::DirectOfferBody);

namespace ombrel::calls {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

bool one_of(std::string_view value, std::initializer_list<std::string_view> accepted) {
  for (std::string_view a : accepted) {
    if (value == a) return true;
  }
  return false;
}

// What a start has made before its call is registered. Dropped unregistered
// (refused, given up, or its request gone), it undoes that: the session is
// reset, the call's queue closed (its worker, if started, stops), and with
// the call goes the credential it holds.
class UnregisteredCall {
 public:
  UnregisteredCall() = default;
  explicit UnregisteredCall(std::shared_ptr<voice::VoiceSession> session) : session_(std::move(session)) {}
  UnregisteredCall(UnregisteredCall&& other) noexcept
      : session_(std::exchange(other.session_, nullptr)), call_(std::exchange(other.call_, nullptr)) {}
  UnregisteredCall& operator=(UnregisteredCall&& other) noexcept {
    if (this != &other) {
      undo();
      session_ = std::exchange(other.session_, nullptr);
      call_ = std::exchange(other.call_, nullptr);
    }
    return *this;
  }
  ~UnregisteredCall() { undo(); }

  const std::shared_ptr<voice::VoiceSession>& session() const { return session_; }
  void hold_call(std::shared_ptr<voice::DirectVoiceCall> call) { call_ = std::move(call); }
  // The session, handed to the registry: nothing is undone any more.
  std::shared_ptr<voice::VoiceSession> registered() {
    call_ = nullptr;
    return std::exchange(session_, nullptr);
  }

 private:
  void undo() {
    if (session_) voice::reset_voice_call_state(*session_);
    if (call_) call_->sender->close();
    session_ = nullptr;
    call_ = nullptr;
  }

  std::shared_ptr<voice::VoiceSession> session_;
  std::shared_ptr<voice::DirectVoiceCall> call_;
};

// A start that passed every step before the registration.
struct PreparedDirectCall {
  voice::VoiceCallReservation reservation;
  std::string call_id;
  UnregisteredCall pending;
  std::shared_ptr<voice::DirectCallHandle> handle;
  std::shared_ptr<voice::VoiceQueue> receiver;
  voice::VoiceProvider provider = voice::VoiceProvider::xai;
  nlohmann::json reply;
};

using Preparation = std::variant<http::Reply, PreparedDirectCall>;

bool start_gates_open(const voice::VoiceBrokerState& broker, const records::AuthSession& caller) {
  return voice::voice_gate_open(broker) && voice::paired_device_voice_allowed(broker, caller);
}

std::string_view provider_model(voice::VoiceProvider provider) {
  return provider == voice::VoiceProvider::gemini ? voice::kGeminiLiveModel : voice::kGrokVoiceModel;
}

nlohmann::json start_reply(const DirectOffer& offer, const voice::DirectVoiceCall& call,
                           const voice::VoiceSession& session) {
  nlohmann::json reply = nlohmann::json::object();
  reply["audio_rate"] = kDirectAudioRate;
  reply["config"] =
      offer.provider == voice::VoiceProvider::xai ? voice::grok_session_config(call.prompt, call.voice) : nullptr;
  reply["model"] = provider_model(offer.provider);
  reply["provider"] = voice::voice_provider_name(offer.provider);
  reply["session_id"] = session.id();
  reply["target"] = voice::voice_chat_binding_json(session.binding());
  reply["voice"] = call.voice;
  return reply;
}

}  // namespace

std::expected<DirectOffer, std::string> read_direct_offer(std::string_view body) {
  auto read = json::from_text<detail::DirectOfferBody>(body);
  if (!read) return std::unexpected(read.error().message);
  detail::DirectOfferBody& raw = *read;
  DirectOffer offer;
  if (raw.provider == "xai") {
    offer.provider = voice::VoiceProvider::xai;
  } else if (raw.provider == "gemini") {
    offer.provider = voice::VoiceProvider::gemini;
  } else {
    return std::unexpected("provider must be xai or gemini");
  }
  if (!voice::classify_voice_id(raw.voice)) return std::unexpected("unknown voice");
  if (!one_of(raw.language, {"en", "es"})) return std::unexpected("language must be en or es");
  if (!one_of(raw.style, {"natural", "concise"})) return std::unexpected("style must be natural or concise");
  if (!one_of(raw.pace, {"natural", "relaxed", "brisk"})) return std::unexpected("pace must be natural, relaxed or brisk");
  auto scope = voice::read_voice_scope(raw.scope);
  if (!scope) return std::unexpected(scope.error());
  if (raw.app_view) {
    auto view = voice::read_app_view(*raw.app_view);
    if (!view) return std::unexpected(view.error());
    offer.app_view = std::move(*view);
  }
  auto location = voice::parse_optional_voice_location(raw.location ? &*raw.location : nullptr);
  if (!location) return std::unexpected(location.error());
  offer.voice = std::move(raw.voice);
  offer.language = std::move(raw.language);
  offer.style = std::move(raw.style);
  offer.pace = std::move(raw.pace);
  offer.scope = std::move(*scope);
  offer.takeover = raw.takeover;
  offer.location = *location;
  return offer;
}

std::chrono::steady_clock::duration direct_start_limit(double scale) {
  if (!(scale > 0) || scale > 1) scale = 1;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(kDirectStartLimit) * scale);
}

DirectQueueWorkerStarter handoff_queue_starter(CallsRoom room) {
  return [room = std::move(room)](asio::any_io_executor executor, std::shared_ptr<voice::VoiceSession> session,
                                  std::shared_ptr<voice::VoiceQueue> receiver) {
    asio::co_spawn(executor, run_voice_handoff_queue(room, std::move(session), std::move(receiver)), asio::detached);
  };
}

voice::GptLiveSessionDeps::RunHandoffQueue handoff_queue_runner(CallsRoom room) {
  return [room = std::move(room)](std::shared_ptr<voice::VoiceSession> session,
                                  std::shared_ptr<voice::VoiceQueue> receiver) {
    // The worker takes its room by value: the frame never points into this closure.
    return run_voice_handoff_queue(room, std::move(session), std::move(receiver));
  };
}

namespace {

// Owns its opening: the frame outlives the closure that started it.
asio::awaitable<core::Result<voice::GptLiveSessionSetup>> open_scoped_gpt_live_session(VoiceOpening opening,
                                                                                       std::string call_id,
                                                                                       records::AuthSession owner,
                                                                                       voice::VoiceScope scope,
                                                                                       voice::AppView view) {
  auto opened = co_await open_voice_session(opening, std::move(call_id), std::move(owner), std::move(scope),
                                            std::move(view));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return voice::GptLiveSessionSetup{std::move(opened->session), std::move(opened->history),
                                       std::move(opened->instructions), std::move(opened->profile_voice)};
}

}  // namespace

voice::GptLiveSessionDeps gpt_live_session_deps(const CallsRoom& room) {
  voice::GptLiveSessionDeps out;
  out.open_session = [opening = room.opening](std::string call_id, records::AuthSession owner,
                                              voice::VoiceScope scope, voice::AppView view) {
    return open_scoped_gpt_live_session(opening, std::move(call_id), std::move(owner), std::move(scope),
                                        std::move(view));
  };
  out.run_handoff_queue = room.run_queue_worker;
  out.places = room.places;
  return out;
}

http::Reply provider_unavailable_reply(const voice::ProviderFailure& failure) {
  nlohmann::json body = nlohmann::json::object();
  body["error"] = failure.message;
  body["reason"] = "provider_unavailable";
  return http::json_value_reply(body, static_cast<std::uint16_t>(failure.status));
}

asio::awaitable<http::Reply> start_direct_voice_session(const CallsRoom& room, http::Request& request) {
  const records::AuthSession* caller = request.extension<records::AuthSession>();
  if (caller == nullptr) co_return http::text_reply(500, "Missing request extension: AuthSession");
  voice::VoiceBrokerState& broker = *room.broker;
  if (!start_gates_open(broker, *caller)) co_return voice::voice_unavailable_response();
  // Raised by exactly one start; lowered when the start's frame goes,
  // however it goes.
  std::optional<voice::VoiceStartHold> hold = broker.try_begin_start();
  if (!hold) co_return http::empty_reply(409);
  co_return co_await start_direct_voice_call(room, *caller, request, broker.clock().mono_now() + room.start_limit);
}

namespace {

asio::awaitable<Preparation> prepare_direct_voice_call(const CallsRoom& room, const records::AuthSession& caller,
                                                       http::Request& request) {
  if (request.headers.get("content-type") != std::optional<std::string_view>("application/json")) {
    co_return http::empty_reply(415);
  }
  if (request.body_limit_exceeded() || request.body.size() > kDirectOfferBodyLimit) co_return http::empty_reply(413);
  auto offer = read_direct_offer(request.body);
  if (!offer) co_return http::empty_reply(400);

  const std::shared_ptr<voice::VoiceBrokerState>& broker = room.broker;
  auto reservation = co_await voice::reserve_voice_call(broker, caller, auth::sign_in_hold_of(request), offer->takeover);
  if (!reservation) co_return http::empty_reply(reservation.error());
  if (!broker->store()) co_return http::empty_reply(503);

  PreparedDirectCall prepared;
  prepared.reservation = std::move(*reservation);
  prepared.call_id = core::uuid_v4();
  auto opened = co_await open_voice_session(room.opening, prepared.call_id, caller, offer->scope,
                                            offer->app_view.value_or(voice::AppView{}));
  if (!opened) co_return kCallErrors.reply(opened.error());
  prepared.pending = UnregisteredCall(opened->session);
  voice::VoiceSession& session = *opened->session;

  const std::string voice_id = opened->profile_voice.value_or(offer->voice);
  const std::optional<voice::VoiceProvider> voice_provider = voice::classify_voice_id(voice_id);
  if (voice_provider != offer->provider) co_return voice::voice_provider_changed_error(voice_provider);
  session.set_provider(offer->provider);
  if (room.places) room.places->set_voice_location(opened->session, offer->location);

  const std::string base = voice::voice_handoff_rules(opened->instructions, offer->provider) +
                           voice::voice_language_name(offer->language, offer->style, offer->pace);
  std::string prompt = voice::voice_history_prompt(base, opened->history);
  std::string voice_name = voice::text_after_first_colon(voice_id);
  nlohmann::json setup = offer->provider == voice::VoiceProvider::gemini
                             ? voice::gemini_live_setup_payload(prompt, voice_name, std::nullopt)
                             : nlohmann::json(nullptr);

  auto credential = co_await room.resolve_credential(offer->provider, std::move(setup));
  if (!credential) co_return provider_unavailable_reply(credential.error());
  if (!start_gates_open(*broker, caller) ||
      !voice::live_voice_enabled(session, voice::voice_gate_open(*broker), broker->clock().mono_now(),
                                 broker->clock().wall_now())) {
    co_return voice::voice_unavailable_response();
  }

  auto call = voice::new_direct_voice_call(offer->provider, std::move(voice_name), base, std::move(prompt),
                                           std::move(*credential), broker->clock());
  prepared.pending.hold_call(call);
  prepared.handle =
      std::make_shared<voice::DirectCallHandle>(call, broker->clock(), broker->timings().direct_call_silence);
  prepared.receiver = co_await prepared.handle->take_event_queue();
  if (!prepared.receiver || !room.start_queue_worker) co_return http::empty_reply(503);
  prepared.provider = offer->provider;
  prepared.reply = start_reply(*offer, *call, session);
  co_return std::move(prepared);
}

}  // namespace

asio::awaitable<http::Reply> start_direct_voice_call(const CallsRoom& room, const records::AuthSession& caller,
                                                     http::Request& request,
                                                     std::chrono::steady_clock::time_point deadline) {
  const std::shared_ptr<voice::VoiceBrokerState>& broker = room.broker;
  auto raced = co_await (prepare_direct_voice_call(room, caller, request) || broker->clock().sleep_until(deadline));
  // The race flattens the preparation's alternatives; the last one is the
  // deadline.
  if (auto* refusal = std::get_if<http::Reply>(&raced)) co_return std::move(*refusal);
  auto* ready = std::get_if<PreparedDirectCall>(&raced);
  if (ready == nullptr) co_return voice::voice_unavailable_response();
  PreparedDirectCall& prepared = *ready;

  std::shared_ptr<voice::VoiceSession> session = prepared.pending.session();
  room.start_queue_worker(co_await asio::this_coro::executor, session, std::move(prepared.receiver));
  co_await voice::register_voice_call(broker, std::move(prepared.reservation), prepared.call_id, session,
                                      prepared.handle);
  // Only now: a request dropped while the registration waits still undoes the call.
  prepared.pending.registered();
  room.diag->tagged("voice-provider", fmt::format("{} call started", voice::voice_provider_name(prepared.provider)));
  co_return http::json_value_reply(prepared.reply, 201);
}

}  // namespace ombrel::calls
