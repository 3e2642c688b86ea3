#include "voice/grok/grok_relay.hpp"

#include "core/text/encoding.hpp"
#include "support/async.hpp"
#include "support/provider_fakes.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <nlohmann/json.hpp>

#include <future>
#include <memory>
#include <string>

namespace ombrel::voice {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;
using LocalSocket = asio::local::stream_protocol::socket;
using namespace std::chrono_literals;

constexpr std::string_view kRelaySecret = "xai-relay-secret-51";

const Json kSession = {{"instructions", "Be brief."}, {"voice", "Ara"}, {"audio", {{"input", {{"rate", 24000}}}}}};

// One relayed call: the relay on its own thread with a manual clock, the
// client's end of a socket pair driven from another, xAI's stand-in over TLS.
class RelayHarness {
 public:
  explicit RelayHarness(const Json& control, GrokRelayTimers timers = {}) {
    fake_.set(control);
    server_end_ = std::make_unique<LocalSocket>(relay_io_.io());
    client_end_ = std::make_unique<LocalSocket>(client_io_.io());
    asio::local::connect_pair(*server_end_, *client_end_);
    relay_socket_ = grok_client_socket(*server_end_, clock_);
    client_stream_ = http::ws_byte_stream(*client_end_);
    http::WsCodecLimits limits;
    limits.send_timeout = std::chrono::seconds(60);
    client_ = std::make_unique<http::WsCodec>(*client_stream_, http::WsRole::client, limits, std::string_view{},
                                                core::real_clock());
    GrokRelayUpstream upstream;
    upstream.url = fake_.url();
    upstream.token = std::string(kRelaySecret);
    upstream.ca_file = test::TestTlsFiles::get().ca.string();
    auto receiver = stop_.second;
    auto watch = [receiver]() mutable -> asio::awaitable<void> {
      co_await receiver.wait_until([](bool stopped) { return stopped; });
    };
    start_ = clock_.mono_now();
    end_ = relay_io_.spawn(run(std::move(upstream), watch, timers));
  }

  ~RelayHarness() {
    stop_.first.set(true);
    if (end_.valid()) end_.wait_for(60s);
    client_io_.call([this] {
      client_.reset();
      client_stream_.reset();
      client_end_.reset();
    });
    relay_io_.call([this] {
      relay_socket_ = {};
      server_end_.reset();
    });
  }

  void send(http::WsKind kind, std::string payload) {
    auto sent = test::get(client_io_.spawn(client_->send(kind, payload)));
    ASSERT_TRUE(sent) << sent.error().detail;
  }
  void send_text(std::string payload) { send(http::WsKind::text, std::move(payload)); }
  // For a message the relay refuses on its header: it may close before the
  // rest is written, so the write's own outcome tells nothing.
  void send_text_unchecked(std::string payload) {
    (void)test::get(client_io_.spawn(client_->send(http::WsKind::text, payload)));
  }
  // The next message, or its failure text.
  std::expected<http::WsMessage, http::WsError> read() { return test::get(client_io_.spawn(client_->read())); }
  std::string read_text() {
    auto m = read();
    if (!m) return "<" + m.error().detail + ">";
    return m->kind == http::WsKind::text ? m->payload : "<kind " + std::to_string(int(m->kind)) + ">";
  }

  // The relay's end; one that has not come within the wait deadline is
  // stopped through the watch (and so shows as `watch`).
  GrokRelayEnd end() {
    if (end_.wait_for(test::kWaitDeadline) != std::future_status::ready) stop();
    return test::get(end_);
  }
  void stop() { stop_.first.set(true); }
  // Waits until the relay sleeps towards `start + d`, then moves time there.
  void advance_when_waiting(core::Clock::Duration d) {
    ASSERT_TRUE(test::wait_until([&] { return clock_.next_deadline() == start_ + d; }));
    clock_.advance(d);
  }
  void wait_for_session_update() {
    ASSERT_TRUE(test::wait_until([&] { return !fake_.events("message").empty(); }));
  }

