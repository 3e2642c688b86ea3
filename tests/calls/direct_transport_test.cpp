#include "calls/direct/direct_transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include <future>
#include <set>
#include <memory>
#include <string>

#include "auth/auth_fixture.hpp"
#include "auth/sessions/auth_session.hpp"
#include "auth/guard/middleware.hpp"
#include "auth/pairing/pairing.hpp"
#include "calls/direct/direct_routes.hpp"
#include "core/crypto/crypto.hpp"
#include "core/text/encoding.hpp"
#include "direct_call_fixture.hpp"
#include "http/websocket/raw_upgrade.hpp"
#include "calls/direct/direct_history.hpp"
#include "voice/direct/direct_instructions.hpp"
#include "support/provider_fakes.hpp"

namespace ombrel::calls {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kStartSecret = "xai-start-secret";
constexpr std::string_view kFreshSecret = "xai-fresh-secret";

// The client's end of a relayed transport: the route's 101 run as the
// connection would run it, over a loopback TCP pair, on `server` (the
// thread the route ran on); the client's codec on its own thread.
class TransportClient {
 public:
  TransportClient(test::ContextThread& server, http::Reply reply) : server_(server), reply_(std::move(reply)) {
    tcp::acceptor acceptor(server_.io(), {asio::ip::make_address("127.0.0.1"), 0});
    client_socket_ = std::make_unique<tcp::socket>(client_io_.io());
    client_socket_->connect(acceptor.local_endpoint());
    server_socket_ = std::make_unique<tcp::socket>(acceptor.accept());
    connection_ = std::make_unique<http::RawUpgradedConnection>(http::RawUpgradedConnection{*server_socket_, {}});
    session_ = server_.spawn(reply_.upgrade_body()->raw(*connection_));
    stream_ = http::ws_byte_stream(*client_socket_);
    http::WsCodecLimits limits;
    limits.send_timeout = 60s;
    codec_ = std::make_unique<http::WsCodec>(*stream_, http::WsRole::client, limits, std::string_view{}, core::real_clock());
  }
  ~TransportClient() {
    client_io_.call([this] {
      codec_.reset();
      stream_.reset();
      client_socket_.reset();
    });
    if (session_.valid()) session_.wait_for(test::kWaitDeadline);
    server_.call([this] { server_socket_.reset(); });
  }

  std::string read_text() {
    auto m = test::get(client_io_.spawn(codec_->read()));
    if (!m) return "<ended>";
    return m->kind == http::WsKind::text ? m->payload : "<kind " + std::to_string(int(m->kind)) + ">";
  }
  void send_text(std::string text) {
    auto sent = test::get(client_io_.spawn(codec_->send(http::WsKind::text, text)));
    ASSERT_TRUE(sent) << sent.error().detail;
  }
  // The client goes away without a close frame.
  void drop() {
    client_io_.call([this] {
      codec_.reset();
      stream_.reset();
      client_socket_.reset();
    });
  }
  // The relay (and with it the upgrade's session) has ended.
  bool ended() { return session_.wait_for(test::kWaitDeadline) == std::future_status::ready; }
  bool ended_now() { return session_.wait_for(0s) == std::future_status::ready; }

