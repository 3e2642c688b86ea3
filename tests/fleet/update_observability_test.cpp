// GET /api/fleet/update-observability against the agent-platform stand-in:
// a remote-role server plays the remote gateways (each under its own path
// prefix), a local-role server this device's dashboard, the stand-in's
// `tovrin gateway list` the local probe, and a temporary agent home holds
// this device's latest receipt. The service runs on a manual clock.

#include "fleet/updates/update_observability.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "api/settings/tovrin_settings.hpp"
#include "core/env/env.hpp"
#include "fleet/routes.hpp"
#include "fleet/service.hpp"
#include "http/client/client.hpp"
#include "http/routing/router.hpp"
#include "json/codec.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "support/service_context.hpp"
#include "tovrin/platform_env.hpp"

namespace ombrel::fleet::update_route_tests {
namespace {

namespace ft = test::fake_tovrin;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kStartTime = "2023-11-14T22:13:20+00:00";
constexpr const char* kToken = "read-token";

Json reply_rule(const std::string& path, Json reply) {
  return {{"id", path}, {"surface", "http"}, {"match", {{"path", path}}}, {"do", std::move(reply)}};
}

// "edge" serves work and default; its update API answers the stand-in's
// default documents, which name the fixture's profiles (default, work).
Json edge_rules() {
  return Json::array({reply_rule("/edge/api/status", {{"status", 200},
                                                      {"body_json", {{"gateway_running", true}, {"profiles", {"work", "default"}}}}})});
}

class FleetUpdateObservability : public ::testing::Test {
 protected:
  FleetUpdateObservability()
      : fake_(Json{{"root", {{"gateway", {{"running", true}, {"pid", 4242}}}}}, {"profiles", {{"work", Json::object()}}}}),
        env_(fake_.env()),
        remote_(fake_.home(), "remote"),
        dashboard_(fake_.home(), "local") {
    set_rules(edge_rules());
    write_registry({{{"id", "edge"}, {"kind", "remote"}, {"label", "Edge"}, {"url", remote_.url() + "/edge///"}},
                    {{"id", "box"}, {"kind", "ssh"}, {"label", "Box"}},
                    {{"id", "closed"}, {"kind", "remote"}, {"label", "Closed"}, {"url", "http://127.0.0.1:1/closed"}}});
    const auto layout = test::shared_layout_from_environment();
    platform_ = std::make_shared<tovrin::Platform>(
        tovrin::PlatformConfig{layout, fake_.home().home.string() + "/data",
                               api::read_gateway_registry_path(core::process_env(), *layout), {}},
        context_);
    FleetSettings settings;
    settings.update.local_dashboard_url = dashboard_.url();
    settings.update.read_token = kToken;
    service_ = std::make_shared<FleetService>(context_, platform_, FleetOauthParts{}, settings);
    http::RouteSets sets{router_, open_, owner_set_};
    service_->register_routes(sets);
  }

  void settle(const ft::PlatformServer& server) {
    http::ClientRequest warm;
    warm.url = server.url() + "/settle";
    (void)http::fetch_blocking(warm, {});
  }
  void set_rules(const Json& rules) {
    ft::set_rules(fake_.home(), rules);
    settle(remote_);
    settle(dashboard_);
  }
  void write_registry(const Json& connections) {
    std::ofstream(fake_.home().registry) << Json{{"primary", "edge"}, {"connections", connections}}.dump();
  }
  void write_receipt(const Json& receipt) {
    const auto dir = std::filesystem::path(platform_->layout().agent_home()) / "logs" / "update_receipts";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "latest.json") << receipt.dump();
  }

  http::Reply get(const std::string& query = "") {
    http::Request request("GET", "/api/fleet/update-observability" + query);
    router_.prepare(request);
    return test::run_sync(router_.handle(request));
  }
  Json rows_of(const http::Reply& reply) {
    EXPECT_EQ(reply.status, 200) << reply.buffered_body();
    return Json::parse(reply.buffered_body())["rows"];
  }
  std::vector<Json> update_requests() {
    std::vector<Json> out;
    for (auto& c : ft::read_calls(fake_.home(), "http")) {
      if (c["details"]["path"].get<std::string>().find("/api/tovrin/update/") != std::string::npos) {
        out.push_back(c["details"]);
      }
    }
    return out;
  }

