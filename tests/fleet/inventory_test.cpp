// The fleet inventory route against the agent-platform stand-in: one
// platform server plays the remote gateways (each under its own path
// prefix), the stand-in's `tovrin gateway list` the local one. The service
// runs on a manual clock: its time stamps are known, and the flow
// withdrawal's bound passes only when the test moves the clock.

#include "fleet/inventory.hpp"
#include "fleet/routes.hpp"
#include "fleet/service.hpp"

#include "api/settings/tovrin_settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/env/env.hpp"
#include "http/client/client.hpp"
#include "http/routing/router.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "support/service_context.hpp"
#include "support/wait.hpp"
#include "tovrin/platform_env.hpp"

namespace ombrel::fleet {
namespace {

namespace ft = test::fake_tovrin;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// The manual clock's wall time, as the fan-out writes it.
constexpr std::string_view kStartTime = "2023-11-14T22:13:20+00:00";

Json reply_rule(const std::string& path, Json reply) {
  return {{"id", path}, {"surface", "http"}, {"match", {{"path", path}}}, {"do", std::move(reply)}};
}

Json status_rule(const std::string& prefix, Json body) {
  return reply_rule("/" + prefix + "/api/status", {{"status", 200}, {"body_json", std::move(body)}});
}

// A reachable remote gateway "edge" serving alpha and work (work its
// current profile), an SSH gateway, a gateway on a closed port, and this
// device (default running, work stopped).
Json edge_rules() {
  return Json::array(
      {status_rule("edge", {{"gateway_running", true}, {"profiles", {"alpha", "work"}}}),
       reply_rule("/edge/api/profiles",
                  {{"status", 200}, {"body_json", {{"profiles", {{{"name", "work"}, {"is_default", true}}}}}}})});
}

class FleetInventory : public ::testing::Test {
 protected:
  FleetInventory()
      : fake_(Json{{"root", {{"gateway", {{"running", true}, {"pid", 4242}}}}},
                   {"profiles", {{"work", {{"profile", {{"display_name", "Work"}}}}}}}}),
        env_(fake_.env()),
        server_(fake_.home(), "remote") {
    ft::set_rules(fake_.home(), edge_rules());
    write_registry({{{"id", "edge"}, {"kind", "remote"}, {"url", url("edge")}},
                    {{"id", "box"}, {"kind", "ssh"}, {"label", "Box"}},
                    {{"id", "closed"}, {"kind", "remote"}, {"url", "http://127.0.0.1:1/closed"}}});
    const auto layout = test::shared_layout_from_environment();
    platform_ = std::make_shared<tovrin::Platform>(
        tovrin::PlatformConfig{layout, fake_.home().home.string() + "/data",
                               api::read_gateway_registry_path(core::process_env(), *layout), {}},
        context_);
    oauth_.flows = std::make_shared<mcp::McpOauthFlowTable>();
    oauth_.http = *mcp::make_mcp_oauth_http_client(ombrel::core::default_blocking_pool(), {std::chrono::minutes(10), {}});
    oauth_.directory.registry_path = fake_.home().registry.string();
    oauth_.directory.rpc_token = [](std::string_view, bool) { return std::optional<std::string>(); };
    service_ = std::make_shared<FleetService>(context_, platform_, oauth_, FleetSettings{});
    http::RouteSets sets{router_, open_, owner_set_};
    service_->register_routes(sets);
  }

  // The stand-in's server re-reads its control file on a request; one
  // request alone lets it do so before the probes arrive together.
  void settle_rules() {
    http::ClientRequest warm;
    warm.url = server_.url() + "/settle";
    (void)http::fetch_blocking(warm, {});
  }
  void set_rules(const Json& rules) {
    ft::set_rules(fake_.home(), rules);
    settle_rules();
  }
  void write_registry(const Json& connections) {
    settle_rules();
    std::ofstream(fake_.home().registry) << Json{{"primary", "edge"}, {"connections", connections}}.dump();
  }
  std::string url(const std::string& prefix) const { return server_.url() + "/" + prefix + "/"; }