 private:
  test::ContextThread& server_;
  http::Reply reply_;
  test::ContextThread client_io_;
  std::unique_ptr<tcp::socket> client_socket_;
  std::unique_ptr<tcp::socket> server_socket_;
  std::unique_ptr<http::RawUpgradedConnection> connection_;
  std::future<void> session_;
  std::unique_ptr<http::WsByteStream> stream_;
  std::unique_ptr<http::WsCodec> codec_;
};

struct TransportOptions {
  bool caller = true;
  bool origin = true;
  bool upgrade = true;
  const records::AuthSession* as = nullptr;
  std::optional<voice::OwnerVoiceUpgrade> owner;
};

TransportOptions transport_options(bool caller, bool origin, bool upgrade, const records::AuthSession* as = nullptr) {
  TransportOptions o;
  o.caller = caller;
  o.origin = origin;
  o.upgrade = upgrade;
  o.as = as;
  return o;
}

TransportOptions owner_options(voice::OwnerVoiceUpgrade upgrade) {
  TransportOptions o;
  o.owner = std::move(upgrade);
  return o;
}

class DirectTransportRoute : public ::testing::Test, public test::DirectCallFixture {
 public:
  DirectTransportRoute() {
    voice::GrokRelaySettings settings;
    settings.realtime_url = fake.url();
    settings.ca_file = test::TestTlsFiles::get().ca.string();
    parts.relays = std::make_shared<voice::DirectRelays>(settings);
    restart_broker();
    minted = voice::ProviderCredential{std::string(kStartSecret), 1'700'001'800, "wss://api.x.ai/v1/realtime"};
    fake.set({{"secret", kStartSecret}});
    register_direct_voice_routes(router, std::make_shared<const CallsRoom>(room));
  }

  http::Reply post(const std::string& path, std::string body, const records::AuthSession* as = nullptr) {
    http::Request r("POST", path);
    r.headers.set("content-type", "application/json");
    r.body = std::move(body);
    r.insert_extension(as ? *as : caller);
    return run(router.handle(r));
  }
  std::string start_call(std::string provider = "xai", std::string voice = "xai:ara") {
    auto reply = post("/api/collection/voice/direct", test::offer_text(provider, voice));
    EXPECT_EQ(reply.status, 201) << reply.buffered_body();
    return Json::parse(reply.buffered_body())["session_id"];
  }
  // A transport ticket, or the credential route's status.
  std::string ticket(const std::string& id) {
    auto reply = post("/api/collection/voice/sessions/" + id + "/credential", "{}");
    if (reply.status != 200) return "<" + std::to_string(reply.status) + ">";
    return Json::parse(reply.buffered_body())["credential"];
  }
  std::shared_ptr<voice::DirectVoiceCall> call_of(const std::string& id) {
    return test::call_table(*broker)->at(id).handle->as_direct_call();
  }

  std::unique_ptr<http::Request> transport_request(const std::string& id, std::optional<std::string> protocol,
                                                   TransportOptions o) {
    auto r = std::make_unique<http::Request>("GET", "/api/collection/voice/sessions/" + id + "/transport");
    r->websocket_upgrade_requested = o.upgrade;
    r->headers.add("sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ==");
    r->headers.add("sec-websocket-version", "13");
    if (protocol) r->headers.add("sec-websocket-protocol", *protocol);
    if (o.caller) r->insert_extension(o.as ? *o.as : caller);
    if (o.origin) r->insert_extension(auth::VoiceTransportOrigin{});
    if (o.owner) r->insert_extension(std::move(*o.owner));
    return r;
  }
  // The route run on `server`, as the HTTP connection's thread would run it.
  http::Reply open(const std::string& id, std::optional<std::string> protocol, TransportOptions o = {}) {
    auto r = transport_request(id, std::move(protocol), std::move(o));
    return test::get(server.spawn(router.handle(*r)));
  }
  static std::string voice_protocol(const std::string& ticket) { return "om-voice." + ticket; }

  // Moves time on once what the route started on `server` has begun.
  void advance(core::Clock::Duration d) {
    server.call([] {});
    clock->advance(d);
  }

  test::GrokRealtimeFake fake;
  http::Router router;
  test::ContextThread server;
};

std::string audio_append(const std::string& audio) {
  return R"({"type":"input_audio_buffer.append","audio":")" + audio + R"("})";
}

TEST_F(DirectTransportRoute, RefusesInOrderAndLeavesTheTicketPending) {
  const std::string id = start_call();
  const std::string gemini_id = [&] {
    const records::AuthSession other = test::phone_caller("mobile:gg");
    auto reply = post("/api/collection/voice/direct", test::offer_text("gemini", "gemini:Kore"), &other);
    return Json::parse(reply.buffered_body())["session_id"].get<std::string>();
  }();
  const std::string t = ticket(id);
  std::string upper = t;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const records::AuthSession stranger = test::phone_caller("mobile:zz");
  const records::AuthSession gemini_owner = test::phone_caller("mobile:gg");
  struct Case {
    const char* what;
    std::string id;
    std::optional<std::string> protocol;
    TransportOptions options;
    std::uint16_t status;
  };
  const Case cases[] = {
      {"no caller", id, voice_protocol(t), transport_options(false, true, true), 500},
      {"no trusted Origin", id, voice_protocol(t), transport_options(true, false, true), 500},
      {"no WebSocket upgrade", id, voice_protocol(t), transport_options(true, true, false), 400},
      {"no subprotocol", id, std::nullopt, {}, 404},
      {"wrong prefix", id, "om-voicx." + t, {}, 404},
      {"one byte short", id, voice_protocol(t.substr(1)), {}, 404},
      {"not a UUID", id, voice_protocol(std::string(36, 'a')), {}, 404},
      {"a control byte", id, voice_protocol(t.substr(0, 35) + "\x01"), {}, 404},
      {"two entries, the ticket not first", id, "chat, " + voice_protocol(t), {}, 404},
      {"upper-case ticket", id, voice_protocol(upper), {}, 404},
      {"unknown call", core::uuid_v4(), voice_protocol(t), {}, 404},
      {"someone else's call", id, voice_protocol(t), transport_options(true, true, true, &stranger), 404},
      {"a gemini call", gemini_id, voice_protocol(t), transport_options(true, true, true, &gemini_owner), 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = open(c.id, c.protocol, c.options);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 404) EXPECT_EQ(reply.buffered_body(), "");
  }
  EXPECT_TRUE(call_of(id)->transport_ticket.has_value()) << "a refusal spends nothing";
  EXPECT_FALSE(call_of(id)->transport_claimed);

  auto accepted = open(id, voice_protocol(t));
  ASSERT_EQ(accepted.status, 101);
  EXPECT_EQ(accepted.headers.get("sec-websocket-protocol"), voice_protocol(t));
  EXPECT_EQ(accepted.headers.get("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(open(id, voice_protocol(t)).status, 409) << "claimed";
  EXPECT_EQ(ticket(id), "<409>") << "no ticket while the transport is claimed";
}

TEST_F(DirectTransportRoute, APairedPhoneSendsItsDeviceTicketBesideTheCallsTicket) {
  test::TempDir auth_dir;
  auto auth_state = test::make_state(test::password_config(auth_dir), *clock);
  auth_state->pairing = auth::load_mobile_tokens(auth_dir.path() / "data", *clock);
  const std::string token = std::string(auth::kMobileTokenPrefix) + std::string(64, 'p');
  auth_state->pairing->insert_token(token, auth::MobileTokenRecord{token, "Pixel", 100, 100});
  auth_state->credential_checkers.push_back(auth::mobile_credential_checker(*auth_state));
  http::Router guarded;
  register_direct_voice_routes(guarded, std::make_shared<const CallsRoom>(room));
  guarded.route_layer(auth::csrf_guard(auth_state));
  guarded.route_layer(auth::authenticate_request(auth_state));

  const records::AuthSession phone = test::phone_caller("mobile:" + core::sha256_hex(token));
  auto started = post("/api/collection/voice/direct", test::offer_text(), &phone);
  ASSERT_EQ(started.status, 201) << started.buffered_body();
  const std::string id = Json::parse(started.buffered_body())["session_id"];
  auto issued = post("/api/collection/voice/sessions/" + id + "/credential", "{}", &phone);
  ASSERT_EQ(issued.status, 200);
  const std::string call_ticket = Json::parse(issued.buffered_body())["credential"];
  const std::string path = "/api/collection/voice/sessions/" + id + "/transport";
  const std::string device_entry =
      std::string(auth::kMobileAuthProtocolPrefix) + *auth_state->pairing->issue_ticket(token, path);

  auto r = transport_request(id, device_entry + ", " + voice_protocol(call_ticket), transport_options(false, false, true));
  r->headers.add("origin", "ombrel://app");
  http::Reply reply = test::get(server.spawn(guarded.handle(*r)));
  ASSERT_EQ(reply.status, 101) << reply.buffered_body();
  EXPECT_EQ(reply.headers.get("sec-websocket-protocol"), voice_protocol(call_ticket))
      << "the device's own ticket is neither echoed nor taken for the call's";
}

TEST_F(DirectTransportRoute, RacingClaimsGetOne101AndOne409) {
  const std::string id = start_call();
  const std::string t = ticket(id);
  test::ContextThread second;
  auto r1 = transport_request(id, voice_protocol(t), {});
  auto r2 = transport_request(id, voice_protocol(t), {});
  auto f1 = server.spawn(router.handle(*r1));
  auto f2 = second.spawn(router.handle(*r2));
  http::Reply a = test::get(f1);
  http::Reply b = test::get(f2);
  std::multiset<std::uint16_t> statuses{a.status, b.status};
  EXPECT_EQ(statuses, (std::multiset<std::uint16_t>{101, 409}));
}

TEST_F(DirectTransportRoute, ATicketExpiresAfter30Seconds) {
  const std::string id = start_call();
  const std::string t = ticket(id);
  clock->advance(31s);
  EXPECT_EQ(open(id, voice_protocol(t)).status, 404);
}

TEST_F(DirectTransportRoute, RelaysToXaiThenANewTicketWorks) {
  const std::string id = start_call();
  {
    TransportClient client(server, open(id, voice_protocol(ticket(id))));
    EXPECT_EQ(client.read_text(), R"({"type":"session.updated"})");
    const std::string audio = core::base64_encode(std::string(960, '\x11'));
    client.send_text(audio_append(audio));
    EXPECT_EQ(client.read_text(),
              R"({"delta":")" + audio + R"(","response_id":"resp_fake","type":"response.output_audio.delta"})");
    EXPECT_TRUE(resolved.size() == 1) << "the secret minted at the start is used, no new one";
    client.drop();
    ASSERT_TRUE(client.ended());
  }
  EXPECT_FALSE(call_of(id)->transport_claimed) << "released when the relay ended";
  EXPECT_EQ(broker->relays()->running(), 0u);
  auto updates = fake.events("message");
  ASSERT_FALSE(updates.empty());
  const Json history = run(voice_history_messages(ctx, *test::session_table(*broker)->at(id)));
  const std::string expected = voice::grok_session_update(
      voice::grok_session_config(voice::voice_history_prompt(call_of(id)->instructions, history), "ara"));
  EXPECT_EQ(updates[0]["size"], expected.size());
  EXPECT_EQ(updates[0]["sha256"], core::sha256_hex(expected)) << "the session built from the call's instructions and chat";

  // The stored secret was used up: the next relay mints a fresh one.
  fake.set({{"secret", kFreshSecret}});
  minted = voice::ProviderCredential{std::string(kFreshSecret), std::nullopt, ""};
  const std::size_t before = resolved.size();
  TransportClient again(server, open(id, voice_protocol(ticket(id))));
  EXPECT_EQ(again.read_text(), R"({"type":"session.updated"})");
  ASSERT_EQ(resolved.size(), before + 1);
  EXPECT_EQ(resolved.back().first, voice::VoiceProvider::xai);
  EXPECT_EQ(resolved.back().second, nullptr);
}

TEST_F(DirectTransportRoute, AnExpiredStoredSecretIsReplaced) {
  const std::string id = start_call();
  {
    std::lock_guard lock(call_of(id)->credential_mutex);
    call_of(id)->credential = voice::ProviderCredential{"stale", 1'699'999'999, ""};
  }
  fake.set({{"secret", kFreshSecret}});
  minted = voice::ProviderCredential{std::string(kFreshSecret), 1'700'000'001, ""};
  const std::size_t before = resolved.size();
  TransportClient client(server, open(id, voice_protocol(ticket(id))));
  EXPECT_EQ(client.read_text(), R"({"type":"session.updated"})");
  EXPECT_EQ(resolved.size(), before + 1);
  auto connects = fake.events("connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0]["protocols"], Json::array({"xai-client-secret." + std::string(kFreshSecret)}));
}

TEST_F(DirectTransportRoute, TheCallsEndStopsItsRelay) {
  struct Case {
    const char* what;
    std::function<void(DirectTransportRoute&, const std::string&)> end;
    // Time moves on meanwhile (the watch sleeps on the manual clock).
    bool nudge = false;
  };
  const Case cases[] = {
      {"the call is ended",
       [](DirectTransportRoute& f, const std::string& id) { f.run(test::call_table(*f.broker)->at(id).handle->close()); }},
      {"nobody looked the call up for 60 s", [](DirectTransportRoute& f, const std::string&) { f.clock->advance(60s); },
       true},
      {"the service stops", [](DirectTransportRoute& f, const std::string&) { f.broker->relays()->stop_all(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh broker state for each way, the stop included.
    DirectTransportRoute* f = this;
    f->run(voice::end_owner_voice_calls(*f->broker, voice::voice_owner_key(f->caller)));
    f->parts.relays = std::make_shared<voice::DirectRelays>(f->parts.relays->settings());
    f->restart_broker();
    f->router = http::Router();
    register_direct_voice_routes(f->router, std::make_shared<const CallsRoom>(f->room));
    const std::string id = f->start_call();
    auto call = f->call_of(id);
    TransportClient client(f->server, f->open(id, voice_protocol(f->ticket(id))));
    EXPECT_EQ(client.read_text(), R"({"type":"session.updated"})");
    c.end(*f, id);
    ASSERT_TRUE(test::wait_until([&] {
      if (c.nudge) f->clock->advance(100ms);
      return client.ended_now();
    }));
    EXPECT_EQ(client.read_text(), "<ended>");
    EXPECT_FALSE(call->transport_claimed);
    EXPECT_EQ(f->broker->relays()->running(), 0u);
  }
}

TEST_F(DirectTransportRoute, AnUpgradeThatNeverCompletesReleasesTheTransport) {
  const std::string id = start_call();
  http::Reply reply = open(id, voice_protocol(ticket(id)));
  ASSERT_EQ(reply.status, 101);
  EXPECT_EQ(ticket(id), "<409>");
  advance(4999ms);
  EXPECT_EQ(ticket(id), "<409>");
  advance(1ms);
  ASSERT_TRUE(test::wait_until([&] { return !call_of(id)->transport_claimed; }));
  EXPECT_NE(ticket(id), "<409>");
  EXPECT_EQ(fake.events("connect").size(), 0u) << "nothing relayed";
}

TEST_F(DirectTransportRoute, OwnerHandOff) {
  using Stream = voice::OwnerBrokerStream;
  const std::string id = start_call();
  {
    // The broker delivers its socket in time: the relay runs on it.
    auto [sender, receiver] = core::make_oneshot<Stream>();
    auto keep = std::make_shared<int>(1);
    std::weak_ptr<int> kept = keep;
    voice::OwnerVoiceUpgrade upgrade{std::make_shared<core::OneShotReceiver<Stream>>(std::move(receiver)), keep};
    keep.reset();
    http::Reply reply = open(id, voice_protocol(ticket(id)), owner_options(std::move(upgrade)));
    ASSERT_EQ(reply.status, 101);
    EXPECT_TRUE(reply.headers.get("sec-websocket-protocol") == std::nullopt);
    EXPECT_EQ(reply.buffered_body(), "");
    test::ContextThread client_io;
    Stream ours(server.io());
    auto theirs = std::make_unique<Stream>(client_io.io());
    asio::local::connect_pair(ours, *theirs);
    ASSERT_TRUE(sender.send(std::move(ours)));
    auto stream = http::ws_byte_stream(*theirs);
    http::WsCodec codec(*stream, http::WsRole::client, http::WsCodecLimits{}, {}, core::real_clock());
    auto first = test::get(client_io.spawn(codec.read()));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload, R"({"type":"session.updated"})");
    EXPECT_FALSE(kept.expired()) << "the broker's permits are held while the relay runs";
    client_io.call([&] { theirs.reset(); });
    ASSERT_TRUE(test::wait_until([&] { return kept.expired(); }));
    EXPECT_FALSE(call_of(id)->transport_claimed);
  }
  {
    // Nothing arrives: given up after 5 s, the transport released.
    auto [sender, receiver] = core::make_oneshot<Stream>();
    voice::OwnerVoiceUpgrade upgrade{std::make_shared<core::OneShotReceiver<Stream>>(std::move(receiver)), nullptr};
    ASSERT_EQ(open(id, voice_protocol(ticket(id)), owner_options(std::move(upgrade))).status, 101);
    EXPECT_EQ(ticket(id), "<409>");
    advance(5s);
    ASSERT_TRUE(test::wait_until([&] { return !call_of(id)->transport_claimed; }));
  }
  {
    // A slot already used: 409, and nothing started.
    const std::size_t connects = fake.events("connect").size();
    voice::OwnerVoiceUpgrade used{nullptr, nullptr};
    EXPECT_EQ(open(id, voice_protocol(ticket(id)), owner_options(std::move(used))).status, 409);
    EXPECT_FALSE(call_of(id)->transport_claimed);
    EXPECT_EQ(fake.events("connect").size(), connects);
  }
}

}  // namespace
}  // namespace ombrel::calls
