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

#include "core/env_lookup.hpp"

namespace ombrel::voice {

// What decides whether a call may steer sessions right now.
struct LiveVoiceState {
  std::optional<std::string> allowed_identity;
  std::chrono::steady_clock::time_point mono_expiry{};
  std::chrono::system_clock::time_point wall_expiry{};
};

// The part of a live voice call these registries read: its live-voice state
// and the actor it is bound to. The voice subsystem owns the call.
class LiveVoiceCall {
 public:
  LiveVoiceCall(std::string actor, LiveVoiceState state) : actor_(std::move(actor)), state_(std::move(state)) {}

  const std::string& actor() const { return actor_; }
  LiveVoiceState state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  void set_state(LiveVoiceState state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
  }

 private:
  const std::string actor_;
  mutable std::mutex mutex_;
  LiveVoiceState state_;
};

struct VoiceCallRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<LiveVoiceCall>> calls;
};

// The feature switch: "OM_GPT_LIVE_VOICE_ENABLED" is "true". Read through
// `env` (start-up's lookup of the environment).
bool live_voice_feature_enabled(const core::EnvLookup& env);

// True only when the call's allowed identity is set, neither expiry has
// passed and the feature is on.
bool live_voice_enabled(const LiveVoiceState& state, bool feature_enabled,
                        std::chrono::steady_clock::time_point mono_now,
                        std::chrono::system_clock::time_point wall_now);
// The same at the clocks' present time.
bool live_voice_enabled(const LiveVoiceState& state, bool feature_enabled);

// A fresh grant for the live call of `run_id`, when that call is live and
// bound to `actor` byte for byte; none otherwise or when no random bytes can
// be drawn. Grants whose call is gone are swept on the way.
std::optional<std::string> mint_voice_grant(VoiceCallRegistry& calls, VoiceCallRegistry& grants,
                                            std::string_view run_id, std::string_view actor,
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
  std::optional<std::string> mint_grant(std::string_view run_id, std::string_view actor);
  void drop_grant(std::string_view grant);

 private:
  const bool live_voice_feature_;
  VoiceCallRegistry live_calls_;
  VoiceCallRegistry grants_;
};

}  // namespace ombrel::voice
