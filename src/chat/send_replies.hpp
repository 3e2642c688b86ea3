#pragma once

// The short, fixed event streams a chat send answers with when no run is
// started: an answered slash command, and the replay of a send already
// admitted.

#include <optional>
#include <vector>

#include "chat/slash_preflight.hpp"
#include "http/sse.hpp"
#include "records/chat.hpp"

namespace ombrel::chat {

// user_message, slash_command, content, complete, done.
std::vector<http::SseEvent> slash_command_reply_events(const SlashCommandAnswer& answer);

// user_message, the duplicate status, content and complete when the send
// has its reply, done.
std::vector<http::SseEvent> duplicate_send_reply_events(const records::Message& user_message,
                                                        const std::optional<records::Message>& reply);

// An event stream over a fixed list.
http::EventStream fixed_event_stream(std::vector<http::SseEvent> events);

}  // namespace ombrel::chat
