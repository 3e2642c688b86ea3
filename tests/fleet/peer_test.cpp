// The peer registry, its client and the peer routes against the platform
// stand-in's peer role (tests/fakes/tovrin, `--role peer`), with fault
// servers of the tests' own: a closed port, TLS peers with a trusted and an
// unknown certificate, and answers cut short or never given. Every request a
// peer sees is read back from the stand-in's call log.

#include "fleet/peers/peer_client.hpp"
#include "fleet/peers/peer_registry.hpp"
#include "fleet/peers/peer_routes.hpp"
#include "fleet/routes.hpp"
#include "fleet/service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "core/text/encoding.hpp"
#include "core/text/text.hpp"
#include "http/routing/router.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "support/provider_fakes.hpp"
#include "support/service_context.hpp"

namespace ombrel::fleet::peer_test {
namespace {

namespace ft = test::fake_tovrin;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using records::PeerErrorKind;

// A loopback port nobody listens on: bound, then closed.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

Json peer_rule(const std::string& path, Json reply) {
  return {{"id", path}, {"surface", "http"}, {"match", {{"path", path}}}, {"do", std::move(reply)}};
}

std::string kind_name(PeerErrorKind kind) { return Json(json::to_value(peer_error(kind, "", false)))["kind"]; }

class PeerFixture : public ::testing::Test {
 protected:
  PeerFixture() : peer_(fake_.home(), "peer") {
    settings_.ca_file = test::TestTlsFiles::get().ca.string();
    settings_.credential_variables = {{"TOVRIN_PEER_BUILD_BOT_KEY", "tok-build"},
                                      {"TOVRIN_PEER_SLASH_BOT_KEY", "tok-slash"},
                                      {"TOVRIN_PEER_FAR_BOT_KEY", "tok-far"},
                                      {"TOVRIN_PEER_SIX_BOT_KEY", "tok-six"},
                                      {"TOVRIN_PEER_TLS_BOT_KEY", "tok-tls"},
                                      {"TOVRIN_PEER_FTP_BOT_KEY", "tok-ftp"},
                                      {"TOVRIN_PEER_NUMBER_BOT_KEY", "tok-number"},
                                      {"TOVRIN_PEER_DUP_KEY", "tok-dup"},
                                      {"TOVRIN_PEER_CAPS_BOT_KEY", "tok-caps"},
                                      {"TOVRIN_PEER_PEER_KEY", "tok-peer"},
                                      {"TOVRIN_PEER_NL_BOT_KEY", "tok\nsmuggled: yes"}};
  }

  std::string home() const { return fake_.home().tovrin_home.string(); }
  void write_file(const std::string& name, const std::string& text) const {
    std::ofstream(home() + "/" + name, std::ios::binary) << text;
  }
  // The stand-in peer as "peer", the other entries as given.
  void write_peers(const std::string& more = "") const {
    write_file("config.yaml", "model: x\nbot_peers:\n  peer:\n    url: " + peer_.url() + "/\n" +
                                  "  nl-bot:\n    url: " + peer_.url() + "/\n" + more);
  }
  void set_rules(const Json& rules) const { ft::set_rules(fake_.home(), rules); }
  std::vector<Json> peer_requests() const { return ft::read_calls(fake_.home(), "http", "event"); }

  PeerTarget target(const std::string& name, std::optional<std::string> profile = std::nullopt) const {
    auto t = resolve_peer_target(settings_, home(), name, profile);
    if (!t) throw std::runtime_error("unresolved: " + t.error().message);
    return *t;
  }
  std::expected<json::Value, records::PeerError> get(const PeerTarget& t, const std::string& path) const {
    return test::run_sync(peer_get_json(settings_, core::default_blocking_pool(), t, path));
  }

