// GET /api/gateway/status against the agent-platform stand-in: its
// `tovrin gateway list` and `pairing list`, its approval probe, and the
// gateway's files written by the fixture.

#include "fleet/gateway/gateway_status.hpp"
#include "fleet/routes.hpp"
#include "fleet/service.hpp"

#include "api/tool_settings/fleet_settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "approvals/registry.hpp"
#include "core/env/env.hpp"
#include "http/routing/router.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "support/service_context.hpp"
#include "tovrin/platform_env.hpp"

namespace ombrel::fleet {
namespace {

namespace ft = test::fake_tovrin;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr std::string_view kStatusApprover = "op@example.com";

Json fixture() {
  return {{"root",
           {{"gateway", {{"running", true}, {"pid", 4242}}},
            {"config", {{"gateway", {{"platforms", {{"telegram", {{"enabled", false}}}, {"slack", true}}}}}}},
            {"env", {{"TELEGRAM_HOME_CHANNEL", "-100123"}}}}},
          {"profiles", {{"work", Json::object()}}},
          {"files",
           {{".tovrin/config.env", "export DISCORD_HOME_CHANNEL_THREAD_ID=42\r\n"},
            {".tovrin/gateway_state.json",
             Json{{"pid", 123}, {"gateway_state", "stopped"}, {"served_profiles", {"work"}}}.dump()}}}};
}

Json cli_rule(const std::string& id, std::vector<std::string> command, Json effect) {
  return {{"id", id}, {"surface", "cli"}, {"match", {{"command_prefix", std::move(command)}}}, {"do", std::move(effect)}};
}

records::AuthSession session_of(std::string email, std::string sub = "operator-1") {
  records::AuthSession session;
  session.sub = std::move(sub);
  session.email = std::move(email);
  session.provider = "password";
  return session;
}

bool process_gone(int pid) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    if (!std::getline(stat, all) || all.substr(all.rfind(')') + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class GatewayStatusRoute : public ::testing::Test {
 protected:
  GatewayStatusRoute() : fake_(fixture()), env_(fake_.env()) {}

  void build(std::vector<std::string> approvers = {std::string(kStatusApprover)},
             std::chrono::steady_clock::duration deadline = 15s) {
    const auto layout = test::shared_layout_from_environment();
    platform_ = std::make_shared<tovrin::Platform>(
        tovrin::PlatformConfig{layout, fake_.home().home.string() + "/data", std::nullopt, {}}, context_);
    registry_ = std::make_shared<approvals::Registry>(context_.clock());
    FleetSettings settings = api::read_fleet_settings(core::process_env(), 1.0, {std::move(approvers), false});
    settings.timings.command_deadline = deadline;
    service_ = std::make_shared<FleetService>(context_, platform_, FleetOauthParts{}, settings, nullptr, registry_);
    router_ = http::Router();
    http::RouteSets sets{router_, open_, owner_set_};
    service_->register_routes(sets);
  }

  http::Reply get(const records::AuthSession& caller) {
    http::Request request("GET", "/api/gateway/status");
    router_.prepare(request);
    request.insert_extension(caller);
    return test::run_sync(router_.handle(request));
  }
  Json get_json(const records::AuthSession& caller = session_of(std::string(kStatusApprover))) {
    auto reply = get(caller);
    EXPECT_EQ(reply.status, 200) << reply.buffered_body();
    return Json::parse(reply.buffered_body());
  }
  std::vector<Json> cli_calls() { return ft::read_calls(fake_.home(), "cli", "call"); }

  void add_approval(const std::string& id, const std::string& owner, records::ApprovalStatus status) {
    approvals::ApprovalEntry entry;
    entry.record.approval_id = id;
    entry.record.status = status;
    entry.record.created_at = core::DateTime::from_time_point(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(context_.clock().wall_now()));
    entry.record.expires_at = core::DateTime::from_time_point(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(context_.clock().wall_now() + 1h));
    entry.binding.owner_principal = owner;
    ASSERT_TRUE(approvals::insert_approval(*registry_, std::move(entry)));
  }

  ft::FakeTovrin fake_;
  test::PlatformEnv env_;
  test::TestServiceContext context_;
  std::shared_ptr<tovrin::Platform> platform_;
  std::shared_ptr<approvals::Registry> registry_;
  std::shared_ptr<FleetService> service_;
  http::Router router_;
  http::Router open_;
  http::Router owner_set_;
};

TEST_F(GatewayStatusRoute, RefusedCallersStartNothing) {
  struct Case {
    std::vector<std::string> approvers;
    std::string email;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, std::string(kStatusApprover), "approval operator allowlist is not configured"},
      {{"someone@example.com"}, std::string(kStatusApprover), "approval operator role required"},
      {{std::string(kStatusApprover)}, "", "approval operator role required"},
  };
  for (const auto& c : cases) {
    build(c.approvers);
    auto reply = get(session_of(c.email));
    EXPECT_EQ(reply.status, 403) << c.error;
    EXPECT_EQ(Json::parse(reply.buffered_body()), (Json{{"error", c.error}}));
  }
  EXPECT_EQ(ft::read_calls(fake_.home()), std::vector<Json>());
  // The address is compared without regard to ASCII case.
  build();
  EXPECT_EQ(get(session_of("OP@Example.COM")).status, 200);
}

TEST_F(GatewayStatusRoute, ReplyFromTheStandIn) {
  build();
  const Json body = get_json();
  // The whole path here: the reply boundary, not this route, shortens it.
  EXPECT_EQ(body["tovrin_home"], fake_.home().tovrin_home.string());
  EXPECT_EQ(body["service"]["running"], true);
  EXPECT_EQ(body["service"]["profile"], "default");
  EXPECT_EQ(body["service"]["pid"], 4242);
  EXPECT_EQ(body["service"]["summary"], "PID 4242");
  EXPECT_NE(body["service"]["raw"].get<std::string>().find("Messaging gateways:"), std::string::npos);
  ASSERT_EQ(body["profiles"].size(), 2u);
  EXPECT_EQ(body["profiles"][1], (Json{{"profile", "work"}, {"running", false}, {"current", false},
                                       {"pid", nullptr}, {"summary", "stopped"}}));
  std::vector<std::string> platforms;
  for (const auto& p : body["platforms"]) platforms.push_back(p["platform"]);
  EXPECT_EQ(platforms, (std::vector<std::string>{"discord", "slack", "telegram"}));
  EXPECT_EQ(body["platforms"][2]["notes"], Json({"disabled in config"}));
  EXPECT_EQ(body["homes"][0]["thread_configured"], true);
  EXPECT_EQ(body["pairings"]["available"], true);
  EXPECT_NE(body["pairings"]["raw"].get<std::string>().find("ops-desk"), std::string::npos);
  EXPECT_EQ(body["approvals"]["available"], true);
  EXPECT_EQ(body["approvals"]["pending_count"], 0);
  EXPECT_EQ(body["topology"]["warnings"], Json({"gateway_state_not_live", "gateway_state_stopped"}));
  EXPECT_EQ(body["topology"]["served_profiles"], Json::array());
  EXPECT_EQ(body["safe_actions"], Json({"restart", "status", "setup"}));
  EXPECT_EQ(body["refreshed_at"], "2023-11-14T22:13:20+00:00");
  // The commands ran one after the other, in this order.
  std::vector<Json> commands;
  for (const auto& call : cli_calls()) commands.push_back(call["details"]["command"]);
  EXPECT_EQ(commands, (std::vector<Json>{{"gateway", "list"}, {"pairing", "list"}}));
}

TEST_F(GatewayStatusRoute, TovrinMissingFromPath) {
  env_.env().set("PATH", "/nonexistent");
  build();
  auto reply = get(session_of(std::string(kStatusApprover)));
  EXPECT_EQ(reply.status, 502);
  const std::string error = Json::parse(reply.buffered_body())["error"];
  EXPECT_TRUE(error.starts_with("failed to run tovrin gateway list: ")) << error;
}

TEST_F(GatewayStatusRoute, PairingListFailures) {
  struct Case {
    std::string name;
    Json effect;
  };
  const std::vector<Case> cases = {
      {"exit 1", {{"stdout", "partial\n"}, {"exit", 1}}},
      {"flood", {{"stdout", {{"bytes", 9 * 1024 * 1024}}}}},
  };
  build();
  for (const auto& c : cases) {
    ft::set_rules(fake_.home(), Json::array({cli_rule("pairing", {"pairing", "list"}, c.effect)}));
    const Json pairings = get_json()["pairings"];
    EXPECT_EQ(pairings["available"], c.name == "flood") << c.name;
    EXPECT_LE(pairings["raw"].get<std::string>().size(), 8u * 1024 * 1024 + 64) << c.name;
  }
}

TEST_F(GatewayStatusRoute, PairingListThatHangsIsCutOffWithItsGroup) {
  // Long enough for `gateway list` to finish on a busy machine.
  build({std::string(kStatusApprover)}, 8s);
  ft::set_rules(fake_.home(), Json::array({cli_rule("hang", {"pairing", "list"}, {{"hang", true}})}));
  const Json body = get_json();
  EXPECT_EQ(body["pairings"], (Json{{"raw", ""}, {"available", false}}));
  EXPECT_EQ(body["service"]["pid"], 4242);
  auto call = ft::wait_for_call(fake_.home(), [](const Json& c) {
    return c["kind"] == "call" && c["surface"] == "cli" && c["details"]["command"] == Json({"pairing", "list"});
  });
  ASSERT_TRUE(call);
  EXPECT_TRUE(process_gone((*call)["pid"]));
}

TEST_F(GatewayStatusRoute, TokensInThePairingListAreMasked) {
  build();
  const std::string token = "ghp_" + std::string(36, 'A');
  ft::set_rules(fake_.home(),
                Json::array({cli_rule("tokens", {"pairing", "list"},
                                      {{"stdout", "telegram 1001 approved\nbot " + token + "\n"}})}));
  const std::string raw = get_json()["pairings"]["raw"];
  EXPECT_EQ(raw.find(token), std::string::npos) << raw;
  EXPECT_NE(raw.find("telegram"), std::string::npos) << raw;
}

// A runtime that advertises another protocol version.
TEST_F(GatewayStatusRoute, ProbeRefused) {
  build();
  ft::set_rules(fake_.home(), Json::array({{{"id", "probe"},
                                            {"surface", "module"},
                                            {"match", {{"module", "tovrin_cli.approval_ipc"}, {"event", "call"},
                                                       {"function", "probe"}}},
                                            {"do", {{"variant", "version2"}}}}}));
  const Json approvals = get_json()["approvals"];
  EXPECT_EQ(approvals["available"], false);
  EXPECT_EQ(approvals["message"],
            "Source-chat approval required: this Tovrin runtime does not advertise the exact supported approval IPC "
            "protocol.");
  EXPECT_EQ(approvals["supported_choices"], Json({"approve", "deny"}));
}

TEST_F(GatewayStatusRoute, PendingCountIsTheCallersPendingOnly) {
  build();
  using records::ApprovalStatus;
  add_approval("a1", "operator-1", ApprovalStatus::pending);
  add_approval("a2", "operator-1", ApprovalStatus::pending);
  add_approval("a3", "operator-1", ApprovalStatus::approved);
  add_approval("a4", "operator-1", ApprovalStatus::denied);
  add_approval("a5", "operator-1", ApprovalStatus::expired);
  add_approval("a6", "operator-1", ApprovalStatus::cancelled);
  add_approval("b1", "operator-2", ApprovalStatus::pending);
  EXPECT_EQ(get_json()["approvals"]["pending_count"], 2);
  EXPECT_EQ(get_json(session_of(std::string(kStatusApprover), "operator-2"))["approvals"]["pending_count"], 1);
  // Past their deadline, pending approvals no longer count.
  context_.clock().advance(2h);
  EXPECT_EQ(get_json()["approvals"]["pending_count"], 0);
}

TEST_F(GatewayStatusRoute, FifoAtTheStateFileAnswersAtOnce) {
  const auto state = fake_.home().tovrin_home / "gateway_state.json";
  std::filesystem::remove(state);
  ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0);
  build();
  // A FIFO without a writer would hold a blocking open for good.
  const Json topology = get_json()["topology"];
  EXPECT_EQ(topology["warnings"], Json({"gateway_state_unreadable"}));
  EXPECT_EQ(topology["mode"], "standalone");
}

TEST_F(GatewayStatusRoute, ProfileVariableAsGiven) {
  // No current entry: the service line follows TOVRIN_PROFILE untrimmed.
  ft::set_rules(fake_.home(), Json::array({cli_rule("list", {"gateway", "list"},
                                                    {{"stdout", "Messaging gateways:\n  \u2717 work \u2014 stopped\n"}})}));
  struct Case {
    std::optional<std::string> profile;
    std::string want;
    std::string summary;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, "default", "not listed"},
                                         {"", "", "not listed"},
                                         {" work ", " work ", "not listed"},
                                         {"work", "work", "stopped"}}) {
    if (c.profile) {
      env_.env().set("TOVRIN_PROFILE", *c.profile);
    } else {
      env_.env().unset("TOVRIN_PROFILE");
    }
    build();
    const Json service = get_json()["service"];
    EXPECT_EQ(service["profile"], c.want);
    EXPECT_EQ(service["summary"], c.summary);
  }
}

}  // namespace
}  // namespace ombrel::fleet
