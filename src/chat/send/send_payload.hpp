#pragma once

// The body of the two chat send routes and the reply of the plain one.

#include <optional>
#include <string>
#include <vector>

#include "chat/send/slash_commands.hpp"
#include "json/codec.hpp"
#include "records/work/chat.hpp"

namespace ombrel::chat {

// Also read as an array of up to six elements in this order. A
// `stored_path` given with an attachment is dropped: the client must not
// choose where the service reads attachment content from.
struct SendMessagePayload {
  std::string session_id;
  std::string content;
  std::string agent_id;
  std::optional<std::vector<records::ChatImageAttachment>> attachments;
  std::optional<std::string> client_message_id;
  bool quick_conversations = false;
};

struct SendMessageReply {
  records::Message user_message;
  records::Message agent_message;
  // Only when the service answered a slash command itself.
  std::optional<SlashCommandOutcome> slash_command;
};

}  // namespace ombrel::chat

OMBREL_JSON_DECLARE_CODEC(ombrel::chat::SendMessagePayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::chat::SendMessageReply);
