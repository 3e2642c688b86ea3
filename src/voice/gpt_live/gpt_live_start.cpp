#include "voice/gpt_live/gpt_live_start.hpp"

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "http/error_status.hpp"
#include "auth/login/sign_in_check.hpp"
#include "core/crypto/crypto.hpp"
#include "core/events.hpp"
#include "core/files/fs.hpp"
#include "json/record.hpp"
#include "store/app_store.hpp"
#include "voice/gpt_live/gpt_live_diagnostics.hpp"
#include "voice/gpt_live/gpt_live_sdp.hpp"
#include "voice/voice_places.hpp"
#include "voice/voice_texts.hpp"

namespace ombrel::voice {

// The body as read; the nested values are checked by the voice readers.
struct VoiceOfferBody {
  std::string sdp;
  std::string voice;
  std::string language;
  std::string style = "natural";
  std::string pace = "natural";
  bool delegation = false;
  std::optional<nlohmann::json> scope;
  std::optional<nlohmann::json> app_view;
  bool takeover = false;
  std::optional<nlohmann::json> location;
};

}  // namespace ombrel::voice

OMBREL_JSON_DECLARE_CODEC(ombrel::voice::VoiceOfferBody);

template <>
struct ombrel::json::Record<ombrel::voice::VoiceOfferBody> {
  using T = ombrel::voice::VoiceOfferBody;
  static constexpr std::string_view name = "Offer";
  static constexpr FieldInfo fields[] = {
      field<&T::sdp>("sdp"),
      field<&T::voice>("voice"),
      field<&T::language>("language"),
      field<&T::style>("style").or_default(),
      field<&T::pace>("pace").or_default(),
      field<&T::delegation>("delegation"),
      field<&T::scope>("scope"),
      field<&T::app_view>("app_view"),
      field<&T::takeover>("takeover").or_default(),
      field<&T::location>("location"),
  };
  static constexpr bool deny_unknown_fields = true;
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::voice::VoiceOfferBody);

namespace ombrel::voice {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kAckStage = "start_realtime_ack";
constexpr std::string_view kBackendConfigError =
    "ChatGPT voice isn't available on this computer. Choose Grok or Gemini voice in Voice settings, or connect to "
    "your server.";
constexpr std::string_view kSignInRequiredError = "ChatGPT voice isn't allowed on this computer yet.";

constexpr std::array<std::string_view, 9> kBareGptLiveVoices = {"sol",   "cove",  "vale",   "maple",  "ember",
                                                                "arbor", "spruce", "breeze", "juniper"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view value) {
  for (std::string_view item : list) {
    if (item == value) return true;
  }
  return false;
}

http::Reply reason_reply(std::string_view error, std::string_view reason) {
  nlohmann::json body = nlohmann::json::object();
  body["error"] = error;
  body["reason"] = reason;
  return http::json_value_reply(body, 503);
}

bool start_gate(const VoiceBrokerState& state, const records::AuthSession& caller) {
  return voice_gate_open(state) && paired_device_voice_allowed(state, caller);
}


// A call the backend started and nobody registered yet. Should the start
// be abandoned before the registration (its limit, a dropped request), the
// call is closed on the executor instead of running on without an entry,
// a permit or a watchdog.
class UnregisteredCall {
 public:
  // `session`, when the call has one, is reset with the call: its queue
  // worker may already run.
  UnregisteredCall(std::shared_ptr<VoiceCallHandle> handle, std::shared_ptr<VoiceSession> session,
                   asio::any_io_executor executor)
      : handle_(std::move(handle)), session_(std::move(session)), executor_(std::move(executor)) {}
  UnregisteredCall(const UnregisteredCall&) = delete;
  UnregisteredCall& operator=(const UnregisteredCall&) = delete;
  ~UnregisteredCall() {
    if (!handle_) return;
    if (session_) reset_voice_call_state(*session_);
    asio::co_spawn(
        executor_, [handle = std::move(handle_)]() -> asio::awaitable<void> { co_await handle->close(); },
        asio::detached);
  }
  const std::shared_ptr<VoiceCallHandle>& handle() const { return handle_; }
  // Closes the call now (the start refuses it).
  asio::awaitable<void> close() {
    auto handle = std::move(handle_);
    if (auto session = std::exchange(session_, nullptr)) reset_voice_call_state(*session);
    co_await handle->close();
  }
  // The registry owns the call from now on.
  void registered() {
    handle_.reset();
    session_.reset();
  }

