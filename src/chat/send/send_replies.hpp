#pragma once

// The short, fixed event streams a chat send answers with when no run is
// started: an answered slash command, and the replay of a send already
// admitted.

#include <optional>
#include <vector>

#include "chat/send/slash_preflight.hpp"
#include "http/sse.hpp"
#include "records/work/chat.hpp"
#include "redaction/boundary.hpp"

namespace ombrel::chat {

// What the slash-command answers carry that the send routes declare to keep
// from the display rules (their RouteTraits::boundary): the /voice answer
// names this service's text-to-speech status route.
inline constexpr redaction::KeptMember kSlashCommandKeptMembers[] = {{"tts_status_endpoint", "/api/"}};

// user_message, slash_command, content, complete, done; the slash_command
// event keeps kSlashCommandKeptMembers.
std::vector<http::SseEvent> slash_command_reply_events(const SlashCommandAnswer& answer);

// user_message, the duplicate status, content and complete when the send
// has its reply, done.
std::vector<http::SseEvent> duplicate_send_reply_events(const records::Message& user_message,
                                                        const std::optional<records::Message>& reply);

// An event stream over a fixed list.
http::EventStream fixed_event_stream(std::vector<http::SseEvent> events);

}  // namespace ombrel::chat