  ft::FakeTovrin fake_;
  ft::PlatformServer peer_;
  PeerSettings settings_;
};

// ---------------------------------------------------------------------------
// Registry and resolution.

class PeerResolution : public PeerFixture {};

TEST_F(PeerResolution, RegistryKeepsValidStringKeysSortedLaterDuplicateWins) {
  write_file("config.yaml",
             "bot_peers:\n"
             "  zeta: {url: 'http://127.0.0.1:1/', label: Zeta, tags: [a, 1], on: true}\n"
             "  \" spaced \": {url: 'http://127.0.0.1:1/'}\n"
             "  " + std::string(65, 'a') + ": {url: 'http://127.0.0.1:1/'}\n"
             "  -dash: {url: 'http://127.0.0.1:1/'}\n"
             "  123: {url: 'http://127.0.0.1:1/'}\n"
             "  Caps_Bot: plain-text\n"
             "  dup: {url: 'http://127.0.0.1:1/first'}\n"
             "  dup: {url: 'http://127.0.0.1:1/second'}\n"
             "  " + std::string(64, 'b') + ": {url: 'http://127.0.0.1:1/'}\n");
  const PeerRegistry registry = list_bot_peers(home());
  std::vector<std::string> names;
  for (const auto& [name, entry] : registry) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Caps_Bot", std::string(64, 'b'), "dup", "zeta"}));
  EXPECT_EQ(registry.at("zeta"), Json::parse(R"({"url":"http://127.0.0.1:1/","label":"Zeta","tags":["a",1],"on":true})"));
  EXPECT_EQ(registry.at("dup")["url"], "http://127.0.0.1:1/second");
  EXPECT_EQ(registry.at("Caps_Bot"), "plain-text");

  for (const std::string broken : {"bot_peers: [a, b]\n", "bot_peers:\n  a: {url: [\n", "just text\n", "",
                                   "bot_peers:\n  x: {url: 'http://127.0.0.1:1/'}\n---\nother: 1\n",
                                   "\xff\xfe bot_peers: {}\n"}) {
    write_file("config.yaml", broken);
    EXPECT_TRUE(list_bot_peers(home()).empty()) << broken;
  }
  std::filesystem::remove(home() + "/config.yaml");
  EXPECT_TRUE(list_bot_peers(home()).empty());
}

TEST_F(PeerResolution, ResolutionTable) {
  write_file("config.yaml",
             "bot_peers:\n"
             "  build-bot: {url: 'http://127.0.0.1:9000/api'}\n"
             "  slash-bot: {url: 'http://127.0.0.1:9000/api/'}\n"
             "  \" spaced \": {url: 'http://127.0.0.1:9000/'}\n"
             "  ftp-bot: {url: 'ftp://127.0.0.1/'}\n"
             "  number-bot: {url: 8080}\n"
             "  far-bot: {url: 'http://10.0.0.1:9000/'}\n"
             "  sub-bot: {url: 'http://bot.localhost:9000/'}\n"
             "  six-bot: {url: 'http://[::1]:9000/'}\n"
             "  tls-bot: {url: 'https://peer.example/api'}\n"
             "  nokey-bot: {url: 'http://localhost:9000/'}\n"
             "  Caps_Bot: {url: 'HTTP://LOCALHOST:9000/x/'}\n");
  struct Case {
    std::string peer;
    std::optional<std::string> profile;
    std::string url;  // resolved, or empty when refused
    PeerErrorKind kind = PeerErrorKind::invalid_request;
    std::string message{};
  };
  const std::string bounded = "peer_name and profile_name must be bounded Tovrin identifiers";
  const std::vector<Case> cases = {
      {"build-bot", std::nullopt, "http://127.0.0.1:9000/api"},
      {" build-bot\t", "dev", "http://127.0.0.1:9000/p/dev/"},
      {"slash-bot", " dev ", "http://127.0.0.1:9000/api/p/dev/"},
      {"six-bot", "Dev_2", "http://[::1]:9000/p/Dev_2/"},
      {"tls-bot", "dev", "https://peer.example/p/dev/"},
      {"Caps_Bot", std::nullopt, "http://localhost:9000/x/"},
      {"build-bot", "", "", PeerErrorKind::invalid_request, bounded},
      {"build-bot", "  ", "", PeerErrorKind::invalid_request, bounded},
      {"build-bot", "../x", "", PeerErrorKind::invalid_request, bounded},
      {"", std::nullopt, "", PeerErrorKind::invalid_request, bounded},
      {std::string(65, 'a'), std::nullopt, "", PeerErrorKind::invalid_request, bounded},
      {"-dash", std::nullopt, "", PeerErrorKind::invalid_request, bounded},
      {"spaced", std::nullopt, "", PeerErrorKind::not_found, "Tovrin peer 'spaced' is not registered"},
      {"caps_bot", std::nullopt, "", PeerErrorKind::not_found, "Tovrin peer 'caps_bot' is not registered"},
      {"ftp-bot", std::nullopt, "", PeerErrorKind::protocol_mismatch, "Tovrin peer URL must use HTTP or HTTPS"},
      {"number-bot", std::nullopt, "", PeerErrorKind::protocol_mismatch,
       "Tovrin peer 'number-bot' has an invalid HTTP(S) URL"},
      {"far-bot", std::nullopt, "", PeerErrorKind::protocol_mismatch,
       "Tovrin peer 'far-bot' must use HTTPS unless it is on this host"},
      {"sub-bot", std::nullopt, "", PeerErrorKind::protocol_mismatch,
       "Tovrin peer 'sub-bot' must use HTTPS unless it is on this host"},
      {"nokey-bot", std::nullopt, "", PeerErrorKind::auth_failed,
       "Tovrin peer 'nokey-bot' has no backend credential configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("peer '" + c.peer + "' profile " + (c.profile ? "'" + *c.profile + "'" : "none"));
    const auto got = resolve_peer_target(settings_, home(), c.peer, c.profile);
    if (c.url.empty()) {
      ASSERT_FALSE(got.has_value()) << got->url;
      EXPECT_EQ(kind_name(got.error().kind), kind_name(c.kind));
      EXPECT_EQ(got.error().message, c.message);
      EXPECT_FALSE(got.error().retryable);
      EXPECT_EQ(got.error().direction, "ombrel_to_peer");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->url, c.url);
    EXPECT_EQ(got->name, core::trim(c.peer));
  }
  EXPECT_EQ(target("build-bot").token, "tok-build");
  EXPECT_EQ(profile_or_default(std::nullopt), "default");
  EXPECT_EQ(profile_or_default(" \n"), "default");
  EXPECT_EQ(profile_or_default(" dev "), "dev");
}

TEST_F(PeerResolution, CredentialTable) {
  write_file(".env",
             "# TOVRIN_PEER_HASH_KEY=commented\n"
             "TOVRIN_PEER_PLAIN_KEY=plain-value\n"
             "export TOVRIN_PEER_EXPORTED_KEY=exported\n"
             "  TOVRIN_PEER_SPACED_KEY  =   spaced value  \n"
             "TOVRIN_PEER_DQ_KEY=\"double quoted\"\n"
             "TOVRIN_PEER_SQ_KEY='single quoted'\n"
             "TOVRIN_PEER_EQ_KEY=a=b=c\n"
             "TOVRIN_PEER_DUP_KEY=first\n"
             "TOVRIN_PEER_DUP_KEY=second\n"
             "TOVRIN_PEER_BLANK_ENV_KEY=from-file\n"
             "TOVRIN_PEER_CRLF_KEY=crlf\r\n"
             "TOVRIN_PEER_EMPTY_KEY=\n"
             "TOVRIN_PEER_NOEQ_KEY\n"
             "tovrin_peer_lower_key=lower\n"
             "TOVRIN_PEER_LOWER_KEY_X=other\n"
             "TOVRIN_PEER_ENV_WINS_KEY=from-file\n");
  PeerSettings settings;
  settings.credential_variables = {{"TOVRIN_PEER_BLANK_ENV_KEY", " \t "},
                                   {"TOVRIN_PEER_ENV_WINS_KEY", "  from-env "},
                                   {"TOVRIN_PEER_BAD_UTF8_KEY", "\xff"}};
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"plain", "plain-value"},
      {"exported", "exported"},
      {"spaced", "spaced value"},
      {"dq", "double quoted"},
      {"sq", "single quoted"},
      {"eq", "a=b=c"},
      {"dup", "first"},
      {"blank-env", std::nullopt},
      {"crlf", "crlf"},
      {"empty", std::nullopt},
      {"noeq", std::nullopt},
      {"hash", std::nullopt},
      {"lower", std::nullopt},
      {"env-wins", "from-env"},
      {"bad-utf8", std::nullopt},
      {"missing", std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(peer_credential(settings, home(), name), expected) << name;
  }
  std::filesystem::remove(home() + "/.env");
  EXPECT_EQ(peer_credential(settings, home(), "plain"), std::nullopt);
  EXPECT_EQ(peer_credential(settings, home(), "env-wins"), "from-env");
}

// ---------------------------------------------------------------------------
// The client: answers decoded and classified.

http::ClientResponse answer(long status, std::string body, std::string content_type = "application/json") {
  http::ClientResponse r;
  r.status = status;
  r.body = std::move(body);
  if (!content_type.empty()) r.headers.add("Content-Type", std::move(content_type));
  return r;
}

TEST(PeerDecode, StatusAndBodyTable) {
  struct Case {
    http::ClientResponse response;
    std::optional<Json> value;  // a success
    PeerErrorKind kind = PeerErrorKind::remote_failure;
    std::string message{};
    bool retryable = false;
  };
  const std::string utf16 = std::string("\xFF\xFE", 2) + std::string("[\0\"\0\xE9\0\"\0]\0", 10);
  const std::string utf16be = std::string("\xFE\xFF", 2) + std::string("\0[\0\"\0\xE9\0\"\0]", 10);
  const std::vector<Case> cases = {
      {answer(200, "[]"), Json::array()},
      {answer(201, " {\"a\":1} "), Json{{"a", 1}}},
      {answer(200, "\"text\""), Json("text")},
      {answer(200, utf16), Json::array({"\xC3\xA9"})},
      {answer(200, utf16be), Json::array({"\xC3\xA9"})},
      {answer(200, "\xEF\xBB\xBF[1]"), Json::array({1})},
      {answer(200, "[\"caf\xE9\"]", "application/json; charset=latin1"), Json::array({"caf\xC3\xA9"})},
      {answer(200, "[\"\x80\"]", "application/json;Charset=\"windows-1252\""), Json::array({"\xE2\x82\xAC"})},
      {answer(200, "[\"caf\xE9\"]", "application/json; charset=no-such"), Json::array({"caf\xEF\xBF\xBD"})},
      {answer(200, "[\"caf\xE9\"]"), Json::array({"caf\xEF\xBF\xBD"})},
      {answer(200, "ok"), std::nullopt, PeerErrorKind::protocol_mismatch,
       "peer returned a non-JSON or non-object response"},
      {answer(200, ""), std::nullopt, PeerErrorKind::protocol_mismatch,
       "peer returned a non-JSON or non-object response"},
      {answer(200, "[1] [2]"), std::nullopt, PeerErrorKind::protocol_mismatch,
       "peer returned a non-JSON or non-object response"},
      {answer(409, R"({"error":{"message":"Compression in progress"}})"), std::nullopt,
       PeerErrorKind::compression_conflict, "Compression in progress", true},
      {answer(409, R"({"error":"conflict"})"), std::nullopt, PeerErrorKind::remote_failure, "conflict"},
      {answer(503, "<html>down</html>", "text/html"), std::nullopt, PeerErrorKind::offline, "peer returned HTTP 503",
       true},
      {answer(500, R"({"error":{"message":7}})"), std::nullopt, PeerErrorKind::offline, "peer returned HTTP 500",
       true},
      {answer(400, R"({"error":"bad input"})"), std::nullopt, PeerErrorKind::invalid_request, "bad input"},
      {answer(401, ""), std::nullopt, PeerErrorKind::auth_failed, "peer returned HTTP 401"},
      {answer(403, R"({"error":{"message":"no"}})"), std::nullopt, PeerErrorKind::auth_failed, "no"},
      {answer(404, R"({"error":{"message":"unknown run"}})"), std::nullopt, PeerErrorKind::not_found, "unknown run"},
      {answer(302, ""), std::nullopt, PeerErrorKind::remote_failure, "peer returned HTTP 302"},
      {answer(302, R"({"error":"moved"})"), std::nullopt, PeerErrorKind::remote_failure, "moved"},
      {answer(429, "[]"), std::nullopt, PeerErrorKind::remote_failure, "peer returned HTTP 429"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.response.status) + " " + c.response.body);
    const auto got = decode_peer_response(c.response);
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *c.value);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(kind_name(got.error().kind), kind_name(c.kind));
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_EQ(got.error().retryable, c.retryable);
  }
}

class PeerClient : public PeerFixture {};

TEST_F(PeerClient, SendsBearerAndClassifiesFailures) {
  write_peers();
  const std::string big(kPeerReplyCap + 1, 'x');
  set_rules({peer_rule("/v1/moved", {{"redirect", peer_.url() + "/v1/followed"}, {"status", 302}}),
             peer_rule("/v1/silent", {{"no_response", true}}),
             peer_rule("/v1/cut", {{"status", 200}, {"body", "{\"run_id\":"}, {"content_length", 400},
                                   {"close_after", 10}}),
             peer_rule("/v1/big", {{"status", 200}, {"body", big}}),
             peer_rule("/v1/big-chunked", {{"status", 200}, {"body", big}, {"chunked", 65536}}),
             peer_rule("/v1/full", {{"status", 200}, {"body", std::string(kPeerReplyCap - 2, ' ') + "[]"}})});
  const PeerTarget peer = target("peer");

  auto ok = get(peer, "/v1/capabilities");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ((*ok)["features"]["runs_idempotency"]["supported"], true);
  auto seen = peer_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["details"]["method"], "GET");
  EXPECT_EQ(seen[0]["details"]["path"], "/v1/capabilities");
  bool bearer = false;
  for (const auto& h : seen[0]["details"]["headers"]) bearer |= h[0] == "Authorization" && h[1] == "Bearer tok-peer";
  EXPECT_TRUE(bearer) << seen[0].dump();

