// The owner's response frames, read back by the account side's frame reader
// over a socket pair: start frame content types, buffered bodies cut into
// chunks, error bodies replaced, event streams rewritten event by event, and
// the stream's size and time limits on a manual clock.

#include "brokers/owner/owner_framing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

#include "brokers/protocol.hpp"
#include "core/async/channel.hpp"
#include "core/text/encoding.hpp"
#include "wire_fixture.hpp"

namespace ombrel::brokers {
namespace {

using namespace test_wire;
using namespace std::chrono_literals;

constexpr std::string_view kRequestId = "0b7c4d2e-5f60-4a71-8b92-a3b4c5d6e7f8";
constexpr std::string_view kUnsupported = "data: {\"error\":\"unsupported stream payload\"}\n";
constexpr std::string_view kFailedBody = R"({"error":"account request failed"})";

const AccountContractRoute kPlainRoute{"GET", "/api/notes", "account.notes.read", ContractStreaming::none, {}};
const AccountContractRoute kMessagesRoute{"GET", "/api/sessions/:session_id/messages", "account.sessions.read",
                                          ContractStreaming::none, {}};
const AccountContractRoute kEventsRoute{"GET", "/api/tovrin/approvals/events", "account.approvals.read",
                                        ContractStreaming::sse, {}};
const AccountContractRoute kCredentialRoute{"POST", "/api/collection/voice/sessions/:id/credential",
                                            "account.voice.control", ContractStreaming::none, {}};
const AccountContractRoute kCredentialRouteAsGet{"GET", "/api/collection/voice/sessions/:id/credential",
                                                 "account.voice.control", ContractStreaming::none, {}};
const AccountContractRoute kVoiceTransportRoute{"GET", "/api/collection/voice/transport", "account.voice.control",
                                                ContractStreaming::web_socket, {}};

struct SeenFrame {
  std::string type;
  std::optional<std::uint16_t> status;
  std::optional<std::string> content_type;
  std::string payload;
};

struct Relayed {
  std::vector<SeenFrame> frames;
  // The reader's failure after the last frame ("" when an end or error
  // frame closed the response).
  std::string reader_end;
  // The relay's failure text, "" on success.
  std::string failure;

  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f.type);
    return out;
  }
};

// A JSON text of exactly `size` bytes (at least 3) that redaction leaves as
// it is: an array of numbers, so no one string meets the redaction's time
// budget on a slow machine.
std::string json_of_size(std::size_t size) {
  std::string out = "[";
  out.reserve(size);
  if (size % 2 == 0) out += "10,";
  while (out.size() + 2 < size) out += "1,";
  out += "1]";
  return out;
}

std::vector<std::string> chunks_of(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size(); at += kResponseChunkBytes) {
    out.emplace_back(text.substr(at, kResponseChunkBytes));
  }
  return out;
}

// A body fed by the test: `push` a piece, `end` it, or `fail` it.
struct FedStream {
  std::shared_ptr<core::Channel<std::string>> pieces = std::make_shared<core::Channel<std::string>>(1024);
  std::shared_ptr<bool> fails = std::make_shared<bool>(false);

  void push(std::string piece) { ASSERT_EQ(pieces->try_send(std::move(piece)), core::TrySend::kSent); }
  void end() { pieces->close(); }
  void fail() {
    *fails = true;
    pieces->close();
  }

  http::StreamBody body(std::optional<std::chrono::milliseconds> keep_alive = std::nullopt) const {
    http::StreamBody b;
    b.next = [pieces = pieces, fails = fails]() -> boost::asio::awaitable<std::optional<std::string>> {
      auto piece = co_await pieces->receive();
      if (!piece && *fails) throw std::runtime_error("body failed");
      co_return piece;
    };
    b.keep_alive = keep_alive;
    b.keep_alive_text = ": keep-alive\n\n";
    return b;
  }
};

http::Reply reply_of(std::uint16_t status, std::optional<std::string> content_type, http::Reply::Body body) {
  http::Reply r(status);
  if (content_type) r.headers.set("content-type", *content_type);
  r.body = std::move(body);
  return r;
}

http::Reply sse_reply(const FedStream& stream, std::optional<std::chrono::milliseconds> keep_alive = std::nullopt) {
  return reply_of(200, "text/event-stream", stream.body(keep_alive));
}

class OwnerFramingTest : public SocketPairTest {
 protected:
  OwnerFramingTest() {
    // A frame write's deadline differs from every relay wait, so a test can
    // tell from the clock's next deadline which wait the relay is in.
    timings.frame_write = 47s;
  }

