#include "chat/send/send_replies.hpp"

#include <memory>

#include <nlohmann/json.hpp>

#include "runs/events/run_stream.hpp"
#include "store/app_store.hpp"

namespace ombrel::chat {

namespace {

http::SseEvent done_event() {
  http::SseEvent event;
  event.event("done").data("{}");
  return event;
}

}  // namespace

std::vector<http::SseEvent> slash_command_reply_events(const SlashCommandAnswer& answer) {
  const auto& o = answer.outcome;
  json::Value command = {{"command", o.command},
                         {"content_message", o.content_message},
                         {"raw_name", o.raw_name},
                         {"scope", json::to_value(o.scope)},
                         {"state_changes", o.state_changes}};
  std::vector<http::SseEvent> events;
  events.push_back(runs::sse_message_event("user_message", answer.user_message));
  events.push_back(runs::sse_json_event("slash_command", command, kSlashCommandKeptMembers));
  events.push_back(runs::sse_text_event("content", answer.assistant_message.content));
  events.push_back(runs::sse_message_event("complete", answer.assistant_message));
  events.push_back(done_event());
  return events;
}

std::vector<http::SseEvent> duplicate_send_reply_events(const records::Message& user_message,
                                                        const std::optional<records::Message>& reply) {
  std::vector<http::SseEvent> events;
  events.push_back(runs::sse_message_event("user_message", user_message));
  http::SseEvent status;
  status.event("status").data(
      R"({"duplicate":true,"message":"Duplicate client_message_id replayed from persisted chat state","persisted":true})");
  events.push_back(std::move(status));
  if (reply) {
    events.push_back(runs::sse_text_event("content", reply->content));
    events.push_back(runs::sse_message_event("complete", *reply));
  }
  events.push_back(done_event());
  return events;
}

http::EventStream fixed_event_stream(std::vector<http::SseEvent> events) {
  struct State {
    std::vector<http::SseEvent> events;
    std::size_t next = 0;
  };
  auto state = std::make_shared<State>(State{std::move(events), 0});
  return [state]() -> boost::asio::awaitable<std::optional<http::SseEvent>> {
    if (state->next >= state->events.size()) co_return std::nullopt;
    co_return std::move(state->events[state->next++]);
  };
}

}  // namespace ombrel::chat
