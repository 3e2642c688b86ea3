#pragma once

// Publishing a run's events: the run's stream channel of ready server-sent
// events, the sink each producer of a run emits through, and the emitters
// built on it.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/async/channel.hpp"
#include "core/time/clock.hpp"
#include "core/service_context.hpp"
#include "http/sse.hpp"
#include "json/codec.hpp"
#include "records/work/chat.hpp"
#include "records/work/runs.hpp"
#include "redaction/boundary.hpp"
#include "runs/launch/launch_records.hpp"
#include "runs/events/run_event_sink.hpp"

namespace ombrel::runs {


inline constexpr std::size_t kRunStreamCapacity = 100;
// A reader that takes nothing for this long while events wait is let go.
inline constexpr std::chrono::seconds kRunStreamStallLimit{60};

// The bounded channel between a run's producers and the reply that writes
// its events to the browser. A send that finds the channel full waits for
// room, but at most the stall limit: then the channel is closed, as when
// the browser has gone, so the run's producers never wait on a tab that
// stopped reading; later sends fail at once and the run goes on.
class RunStream {
 public:
  // A stall's line goes to `diag`, which must outlive the stream.
  RunStream(std::size_t capacity, core::Clock& clock, const core::DiagOutput& diag,
            core::Clock::Duration stall_limit = kRunStreamStallLimit);

  // False when the event was not taken (closed, or closed for stalling).
  boost::asio::awaitable<bool> send(http::SseEvent event);
  // The next event; none once closed and drained.
  boost::asio::awaitable<std::optional<http::SseEvent>> receive();
  void close();
  bool is_closed() const { return channel_.is_closed(); }
  bool stalled() const;

 private:
  core::Channel<http::SseEvent> channel_;
  core::Clock& clock_;
  const core::DiagOutput& diag_;
  core::Clock::Duration stall_limit_;
  mutable std::mutex mutex_;
  bool stalled_ = false;
};

// The sending end: the stream ends once every copy of it is gone.
class RunStreamSender {
 public:
  explicit RunStreamSender(std::shared_ptr<RunStream> stream) : stream_(std::move(stream)) {}
  RunStreamSender(const RunStreamSender&) = delete;
  RunStreamSender& operator=(const RunStreamSender&) = delete;
  ~RunStreamSender() { stream_->close(); }

  RunStream& stream() const { return *stream_; }

 private:
  std::shared_ptr<RunStream> stream_;
};

struct RunStreamPair {
  RunStreamTx sender;
  std::shared_ptr<RunStream> receiver;
};

RunStreamPair make_run_stream(std::size_t capacity, core::Clock& clock, const core::DiagOutput& diag,
                              core::Clock::Duration stall_limit = kRunStreamStallLimit);

// Bounds the payload, records the event (store, then log) and streams it.
boost::asio::awaitable<void> emit_run_event(const RunEventSink& sink, std::string type, json::Value payload);

// The event `name` with the value, display-sanitised and compact, as data.
// Waits while the channel is full; a closed channel is ignored.
boost::asio::awaitable<void> send_run_stream_event(const RunStreamTx& stream, std::string_view name,
                                                   const json::Value& value);

// The "chat_run" event with the run's snapshot; nothing is stored.
boost::asio::awaitable<void> send_run_snapshot(const records::ChatRun& run, const RunStreamTx& stream);

// The sink as the child's readers emit into it.
RunEventEmitter run_event_emitter(RunEventSink sink);

// Records a "detail" event (bounded when stored) and streams the payload
// unchanged.
boost::asio::awaitable<void> emit_detail_event(const RunEventSink& sink, json::Value payload);

json::Value tool_call_json_value(const records::ToolCall& call);
json::Value message_json_value(const records::Message& message);

// Event building blocks of the chat send reply. `kept` are the members the
// stream's route declares to keep (http::RouteTraits::boundary).
http::SseEvent sse_json_event(std::string name, const json::Value& value,
                              std::span<const redaction::KeptMember> kept = {});
// The message's value, sanitised; "{}" when it cannot be built.
http::SseEvent sse_message_event(std::string name, const records::Message& message);
// Plain text, redacted; line breaks of any kind split it into data lines.
http::SseEvent sse_text_event(std::string name, std::string_view text);

// The event-stream reply over `events`, with the keep-alive comment.
http::Reply sse_response_headers(http::EventStream events,
                                 std::optional<std::chrono::milliseconds> keep_alive = std::nullopt);

// The reply that writes a run stream's events until every sender is gone.
// Dropping the reply closes the stream.
http::Reply run_stream_reply(std::shared_ptr<RunStream> stream);

}  // namespace ombrel::runs