  http::Reply get(const std::string& query = "") {
    http::Request request("GET", "/api/fleet/inventory" + query);
    router_.prepare(request);
    return test::run_sync(router_.handle(request));
  }

  // A pending flow of `gateway_id` whose cancel goes to the stand-in under
  // `prefix`.
  void add_flow(const std::string& gateway_id, const std::string& prefix, const std::string& remote) {
    const mcp::McpOauthFlowScope scope{gateway_id, "work", "gh", server_.url() + "/" + prefix};
    auto id = mcp::register_mcp_oauth_flow(*oauth_.flows, "op", scope, mcp::McpOauthCallbackMode::backend,
                                           context_.clock().mono_now());
    ASSERT_TRUE(id);
    ASSERT_TRUE(mcp::attach_mcp_oauth_remote_flow(*oauth_.flows, *id, "op", scope, remote, "https://a.test/",
                                                  std::nullopt));
  }
  std::size_t flows_of(const std::string& gateway_id) {
    return oauth_.flows->locked([&](const mcp::McpOauthFlowMap& flows) {
      return static_cast<std::size_t>(std::count_if(flows.begin(), flows.end(), [&](const auto& entry) {
        return entry.second.gateway_id == gateway_id;
      }));
    });
  }
  std::size_t cancels_under(const std::string& prefix) {
    std::size_t n = 0;
    for (auto& c : ft::read_calls(fake_.home(), "http")) n += c["details"]["path"] == "/" + prefix + "/api/mcp/oauth/cancel";
    return n;
  }

