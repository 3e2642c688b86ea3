#include "calls/voice_service_action.hpp"

#include <nlohmann/json.hpp>

#include "chat/drive/drive.hpp"
#include "chat/chat_state.hpp"
#include "json/body.hpp"
#include "json/codec.hpp"
#include "sessions/session_records.hpp"

namespace ombrel::calls {

namespace asio = boost::asio;

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

CallsRoom voice_tools_room(std::shared_ptr<chat::ChatState> chat,
                              std::shared_ptr<sessions::SessionsService> sessions, double duration_scale,
                              core::Clock& clock) {
  CallsRoom room;
  room.send.clock = &clock;
  room.diag = &chat->diag();
  room.sessions = sessions::make_sessions_context(std::move(sessions));
  room.send.driver =
      chat::make_run_driver(chat::service_run_driver_deps(chat->launcher(), chat->config(), chat->diag()));
  room.send.chat = std::move(chat);
  room.confirmation_window = scaled_voice_confirmation_window(duration_scale);
  return room;
}

chat::VoiceToolServerLauncher voice_tool_server_launcher(std::function<asio::any_io_executor()> executor,
                                                         std::shared_ptr<sessions::SessionsService> sessions,
                                                         double duration_scale, core::Clock& clock) {
  return [executor = std::move(executor), sessions = std::move(sessions), duration_scale, clock = &clock](
             chat::ChatState& chat, core::UniqueFd server_end, std::shared_ptr<voice::VoiceSession> call) {
    return spawn_voice_tool_server(executor(), std::move(server_end), std::move(call),
                                   voice_tools_room(chat.shared_from_this(), sessions, duration_scale, *clock),
                                   scaled_voice_tool_socket_options(duration_scale));
  };
}

bool is_voice_grant_text(std::string_view grant) {
  if (grant.size() != 64) return false;
  for (const char c : grant) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

asio::awaitable<http::Reply> run_voice_service_action(const CallsRoom& room, http::Request& request) {
  // The JSON body reader's refusals come first, before the grant is read.
  auto body = http::read_body(request);
  if (!body) co_return std::move(body.error());
  const auto content_type = request.headers.get("content-type");
  if (!content_type || !json::is_json_content_type(*content_type)) {
    co_return http::body_rejection_reply(json::not_json_content_type());
  }
  if (auto parsed = json::parse(*body); !parsed) co_return http::body_rejection_reply(json::body_read_rejection(parsed.error()));

  const auto grant = request.headers.get(kVoiceGrantHeader);
  if (!grant || !is_voice_grant_text(*grant)) co_return http::error_response(401, kVoiceGrantRequired);
  // Looked up exactly as received; live checked under the registry's lock.
  std::shared_ptr<voice::VoiceSession> call = room.send.chat->voice().grant_call(*grant);
  if (!call) co_return http::error_response(403, kVoiceGrantNotActive);
  // Duplicate keys are refused here, which a parsed value would hide.
  auto action = voice::decode_voice_tool_request(*body);
  if (!action) co_return http::error_response(403, kVoiceGrantNotActive);
  co_return http::json_reply(co_await voice_action_reply_text(room, *call, std::move(*action)));
}

void register_voice_service_action_route(http::Router& router, std::shared_ptr<const CallsRoom> room) {
  http::Router own;
  own.post("/api/voice/service-action",
           [room = std::move(room)](http::Request& request) {
             return run_voice_service_action(*room, request);
           });
  own.body_limit(kVoiceServiceActionBodyLimit);
  router.merge(std::move(own));
}

}  // namespace ombrel::calls
