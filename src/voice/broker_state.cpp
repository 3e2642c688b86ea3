#include "voice/broker_state.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "auth/state.hpp"
#include "core/text.hpp"
#include "json/record.hpp"
#include "voice/broker_tasks.hpp"

template <>
struct ombrel::json::Record<ombrel::voice::AllowedIdentity> {
  using T = ombrel::voice::AllowedIdentity;
  static constexpr std::string_view name = "AllowedIdentity";
  static constexpr FieldInfo fields[] = {
      field<&T::provider>("provider"),
      field<&T::sub>("sub"),
  };
  static constexpr bool deny_unknown_fields = true;
};

OMBREL_JSON_DECLARE_CODEC(ombrel::voice::AllowedIdentity);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::voice::AllowedIdentity);

namespace ombrel::voice {

namespace asio = boost::asio;

namespace {

constexpr std::array<std::string_view, 4> kIdentityProviders{"google", "password", "mobile-pairing",
                                                             "self-hosted-oidc"};

bool has_control_character(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const core::Utf8Step step = core::utf8_decode_at(text, pos);
    if (!step.valid || step.length == 0) return true;
    if (core::is_control(step.scalar)) return true;
    pos += step.length;
  }
  return false;
}

// Why a registered call must end now, in the order the sweep asks.
bool call_is_stale(const VoiceBrokerState& state, const VoiceCallEntry& entry, core::Clock::MonoTime now) {
  if (now >= entry.expires_at) return true;
  if (!voice_gate_open(state)) return true;
  if (!paired_device_voice_allowed(state, entry.caller)) return true;
  if (state.auth() && !auth::sign_in_still_holds(*state.auth(), entry.caller, entry.sign_in)) return true;
  return !entry.handle->is_active();
}

void remember_replaced_call(VoiceBrokerState& state, const std::string& id, const std::string& owner) {
  const core::Clock::MonoTime now = state.clock().mono_now();
  std::lock_guard lock(state.recently_ended_lock);
  auto& records = state.recently_ended;
  std::erase_if(records, [&](const auto& record) {
    return record.second.ended_at <= now && now - record.second.ended_at >= state.timings().recently_ended_window;
  });
  if (records.size() >= kRecentlyEndedLimit && !records.contains(id)) {
    auto oldest = records.begin();
    for (auto it = records.begin(); it != records.end(); ++it) {
      if (it->second.ended_at < oldest->second.ended_at) oldest = it;
    }
    records.erase(oldest);
  }
  records.insert_or_assign(id, RecentlyEnded{owner, now});
}

}  // namespace

std::optional<AllowedIdentity> parse_allowed_identity(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  auto parsed = json::from_text<AllowedIdentity>(*text);
  if (!parsed) return std::nullopt;
  const AllowedIdentity& identity = *parsed;
  if (std::find(kIdentityProviders.begin(), kIdentityProviders.end(), identity.provider) == kIdentityProviders.end()) {
    return std::nullopt;
  }
  if (identity.sub.empty() || core::trim(identity.sub) != identity.sub || has_control_character(identity.sub)) {
    return std::nullopt;
  }
  return std::move(*parsed);
}

VoiceBrokerTimings VoiceBrokerTimings::scaled(double scale) {
  VoiceBrokerTimings timings;
  auto scale_of = [scale](core::Clock::Duration d) {
    return std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double, std::nano>(d) * scale);
  };
  timings.call_life = scale_of(timings.call_life);
  timings.recently_ended_window = scale_of(timings.recently_ended_window);
  timings.direct_call_silence = scale_of(timings.direct_call_silence);
  return timings;
}

VoiceSettings read_voice_settings(const core::EnvLookup& env) {
  auto text = [&env](const char* name) { return env ? core::env_text_of(env(name)) : std::nullopt; };
  VoiceSettings settings;
  settings.enabled = text("OM_GPT_LIVE_VOICE_ENABLED") == "true";
  settings.allow_paired_devices = text("OM_GPT_LIVE_VOICE_ALLOW_PAIRED_DEVICES") == "1";
  settings.allowed_identity = parse_allowed_identity(text("OM_GPT_LIVE_VOICE_ALLOWED_IDENTITY"));
  settings.gpt_live_codex_home = text("OM_GPT_LIVE_CODEX_HOME");
  return settings;
}

VoiceBrokerState::VoiceBrokerState(VoiceBrokerSettings settings, core::Clock& clock)
    : voice_(std::move(settings.voice)),
      clock_(&clock),
      timings_(settings.timings),
      auth_(std::move(settings.auth)) {}

std::string voice_owner_key(const records::AuthSession& caller) {
  return std::to_string(caller.provider.size()) + ":" + caller.provider + ":" + caller.sub;
}

bool paired_device_voice_allowed(const VoiceBrokerState& state, const records::AuthSession& caller) {
  if (caller.provider == "mobile-pairing" && state.voice_settings().allow_paired_devices) {
    return true;
  }
  const auto& allowed = state.allowed_identity();
  return allowed && allowed->provider == caller.provider && allowed->sub == caller.sub;
}

bool voice_gate_open(const VoiceBrokerState& state) {
  return state.voice_enabled();
}