  auto full = get(peer, "v1/full");
  ASSERT_TRUE(full.has_value()) << full.error().message;

  struct Case {
    std::string path;
    PeerErrorKind kind;
    std::string message{};
    bool retryable;
  };
  const std::vector<Case> cases = {
      {"v1/moved", PeerErrorKind::remote_failure, "peer returned HTTP 302", false},
      {"v1/cut", PeerErrorKind::offline, "Tovrin peer 'peer' is offline or unavailable", true},
      {"v1/big", PeerErrorKind::protocol_mismatch, "peer response exceeded 1048576 bytes", false},
      {"v1/big-chunked", PeerErrorKind::protocol_mismatch, "peer response exceeded 1048576 bytes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto got = get(peer, c.path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(kind_name(got.error().kind), kind_name(c.kind));
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_EQ(got.error().retryable, c.retryable);
  }
  for (const auto& call : peer_requests()) EXPECT_NE(call["details"]["path"], "/v1/followed") << "redirect followed";

  // A credential with a line break never reaches the wire: refused before
  // anything is sent.
  const std::size_t before = peer_requests().size();
  const auto smuggled = get(target("nl-bot"), "v1/capabilities");
  ASSERT_FALSE(smuggled.has_value());
  EXPECT_EQ(kind_name(smuggled.error().kind), "offline");
  EXPECT_EQ(smuggled.error().message, "Tovrin peer 'nl-bot' is offline or unavailable");
  EXPECT_EQ(peer_requests().size(), before);
}

TEST_F(PeerClient, TimeoutAndConnectionFailures) {
  const auto& tls = test::TestTlsFiles::get();
  const std::string d = tls.dir.path().string();
  ft::PlatformServer trusted(fake_.home(), "peer",
                             {{"TOVRIN_FAKE_TLS_CERT", tls.cert.string()}, {"TOVRIN_FAKE_TLS_KEY", tls.key.string()}});
  ft::PlatformServer unknown(fake_.home(), "peer",
                             {{"TOVRIN_FAKE_TLS_CERT", d + "/other-ca.pem"}, {"TOVRIN_FAKE_TLS_KEY", d + "/other-ca.key"}});
  write_peers("  trusted: {url: 'https://localhost:" + std::to_string(trusted.port()) + "/'}\n" +
              "  unknown: {url: 'https://localhost:" + std::to_string(unknown.port()) + "/'}\n" +
              "  closed: {url: 'http://127.0.0.1:" + std::to_string(closed_port()) + "/'}\n");
  settings_.credential_variables["TOVRIN_PEER_TRUSTED_KEY"] = "tok-trusted";
  settings_.credential_variables["TOVRIN_PEER_UNKNOWN_KEY"] = "tok-unknown";
  settings_.credential_variables["TOVRIN_PEER_CLOSED_KEY"] = "tok-closed";
  set_rules({peer_rule("/v1/silent", {{"no_response", true}})});

  auto verified = get(target("trusted", "dev"), "v1/runs/r1");
  ASSERT_TRUE(verified.has_value()) << verified.error().message;
  EXPECT_EQ(*verified, (Json{{"run_id", "r1"}, {"status", "running"}}));

  const std::string unreachable = "' is unreachable from Ombrel; verify its outbound dial target, tunnel, or NAT route";
  for (const std::string name : {"unknown", "closed"}) {
    const auto got = get(target(name), "v1/capabilities");
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_EQ(kind_name(got.error().kind), "nat_unreachable") << name;
    EXPECT_EQ(got.error().message, "Tovrin peer '" + name + unreachable);
    EXPECT_TRUE(got.error().retryable);
  }

  // The whole-exchange deadline, as a black-box test shortens it.
  settings_.request_timeout = 1s;
  const auto silent = get(target("peer"), "v1/silent");
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(kind_name(silent.error().kind), "timeout");
  EXPECT_EQ(silent.error().message, "Tovrin peer 'peer' timed out");
  EXPECT_TRUE(silent.error().retryable);
}

// ---------------------------------------------------------------------------
// The routes, through the fleet's router.

class PeerRoutes : public PeerFixture {
 protected:
  PeerRoutes() {
    const auto layout = std::make_shared<const tovrin::Layout>(test::layout_for_home(fake_.home().home.string()));
    platform_ = std::make_shared<tovrin::Platform>(
        tovrin::PlatformConfig{layout, fake_.home().home.string() + "/data", std::nullopt, {}}, context_);
    FleetSettings fleet_settings;
    fleet_settings.peers = settings_;
    service_ = std::make_shared<FleetService>(context_, platform_, FleetOauthParts{}, fleet_settings);
    register_routes(router_, service_);
    write_peers("  far: {url: 'http://10.0.0.1:9/'}\n");
    set_rules({peer_rule("/p/cap-false/v1/capabilities",
                         {{"status", 200}, {"body_json", {{"features", {{"runs_idempotency", {{"supported", false}}}}}}}}),
               peer_rule("/p/cap-string/v1/capabilities",
                         {{"status", 200},
                          {"body_json", {{"features", {{"runs_idempotency", {{"supported", "true"}}}}}}}}),
               peer_rule("/p/cap-absent/v1/capabilities", {{"status", 200}, {"body_json", {{"features", Json::object()}}}}),
               peer_rule("/p/cap-array/v1/capabilities", {{"status", 200}, {"body_json", Json::array({true})}}),
               peer_rule("/v1/runs/bare", {{"status", 200}, {"body_json", {{"run_id", "x"}}}}),
               peer_rule("/v1/runs/empty-id", {{"status", 200}, {"body_json", {{"run_id", ""}}}}),
               peer_rule("/v1/runs/number-id", {{"status", 200}, {"body_json", {{"run_id", 7}}}}),
               peer_rule("/v1/runs/listed", {{"status", 200}, {"body_json", Json::array()}}),
               peer_rule("/v1/runs/full",
                         {{"status", 200},
                          {"body_json", {{"run_id", "full"}, {"status", ""}, {"output", "done"}, {"error", 3}}}}),
               peer_rule("/v1/runs/gone", {{"status", 404}, {"body_json", {{"error", {{"message", "no run gone"}}}}}}),
               peer_rule("/v1/runs/bom",
                         {{"status", 200},
                          {"body_b64", core::base64_encode(std::string("\xFF\xFE", 2) +
                                                           std::string("{\0\"\0r\0u\0n\0_\0i\0d\0\"\0:\0\"\0\xE9\0\"\0}\0", 28))}}),
               peer_rule("/v1/runs/latin",
                         {{"status", 200},
                          {"headers", {{"Content-Type", "application/json; charset=iso-8859-1"}}},
                          {"body_b64", core::base64_encode("{\"run_id\":\"latin\",\"output\":\"caf\xE9\"}")}})});
  }

