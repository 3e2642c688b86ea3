// The gateway command routes through the real server, the stand-in first on
// its PATH: a signed-in approver checks and restarts the gateway and acts
// on pairings; a paired phone, signed in but no approver, starts nothing;
// a hung command answers 504 at the scaled deadline with its whole group
// gone, and the gateway a restart started outlives the command.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/server_launcher.hpp"
#include "support/wait.hpp"

namespace {

namespace ft = ombrel::test::fake_tovrin;
using Json = nlohmann::json;
using ombrel::test::HeaderList;
using ombrel::test::HttpClient;

constexpr std::string_view kGatewayToken = "gw-dummy-token-0123";

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

HeaderList with(HeaderList headers, HeaderList more) {
  headers.insert(headers.end(), more.begin(), more.end());
  return headers;
}

// A phone paired through the operator's approval: a bearer token whose
// caller is signed in, but not as an approver.
std::string pair_a_phone(HttpClient& http, const ombrel::test::SignedInOperator& op) {
  const HeaderList json_only{{"content-type", "application/json"}};
  const std::string verifier = "phone-verifier-0123456789";
  auto started = http.post("/api/pairing/initiate", Json{{"client_name", "Phone"}, {"verifier", verifier}}.dump(),
                           json_only);
  if (started.status != 200) return {};
  const Json start = Json::parse(started.body);
  const std::string approval = Json{{"pairing_id", start["pairing_id"]}, {"user_code", start["user_code"]}}.dump();
  if (http.post("/api/pairing/approve", approval, op.guarded_json).status != 200) return {};
  auto delivered = http.post("/api/pairing/poll",
                             Json{{"pairing_id", start["pairing_id"]}, {"verifier", verifier}}.dump(), json_only);
  return delivered.status == 200 ? Json::parse(delivered.body)["token"].get<std::string>() : std::string();
}

TEST(GatewayCommandServing, ApproverRunsCommandsOthersStartNothing) {
  ft::FakeTovrin platform(Json{{"root", {{"state_db", false}, {"gateway", {{"running", true}, {"pid", 4242}}}}}});
  std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
  env["OMBREL_DATA_DIR"] = platform.home().home.string() + "/data";
  env["AUTH_OPERATOR_USERNAME"] = "operator";
  env["AUTH_PASSWORD"] = "dummy-operator-password";
  env["OMBREL_APPROVAL_ALLOWED_EMAILS"] = "operator@localhost";
  env["OMBREL_GATEWAY_TOKEN"] = std::string(kGatewayToken);
  // The command deadline becomes 3 s.
  env["OMBREL_TEST_DURATION_SCALE"] = "0.2";
  ombrel::test::ServerLauncher server(env);
  ASSERT_TRUE(server.start()) << server.child().err();
  HttpClient http("127.0.0.1", server.port(), std::chrono::seconds(60));
  const auto op = ombrel::test::sign_in_operator(http, server.port(), "operator", "dummy-operator-password");
  ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;
  const HeaderList approver = with(op.guarded_json, {{"x-ombrel-gateway-token", std::string(kGatewayToken)}});
  const auto post = [&](const std::string& path, const std::string& body, const HeaderList& headers) {
    return http.post(path, body, headers);
  };
  const auto cli_calls = [&] { return ft::read_calls(platform.home(), "cli", "call"); };

  // Without the gateway token: 401 whatever the action.
  auto no_token = post("/api/gateway/action", R"({"action":"stop"})", op.guarded_json);
  EXPECT_EQ(no_token.status, 401) << no_token.body;

  auto status = post("/api/gateway/action", R"({"action":"status"})", approver);
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.header("content-type"), "application/json");
  EXPECT_EQ(Json::parse(status.body),
            (Json{{"ok", true},
                  {"action", "gateway status"},
                  {"message", "command completed"},
                  {"stdout", "Gateway for default: running (PID 4242)"},
                  {"stderr", ""}}));
  auto calls = cli_calls();
  ASSERT_EQ(calls.size(), 1u);
  const Json& call = calls[0];
  EXPECT_EQ(call["argv"].size(), 3u);
  EXPECT_EQ(call["argv"][1], "gateway");
  EXPECT_EQ(call["stdin"]["target"], "/dev/null");
  EXPECT_EQ(call["pgid"], call["pid"]) << "a group of its own";
  for (const char* secret : {"AUTH_PASSWORD", "OMBREL_GATEWAY_TOKEN"}) EXPECT_FALSE(call["env"].contains(secret));