  ft::FakeTovrin fake_;
  test::PlatformEnv env_;
  ft::PlatformServer remote_;
  ft::PlatformServer dashboard_;
  test::TestServiceContext context_;
  std::shared_ptr<tovrin::Platform> platform_;
  std::shared_ptr<FleetService> service_;
  http::Router router_;
  http::Router open_;
  http::Router owner_set_;
};

std::vector<std::string> pairs(const Json& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r["gateway_id"].get<std::string>() + "/" + r["profile_name"].get<std::string>());
  return out;
}

const Json& row(const Json& rows, const std::string& gateway, const std::string& profile) {
  for (const auto& r : rows) {
    if (r["gateway_id"] == gateway && r["profile_name"] == profile) return r;
  }
  throw std::runtime_error("no row " + gateway + "/" + profile);
}

TEST_F(FleetUpdateObservability, WholeFleet) {
  auto reply = get();
  ASSERT_EQ(reply.status, 200) << reply.buffered_body();
  EXPECT_EQ(reply.headers.get("content-type"), "application/json");
  EXPECT_EQ(reply.headers.get("cache-control"), std::nullopt);
  const std::string text(reply.buffered_body());
  EXPECT_TRUE(text.starts_with(R"({"schema_version":2,"read_only":true,"observed_at":"2023-11-14T22:13:20+00:00","rows":[)"))
      << text;
  const Json rows = Json::parse(text)["rows"];
  // Sorted by gateway, then profile; the SSH gateway has no profiles.
  EXPECT_EQ(pairs(rows), (std::vector<std::string>{"edge/default", "edge/work", "local/default", "local/work"}));
  for (const auto& r : rows) {
    EXPECT_EQ(r["observed_at"], kStartTime);
    EXPECT_EQ(r["status_capability"], "available") << r.dump();
    EXPECT_EQ(r["plan_capability"], "available") << r.dump();
    EXPECT_EQ(r["status"], "update_available");
  }
  const Json& edge = row(rows, "edge", "default");
  EXPECT_EQ(edge["gateway_kind"], "remote");
  EXPECT_EQ(edge["target_machine"], "Edge");
  EXPECT_EQ(edge["receipt_capability"], "available");
  EXPECT_EQ(edge["latest_receipt"]["attempt_id"], "attempt_01");
  // This device's receipt is the agent home's, and there is none.
  const Json& local = row(rows, "local", "work");
  EXPECT_EQ(local["receipt_capability"], "unavailable");
  EXPECT_EQ(local["warnings"], Json::array({"No bounded local latest receipt is available."}));

  // The token reached this device's dashboard (status and plan only),
  // never the remote gateway; base URLs lost their trailing slashes.
  const auto requests = update_requests();
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& r : requests) {
    bool has_token = false;
    for (const auto& h : r["headers"]) has_token |= h[0] == "X-Tovrin-Session-Token" && h[1] == kToken;
    const std::string target = r["target"];
    EXPECT_EQ(has_token, !target.starts_with("/edge/")) << target;
    EXPECT_TRUE(target.starts_with("/edge/api/") || target.starts_with("/api/")) << target;
  }
}

