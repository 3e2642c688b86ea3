#pragma once

// Server-sent events: framing, the SSE reply with keep-alive, and the
// generic stream machinery the chat routes share.

#include "core/redacted_text.hpp"
#include "http/reply.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrel::http {

// One event: its fields in the order given, then an empty line. A data text
// with line breaks (CR LF, CR or LF) becomes one "data: " line per line. Event names and ids
// must not contain CR or LF (they are fixed words and generated ids). The
// reply boundary does not see event streams, so data is taken only as
// core::RedactedText: redacted by the redaction module, or a literal.
class SseEvent {
 public:
  SseEvent& event(std::string name) { return field("event", std::move(name)); }
  SseEvent& id(std::string id) { return field("id", std::move(id)); }
  SseEvent& data(core::RedactedText data) { return field("data", std::move(data).take()); }
  SseEvent& data(core::FixedText data) { return field("data", std::string(data.view())); }

  // The keep-alive comment as an item of its own, for a stream that keeps
  // its quiet time on its own clock instead of the transport's.
  static SseEvent keep_alive() {
    SseEvent ev;
    ev.keep_alive_ = true;
    return ev;
  }
  bool is_keep_alive() const { return keep_alive_; }

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  std::string encode() const;

 private:
  SseEvent& field(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  std::vector<std::pair<std::string, std::string>> fields_;
  bool keep_alive_ = false;
};

// The comment line clients ignore: ":", LF, LF.
inline constexpr std::string_view kSseKeepAliveText = ":\n\n";
// The interval the chat and approval streams use.
inline constexpr std::chrono::seconds kSseKeepAliveInterval{15};

// Yields the next event, or nothing once the stream has ended.
using EventStream = std::function<boost::asio::awaitable<std::optional<SseEvent>>()>;

// Status 200, content-type "text/event-stream", cache-control "no-cache";
// each event is sent as soon as it is produced, and with an interval a
// keep-alive comment whenever the stream has been quiet that long.
Reply sse_reply(EventStream events, std::optional<std::chrono::milliseconds> keep_alive = std::nullopt);

// Consumes a streamed reply that nobody listens to, so that whatever feeds
// it keeps advancing; ends with the body. Replies that are not streams end
// at once.
boost::asio::awaitable<void> drive_stream_response(Reply reply);

// An event stream over a channel of prepared events: `receive` yields the
// next item in send order, or nothing once every sender is gone and nothing
// is left.
template <class Receive>
EventStream channel_event_stream(Receive receive) {
  auto rx = std::make_shared<Receive>(std::move(receive));
  return [rx]() -> boost::asio::awaitable<std::optional<SseEvent>> {
    auto item = co_await (*rx)();
    if (!item) co_return std::nullopt;
    co_return SseEvent(std::move(*item));
  };
}

// What the live run-event receiver of a chat-run event stream yields.
template <class Event>
struct LiveRunItem {
  enum class Kind { event, lagged, closed };
  Kind kind = Kind::closed;
  std::optional<Event> event;  // for Kind::event
  std::uint64_t missed = 0;    // for Kind::lagged: how many events were dropped

  static LiveRunItem of(Event e) { return {Kind::event, std::move(e), 0}; }
  static LiveRunItem lagged(std::uint64_t n) { return {Kind::lagged, std::nullopt, n}; }
  static LiveRunItem closed() { return {}; }
};

// How the stream reads a run event (the chat subsystem supplies these).
template <class Event>
struct RunEventAccess {
  std::function<std::string_view(const Event&)> run_id;
  std::function<std::uint64_t(const Event&)> id;
  std::function<bool(const Event&)> is_done;
  std::function<SseEvent(const Event&)> to_sse;
};

// The "status" event sent once each time the live receiver has fallen behind.
SseEvent run_event_lag_notice();

// Replays `stored` (unfiltered, ending after a "done" event), then follows
// the live receiver: events of other runs and events not newer than the
// cursor are dropped, each event sent moves the cursor, a "done" event ends
// the stream, a lag sends the notice and goes on, a closed channel ends it.
// `live` is a callable returning awaitable<LiveRunItem<Event>>.
template <class Event, class Live>
EventStream chat_run_event_stream(std::string run_id, std::vector<Event> stored, std::uint64_t cursor, Live live,
                                  RunEventAccess<Event> access) {
  struct State {
    std::string run_id;
    std::vector<Event> stored;
    std::size_t replayed = 0;
    std::uint64_t cursor;
    bool finished = false;
    Live live;
    RunEventAccess<Event> access;
  };
  auto st = std::make_shared<State>(
      State{std::move(run_id), std::move(stored), 0, cursor, false, std::move(live), std::move(access)});
  return [st]() -> boost::asio::awaitable<std::optional<SseEvent>> {
    if (st->finished) co_return std::nullopt;
    if (st->replayed < st->stored.size()) {
      const Event& ev = st->stored[st->replayed++];
      if (st->access.is_done(ev)) st->finished = true;
      co_return st->access.to_sse(ev);
    }
    while (true) {
      LiveRunItem<Event> item = co_await st->live();
      switch (item.kind) {
        case LiveRunItem<Event>::Kind::closed:
          st->finished = true;
          co_return std::nullopt;
        case LiveRunItem<Event>::Kind::lagged:
          co_return run_event_lag_notice();
        case LiveRunItem<Event>::Kind::event: {
          const Event& ev = *item.event;
          if (st->access.run_id(ev) != st->run_id) continue;
          std::uint64_t id = st->access.id(ev);
          if (id <= st->cursor) continue;
          st->cursor = id;
          if (st->access.is_done(ev)) st->finished = true;
          co_return st->access.to_sse(ev);
        }
      }
    }
  };
}

}  // namespace ombrel::http