  test::GrokRealtimeFake fake_;
  core::ManualClock clock_;

 private:
  // As the transport's owner does: the client's socket is dropped when the
  // relay ends.
  asio::awaitable<GrokRelayEnd> run(GrokRelayUpstream upstream, std::function<asio::awaitable<void>()> watch,
                                    GrokRelayTimers timers) {
    auto end = co_await relay_grok_session(*relay_socket_.codec, grok_session_update(kSession), std::move(upstream),
                                           std::move(watch), clock_, timers);
    relay_socket_.close();
    co_return end;
  }

  core::Clock::MonoTime start_;
  std::pair<core::WatchSender<bool>, core::WatchReceiver<bool>> stop_ = core::make_watch(false);
  std::unique_ptr<LocalSocket> server_end_;
  std::unique_ptr<LocalSocket> client_end_;
  RelaySocket relay_socket_;
  std::unique_ptr<http::WsByteStream> client_stream_;
  std::unique_ptr<http::WsCodec> client_;
  std::future<GrokRelayEnd> end_;
  test::ContextThread relay_io_;
  test::ContextThread client_io_;
};

Json secret_control(Json more = Json::object()) {
  more["secret"] = kRelaySecret;
  return more;
}

TEST(GrokRelay, RelaysRebuiltEventsBothWays) {
  const Json script = Json::array({
      {{"json", {{"type", "rate_limits.updated"}, {"rate_limits", Json::array()}}}},
      {{"ping", "fp"}},
      {{"json", {{"type", "error"}, {"error", {{"message", "internal detail"}}}}}},
  });
  RelayHarness relay(secret_control({{"script", script}}));
  EXPECT_EQ(relay.read_text(), R"({"type":"session.updated"})");
  // The unlisted event is dropped and the ping answered by the relay.
  EXPECT_EQ(relay.read_text(), R"({"error":{"message":"Grok could not complete the voice request."},"type":"error"})");

  std::string pcm;
  for (int i = 0; i < 480; ++i) pcm += static_cast<char>((i * 37) & 0xFF);  // 20 ms at 24 kHz, 16-bit
  const std::string audio = core::base64_encode(pcm);
  relay.send_text(R"({"type":"input_audio_buffer.append","audio":")" + audio + R"("})");
  EXPECT_EQ(relay.read_text(), R"({"delta":")" + audio + R"(","response_id":"resp_fake","type":"response.output_audio.delta"})");

  relay.send(http::WsKind::ping, "cp");
  auto pong = relay.read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->kind, http::WsKind::pong);
  EXPECT_EQ(pong->payload, "cp");

  relay.stop();
  EXPECT_EQ(relay.end(), GrokRelayEnd::watch);

  auto connects = relay.fake_.events("connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0]["protocols"], Json::array({"xai-client-secret." + std::string(kRelaySecret)}));
  auto messages = relay.fake_.events("message");
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0]["data"],
            R"({"session":{"audio":{"input":{"rate":24000}},"instructions":"Be brief.","voice":"Ara"},"type":"session.update"})");
  EXPECT_EQ(messages[1]["kind"], "pong");
  EXPECT_EQ(messages[1]["data"], nullptr);
  EXPECT_EQ(messages[2]["data"], R"({"audio":")" + audio + R"(","type":"input_audio_buffer.append"})");
  for (const auto& m : messages) EXPECT_NE(m["kind"], "ping") << "a client ping was passed on";
}

