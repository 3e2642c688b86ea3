#pragma once

// Starting a direct voice call (the client talks to xAI or Gemini Live
// itself; an xai call's audio later runs through the service's relay):
//   POST /api/collection/voice/direct
// The start checks the caller, binds the call to a chat, writes its
// instructions, obtains the first provider credential, registers the call
// with the voice broker and answers what the client needs to connect. One
// call start runs at a time in the whole service.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "calls/calls_room.hpp"
#include "calls/voice_opening.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/routing/router.hpp"
#include "voice/broker/broker_state.hpp"
#include "voice/direct/direct_call.hpp"
#include "voice/gpt_live/gpt_live_backend.hpp"
#include "voice/providers/provider_credential.hpp"

namespace ombrel::voice {
class VoicePlaces;
}

namespace ombrel::calls {

inline constexpr std::size_t kDirectOfferBodyLimit = 20480;
inline constexpr int kDirectAudioRate = 24000;

// The start's body: an object of these nine keys, or an array of the values
// in this order (the optional ones may be left off at its end).
struct DirectOffer {
  voice::VoiceProvider provider = voice::VoiceProvider::xai;
  std::string voice;
  std::string language;
  std::string style = "natural";
  std::string pace = "natural";
  voice::VoiceScope scope;
  std::optional<voice::AppView> app_view;
  bool takeover = false;
  std::optional<voice::VoiceLocation> location;
};

// Reads and validates an offer: only white space after the value; provider
// "xai" or "gemini" ("openai" is read and refused); a voice
// classify_voice_id knows; language "en" or "es"; style "natural" or
// "concise"; pace "natural", "relaxed" or "brisk". Why not, otherwise.
std::expected<DirectOffer, std::string> read_direct_offer(std::string_view body);

// The limit of a service whose long waits are scaled by `scale`
// (OMBREL_TEST_DURATION_SCALE, 1 in service).
std::chrono::steady_clock::duration direct_start_limit(double scale);

// A starter that runs run_voice_handoff_queue with `room` on the runtime.
DirectQueueWorkerStarter handoff_queue_starter(CallsRoom room);

// run_voice_handoff_queue with `room`, for the caller to await or spawn.
voice::GptLiveSessionDeps::RunHandoffQueue handoff_queue_runner(CallsRoom room);

// What a scoped ChatGPT voice start needs of the chat side: the opening, the
// queue worker and the places of a direct call.
voice::GptLiveSessionDeps gpt_live_session_deps(const CallsRoom& room);

// The provider refusal: the failure's status, {"error": message, "reason":
// "provider_unavailable"}.
http::Reply provider_unavailable_reply(const voice::ProviderFailure& failure);

// The route: the gates, the busy flag, then the start within its limit;
// `voice_unavailable_response` once the limit has passed. The busy flag
// goes down however the start ends, a request dropped meanwhile included.
boost::asio::awaitable<http::Reply> start_direct_voice_session(const CallsRoom& room, http::Request& request);

// The start itself: everything up to the registration runs until
// `deadline` (on the broker's clock) and is then given up, answered with
// `voice_unavailable_response`. Whatever a start leaves unfinished, whether
// it refuses or is abandoned at any wait, is undone: the permit returned,
// the new session reset, a minted credential dropped; nothing is registered.
boost::asio::awaitable<http::Reply> start_direct_voice_call(const CallsRoom& room,
                                                            const records::AuthSession& caller,
                                                            http::Request& request,
                                                            std::chrono::steady_clock::time_point deadline);

}  // namespace ombrel::calls
