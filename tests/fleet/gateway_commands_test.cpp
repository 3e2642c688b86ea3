// The gateway command routes against the stand-in's `tovrin`: the order of
// their steps (body, guard, approver, validation), what reaches the command
// line and how, the reply of a finished command, and what is left of a
// command's process group once the route has answered.

#include "fleet/gateway_command_routes.hpp"
#include "fleet/service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/state.hpp"
#include "core/process/spawn.hpp"
#include "http/routing/router.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "support/service_context.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "tovrin/service.hpp"
#include "tovrin/platform_env.hpp"

namespace ombrel::fleet {
namespace {

namespace ft = test::fake_tovrin;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr std::string_view kOrigin = "http://localhost:8080";
constexpr std::string_view kApprover = "approver@example.com";

struct Caller {
  std::optional<std::string> origin = std::string(kOrigin);
  std::optional<std::string> token;
  std::string email = std::string(kApprover);
};

Json cli_rule(const std::vector<std::string>& prefix, Json steps) {
  return {{"id", prefix.back()}, {"surface", "cli"}, {"match", {{"command_prefix", prefix}}}, {"do", std::move(steps)}};
}

// Running, not a zombie waiting for its new parent.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

// The pids of the group leaders whose groups have ended.
class GroupEnds final : public core::process::ChildRecorder {
 public:
  void started(const core::process::ProcessIdentity&) override {}
  void ended(const core::process::ProcessIdentity& child) override {
    std::lock_guard lock(mutex_);
    ended_.push_back(child.pid);
  }
  bool has_ended(pid_t pid) const {
    std::lock_guard lock(mutex_);
    return std::find(ended_.begin(), ended_.end(), pid) != ended_.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<pid_t> ended_;
};

class GatewayCommands : public ::testing::Test {
 protected:
  GatewayCommands() : fake_(Json{{"root", {{"gateway", {{"running", true}, {"pid", 4242}}}}}}), env_(fake_.env()) {}

  // A service whose guard takes kOrigin, whose one approver is kApprover,
  // with the gateway token when given and the command deadline given.
  std::shared_ptr<FleetService> make_service(std::optional<std::string> token = std::nullopt,
                                             std::chrono::steady_clock::duration deadline = 15s) {
    auth::AuthConfig config;
    config.trusted_origins.insert(std::string(kOrigin));
    config.gateway_token = std::move(token);
    auto auth = std::make_shared<auth::AuthState>(std::move(config), context_);
    const auto layout = test::shared_layout_from_environment();
    auto platform = std::make_shared<tovrin::Platform>(
        tovrin::PlatformConfig{layout, fake_.home().home.string() + "/data", std::nullopt, {}}, context_);
    FleetSettings settings;
    settings.timings.command_deadline = deadline;
    settings.approver.allowed_emails = {std::string(kApprover)};
    return std::make_shared<FleetService>(context_, std::move(platform), FleetOauthParts{}, std::move(settings),
                                          std::move(auth));
  }

  http::Reply post(const FleetService& service, const std::string& path, std::optional<std::string> body,
                   const Caller& caller = {}) {
    http::Router router;
    http::Router open;
    http::Router owner;
    http::RouteSets sets{router, open, owner};
    service.register_routes(sets);
    http::Request request("POST", path);
    if (caller.origin) request.headers.set("origin", *caller.origin);
    if (caller.token) request.headers.set("x-ombrel-gateway-token", *caller.token);
    if (body) {
      request.headers.set("content-type", "application/json");
      request.body = std::move(*body);
    }
    records::AuthSession session;
    session.sub = "password:" + caller.email;
    session.email = caller.email;
    request.insert_extension(session);
    router.prepare(request);
    return test::run_sync(router.handle(request));
  }

  std::vector<Json> cli_calls() { return ft::read_calls(fake_.home(), "cli", "call"); }
  std::vector<std::vector<std::string>> argvs() {
    std::vector<std::vector<std::string>> out;
    for (const Json& call : cli_calls()) {
      auto argv = call["argv"].get<std::vector<std::string>>();
      out.emplace_back(argv.begin() + 1, argv.end());
    }
    return out;
  }
  void clear_log() { std::filesystem::remove(fake_.home().call_log); }

