#include "voice/broker/broker_state.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "auth/state.hpp"
#include "core/text/text.hpp"
#include "json/record.hpp"
#include "voice/broker/broker_tasks.hpp"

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

VoiceBrokerState::VoiceBrokerState(VoiceBrokerSettings settings, const core::ServiceContext& context,
                                   VoiceBrokerParts parts)
    : voice_(std::move(settings.voice)),
      clock_(&context.clock),
      pool_(&context.blocking),
      diag_(&context.diag),
      timings_(settings.timings),
      auth_(std::move(settings.auth)),
      parts_(std::move(parts)) {}

asio::awaitable<LockedVoiceCalls> VoiceBrokerState::lock_calls() {
  co_return LockedVoiceCalls(co_await calls_lock_.lock(), calls_);
}

asio::awaitable<LockedVoiceSessions> VoiceBrokerState::lock_sessions() {
  co_return LockedVoiceSessions(co_await sessions_lock_.lock(), sessions_);
}

asio::awaitable<LockedVoiceTables> VoiceBrokerState::lock_tables() {
  LockedVoiceCalls calls = co_await lock_calls();
  LockedVoiceSessions sessions = co_await lock_sessions();
  co_return LockedVoiceTables{std::move(calls), std::move(sessions)};
}

std::optional<LockedVoiceCalls> VoiceBrokerState::try_lock_calls() {
  std::optional<core::AsyncMutex::Guard> guard = calls_lock_.try_lock();
  if (!guard) return std::nullopt;
  return LockedVoiceCalls(std::move(*guard), calls_);
}

std::optional<LockedVoiceSessions> VoiceBrokerState::try_lock_sessions() {
  std::optional<core::AsyncMutex::Guard> guard = sessions_lock_.try_lock();
  if (!guard) return std::nullopt;
  return LockedVoiceSessions(std::move(*guard), sessions_);
}

std::optional<core::SemaphorePermit> VoiceBrokerState::try_call_permit() { return call_permits_.try_acquire(); }

std::optional<VoiceStartHold> VoiceBrokerState::try_begin_start() {
  bool idle = false;
  if (!start_busy_.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) return std::nullopt;
  return VoiceStartHold(start_busy_);
}

void VoiceBrokerState::remember_replaced_call(const std::string& id, const std::string& owner) {
  const core::Clock::MonoTime now = clock_->mono_now();
  std::lock_guard lock(recently_ended_lock_);
  auto& records = recently_ended_;
  std::erase_if(records, [&](const auto& record) {
    return record.second.ended_at <= now && now - record.second.ended_at >= timings_.recently_ended_window;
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

std::size_t VoiceBrokerState::replaced_call_count() const {
  std::lock_guard lock(recently_ended_lock_);
  return recently_ended_.size();
}

bool VoiceBrokerState::recently_replaced(const std::string& owner, const std::string& id) const {
  const core::Clock::MonoTime now = clock_->mono_now();
  std::lock_guard lock(recently_ended_lock_);
  auto found = recently_ended_.find(id);
  if (found == recently_ended_.end() || found->second.owner != owner) return false;
  return found->second.ended_at > now || now - found->second.ended_at < timings_.recently_ended_window;
}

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

std::optional<VoiceCallEntry> insert_voice_call_entry(VoiceCallTable& calls, const std::string& id,
                                                      VoiceCallEntry entry) {
  std::optional<VoiceCallEntry> replaced = remove_voice_call_entry(calls, id);
  calls.emplace(id, std::move(entry));
  return replaced;
}

std::optional<VoiceCallEntry> remove_voice_call_entry(VoiceCallTable& calls, const std::string& id) {
  auto node = calls.extract(id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::shared_ptr<VoiceSession> insert_voice_session(VoiceSessionTable& sessions, const std::string& id,
                                                   std::shared_ptr<VoiceSession> session) {
  std::shared_ptr<VoiceSession> replaced = remove_voice_session(sessions, id);
  sessions.emplace(id, std::move(session));
  return replaced;
}

std::shared_ptr<VoiceSession> remove_voice_session(VoiceSessionTable& sessions, const std::string& id) {
  auto node = sessions.extract(id);
  if (node.empty()) return nullptr;
  return std::move(node.mapped());
}

asio::awaitable<bool> end_voice_call_locked(VoiceBrokerState& state, LockedVoiceCalls& calls, const std::string& id) {
  auto found = calls->find(id);
  if (found == calls->end()) co_return false;
  const std::shared_ptr<VoiceCallHandle> handle = found->second.handle;
  {
    LockedVoiceSessions sessions = co_await state.lock_sessions();
    if (auto session = remove_voice_session(*sessions, id)) reset_voice_call_state(*session);
  }
  co_await handle->close();
  remove_voice_call_entry(*calls, id);
  co_return true;
}

asio::awaitable<void> sweep_voice_calls(VoiceBrokerState& state) {
  LockedVoiceCalls calls = co_await state.lock_calls();
  const core::Clock::MonoTime now = state.clock().mono_now();
  std::vector<std::string> stale;
  for (const auto& [id, entry] : *calls) {
    if (call_is_stale(state, entry, now)) stale.push_back(id);
  }
  for (const std::string& id : stale) co_await end_voice_call_locked(state, calls, id);
}

asio::awaitable<void> end_owner_voice_calls(VoiceBrokerState& state, const std::string& owner) {
  LockedVoiceCalls calls = co_await state.lock_calls();
  std::vector<std::string> owned;
  for (const auto& [id, entry] : *calls) {
    if (entry.owner == owner) owned.push_back(id);
  }
  for (const std::string& id : owned) {
    co_await end_voice_call_locked(state, calls, id);
    state.remember_replaced_call(id, owner);
  }
}

bool voice_call_recently_ended(VoiceBrokerState& state, const std::string& owner, const std::string& id) {
  return state.recently_replaced(owner, id);
}

asio::awaitable<std::expected<VoiceCallReservation, std::uint16_t>> reserve_voice_call(
    const std::shared_ptr<VoiceBrokerState>& state, records::AuthSession caller, auth::SignInHold sign_in,
    bool takeover) {
  co_await sweep_voice_calls(*state);
  std::string owner = voice_owner_key(caller);
  if (takeover) co_await end_owner_voice_calls(*state, owner);
  std::optional<core::SemaphorePermit> permit = state->try_call_permit();
  if (!permit) co_return std::unexpected(std::uint16_t{429});
  {
    LockedVoiceCalls calls = co_await state->lock_calls();
    for (const auto& [id, entry] : *calls) {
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
    LockedVoiceTables tables = co_await state->lock_tables();
    if (session) replaced_session = insert_voice_session(*tables.sessions, id, std::move(session));
    VoiceCallEntry entry{std::move(reservation.owner), state->clock().mono_now() + state->timings().call_life,
                         std::move(handle), std::move(reservation.caller), std::move(reservation.sign_in),
                         std::move(reservation.permit)};
    replaced = insert_voice_call_entry(*tables.calls, id, std::move(entry));
  }
  spawn_voice_broker_task(co_await asio::this_coro::executor, state, id);
}

}  // namespace ombrel::voice