 private:
  std::shared_ptr<VoiceCallHandle> handle_;
  std::shared_ptr<VoiceSession> session_;
  asio::any_io_executor executor_;
};

std::optional<nlohmann::json> cached_account_status(VoiceBrokerState& state) {
  std::lock_guard lock(state.gpt_live().account_cache_lock);
  const auto& cache = state.gpt_live().account_cache;
  if (!cache) return std::nullopt;
  // Counted in whole seconds: a status 29.9 s old is still fresh.
  const auto age = std::chrono::floor<std::chrono::seconds>(state.clock().mono_now() - cache->fetched_at);
  if (age >= state.gpt_live().timings.account_cache_life) return std::nullopt;
  return cache->status;
}

void forget_account_status(VoiceBrokerState& state) {
  std::lock_guard lock(state.gpt_live().account_cache_lock);
  state.gpt_live().account_cache.reset();
}

// Steps 15 to 22 of a start share these.
struct StagedStart {
  const std::shared_ptr<VoiceBrokerState>& state;
  const records::AuthSession& caller;
  http::Request& request;
  core::Clock::MonoTime started_at;
  std::string request_id;

  http::Reply refuse(std::string_view stage, std::optional<std::string_view> ack = std::nullopt) const {
    report_voice_start_failure(stage, ack, state->clock().mono_now() - started_at, request_id);
    return voice_unavailable_response();
  }
};

}  // namespace

std::optional<Offer> parse_voice_offer(std::string_view body) {
  auto read = json::from_text<VoiceOfferBody>(body);
  if (!read) return std::nullopt;
  Offer offer{std::move(read->sdp),   std::move(read->voice), std::move(read->language), std::move(read->style),
              std::move(read->pace),  read->delegation,       std::nullopt,               std::nullopt,
              read->takeover,         std::nullopt};
  if (read->scope) {
    auto scope = read_voice_scope(*read->scope);
    if (!scope) return std::nullopt;
    offer.scope = std::move(*scope);
  }
  if (read->app_view) {
    auto view = read_app_view(*read->app_view);
    if (!view) return std::nullopt;
    offer.app_view = std::move(*view);
  }
  if (read->location) {
    auto location = parse_voice_location(*read->location);
    if (!location) return std::nullopt;
    offer.location = *location;
  }
  return offer;
}

bool voice_offer_acceptable(const Offer& offer) {
  if (offer.delegation || !validate_sdp_offer(offer.sdp)) return false;
  if (!classify_voice_id(offer.voice)) return false;
  if (!offer.scope && !one_of(kBareGptLiveVoices, offer.voice)) return false;
  if (offer.language != "en" && offer.language != "es") return false;
  if (offer.style != "natural" && offer.style != "concise") return false;
  return offer.pace == "natural" || offer.pace == "relaxed" || offer.pace == "brisk";
}

GptLiveFailureStage gpt_live_progress_stage(std::uint8_t code) {
  static constexpr std::array<std::string_view, 7> kStages = {
      "start_spawn", "start_initialize", "start_account", "start_thread", "start_realtime_ack", "start_sdp",
      "start_account_recheck"};
  static constexpr std::array<std::string_view, 8> kAcks = {"send_failed", "upstream_error", "eof",       "malformed",
                                                            "unexpected",  "ack_missing",    "ack_false", "timeout"};
  if (code < kStages.size()) {
    if (code == kGptLiveProgressAwaitingAck) return {kAckStage, std::nullopt};
    return {kStages[code], std::nullopt};
  }
  if (code < kStages.size() + kAcks.size()) return {kAckStage, kAcks[code - kStages.size()]};
  return {kStages[0], std::nullopt};
}

