#include "http/sse.hpp"

#include <algorithm>

namespace ombrel::http {

namespace asio = boost::asio;

// SSE bodies are "text/event-stream", not JSON, so the reply redaction
// boundary passes them untouched. Event data arrives as core::RedactedText,
// already redacted; nothing here looks at event contents.
std::string SseEvent::encode() const {
  if (keep_alive_) return std::string(kSseKeepAliveText);
  // Sized once: grown by appends, a large event's text would hold up to
  // twice its length for as long as a slow client leaves it queued.
  std::size_t size = 1;
  for (const auto& [name, value] : fields_) {
    if (name == "data") {
      const std::size_t lines = 1 + static_cast<std::size_t>(std::count_if(
                                        value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }));
      size += value.size() + lines * (sizeof "data: \n" - 1);
    } else {
      size += name.size() + value.size() + 3;
    }
  }
  std::string out;
  out.reserve(size);
  for (const auto& [name, value] : fields_) {
    if (name == "data") {
      // Clients end a line at CR LF, CR or LF alike, so all three split the
      // data here: a CR left inside a data line would start a field of the
      // text's choosing.
      std::string_view rest = value;
      while (true) {
        auto end = rest.find_first_of("\r\n");
        out += "data: ";
        out += rest.substr(0, end);
        out += '\n';
        if (end == std::string_view::npos) break;
        const std::size_t skip = rest[end] == '\r' && end + 1 < rest.size() && rest[end + 1] == '\n' ? 2 : 1;
        rest.remove_prefix(end + skip);
      }
    } else {
      out += name;
      out += ": ";
      out += value;
      out += '\n';
    }
  }
  out += '\n';
  return out;
}

Reply sse_reply(EventStream events, std::optional<std::chrono::milliseconds> keep_alive) {
  Reply reply(200);
  reply.headers.set("content-type", "text/event-stream");
  reply.headers.set("cache-control", "no-cache");
  StreamBody body;
  body.keep_alive = keep_alive;
  body.keep_alive_text = std::string(kSseKeepAliveText);
  body.next = [events = std::move(events)]() -> asio::awaitable<std::optional<std::string>> {
    auto ev = co_await events();
    if (!ev) co_return std::nullopt;
    co_return ev->encode();
  };
  reply.body = std::move(body);
  return reply;
}

SseEvent run_event_lag_notice() {
  SseEvent ev;
  ev.event("status");
  ev.data(R"({"message":"Run event stream lagged; reload to replay durable events","recoverable":true})");
  return ev;
}

asio::awaitable<void> drive_stream_response(Reply reply) {
  auto* stream = reply.stream_body();
  if (stream == nullptr || !stream->next) co_return;
  // A frame that fails is dropped like every other; a source that fails
  // cannot produce further frames, so that ends the drive too.
  while (true) {
    std::optional<std::string> frame;
    try {
      frame = co_await stream->next();
    } catch (...) {
      co_return;
    }
    if (!frame) co_return;
  }
}

}  // namespace ombrel::http