TEST(GrokRelay, EndsOnEveryBrokenRule) {
  const std::string big_delta(98'000, 'A');
  struct Case {
    const char* what;
    Json control;
    std::function<void(RelayHarness&)> act;
    GrokRelayEnd end;
  };
  auto after_ready = [](std::function<void(RelayHarness&)> then) {
    return [then](RelayHarness& r) {
      ASSERT_EQ(r.read_text(), R"({"type":"session.updated"})");
      then(r);
    };
  };
  const Case cases[] = {
      {"audio before readiness", secret_control({{"mode", "never_ready"}}),
       [](RelayHarness& r) {
         r.wait_for_session_update();
         r.send_text(R"({"type":"input_audio_buffer.append","audio":"AAA="})");
       },
       GrokRelayEnd::client_refused},
      {"xAI never confirms", secret_control({{"mode", "never_ready"}}),
       [](RelayHarness& r) { r.advance_when_waiting(10s); }, GrokRelayEnd::not_ready},
      {"wrong secret", Json{{"secret", "other"}}, [](RelayHarness&) {}, GrokRelayEnd::connect_failed},
      {"301 xAI messages in a second",
       secret_control({{"script", Json::array({{{"burst", 300}, {"json", {{"type", "x.unlisted"}}}}})}}),
       after_ready([](RelayHarness&) {}), GrokRelayEnd::grok_limit},
      {"xAI frame of 98,305 bytes", secret_control({{"script", Json::array({{{"big_text", 98'305}}})}}),
       after_ready([](RelayHarness&) {}), GrokRelayEnd::grok_limit},
      {"xAI text that is not JSON", secret_control({{"script", Json::array({{{"text", "nope"}}})}}),
       after_ready([](RelayHarness&) {}), GrokRelayEnd::grok_rejected},
      {"xAI binary", secret_control({{"script", Json::array({{{"binary", "b"}}})}}),
       after_ready([](RelayHarness&) {}), GrokRelayEnd::grok_ended},
      {"xAI close", secret_control({{"script", Json::array({{{"close", 1000}}})}}),
       after_ready([](RelayHarness&) {}), GrokRelayEnd::grok_ended},
      {"client message of 98,305 bytes", secret_control(),
       after_ready([](RelayHarness& r) { r.send_text_unchecked(std::string(98'305, 'x')); }),
       GrokRelayEnd::client_limit},
      {"121 client messages in a second", secret_control(),
       after_ready([](RelayHarness& r) {
         for (int i = 0; i < 121; ++i) r.send_text(R"({"type":"response.cancel"})");
       }),
       GrokRelayEnd::client_limit},
      {"client binary", secret_control(),
       after_ready([](RelayHarness& r) { r.send(http::WsKind::binary, "b"); }), GrokRelayEnd::client_ended},
      {"client event the codec refuses", secret_control(),
       after_ready([](RelayHarness& r) { r.send_text(R"({"type":"session.update","session":{}})"); }),
       GrokRelayEnd::client_refused},
      {"the call ends", secret_control(), after_ready([](RelayHarness& r) { r.stop(); }), GrokRelayEnd::watch},
      {"900 seconds", secret_control(), after_ready([](RelayHarness& r) { r.advance_when_waiting(900s); }),
       GrokRelayEnd::time_limit},
      {"client stops reading",
       secret_control({{"script", Json::array({{{"burst", 20},
                                                {"json", {{"type", "response.output_audio.delta"}, {"delta", big_delta}}}}})}}),
       after_ready([](RelayHarness& r) { r.advance_when_waiting(5s); }), GrokRelayEnd::send_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GrokRelayTimers timers;
    timers.setup = 20s;  // apart from the readiness limit, so the wait shows which timer is pending
    RelayHarness relay(c.control, timers);
    c.act(relay);
    EXPECT_EQ(relay.end(), c.end);
  }
}

TEST(GrokRelay, UpstreamAddressAndSessionUpdate) {
  EXPECT_EQ(grok_realtime_url("https://api.x.ai"), "wss://api.x.ai/v1/realtime?model=grok-voice-latest");
  EXPECT_EQ(grok_realtime_url("https://api.x.ai:8443/v1/ignored?q=1"),
            "wss://api.x.ai:8443/v1/realtime?model=grok-voice-latest");
  EXPECT_EQ(grok_realtime_url("http://127.0.0.1:9000"), "ws://127.0.0.1:9000/v1/realtime?model=grok-voice-latest");
  EXPECT_EQ(grok_realtime_url("http://api.x.ai"), std::nullopt);
  EXPECT_EQ(grok_realtime_url("https://user:pw@api.x.ai"), std::nullopt);
  EXPECT_EQ(grok_realtime_url("ftp://api.x.ai"), std::nullopt);
  EXPECT_EQ(grok_session_update(Json{{"voice", "Ara"}}), R"({"session":{"voice":"Ara"},"type":"session.update"})");
}

TEST(GrokRelay, SetupThatCannotBeSentEndsBeforeConnecting) {
  struct Case {
    const char* what;
    std::string update;
    std::string token;
  };
  const Case cases[] = {
      {"session update over 96 KiB", std::string(98'305, 'x'), "t"},
      {"token with a line break", "{}", "t\r\nX-Evil: 1"},
      {"token with DEL", "{}", std::string("t\x7f")},
  };
  test::GrokRealtimeFake fake;
  for (const auto& c : cases) {
    asio::io_context io;
    LocalSocket a(io), b(io);
    asio::local::connect_pair(a, b);
    // Real sockets and a real upstream: real time.
    auto socket = grok_client_socket(a, core::real_clock());
    GrokRelayUpstream upstream{fake.url(), c.token, test::TestTlsFiles::get().ca.string(), {}};
    auto never = []() -> asio::awaitable<void> {
      auto pair = core::make_watch(false);
      co_await pair.second.wait_until([](bool v) { return v; });
    };
    EXPECT_EQ(test::run_sync(io, relay_grok_session(*socket.codec, c.update, upstream, never, core::real_clock())),
              GrokRelayEnd::bad_setup)
        << c.what;
  }
  EXPECT_TRUE(fake.events("connect").empty());
}

TEST(GrokRelay, WatchEndsOnSignalChangeSenderLossOrValidity) {
  core::ManualClock clock;
  test::ContextThread io;
  struct Case {
    const char* what;
    std::function<void(core::WatchSender<bool>&, std::atomic<int>&)> act;
  };
  const Case cases[] = {
      {"end signal set", [](core::WatchSender<bool>& s, std::atomic<int>&) { s.set(true); }},
      {"end signal sender gone", [](core::WatchSender<bool>& s, std::atomic<int>&) { s.close(); }},
      {"call no longer valid", [](core::WatchSender<bool>&, std::atomic<int>& left_ms) { left_ms = -1; }},
      {"validity runs out", [](core::WatchSender<bool>&, std::atomic<int>& left_ms) { left_ms = 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [sender, receiver] = core::make_watch(false);
    auto left_ms = std::make_shared<std::atomic<int>>(60'000);
    auto asked = std::make_shared<std::atomic<int>>(0);
    CallValidity validity = [left_ms, asked]() -> asio::awaitable<std::optional<core::Clock::Duration>> {
      ++*asked;
      const int left = *left_ms;
      if (left < 0) co_return std::nullopt;
      co_return std::chrono::milliseconds(left);
    };
    auto done = io.spawn(watch_call_end(receiver, validity, clock));
    // It asks again every 100 ms of the clock, however long the call may last.
    ASSERT_TRUE(test::wait_until([&] { return clock.sleeper_count() == 1; }));
    EXPECT_EQ(clock.next_deadline(), clock.mono_now() + 100ms);
    clock.advance(100ms);
    ASSERT_TRUE(test::wait_until([&] { return *asked == 2 && clock.sleeper_count() == 1; }));
    EXPECT_NE(done.wait_for(0s), std::future_status::ready);
    c.act(sender, *left_ms);
    clock.advance(100ms);
    EXPECT_EQ(done.wait_for(60s), std::future_status::ready);
  }
}

}  // namespace
}  // namespace ombrel::voice
