#include "calls/chat/voice_run_start.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "calls/chat/voice_chat.hpp"
#include "calls/tools/voice_tool_text.hpp"
#include "chat/service.hpp"
#include "core/runtime/background.hpp"
#include "core/diag.hpp"
#include "http/sse.hpp"
#include "runs/events/run_events.hpp"
#include "store/app_store.hpp"
#include "voice/voice_settings.hpp"
#include "chat/route_errors.hpp"

namespace ombrel::calls {

namespace asio = boost::asio;

namespace {

// The kind the chat answers with `status`: the send's refusal read back as
// the failure it was. A status no kind stands for reads as unspecified.
core::ErrorCode refusal_kind(std::uint16_t status) {
  for (std::size_t i = 0; i < core::kErrorCodeCount; ++i) {
    const auto code = static_cast<core::ErrorCode>(i);
    if (chat::kChatErrors.status(code) == status) return code;
  }
  return core::ErrorCode::unspecified;
}

// The failure a refused send answered with: the kind of its status and the
// "error" of its body (the body itself when it is not that JSON).
core::Error refusal_of(const http::Reply& reply) {
  const std::string_view body = reply.buffered_body();
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_string()) {
    return {parsed["error"].get<std::string>(), refusal_kind(reply.status)};
  }
  return {std::string(body), refusal_kind(reply.status)};
}

chat::VoiceLaunchSettings launch_settings_of(const std::optional<voice::VoiceWork>& work,
                                             std::optional<std::string> note) {
  chat::VoiceLaunchSettings settings;
  if (work) {
    settings.provider = work->provider;
    settings.model = work->model;
    settings.reasoning_level = work->reasoning;
    settings.quick = work->quick;
  }
  settings.location_note = std::move(note);
  return settings;
}

chat::SendContext send_context_of(const VoiceRunCaller& caller, chat::VoiceLaunchSettings settings) {
  chat::SendContext context;
  context.voice_launch_settings = std::move(settings);
  if (caller.session) {
    context.live_voice =
        chat::LiveVoiceContext{caller.session, caller.session->chat_session_id(), caller.session->agent_id()};
  }
  if (caller.handoff) context.voice_handoff_message = caller.handoff->message;
  return context;
}

// The admitted run goes on, so a failure reported now leaves a trace.
void log_admitted_run_not_found(const core::DiagOutput& diag, std::string_view session_id,
                                std::string_view client_message_id) {
  diag.line(fmt::format("[voice-run] admitted run not found session_id={} client_message_id={}",
                        core::diag_value(session_id), core::diag_value(client_message_id)));
}

}  // namespace

sessions::ApiResult<std::string> admitted_voice_run(const store::AppStore& store, const std::string& session_id,
                                                 const std::string& client_message_id) {
  const auto messages = store.messages.find(session_id);
  const records::Message* message = nullptr;
  if (messages != store.messages.end()) {
    for (const auto& m : messages->second) {
      if (m.client_message_id == client_message_id) {
        message = &m;
        break;
      }
    }
  }
  if (message == nullptr) return std::unexpected(core::Error{"Voice request was not admitted"});
  for (const auto& [id, run] : store.chat_runs) {
    if (run.user_message_id == message->id && run.ombrel_session_id == session_id) return run.run_id;
  }
  return std::unexpected(core::Error{"No voice run was created", core::ErrorCode::conflict});
}

std::optional<VoiceLocationSnapshot> voice_location_snapshot(voice::VoiceSession& session) {
  std::lock_guard guard(session.location_lock);
  if (!session.place.location) return std::nullopt;
  return VoiceLocationSnapshot{session.place.location->lat, session.place.location->lon, session.place.place_name};
}

std::optional<std::vector<records::ChatImageAttachment>> handoff_attachments_for_chat(
    const std::optional<CurrentVoiceHandoff>& handoff, std::string_view chat_session_id) {
  if (!handoff || !handoff->chat_session_id || *handoff->chat_session_id != chat_session_id) return std::nullopt;
  return handoff->attachments;
}

std::optional<std::string> voice_run_location_note(const std::shared_ptr<voice::VoiceSession>& session) {
  if (!session) return std::nullopt;
  const auto where = voice_location_snapshot(*session);
  if (!where) return std::string(kUnknownLocationNote);
  return voice_location_note(where->place_name, where->lat, where->lon);
}

asio::awaitable<sessions::ApiResult<std::string>> start_run_from_voice(const CallsRoom& room,
                                                                      const records::AuthSession& owner,
                                                                      std::string session_id, std::string agent_id,
                                                                      std::string text, std::string client_message_id,
                                                                      VoiceRunCaller caller) {
  auto chat = co_await resolve_voice_chat(room.sessions, std::move(session_id), agent_id);
  if (!chat) co_return std::unexpected(std::move(chat.error()));
  const auto& service = *room.send.chat;
  {
    auto store = co_await service.store()->store()->read();
    if (runs::find_active_run_for_session(store->chat_runs, chat->id, service.live_runs(), *room.send.clock)) {
      co_return std::unexpected(core::Error{"This chat already has an active run. Use explicit steering instead.",
                                            core::ErrorCode::conflict});
    }
  }

  chat::SendMessagePayload payload;
  payload.session_id = chat->id;
  payload.agent_id = agent_id;
  payload.content = std::move(text);
  payload.attachments = handoff_attachments_for_chat(caller.handoff, chat->id);
  payload.client_message_id = client_message_id;
  payload.quick_conversations = false;

  std::optional<voice::VoiceWork> work;
  {
    auto store = co_await service.store()->store()->read();
    if (const auto agent = store->agents.find(agent_id); agent != store->agents.end()) {
      work = voice::agent_voice_work(agent->second);
    }
  }
  chat::SendContext context = send_context_of(caller, launch_settings_of(work, voice_run_location_note(caller.session)));

  http::Reply reply = co_await chat::handle_messages_stream(&owner, std::nullopt, std::move(payload), room.send,
                                                            std::move(context));
  if (reply.status < 200 || reply.status >= 300) co_return std::unexpected(refusal_of(reply));
  core::spawn_background(co_await asio::this_coro::executor, "voice-run-drain",
                         [reply = std::make_shared<http::Reply>(std::move(reply))]() -> asio::awaitable<void> {
                           co_await http::drive_stream_response(std::move(*reply));
                         });

  sessions::ApiResult<std::string> run;
  {
    auto store = co_await service.store()->store()->read();
    run = admitted_voice_run(*store, chat->id, client_message_id);
  }
  if (!run) log_admitted_run_not_found(*room.diag, chat->id, client_message_id);
  co_return run;
}

}  // namespace ombrel::calls
