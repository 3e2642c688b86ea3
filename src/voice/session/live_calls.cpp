#include "voice/session/live_calls.hpp"

#include <array>
#include <span>

#include "core/crypto/crypto.hpp"
#include "core/text/encoding.hpp"

namespace ombrel::voice {

std::shared_ptr<VoiceSession> find_live_voice_call(VoiceCallRegistry& calls, std::string_view run_id,
                                                   std::string_view actor, std::string_view session_id,
                                                   bool feature_enabled) {
  std::shared_ptr<VoiceSession> call;
  {
    std::lock_guard lock(calls.mutex);
    auto it = calls.calls.find(std::string(run_id));
    if (it != calls.calls.end()) call = it->second.lock();
  }
  if (!call || call->actor() != actor || call->chat_session_id() != session_id) return nullptr;
  if (!live_voice_enabled(*call, feature_enabled)) return nullptr;
  return call;
}

std::optional<std::string> mint_voice_grant(VoiceCallRegistry& calls, VoiceCallRegistry& grants,
                                            std::string_view run_id, std::string_view actor,
                                            std::string_view session_id, bool feature_enabled) {
  // The two registries are never locked together.
  auto call = find_live_voice_call(calls, run_id, actor, session_id, feature_enabled);
  if (!call) return std::nullopt;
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

std::optional<std::string> Calls::mint_grant(std::string_view run_id, std::string_view actor,
                                             std::string_view session_id) {
  return mint_voice_grant(live_calls_, grants_, run_id, actor, session_id, live_voice_feature_);
}

void Calls::drop_grant(std::string_view grant) {
  std::lock_guard lock(grants_.mutex);
  grants_.calls.erase(std::string(grant));
}

std::shared_ptr<VoiceSession> Calls::grant_call(std::string_view grant) {
  std::shared_ptr<VoiceSession> call;
  {
    std::lock_guard lock(grants_.mutex);
    auto it = grants_.calls.find(std::string(grant));
    if (it != grants_.calls.end()) call = it->second.lock();
  }
  if (!call || !live_voice_enabled(*call, live_voice_feature_)) return nullptr;
  return call;
}

}  // namespace ombrel::voice
