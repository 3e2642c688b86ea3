#include "brokers/account_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "brokers/protocol.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"
#include "redaction/json_redaction.hpp"
#include "redaction/registry.hpp"
#include "records/broker.hpp"

namespace ombrel::brokers {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kUnsupportedPayloadLine = R"(data: {"error":"unsupported stream payload"})";
constexpr std::size_t kMaxRetryDigits = 20;

std::string redact_line(std::string_view text) {
  return redaction::redact_text(text, redaction::PathPolicy::None, true).text;
}

bool is_retry_value(std::string_view value) {
  return !value.empty() && value.size() <= kMaxRetryDigits &&
         std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view without_one_space(std::string_view value) {
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return value;
}

// A field line other than data: the line it becomes, or nothing when it is
// dropped.
std::optional<std::string> field_line(std::string_view line) {
  if (line.front() == ':') return redact_line(line);
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = without_one_space(line.substr(colon + 1));
  if (name == "event" || name == "id") {
    std::string out(name);
    out.append(": ");
    out.append(redact_line(value));
    return out;
  }
  if (name == "retry" && is_retry_value(value)) return "retry: " + std::string(value);
  return std::nullopt;
}

std::string data_line(std::string_view joined) {
  auto sanitized = redaction::sanitize_json_text_for_display(joined);
  if (!sanitized) return std::string(kUnsupportedPayloadLine);
  std::string out = "data: ";
  out.append(*sanitized);
  return out;
}

bool is_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b <= 0x1F && b != 0x09) || b == 0x7F;
  });
}

// The reply body's life: when the last copy of the body goes, the relay
// learns the client is gone, and sends find the channel closed.
struct BodyPresence {
  std::shared_ptr<AccountStreamLink> link;
  explicit BodyPresence(std::shared_ptr<AccountStreamLink> l) : link(std::move(l)) {}
  BodyPresence(const BodyPresence&) = delete;
  BodyPresence& operator=(const BodyPresence&) = delete;
  ~BodyPresence() {
    link->body_gone.close();
    link->events.close();
  }
};

asio::awaitable<std::optional<std::string>> next_event(std::shared_ptr<AccountStreamLink> link) {
  co_return co_await link->events.receive();
}

// Whether the event went into the channel within `limit`.
asio::awaitable<bool> hand_off(AccountStreamLink& link, std::string event, core::Clock& clock,
                               core::Clock::Duration limit) {
  switch (link.events.try_send(std::move(event))) {
    case core::TrySend::kSent:
      co_return true;
    case core::TrySend::kClosed:
      co_return false;
    case core::TrySend::kFull:
      break;
  }
  const Deadline deadline = deadline_after(clock, limit);
  if (!deadline) co_return co_await link.events.send(std::move(event));
  auto raced = co_await (link.events.send(std::move(event)) || clock.sleep_until(*deadline));
  co_return raced.index() == 0 && std::get<0>(raced);
}

enum class Ending { quiet, failed };

struct RelayState {
  std::uint64_t sequence = 1;
  std::size_t decoded_total = 0;
  std::size_t sent_total = 0;
  std::string buffer;
};

// Cuts, rewrites and sends every complete event in the buffer; false when
// the stream must fail.
asio::awaitable<bool> emit_events(RelayState& st, AccountStreamLink& link, core::Clock& clock,
                                  const AccountStreamTimings& timings) {
  std::size_t at = 0;
  while (st.buffer.size() - at >= 2) {
    const std::string_view rest = std::string_view(st.buffer).substr(at);
    const auto length = account_event_length(rest);
    if (!length) break;
    std::string event = rewrite_account_event(rest.substr(0, *length));
    at += *length;
    if (event.size() > kAccountEventMaxBytes) co_return false;
    if (event.size() > kAccountStreamTotalBytes - st.sent_total) co_return false;
    st.sent_total += event.size();
    if (!co_await hand_off(link, std::move(event), clock, timings.hand_off)) co_return false;
  }
  st.buffer.erase(0, at);
  co_return true;
}

// One data frame's payload into the buffer and out as events.
asio::awaitable<bool> take_data(RelayState& st, const records::Frame& frame, AccountStreamLink& link,
                                core::Clock& clock, const AccountStreamTimings& timings) {
  if (frame.status || frame.content_type) co_return false;
  auto chunk = core::base64_decode(frame.payload_base64);
  if (!chunk) co_return false;
  if (chunk->size() > kAccountEventMaxBytes) co_return false;
  if (chunk->size() > kAccountStreamTotalBytes - st.decoded_total) co_return false;
  st.decoded_total += chunk->size();
  st.buffer.append(*chunk);
  if (!co_await emit_events(st, link, clock, timings)) co_return false;
  co_return st.buffer.size() <= kAccountEventMaxBytes;
}

