#pragma once

// What the client of a running call reports to the service:
//   POST /api/collection/voice/sessions/:id/transcript  a finished line (direct calls)
//   POST /api/collection/voice/sessions/:id/handoff     a spoken request for the agent (direct calls)
//   POST /api/collection/voice/sessions/:id/context     where the user is (view, map)
//   POST /api/collection/voice/sessions/:id/screen      the latest frame (voice_frames.hpp)
// Transcript lines and hand-offs are only checked and queued here; the
// call's queue worker stores and runs them in order.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/routing/router.hpp"
#include "json/codec.hpp"
#include "voice/broker/broker_state.hpp"
#include "voice/direct/direct_call.hpp"
#include "voice/voice_places.hpp"
#include "voice/session/voice_session.hpp"

namespace ombrel::voice {

// A call remembers this many hand-off ids (so a resent hand-off runs once);
// a hand-off with a new id beyond them would never run.
inline constexpr std::size_t kMaxHandoffIdsPerCall = 128;

// Whether a hand-off with `handoff_id` can still be taken by the call's
// worker: an id it remembers (the worker drops the repeat), or room for a
// new one.
bool handoff_id_admissible(const std::set<std::string>& seen_handoff_ids, const std::string& handoff_id);

// A transcript or hand-off text: at most this many bytes as sent.
inline constexpr std::size_t kMaxDirectInputTextBytes = 16'000;
// Transcript lines a direct call takes over its whole life (refused ones count).
inline constexpr std::uint64_t kMaxTranscriptLinesPerCall = 1'000;
inline constexpr std::size_t kMaxHandoffIdBytes = 128;

// A finished transcript line: role "user" or "assistant".
struct DirectTranscript {
  std::string role;
  std::string text;
};

// One call of the hand-off tool: the user's request in their own words.
struct DirectHandoff {
  std::string handoff_id;
  std::string text;
};

// Puts an item on the call's queue without waiting: 204 queued, 410 the
// queue is closed (its worker stopped), 429 the queue is full or, for a
// transcript line, the call's lines are used up (counted even when refused).
std::uint16_t enqueue_direct_call_input(DirectVoiceCall& call, VoiceQueueItem item);

boost::asio::awaitable<http::Reply> post_direct_voice_transcript(const std::shared_ptr<VoiceBrokerState>& state,
                                                                 http::Request& request);
// A hand-off with an id the call has not seen, once the call remembers as
// many ids as it can, is refused with 429 rather than accepted and dropped.
boost::asio::awaitable<http::Reply> post_direct_voice_handoff(const std::shared_ptr<VoiceBrokerState>& state,
                                                              http::Request& request);

struct VoiceContextDeps {
  // The app view check of the chats' side (page rules, both ids or none,
  // the chat resolved): its refusal, or none when the view may be kept.
  using AppViewCheck = std::function<boost::asio::awaitable<std::optional<core::Error>>(const AppView&)>;
  AppViewCheck check_app_view;
  // Stores a location and names it.
  std::shared_ptr<VoicePlaces> places;
};

// A valid location is stored even when the view is then refused; the view
// replaces the call's current one, and a global call announces it.
boost::asio::awaitable<http::Reply> update_voice_session_context(const std::shared_ptr<VoiceBrokerState>& state,
                                                                 const VoiceContextDeps& deps,
                                                                 http::Request& request);

// The routes that need nothing beyond the broker.
void register_voice_call_input_routes(http::Router& router, const std::shared_ptr<VoiceBrokerState>& state);
// The context route, with what it needs of the chats and the place names.
void register_voice_context_route(http::Router& router, const std::shared_ptr<VoiceBrokerState>& state,
                                  VoiceContextDeps deps);

}  // namespace ombrel::voice

OMBREL_JSON_DECLARE_CODEC(ombrel::voice::DirectTranscript);
OMBREL_JSON_DECLARE_CODEC(ombrel::voice::DirectHandoff);
