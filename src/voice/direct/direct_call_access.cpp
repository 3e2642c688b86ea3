#include "voice/direct/direct_call_access.hpp"

#include "core/crypto/crypto.hpp"

namespace ombrel::voice {

namespace asio = boost::asio;

namespace {

bool caller_signed_in(const VoiceBrokerState& state, const records::AuthSession& caller) {
  return caller.expires_at.time_point() > state.clock().wall_now();
}

}  // namespace

bool check_direct_voice_allowed(const VoiceBrokerState& state, const records::AuthSession& caller,
                                const std::string& id, const VoiceCallEntry& entry, const VoiceSession& session) {
  if (!state.voice_enabled()) return false;
  if (!paired_device_voice_allowed(state, caller)) return false;
  if (!caller_signed_in(state, caller)) return false;
  if (!core::is_uuid_text(id)) return false;
  if (session.id() != id) return false;
  if (voice_owner_key(caller) != entry.owner) return false;
  if (voice_owner_key(session.owner()) != entry.owner) return false;
  if (!(entry.expires_at > state.clock().mono_now())) return false;
  if (!entry.handle || !entry.handle->as_direct_call() || !entry.handle->is_active()) return false;
  return live_voice_enabled(session, voice_gate_open(state), state.clock().mono_now(), state.clock().wall_now());
}

asio::awaitable<std::expected<FoundDirectCall, std::uint16_t>> find_direct_voice_call(
    VoiceBrokerState& state, const records::AuthSession& caller, const std::string& id) {
  if (!paired_device_voice_allowed(state, caller) || !caller_signed_in(state, caller) || !core::is_uuid_text(id)) {
    co_return std::unexpected(std::uint16_t{404});
  }
  co_await sweep_voice_calls(state);
  LockedVoiceTables tables = co_await state.lock_tables();
  auto entry = tables.calls->find(id);
  auto session = tables.sessions->find(id);
  if (entry == tables.calls->end() || session == tables.sessions->end() || !session->second ||
      !check_direct_voice_allowed(state, caller, id, entry->second, *session->second)) {
    co_return std::unexpected(std::uint16_t{404});
  }
  entry->second.handle->mark_seen();
  co_return FoundDirectCall{session->second, entry->second.handle};
}

}  // namespace ombrel::voice