std::string_view voice_elapsed_bucket(core::Clock::Duration elapsed) {
  const auto ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  if (ms < 1000) return "lt_1s";
  if (ms < 5000) return "1_5s";
  if (ms < 15000) return "5_15s";
  if (ms < 45000) return "15_45s";
  return "ge_45s";
}

void report_voice_start_failure(std::string_view stage, std::optional<std::string_view> ack_category,
                                core::Clock::Duration elapsed, const std::string& request_id) {
  core::Event event{core::EventLevel::kWarn, std::string(kVoiceBrokerTarget), std::string(kVoiceSessionUnavailable),
                    {}};
  event.text("stage", std::string(stage))
      .text("elapsed_bucket", std::string(voice_elapsed_bucket(elapsed)))
      .formatted("request_id", request_id);
  if (stage == kAckStage) event.text("ack_category", std::string(ack_category.value_or("unclassified")));
  core::emit_event(event);
}

asio::awaitable<std::expected<nlohmann::json, std::string>> fetch_gpt_live_account_status(VoiceBrokerState& state) {
  auto backend = state.gpt_live().backend;
  if (!backend) co_return std::unexpected(std::string("no GPT-Live backend"));
  core::Clock& clock = state.clock();
  const GptLiveTimings& timings = state.gpt_live().timings;
  auto permit = co_await (state.gpt_live().account_status_permits.acquire() ||
                          clock.sleep_until(clock.mono_now() + timings.account_permit_wait));
  std::expected<nlohmann::json, std::string> status = std::unexpected(std::string("no account-status permit"));
  if (permit.index() == 0) {
    auto called = co_await (backend->account_status() ||
                            clock.sleep_until(clock.mono_now() + timings.account_status_limit));
    status = called.index() == 0 ? std::move(std::get<0>(called))
                                 : std::unexpected(std::string("account status timed out"));
  }
  std::lock_guard lock(state.gpt_live().account_cache_lock);
  if (status) {
    state.gpt_live().account_cache = CachedAccountStatus{clock.mono_now(), *status};
  } else {
    state.gpt_live().account_cache.reset();
  }
  co_return status;
}

bool gpt_live_sign_in_required(const VoiceBrokerState& state) {
  const std::optional<std::string>& home = state.voice_settings().gpt_live_codex_home;
  if (!home || home->empty() || home->front() != '/') return false;
  const std::filesystem::path folder(*home);
  // It will hold a sign-in file: private, whatever the umask.
  if (!core::ensure_private_dir(folder, core::ExistingDir::leave)) return false;
  struct stat info {};
  return ::stat((folder / "auth.json").c_str(), &info) != 0;
}

