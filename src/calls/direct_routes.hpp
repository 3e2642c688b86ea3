#pragma once

// The routes of direct calls that need a chat or the provider credentials:
//   POST /api/collection/voice/direct                    start a call
//   POST /api/collection/voice/sessions/:id/credential   what the client connects with
// Both are marked for the owner broker's route set, like the rest of the
// voice-collection routes.

#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "calls/direct_start.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/router.hpp"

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
boost::asio::awaitable<http::Reply> mint_direct_voice_credential(const DirectVoiceDeps& deps, http::Request& request);

void register_direct_voice_routes(http::Router& router, DirectVoiceDeps deps);

}  // namespace ombrel::calls

OMBREL_JSON_DECLARE_CODEC(ombrel::calls::Renewal);