TEST_F(FleetUpdateObservability, SelectionTable) {
  struct Case {
    std::string query;
    int status;
    std::string body;  // the error reply, or the selected pairs joined with ","
  };
  const auto refused = [](std::string message) { return Json{{"error", std::move(message)}}.dump(); };
  const std::vector<Case> cases = {
      {"?gateway_id=local", 400, refused("gateway_id and profile_name must be provided together")},
      {"?profile_name=work", 400, refused("gateway_id and profile_name must be provided together")},
      {"?gateway_id=&profile_name=default", 400, refused("invalid fleet gateway id")},
      {"?gateway_id=local&profile_name=Work", 400, refused("invalid fleet profile name")},
      // The registry lists box, but the snapshot has no profile for it.
      {"?gateway_id=box&profile_name=default", 404, refused("fleet profile not found on gateway")},
      {"?gateway_id=nowhere&profile_name=default", 404, refused("fleet gateway not found")},
      {"?gateway_id=%20local%20&profile_name=default", 200, "local/default"},
      {"?gateway_id=edge&profile_name=work", 200, "edge/work"},
      {"?gateway_id=edge&profile_name=alpha", 404, refused("fleet profile not found on gateway")},
      // Unreachable: rows still (no 503 here).
      {"?gateway_id=closed&profile_name=default", 404, refused("fleet profile not found on gateway")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const std::size_t fanouts = ft::read_calls(fake_.home(), "cli", "call").size();
    auto reply = get(c.query);
    EXPECT_EQ(reply.status, c.status);
    // Every answer, refusals included, follows a whole fan-out.
    EXPECT_EQ(ft::read_calls(fake_.home(), "cli", "call").size(), fanouts + 1);
    if (c.status != 200) {
      EXPECT_EQ(reply.buffered_body(), c.body);
      continue;
    }
    std::string joined;
    for (const auto& p : pairs(rows_of(reply))) joined += (joined.empty() ? "" : ",") + p;
    EXPECT_EQ(joined, c.body);
  }
}

TEST_F(FleetUpdateObservability, UnreachableGatewaysStillGetRows) {
  ASSERT_EQ(get().status, 200);  // remembers edge's profiles
  write_receipt({{"schema", 1}, {"started_at", "2023-11-14T00:00:00Z"}, {"outcome", "failed"}, {"action_id", "act-1"}});
  Json rules = Json::array({reply_rule("/edge/api/status", {{"status", 503}}),
                            {{"id", "list"},
                             {"surface", "cli"},
                             {"match", {{"command_prefix", {"gateway", "list"}}}},
                             {"do", {{"exit", 1}}}}});
  set_rules(rules);
  const std::size_t before = update_requests().size();
  const Json rows = rows_of(get());
  EXPECT_EQ(pairs(rows), (std::vector<std::string>{"edge/default", "edge/work", "local/default", "local/work"}));
  for (const auto& r : rows) {
    EXPECT_EQ(r["reachable"], false);
    EXPECT_EQ(r["status"], "unreachable");
    EXPECT_EQ(r["plan_capability"], "unreachable");
  }
  EXPECT_EQ(row(rows, "edge", "work")["receipt_capability"], "unreachable");
  // This device's receipt is read even so; its empty fleet names no single
  // profile of two.
  EXPECT_EQ(row(rows, "local", "work")["receipt_capability"], "unavailable");
  EXPECT_EQ(row(rows, "local", "work")["warnings"].back(),
            "Latest receipt does not name this exact gateway/profile identity and was not associated.");
  EXPECT_EQ(update_requests().size(), before);

  const Json one = rows_of(get("?gateway_id=local&profile_name=work"));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["receipt_capability"], "available");
  EXPECT_EQ(one[0]["latest_receipt"]["attempt_id"], "act-1");
  EXPECT_EQ(one[0]["latest_receipt"]["outcome"], "failed");
}