  auto paired = post("/api/gateway/pairing/approve", R"({"platform":" Telegram ","code":" ab12CD "})", approver);
  ASSERT_EQ(paired.status, 200) << paired.body;
  EXPECT_EQ(Json::parse(paired.body)["action"], "pairing approve telegram ab12CD");
  const Json argv = cli_calls().back()["argv"];
  EXPECT_EQ(Json(std::vector<Json>(argv.begin() + 1, argv.end())), (Json{"pairing", "approve", "telegram", "ab12CD"}));
  auto dashed = post("/api/gateway/pairing/revoke", R"({"platform":"telegram","user_id":"-u"})", approver);
  EXPECT_EQ(dashed.status, 400);
  EXPECT_EQ(dashed.body, R"({"error":"invalid user id"})");
  auto resolve = post("/api/gateway/approvals/resolve", R"({"session_key":"abc","choice":"once","resolve_all":true})",
                      approver);
  EXPECT_EQ(resolve.status, 501);
  EXPECT_EQ(Json::parse(resolve.body)["error"],
            "live gateway approval resolution is not available over Ombrel yet; use /approve all or /deny in the "
            "source chat for session abc");

  // The restart's gateway leaves the command's session and outlives it.
  auto restarted = post("/api/gateway/action", R"({"action":" RESTART "})", approver);
  ASSERT_EQ(restarted.status, 200) << restarted.body;
  EXPECT_EQ(Json::parse(restarted.body)["action"], "gateway restart");
  const auto daemons = ft::read_calls(platform.home(), "gateway", "spawn");
  ASSERT_EQ(daemons.size(), 1u);
  const pid_t gateway = daemons[0]["pid"].get<pid_t>();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_TRUE(alive(gateway));
  ::kill(gateway, SIGKILL);

  // A phone is signed in but is no approver: refused, nothing started.
  const std::string token = pair_a_phone(http, op);
  ASSERT_FALSE(token.empty());
  const std::size_t before = cli_calls().size();
  auto phone = post("/api/gateway/pairing/clear-pending", "",
                    {{"authorization", "Bearer " + token},
                     {"origin", op.origin},
                     {"x-ombrel-gateway-token", std::string(kGatewayToken)}});
  EXPECT_EQ(phone.status, 403);
  EXPECT_EQ(phone.body, R"({"error":"approval operator role required"})");
  EXPECT_EQ(cli_calls().size(), before);

  // A hung command: 504 at the scaled deadline, the command and what it
  // started in its group gone.
  ft::set_rules(platform.home(),
                Json::array({{{"id", "hang"},
                              {"surface", "cli"},
                              {"match", {{"command_prefix", {"gateway", "status"}}}},
                              {"do", {{"grandchild", {{"seconds", 600}, {"hold_stdout", false}}}, {"hang", true}}}}}));
  auto hung = post("/api/gateway/action", R"({"action":"status"})", approver);
  EXPECT_EQ(hung.status, 504);
  EXPECT_EQ(hung.body, R"({"error":"tovrin gateway status timed out"})");
  const auto left = ft::read_calls(platform.home(), "grandchild", "spawn");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_FALSE(alive(cli_calls().back()["pid"].get<pid_t>()));
  EXPECT_TRUE(ombrel::test::wait_until([&] { return !alive(left[0]["pid"].get<pid_t>()); }));
  ASSERT_TRUE(server.stop());
}

}  // namespace
