#pragma once

// What a chat send carries besides its request: values that the voice
// subsystem sets for the one send it runs (the user message a voice hand-off
// has already stored, ...). They travel explicitly with the send, so
// concurrent sends never see each other's; outside a voice hand-off the
// context is empty. Also the text comparison the hand-off uses.

#include <optional>
#include <string>
#include <string_view>

#include "chat/send_payload.hpp"
#include "records/chat.hpp"

namespace ombrel::store {
struct AppStore;
}

namespace ombrel::chat {

struct SendContext {
  // The chat message a voice hand-off stored as the user's message before
  // it ran the send.
  std::optional<records::Message> voice_handoff_message;
};

// White space runs as single spaces, trailing ",", ".", "!" and "?" removed,
// full Unicode lower-casing.
std::string normalize_send_text(std::string_view text);

// The normalised texts are equal and the first is not empty.
bool same_normalized_text(std::string_view a, std::string_view b);

// The stored copy of the hand-off's user message when the request is the
// hand-off's own send (same session, same client id or none on both, same
// normalised text) and no chat run owns that message yet. Call under the
// store's read lock.
std::optional<records::Message> voice_handoff_user_message(const store::AppStore& store,
                                                           const SendMessagePayload& request,
                                                           const SendContext& context);

}  // namespace ombrel::chat