TEST(FleetUpdateTargets, BuiltInSnapshotOrder) {
  tovrin::FleetSnapshot snapshot;
  const auto gateway = [](std::string id, records::GatewayKind kind, bool reachable, std::vector<std::string> names) {
    tovrin::FleetGatewayRow g;
    g.gateway_id = id;
    g.label = id + " label";
    g.kind = kind;
    g.reachable = reachable;
    for (auto& n : names) {
      tovrin::FleetProfileRow p;
      p.profile_name = n;
      g.profiles.push_back(std::move(p));
    }
    return g;
  };
  using G = records::GatewayKind;
  snapshot.gateways = {gateway("zz", G::remote, true, {"b", "a"}), gateway("gone", G::remote, true, {"a"}),
                       gateway("empty", G::cloud, true, {}), gateway("local", G::local, false, {"default"})};
  tovrin::GatewayRegistry registry;
  registry.gateways = {{"zz", "Z", "http://z.example", G::remote}, {"local", "L", "http://ignored", G::local}};
  auto targets = build_update_targets(snapshot, registry, std::nullopt, "http://127.0.0.1:9119", "/home/a/.tovrin");
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0].gateway_id, "zz");
  EXPECT_EQ(targets[0].profile_names, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(targets[0].base_url, "http://z.example");
  EXPECT_EQ(targets[0].agent_home, std::nullopt);
  // No longer registered: no base URL, so nothing will be asked of it.
  EXPECT_EQ(targets[1].base_url, std::nullopt);
  EXPECT_EQ(targets[2].base_url, "http://127.0.0.1:9119");
  EXPECT_EQ(targets[2].agent_home, std::filesystem::path("/home/a/.tovrin"));
  EXPECT_FALSE(targets[2].reachable);

  targets = build_update_targets(snapshot, registry, tovrin::FleetContext{"zz", "a"}, "", "");
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].profile_names, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(build_update_targets({}, registry, std::nullopt, "", "").empty());
}

TEST(FleetUpdateRows, OrderedByBytesAndDeduplicated) {
  std::vector<records::UpdateObservabilityRow> rows;
  const auto add = [&](std::string g, std::string p, std::string label) {
    records::UpdateObservabilityRow r;
    r.gateway_id = std::move(g);
    r.profile_name = std::move(p);
    r.gateway_label = std::move(label);
    rows.push_back(std::move(r));
  };
  add("b", "x", "first");
  add("a-", "x", "");
  add("a", "\xc3\xa9", "");
  add("b", "x", "second");
  add("a", "z", "");
  add("ab", "x", "");
  order_update_rows(rows);
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r.gateway_id + "/" + r.profile_name + r.gateway_label);
  EXPECT_EQ(order, (std::vector<std::string>{"a/z", "a/\xc3\xa9", "a-/x", "ab/x", "b/xfirst"}));

  rows.clear();
  order_update_rows(rows);
  records::UpdateObservabilityResponse empty;
  empty.observed_at = "t";
  EXPECT_EQ(json::to_text(empty), R"({"schema_version":2,"read_only":true,"observed_at":"t","rows":[]})");
}

TEST(FleetUpdateToken, SentOnlyOverHttpsOrLoopback) {
  struct Case {
    std::string url;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9119", true},  {"http://localhost:9119", true},   {"http://[::1]:9", true},
      {"https://dash.example", true},   {"http://dash.example:9119", false}, {"http://10.0.0.5:9119", false},
      {"http://127.example.com", false}, {"http://dash.localhost:9119", false},
  };
  for (const Case& c : cases) {
    UpdateObservabilitySettings settings{c.url, "tok"};
    EXPECT_EQ(update_token_for_dashboard(settings).has_value(), c.sent) << c.url;
    test::CollectedDiag diag;
    warn_if_update_token_withheld(settings, diag);
    ASSERT_EQ(diag.lines().size(), c.sent ? 0u : 1u) << c.url;
    if (!c.sent) {
      EXPECT_TRUE(diag.lines()[0].starts_with("[WARN] ")) << diag.lines()[0];
      EXPECT_NE(diag.lines()[0].find("OMBREL_TOVRIN_UPDATE_READ_TOKEN"), std::string::npos);
      EXPECT_EQ(diag.lines()[0].find("tok "), std::string::npos);
    }
  }
  test::CollectedDiag quiet;
  warn_if_update_token_withheld({"http://dash.example", std::nullopt}, quiet);
  EXPECT_TRUE(quiet.lines().empty());
}

}  // namespace
}  // namespace ombrel::fleet::update_route_tests
