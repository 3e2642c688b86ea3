// The relayed event stream: the rewrite of each event against the fake
// owner through the whole client, and the relay's time and slow-reader
// bounds on a socket pair the test drives itself, under a manual clock.

#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "brokers/protocol.hpp"
#include "json/codec.hpp"
#include "records/broker.hpp"
#include "wire_fixture.hpp"

namespace ombrel::brokers {
namespace {

using namespace account_test;

const std::string kFailed(kAccountStreamFailedEvent);

Json sse_start(const std::string& content_type = "text/event-stream") {
  return {{"type", "start"}, {"status", 200}, {"content_type", content_type}};
}

Json data(const std::string& payload) { return {{"type", "data"}, {"payload", payload}}; }

class AccountStream : public AccountFixture {
 protected:
  Call sse_call() {
    Call call;
    call.path = "/api/tovrin/approvals/events";
    call.capability = "account.approvals.read";
    call.streaming = true;
    return call;
  }
};

struct RelayCase {
  const char* name;
  std::vector<Json> frames;  // after the start frame
  std::vector<std::string> events;
};

TEST_F(AccountStream, RewritesEveryEvent) {
  const std::string big_json = "\"" + std::string(262'144 - 10, 'a') + "\"";
  const std::vector<RelayCase> cases = {
      {"LF endings", {data("event: note\ndata: {\"a\":1}\n\n")}, {"event: note\ndata: {\"a\":1}\n\n"}},
      {"CRLF endings", {data("event: note\r\ndata: {\"a\":1}\r\n\r\n")}, {"event: note\r\ndata: {\"a\":1}\r\n\r\n"}},
      {"two events in one frame",
       {data("data: 1\n\nid: 7\r\ndata: 2\r\n\r\n")},
       {"data: 1\n\n", "id: 7\r\ndata: 2\r\n\r\n"}},
      {"event split over frames", {data("data: {\"a\""), data(":1}\n"), data("\n")}, {"data: {\"a\":1}\n\n"}},
      {"data with and without a space",
       {data("data:{\"a\":1}\n\ndata: {\"a\":1}\n\n")},
       {"data: {\"a\":1}\n\n", "data: {\"a\":1}\n\n"}},
      {"data lines joined", {data("data: [1,\ndata: 2]\n\n")}, {"data: [1,2]\n\n"}},
      {"a lone CR ends a line", {data("id: 1\rdata: [1,\n: c\rdata: 2]\n\n")}, {"id: 1\n: c\ndata: [1,2]\n\n"}},
      {"data last", {data("data: {}\nevent: e\n: note\n\n")}, {"event: e\n: note\ndata: {}\n\n"}},
      {"retry values",
       {data("retry: 1234\nretry: 12a4\nretry:\nretry: 123456789012345678901\nretry: 12345678901234567890\n\n")},
       {"retry: 1234\nretry: 12345678901234567890\n\n"}},
      {"unknown fields only", {data("foo: bar\nnocolon\n\n")}, {"\n\n"}},
      {"data not JSON", {data("data: hello\n\n")}, {"data: {\"error\":\"unsupported stream payload\"}\n\n"}},
      {"not UTF-8, and the stream goes on",
       {{{"type", "data"}, {"payload_hex", "646174613a20ff0a0a"}}, data("data: 2\n\n")},
       {std::string(kInvalidAccountEvent), "data: 2\n\n"}},
      {"end after a partial event", {data("data: 1\n\ndata: 2")}, {"data: 1\n\n"}},
      {"262,144 decoded bytes", {data("data: " + big_json + "\n\n")}, {"data: " + big_json + "\n\n"}},
      {"262,145 decoded bytes", {data("data: " + big_json + "\n\n\n")}, {kFailed}},
      {"owner error frame", {data("data: 1\n\n"), {{"type", "error"}, {"payload", "stream limit"}}},
       {"data: 1\n\n", kFailed}},
      {"data frame with a status", {{{"type", "data"}, {"status", 200}, {"payload", "data: 1\n\n"}}}, {kFailed}},
      {"bad MAC", {{{"type", "data"}, {"payload", "data: 1\n\n"}, {"bad_mac", true}}}, {kFailed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    catch_up();
    std::filesystem::remove(socket_path);
    Json frames = Json::array({sse_start()});
    for (const auto& f : c.frames) frames.push_back(f);
    frames.push_back({{"type", "end"}});
    start_owner({{"frames", frames}});
    auto result = forward(sse_call());
    ASSERT_TRUE(result) << result.error();
    auto* stream = std::get_if<AccountStreamReply>(&*result);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(drain(*stream->reply.stream_body()), c.events);
    EXPECT_TRUE(test::wait_until([&] { return semaphore->available() == kPermits; }));
  }
}

TEST_F(AccountStream, FramesInTheStartFramesReadReachTheRelay) {
  // The owner's frames behind the start frame, in the same piece as it or
  // cut anywhere, are the relay's: every event comes through.
  const Json frames = Json::array({sse_start(), data("data: 1\n\n"), data("data: 2\n"), data("\n"), {{"type", "end"}}});
  for (const int cut : {3, 4096}) {
    SCOPED_TRACE(cut);
    catch_up();
    std::filesystem::remove(socket_path);
    start_owner({{"frames", frames}, {"cut", cut}, {"challenge_cut", cut}});
    auto result = forward(sse_call());
    ASSERT_TRUE(result) << result.error();
    auto* stream = std::get_if<AccountStreamReply>(&*result);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(drain(*stream->reply.stream_body()), (std::vector<std::string>{"data: 1\n\n", "data: 2\n\n"}));
    EXPECT_TRUE(test::wait_until([&] { return semaphore->available() == kPermits; }));
  }
}

TEST_F(AccountStream, ReplyCarriesTheOwnersStatusAndContentType) {
  start_owner({{"frames", {sse_start("Text/Event-Stream; charset=\"\xc3\xa9\"\t"), data(": x\n\n"), {{"type", "end"}}}}});
  auto result = forward(sse_call());
  ASSERT_TRUE(result) << result.error();
  auto& reply = std::get<AccountStreamReply>(*result).reply;
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.get("content-type"), "Text/Event-Stream; charset=\"\xc3\xa9\"\t");
  EXPECT_EQ(reply.headers.get("cache-control"), "no-store");
  EXPECT_EQ(drain(*reply.stream_body()), std::vector<std::string>{": x\n\n"});
}

TEST_F(AccountStream, CommentsAndNamesAreRedacted) {
  const std::string token = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  start_owner({{"frames",
                {sse_start(), data(": Authorization: Bearer " + token + "\nevent: plain-name\n\n"), {{"type", "end"}}}}});
  auto result = forward(sse_call());
  ASSERT_TRUE(result) << result.error();
  const auto events = drain(*std::get<AccountStreamReply>(*result).reply.stream_body());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].find(token), std::string::npos) << events[0];
  EXPECT_TRUE(events[0].starts_with(": Authorization: ")) << events[0];
  EXPECT_TRUE(events[0].ends_with("\nevent: plain-name\n\n")) << events[0];
}

TEST_F(AccountStream, ContentTypeThatIsNoHeaderValueFailsTheCall) {
  for (const std::string& bad : std::vector<std::string>{"text/event-stream\nx", "text/event-stream\x7f",
                                                          std::string("text/event-stream\0", 18)}) {
    SCOPED_TRACE(bad);
    catch_up();
    std::filesystem::remove(socket_path);
    start_owner({{"frames", {sse_start(bad), data("data: 1\n\n"), {{"type", "end"}}}}});
    auto result = forward(sse_call());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "content type");
    EXPECT_TRUE(test::wait_until([&] { return semaphore->available() == kPermits; }));
  }
}

TEST(AccountEventCut, EarliestTerminatorWins) {
  EXPECT_EQ(account_event_length("a\n\nb\r\n\r\n"), 3u);
  EXPECT_EQ(account_event_length("a\r\n\r\nb\n\n"), 5u);
  EXPECT_EQ(account_event_length("a\r\n\r\n"), 5u);
  EXPECT_EQ(account_event_length("a\n\r\n"), std::nullopt);
  EXPECT_EQ(account_event_length("\n"), std::nullopt);
  EXPECT_EQ(account_event_length("\r\n\n"), 3u);
  EXPECT_EQ(account_event_length("\r\n\r"), std::nullopt);

  // Every text of up to eight bytes over "a", CR and LF against the first
  // end of either blank line looked for separately.
  auto earliest = [](std::string_view text) -> std::optional<std::size_t> {
    const auto lf = text.find("\n\n");
    const auto crlf = text.find("\r\n\r\n");
    const std::size_t end = std::min(lf == text.npos ? text.npos : lf + 2, crlf == text.npos ? text.npos : crlf + 4);
    if (end == text.npos) return std::nullopt;
    return end;
  };
  constexpr char kAlphabet[] = {'a', '\r', '\n'};
  for (std::size_t length = 0; length <= 8; ++length) {
    std::size_t count = 1;
    for (std::size_t i = 0; i < length; ++i) count *= 3;
    for (std::size_t code = 0; code < count; ++code) {
      std::string text;
      for (std::size_t i = 0, rest = code; i < length; ++i, rest /= 3) text.push_back(kAlphabet[rest % 3]);
      ASSERT_EQ(account_event_length(text), earliest(text)) << testing::PrintToString(text);
    }
  }
}

// --- the relay on a socket pair ---------------------------------------------

using test_wire::prefixed;

constexpr std::string_view kRequestId = "5e9c7a64-9d1a-4a5e-8f0e-3c1d2b4a6f70";

std::string signed_frame(std::uint64_t sequence, std::string_view type, std::string_view payload) {
  records::Frame f;
  f.version = 2;
  f.request_id = kRequestId;
  f.sequence = sequence;
  f.type = type;
  f.payload_base64 = core::base64_encode(payload);
  f.mac = records::sign_broker_tuple(kAccountKey, records::frame_mac_tuple(f));
  return ombrel::json::to_text(f);
}

class StreamRelay : public test_wire::SocketPairTest {
 protected:
  StreamRelay() {
    settings = std::shared_ptr<AccountBrokerSettings>(new AccountBrokerSettings{"", TransportKey(kAccountKey), {}, semaphore, 0});
  }