asio::awaitable<Ending> relay_frames(AccountStreamStart& start, AccountStreamLink& link, core::Clock& clock,
                                     const AccountStreamTimings& timings) {
  const std::string_view key = start.settings->transport_key.bytes();
  const auto started = clock.mono_now();
  RelayState st;
  for (;;) {
    if (link.body_gone.is_closed()) co_return Ending::quiet;
    const auto elapsed = clock.mono_now() - started;
    if (elapsed > timings.lifetime) co_return Ending::failed;
    const auto wait = std::min(timings.frame_wait, timings.lifetime - elapsed);
    auto raced = co_await (read_response_frame(start.connection, key, start.request_id, st.sequence,
                                               kResponseFrameMaxBytes, wait, clock) ||
                           link.body_gone.receive());
    if (raced.index() == 1) co_return Ending::quiet;
    auto& frame = std::get<0>(raced);
    if (!frame) co_return Ending::failed;
    ++st.sequence;
    if (frame->type == records::kFrameEnd) co_return Ending::quiet;
    if (frame->type != records::kFrameData) co_return Ending::failed;
    if (!co_await take_data(st, *frame, link, clock, timings)) co_return Ending::failed;
  }
}

}  // namespace

std::optional<std::size_t> account_event_length(std::string_view buffer) {
  const auto lf = buffer.find("\n\n");
  const auto crlf = buffer.find("\r\n\r\n");
  const std::size_t lf_end = lf == std::string_view::npos ? std::string_view::npos : lf + 2;
  const std::size_t crlf_end = crlf == std::string_view::npos ? std::string_view::npos : crlf + 4;
  const std::size_t end = std::min(lf_end, crlf_end);
  if (end == std::string_view::npos) return std::nullopt;
  return end;
}

std::string rewrite_account_event(std::string_view event) {
  if (!core::is_valid_utf8(event)) return std::string(kInvalidAccountEvent);
  const std::string_view ending = event.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";

  std::vector<std::string> lines;
  std::string data;
  bool has_data = false;
  std::size_t pos = 0;
  while (pos < event.size()) {
    auto nl = event.find('\n', pos);
    if (nl == std::string_view::npos) nl = event.size();
    std::string_view line = event.substr(pos, nl - pos);
    pos = nl + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.starts_with("data:")) {
      if (has_data) data.push_back('\n');
      data.append(without_one_space(line.substr(5)));
      has_data = true;
    } else if (auto kept = field_line(line)) {
      lines.push_back(std::move(*kept));
    }
  }
  if (has_data) lines.push_back(data_line(data));

  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.append(ending);
    out.append(lines[i]);
  }
  out.append(ending);
  out.append(ending);
  return out;
}

http::StreamBody account_stream_body(std::shared_ptr<AccountStreamLink> link) {
  auto presence = std::make_shared<BodyPresence>(std::move(link));
  http::StreamBody body;
  body.next = [presence] { return next_event(presence->link); };
  return body;
}

std::expected<http::Reply, std::string> start_account_stream(AccountStreamStart start, core::Clock& clock,
                                                             AccountStreamTimings timings) {
  auto link = std::make_shared<AccountStreamLink>();
  http::StreamBody body = account_stream_body(link);
  const std::uint16_t status = start.status;
  std::string content_type = start.content_type;
  auto executor = start.connection.get_executor();
  asio::co_spawn(executor, relay_account_stream(std::move(start), link, clock, timings), asio::detached);
  // Returning drops the body, which the relay sees as a client gone.
  if (!is_header_value(content_type)) return std::unexpected(std::string("content type"));

  http::Reply reply(status);
  reply.headers.set("content-type", std::move(content_type));
  reply.headers.set("cache-control", "no-store");
  reply.body = std::move(body);
  return reply;
}

asio::awaitable<void> relay_account_stream(AccountStreamStart start, std::shared_ptr<AccountStreamLink> link,
                                           core::Clock& clock, AccountStreamTimings timings) {
  // Should the task be dropped unfinished (its context shutting down), the
  // body still ends and the permit and connection still go with the frame.
  struct CloseLink {
    AccountStreamLink& link;
    ~CloseLink() { link.events.close(); }
  } close_link{*link};

  const Ending ending = co_await relay_frames(start, *link, clock, timings);
  if (ending == Ending::failed && !link->body_gone.is_closed()) {
    co_await hand_off(*link, std::string(kAccountStreamFailedEvent), clock, timings.hand_off);
  }
  start.permit.release();
  link->events.close();
  boost::system::error_code ignored;
  start.connection.shutdown(BrokerSocket::shutdown_both, ignored);
  start.connection.close(ignored);
}

}  // namespace ombrel::brokers