http::Reply voice_unavailable_response() {
  return http::json_reply(R"({"error":"voice unavailable","reason":"upstream_task_execution_not_prevented"})", 503);
}

std::optional<VoiceCallEntry> insert_voice_call_entry(VoiceBrokerState& state, const std::string& id,
                                                      VoiceCallEntry entry) {
  std::optional<VoiceCallEntry> replaced = remove_voice_call_entry(state, id);
  state.calls.emplace(id, std::move(entry));
  return replaced;
}

std::optional<VoiceCallEntry> remove_voice_call_entry(VoiceBrokerState& state, const std::string& id) {
  auto node = state.calls.extract(id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::shared_ptr<VoiceSession> insert_voice_session(VoiceBrokerState& state, const std::string& id,
                                                   std::shared_ptr<VoiceSession> session) {
  std::shared_ptr<VoiceSession> replaced = remove_voice_session(state, id);
  state.sessions.emplace(id, std::move(session));
  return replaced;
}

std::shared_ptr<VoiceSession> remove_voice_session(VoiceBrokerState& state, const std::string& id) {
  auto node = state.sessions.extract(id);
  if (node.empty()) return nullptr;
  return std::move(node.mapped());
}

asio::awaitable<bool> end_voice_call_locked(VoiceBrokerState& state, const std::string& id) {
  auto found = state.calls.find(id);
  if (found == state.calls.end()) co_return false;
  const std::shared_ptr<VoiceCallHandle> handle = found->second.handle;
  {
    auto sessions_guard = co_await state.sessions_lock.lock();
    if (auto session = remove_voice_session(state, id)) reset_voice_call_state(*session);
  }
  co_await handle->close();
  remove_voice_call_entry(state, id);
  co_return true;
}

asio::awaitable<void> sweep_voice_calls(VoiceBrokerState& state) {
  auto guard = co_await state.calls_lock.lock();
  const core::Clock::MonoTime now = state.clock().mono_now();
  std::vector<std::string> stale;
  for (const auto& [id, entry] : state.calls) {
    if (call_is_stale(state, entry, now)) stale.push_back(id);
  }
  for (const std::string& id : stale) co_await end_voice_call_locked(state, id);
}

asio::awaitable<void> end_owner_voice_calls(VoiceBrokerState& state, const std::string& owner) {
  auto guard = co_await state.calls_lock.lock();
  std::vector<std::string> owned;
  for (const auto& [id, entry] : state.calls) {
    if (entry.owner == owner) owned.push_back(id);
  }
  for (const std::string& id : owned) {
    co_await end_voice_call_locked(state, id);
    remember_replaced_call(state, id, owner);
  }
}

bool voice_call_recently_ended(VoiceBrokerState& state, const std::string& owner, const std::string& id) {
  const core::Clock::MonoTime now = state.clock().mono_now();
  std::lock_guard lock(state.recently_ended_lock);
  auto found = state.recently_ended.find(id);
  if (found == state.recently_ended.end() || found->second.owner != owner) return false;
  return found->second.ended_at > now || now - found->second.ended_at < state.timings().recently_ended_window;
}

asio::awaitable<std::expected<VoiceCallReservation, std::uint16_t>> reserve_voice_call(
    const std::shared_ptr<VoiceBrokerState>& state, records::AuthSession caller, auth::SignInHold sign_in,
    bool takeover) {
  co_await sweep_voice_calls(*state);
  std::string owner = voice_owner_key(caller);
  if (takeover) co_await end_owner_voice_calls(*state, owner);
  std::optional<core::SemaphorePermit> permit = state->call_permits.try_acquire();
  if (!permit) co_return std::unexpected(std::uint16_t{429});
  {
    auto guard = co_await state->calls_lock.lock();
    for (const auto& [id, entry] : state->calls) {
      // The permit goes back as it leaves this frame.
      if (entry.owner == owner) co_return std::unexpected(std::uint16_t{409});
    }
  }
  co_return VoiceCallReservation{std::move(caller), std::move(sign_in), std::move(owner), std::move(*permit)};
}

asio::awaitable<void> register_voice_call(const std::shared_ptr<VoiceBrokerState>& state,
                                          VoiceCallReservation reservation, const std::string& id,
                                          std::shared_ptr<VoiceSession> session,
                                          std::shared_ptr<VoiceCallHandle> handle) {
  // Both locks are taken before either table changes, so a request dropped
  // while waiting for one leaves neither the session nor the entry behind.
  std::optional<VoiceCallEntry> replaced;
  std::shared_ptr<VoiceSession> replaced_session;
  {
    auto calls_guard = co_await state->calls_lock.lock();
    auto sessions_guard = co_await state->sessions_lock.lock();
    if (session) replaced_session = insert_voice_session(*state, id, std::move(session));
    VoiceCallEntry entry{std::move(reservation.owner), state->clock().mono_now() + state->timings().call_life,
                         std::move(handle), std::move(reservation.caller), std::move(reservation.sign_in),
                         std::move(reservation.permit)};
    replaced = insert_voice_call_entry(*state, id, std::move(entry));
  }
  spawn_voice_broker_task(co_await asio::this_coro::executor, state, id);
}

}  // namespace ombrel::voice