namespace {

// Steps 8 to 13: the registry is swept, the takeover done, a permit taken
// and the start lock held; nothing of the call exists yet.
struct Admission {
  std::string owner;
  core::SemaphorePermit permit;
  core::AsyncMutex::Guard start_guard;
};

asio::awaitable<std::expected<Admission, http::Reply>> admit_gpt_live_start(const StagedStart& start,
                                                                          const Offer& offer) {
  VoiceBrokerState& state = *start.state;
  co_await sweep_voice_calls(state);
  std::string owner = voice_owner_key(start.caller);
  if (offer.takeover) co_await end_owner_voice_calls(state, owner);
  std::optional<core::SemaphorePermit> permit = state.try_call_permit();
  if (!permit) co_return std::unexpected(http::empty_reply(429));
  auto start_guard = co_await state.gpt_live().start_lock.lock();
  if (!start_gate(state, start.caller)) co_return std::unexpected(start.refuse("pre_start_recheck"));
  {
    LockedVoiceCalls calls = co_await state.lock_calls();
    for (const auto& [id, entry] : *calls) {
      if (entry.owner == owner) co_return std::unexpected(http::empty_reply(409));
    }
  }
  co_return Admission{std::move(owner), std::move(*permit), std::move(start_guard)};
}

// Step 15: the voice session of a scoped call, the effective voice and the
// instructions with the delivery preferences.
asio::awaitable<std::expected<GptLiveSessionSetup, http::Reply>> open_gpt_live_session(const StagedStart& start,
                                                                                     const Offer& offer,
                                                                                     const std::string& call_id) {
  const GptLiveSessionDeps& deps = start.state->gpt_live().deps;
  if (!start.state->store() || !deps.open_session || !deps.run_handoff_queue) {
    co_return std::unexpected(http::empty_reply(503));
  }
  auto opened = co_await deps.open_session(call_id, start.caller, *offer.scope, offer.app_view.value_or(AppView{}));
  if (!opened) co_return std::unexpected(http::common_error_statuses.reply(opened.error()));
  if (deps.places) deps.places->set_voice_location(opened->session, offer.location);
  const std::string& voice = opened->profile_voice ? *opened->profile_voice : offer.voice;
  const auto provider = classify_voice_id(voice);
  if (provider != VoiceProvider::openai) {
    reset_voice_call_state(*opened->session);
    co_return std::unexpected(voice_provider_changed_error(provider));
  }
  opened->profile_voice = voice;
  opened->instructions += voice_language_name(offer.language, offer.style, offer.pace);
  co_return std::move(*opened);
}

// Steps 16 and 17: the backend's start under its own limit.
asio::awaitable<std::expected<GptLiveStarted, http::Reply>> run_backend_start(
    const StagedStart& start, GptLiveBackend& backend, const Offer& offer, nlohmann::json account_status,
    std::optional<GptLiveSessionSetup> setup) {
  VoiceBrokerState& state = *start.state;
  core::Clock& clock = state.clock();
  auto progress = std::make_shared<GptLiveProgress>(0);
  GptLiveStartArgs args{offer.sdp, setup ? setup->profile_voice.value_or(offer.voice) : offer.voice,
                        offer.language, std::move(account_status), progress};
  const auto deadline = clock.mono_now() + state.gpt_live().timings.backend_limit;
  auto raced = setup ? co_await (backend.start_with_session(std::move(args), std::move(*setup)) ||
                                 clock.sleep_until(deadline))
                     : co_await (backend.start(std::move(args)) || clock.sleep_until(deadline));
  if (raced.index() == 0 && std::get<0>(raced)) co_return std::move(*std::get<0>(raced));
  if (raced.index() == 1) {
    // Still waiting for the provider's acknowledgement: that wait timed out.
    std::uint8_t waiting = kGptLiveProgressAwaitingAck;
    progress->compare_exchange_strong(waiting, kGptLiveProgressAckTimeout);
  }
  forget_account_status(state);
  const GptLiveFailureStage failed = gpt_live_progress_stage(progress->load());
  co_return std::unexpected(start.refuse(failed.stage, failed.ack_category));
}

http::Reply started_reply(const std::string& sdp_answer, const std::string& call_id,
                          const std::shared_ptr<VoiceSession>& session) {
  nlohmann::json body = nlohmann::json::object();
  body["sdp_answer"] = sdp_answer;
  body["session_id"] = call_id;
  body["target"] = session ? voice_chat_binding_json(session->binding()) : nlohmann::json(nullptr);
  return http::json_value_reply(body, 201);
}

}  // namespace

