#include "voice/live_calls.hpp"

#include <array>
#include <span>

#include "core/crypto.hpp"
#include "core/encoding.hpp"

namespace ombrel::voice {

bool live_voice_feature_enabled(const core::EnvLookup& env) {
  return core::env_text_of(env("OM_GPT_LIVE_VOICE_ENABLED")) == "true";
}

bool live_voice_enabled(const LiveVoiceState& state, bool feature_enabled,
                        std::chrono::steady_clock::time_point mono_now,
                        std::chrono::system_clock::time_point wall_now) {
  return feature_enabled && state.allowed_identity.has_value() && mono_now < state.mono_expiry &&
         wall_now < state.wall_expiry;
}

bool live_voice_enabled(const LiveVoiceState& state, bool feature_enabled) {
  return live_voice_enabled(state, feature_enabled, std::chrono::steady_clock::now(),
                            std::chrono::system_clock::now());
}

std::optional<std::string> mint_voice_grant(VoiceCallRegistry& calls, VoiceCallRegistry& grants,
                                            std::string_view run_id, std::string_view actor,
                                            bool feature_enabled) {
  std::shared_ptr<LiveVoiceCall> call;
  {
    std::lock_guard lock(calls.mutex);
    auto it = calls.calls.find(std::string(run_id));
    if (it != calls.calls.end()) call = it->second.lock();
  }
  // The two registries are never locked together.
  if (!call || call->actor() != actor) return std::nullopt;
  if (!live_voice_enabled(call->state(), feature_enabled, std::chrono::steady_clock::now(),
                          std::chrono::system_clock::now())) {
    return std::nullopt;
  }
  std::array<unsigned char, 32> bytes{};
  if (!core::try_random_bytes(std::span<unsigned char>(bytes))) return std::nullopt;
  std::string grant = core::hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));

  std::lock_guard lock(grants.mutex);
  // Grants of ended calls would otherwise pile up for the life of the
  // process.
  std::erase_if(grants.calls, [](const auto& item) { return item.second.expired(); });
  grants.calls[grant] = call;
  return grant;
}

std::optional<std::string> Calls::mint_grant(std::string_view run_id, std::string_view actor) {
  return mint_voice_grant(live_calls_, grants_, run_id, actor, live_voice_feature_);
}

void Calls::drop_grant(std::string_view grant) {
  std::lock_guard lock(grants_.mutex);
  grants_.calls.erase(std::string(grant));
}

}  // namespace ombrel::voice
