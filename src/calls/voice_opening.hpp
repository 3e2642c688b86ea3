#pragma once

// Opening a voice call: binding it to a chat (the requested one, or the
// owner's coordinator chat for a global call), checking the client's app
// view, gathering the recent conversation and writing the provider
// instructions, then building the call's VoiceSession.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/time/clock.hpp"
#include "json/held_value.hpp"
#include "records/auth/auth_session.hpp"
#include "sessions/session_records.hpp"
#include "voice/session/voice_session.hpp"

namespace ombrel::calls {

// The agent every owner's coordinator chat is held by.
inline constexpr std::string_view kCoordinatorAgent = "kivo";
inline constexpr std::string_view kCoordinatorChatName = "Ombrel voice";

struct OpenedVoiceCall {
  std::shared_ptr<voice::VoiceSession> session;
  // The recent conversation (build_voice_history_text).
  json::HeldValue history;
  std::string instructions;
  // The agent's configured voice when a known provider claims it.
  std::optional<std::string> profile_voice;
};

struct VoiceOpening {
  sessions::SessionsContext ctx;
  // Starts (or reuses) the quick-answer worker of an agent; called outside
  // every lock, its handle dropped at once. Empty: no warm-up.
  std::function<void(const std::string& agent_id)> warm_quick_worker;
  // How long a call stays live (scaled in black-box tests).
  std::chrono::steady_clock::duration life = voice::kVoiceSessionLife;
  // The call's clock (the broker's); set by whoever builds the opening.
  core::Clock* clock = nullptr;
};

// A call's life, 900 s, times OMBREL_TEST_DURATION_SCALE (as start-up read
// it; 1 in service).
std::chrono::steady_clock::duration voice_session_life(double duration_scale);

// "voice-coordinator:{provider}:{sub}".
std::string voice_coordinator_key(const records::AuthSession& owner);

boost::asio::awaitable<sessions::ApiResult<OpenedVoiceCall>> open_voice_session(const VoiceOpening& opening,
                                                                                std::string call_id,
                                                                                records::AuthSession owner,
                                                                                voice::VoiceScope scope,
                                                                                voice::AppView view);

}  // namespace ombrel::calls
