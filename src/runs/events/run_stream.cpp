#include "runs/events/run_stream.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/diag.hpp"
#include "redaction/stream_text.hpp"
#include "runs/events/run_event_append.hpp"
#include "runs/events/run_events.hpp"

namespace ombrel::runs {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

RunStream::RunStream(std::size_t capacity, core::Clock& clock, const core::DiagOutput& diag,
                     core::Clock::Duration stall_limit)
    : channel_(capacity), clock_(clock), diag_(diag), stall_limit_(stall_limit) {}

asio::awaitable<bool> RunStream::send(http::SseEvent event) {
  {
    http::SseEvent copy = event;
    switch (channel_.try_send(std::move(copy))) {
      case core::TrySend::kSent:
        co_return true;
      case core::TrySend::kClosed:
        co_return false;
      case core::TrySend::kFull:
        break;
    }
  }
  // The reader has taken nothing while the channel filled: give it the
  // stall limit to make room.
  std::variant<bool, std::monostate> outcome;
  try {
    outcome = co_await (channel_.send(std::move(event)) || clock_.sleep_until(clock_.mono_now() + stall_limit_));
  } catch (const boost::system::system_error&) {
    co_return false;
  }
  if (outcome.index() == 0) co_return std::get<0>(outcome);
  {
    std::lock_guard lock(mutex_);
    stalled_ = true;
  }
  channel_.close();
  diag_.line("[chat-run] event stream reader took nothing while events waited; stream closed");
  co_return false;
}

asio::awaitable<std::optional<http::SseEvent>> RunStream::receive() { co_return co_await channel_.receive(); }

void RunStream::close() { channel_.close(); }

bool RunStream::stalled() const {
  std::lock_guard lock(mutex_);
  return stalled_;
}

RunStreamPair make_run_stream(std::size_t capacity, core::Clock& clock, const core::DiagOutput& diag,
                              core::Clock::Duration stall_limit) {
  auto stream = std::make_shared<RunStream>(capacity, clock, diag, stall_limit);
  return {std::make_shared<RunStreamSender>(stream), stream};
}

http::SseEvent sse_json_event(std::string name, const json::Value& value,
                              std::span<const redaction::KeptMember> kept) {
  http::SseEvent event;
  event.event(std::move(name));
  try {
    event.data(redaction::redact_stream_json(value, kept));
  } catch (const std::exception&) {
    event.data("{}");
  }
  return event;
}

http::SseEvent sse_message_event(std::string name, const records::Message& message) {
  json::Value value;
  try {
    value = message_json_value(message);
  } catch (const std::exception&) {
    http::SseEvent event;
    event.event(std::move(name)).data("{}");
    return event;
  }
  return sse_json_event(std::move(name), value);
}

http::SseEvent sse_text_event(std::string name, std::string_view text) {
  http::SseEvent event;
  event.event(std::move(name)).data(redaction::redact_stream_text(text));
  return event;
}

asio::awaitable<void> send_run_stream_event(const RunStreamTx& stream, std::string_view name,
                                            const json::Value& value) {
  if (!stream) co_return;
  // A closed stream means the reader is gone; the run goes on without it.
  (void)co_await stream->stream().send(sse_json_event(std::string(name), value));
}

asio::awaitable<void> send_run_snapshot(const records::ChatRun& run, const RunStreamTx& stream) {
  co_await send_run_stream_event(stream, "chat_run", chat_run_json_value(run));
}

asio::awaitable<void> emit_run_event(const RunEventSink& sink, std::string type, json::Value payload) {
  json::Value bounded = normalize_run_event_payload(std::move(payload));
  if (sink.run_id && sink.recorder) {
    co_await append_bounded_run_event(*sink.recorder, *sink.run_id, type, bounded, *sink.clock);
  }
  if (sink.stream) co_await send_run_stream_event(sink.stream, type, bounded);
}

namespace {

// The sink is copied into the frame, so the event outlives the emitter.
asio::awaitable<void> emit_with_own_sink(RunEventSink sink, std::string type, json::Value payload) {
  co_await emit_run_event(sink, std::move(type), std::move(payload));
}

}  // namespace

RunEventEmitter run_event_emitter(RunEventSink sink) {
  return [sink = std::move(sink)](std::string type, json::Value payload) -> asio::awaitable<void> {
    return emit_with_own_sink(sink, std::move(type), std::move(payload));
  };
}

asio::awaitable<void> emit_detail_event(const RunEventSink& sink, json::Value payload) {
  if (sink.run_id && sink.recorder) {
    co_await append_run_event(*sink.recorder, *sink.run_id, "detail", payload, *sink.clock);
  }
  if (sink.stream) co_await send_run_stream_event(sink.stream, "detail", payload);
}

json::Value tool_call_json_value(const records::ToolCall& call) {
  json::Value out = json::Value::object();
  out["id"] = call.id;
  out["name"] = call.name;
  out["arguments"] = call.arguments;
  if (call.result) out["result"] = *call.result;
  return out;
}

json::Value message_json_value(const records::Message& message) {
  json::Value out = json::Value::object();
  out["id"] = message.id;
  out["session_id"] = message.session_id;
  out["role"] = json::to_value(message.role);
  out["content"] = message.content;
  if (message.provider) out["provider"] = *message.provider;
  if (message.model) out["model"] = *message.model;
  out["created_at"] = json::to_value(message.created_at);
  json::Value calls = json::Value::array();
  if (message.tool_calls) {
    for (const auto& call : *message.tool_calls) calls.push_back(tool_call_json_value(call));
  }
  out["tool_calls"] = std::move(calls);
  if (message.execution_details) out["execution_details"] = *message.execution_details;
  if (message.execution_events) out["execution_events"] = json::to_value(*message.execution_events);
  if (message.attachments) out["attachments"] = json::to_value(*message.attachments);
  if (message.client_message_id) out["client_message_id"] = *message.client_message_id;
  return out;
}

http::Reply sse_response_headers(http::EventStream events, std::optional<std::chrono::milliseconds> keep_alive) {
  return http::sse_reply(std::move(events), keep_alive);
}

namespace {

// The reply's hold on the stream: once the reply is gone (the client left,
// or the server closed a connection whose writes stalled), the stream is
// closed, so the run's producers stop waiting for room at once.
struct ReplyHold {
  std::shared_ptr<RunStream> stream;
  ~ReplyHold() {
    if (stream) stream->close();
  }
};

}  // namespace

http::Reply run_stream_reply(std::shared_ptr<RunStream> stream) {
  auto hold = std::make_shared<ReplyHold>();
  hold->stream = std::move(stream);
  http::EventStream events = [hold]() -> asio::awaitable<std::optional<http::SseEvent>> {
    co_return co_await hold->stream->receive();
  };
  return sse_response_headers(std::move(events), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     http::kSseKeepAliveInterval));
}

}  // namespace ombrel::runs
