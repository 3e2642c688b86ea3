#pragma once

// POST /api/messages: the chat send that answers only once the agent's turn
// is over, with the stored user message and the agent's reply (or the
// visible failure in its place). It creates no run record and streams
// nothing; the request stays open for the whole turn.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "chat/chat_config.hpp"
#include "chat/routes/messages_stream.hpp"
#include "chat/send/send_admission.hpp"
#include "chat/send/send_payload.hpp"
#include "chat/finish/turn_queue.hpp"
#include "core/time/clock.hpp"
#include "core/service_context.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/routing/router.hpp"
#include "records/auth/auth_session.hpp"
#include "runs/launch/launch_request.hpp"
#include "store/service.hpp"

namespace ombrel::chat {

class ChatState;

struct FullChatTurnDeps {
  store::StoreServicePtr service;
  // The chat whose turns a /stop reaches; empty: a /stop finds none.
  std::shared_ptr<ChatState> chat;
  // The chat's configuration; its layout is required.
  ChatConfig config;
  // Carries the turn; the chat service wires its own launch, tests a
  // scripted one. Empty: repeats and slash commands are still answered, a
  // send that needs the agent gets a 503 and nothing is stored for it.
  runs::ChatLauncher launcher;
  // The chat service's line of runs: the turn waits there behind the chat's
  // earlier runs and for a running-turn slot. None: it only takes the
  // launch's own slot.
  std::optional<TurnQueue> turns;
  core::Clock::Duration turn_wait_limit = kTurnWaitLimit;
  // Empty: `native_session_exists`.
  NativeSessionCheck native_session_exists;
  // Required.
  core::Clock* clock = nullptr;
  // Required: where the turn's file and database reads run and its lines go.
  core::BlockingPool* pool = nullptr;
  const core::DiagOutput* diag = nullptr;
};

// The whole turn: entry checks, a repeat answered from the store, the
// session's native binding, a slash command answered by the service, the
// user message saved, the launch, then the reply or the failure saved with
// its activity. Never holds the store lock across the launch or a read of
// the agent platform.
boost::asio::awaitable<core::Result<SendMessageReply>> run_full_chat_turn(
    const records::AuthSession* session, std::optional<std::string> broker_actor,
    std::expected<SendMessagePayload, std::string> payload, FullChatTurnDeps deps);

// POST /api/messages.
boost::asio::awaitable<http::Reply> send_message(const FullChatTurnDeps& deps, http::Request& request);

// Registers POST /api/messages (also in the owner broker's set) with the
// chat message routes' 60 MiB body limit.
void register_send_message_route(http::Router& router, FullChatTurnDeps deps);

}  // namespace ombrel::chat