  // Starts the relay and the account side's reader of its frames.
  void start(const AccountContractRoute& route, http::Reply reply) {
    origin_ = clock.mono_now();
    frames_seen_ = 0;
    relay_ = ctx.spawn(frame(route, std::move(reply)));
    reader_ = ctx.spawn(read_all());
  }

  // The relay alone, with nobody reading its frames.
  void start_unread(const AccountContractRoute& route, http::Reply reply) {
    origin_ = clock.mono_now();
    relay_ = ctx.spawn(frame(route, std::move(reply)));
  }

  // Waits for the relay to finish, closes the owner's end as the
  // connection task does, and returns what the reader saw.
  Relayed finish() {
    Relayed out;
    out.failure = test::get(relay_);
    ctx.call([this] { near.close(); });
    auto [frames, end] = test::get(reader_);
    out.frames = std::move(frames);
    out.reader_end = std::move(end);
    return out;
  }

  // Starts the reader of a relay started unread.
  void start_reader() { reader_ = ctx.spawn(read_all()); }

  Relayed relay(const AccountContractRoute& route, http::Reply reply) {
    start(route, std::move(reply));
    return finish();
  }

  // Waits until the reader has seen `frames` frames and the relay's
  // earliest wait ends `offset` after the start, then moves the clock there.
  void advance_to(core::Clock::Duration offset, std::size_t frames = 0) {
    const auto at = origin_ + offset;
    test::wait_or_throw([&] { return frames_seen_ >= frames && clock.next_deadline() == at; }, "the relay to wait");
    clock.advance(at - clock.mono_now());
  }

  // A fresh socket pair, for the next case of a table.
  void reconnect() {
    ctx.call([this] {
      far.close();
      near = BrokerSocket(ctx.io());
      far = BrokerSocket(ctx.io());
      boost::asio::local::connect_pair(near, far);
    });
  }

  OwnerRelayTimings timings;

 private:
  boost::asio::awaitable<std::string> frame(const AccountContractRoute& route, http::Reply reply) {
    const OwnerRelayTarget target{near, kKey, kRequestId, clock, timings};
    auto done = co_await frame_owner_response(target, route, std::move(reply));
    co_return done ? std::string() : done.error().message;
  }

  boost::asio::awaitable<std::pair<std::vector<SeenFrame>, std::string>> read_all() {
    std::vector<SeenFrame> frames;
    for (std::uint64_t seq = 0;; ++seq) {
      const std::size_t max = seq == 0 ? kStartFrameMaxBytes : kResponseFrameMaxBytes;
      // The reader runs on real time, apart from the relay's manual clock.
      auto f = co_await read_response_frame(far, kKey, kRequestId, seq, max, 60s, core::real_clock());
      if (!f) co_return std::pair{std::move(frames), f.error().message};
      auto payload = core::base64_decode(f->payload_base64);
      if (!payload) co_return std::pair{std::move(frames), std::string("payload not Base64")};
      frames.push_back(SeenFrame{f->type, f->status, f->content_type, std::move(*payload)});
      ++frames_seen_;
      if (f->type == "end" || f->type == "error") co_return std::pair{std::move(frames), std::string()};
    }
  }

  core::Clock::MonoTime origin_;
  std::atomic<std::size_t> frames_seen_{0};

 protected:
  std::future<std::string> relay_;

 private:
  std::future<std::pair<std::vector<SeenFrame>, std::string>> reader_;
};

// --- the start frame's content type -------------------------------------------

