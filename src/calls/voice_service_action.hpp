#pragma once

// The voice tool of a turn in the agent service: POST
// /api/voice/service-action, authorised only by the turn's single-use voice
// grant, answered by the same dispatcher as the voice tool socket. Also the
// assembly of what both transports dispatch with.

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "calls/tools/voice_tool_dispatch.hpp"
#include "calls/tools/voice_tool_socket.hpp"
#include "chat/chat_config.hpp"
#include "http/request.hpp"
#include "http/routing/router.hpp"
#include "sessions/service.hpp"
#include "voice/session/live_calls.hpp"

namespace ombrel::calls {

inline constexpr std::string_view kVoiceGrantHeader = "x-ombrel-voice-grant";
inline constexpr std::string_view kVoiceGrantRequired = "voice grant required";
inline constexpr std::string_view kVoiceGrantNotActive = "voice grant is not active";
// The route's own body limit: the plugin never sends more.
inline constexpr std::size_t kVoiceServiceActionBodyLimit = 65536;

// The dispatch room of the running service: the chat's send path and the
// session routines, waits on `clock` scaled by `duration_scale`.
CallsRoom voice_tools_room(std::shared_ptr<chat::ChatState> chat,
                              std::shared_ptr<sessions::SessionsService> sessions, double duration_scale,
                              core::Clock& clock);

// The chat launches' voice tool server: serve_voice_tool_socket on an
// executor `executor` gives, with voice_tools_room.
chat::VoiceToolServerLauncher voice_tool_server_launcher(std::function<boost::asio::any_io_executor()> executor,
                                                         std::shared_ptr<sessions::SessionsService> sessions,
                                                         double duration_scale, core::Clock& clock);

// 64 characters of 0-9, A-F or a-f.
bool is_voice_grant_text(std::string_view grant);

// The route: 401 without a well-formed grant, 403 for a grant that is not
// active or a body that is not an Action, else 200 with the reply object.
// Grants are those of the chat service's voice calls.
boost::asio::awaitable<http::Reply> run_voice_service_action(const CallsRoom& room, http::Request& request);

// Registers POST /api/voice/service-action with its body limit.
void register_voice_service_action_route(http::Router& router, std::shared_ptr<const CallsRoom> room);

}  // namespace ombrel::calls
