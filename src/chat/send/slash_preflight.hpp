#pragma once

// Before a chat send becomes a run: a slash command the service answers
// itself is stored as a user and an assistant message, its effect applied
// and the store saved, and no run is started.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <variant>

#include "chat/send/send_payload.hpp"
#include "chat/send/slash_commands.hpp"
#include "core/time/clock.hpp"
#include "core/error.hpp"
#include "core/service_context.hpp"
#include "records/work/chat.hpp"
#include "store/service.hpp"

namespace ombrel::chat {

class ChatState;

// The send request once its session is resolved: `session_id` names the
// stored session.
using ChatSendRequest = SendMessagePayload;

struct PreflightContinue {};

struct SlashCommandAnswer {
  records::Message user_message;
  SlashCommandOutcome outcome;
  records::Message assistant_message;
};

using SlashCommandPreflight = std::variant<PreflightContinue, core::Error, SlashCommandAnswer>;

// Continue for plain text and for commands the agent receives; a refusal;
// or the answered command, on disk when this returns.
// The skills catalogue is read under `home` (the layout's home), on `pool`. A /stop
// stops the turns of `chat` (its store is `service`); without one it finds
// no turn to stop.
boost::asio::awaitable<SlashCommandPreflight> run_slash_command_preflight(
    std::string prepared_content, store::StoreServicePtr service, std::string home, const ChatSendRequest& request,
    const core::Clock& clock, core::BlockingPool& pool, ChatState* chat = nullptr);

}  // namespace ombrel::chat
