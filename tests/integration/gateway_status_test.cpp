// GET /api/gateway/status through the real server: an approver signed in,
// the stand-in first on PATH, and the gateway's files written by the
// fixture. The whole reply is pinned by a golden document; then the pairing
// list fails and hangs, and a FIFO takes the state file's place.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/server_launcher.hpp"
#include "support/test_paths.hpp"

namespace {

namespace ft = ombrel::test::fake_tovrin;
using Json = nlohmann::json;

Json gateway_state() {
  return {{"pid", 123},
          {"gateway_state", "running"},
          {"served_profiles", {"work"}},
          {"platforms",
           {{"telegram", {{"state", "connected"}, {"listener_base", "http://127.0.0.1:8644/tg"}}},
            {"api_server", {{"state", "connected"}, {"listener_base", "http://[::1]:8642"}}},
            {"work:slack", {{"state", "connected"}, {"ingress_url", "https://hooks.example.test/p/work/slack?k=1"}}},
            {"work:discord", {{"state", "stopped"}, {"ingress_url", "https://hooks.example.test/p/work/discord"}}},
            {"ops:email", {{"ingress_url", "ftp://user:pw@mail.example.test/"}}}}}};
}

Json fixture() {
  const std::string config =
      "model: m\r\n"
      "multiplex_profiles: yes\r\n"
      "gateway:\r\n"
      "  platforms:\r\n"
      "    telegram: {enabled: no}\r\n"
      "    Telegram: {}\r\n"
      "    my-bot: true\r\n"
      "platforms:\r\n"
      "  ignored: {}\r\n";
  return {{"root",
           {{"config_text", config},
            {"state_db", false},
            {"gateway", {{"running", true}, {"pid", 4242}}},
            {"env_text", "# comment\nexport TELEGRAM_HOME_CHANNEL='-100123'\nSLACK_HOME_CHANNEL=\"\"\n"}}},
          {"profiles", {{"work", {{"state_db", false}}}}},
          {"files",
           {{".tovrin/config.env", "SLACK_HOME_CHANNEL=C42\r\nDISCORD_HOME_CHANNEL_THREAD_ID=7\r\n"},
            {".tovrin/gateway_state.json", gateway_state().dump()},
            {".tovrin/gateway_migration.json",
             Json{{"primary", "work"}, {"secondaries", {"ops", {{"profile_name", "qa"}}, "Bad Name"}}}.dump()}}}};
}

std::string read_golden(const std::string& name) {
  std::ifstream in(ombrel::test::source_dir() + "/tests/integration/fixtures/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Json cli_rule(const std::string& id, Json effect) {
  return {{"id", id}, {"surface", "cli"}, {"match", {{"command_prefix", {"pairing", "list"}}}}, {"do", std::move(effect)}};
}

TEST(GatewayStatusServing, WholeReplyThenPairingFaultsAndAFifoStateFile) {
  ft::FakeTovrin platform(fixture());
  std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
  env["OMBREL_DATA_DIR"] = platform.home().home.string() + "/data";
  env["AUTH_OPERATOR_USERNAME"] = "operator";
  env["AUTH_PASSWORD"] = "dummy-operator-password";
  env["OMBREL_APPROVAL_ALLOWED_EMAILS"] = " , Operator@Localhost";
  // The commands' 15 seconds become 4.5.
  env["OMBREL_TEST_DURATION_SCALE"] = "0.3";
  ombrel::test::ServerLauncher server(env);
  ASSERT_TRUE(server.start()) << server.child().err();
  ombrel::test::HttpClient http("127.0.0.1", server.port(), std::chrono::seconds(60));
  EXPECT_EQ(http.get("/api/gateway/status").status, 401);
  const auto op = ombrel::test::sign_in_operator(http, server.port(), "operator", "dummy-operator-password");
  ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;

  auto first = http.get("/api/gateway/status", op.guarded);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("content-type"), "application/json");
  Json body = Json::parse(first.body);
  const std::string refreshed = body["refreshed_at"];
  EXPECT_TRUE(refreshed.ends_with("+00:00")) << refreshed;
  body.erase("refreshed_at");
  EXPECT_EQ(body, Json::parse(read_golden("gateway_status_reply.json"))) << body.dump(2);
  // No path of this machine leaves in the reply.
  EXPECT_EQ(first.body.find(platform.home().home.string()), std::string::npos) << first.body;

  ft::set_rules(platform.home(), Json::array({cli_rule("fails", {{"stdout", "partial\n"}, {"exit", 1}})}));
  auto failed = http.get("/api/gateway/status", op.guarded);
  ASSERT_EQ(failed.status, 200) << failed.body;
  EXPECT_EQ(Json::parse(failed.body)["pairings"], (Json{{"raw", "partial"}, {"available", false}}));

  ft::set_rules(platform.home(), Json::array({cli_rule("hangs", {{"hang", true}})}));
  auto hung = http.get("/api/gateway/status", op.guarded);
  ASSERT_EQ(hung.status, 200) << hung.body;
  EXPECT_EQ(Json::parse(hung.body)["pairings"], (Json{{"raw", ""}, {"available", false}}));

  // A FIFO in the state file's place, with no writer: read as unreadable,
  // and the reply does not wait on it.
  ft::clear_rules(platform.home());
  const auto state = platform.home().tovrin_home / "gateway_state.json";
  std::filesystem::remove(state);
  ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0);
  auto fifo = http.get("/api/gateway/status", op.guarded);
  ASSERT_EQ(fifo.status, 200) << fifo.body;
  const Json topology = Json::parse(fifo.body)["topology"];
  EXPECT_EQ(topology["warnings"], Json({"gateway_state_unreadable"}));
  EXPECT_EQ(topology["listeners"], Json::array());
  EXPECT_EQ(topology["mode"], "migrating");
}

}  // namespace