asio::awaitable<http::Reply> start_gpt_live_session(const std::shared_ptr<VoiceBrokerState>& state,
                                                    const records::AuthSession& caller, http::Request& request,
                                                    bool gate_passed) {
  const StagedStart start{state, caller, request, state->clock().mono_now(), core::uuid_v4()};
  if (!gate_passed) co_return start.refuse("gate");
  std::shared_ptr<GptLiveBackend> backend = state->gpt_live().backend;
  if (!backend) {
    report_voice_start_failure("backend_config", std::nullopt, state->clock().mono_now() - start.started_at,
                               start.request_id);
    co_return reason_reply(kBackendConfigError, "upstream_task_execution_not_prevented");
  }
  std::optional<nlohmann::json> account = cached_account_status(*state);
  if (!account) {
    auto fetched = co_await fetch_gpt_live_account_status(*state);
    if (!fetched) {
      report_voice_start_failure("initial_account", std::nullopt, state->clock().mono_now() - start.started_at,
                                 start.request_id);
      co_return reason_reply(gpt_live_sign_in_required(*state) ? kSignInRequiredError : "voice unavailable",
                             "upstream_auth_unverified");
    }
    account = std::move(*fetched);
  }
  if (request.headers.get("content-type") != std::optional<std::string_view>("application/json")) {
    co_return http::empty_reply(415);
  }
  if (request.body_limit_exceeded() || request.body.size() > kVoiceOfferBodyLimit) co_return http::empty_reply(413);
  std::optional<Offer> offer = parse_voice_offer(request.body);
  if (!offer || !voice_offer_acceptable(*offer)) co_return http::empty_reply(400);

  auto admitted = co_await admit_gpt_live_start(start, *offer);
  if (!admitted) co_return std::move(admitted.error());
  const std::string call_id = core::uuid_v4();
  std::optional<GptLiveSessionSetup> setup;
  if (offer->scope) {
    auto opened = co_await open_gpt_live_session(start, *offer, call_id);
    if (!opened) co_return std::move(opened.error());
    setup = std::move(*opened);
  }
  std::shared_ptr<VoiceSession> session = setup ? setup->session : nullptr;

  auto launched = co_await run_backend_start(start, *backend, *offer, std::move(*account), std::move(setup));
  if (!launched) co_return std::move(launched.error());
  const auto executor = co_await asio::this_coro::executor;
  UnregisteredCall call(std::move(launched->handle), session, executor);
  if (!start_gate(*state, caller) || !call.handle()->is_active()) {
    co_await call.close();
    co_return start.refuse("post_start_recheck");
  }
  if (session) {
    std::shared_ptr<VoiceQueue> queue = co_await call.handle()->take_event_queue();
    if (!queue) {
      co_await call.close();
      co_return http::empty_reply(503);
    }
    asio::co_spawn(executor, state->gpt_live().deps.run_handoff_queue(session, std::move(queue)), asio::detached);
  }
  VoiceCallReservation reservation{caller, auth::sign_in_hold_of(request), std::move(admitted->owner),
                                   std::move(admitted->permit)};
  co_await register_voice_call(state, std::move(reservation), call_id, session, call.handle());
  call.registered();
  co_return started_reply(launched->sdp_answer, call_id, session);
}

asio::awaitable<http::Reply> start_realtime_voice_session(const std::shared_ptr<VoiceBrokerState>& state,
                                                          http::Request& request) {
  const records::AuthSession* caller = request.extension<records::AuthSession>();
  if (caller == nullptr) co_return http::text_reply(500, "Missing request extension: AuthSession");
  // Asked once: a switch flipped during the start cannot leave it running
  // without the flag and the limit.
  if (!start_gate(*state, *caller)) co_return co_await start_gpt_live_session(state, *caller, request, false);
  // Held until the start ends, a dropped request included.
  std::optional<VoiceStartHold> hold = state->try_begin_start();
  if (!hold) co_return http::empty_reply(409);
  core::Clock& clock = state->clock();
  auto raced = co_await (start_gpt_live_session(state, *caller, request, true) ||
                         clock.sleep_until(clock.mono_now() + state->gpt_live().timings.route_limit));
  if (raced.index() == 1) co_return voice_unavailable_response();
  co_return std::move(std::get<0>(raced));
}

GptLiveTimings GptLiveTimings::scaled(double scale) {
  GptLiveTimings timings;
  if (!(scale > 0 && scale <= 1)) return timings;
  auto scale_by = [scale](core::Clock::Duration d) {
    return std::chrono::duration_cast<core::Clock::Duration>(d * scale);
  };
  timings.route_limit = scale_by(timings.route_limit);
  timings.backend_limit = scale_by(timings.backend_limit);
  timings.account_cache_life = scale_by(timings.account_cache_life);
  return timings;
}

}  // namespace ombrel::voice
