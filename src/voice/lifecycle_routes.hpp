#pragma once

// The voice-collection routes of the voice broker, bound to one
// VoiceBrokerState and marked for the owner broker's route set, so a call
// started through either router is seen through the other:
//   POST   /api/collection/voice/sessions                          start a ChatGPT voice call
//   GET    /api/collection/voice/sessions/current                  the caller's call
//   GET    /api/collection/voice/sessions/:id/events               the event ring after ?after=
//   DELETE /api/collection/voice/sessions/:id                      end the caller's call
//   POST   /api/collection/voice/sessions/:id/actions/:request_id  approve or deny an action

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/routing/router.hpp"
#include "voice/broker/broker_state.hpp"

namespace ombrel::voice {

boost::asio::awaitable<http::Reply> get_current_voice_session(const std::shared_ptr<VoiceBrokerState>& state,
                                                              http::Request& request);
boost::asio::awaitable<http::Reply> poll_voice_session_events(const std::shared_ptr<VoiceBrokerState>& state,
                                                              http::Request& request);
boost::asio::awaitable<http::Reply> end_voice_session(const std::shared_ptr<VoiceBrokerState>& state,
                                                      http::Request& request);

// The events reply for a ring and a client's "after" (capped at 2^64 - 2),
// as compact text with the keys in byte order, already as the reply
// boundary would send it (its route is exempt from the boundary): the
// events are the ring's own display texts, so a poll copies and rereads no
// value. Nothing when an event it would hold was refused by the display
// rules (the boundary's failure reply is sent instead).
std::optional<std::string> voice_events_reply(const VoiceEventState& ring, std::uint64_t after, bool active,
                                              const VoiceChatBinding& binding);

void register_voice_broker_routes(http::Router& router, std::shared_ptr<VoiceBrokerState> state);

}  // namespace ombrel::voice