  Json post(const std::string& path, const Json& body) {
    http::Request request("POST", path);
    request.headers.add("content-type", "application/json");
    request.body = body.dump();
    router_.prepare(request);
    const http::Reply reply = test::run_sync(router_.handle(request));
    last_status_ = reply.status;
    EXPECT_EQ(reply.status, 200) << path << " " << reply.buffered_body();
    EXPECT_EQ(reply.headers.get("content-type"), "application/json");
    return Json::parse(reply.buffered_body());
  }
  static Json refusal(const std::string& kind, const std::string& message, bool retryable = false) {
    return {{"ok", false},
            {"error", {{"kind", kind}, {"message", message}, {"retryable", retryable}, {"direction", "ombrel_to_peer"}}}};
  }
  std::vector<std::string> seen_paths() const {
    std::vector<std::string> out;
    for (const auto& c : peer_requests()) out.push_back(c["details"]["method"].get<std::string>() + " " +
                                                        c["details"]["path"].get<std::string>());
    return out;
  }

  test::TestServiceContext context_;
  std::shared_ptr<tovrin::Platform> platform_;
  std::shared_ptr<FleetService> service_;
  http::Router router_;
  int last_status_ = 0;
};

const std::string kGate =
    "peer Bot Chat is unavailable: Tovrin must advertise tovrin.bot-chat.hidden-registry.v1 before Ombrel can "
    "discover or create the hidden canonical session";

TEST_F(PeerRoutes, DirectMessageChecksThenStopsAtTheGate) {
  const std::string limit(65536, 'm');
  struct Case {
    Json body;
    Json reply;
  };
  const std::string too_long = "message must be 1-65536 UTF-8 bytes";
  const std::vector<Case> cases = {
      {{{"peer_name", "peer"}, {"message", " \n\t "}}, refusal("invalid_request", too_long)},
      {{{"peer_name", "nowhere"}, {"message", ""}}, refusal("invalid_request", too_long)},
      {{{"peer_name", "peer"}, {"message", limit + "m"}}, refusal("invalid_request", too_long)},
      {{{"peer_name", "peer"}, {"message", std::string(65535, 'm') + "\xC3\xA9"}},
       refusal("invalid_request", too_long)},
      {{{"peer_name", "nowhere"}, {"message", "hi"}},
       refusal("not_found", "Tovrin peer 'nowhere' is not registered")},
      {{{"peer_name", "far"}, {"message", "hi"}},
       refusal("protocol_mismatch", "Tovrin peer 'far' must use HTTPS unless it is on this host")},
      {{{"peer_name", "peer"}, {"message", "  " + limit + "\n"}}, refusal("protocol_mismatch", kGate)},
      {{{"peer_name", "peer"}, {"profile_name", nullptr}, {"message", "hi"}}, refusal("protocol_mismatch", kGate)},
      {{{"peer_name", " peer "}, {"profile_name", "dev"}, {"message", "hi"}}, refusal("protocol_mismatch", kGate)},
  };
  for (const auto& c : cases) EXPECT_EQ(post("/api/peer/dm", c.body), c.reply) << c.body.dump().substr(0, 200);
  EXPECT_TRUE(peer_requests().empty()) << "a direct message never reaches a peer";
}

TEST_F(PeerRoutes, RunStartProbesCapabilitiesThenStopsAtTheGate) {
  const Json base = {{"peer_name", "peer"}, {"input", "go"}, {"idempotency_key", "key-1"}};
  auto with = [&](Json changes) {
    Json b = base;
    b.update(changes);
    return b;
  };
  const std::string idem = "idempotency_key must contain 1-255 visible ASCII characters";
  const std::string no_caps = "peer does not advertise idempotent asynchronous runs";
  struct Case {
    Json body;
    Json reply;
    std::vector<std::string> requests;  // what the peer saw
  };
  const std::vector<Case> cases = {
      {with({{"input", " "}, {"idempotency_key", "has blank"}}),
       refusal("invalid_request", "input must be 1-65536 UTF-8 bytes"), {}},
      {with({{"idempotency_key", ""}}), refusal("invalid_request", idem), {}},
      {with({{"idempotency_key", "has blank"}}), refusal("invalid_request", idem), {}},
      {with({{"idempotency_key", std::string(256, 'k')}}), refusal("invalid_request", idem), {}},
      {with({{"idempotency_key", " " + std::string(255, 'k') + " "}, {"peer_name", "nowhere"}}),
       refusal("not_found", "Tovrin peer 'nowhere' is not registered"), {}},
      {with({{"profile_name", "cap-false"}}), refusal("protocol_mismatch", no_caps),
       {"GET /p/cap-false/v1/capabilities"}},
      {with({{"profile_name", "cap-string"}}), refusal("protocol_mismatch", no_caps),
       {"GET /p/cap-string/v1/capabilities"}},
      {with({{"profile_name", "cap-absent"}}), refusal("protocol_mismatch", no_caps),
       {"GET /p/cap-absent/v1/capabilities"}},
      {with({{"profile_name", "cap-array"}}), refusal("protocol_mismatch", no_caps),
       {"GET /p/cap-array/v1/capabilities"}},
      {base, refusal("protocol_mismatch", kGate), {"GET /v1/capabilities"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump().substr(0, 200));
    std::filesystem::remove(fake_.home().call_log);
    EXPECT_EQ(post("/api/peer/runs", c.body), c.reply);
    EXPECT_EQ(seen_paths(), c.requests);
  }
}

TEST_F(PeerRoutes, RunStatusAndStopForwardOnce) {
  struct Case {
    std::string path;
    Json body;
    Json reply;
    std::vector<std::string> requests;
  };
  const Json runs = {{"contract_version", "ombrel.peer-messaging.v1"}, {"gateway_id", "peer:peer"}};
  auto data = [&](std::string profile, std::string run, std::string status, Json output, Json error) {
    Json d = runs;
    d["profile_name"] = std::move(profile);
    d["run_id"] = std::move(run);
    d["status"] = std::move(status);
    d["output"] = std::move(output);
    d["error"] = std::move(error);
    return Json{{"ok", true}, {"data", d}};
  };
  const std::string omitted = "peer run status omitted run_id";
  const std::vector<Case> cases = {
      {"status", {{"peer_name", "peer"}, {"run_id", " run-1 "}}, data("default", "run-1", "running", nullptr, nullptr),
       {"GET /v1/runs/run-1"}},
      {"status", {{"peer_name", "peer"}, {"profile_name", "dev"}, {"run_id", "run-1"}},
       data("dev", "run-1", "running", nullptr, nullptr), {"GET /p/dev/v1/runs/run-1"}},
      {"stop", {{"peer_name", "peer"}, {"run_id", "run-2"}}, data("default", "run-2", "stopping", nullptr, nullptr),
       {"POST /v1/runs/run-2/stop"}},
      {"status", {{"peer_name", "peer"}, {"run_id", "bare"}}, data("default", "x", "unknown", nullptr, nullptr),
       {"GET /v1/runs/bare"}},
      {"status", {{"peer_name", "peer"}, {"run_id", "full"}}, data("default", "full", "", "done", nullptr),
       {"GET /v1/runs/full"}},
      {"status", {{"peer_name", "peer"}, {"run_id", "bom"}}, data("default", "\xC3\xA9", "unknown", nullptr, nullptr),
       {"GET /v1/runs/bom"}},
      {"status", {{"peer_name", "peer"}, {"run_id", "latin"}},
       data("default", "latin", "unknown", "caf\xC3\xA9", nullptr), {"GET /v1/runs/latin"}},
      {"status", {{"peer_name", "peer"}, {"run_id", "empty-id"}}, refusal("protocol_mismatch", omitted),
       {"GET /v1/runs/empty-id"}},
      {"status", {{"peer_name", "peer"}, {"run_id", "number-id"}}, refusal("protocol_mismatch", omitted),
       {"GET /v1/runs/number-id"}},
      {"status", {{"peer_name", "peer"}, {"run_id", "listed"}}, refusal("protocol_mismatch", omitted),
       {"GET /v1/runs/listed"}},
      {"status", {{"peer_name", "peer"}, {"run_id", "gone"}}, refusal("not_found", "no run gone"),
       {"GET /v1/runs/gone"}},
      {"status", {{"peer_name", "peer"}, {"run_id", std::string(65, 'r')}},
       refusal("invalid_request", "run_id must be a bounded Tovrin identifier"), {}},
      {"stop", {{"peer_name", "nowhere"}, {"run_id", "../x"}},
       refusal("invalid_request", "run_id must be a bounded Tovrin identifier"), {}},
      {"stop", {{"peer_name", "nowhere"}, {"run_id", "r"}},
       refusal("not_found", "Tovrin peer 'nowhere' is not registered"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.dump());
    std::filesystem::remove(fake_.home().call_log);
    EXPECT_EQ(post("/api/peer/runs/" + c.path, c.body), c.reply);
    EXPECT_EQ(seen_paths(), c.requests);
  }
  // The stop carries exactly {} and the bearer; no reply holds the token.
  std::filesystem::remove(fake_.home().call_log);
  const Json stopped = post("/api/peer/runs/stop", {{"peer_name", "peer"}, {"run_id", "run-3"}});
  EXPECT_EQ(stopped.dump().find("tok-peer"), std::string::npos);
  const auto calls = peer_requests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["details"]["body"], "{}");
  bool bearer = false, json_type = false;
  for (const auto& h : calls[0]["details"]["headers"]) {
    bearer |= h[0] == "Authorization" && h[1] == "Bearer tok-peer";
    json_type |= h[0] == "Content-Type" && h[1] == "application/json";
  }
  EXPECT_TRUE(bearer && json_type) << calls[0].dump();
}

TEST_F(PeerRoutes, BodiesWithUnknownOrMissingMembersAreRefusedBeforeTheHandler) {
  for (const auto& [path, body] : std::vector<std::pair<std::string, Json>>{
           {"/api/peer/dm", {{"peer_name", "peer"}, {"message", "hi"}, {"text", "x"}}},
           {"/api/peer/runs/status", {{"peer_name", "peer"}}},
           {"/api/peer/runs/stop", {{"peer_name", "peer"}, {"run_id", 7}}},
           {"/api/peer/runs", {{"peer_name", "peer"}, {"input", "x"}}}}) {
    http::Request request("POST", path);
    request.headers.add("content-type", "application/json");
    request.body = body.dump();
    router_.prepare(request);
    const http::Reply reply = test::run_sync(router_.handle(request));
    EXPECT_GE(reply.status, 400) << path << " " << body.dump();
  }
  EXPECT_TRUE(peer_requests().empty());
}

}  // namespace
}  // namespace ombrel::fleet::peer_test
