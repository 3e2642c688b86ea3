// The fleet's update observability through the real server: the stand-in
// as this device's `tovrin` and dashboard (which insists on the read token)
// and as a remote gateway, and the read token's start-up check when the
// dashboard is named by plain http on another host.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <map>
#include <string>

#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/server_launcher.hpp"

namespace {

namespace ft = ombrel::test::fake_tovrin;
using Json = nlohmann::json;

constexpr const char* kReadToken = "update-read-token-7f3a";

std::map<std::string, std::string> server_env(const ft::FakeTovrin& platform) {
  std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
  env["OMBREL_DATA_DIR"] = platform.home().home.string() + "/data";
  env["AUTH_OPERATOR_USERNAME"] = "operator";
  env["AUTH_PASSWORD"] = "dummy-operator-password";
  env["OMBREL_TOVRIN_UPDATE_READ_TOKEN"] = kReadToken;
  return env;
}

TEST(FleetUpdateObservabilityServing, RowsWithTheTokenOnlyOnThisDevice) {
  ft::FakeTovrin platform(Json{{"root", {{"state_db", false}, {"gateway", {{"running", true}, {"pid", 77}}}}}});
  ft::PlatformServer local(platform.home(), "local");
  ft::PlatformServer remote(platform.home(), "remote");
  // This device's dashboard answers its update status only with the token.
  ft::set_rules(platform.home(),
                Json::array({{{"id", "token"},
                              {"surface", "http"},
                              {"match", {{"role", "local"}, {"header.x-tovrin-session-token", {{"absent", true}}}}},
                              {"do", {{"status", 401}}}}}));
  std::ofstream(platform.home().registry)
      << Json{{"primary", "edge"},
              {"connections", {{{"id", "edge"}, {"kind", "remote"}, {"label", "Edge"}, {"url", remote.url() + "/"}}}}}
             .dump();
  auto env = server_env(platform);
  env["OMBREL_TOVRIN_DASHBOARD_URL"] = local.url();
  ombrel::test::ServerLauncher server(env);
  ASSERT_TRUE(server.start()) << server.child().err();
  ombrel::test::HttpClient http("127.0.0.1", server.port(), std::chrono::seconds(60));
  EXPECT_EQ(http.get("/api/fleet/update-observability").status, 401);
  const auto op = ombrel::test::sign_in_operator(http, server.port(), "operator", "dummy-operator-password");
  ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;

  auto reply = http.get("/api/fleet/update-observability", op.guarded);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "application/json");
  const Json body = Json::parse(reply.body);
  EXPECT_EQ(body["schema_version"], 2);
  EXPECT_EQ(body["read_only"], true);
  ASSERT_EQ(body["rows"].size(), 2u) << reply.body;
  for (const auto& row : body["rows"]) {
    EXPECT_EQ(row["profile_name"], "default");
    EXPECT_EQ(row["status_capability"], "available") << row.dump();
    EXPECT_EQ(row["observed_at"], body["observed_at"]);
  }
  EXPECT_EQ(body["rows"][0]["gateway_id"], "edge");
  EXPECT_EQ(body["rows"][1]["gateway_id"], "local");
  EXPECT_EQ(body["rows"][1]["receipt_capability"], "unavailable");

  std::size_t with_token = 0;
  for (const auto& call : ft::read_calls(platform.home(), "http")) {
    const auto& d = call["details"];
    if (d["path"].get<std::string>().find("/api/tovrin/update/") == std::string::npos) continue;
    bool carried = false;
    for (const auto& h : d["headers"]) carried |= h[0] == "X-Tovrin-Session-Token" && h[1] == kReadToken;
    EXPECT_EQ(carried, d["role"] == "local") << d.dump();
    with_token += carried ? 1 : 0;
  }
  EXPECT_EQ(with_token, 2u);
  server.stop();
  EXPECT_EQ(server.child().err().find(kReadToken), std::string::npos);
}

TEST(FleetUpdateObservabilityServing, TokenForAPlainHttpDashboardElsewhereIsWithheldAndSaidSo) {
  ft::FakeTovrin platform(Json{{"root", {{"state_db", false}}}});
  auto env = server_env(platform);
  // Never contacted: no request is made in this test.
  env["OMBREL_TOVRIN_DASHBOARD_URL"] = "http://dashboard.example:9119";
  ombrel::test::ServerLauncher server(env);
  ASSERT_TRUE(server.start()) << server.child().err();
  EXPECT_TRUE(server.child().wait_for_stderr("OMBREL_TOVRIN_UPDATE_READ_TOKEN", std::chrono::seconds(60)))
      << server.child().err();
  server.stop();
  const std::string& err = server.child().err();
  const auto at = err.find("OMBREL_TOVRIN_UPDATE_READ_TOKEN");
  ASSERT_NE(at, std::string::npos);
  const auto line_start = err.rfind('\n', at);
  EXPECT_EQ(err.compare(line_start == std::string::npos ? 0 : line_start + 1, 7, "[WARN] "), 0) << err;
  EXPECT_EQ(err.find(kReadToken), std::string::npos);
}

// A receipt may be dated in any year, beyond what a nanosecond time point
// spans: one long past reads as stale (with its warning), one far ahead as
// fresh, as nearer dates do.
TEST(FleetUpdateObservabilityServing, ReceiptsDatedInAnyYearAreAgedInOrder) {
  ft::FakeTovrin platform(Json{{"root", {{"state_db", false}, {"gateway", {{"running", true}, {"pid", 77}}}}}});
  ft::PlatformServer remote(platform.home(), "remote");
  std::ofstream(platform.home().registry)
      << Json{{"primary", "edge"},
              {"connections", {{{"id", "edge"}, {"kind", "remote"}, {"label", "Edge"}, {"url", remote.url() + "/"}}}}}
             .dump();
  ombrel::test::ServerLauncher server(server_env(platform));
  ASSERT_TRUE(server.start()) << server.child().err();
  ombrel::test::HttpClient http("127.0.0.1", server.port(), std::chrono::seconds(60));
  const auto op = ombrel::test::sign_in_operator(http, server.port(), "operator", "dummy-operator-password");
  ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;

  for (const auto& [finished, stale] : {std::pair{"0000-01-01T00:00:00Z", true}, std::pair{"1442-06-15T12:00:00Z", true},
                                        std::pair{"2611-06-15T12:00:00Z", false}, std::pair{"9999-12-31T23:59:59Z", false}}) {
    const Json receipt{{"schema", 1},          {"started_at", finished}, {"finished_at", finished},
                       {"outcome", "success"}, {"attempt_id", "attempt_01"}, {"fleet", {{{"profile", "default"}}}}};
    ft::set_rules(platform.home(), Json::array({{{"id", "receipt"},
                                                 {"surface", "http"},
                                                 {"match", {{"path", "/api/tovrin/update/receipt/latest"}}},
                                                 {"do", {{"status", 200}, {"body_json", receipt}}}}}));
    auto reply = http.get("/api/fleet/update-observability?gateway_id=edge&profile_name=default", op.guarded);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json rows = Json::parse(reply.body)["rows"];
    ASSERT_EQ(rows.size(), 1u) << reply.body;
    EXPECT_TRUE(rows[0]["latest_receipt"]["ended_at"].is_string()) << reply.body;
    EXPECT_EQ(rows[0]["latest_receipt"]["stale"], stale) << finished;
    const bool warned = rows[0]["warnings"].dump().find("30-day freshness window") != std::string::npos;
    EXPECT_EQ(warned, stale) << rows[0]["warnings"].dump();
  }
}

}  // namespace
