// The gateway fan-out against the agent-platform stand-in: one platform
// server plays several remote gateways, each under its own path prefix.

#include "tovrin/gateways/gateway_fanout.hpp"

#include "api/settings/tovrin_settings.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "http/client/client.hpp"
#include "json/codec.hpp"
#include "core/env/env.hpp"
#include "platform_env.hpp"
#include "support/layout.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"

namespace ombrel::tovrin {
namespace {

namespace ft = test::fake_tovrin;
using namespace std::chrono_literals;
using Json = nlohmann::json;

Json reply_rule(const std::string& id, const std::string& path, Json reply) {
  return {{"id", id}, {"surface", "http"}, {"match", {{"path", path}}}, {"do", std::move(reply)}};
}

class Fanout : public ::testing::Test {
 protected:
  Fanout()
      : fake_(Json{{"root", {{"gateway", {{"running", true}, {"pid", 4242}}}}},
                   {"profiles", {{"work", {{"profile", {{"display_name", "Work"}}}}}}}}),
        env_(fake_.env()),
        server_(fake_.home(), "remote") {}

  // The stand-in's server re-reads its control file on a request; a first
  // request on its own lets that happen before the probes arrive together
  // (concurrent first requests can race on the reload and miss the rules).
  void settle_rules() {
    http::ClientRequest warm;
    warm.url = server_.url() + "/settle";
    (void)http::fetch_blocking(warm, {});
  }
  void write_registry(const Json& connections) {
    settle_rules();
    std::ofstream(fake_.home().registry) << Json{{"primary", "ok"}, {"connections", connections}}.dump();
  }
  std::string url(const std::string& prefix) const { return server_.url() + "/" + prefix + "/"; }
  std::vector<Json> http_calls(const std::string& prefix) {
    std::vector<Json> out;
    for (auto& c : ft::read_calls(fake_.home(), "http")) {
      if (c["details"]["path"].get<std::string>().starts_with("/" + prefix + "/")) out.push_back(c);
    }
    return out;
  }
  FleetSnapshot fan_out(LastKnownInventory& inventory) {
    FanoutOptions options;
    options.request_timeout = 1000ms;
    options.command_deadline = 5s;
    const auto layout = test::shared_layout_from_environment();
    return test::run_sync(probe_all_gateways(
        inventory, GatewaySources{layout, api::read_gateway_registry_path(core::process_env(), *layout)}, core::real_clock(),
        core::default_blocking_pool(), options));
  }