  void TearDown() override {
    EXPECT_TRUE(test::wait_until([&] { return semaphore->available() == kPermits; }))
        << "a permit was not given back";
  }

  http::StreamBody start() {
    auto reply = start_account_stream(AccountStreamStart{std::move(near), settings, std::string(kRequestId), 200,
                                                         "text/event-stream", *semaphore->try_acquire()},
                                      clock, timings);
    if (!reply) throw std::runtime_error(reply.error());
    return std::move(*reply->stream_body());
  }

  void send_event(std::string_view event) { send_frame(signed_frame(sequence++, "data", event)); }

  std::optional<std::string> pull(http::StreamBody& body) { return test::get(ctx.spawn(body.next())); }

  // With four events waiting in the channel and more behind them, a reader
  // that takes nothing: the next event's hand-off and then the error
  // event's run out, the permit comes back, and what the channel held is
  // read after.
  std::vector<std::string> stall_until_the_stream_ends(http::StreamBody& body) {
    wait_for_deadline(timings.hand_off, "the fifth event's hand-off");
    clock.advance(timings.hand_off);
    // The error event finds no room either.
    wait_for_deadline(timings.hand_off, "the error event's hand-off");
    clock.advance(timings.hand_off);
    test::wait_or_throw([&] { return semaphore->available() == kPermits; }, "the permit");
    std::vector<std::string> got;
    while (auto e = pull(body)) got.push_back(*e);
    return got;
  }

