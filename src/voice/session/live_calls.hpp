#pragma once

// The registries of live voice calls: which chat run a live call belongs to,
// and the single-call grants with which the service plugin's voice tool calls
// back into the server. Both hold weak references: a call that ends takes its
// grants with it. `voice::Calls` owns one of each for the running service.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "voice/session/voice_session.hpp"

namespace ombrel::voice {

struct VoiceCallRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<VoiceSession>> calls;
};

// A fresh grant for the live call of `run_id`, when that call is live, acts
// for `actor` and is bound to the chat `session_id` (both byte for byte);
// none otherwise or when no random bytes can be drawn. Grants whose call is
// gone are swept on the way.
std::optional<std::string> mint_voice_grant(VoiceCallRegistry& calls, VoiceCallRegistry& grants,
                                            std::string_view run_id, std::string_view actor,
                                            std::string_view session_id, bool feature_enabled);

// The live call bound to `run_id` when it is live, acts for `actor` and is
// bound to the chat `session_id`; null otherwise.
std::shared_ptr<VoiceSession> find_live_voice_call(VoiceCallRegistry& calls, std::string_view run_id,
                                                   std::string_view actor, std::string_view session_id,
                                                   bool feature_enabled);

// The live voice calls of one service: built once at start-up and handed to
// the chat service, which binds calls to runs and mints and drops grants.
class Calls {
 public:
  // `live_voice_feature`: the feature switch as start-up read it.
  explicit Calls(bool live_voice_feature = false) : live_voice_feature_(live_voice_feature) {}
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  // Run id to the live call of that run.
  VoiceCallRegistry& live_calls() { return live_calls_; }
  // Grant (64 lower-case hex characters) to the call it was minted for.
  VoiceCallRegistry& grants() { return grants_; }

  bool live_voice_feature() const { return live_voice_feature_; }

  // mint_voice_grant over these registries and the feature switch.
  std::optional<std::string> mint_grant(std::string_view run_id, std::string_view actor, std::string_view session_id);
  void drop_grant(std::string_view grant);
  // The call a grant was minted for, while that call is live.
  std::shared_ptr<VoiceSession> grant_call(std::string_view grant);

 private:
  const bool live_voice_feature_;
  VoiceCallRegistry live_calls_;
  VoiceCallRegistry grants_;
};

}  // namespace ombrel::voice