  ft::FakeTovrin fake_;
  test::PlatformEnv env_;
  ft::PlatformServer server_;
  test::TestServiceContext context_;
  std::shared_ptr<tovrin::Platform> platform_;
  FleetOauthParts oauth_;
  std::shared_ptr<FleetService> service_;
  http::Router router_;
  http::Router open_;
  http::Router owner_set_;
};

const Json& row(const Json& body, const std::string& id) {
  for (const auto& g : body["gateways"]) {
    if (g["gateway_id"] == id) return g;
  }
  throw std::runtime_error("no gateway " + id);
}

TEST_F(FleetInventory, ReplyAndSelectionTable) {
  auto plain = get();
  ASSERT_EQ(plain.status, 200) << plain.buffered_body();
  EXPECT_EQ(plain.headers.get("content-type"), "application/json");
  EXPECT_EQ(plain.headers.get("cache-control"), std::nullopt);
  const std::string text(plain.buffered_body());
  // No base URL ever enters the reply.
  EXPECT_EQ(text.find(server_.url()), std::string::npos) << text;
  EXPECT_EQ(text.find("/closed"), std::string::npos) << text;
  // Keys in the record's order; gateways by id.
  EXPECT_NE(text.find(R"({"gateway_id":"box","label":"Box","kind":"ssh","reachable":false,"status_summary":")"
                      R"(SSH gateway is connect-on-demand; no read-only status endpoint is active",)"
                      R"("last_successful_refresh_at":null,"profiles":[]})"),
            std::string::npos)
      << text;
  const Json body = Json::parse(text);
  std::vector<std::string> ids;
  for (const auto& g : body["gateways"]) ids.push_back(g["gateway_id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"box", "closed", "edge", "local"}));
  EXPECT_EQ(body["refresh_attempted_at"], kStartTime);
  for (const auto& g : body["gateways"]) {
    EXPECT_EQ(g["last_successful_refresh_at"], g["reachable"] ? Json(kStartTime) : Json()) << g["gateway_id"];
  }
  EXPECT_TRUE(row(body, "closed")["status_summary"].get<std::string>().starts_with("Tovrin status unreachable: "));
  EXPECT_EQ(row(body, "edge")["status_summary"], "Tovrin status reachable; gateway running");
  EXPECT_EQ(row(body, "local")["status_summary"], "Tovrin local control surface reachable");
  EXPECT_EQ(row(body, "local")["profiles"][0],
            (Json{{"profile_name", "default"}, {"display_name", "default"}, {"description", ""},
                  {"description_auto", false}, {"running", true}, {"current", true}, {"summary", "PID 4242"}}));
  const Json edge_work = {{"gateway_id", "edge"}, {"profile_name", "work"}};
  EXPECT_EQ(body["default_context"], edge_work);
  EXPECT_EQ(body["effective_context"], edge_work);

  struct Case {
    std::string query;
    int status;
    std::string error;  // the reply body when refused
    Json effective;     // when answered
  };
  const auto refused = [](std::string message) { return Json{{"error", std::move(message)}}.dump(); };
  const std::vector<Case> cases = {
      {"?gateway_id=edge", 400, refused("gateway_id and profile_name must be provided together"), {}},
      {"?profile_name=work", 400, refused("gateway_id and profile_name must be provided together"), {}},
      {"?gateway_id=", 400, refused("gateway_id and profile_name must be provided together"), {}},
      {"?gateway_id=&profile_name=work", 400, refused("invalid fleet gateway id"), {}},
      {"?gateway_id=edge&profile_name=", 400, refused("invalid fleet profile name"), {}},
      {"?gateway_id=Local&profile_name=BAD", 400, refused("invalid fleet gateway id"), {}},
      {"?gateway_id=box&profile_name=work", 503, refused("fleet gateway is unreachable"), {}},
      {"?gateway_id=closed&profile_name=default", 503, refused("fleet gateway is unreachable"), {}},
      {"?gateway_id=nowhere&profile_name=work", 404, refused("fleet gateway not found"), {}},
      // alpha is edge's only.
      {"?gateway_id=local&profile_name=alpha", 404, refused("fleet profile not found on gateway"), {}},
      {"?gateway_id=+local%20&profile_name=%09default&other=1", 200, "",
       {{"gateway_id", "local"}, {"profile_name", "default"}}},
      {"?gateway_id=edge&profile_name=alpha", 200, "", {{"gateway_id", "edge"}, {"profile_name", "alpha"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto reply = get(c.query);
    EXPECT_EQ(reply.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(reply.buffered_body(), c.error);
      continue;
    }
    const Json answered = Json::parse(reply.buffered_body());
    EXPECT_EQ(answered["effective_context"], c.effective);
    EXPECT_EQ(answered["default_context"], edge_work);
  }

  // A repeated key is the query reader's refusal, before the handler.
  auto repeated = get("?gateway_id=local&gateway_id=local&profile_name=work");
  EXPECT_EQ(repeated.status, 400);
  EXPECT_EQ(repeated.content_type(), http::kTextPlainUtf8);
}

TEST_F(FleetInventory, LocalIsRefusedOnlyAfterTheWholeFanOut) {
  Json rules = edge_rules();
  rules.insert(rules.begin(),
               reply_rule("/edge/api/status", {{"head_delay", 2},
                                               {"status", 200},
                                               {"body_json", {{"gateway_running", true}, {"profiles", {"work"}}}}}));
  set_rules(rules);
  const auto started = std::chrono::steady_clock::now();
  auto reply = get("?gateway_id=Local&profile_name=default");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.buffered_body(), R"({"error":"invalid fleet gateway id"})");
  EXPECT_EQ(ft::read_calls(fake_.home(), "cli", "call").size(), 1u);
}

TEST_F(FleetInventory, LastKnownInventoryAcrossTwoRequests) {
  ASSERT_EQ(get().status, 200);
  set_rules(Json::array({reply_rule("/edge/api/status", {{"status", 503}, {"body", "busy"}})}));
  context_.clock().set_wall(context_.clock().wall_now() + 90s);

  auto reply = get();
  ASSERT_EQ(reply.status, 200);
  const Json body = Json::parse(reply.buffered_body());
  EXPECT_EQ(body["refresh_attempted_at"], "2023-11-14T22:14:50+00:00");
  const Json& edge = row(body, "edge");
  EXPECT_FALSE(edge["reachable"]);
  EXPECT_EQ(edge["status_summary"], "Tovrin status unreachable: HTTP 503");
  EXPECT_EQ(edge["last_successful_refresh_at"], kStartTime);
  ASSERT_EQ(edge["profiles"].size(), 2u);
  for (const auto& p : edge["profiles"]) {
    EXPECT_FALSE(p["running"]);
    EXPECT_FALSE(p["current"]);
    EXPECT_EQ(p["summary"], "Gateway unreachable; showing last known inventory");
  }
  // The primary is down: both contexts fall to the first reachable gateway
  // by id; the remembered profiles do not make it selectable.
  const Json local_default = {{"gateway_id", "local"}, {"profile_name", "default"}};
  EXPECT_EQ(body["default_context"], local_default);
  EXPECT_EQ(body["effective_context"], local_default);
  auto selected = get("?gateway_id=edge&profile_name=work");
  EXPECT_EQ(selected.status, 503);
  EXPECT_EQ(selected.buffered_body(), R"({"error":"fleet gateway is unreachable"})");
}

TEST_F(FleetInventory, UnreachableGatewaysLoseTheirFlowsEachWithinItsBound) {
  set_rules(Json::array({
      reply_rule("/gone1/api/status", {{"status", 503}, {"body", "x"}}),
      reply_rule("/gone2/api/status", {{"status", 503}, {"body", "x"}}),
      reply_rule("/gone1/api/mcp/oauth/cancel", {{"no_response", true}}),
      reply_rule("/gone2/api/mcp/oauth/cancel", {{"no_response", true}}),
      edge_rules()[0],
  }));
  write_registry({{{"id", "edge"}, {"kind", "remote"}, {"url", url("edge")}},
                  {{"id", "gone2"}, {"kind", "remote"}, {"url", url("gone2")}},
                  {{"id", "gone1"}, {"kind", "remote"}, {"url", url("gone1")}}});
  add_flow("gone1", "gone1", "r-1");
  add_flow("gone1", "gone1", "r-2");
  add_flow("gone2", "gone2", "r-3");
  add_flow("edge", "edge", "r-4");

  std::atomic<bool> done = false;
  std::optional<http::Reply> reply;
  std::thread request([&] {
    reply = get();
    done = true;
  });
  // Row order: gone1's cancels wait on the clock while gone2 still holds its flow.
  ASSERT_TRUE(test::wait_until([&] { return context_.clock().sleeper_count() == 1 && cancels_under("gone1") == 2; }));
  EXPECT_EQ(flows_of("gone1"), 0u);
  EXPECT_EQ(flows_of("gone2"), 1u);
  EXPECT_FALSE(done);
  context_.clock().advance(2s);
  ASSERT_TRUE(test::wait_until([&] { return context_.clock().sleeper_count() == 1 && cancels_under("gone2") == 1; }));
  EXPECT_EQ(flows_of("gone2"), 0u);
  EXPECT_FALSE(done);
  context_.clock().advance(2s);
  ASSERT_TRUE(test::wait_until([&] { return done.load(); }));
  request.join();
  ASSERT_EQ(reply->status, 200);
  // A reachable gateway keeps its flows.
  EXPECT_EQ(flows_of("edge"), 1u);
  EXPECT_EQ(cancels_under("edge"), 0u);
}

TEST(FleetTimings, ScaledDeadlinesReachTheFanOut) {
  test::TestServiceContext context;
  auto layout = std::make_shared<const tovrin::Layout>(test::layout_for_home("/nonexistent-home"));
  auto platform = std::make_shared<tovrin::Platform>(tovrin::PlatformConfig{layout, "/nonexistent-data", {}, {}},
                                                     context);
  for (const auto& [scale, command, request] : std::vector<std::tuple<double, std::chrono::milliseconds, std::chrono::milliseconds>>{
           {1.0, 15'000ms, 10'000ms}, {0.1, 1'500ms, 1'000ms}}) {
    FleetSettings settings;
    settings.timings = FleetTimings::scaled(scale);
    FleetService service(context, platform, {}, settings);
    const auto options = service.fanout_options();
    EXPECT_EQ(options.command_deadline, command);
    EXPECT_EQ(options.request_timeout, request);
    EXPECT_EQ(options.max_reply_bytes, 1024u * 1024u);
    // The flow withdrawal keeps its own two seconds.
    EXPECT_EQ(service.sweep_settings().deadline, 2s);
  }
}

}  // namespace
}  // namespace ombrel::fleet
