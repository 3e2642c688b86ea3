#pragma once

// The routes of direct calls that need a chat or the provider credentials:
//   POST /api/collection/voice/direct                    start a call
//   POST /api/collection/voice/sessions/:id/credential   what the client connects with
//   GET  /api/collection/voice/sessions/:id/config       the xAI session configuration
//   GET  /api/collection/voice/sessions/:id/transport    the relayed xai transport (direct_transport.hpp)
// All are marked for the owner broker's route set, like the rest of the
// voice-collection routes.

#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "calls/direct/direct_start.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/routing/router.hpp"

namespace ombrel::chat {
class ChatState;
}
namespace ombrel::sessions {
class SessionsService;
}
namespace ombrel::tovrin {
class Layout;
}
namespace ombrel::voice {
class QuickWorkers;
}

namespace ombrel::calls {

inline constexpr std::size_t kResumeHandleLimit = 4096;
inline constexpr std::string_view kVoiceCredentialContentType = "application/vnd.om.voice-credential+json";

// The credential route's body: {} or {"resume": <Gemini resumption handle>};
// null counts as absent.
struct Renewal {
  std::optional<std::string> resume;
};

// 1 to 4,096 bytes, each 0x21 to 0x7E.
bool resume_handle_valid(std::string_view handle);

// An xai call gets a fresh ticket for the relayed transport; a gemini call
// first the credential minted at its start, then a new token bound to its
// setup (resumed from the handle when one is given, else started from the
// chat's conversation as it is now). The call is looked up first and checked
// again before anything is answered; no lock is held while the provider is
// asked. 200 with the credential, never cached.
boost::asio::awaitable<http::Reply> mint_direct_voice_credential(const CallsRoom& room, http::Request& request);

void register_direct_voice_routes(http::Router& router, const std::shared_ptr<const CallsRoom>& room);

// What the service's calls room is built from.
struct CallsRoomServices {
  std::shared_ptr<voice::VoiceBrokerState> broker;
  std::shared_ptr<chat::ChatState> chat;
  std::shared_ptr<sessions::SessionsService> sessions;
  std::shared_ptr<voice::QuickWorkers> quick_workers;
  std::shared_ptr<const tovrin::Layout> layout;
  std::shared_ptr<voice::VoicePlaces> places;
  // OM_GPT_LIVE_VOICE_ENABLED as start-up read it.
  bool live_voice_feature = false;
  // OMBREL_TEST_DURATION_SCALE, 1 in service.
  double duration_scale = 1.0;
};

// The room of the service, built once: credentials from the broker's
// provider credentials, the hand-off worker over the chat and sessions
// services and the quick workers, the call and start limits scaled.
CallsRoom make_calls_room(const CallsRoomServices& services);

}  // namespace ombrel::calls

OMBREL_JSON_DECLARE_CODEC(ombrel::calls::Renewal);
