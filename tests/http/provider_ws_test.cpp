#include "http/websocket/provider_ws.hpp"

#include "api/settings/http_settings.hpp"

#include "core/text/encoding.hpp"
#include "support/async.hpp"
#include "support/provider_fakes.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <map>
#include <string>

namespace ombrel::http {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;
using test::GrokRealtimeFake;

constexpr std::string_view kSecret = "xai-secret-7f3a9c";

ProviderWsOptions grok_options(const GrokRealtimeFake& fake) {
  ProviderWsOptions options;
  options.url = fake.url();
  options.subprotocol = "xai-client-secret." + std::string(kSecret);
  options.ca_file = test::TestTlsFiles::get().ca.string();
  options.limits.max_frame = 98'304;
  options.limits.max_message = 98'304;
  options.limits.read_buffer = 16'384;
  options.limits.max_unwritten = 196'608;
  return options;
}

core::Result<ProviderWebSocket> dial_fake(asio::io_context& io, ProviderWsOptions options) {
  return test::run_sync(io, dial_provider_ws(std::move(options), core::real_clock()));
}

WsMessage read_one(asio::io_context& io, ProviderWebSocket& ws) {
  auto message = test::run_sync(io, ws.codec().read());
  if (!message) throw std::runtime_error("read failed: " + message.error().detail);
  return *message;
}

void send_fake_text(asio::io_context& io, ProviderWebSocket& ws, std::string text) {
  auto sent = test::run_sync(io, ws.codec().send(WsKind::text, text));
  if (!sent) throw std::runtime_error("send failed: " + sent.error().detail);
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return core::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

TEST(ProviderWs, TlsDialOffersTheSecretAndSeesEveryMessageKind) {
  GrokRealtimeFake fake;
  fake.set({{"secret", kSecret}, {"script", Json::array({{{"ping", "hi"}}})}});
  asio::io_context io;
  auto ws = dial_fake(io, grok_options(fake));
  ASSERT_TRUE(ws) << ws.error().message;
  EXPECT_EQ(ws->accepted_subprotocol(), "xai-client-secret." + std::string(kSecret));

  send_fake_text(io, *ws, R"({"session":{},"type":"session.update"})");
  auto ready = read_one(io, *ws);
  EXPECT_EQ(ready.kind, WsKind::text);
  EXPECT_EQ(Json::parse(ready.payload).at("type"), "session.updated");
  auto ping = read_one(io, *ws);  // the peer's ping reaches the caller, unanswered
  EXPECT_EQ(ping.kind, WsKind::ping);
  EXPECT_EQ(ping.payload, "hi");

  ASSERT_TRUE(test::run_sync(io, ws->codec().send(WsKind::ping, "p1")));
  auto pong = read_one(io, *ws);
  EXPECT_EQ(pong.kind, WsKind::pong);
  EXPECT_EQ(pong.payload, "p1");

  const std::string audio = core::base64_encode(std::string(49'152, '\x01'));  // 65,536 characters
  send_fake_text(io, *ws, Json{{"type", "input_audio_buffer.append"}, {"audio", audio}}.dump());
  auto echoed = read_one(io, *ws);
  EXPECT_EQ(Json::parse(echoed.payload).at("delta"), audio);

  send_fake_text(io, *ws, "");  // no echo for this one; flushes the log
  auto connects = fake.events("connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0]["path"], "/v1/realtime?model=grok-voice-latest");
  EXPECT_EQ(connects[0]["host"], "localhost:" + std::to_string(fake.port()));
  EXPECT_EQ(connects[0]["protocols"], Json::array({"xai-client-secret." + std::string(kSecret)}));
  ASSERT_TRUE(test::wait_until([&] { return fake.events("message").size() == 4; }));
  auto first = fake.events("message")[0];
  EXPECT_TRUE(first["first"].get<bool>());
  EXPECT_EQ(first["data"], R"({"session":{},"type":"session.update"})");
}

TEST(ProviderWs, RefusalsNeverNameTheSecret) {
  GrokRealtimeFake fake;
  fake.set({{"secret", "another-secret"}});
  struct Case {
    const char* what;
    std::function<void(ProviderWsOptions&)> change;
    std::string error_part;
  };
  const Case cases[] = {
      {"wrong secret", [](ProviderWsOptions&) {}, "status 401"},
      {"untrusted authority", [](ProviderWsOptions& o) { o.ca_file = test::TestTlsFiles::get().other_ca.string(); },
       "certificate verification failed"},
      {"system authorities", [](ProviderWsOptions& o) { o.ca_file.reset(); }, "certificate verification failed"},
      {"unreadable CA file", [](ProviderWsOptions& o) { o.ca_file = "/nonexistent/ca.pem"; }, "CA file"},
      {"line break in the subprotocol",
       [](ProviderWsOptions& o) { o.subprotocol = "xai-client-secret.a\r\nX-Injected: " + std::string(kSecret); },
       "not a valid header value"},
      {"plain ws off loopback", [](ProviderWsOptions& o) { o.url = "ws://example.com/v1/realtime"; }, "loopback"},
      {"not a WebSocket URL", [](ProviderWsOptions& o) { o.url = "https://localhost/"; }, "not a ws or wss URL"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto options = grok_options(fake);
    c.change(options);
    auto ws = dial_fake(io, options);
    ASSERT_FALSE(ws) << c.what;
    EXPECT_NE(ws.error().message.find(c.error_part), std::string::npos) << c.what << ": " << ws.error().message;
    EXPECT_EQ(ws.error().message.find(kSecret), std::string::npos) << c.what;
    EXPECT_EQ(ws.error().message.find("realtime"), std::string::npos) << c.what;
  }
  // Only the dial with the wrong secret reached the WebSocket handshake.
  EXPECT_EQ(fake.events("connect").size(), 1u);
}

TEST(ProviderWs, PeerWithoutAnEchoedSubprotocolAndPlainLoopback) {
  for (bool tls : {true, false}) {
    GrokRealtimeFake fake(tls);
    fake.set({{"secret", kSecret}, {"echo_protocol", false}});
    asio::io_context io;
    auto ws = dial_fake(io, grok_options(fake));
    ASSERT_TRUE(ws) << ws.error().message;
    EXPECT_EQ(ws->accepted_subprotocol(), std::nullopt);
    send_fake_text(io, *ws, "{}");
    EXPECT_EQ(Json::parse(read_one(io, *ws).payload).at("type"), "session.updated");
  }
}

TEST(ProviderWs, RelayLimitsHoldBothWays) {
  GrokRealtimeFake fake;
  fake.set({{"script", Json::array({{{"big_text", 98'304}}, {{"big_text", 98'305}}})}});
  asio::io_context io;
  auto ws = dial_fake(io, grok_options(fake));
  ASSERT_TRUE(ws) << ws.error().message;
  EXPECT_FALSE(test::run_sync(io, ws->codec().send(WsKind::text, std::string(98'305, 'x'))));
  send_fake_text(io, *ws, std::string(98'304, 'x'));
  read_one(io, *ws);  // session.updated
  EXPECT_EQ(read_one(io, *ws).payload.size(), 98'304u);
  auto over = test::run_sync(io, ws->codec().read());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().failure, WsFailure::too_large);
  ASSERT_TRUE(test::wait_until([&] { return !fake.events("message").empty(); }));
  EXPECT_EQ(fake.events("message")[0]["size"], 98'304);
}

TEST(ProviderWs, CloseAndBinaryFromThePeerAreVisible) {
  GrokRealtimeFake fake;
  fake.set({{"script", Json::array({{{"binary", "raw"}}, {{"close", 1001}}})}});
  asio::io_context io;
  auto ws = dial_fake(io, grok_options(fake));
  ASSERT_TRUE(ws) << ws.error().message;
  send_fake_text(io, *ws, "{}");
  read_one(io, *ws);
  auto binary = read_one(io, *ws);
  EXPECT_EQ(binary.kind, WsKind::binary);
  EXPECT_EQ(binary.payload, "raw");
  auto close = read_one(io, *ws);
  EXPECT_EQ(close.kind, WsKind::close);
  EXPECT_EQ(close.payload, std::string("\x03\xe9", 2));
}

// A slow reader makes TLS writes wait for room; every message must arrive
// whole and in order all the same.
TEST(ProviderWs, WritesThatWaitForRoomArriveIntact) {
  GrokRealtimeFake fake;
  fake.set({{"mode", "script"}, {"read_delay_ms", 5}});
  asio::io_context io;
  auto options = grok_options(fake);
  options.limits.send_timeout = std::chrono::seconds(120);
  auto ws = dial_fake(io, options);
  ASSERT_TRUE(ws) << ws.error().message;
  send_fake_text(io, *ws, "{}");
  std::vector<std::string> sent;
  for (int i = 0; i < 200; ++i) {
    std::string text(98'304, static_cast<char>('a' + i % 26));
    text[0] = static_cast<char>('A' + i % 26);
    send_fake_text(io, *ws, text);
    sent.push_back(sha256_hex(text));
  }
  ASSERT_TRUE(test::wait_until([&] { return fake.events("message").size() == 201; }));
  auto messages = fake.events("message");
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(messages[i + 1]["sha256"], sent[i]) << i;
}

TEST(ProviderWs, APeerThatStopsReadingEndsASendAtItsLimit) {
  GrokRealtimeFake fake;
  fake.set({{"mode", "stop_reading"}});
  asio::io_context io;
  auto options = grok_options(fake);
  options.limits.send_timeout = std::chrono::milliseconds(300);
  auto ws = dial_fake(io, options);
  ASSERT_TRUE(ws) << ws.error().message;
  send_fake_text(io, *ws, "{}");
  std::optional<WsError> failure;
  for (int i = 0; i < 100'000 && !failure; ++i) {
    auto sent = test::run_sync(io, ws->codec().send(WsKind::text, std::string(98'304, 'x')));
    if (!sent) failure = sent.error();
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->failure, WsFailure::timeout);
}

TEST(ProviderWs, ConnectTunnelThroughAProxy) {
  GrokRealtimeFake fake;
  test::ConnectProxyFake proxy;
  const std::string host_port = "localhost:" + std::to_string(fake.port());
  {
    asio::io_context io;
    auto options = grok_options(fake);
    options.proxy.https_proxy = "http://ombrel:p%40ss@127.0.0.1:" + std::to_string(proxy.port());
    auto ws = dial_fake(io, options);
    ASSERT_TRUE(ws) << ws.error().message;
    send_fake_text(io, *ws, "{}");
    EXPECT_EQ(Json::parse(read_one(io, *ws).payload).at("type"), "session.updated");
    auto seen = proxy.calls();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], "CONNECT");
    EXPECT_EQ(seen[0]["target"], host_port);
    EXPECT_EQ(seen[0]["proxy_authorization"], "Basic " + core::base64_encode("ombrel:p@ss"));
  }
  {
    asio::io_context io;
    auto options = grok_options(fake);
    options.proxy.https_proxy = "127.0.0.1:" + std::to_string(proxy.port());
    options.proxy.no_proxy = "example.com, LOCALHOST";
    ASSERT_TRUE(dial_fake(io, options));
    EXPECT_EQ(proxy.calls().size(), 1u);  // went direct
  }
  {
    proxy.set({{"status", 407}});
    asio::io_context io;
    auto options = grok_options(fake);
    options.proxy.https_proxy = proxy.url();
    auto ws = dial_fake(io, options);
    ASSERT_FALSE(ws);
    EXPECT_NE(ws.error().message.find("status 407"), std::string::npos) << ws.error().message;
  }
  {
    asio::io_context io;
    auto options = grok_options(fake);
    options.proxy.https_proxy = "https://127.0.0.1:1";
    auto ws = dial_fake(io, options);
    ASSERT_FALSE(ws);
    EXPECT_NE(ws.error().message.find("not an http:// proxy"), std::string::npos);
  }
}

TEST(ProviderWs, SetupThatNeverAnswersTimesOut) {
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  ProviderWsOptions options;
  options.url = "wss://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/v1/realtime";
  options.connect_timeout = std::chrono::milliseconds(200);
  auto ws = dial_fake(io, options);
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().code, core::ErrorCode::timeout);
  EXPECT_EQ(ws.error().message, "timed out after 200ms");
}

TEST(ProviderWs, ProxySettingsAndExemptions) {
  std::map<std::string, std::string> env = {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", " "},
                                            {"NO_PROXY", ".example.com"}};
  auto settings = api::read_proxy_settings([&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
  EXPECT_EQ(settings.https_proxy, "http://upper:1");
  EXPECT_EQ(settings.no_proxy, ".example.com");
  EXPECT_EQ(settings.http_proxy, std::nullopt);
  // curl reads http_proxy in lower case only.
  env = {{"HTTP_PROXY", "http://upper:2"}};
  EXPECT_EQ(api::read_proxy_settings([&](const char* name) -> std::optional<std::string> {
              auto it = env.find(name);
              return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
            }).http_proxy,
            std::nullopt);
  env = {{"http_proxy", "http://lower:3"}};
  EXPECT_EQ(api::read_proxy_settings([&](const char* name) -> std::optional<std::string> {
              auto it = env.find(name);
              return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
            }).http_proxy,
            "http://lower:3");

  struct Case {
    const char* no_proxy;
    const char* host;
    bool bypass;
  };
  const Case cases[] = {
      {"*", "api.x.ai", true},
      {"x.ai", "api.x.ai", true},
      {".x.ai", "api.x.ai", true},
      {"x.ai", "x.ai", true},
      {"x.ai", "evilx.ai", false},
      {"api.x.ai", "x.ai", false},
      {"a.com, ,X.AI", "API.x.ai", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.10", false},
      {"[::1]", "::1", true},
      {"", "api.x.ai", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bypasses_proxy(c.no_proxy, c.host), c.bypass) << c.no_proxy << " " << c.host;
}

// Without a subprotocol plain ws may go to any host: through http_proxy's
// tunnel unless no_proxy exempts the host; a refused upgrade's status is
// the caller's to read.
TEST(ProviderWs, PlainWsToANameThroughTheHttpProxy) {
  GrokRealtimeFake fake(false);
  fake.set({{"secret", kSecret}});  // without the subprotocol: 401
  test::ConnectProxyFake proxy;
  proxy.set({{"hosts", {{"provider.test", "127.0.0.1"}}}});
  ProviderWsOptions options;
  options.url = "ws://provider.test:" + std::to_string(fake.port()) + "/v1/realtime?model=grok-voice-latest";
  options.proxy.http_proxy = proxy.url();
  options.proxy.https_proxy = "http://127.0.0.1:1";  // for wss only
  asio::io_context io;
  auto refused = test::run_sync(io, dial_provider_ws_detailed(options, core::real_clock()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().refused_status, 401) << refused.error().error.message;
  ASSERT_EQ(proxy.calls().size(), 1u);
  EXPECT_EQ(proxy.calls()[0]["method"], "CONNECT");
  EXPECT_EQ(proxy.calls()[0]["target"], "provider.test:" + std::to_string(fake.port()));
  EXPECT_EQ(fake.events("connect").size(), 1u);

  fake.set(Json::object());
  auto open = test::run_sync(io, dial_provider_ws_detailed(options, core::real_clock()));
  ASSERT_TRUE(open) << open.error().error.message;
  EXPECT_EQ(proxy.calls().size(), 2u);

  // Exempted: dialled directly, where the name does not resolve.
  options.proxy.no_proxy = "provider.test";
  auto direct = test::run_sync(io, dial_provider_ws_detailed(options, core::real_clock()));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().refused_status, 0);
  EXPECT_EQ(proxy.calls().size(), 2u);

  // Loopback goes direct, proxy or not; a subprotocol keeps plain ws on loopback.
  options.url = fake.url();
  options.proxy.no_proxy.reset();
  ASSERT_TRUE(test::run_sync(io, dial_provider_ws_detailed(options, core::real_clock())));
  EXPECT_EQ(proxy.calls().size(), 2u);
  options.url = "ws://provider.test:" + std::to_string(fake.port()) + "/v1/realtime";
  options.subprotocol = "xai-client-secret." + std::string(kSecret);
  auto secret = test::run_sync(io, dial_provider_ws_detailed(options, core::real_clock()));
  ASSERT_FALSE(secret);
  EXPECT_NE(secret.error().error.message.find("loopback"), std::string::npos);
  EXPECT_EQ(proxy.calls().size(), 2u);
}

}  // namespace
}  // namespace ombrel::http
