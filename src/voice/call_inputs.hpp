#pragma once

// What the client of a running call reports to the service:
//   POST /api/collection/voice/sessions/:id/context   where the user is (view, map)
//   POST /api/collection/voice/sessions/:id/screen    the latest frame (voice_frames.hpp)

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/router.hpp"
#include "voice/broker_state.hpp"
#include "voice/voice_places.hpp"
#include "voice/voice_session.hpp"

namespace ombrel::voice {

// A call remembers this many hand-off ids (so a resent hand-off runs once);
// a hand-off with a new id beyond them would never run.
inline constexpr std::size_t kMaxHandoffIdsPerCall = 128;

// Whether a hand-off with `handoff_id` can still be taken by the call's
// worker: an id it remembers (the worker drops the repeat), or room for a
// new one.
bool handoff_id_admissible(const std::set<std::string>& seen_handoff_ids, const std::string& handoff_id);

struct VoiceContextDeps {
  // The app view check of the chats' side (page rules, both ids or none,
  // the chat resolved): its refusal, or none when the view may be kept.
  using AppViewCheck = std::function<boost::asio::awaitable<std::optional<http::ApiError>>(const AppView&)>;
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