  ft::FakeTovrin fake_;
  test::PlatformEnv env_;
  ft::PlatformServer server_;
};

const FleetGatewayRow& row(const FleetSnapshot& s, const std::string& id) {
  for (const auto& g : s.gateways) {
    if (g.gateway_id == id) return g;
  }
  throw std::runtime_error("no gateway " + id);
}

TEST_F(Fanout, RemoteOutcomesAndTheLocalListing) {
  const std::string big(1024 * 1024 + 1, ' ');
  Json remote_rows = {{"profiles", Json::array({{{"name", "work"}, {"display_name", "Work Remote"}}})}};
  ft::set_rules(fake_.home(),
                Json::array({
                    reply_rule("ok-status", "/ok/api/status",
                               {{"status", 200},
                                {"body_json", {{"gateway_running", true}, {"profiles", {"work", "Bad", " ops "}}}}}),
                    reply_rule("ok-profiles", "/ok/api/profiles", {{"status", 200}, {"body_json", remote_rows}}),
                    reply_rule("down", "/down/api/status", {{"status", 503}, {"body", "busy"}}),
                    reply_rule("junk", "/junk/api/status", {{"status", 200}, {"body", "not json"}}),
                    reply_rule("typed", "/typed/api/status", {{"status", 200}, {"body", R"({"gateway_running":null})"}}),
                    reply_rule("big", "/big/api/status", {{"status", 200}, {"body", big}}),
                    reply_rule("nop-status", "/nop/api/status",
                               {{"status", 200}, {"body_json", {{"gateway_running", false}, {"gateway_state", "paused"}}}}),
                    reply_rule("nop-profiles", "/nop/api/profiles", {{"status", 404}, {"body", "{}"}}),
                    reply_rule("slow", "/slow/api/status", {{"head_delay", 3}, {"status", 200}, {"body", "{}"}}),
                }));
  write_registry(Json::array({
      {{"id", "ok"}, {"kind", "remote"}, {"url", url("ok")}},
      {{"id", "down"}, {"kind", "cloud"}, {"url", url("down")}},
      {{"id", "junk"}, {"kind", "remote"}, {"url", url("junk")}},
      {{"id", "typed"}, {"kind", "remote"}, {"url", url("typed")}},
      {{"id", "big"}, {"kind", "remote"}, {"url", url("big")}},
      {{"id", "nop"}, {"kind", "remote"}, {"url", url("nop")}},
      {{"id", "slow"}, {"kind", "remote"}, {"url", url("slow")}},
      {{"id", "box"}, {"kind", "ssh"}, {"url", url("box")}},
  }));

  LastKnownInventory inventory;
  auto started = std::chrono::steady_clock::now();
  auto snapshot = fan_out(inventory);
  // All at once: about one slow probe, not the sum.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);

  const auto& ok = row(snapshot, "ok");
  EXPECT_TRUE(ok.reachable);
  EXPECT_EQ(ok.status_summary, "Tovrin status reachable; gateway running");
  ASSERT_EQ(ok.profiles.size(), 2u);
  EXPECT_EQ(ok.profiles[0].profile_name, "ops");
  EXPECT_EQ(ok.profiles[1].display_name, "Work Remote");
  EXPECT_EQ(http_calls("ok")[0]["details"]["path"], "/ok/api/status");

  const auto& down = row(snapshot, "down");
  EXPECT_FALSE(down.reachable);
  EXPECT_EQ(down.status_summary, "Tovrin status unreachable: HTTP 503");
  EXPECT_TRUE(down.profiles.empty());
  EXPECT_EQ(http_calls("down").size(), 1u);  // no profiles request

  EXPECT_EQ(row(snapshot, "junk").status_summary,
            "Tovrin status unreachable: " + json::from_text<TovrinFleetStatusPayload>("not json").error().text());
  EXPECT_EQ(row(snapshot, "typed").status_summary,
            "Tovrin status unreachable: " +
                json::from_text<TovrinFleetStatusPayload>(R"({"gateway_running":null})").error().text());
  EXPECT_EQ(row(snapshot, "big").status_summary,
            "Tovrin status unreachable: response body is larger than 1048576 bytes");

  const auto& nop = row(snapshot, "nop");
  EXPECT_TRUE(nop.reachable);
  EXPECT_EQ(nop.status_summary, "Tovrin status reachable; gateway stopped");
  ASSERT_EQ(nop.profiles.size(), 1u);
  EXPECT_EQ(nop.profiles[0].profile_name, "default");
  EXPECT_EQ(nop.profiles[0].summary, "Gateway paused");

  const auto& slow = row(snapshot, "slow");
  EXPECT_FALSE(slow.reachable);
  EXPECT_TRUE(slow.status_summary.starts_with("Tovrin status unreachable: ")) << slow.status_summary;
  EXPECT_NE(slow.status_summary, "Tovrin status unreachable: ");

  const auto& box = row(snapshot, "box");
  EXPECT_EQ(box.status_summary, kSshSummary);
  EXPECT_TRUE(http_calls("box").empty());

  // The local gateway: the stand-in's `tovrin gateway list`.
  const auto& local = row(snapshot, "local");
  EXPECT_TRUE(local.reachable) << local.status_summary;
  EXPECT_EQ(local.status_summary, "Tovrin local control surface reachable");
  ASSERT_EQ(local.profiles.size(), 2u);
  EXPECT_EQ(local.profiles[0].profile_name, "default");
  EXPECT_TRUE(local.profiles[0].running);
  EXPECT_EQ(local.profiles[0].summary, "PID 4242");
  EXPECT_EQ(local.profiles[1].profile_name, "work");
  EXPECT_EQ(local.profiles[1].display_name, "Work");

  // The primary "ok" is reachable: the context is there.
  ASSERT_TRUE(snapshot.default_context);
  EXPECT_EQ(snapshot.default_context->gateway_id, "ok");
}

TEST_F(Fanout, LastKnownInventoryAcrossTwoFanOuts) {
  ft::set_rules(fake_.home(),
                Json::array({reply_rule("ok-status", "/ok/api/status",
                                        {{"status", 200}, {"body_json", {{"gateway_running", true}, {"profiles", {"work"}}}}})}));
  write_registry(Json::array({{{"id", "ok"}, {"kind", "remote"}, {"url", url("ok")}}}));
  LastKnownInventory inventory;
  auto first = fan_out(inventory);
  ASSERT_TRUE(row(first, "ok").reachable);
  const auto refreshed = first.refresh_attempted_at;

  ft::set_rules(fake_.home(), Json::array({reply_rule("ok-down", "/ok/api/status", {{"status", 500}, {"body", "x"}})}));
  settle_rules();
  auto second = fan_out(inventory);
  const auto& ok = row(second, "ok");
  EXPECT_FALSE(ok.reachable);
  EXPECT_EQ(ok.status_summary, "Tovrin status unreachable: HTTP 500");
  EXPECT_EQ(ok.last_successful_refresh_at, refreshed);
  ASSERT_EQ(ok.profiles.size(), 1u);
  EXPECT_EQ(ok.profiles[0].profile_name, "work");
  EXPECT_FALSE(ok.profiles[0].running);
  EXPECT_EQ(ok.profiles[0].summary, kLastKnownSummary);
  // The primary is down: the context moves to the local gateway.
  ASSERT_TRUE(second.default_context);
  EXPECT_EQ(second.default_context->gateway_id, "local");
}

TEST_F(Fanout, LocalListingThatHangsIsKilled) {
  ft::set_rules(fake_.home(), Json::array({{{"id", "hang"},
                                            {"surface", "cli"},
                                            {"match", {{"command_prefix", {"gateway", "list"}}}},
                                            {"do", {{"hang", true}}}}}));
  // Long enough for the stand-in to start and log its call on a busy
  // machine: the test needs the hung process's pid.
  FanoutOptions options;
  options.command_deadline = 5s;
  auto probe = test::run_sync(probe_gateway({"local", "This device", std::nullopt, GatewayKind::local},
                                                test::shared_layout_from_environment(), core::default_blocking_pool(),
                                                options));
  EXPECT_EQ(probe.status_summary, "Tovrin local control surface unreachable");
  EXPECT_FALSE(probe.reachable);
  ASSERT_EQ(probe.profiles.size(), 2u);
  EXPECT_EQ(probe.profiles[1].summary, "Runtime status unavailable");
  // The hung command's process is gone (killed with its group).
  auto call = ft::wait_for_call(fake_.home(), [](const Json& c) {
    return c["kind"] == "call" && c["surface"] == "cli";
  });
  ASSERT_TRUE(call);
  const int pid = (*call)["pid"];
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    gone = !std::getline(stat, all) || all.substr(all.rfind(')') + 2, 1) == "Z";
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace ombrel::tovrin