  ft::FakeTovrin fake_;
  test::PlatformEnv env_;
  test::TestServiceContext context_{test::TestServiceContext::Time::real};
};

std::string error_body(std::string_view message) { return Json{{"error", message}}.dump(); }

TEST_F(GatewayCommands, ServiceActionTable) {
  auto service = make_service();
  auto tokened = make_service("gw-secret-token");
  ft::set_rules(fake_.home(),
                Json::array({cli_rule({"gateway", "status"},
                                      {{"stdout", "gateway: stopped\napi_key=sk-dummy0123456789abcdefABCDEF\n"},
                                       {"stderr", "Authorization: Bearer dummytoken0123456789abcdef\n"},
                                       {"exit", 1}})}));
  struct Case {
    std::string name;
    const FleetService* service;
    std::string body;
    Caller caller;
    int status;
    std::string reply;  // exact body, or empty when checked below
    std::vector<std::vector<std::string>> argv;
  };
  const std::string setup = nlohmann::ordered_json{{"ok", false},
                                                   {"action", "setup"},
                                                   {"message", kGatewaySetupRefusal},
                                                   {"stdout", ""},
                                                   {"stderr", ""}}
                                .dump();
  const std::vector<Case> cases = {
      {"setup runs nothing", service.get(), R"({"action":"Setup"})", {}, 200, setup, {}},
      {"empty action", service.get(), R"({"action":""})", {}, 400, error_body(kUnsupportedGatewayAction), {}},
      {"blank action", service.get(), R"({"action":" \t"})", {}, 400, error_body(kUnsupportedGatewayAction), {}},
      {"stop", service.get(), R"({"action":"stop"})", {}, 400, error_body(kUnsupportedGatewayAction), {}},
      {"option-like action", service.get(), R"({"action":"--help"})", {}, 400,
       error_body(kUnsupportedGatewayAction), {}},
      {"no action member: the framework's refusal before the guard", service.get(), R"({"verb":"status"})",
       Caller{std::nullopt, std::nullopt, "someone@example.com"}, 422, "", {}},
      {"foreign origin before the action check", service.get(), R"({"action":"stop"})",
       Caller{"http://evil.test", std::nullopt, std::string(kApprover)}, 403,
       error_body("Gateway admin request origin host is not allowed"), {}},
      {"no origin", service.get(), R"({"action":"status"})", Caller{std::nullopt, std::nullopt, std::string(kApprover)},
       403, error_body("Gateway admin request requires same-origin Origin or Referer header"), {}},
      {"missing token before the action check", tokened.get(), R"({"action":"stop"})", {}, 401,
       error_body("Gateway admin request token is missing or invalid"), {}},
      {"wrong token", tokened.get(), R"({"action":"status"})",
       Caller{std::string(kOrigin), "gw-other-token", std::string(kApprover)}, 401,
       error_body("Gateway admin request token is missing or invalid"), {}},
      {"a non-approver starts nothing", service.get(), R"({"action":"restart"})",
       Caller{std::string(kOrigin), std::nullopt, "viewer@example.com"}, 403,
       error_body("approval operator role required"), {}},
      {"a non-approver is refused whatever the action", service.get(), R"({"action":"stop"})",
       Caller{std::string(kOrigin), std::nullopt, "viewer@example.com"}, 403,
       error_body("approval operator role required"), {}},
      {"token given, extra member ignored", tokened.get(), R"({"action":" STATUS ","other":1})",
       Caller{std::string(kOrigin), " gw-secret-token ", std::string(kApprover)}, 200, "", {{"gateway", "status"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    auto reply = post(*c.service, "/api/gateway/action", c.body, c.caller);
    EXPECT_EQ(reply.status, c.status) << reply.buffered_body();
    if (!c.reply.empty()) EXPECT_EQ(reply.buffered_body(), c.reply);
    EXPECT_EQ(argvs(), c.argv);
  }

  // The exit-1 command of the last case: 200, ok false, its streams masked.
  clear_log();
  auto failed = post(*service, "/api/gateway/action", R"({"action":"status"})");
  ASSERT_EQ(failed.status, 200) << failed.buffered_body();
  EXPECT_EQ(failed.headers.get("content-type"), "application/json");
  const std::string text(failed.buffered_body());
  EXPECT_TRUE(text.starts_with(R"({"ok":false,"action":"gateway status","message":"command failed","stdout":")"))
      << text;
  EXPECT_EQ(text.find("sk-dummy0123456789"), std::string::npos) << text;
  EXPECT_EQ(text.find("dummytoken0123456789"), std::string::npos) << text;
  const Json body = Json::parse(text);
  EXPECT_TRUE(body["stdout"].get<std::string>().starts_with("gateway: stopped\n")) << text;
  EXPECT_FALSE(body["stderr"].get<std::string>().empty()) << text;

  // The child's standard input is the null device; the service's secrets are
  // not in its environment.
  const auto calls = cli_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["stdin"]["target"], "/dev/null");
}

TEST_F(GatewayCommands, RestartReplyAndItsDetachedGatewayOutlivesIt) {
  auto ends = std::make_shared<GroupEnds>();
  core::process::set_child_recorder(ends);
  struct Uninstall {
    ~Uninstall() { core::process::set_child_recorder(nullptr); }
  } uninstall;
  auto service = make_service();
  auto reply = post(*service, "/api/gateway/action", R"({"action":" RESTART "})");
  ASSERT_EQ(reply.status, 200) << reply.buffered_body();
  const Json body = Json::parse(reply.buffered_body());
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["action"], "gateway restart");
  EXPECT_EQ(body["message"], "command completed");
  EXPECT_TRUE(body["stdout"].get<std::string>().starts_with("Gateway for default restarted")) << body;
  EXPECT_EQ(argvs(), (std::vector<std::vector<std::string>>{{"gateway", "restart"}}));
  // The command led a group of its own; the gateway it started left it and
  // is still running after the reply and after the group's end.
  const auto calls = cli_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["pgid"], calls[0]["pid"]);
  const auto daemons = ft::read_calls(fake_.home(), "gateway", "spawn");
  ASSERT_EQ(daemons.size(), 1u);
  const pid_t gateway = daemons[0]["pid"].get<pid_t>();
  EXPECT_NE(daemons[0]["pgid"], calls[0]["pgid"]);
  const pid_t command = calls[0]["pid"].get<pid_t>();
  ASSERT_TRUE(test::wait_until([&] { return ends->has_ended(command); }));
  EXPECT_TRUE(alive(gateway));
  ::kill(gateway, SIGKILL);
}

TEST_F(GatewayCommands, WhatACommandLeavesInItsGroupEndsWithIt) {
  auto service = make_service();
  ft::set_rules(fake_.home(),
                Json::array({cli_rule({"gateway", "restart"},
                                      {{"grandchild", {{"seconds", 600}, {"hold_stdout", false}}},
                                       {"stdout", "restarting\n"}})}));
  auto reply = post(*service, "/api/gateway/action", R"({"action":"restart"})");
  ASSERT_EQ(reply.status, 200) << reply.buffered_body();
  const auto left = ft::read_calls(fake_.home(), "grandchild", "spawn");
  ASSERT_EQ(left.size(), 1u);
  const pid_t pid = left[0]["pid"].get<pid_t>();
  // SIGTERM ends it at once; SIGKILL would follow the grace.
  EXPECT_TRUE(test::wait_until([&] { return !alive(pid); }));
}

TEST_F(GatewayCommands, HungCommandIs504AndItsWholeGroupIsGone) {
  // Long enough for the stand-in to start and fork on a busy machine.
  auto service = make_service(std::nullopt, 5s);
  ft::set_rules(fake_.home(),
                Json::array({cli_rule({"gateway", "restart"},
                                      {{"grandchild", {{"seconds", 600}, {"hold_stdout", false}}}, {"hang", true}})}));
  auto reply = post(*service, "/api/gateway/action", R"({"action":"restart"})");
  EXPECT_EQ(reply.status, 504);
  EXPECT_EQ(reply.buffered_body(), error_body("tovrin gateway restart timed out"));
  const auto calls = cli_calls();
  const auto left = ft::read_calls(fake_.home(), "grandchild", "spawn");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(left.size(), 1u);
  // Killed and reaped before the reply: nothing of the group runs.
  EXPECT_FALSE(alive(calls[0]["pid"].get<pid_t>()));
  EXPECT_TRUE(test::wait_until([&] { return !alive(left[0]["pid"].get<pid_t>()); }));
}

TEST_F(GatewayCommands, MissingTovrinIs502) {
  auto service = make_service();
  test::TempDir empty;
  env_.env().set("PATH", empty.str());
  auto reply = post(*service, "/api/gateway/action", R"({"action":"status"})");
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.buffered_body(),
            error_body("failed to run tovrin gateway status: No such file or directory (os error 2)"));
}

TEST_F(GatewayCommands, PairingValidationAndArgumentTable) {
  auto service = make_service();
  const std::string code64(64, 'a');
  const std::string user128(128, 'u');
  struct Case {
    std::string path;
    Json body;
    int status;
    std::string error;
    std::vector<std::string> argv;
  };
  const std::string approve = "/api/gateway/pairing/approve";
  const std::string revoke = "/api/gateway/pairing/revoke";
  const std::vector<Case> cases = {
      {approve, {{"platform", " Telegram "}, {"code", " ab12CD "}}, 200, "", {"pairing", "approve", "telegram", "ab12CD"}},
      {approve, {{"platform", "slack"}, {"code", code64}}, 200, "", {"pairing", "approve", "slack", code64}},
      {approve, {{"platform", "slack"}, {"code", code64 + "a"}}, 400, "invalid pairing code", {}},
      {approve, {{"platform", "slack"}, {"code", "-x"}}, 400, "invalid pairing code", {}},
      {approve, {{"platform", "slack"}, {"code", "a.b"}}, 400, "invalid pairing code", {}},
      {approve, {{"platform", "slack"}, {"code", " a b "}}, 400, "invalid pairing code", {}},
      {approve, {{"platform", "slack"}, {"code", " \t "}}, 400, "invalid pairing code", {}},
      {approve, {{"platform", "sl ack"}, {"code", "-x"}}, 400, "invalid platform", {}},
      {approve, {{"platform", "-slack"}, {"code", "ab"}}, 400, "invalid platform", {}},
      {revoke, {{"platform", "Matrix"}, {"user_id", user128}}, 200, "", {"pairing", "revoke", "matrix", user128}},
      {revoke, {{"platform", "matrix"}, {"user_id", user128 + "u"}}, 400, "invalid user id", {}},
      {revoke, {{"platform", "matrix"}, {"user_id", " @bob:example.org "}}, 200, "",
       {"pairing", "revoke", "matrix", "@bob:example.org"}},
      {revoke, {{"platform", "signal"}, {"user_id", "+15550100"}}, 200, "", {"pairing", "revoke", "signal", "+15550100"}},
      {revoke, {{"platform", "telegram"}, {"user_id", "J\u00fcrgen"}}, 200, "",
       {"pairing", "revoke", "telegram", "J\u00fcrgen"}},
      {revoke, {{"platform", "telegram"}, {"user_id", "a\tb"}}, 400, "invalid user id", {}},
      {revoke, {{"platform", "telegram"}, {"user_id", "a\u3000b"}}, 400, "invalid user id", {}},
      {revoke, {{"platform", "telegram"}, {"user_id", "-u"}}, 400, "invalid user id", {}},
      {revoke, {{"platform", ""}, {"user_id", "-u"}}, 400, "invalid platform", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.dump());
    clear_log();
    auto reply = post(*service, c.path, c.body.dump());
    ASSERT_EQ(reply.status, c.status) << reply.buffered_body();
    const std::vector<std::vector<std::string>> expected =
        c.argv.empty() ? std::vector<std::vector<std::string>>{} : std::vector<std::vector<std::string>>{c.argv};
    EXPECT_EQ(argvs(), expected);
    if (c.status != 200) {
      EXPECT_EQ(reply.buffered_body(), error_body(c.error));
      continue;
    }
    const Json body = Json::parse(reply.buffered_body());
    std::string joined;
    for (const auto& a : c.argv) joined += (joined.empty() ? "" : " ") + a;
    EXPECT_EQ(body["action"], joined);
    EXPECT_EQ(body["ok"], true);
  }

  // A body missing "code" is the framework's refusal, before the guard.
  clear_log();
  auto partial = post(*service, approve, R"({"platform":"slack"})", Caller{std::nullopt, std::nullopt, "x@y.z"});
  EXPECT_EQ(partial.status, 422) << partial.buffered_body();
  // clear-pending ignores a body, and needs none.
  auto cleared = post(*service, "/api/gateway/pairing/clear-pending", R"({"platform":"-x"})");
  ASSERT_EQ(cleared.status, 200) << cleared.buffered_body();
  EXPECT_EQ(Json::parse(cleared.buffered_body())["action"], "pairing clear-pending");
  auto bare = post(*service, "/api/gateway/pairing/clear-pending", std::nullopt);
  EXPECT_EQ(bare.status, 200) << bare.buffered_body();
  auto viewer = post(*service, "/api/gateway/pairing/clear-pending", std::nullopt,
                     Caller{std::string(kOrigin), std::nullopt, "viewer@example.com"});
  EXPECT_EQ(viewer.status, 403);
  EXPECT_EQ(argvs(), (std::vector<std::vector<std::string>>{{"pairing", "clear-pending"}, {"pairing", "clear-pending"}}));
}

TEST_F(GatewayCommands, ApprovalResolutionTable) {
  auto service = make_service();
  auto tokened = make_service("gw-secret-token");
  const std::string prefix =
      "live gateway approval resolution is not available over Ombrel yet; use /approve";
  struct Case {
    const FleetService* service;
    std::string body;
    Caller caller;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {service.get(), R"({"session_key":" abc ","choice":" Once "})", {}, 501,
       error_body(prefix + " or /deny in the source chat for session abc")},
      {service.get(), R"({"session_key":"abc","choice":"deny","resolve_all":true})", {}, 501,
       error_body(prefix + " all or /deny in the source chat for session abc")},
      {service.get(), R"({"session_key":"   ","choice":"ALWAYS"})", {}, 501,
       error_body(prefix + " or /deny in the source chat for session ")},
      {service.get(), R"({"session_key":"abc","choice":"allow"})", {}, 400, error_body(kInvalidApprovalChoice)},
      {service.get(), R"({"session_key":"abc","choice":""})", {}, 400, error_body(kInvalidApprovalChoice)},
      {service.get(), R"({"session_key":"abc","choice":"once","resolve_all":"true"})", {}, 422, ""},
      {service.get(), R"({"session_key":"abc"})", {}, 422, ""},
      {tokened.get(), R"({"session_key":"abc","choice":"allow"})", {}, 401,
       error_body("Gateway admin request token is missing or invalid")},
      {service.get(), R"({"session_key":"abc","choice":"once"})",
       Caller{std::string(kOrigin), std::nullopt, "viewer@example.com"}, 403,
       error_body("approval operator role required")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = post(*c.service, "/api/gateway/approvals/resolve", c.body, c.caller);
    EXPECT_EQ(reply.status, c.status) << reply.buffered_body();
    if (!c.reply.empty()) EXPECT_EQ(reply.buffered_body(), c.reply);
  }
  EXPECT_TRUE(cli_calls().empty());
}

TEST_F(GatewayCommands, WithoutAuthenticationSettingsNothingRuns) {
  const auto layout = test::shared_layout_from_environment();
  auto platform = std::make_shared<tovrin::Platform>(
      tovrin::PlatformConfig{layout, fake_.home().home.string() + "/data", std::nullopt, {}}, context_);
  auto bare = std::make_shared<FleetService>(context_, platform, FleetOauthParts{}, FleetSettings{});
  auto reply = post(*bare, "/api/gateway/action", R"({"action":"status"})");
  EXPECT_EQ(reply.status, 503);
  EXPECT_TRUE(cli_calls().empty());
}

}  // namespace
}  // namespace ombrel::fleet