  void wait_for_deadline(core::Clock::Duration after_now, const char* what) {
    test::wait_or_throw([&] { return clock.next_deadline() == clock.mono_now() + after_now; }, what);
  }

  std::shared_ptr<core::Semaphore> semaphore = std::make_shared<core::Semaphore>(kPermits);
  std::shared_ptr<AccountBrokerSettings> settings;
  AccountStreamTimings timings;
  std::uint64_t sequence = 1;
};

TEST_F(StreamRelay, ReaderStalledFiveSecondsWithFourQueuedEndsTheStream) {
  auto body = start();
  for (int i = 0; i < 6; ++i) send_event("data: " + std::to_string(i) + "\n\n");
  // Four events wait in the channel; the fifth waits for room.
  EXPECT_EQ(stall_until_the_stream_ends(body),
            (std::vector<std::string>{"data: 0\n\n", "data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}));
  // The connection is closed behind the stream (reset: a frame was left
  // unread).
  std::array<char, 1> byte{};
  boost::system::error_code ec;
  boost::asio::read(far, boost::asio::buffer(byte), ec);
  EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) << ec.message();
}

TEST_F(StreamRelay, EventsOfOneFrameWaitForRoomInTurn) {
  // Many events in one frame: those the channel has no room for are handed
  // over one after another as the reader takes them, in order.
  std::string many;
  for (int i = 0; i < 40; ++i) many += "id: " + std::to_string(i) + "\ndata: " + std::to_string(i) + "\n\n";
  auto body = start();
  send_event(many);
  send_event("data: \"last\"\n\n");
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(pull(body), "id: " + std::to_string(i) + "\ndata: " + std::to_string(i) + "\n\n");
  }
  EXPECT_EQ(pull(body), "data: \"last\"\n\n");

  // A reader that stalls in the middle of such a frame ends the stream
  // after the four queued events, as between frames.
  std::string six;
  for (int i = 0; i < 6; ++i) six += "data: " + std::to_string(i) + "\n\n";
  send_event(six);
  EXPECT_EQ(stall_until_the_stream_ends(body),
            (std::vector<std::string>{"data: 0\n\n", "data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}));
}

TEST_F(StreamRelay, FramesReadTogetherGoOutInTurnUpToOneThatFails) {
  // Every frame is on the socket before the relay starts, so it reads them
  // in one go: the events of the frames before the failing one still go
  // out, in order, an event split over frames among them; none after it.
  send_event("data: 0\n\n");
  send_event("data: {\"a\":");
  send_event("1}\n\ndata: 2\n\n");
  records::Frame forged;
  forged.version = 2;
  forged.request_id = kRequestId;
  forged.sequence = sequence++;
  forged.type = "data";
  forged.payload_base64 = core::base64_encode("data: 3\n\n");
  forged.mac = records::sign_broker_tuple("another key", records::frame_mac_tuple(forged));
  send_frame(ombrel::json::to_text(forged));
  send_event("data: 4\n\n");
  auto body = start();
  for (const std::string expected : {"data: 0\n\n", "data: {\"a\":1}\n\n", "data: 2\n\n"}) {
    ASSERT_EQ(pull(body), expected);
  }
  EXPECT_EQ(pull(body), kFailed);
  EXPECT_EQ(pull(body), std::nullopt);
}

TEST_F(StreamRelay, LifetimeEndsAStreamWhoseFramesKeepComing) {
  auto body = start();
  const auto step = timings.frame_wait - std::chrono::seconds(1);
  core::Clock::Duration elapsed{};
  int delivered = 0;
  while (elapsed <= timings.lifetime) {
    send_event("data: 1\n\n");
    ASSERT_EQ(pull(body), "data: 1\n\n");
    ++delivered;
    wait_for_deadline(std::min(timings.frame_wait, timings.lifetime - elapsed), "the next frame's wait");
    clock.advance(step);
    elapsed += step;
  }
  EXPECT_EQ(pull(body), kFailed);
  EXPECT_EQ(pull(body), std::nullopt);
  EXPECT_EQ(delivered, 21);
}

TEST_F(StreamRelay, ReaderOnAnotherThreadGetsEveryEventInOrder) {
  // The reader's thread is not the relay's: a relay waiting for room goes
  // on through its own executor, never on the reader's thread, and no
  // event is lost or reordered by the two ways it can be woken.
  test::ContextThread reader;
  std::vector<std::string> sent;
  auto body = start();
  for (int frame = 0; frame < 6; ++frame) {
    std::string many;
    for (int i = 0; i < 37; ++i) {
      sent.push_back("id: " + std::to_string(frame * 37 + i) + "\ndata: " + std::to_string(i) + "\n\n");
      many += sent.back();
    }
    send_event(many);
  }
  send_frame(signed_frame(sequence++, "end", ""));
  std::vector<std::string> got;
  while (auto e = test::get(reader.spawn(body.next()))) got.push_back(*e);
  EXPECT_EQ(got, sent);
}

TEST_F(StreamRelay, ContextGoingAwayAtAnyStepGivesThePermitBack) {
  // The relay parked for room holds itself through the link until its
  // queued turn runs; a context destroyed before that turn must still end
  // it. Every step of a stream whose reader never reads is cut in turn.
  for (int steps = 0;; ++steps) {
    SCOPED_TRACE(steps);
    bool more = true;
    {
      boost::asio::io_context io;
      BrokerSocket owner(io);
      BrokerSocket relay_end(io);
      boost::asio::local::connect_pair(owner, relay_end);
      std::string frames;
      for (std::uint64_t n = 1; n <= 6; ++n) frames += prefixed(signed_frame(n, "data", "data: 1\n\n"));
      boost::asio::write(owner, boost::asio::buffer(frames));
      auto reply = start_account_stream(AccountStreamStart{std::move(relay_end), settings, std::string(kRequestId), 200,
                                                           "text/event-stream", *semaphore->try_acquire()},
                                        clock, timings);
      ASSERT_TRUE(reply.has_value());
      for (int i = 0; i < steps && more; ++i) more = io.poll_one() > 0;
    }
    EXPECT_EQ(semaphore->available(), kPermits);
    if (!more) break;
  }
}

TEST_F(StreamRelay, DroppedBodyEndsTheRelayQuietly) {
  {
    auto body = start();
    send_event("data: 1\n\n");
    ASSERT_EQ(pull(body), "data: 1\n\n");
  }
  test::wait_or_throw([&] { return semaphore->available() == kPermits; }, "the permit");
  std::array<char, 1> byte{};
  boost::system::error_code ec;
  boost::asio::read(far, boost::asio::buffer(byte), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
}

}  // namespace
}  // namespace ombrel::brokers
