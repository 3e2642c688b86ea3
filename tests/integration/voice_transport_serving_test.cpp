// A relayed xAI call through the real server binary: started and ticketed
// through the routes a client uses, its transport opened as a browser opens
// it (cookie, Origin, "om-voice.<ticket>"), relayed to xAI's stand-in over
// TLS, and ended by the server's stop without waiting out the call.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <string>

#include "core/text/encoding.hpp"
#include "http/websocket/ws_codec.hpp"
#include "support/async.hpp"
#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/provider_fakes.hpp"
#include "support/server_launcher.hpp"
#include "support/wait.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using ombrel::test::HttpClient;
using ombrel::test::ServerLauncher;

constexpr std::string_view kServedSecret = "xai-served-secret";

// A browser's WebSocket to the service: the handshake written by hand, then
// the client-role codec over the same socket.
class BrowserSocket {
 public:
  BrowserSocket(std::uint16_t port, const std::string& target, const ombrel::test::HeaderList& headers) {
    socket_ = std::make_unique<tcp::socket>(io_.io());
    socket_->connect({asio::ip::make_address("127.0.0.1"), port});
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                          "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    asio::write(*socket_, asio::buffer(request + "\r\n"));
    asio::streambuf buffer;
    const std::size_t head_size = asio::read_until(*socket_, buffer, "\r\n\r\n");
    std::string all(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
    head = all.substr(0, head_size);
    stream_ = ombrel::http::ws_byte_stream(*socket_);
    ombrel::http::WsCodecLimits limits;
    limits.send_timeout = std::chrono::seconds(60);
    codec_ = std::make_unique<ombrel::http::WsCodec>(*stream_, ombrel::http::WsRole::client, limits,
                                                     all.substr(head_size), ombrel::core::real_clock());
  }
  ~BrowserSocket() {
    io_.call([this] {
      codec_.reset();
      stream_.reset();
      socket_.reset();
    });
  }

  std::string read_text() {
    auto m = ombrel::test::get(io_.spawn(codec_->read()));
    if (!m) return "<ended>";
    return m->payload;
  }
  void send_text(const std::string& text) {
    auto sent = ombrel::test::get(io_.spawn(codec_->send(ombrel::http::WsKind::text, text)));
    ASSERT_TRUE(sent) << sent.error().detail;
  }

  std::string head;

 private:
  ombrel::test::ContextThread io_;
  std::unique_ptr<tcp::socket> socket_;
  std::unique_ptr<ombrel::http::WsByteStream> stream_;
  std::unique_ptr<ombrel::http::WsCodec> codec_;
};

TEST(VoiceTransportServing, ARelayedCallEndsWithTheServer) {
  ombrel::test::GrokRealtimeFake fake;
  fake.set({{"secret", kServedSecret}});
  ServerLauncher server({{"OM_GPT_LIVE_VOICE_ENABLED", "true"},
                         {"OM_GPT_LIVE_VOICE_ALLOWED_IDENTITY", R"({"provider": "password", "sub": "password:operator"})"},
                         {"XAI_API_KEY", "xai-test-key"},
                         {"OMBREL_XAI_API_URL", "https://localhost:" + std::to_string(fake.port())},
                         {"OMBREL_TLS_CA_FILE", ombrel::test::TestTlsFiles::get().ca.string()}});
  // The coordinator agent a global call's chat is made with.
  const Json kivo = {{"id", "kivo"},
                     {"name", "kivo"},
                     {"state", "idle"},
                     {"model", nullptr},
                     {"provider", nullptr},
                     {"current_task", nullptr},
                     {"sub_agents_active", 0},
                     {"last_seen", "2026-01-01T00:00:00Z"},
                     {"uptime_seconds", 0},
                     {"message_count", 0},
                     {"tool_calls_count", 0},
                     {"avatar", nullptr},
                     {"bio", nullptr},
                     {"role", nullptr},
                     {"capabilities", Json::array()},
                     {"group_id", nullptr},
                     {"metadata", nullptr}};
  server.tree().write("data/store.json", Json{{"agents", {{"kivo", kivo}}}}.dump());
  ASSERT_TRUE(server.start()) << server.child().err();
  HttpClient http("127.0.0.1", server.port());
  auto op = ombrel::test::sign_in_operator(http, server.port(), "operator", server.operator_password());
  ASSERT_FALSE(op.cookie.empty()) << op.login.status;

  const Json offer = {{"provider", "xai"}, {"voice", "xai:ara"}, {"language", "en"},
                      {"scope", {{"kind", "global"}}}, {"takeover", false}};
  auto started = http.post("/api/collection/voice/direct", offer.dump(), op.guarded_json);
  ASSERT_EQ(started.status, 201) << started.body << server.child().err();
  const std::string id = Json::parse(started.body)["session_id"];
  auto credential = http.post("/api/collection/voice/sessions/" + id + "/credential", "{}", op.guarded_json);
  ASSERT_EQ(credential.status, 200) << credential.body;
  const Json ticket = Json::parse(credential.body);
  ASSERT_EQ(ticket["url"], "/api/collection/voice/sessions/" + id + "/transport");

  const std::string protocol = "om-voice." + ticket["credential"].get<std::string>();
  BrowserSocket browser(server.port(), ticket["url"],
                        {{"cookie", op.cookie}, {"origin", op.origin},
                         {"sec-websocket-protocol", protocol}});
  ASSERT_EQ(browser.head.rfind("HTTP/1.1 101", 0), 0u) << browser.head;
  EXPECT_NE(browser.head.find(protocol), std::string::npos) << browser.head;
  EXPECT_EQ(browser.read_text(), R"({"type":"session.updated"})");
  const std::string audio = ombrel::core::base64_encode(std::string(960, '\x22'));
  browser.send_text(R"({"type":"input_audio_buffer.append","audio":")" + audio + R"("})");
  EXPECT_EQ(browser.read_text(),
            R"({"delta":")" + audio + R"(","response_id":"resp_fake","type":"response.output_audio.delta"})");
  auto connects = fake.events("connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0]["protocols"], Json::array({"xai-client-secret." + std::string(kServedSecret)}));
  EXPECT_EQ(server.child().err().find(std::string(kServedSecret)), std::string::npos) << "no secret in the log";

  // SIGTERM with the call live: the relay ends and the server exits.
  auto status = server.stop(ombrel::test::kWaitDeadline);
  ASSERT_TRUE(status.has_value()) << "the server waited on the relayed call";
  EXPECT_EQ(status->code, 0) << server.child().err();
  EXPECT_EQ(browser.read_text(), "<ended>");
}

}  // namespace
