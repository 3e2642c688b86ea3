#include "brokers/account/account_voice_relay.hpp"

#include "core/async/semaphore.hpp"
#include "http/routing/cors.hpp"
#include "http/redaction/redaction_boundary.hpp"
#include "http/reply.hpp"
#include "http/routing/router.hpp"
#include "http/request.hpp"
#include "http/server_fixture.hpp"
#include "http/websocket/ws_codec.hpp"
#include "support/async.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <string>

namespace ombrel::brokers {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using local_socket = asio::local::stream_protocol::socket;
using http::WsCodec;
using http::WsFailure;
using http::WsKind;
using http::WsMessage;
using namespace std::chrono_literals;

// The relay on a context of its own, between two peers the test drives from
// its own thread: the browser (WebSocket client role, over TCP) and the owner
// (server role, over the broker's Unix socket).
class RelayHarness {
 public:
  RelayHarness() {
    tcp::acceptor acceptor(relay_ctx.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    browser_socket.connect(acceptor.local_endpoint());
    relay_client_socket = acceptor.accept();
    asio::local::connect_pair(relay_broker_socket, owner_socket);
    clock.set_wall(core::Clock::WallTime(std::chrono::seconds(1'800'000'000)));
  }

  ~RelayHarness() {
    // The relay's sockets belong to its context: closed there, which ends a
    // relay still running; then whatever its end left queued runs before
    // the clock and the connection it used go away.
    relay_ctx.call([&] {
      boost::system::error_code ignored;
      relay_client_socket.close(ignored);
      relay_broker_socket.close(ignored);
    });
    if (ended.valid()) ended.wait_for(60s);
    relay_ctx.call([] {});
  }

  std::int64_t wall_seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  }

  void start(std::int64_t expires_in = 3600, std::string received = {}) {
    auto permit = semaphore.try_acquire();
    ASSERT_TRUE(permit);
    AccountVoiceHandOff hand_off{std::move(relay_broker_socket), std::move(*permit), "om-voice.x",
                                 wall_seconds() + expires_in};
    raw = std::make_unique<http::RawUpgradedConnection>(
        http::RawUpgradedConnection{relay_client_socket, std::move(received)});
    ended = relay_ctx.spawn(relay_owner_voice(*raw, std::move(hand_off), clock, limits));
  }

  // How the relay ended; its permit must be back by then.
  VoiceRelayEnd end() {
    auto result = test::get(ended);
    EXPECT_TRUE(test::wait_until([&] { return semaphore.available() == 1; })) << "the permit was kept";
    return result;
  }
  bool still_running() { return ended.wait_for(0s) == std::future_status::timeout; }

  void send(WsCodec& from, WsKind kind, const std::string& payload) {
    auto sent = test::run_sync(peer_io, from.send(kind, payload));
    ASSERT_TRUE(sent) << sent.error().detail;
  }
  std::expected<WsMessage, http::WsError> read(WsCodec& at) { return test::run_sync(peer_io, at.read()); }
  WsCodec& from(bool browser_side) { return browser_side ? browser : owner; }
  WsCodec& to(bool browser_side) { return browser_side ? owner : browser; }

  test::ContextThread relay_ctx;
  asio::io_context peer_io;
  tcp::socket browser_socket{peer_io};
  tcp::socket relay_client_socket{relay_ctx.io()};
  local_socket relay_broker_socket{relay_ctx.io()};
  local_socket owner_socket{peer_io};
  core::Semaphore semaphore{1};
  core::ManualClock clock;
  VoiceRelayLimits limits;
  std::unique_ptr<http::RawUpgradedConnection> raw;
  std::future<VoiceRelayEnd> ended;
  std::unique_ptr<http::WsByteStream> browser_stream = http::ws_byte_stream(browser_socket);
  std::unique_ptr<http::WsByteStream> owner_stream = http::ws_byte_stream(owner_socket);
  WsCodec browser{*browser_stream, http::WsRole::client, {}, {}, core::real_clock()};
  WsCodec owner{*owner_stream, http::WsRole::server, {}, {}, core::real_clock()};
};

TEST(VoiceRelay, PassesEveryKindOfMessageBothWaysAsReceived) {
  RelayHarness h;
  // A frame that came with the upgrade request goes first.
  std::string early(2 + 4 + 5, '\0');
  http::ws_write_frame_header(reinterpret_cast<std::uint8_t*>(early.data()), WsKind::text, 5,
                              std::array<std::uint8_t, 4>{0, 0, 0, 0});
  early.replace(6, 5, "early");
  h.start(3600, early);
  auto first = h.read(h.owner);
  ASSERT_TRUE(first) << first.error().detail;
  EXPECT_EQ(first->payload, "early");
  struct Step {
    bool from_browser;
    WsKind kind;
    std::string payload;
  };
  for (const auto& step : std::vector<Step>{{true, WsKind::text, "hello"},
                                            {false, WsKind::binary, std::string("\x00\x01\xff", 3)},
                                            {true, WsKind::ping, "p"},
                                            {false, WsKind::pong, "p"},
                                            {false, WsKind::ping, ""},
                                            {true, WsKind::binary, std::string(98'304, 'a')},
                                            {false, WsKind::text, std::string(98'304, 'b')}}) {
    h.send(h.from(step.from_browser), step.kind, step.payload);
    auto got = h.read(h.to(step.from_browser));
    ASSERT_TRUE(got) << got.error().detail;
    EXPECT_EQ(got->kind, step.kind);
    EXPECT_EQ(got->payload, step.payload);
  }
  EXPECT_TRUE(h.still_running());
}

TEST(VoiceRelay, AForwardedCloseEndsTheRelayFromEitherSide) {
  for (bool from_browser : {true, false}) {
    SCOPED_TRACE(from_browser ? "the browser closes" : "the owner closes");
    RelayHarness h;
    h.start();
    const std::string close_payload("\x03\xe8" "done", 6);
    h.send(h.from(from_browser), WsKind::close, close_payload);
    auto got = h.read(h.to(from_browser));
    ASSERT_TRUE(got) << got.error().detail;
    EXPECT_EQ(got->kind, WsKind::close);
    EXPECT_EQ(got->payload, close_payload);
    EXPECT_EQ(h.end(), VoiceRelayEnd::close_forwarded);
    // Both connections are dropped; the relay sends no close of its own.
    for (WsCodec* side : {&h.browser, &h.owner}) {
      auto after = h.read(*side);
      ASSERT_FALSE(after) << "got a message of kind " << int(after->kind);
      EXPECT_NE(after.error().failure, WsFailure::protocol);
    }
  }
}

TEST(VoiceRelay, AMessageOverTheSizeLimitEndsTheRelayUnforwarded) {
  for (bool from_browser : {true, false}) {
    SCOPED_TRACE(from_browser ? "from the browser" : "from the owner");
    RelayHarness h;
    h.start();
    h.send(h.from(from_browser), WsKind::binary, std::string(98'304, 'x'));
    auto at_limit = h.read(h.to(from_browser));
    ASSERT_TRUE(at_limit) << at_limit.error().detail;
    EXPECT_EQ(at_limit->payload.size(), 98'304u);
    // The relay may hang up as soon as it has read the frame's length, before
    // the rest is written: the send's own outcome is not what is tested.
    (void)test::run_sync(h.peer_io, h.from(from_browser).send(WsKind::binary, std::string(98'305, 'y')));
    EXPECT_EQ(h.end(), VoiceRelayEnd::over_limit);
    auto after = h.read(h.to(from_browser));
    ASSERT_FALSE(after) << "forwarded " << after->payload.size() << " bytes";
  }
}

struct TotalsCase {
  const char* name;
  bool from_browser;
  std::uint64_t max_messages;
  std::uint64_t max_bytes;
  std::vector<std::pair<WsKind, std::string>> forwarded;  // all of these pass
  std::pair<WsKind, std::string> refused;                 // this one ends the relay
};

TEST(VoiceRelay, TotalsPerDirectionEndTheRelayAtTheFirstMessageOverThem) {
  const std::vector<TotalsCase> cases = {
      {"message count from the browser", true, 3, 1'000,
       {{WsKind::text, "1"}, {WsKind::ping, ""}, {WsKind::text, "3"}}, {WsKind::text, "4"}},
      {"message count from the owner", false, 2, 1'000, {{WsKind::binary, "1"}, {WsKind::pong, "2"}},
       {WsKind::binary, "3"}},
      {"byte total from the browser", true, 100, 10, {{WsKind::text, "12345"}, {WsKind::binary, "67890"}},
       {WsKind::ping, "x"}},
      {"byte total from the owner", false, 100, 4, {{WsKind::binary, "abcd"}}, {WsKind::binary, "e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayHarness h;
    auto& direction = c.from_browser ? h.limits.client_to_broker : h.limits.broker_to_client;
    direction.max_messages = c.max_messages;
    direction.max_bytes = c.max_bytes;
    // The other direction keeps its own totals.
    auto& other = c.from_browser ? h.limits.broker_to_client : h.limits.client_to_broker;
    other.max_messages = 1;
    h.start();
    h.send(h.to(c.from_browser), WsKind::text, "other way");
    ASSERT_TRUE(h.read(h.from(c.from_browser)));
    for (const auto& [kind, payload] : c.forwarded) {
      h.send(h.from(c.from_browser), kind, payload);
      auto got = h.read(h.to(c.from_browser));
      ASSERT_TRUE(got) << got.error().detail;
      EXPECT_EQ(got->payload, payload);
    }
    h.send(h.from(c.from_browser), c.refused.first, c.refused.second);
    EXPECT_EQ(h.end(), VoiceRelayEnd::over_limit);
    EXPECT_FALSE(h.read(h.to(c.from_browser)));
  }
}

// Messages that arrive together are forwarded together, but each is still
// judged on its own: what comes before a refused message or a close goes
// through, nothing after it does.
TEST(VoiceRelay, MessagesArrivingTogetherStopAtTheFirstThatEndsTheRelay) {
  struct Case {
    const char* name;
    std::uint64_t max_messages;
    std::vector<WsMessage> burst;
    std::size_t forwarded;
    VoiceRelayEnd end;
  };
  const std::vector<Case> cases = {
      {"over the message count", 3,
       {{WsKind::text, "1"}, {WsKind::text, "2"}, {WsKind::text, "3"}, {WsKind::text, "4"}, {WsKind::text, "5"}}, 3,
       VoiceRelayEnd::over_limit},
      {"a close in the middle", 100,
       {{WsKind::binary, "a"}, {WsKind::close, std::string("\x03\xe8", 2)}, {WsKind::binary, "b"}}, 2,
       VoiceRelayEnd::close_forwarded},
      {"all of them", 100, std::vector<WsMessage>(40, WsMessage{WsKind::binary, std::string(4096, 'q')}), 40,
       VoiceRelayEnd::client_closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayHarness h;
    h.limits.client_to_broker.max_messages = c.max_messages;
    h.start();
    // One write: the relay finds them all complete at once.
    ASSERT_TRUE(test::run_sync(h.peer_io, h.browser.send_all(c.burst)));
    for (std::size_t i = 0; i < c.forwarded; ++i) {
      auto got = h.read(h.owner);
      ASSERT_TRUE(got) << "message " << i << ": " << got.error().detail;
      EXPECT_EQ(got->kind, c.burst[i].kind);
      EXPECT_EQ(got->payload, c.burst[i].payload);
    }
    if (c.end == VoiceRelayEnd::client_closed) h.browser.close();
    EXPECT_EQ(h.end(), c.end);
    EXPECT_FALSE(h.read(h.owner));
  }
}

TEST(VoiceRelay, ACloseCountsNoBytes) {
  RelayHarness h;
  h.limits.client_to_broker.max_bytes = 3;
  h.start();
  h.send(h.browser, WsKind::text, "abc");
  ASSERT_TRUE(h.read(h.owner));
  h.send(h.browser, WsKind::close, std::string("\x03\xe8", 2));
  auto got = h.read(h.owner);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, WsKind::close);
  EXPECT_EQ(h.end(), VoiceRelayEnd::close_forwarded);
}

TEST(VoiceRelay, EndsAtTheEarlierOfItsTimeLimitAndTheCallersExpiry) {
  struct Case {
    const char* name;
    std::int64_t expires_in;
    std::chrono::seconds lasts;
  };
  for (auto c : {Case{"expired already", -5, 0s}, Case{"expires at once", 0, 0s},
                 Case{"expires in 100 s", 100, 100s}, Case{"expires in 2 h", 7200, 900s}}) {
    SCOPED_TRACE(c.name);
    RelayHarness h;
    h.start(c.expires_in);
    if (c.lasts > 0s) {
      test::wait_or_throw([&] { return h.clock.sleeper_count() == 1; }, "the relay waiting");
      h.clock.advance(c.lasts - 1s);
      EXPECT_TRUE(h.still_running());
      // Still relaying a second before its end.
      h.send(h.browser, WsKind::text, "late");
      ASSERT_TRUE(h.read(h.owner));
      test::wait_or_throw([&] { return h.clock.sleeper_count() == 1; }, "the relay waiting again");
      h.clock.advance(1s);
    }
    EXPECT_EQ(h.end(), VoiceRelayEnd::time_limit);
    EXPECT_FALSE(h.read(h.browser));
  }
}

TEST(VoiceRelay, TheDurationScaleShortensTheRelayButNotTheSendTimeout) {
  struct Case {
    double scale;
    core::Clock::Duration lasts;
  };
  for (auto c : {Case{1.0, 900s}, Case{0.1, 90s}, Case{0.0, 900s}, Case{-1.0, 900s}, Case{1e-9, 1ms}}) {
    SCOPED_TRACE(c.scale);
    auto scaled = VoiceRelayLimits{}.scaled(c.scale);
    EXPECT_EQ(scaled.max_duration, c.lasts);
    EXPECT_EQ(scaled.send_timeout, 5s);
    EXPECT_EQ(scaled.client_to_broker.max_messages, 100'000u);
  }
}

TEST(VoiceRelay, ABrowserThatStopsReadingEndsItAfterTheSendTimeout) {
  RelayHarness h;
  // Small socket buffers, so the relay's sends block soon.
  h.browser_socket.set_option(asio::socket_base::receive_buffer_size(4096));
  h.relay_ctx.call([&] { h.relay_client_socket.set_option(asio::socket_base::send_buffer_size(4096)); });
  h.start();
  // The owner sends until the relay stops taking its messages.
  std::atomic<bool> owner_done{false};
  std::thread pusher([&] {
    const std::string chunk(60'000, 'v');
    while (true) {
      auto sent = test::run_sync(h.peer_io, h.owner.send(WsKind::binary, chunk));
      if (!sent) break;
    }
    owner_done = true;
  });
  // Blocked in a send: beside the relay's deadline, the send's 5 seconds.
  test::wait_or_throw(
      [&] { return h.clock.sleeper_count() == 2 && h.clock.next_deadline() <= h.clock.mono_now() + 5s; },
      "a blocked send");
  h.clock.advance(4s);
  EXPECT_TRUE(h.still_running());
  h.clock.advance(1s);
  EXPECT_EQ(h.end(), VoiceRelayEnd::send_failed);
  pusher.join();
  EXPECT_TRUE(owner_done);
}

TEST(VoiceRelay, AReplyThatNeverSwitchesReleasesThePermitAndTheBrokerConnection) {
  struct Case {
    const char* name;
    bool upgrade_request;
  };
  for (auto c : {Case{"reply dropped", true}, Case{"no upgrade request", false}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    local_socket relay_end(io), owner_end(io);
    asio::local::connect_pair(relay_end, owner_end);
    core::Semaphore semaphore(1);
    http::Request request("GET", "/voice");
    request.websocket_upgrade_requested = c.upgrade_request;
    request.headers.add("sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ==");
    request.headers.add("sec-websocket-version", "13");
    {
      http::Reply reply = account_voice_upgrade_reply(
          request, AccountVoiceHandOff{std::move(relay_end), std::move(*semaphore.try_acquire()), "om-voice.t", 0},
          core::real_clock());
      EXPECT_EQ(reply.status, c.upgrade_request ? 101 : 400);
      EXPECT_EQ(semaphore.available(), c.upgrade_request ? 0u : 1u);
    }
    EXPECT_EQ(semaphore.available(), 1u);
    char byte;
    boost::system::error_code ec;
    owner_end.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
}

// Through a real server: the route answers with the voice upgrade, and the
// browser talks to the owner's end of a Unix socket.
class VoiceRelayServer : public test::ServerFixture {
 protected:
  const std::string subprotocol = "om-voice.0b5f6f1e-3c1a-4e43-9a77-1d2a3b4c5d6e";

  void serve_voice_route() {
    http::Router app;
    app.get("/api/voice", [this](http::Request& request) -> asio::awaitable<http::Reply> {
      local_socket relay_end(co_await asio::this_coro::executor);
      asio::local::connect_pair(relay_end, owner_end);
      owner_connected.set_value();
      auto permit = semaphore.try_acquire();
      co_return account_voice_upgrade_reply(request, AccountVoiceHandOff{std::move(relay_end), std::move(*permit),
                                                                         subprotocol, 4'000'000'000},
                                                core::real_clock());
    });
    // The service's outer layers: neither may spoil the 101.
    app.layer(http::cors_layer(http::CorsPolicy{{"http://127.0.0.1"}}));
    app.layer(http::redaction_boundary_middleware());
    serve(std::move(app));
  }

  // Sends the upgrade request by hand; returns the reply head and keeps what
  // followed it.
  std::string upgrade(std::string& rest) {
    browser_socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    asio::write(browser_socket,
                asio::buffer("GET /api/voice HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\n"
                             "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: " +
                             subprotocol + "\r\n\r\n"));
    std::string data;
    asio::read_until(browser_socket, asio::dynamic_buffer(data), "\r\n\r\n");
    const auto head_end = data.find("\r\n\r\n") + 4;
    rest = data.substr(head_end);
    EXPECT_EQ(owner_connected.get_future().wait_for(60s), std::future_status::ready);
    return data.substr(0, head_end);
  }

  asio::io_context peer_io;
  local_socket owner_end{peer_io};
  tcp::socket browser_socket{peer_io};
  std::promise<void> owner_connected;
  core::Semaphore semaphore{1};
};

TEST_F(VoiceRelayServer, UpgradesWithTheSubprotocolAndRelaysBothWays) {
  serve_voice_route();
  std::string rest;
  const std::string head = upgrade(rest);
  std::string lower = head;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
  EXPECT_NE(lower.find("\r\nupgrade: websocket\r\n"), std::string::npos) << head;
  EXPECT_NE(lower.find("\r\nconnection: upgrade\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << head;
  EXPECT_NE(lower.find("\r\nsec-websocket-protocol: " + subprotocol + "\r\n"), std::string::npos) << head;
  EXPECT_EQ(lower.find("cache-control"), std::string::npos) << head;
  EXPECT_EQ(lower.find("content-length"), std::string::npos) << head;

  auto browser_stream = http::ws_byte_stream(browser_socket);
  auto owner_stream = http::ws_byte_stream(owner_end);
  WsCodec browser(*browser_stream, http::WsRole::client, {}, rest, core::real_clock());
  WsCodec owner(*owner_stream, http::WsRole::server, {}, {}, core::real_clock());
  ASSERT_TRUE(test::run_sync(peer_io, browser.send(WsKind::text, "to the owner")));
  auto up = test::run_sync(peer_io, owner.read());
  ASSERT_TRUE(up) << up.error().detail;
  EXPECT_EQ(up->payload, "to the owner");
  EXPECT_EQ(semaphore.available(), 0u);
  ASSERT_TRUE(test::run_sync(peer_io, owner.send(WsKind::binary, std::string(4096, '\x02'))));
  auto down = test::run_sync(peer_io, browser.read());
  ASSERT_TRUE(down) << down.error().detail;
  EXPECT_EQ(down->kind, WsKind::binary);
  EXPECT_EQ(down->payload, std::string(4096, '\x02'));
  // The browser leaves; the relay ends and gives its permit back.
  browser.close();
  EXPECT_TRUE(test::wait_until([&] { return semaphore.available() == 1; }));
  EXPECT_FALSE(test::run_sync(peer_io, owner.read()));
}

TEST_F(VoiceRelayServer, AServerShutDownEndsARunningRelay) {
  serve_voice_route();
  std::string rest;
  ASSERT_TRUE(upgrade(rest).starts_with("HTTP/1.1 101"));
  EXPECT_EQ(semaphore.available(), 0u);
  server_->shutdown();
  EXPECT_TRUE(test::wait_until([&] { return semaphore.available() == 1; })) << "the relay outlived the server";
  auto owner_stream = http::ws_byte_stream(owner_end);
  WsCodec owner(*owner_stream, http::WsRole::server, {}, {}, core::real_clock());
  EXPECT_FALSE(test::run_sync(peer_io, owner.read()));
}

}  // namespace
}  // namespace ombrel::brokers
