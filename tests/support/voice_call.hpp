#pragma once

// A voice call (VoiceSession) for tests that bind runs, grants and sends to
// one: owned by `actor`, bound to chat `session_id` of `agent_id`, live for
// `life` on both clocks.

#include <chrono>
#include <memory>
#include <string>

#include "voice/session/voice_session.hpp"

namespace ombrel::test {

inline voice::VoiceSession::Init voice_call_init(std::string actor, std::string session_id = "s",
                                                 std::string agent_id = "kivo",
                                                 std::chrono::seconds life = std::chrono::hours(1)) {
  voice::VoiceSession::Init init;
  init.id = "call-" + session_id;
  init.binding = {session_id, agent_id, agent_id, "Chat", "chat"};
  init.owner.sub = std::move(actor);
  init.owner.provider = "password";
  init.owner.expires_at = core::DateTime::from_time_point(std::chrono::system_clock::now() + life);
  init.scope = {voice::VoiceScope::Kind::chat, session_id, agent_id};
  init.expires_at = std::chrono::steady_clock::now() + life;
  return init;
}

inline std::shared_ptr<voice::VoiceSession> make_voice_call(std::string actor, std::string session_id = "s",
                                                            std::string agent_id = "kivo",
                                                            std::chrono::seconds life = std::chrono::hours(1)) {
  // On the real clock, which voice_call_init's expiry is on.
  return std::make_shared<voice::VoiceSession>(
      voice_call_init(std::move(actor), std::move(session_id), std::move(agent_id), life), core::real_clock());
}

}  // namespace ombrel::test