TEST(OwnerStartContentType, FollowsTheTableByteForByte) {
  using S = ContractStreaming;
  struct Case {
    std::uint16_t status;
    S streaming;
    bool credential_route;
    std::optional<std::string_view> header;
    std::string_view expected;
  };
  const std::string voice = "application/vnd.om.voice-credential+json";
  const std::string voice_with_charset = voice + "; charset=utf-8";
  const Case cases[] = {
      {404, S::none, false, "text/html", "application/json"},
      {500, S::sse, false, "text/event-stream", "application/json"},
      {400, S::web_socket, false, std::nullopt, "application/json"},
      {204, S::none, false, std::nullopt, "application/json"},
      {202, S::none, false, "text/plain", "application/json"},
      {204, S::sse, false, std::nullopt, "application/octet-stream"},
      {200, S::none, false, "application/json", "application/json"},
      {200, S::none, false, "application/json; charset=utf-8", "application/json"},
      {200, S::none, false, "Application/JSON", "application/octet-stream"},
      {200, S::none, false, " application/json", "application/octet-stream"},
      {200, S::none, false, "application/json\x01", "application/octet-stream"},
      {200, S::none, false, "application/json\t", "application/json"},
      {200, S::none, false, "text/event-stream", "application/octet-stream"},
      {200, S::none, false, std::nullopt, "application/octet-stream"},
      {201, S::none, true, voice, voice},
      {200, S::none, false, voice, "application/octet-stream"},
      {200, S::none, true, voice_with_charset, "application/octet-stream"},
      {200, S::sse, false, "text/event-stream", "text/event-stream"},
      {200, S::sse, false, "text/event-stream; charset=utf-8", "text/event-stream"},
      {200, S::sse, false, "application/json", "application/octet-stream"},
      {200, S::sse, false, "Text/Event-Stream", "application/octet-stream"},
      {200, S::web_socket, false, "application/json", "application/octet-stream"},
      {101, S::web_socket, false, std::nullopt, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_start_content_type(c.status, c.streaming, c.credential_route, c.header), c.expected)
        << c.status << " " << static_cast<int>(c.streaming) << " " << c.header.value_or("(none)");
  }
}

// --- buffered bodies -----------------------------------------------------------

TEST(OwnerJsonRedaction, SortsCompactsAndRedactsOrNamesTheFailure) {
  struct Case {
    std::string_view content_type;
    std::string body;
    std::string expected;  // the body, or the failure text
  };
  const Case cases[] = {
      {"application/json", R"( {"b": [1, 2.5, null], "a": {"z": true, "y": "x"}} )",
       R"({"a":{"y":"x","z":true},"b":[1,2.5,null]})"},
      {"application/json", R"({"token":"abc123","note":"Bearer abcdefgh"})",
       R"({"note":"[REDACTED]","token":"[REDACTED]"})"},
      {"application/json", "{\"a\":1} {\"b\":2}", "invalid upstream JSON"},
      {"application/json", "plain words", "invalid upstream JSON"},
      {"application/json", "", "invalid upstream JSON"},
      {"application/octet-stream", "{}", "unsupported upstream content type"},
      {"text/json", "{}", "unsupported upstream content type"},
  };
  for (const auto& c : cases) {
    auto r = redact_json_response_body(c.content_type, c.body);
    EXPECT_EQ(r ? *r : r.error().message, c.expected) << c.body;
  }
}

