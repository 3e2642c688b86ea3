#pragma once

// chat/routes: the chat's HTTP routes (the streamed and plain sends, steering, run reads).
// POST /api/messages/stream: a chat message enters here, is checked in a
// fixed order, answered at once when it is a slash command or a repeat, and
// otherwise becomes a run whose driver is spawned and whose events stream
// back.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "chat/chat_config.hpp"
#include "chat/send/send_admission.hpp"
#include "chat/intake/send_checks.hpp"
#include "chat/send/send_payload.hpp"
#include "core/time/clock.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/routing/router.hpp"
#include "records/auth/auth_session.hpp"
#include "records/work/chat.hpp"
#include "runs/events/run_stream.hpp"
#include "sessions/session_records.hpp"
#include "store/service.hpp"

namespace ombrel::chat {

class ChatState;

// What the run driver of an admitted send is handed.
struct RunDriverStart {
  SendPhaseTracker tracker;
  AdmittedSend admitted;
  ChatSendRequest request;
  std::string prepared_content;
  std::string actor;
  std::optional<std::string> broker_actor;
  runs::RunStreamTx stream;
  // Where the run lives: its store, registries and broadcast.
  std::shared_ptr<ChatState> chat;
};

// Drives one admitted run to its end, sending its events into the stream;
// spawned detached, so a client that leaves never stops it.
using RunDriver = std::function<boost::asio::awaitable<void>(RunDriverStart)>;

struct ChatSendDeps {
  // Where sends are admitted (its store, send locks and voice settings) and
  // their runs live.
  std::shared_ptr<ChatState> chat;
  RunDriver driver;
  NativeSessionCheck native_session_exists;
  // None: the chat service's clock.
  core::Clock* clock = nullptr;
  core::Clock::Duration stall_limit = runs::kRunStreamStallLimit;
};

// The body as read, or the reader's one-line rejection.
using SendPayloadOrRejection = std::expected<SendMessagePayload, std::string>;

// The session routines' configuration for the chat's store: the chat's
// layout, data folder and duration scale, the store's path.
sessions::SessionsConfig sessions_config_of(const ChatConfig& config, const store::StoreService& service);

// The agent id's form, then the stored session (a native reference imported
// and saved first, under the configuration's layout, stamped on `clock`)
// and its agent.
boost::asio::awaitable<core::Result<records::Session>> resolve_send_session(const store::StoreServicePtr& service,
                                                                            const ChatConfig& config,
                                                                            const ChatSendRequest& request,
                                                                            core::Clock& clock);

// A Bot Chat session (source "bot-chat", name "Bot Chat") takes its first
// send only into a native session the agent platform still holds: a blank
// binding, or one the check no longer finds, refuses with 503.
boost::asio::awaitable<std::optional<core::Error>> bot_chat_first_send_blocked(
    const records::Session& session, const std::string& agent_home, const NativeSessionCheck& native_session_exists);

// `context` carries what a voice send hands its one send (launch settings,
// the live call, the hand-off's stored message); the HTTP route passes none.
boost::asio::awaitable<http::Reply> handle_messages_stream(const records::AuthSession* session,
                                                           std::optional<std::string> broker_actor,
                                                           SendPayloadOrRejection payload, ChatSendDeps deps,
                                                           SendContext context = {});

// The body of either send route as read: a body over the group's limit, or one
// that is not JSON of the payload's form, becomes its rejection text.
SendPayloadOrRejection read_send_body(const http::Request& request);

// POST /api/messages/stream, in the chat message routes' 60 MiB group and
// the owner broker's set. `deps.driver` runs each admitted send.
void register_messages_stream_route(http::Router& router, ChatSendDeps deps);

}  // namespace ombrel::chat