TEST_F(OwnerFramingTest, BufferedBodiesAreChunkedReplacedOrRefused) {
  const std::string exact = json_of_size(kResponseChunkBytes);
  const std::string one_more = json_of_size(kResponseChunkBytes + 1);
  ASSERT_EQ(redact_json_response_body("application/json", exact).value_or(""), exact);
  ASSERT_EQ(redact_json_response_body("application/json", one_more).value_or(""), one_more);
  const std::string big = json_of_size(kOwnerResponseLimit + 1);

  struct Case {
    std::string name;
    const AccountContractRoute* route;
    std::uint16_t status;
    std::optional<std::string> content_type;
    std::string body;
    std::string start_type;
    std::vector<std::string> payloads;  // of the data frames
    bool ended;                         // an end frame follows
    std::string failure;
  };
  const std::string voice = "application/vnd.om.voice-credential+json";
  const std::vector<Case> cases = {
      {"one full chunk", &kPlainRoute, 200, "application/json", exact, "application/json", {exact}, true, ""},
      {"one byte more", &kPlainRoute, 200, "application/json", one_more, "application/json",
       {one_more.substr(0, kResponseChunkBytes), one_more.substr(kResponseChunkBytes)}, true, ""},
      {"messages route's own limit", &kMessagesRoute, 200, "application/json", big, "application/json",
       chunks_of(big), true, ""},
      {"no content", &kPlainRoute, 204, std::nullopt, "", "application/json", {}, true, ""},
      {"no content with a body", &kPlainRoute, 204, std::nullopt, "{}", "application/json", {}, false,
       "empty response status carried a body"},
      {"accepted with a body", &kPlainRoute, 202, "application/json", "{}", "application/json", {}, false,
       "empty response status carried a body"},
      {"error body replaced", &kPlainRoute, 404, "text/plain", "no such note: token=abc", "application/json",
       {std::string(kFailedBody)}, true, ""},
      {"error on an event route", &kEventsRoute, 500, "text/event-stream", "data: x\n\n", "application/json",
       {std::string(kFailedBody)}, true, ""},
      {"charset parameter", &kPlainRoute, 200, "application/json; charset=utf-8",
       R"({"z":1,"password":"hunter2"})", "application/json", {R"({"password":"[REDACTED]","z":1})"}, true, ""},
      {"empty JSON body", &kPlainRoute, 200, "application/json", "", "application/json", {}, false,
       "invalid upstream JSON"},
      {"capital letters", &kPlainRoute, 200, "Application/JSON", "{}", "application/octet-stream", {}, false,
       "unsupported upstream content type"},
      {"no content type", &kPlainRoute, 200, std::nullopt, "{}", "application/octet-stream", {}, false,
       "unsupported upstream content type"},
      {"credential on its route", &kCredentialRoute, 200, voice, R"({"token": "abc123", "expires": 3})", voice,
       {R"({"expires":3,"token":"abc123"})"}, true, ""},
      {"credential not JSON", &kCredentialRoute, 200, voice, "eph-secret-1", voice, {}, false,
       "invalid voice credential JSON"},
      {"credential type as GET", &kCredentialRouteAsGet, 200, voice, R"({"token":"x"})", "application/octet-stream",
       {}, false, "unsupported upstream content type"},
      {"credential type elsewhere", &kPlainRoute, 200, voice, R"({"token":"x"})", "application/octet-stream", {},
       false, "unsupported upstream content type"},
      {"over the response limit", &kPlainRoute, 200, "application/json", big,
       "application/json", {}, false, "response too large"},
      {"error body over the limit", &kPlainRoute, 500, "text/plain", std::string(kOwnerResponseLimit + 1, 'x'),
       "application/json", {}, false, "response too large"},
      {"voice route not upgraded", &kVoiceTransportRoute, 200, "application/json", "{}", "application/octet-stream",
       {}, false, "voice upgrade was not accepted"},
      {"voice route refused", &kVoiceTransportRoute, 403, "application/json", R"({"error":"forbidden"})",
       "application/json", {std::string(kFailedBody)}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = relay(*c.route, reply_of(c.status, c.content_type, c.body));
    EXPECT_EQ(r.failure, c.failure);
    ASSERT_FALSE(r.frames.empty());
    EXPECT_EQ(r.frames[0].type, "start");
    EXPECT_EQ(r.frames[0].status, c.status);
    EXPECT_EQ(r.frames[0].content_type, c.start_type);
    std::vector<std::string> payloads;
    for (std::size_t i = 1; i < r.frames.size(); ++i) {
      if (r.frames[i].type == "data") payloads.push_back(r.frames[i].payload);
    }
    EXPECT_EQ(payloads, c.payloads);
    EXPECT_EQ(!r.frames.empty() && r.frames.back().type == "end", c.ended);
    // Without an end frame the account side only sees the connection close.
    EXPECT_EQ(r.reader_end.empty(), c.ended);
    reconnect();
  }
}

TEST_F(OwnerFramingTest, RelaysTakingTurnsOnOneThreadAreSignedUnderTheirOwnKeyAndRequest) {
  // Relays on one thread share its encoder: a change of key or request id
  // between them must never leave a frame signed for the one before.
  const std::string other_key = "fedcba9876543210FEDCBA9876543210";
  const std::string other_id = "1c8d5e3f-6071-4b82-9ca3-b4c5d6e7f809";
  const std::vector<std::pair<std::string, std::string>> turns = {{kKey, std::string(kRequestId)},
                                                                  {other_key, std::string(kRequestId)},
                                                                  {other_key, other_id},
                                                                  {kKey, other_id},
                                                                  {kKey, std::string(kRequestId)}};
  for (const auto& [key, id] : turns) {
    SCOPED_TRACE(id + (key == kKey ? " first key" : " other key"));
    const OwnerRelayTarget target{near, key, id, clock, timings};
    const auto framed = run(frame_owner_response(target, kPlainRoute, reply_of(200, "application/json", "{}")));
    ASSERT_TRUE(framed.has_value()) << framed.error().message;
    for (std::uint64_t seq = 0; seq < 3; ++seq) {
      const std::size_t max = seq == 0 ? kStartFrameMaxBytes : kResponseFrameMaxBytes;
      auto got = run(read_response_frame(far, key, id, seq, max, 60s, core::real_clock()));
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(got->type, seq == 0 ? "start" : seq == 1 ? "data" : "end");
    }
    reconnect();
  }
}

TEST_F(OwnerFramingTest, BufferedStreamBodyIsCollectedWithinItsDeadline) {
  FedStream pieces;
  start(kPlainRoute, reply_of(200, "application/json", pieces.body()));
  pieces.push(R"({"b":)");
  pieces.push(R"(1,"a":2})");
  pieces.end();
  auto r = finish();
  EXPECT_EQ(r.failure, "");
  ASSERT_EQ(r.types(), (std::vector<std::string>{"start", "data", "end"}));
  EXPECT_EQ(r.frames[1].payload, R"({"a":2,"b":1})");

  for (const auto& [status, failure] : {std::pair<std::uint16_t, std::string>{200, "response too large"},
                                        std::pair<std::uint16_t, std::string>{500, "response too large"}}) {
    reconnect();
    FedStream failing;
    start(kPlainRoute, reply_of(status, "application/json", failing.body()));
    failing.push("{");
    failing.fail();
    auto f = finish();
    EXPECT_EQ(f.failure, failure);
    EXPECT_EQ(f.types(), std::vector<std::string>{"start"});
  }

  reconnect();
  FedStream endless;
  start(kPlainRoute, reply_of(200, "application/json", endless.body()));
  endless.push("{");
  advance_to(120s, 1);
  auto late = finish();
  EXPECT_EQ(late.failure, "response deadline");
  EXPECT_EQ(late.types(), std::vector<std::string>{"start"});
  EXPECT_EQ(late.reader_end, "unexpected end of file");

  // The whole relay's bound is the nearer one.
  reconnect();
  timings.whole_relay = 100s;
  FedStream slow;
  start(kPlainRoute, reply_of(200, "application/json", slow.body()));
  advance_to(100s, 1);
  EXPECT_EQ(finish().failure, "response total deadline");
}

TEST_F(OwnerFramingTest, AFrameThePeerDoesNotTakeEndsTheRelayAtItsDeadline) {
  // Nobody reads: the frames fill the socket until a write waits.
  const std::string body = json_of_size(4 * kResponseChunkBytes);
  for (const auto& [whole, failure] : {std::pair{600s, "response write deadline"},
                                       std::pair{40s, "response total deadline"}}) {
    SCOPED_TRACE(failure);
    timings.whole_relay = whole;
    start_unread(kPlainRoute, reply_of(200, "application/json", body));
    advance_to(std::min<core::Clock::Duration>(timings.frame_write, whole));
    EXPECT_EQ(test::get(relay_), failure);
    reconnect();
  }
}

// --- event streams ------------------------------------------------------------

TEST(OwnerSseEvent, RewritesEachEvent) {
  struct Case {
    std::string_view name;
    std::string event;
    std::string expected;
  };
  const std::string unsupported(kUnsupported);
  const Case cases[] = {
      {"id and JSON data", "id: 7\ndata: {\"b\": 1, \"a\": [true]}\n\n", "id: 7\ndata: {\"a\":[true],\"b\":1}\n\n"},
      {"braces on two lines", "data: {\ndata: }\n\n", "data: {}\n\n"},
      {"data lines joined", "data: [1,\ndata:2]\n\n", "data: [1,2]\n\n"},
      {"data last, other lines in order", "data: 1\nevent: status\nid: 9\n\n", "event: status\nid: 9\ndata: 1\n\n"},
      {"secrets redacted", "event: Bearer abcdefgh\ndata: {\"token\":\"abc123\"}\n\n",
       "event: [REDACTED]\ndata: {\"token\":\"[REDACTED]\"}\n\n"},
      {"comment only", ": keep-alive\n\n", ": keep-alive\n" + unsupported + "\n"},
      {"plain words", "data: hello there\n\n", unsupported + "\n"},
      {"no data line", "event: ping\n\n", "event: ping\n" + unsupported + "\n"},
      {"unknown field dropped", "foo: bar\ndata: 1\n\n", "data: 1\n\n"},
      {"CRLF lines", "event: x\r\ndata: 2\r\n\r\n", "event: x\ndata: 2\n\n"},
      {"a lone CR ends a line", "id: 1\rdata: [1,\n: c\rdata: 2]\n\n", "id: 1\n: c\ndata: [1,2]\n\n"},
      {"retry of 20 digits", "retry: 12345678901234567890\ndata: 1\n\n",
       "retry: 12345678901234567890\ndata: 1\n\n"},
      {"retry trimmed", "retry:  3000 \ndata: 1\n\n", "retry: 3000\ndata: 1\n\n"},
      {"retry of 21 digits", "retry: 123456789012345678901\ndata: 1\n\n", "data: 1\n\n"},
      {"retry with a unit", "retry: 10s\ndata: 1\n\n", "data: 1\n\n"},
      {"empty retry", "retry:\ndata: 1\n\n", "data: 1\n\n"},
      {"not UTF-8", "data: \"\xC3\x28\"\n\n", "event: error\ndata: {\"error\":\"invalid stream event\"}\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_owner_sse_event(c.event), c.expected) << c.name;
}

// An event of exactly `size` bytes, its rewrite the same size.
std::string event_of_size(std::size_t size) {
  const std::string json = json_of_size(size - std::string_view("data: \n\n").size());
  return "data: " + json + "\n\n";
}

TEST_F(OwnerFramingTest, StreamsSplitAtTheEarliestBoundaryAndRewriteEachEvent) {
  FedStream events;
  start(kEventsRoute, reply_of(200, "text/event-stream; charset=utf-8", events.body()));
  events.push("id: 1\ndata: {\"b\":1,\"a\":2}\n\ndata: 3\r\n\r\ndata: 4\n\n");
  events.push("data: 5\n\ndata: 6\r\n\r\n");
  // A boundary cut across pieces.
  events.push("data: 7\r\n");
  events.push("\r");
  events.push("\ndata: 8");
  events.end();
  auto r = finish();
  EXPECT_EQ(r.failure, "");
  ASSERT_FALSE(r.frames.empty());
  EXPECT_EQ(r.frames[0].status, 200);
  EXPECT_EQ(r.frames[0].content_type, "text/event-stream");
  std::vector<std::string> payloads;
  for (const auto& f : r.frames) {
    if (f.type == "data") payloads.push_back(f.payload);
  }
  EXPECT_EQ(payloads, (std::vector<std::string>{"id: 1\ndata: {\"a\":2,\"b\":1}\n\n", "data: 3\n\n", "data: 4\n\n",
                                                "data: 5\n\n", "data: 6\n\n", "data: 7\n\n", "data: 8\n\n"}));
  EXPECT_EQ(r.frames.back().type, "end");

  // A body held whole is relayed as a stream of one piece.
  reconnect();
  auto whole = relay(kEventsRoute, reply_of(200, "text/event-stream", std::string("data: 1\n\ndata: 2\n\n")));
  EXPECT_EQ(whole.failure, "");
  ASSERT_EQ(whole.types(), (std::vector<std::string>{"start", "data", "data", "end"}));
  EXPECT_EQ(whole.frames[0].content_type, "text/event-stream");
  EXPECT_EQ(whole.frames[2].payload, "data: 2\n\n");
}

TEST_F(OwnerFramingTest, StreamLimitsEndWithAnErrorFrame) {
  const std::string largest = event_of_size(kOwnerStreamEventMaxBytes);
  ASSERT_EQ(sanitize_owner_sse_event(largest), largest);
  // Retry lines: each gains a space when it is written again.
  std::string retry_lines;
  while (retry_lines.size() + 8 <= kOwnerStreamEventMaxBytes) retry_lines += "retry:1\n";
  const std::string retries = retry_lines.substr(8) + "\n";
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::size_t data_frames;
    std::string last;  // the last frame's type and payload
  };
  const std::vector<Case> cases = {
      {"largest event", {largest}, 1, "end"},
      {"event one byte over", {event_of_size(kOwnerStreamEventMaxBytes + 1)}, 0, "error stream limit"},
      {"unfinished event over", {"data: 1\n\n", std::string(kOwnerStreamEventMaxBytes + 1, 'x')}, 1,
       "error stream limit"},
      {"unfinished event at the end", {largest.substr(0, largest.size() - 2)}, 1, "end"},
      {"unfinished event at the end, over", {"data: 1\n\n", retry_lines}, 1, "error stream limit"},
      {"rewritten event over", {retries}, 0, "error stream limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FedStream events;
    start(kEventsRoute, sse_reply(events));
    for (const auto& p : c.pieces) events.push(p);
    events.end();
    auto r = finish();
    EXPECT_EQ(r.failure, "");
    ASSERT_GE(r.frames.size(), 2u);
    EXPECT_EQ(r.frames.size(), c.data_frames + 2);
    const auto& last = r.frames.back();
    EXPECT_EQ(last.type + (last.payload.empty() ? "" : " " + last.payload), c.last);
    EXPECT_EQ(last.status, std::nullopt);
    EXPECT_EQ(last.content_type, std::nullopt);
    reconnect();
  }
}

TEST_F(OwnerFramingTest, StreamTotalIsCappedAfterThirtyTwoMebibytes) {
  const std::string largest = event_of_size(kOwnerStreamEventMaxBytes);
  const std::size_t fit = kOwnerStreamTotalBytes / largest.size();
  ASSERT_EQ(fit * largest.size(), kOwnerStreamTotalBytes);
  FedStream events;
  start(kEventsRoute, sse_reply(events));
  for (std::size_t i = 0; i < fit + 1; ++i) events.push(largest);
  events.push("data: 1\n\n");
  events.end();
  auto r = finish();
  EXPECT_EQ(r.failure, "");
  ASSERT_EQ(r.frames.size(), fit + 2);
  EXPECT_EQ(r.frames.back().type, "error");
  EXPECT_EQ(r.frames.back().payload, "stream limit");
}

// Events of several sizes, enough of them that the relay takes them in more
// than one batch and its queued frames pass the size it writes at once.
std::vector<std::string> numbered_events(std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back("id: " + std::to_string(i) + "\nevent: run.delta\ndata: {\"text\":\"" +
                  std::string(40 + (i % 9) * 250, 'w') + "\",\"n\":" + std::to_string(i) + "}\n\n");
  }
  return out;
}

TEST_F(OwnerFramingTest, EventsReadyTogetherStillGoOutFrameByFrameInOrder) {
  const auto events = numbered_events(700);
  struct Case {
    std::string name;
    std::optional<std::size_t> oversize_at;  // the event replaced by one over the limit
    // A send buffer far smaller than what is queued: the socket takes the
    // queued frames a little at a time.
    bool small_send_buffer = false;
  };
  const std::vector<Case> cases = {{"all relayed", std::nullopt},
                                   {"a limit at event 450", 450},
                                   {"a small send buffer", std::nullopt, true},
                                   {"a small send buffer and a limit at event 450", 450, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.small_send_buffer) ctx.call([this] { near.set_option(boost::asio::socket_base::send_buffer_size(4096)); });
    FedStream fed;
    for (std::size_t i = 0; i < events.size(); ++i) {
      fed.push(c.oversize_at == i ? event_of_size(kOwnerStreamEventMaxBytes + 1) : events[i]);
    }
    fed.end();
    auto r = relay(kEventsRoute, sse_reply(fed));
    EXPECT_EQ(r.failure, "");
    EXPECT_EQ(r.reader_end, "");
    const std::size_t relayed = c.oversize_at.value_or(events.size());
    ASSERT_EQ(r.frames.size(), relayed + 2);
    for (std::size_t i = 0; i < relayed; ++i) {
      ASSERT_EQ(r.frames[i + 1].payload, sanitize_owner_sse_event(events[i])) << i;
    }
    const auto& last = r.frames.back();
    EXPECT_EQ(last.type + " " + last.payload, c.oversize_at ? "error stream limit" : "end ");
    reconnect();
  }
}

TEST_F(OwnerFramingTest, QueuedEventFramesThePeerDoesNotTakeEndTheRelayAtTheWriteDeadline) {
  const auto events = numbered_events(700);
  for (const auto& [whole, failure] : {std::pair{600s, "response write deadline"},
                                       std::pair{40s, "response total deadline"}}) {
    SCOPED_TRACE(failure);
    timings.whole_relay = whole;
    FedStream fed;
    for (const auto& e : events) fed.push(e);
    start_unread(kEventsRoute, sse_reply(fed));
    advance_to(std::min<core::Clock::Duration>(timings.frame_write, whole));
    EXPECT_EQ(test::get(relay_), failure);
    reconnect();
  }
}

TEST_F(OwnerFramingTest, PiecesAtHandAfterAWaitedWriteStopAtTheLifetime) {
  // The peer reads nothing until the stream's lifetime has passed while
  // the relay waits for room: the pieces it already holds are not relayed
  // past that point, and the stream ends with the deadline frame.
  const auto events = numbered_events(700);
  timings.frame_write = 1000s;
  timings.whole_relay = 2000s;
  ctx.call([this] { near.set_option(boost::asio::socket_base::send_buffer_size(4096)); });
  FedStream fed;
  for (const auto& e : events) fed.push(e);
  fed.end();
  start_unread(kEventsRoute, sse_reply(fed));
  const auto write_wait = clock.mono_now() + 1000s;
  test::wait_or_throw([&] { return clock.next_deadline() == write_wait; }, "the relay to wait for room");
  clock.advance(600s);
  start_reader();
  auto r = finish();
  EXPECT_EQ(r.failure, "");
  EXPECT_EQ(r.reader_end, "");
  ASSERT_GE(r.frames.size(), 3u);
  ASSERT_LT(r.frames.size(), events.size() + 2);
  for (std::size_t i = 1; i + 1 < r.frames.size(); ++i) {
    ASSERT_EQ(r.frames[i].payload, sanitize_owner_sse_event(events[i - 1])) << i;
  }
  EXPECT_EQ(r.frames.back().type + " " + r.frames.back().payload, "error stream deadline");
}

TEST_F(OwnerFramingTest, SilentStreamEndsWithoutAFrame) {
  FedStream events;
  start(kEventsRoute, sse_reply(events));
  events.push("data: 1\n\n");
  advance_to(30s, 2);
  auto r = finish();
  EXPECT_EQ(r.failure, "stream idle deadline");
  EXPECT_EQ(r.types(), (std::vector<std::string>{"start", "data"}));
  EXPECT_EQ(r.reader_end, "unexpected end of file");
}

TEST_F(OwnerFramingTest, FailingStreamEndsWithoutAFrame) {
  FedStream events;
  start(kEventsRoute, sse_reply(events));
  events.push("data: 1\n\n");
  events.fail();
  auto r = finish();
  EXPECT_EQ(r.failure, "stream failed");
  EXPECT_EQ(r.types(), (std::vector<std::string>{"start", "data"}));
  EXPECT_EQ(r.reader_end, "unexpected end of file");
}

TEST_F(OwnerFramingTest, KeepAliveHoldsAQuietStreamUntilItsLifetimeEnds) {
  FedStream events;
  start(kEventsRoute, sse_reply(events, 15s));
  // A quiet stream sends its keep-alive every 15 s; the wait for a piece
  // never reaches 30 s, and the last one is cut at the 600 s lifetime.
  for (auto at = 15s; at < 600s; at += 15s) advance_to(at);
  advance_to(600s);
  auto r = finish();
  EXPECT_EQ(r.failure, "");
  ASSERT_EQ(r.frames.size(), 1u + 39u + 1u);
  EXPECT_EQ(r.frames[1].payload, ": keep-alive\n" + std::string(kUnsupported) + "\n");
  EXPECT_EQ(r.frames.back().type, "error");
  EXPECT_EQ(r.frames.back().payload, "stream deadline");
}

TEST_F(OwnerFramingTest, KeepAliveNeverDisplacesAPieceArrivingWithIt) {
  const std::string keep_alive = ": keep-alive\n" + std::string(kUnsupported) + "\n";
  FedStream events;
  start(kEventsRoute, sse_reply(events, 15s));
  // The piece and the keep-alive's moment come together; whichever the
  // relay sees first, the piece goes out once, in order.
  test::wait_or_throw([&] { return clock.next_deadline() == clock.mono_now() + 15s; }, "the relay to wait");
  events.push("data: 1\n\n");
  clock.advance(15s);
  events.push("data: 2\n\n");
  events.end();
  auto r = finish();
  EXPECT_EQ(r.failure, "");
  std::vector<std::string> payloads;
  for (const auto& f : r.frames) {
    if (f.type == "data" && f.payload != keep_alive) payloads.push_back(f.payload);
  }
  EXPECT_EQ(payloads, (std::vector<std::string>{"data: 1\n\n", "data: 2\n\n"}));
  EXPECT_EQ(r.frames.back().type, "end");
}

TEST_F(OwnerFramingTest, StreamPastItsLifetimeGetsTheDeadlineFrame) {
  FedStream events;
  start(kEventsRoute, sse_reply(events));
  for (int i = 0; i < 29; ++i) {
    test::wait_or_throw([&] { return clock.next_deadline() == clock.mono_now() + 30s; }, "the relay to wait");
    clock.advance(20s);
    events.push("data: 1\n\n");
  }
  advance_to(600s);
  auto r = finish();
  EXPECT_EQ(r.failure, "");
  EXPECT_EQ(r.frames.size(), 1u + 29u + 1u);
  EXPECT_EQ(r.frames.back().type, "error");
  EXPECT_EQ(r.frames.back().payload, "stream deadline");
}

TEST(OwnerRelayTimings, ScaledShortensEveryWaitDownToAMillisecond) {
  const OwnerRelayTimings base;
  const auto half = base.scaled(0.5);
  EXPECT_EQ(half.whole_relay, 300s);
  EXPECT_EQ(half.body_collection, 60s);
  EXPECT_EQ(half.stream_lifetime, 300s);
  EXPECT_EQ(half.stream_wait, 15s);
  EXPECT_EQ(half.frame_write, 15s);
  EXPECT_EQ(base.scaled(1e-9).stream_wait, 1ms);
  for (double unusable : {0.0, 1.0, 2.0, -1.0}) EXPECT_EQ(base.scaled(unusable).stream_wait, 30s) << unusable;
}

}  // namespace
}  // namespace ombrel::brokers
