// The assembled application in both modes: GET /api/account-mode, the
// account-mode catch-alls, and the gate innermost behind authentication and
// CSRF, with a stub in place of the broker client.

#include "api/application.hpp"

#include "auth/auth_fixture.hpp"
#include "brokers/account/account_config.hpp"
#include "brokers/account/account_gate.hpp"
#include "core/time/clock.hpp"
#include "core/async/semaphore.hpp"
#include "api/modules.hpp"
#include "auth/module.hpp"
#include "cron/module.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"
#include "support/service_context.hpp"
#include "support/store_service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ombrel::api {
namespace {

namespace asio = boost::asio;
using Headers = std::vector<std::pair<std::string, std::string>>;

class AccountModeRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("dist/index.html", "<!doctype html><title>web</title>");
    config.auth = test::make_state(test::password_config(dir), ombrel::core::real_clock());
    config.port = 8080;
    config.dist_dir = (dir.path() / "dist").string();
    config.context = std::make_shared<const core::ServiceContext>(context.context());
    // The modules these checks need, built as start-up builds them.
    auto store = ombrel::test::make_store_service(store::make_store_handle(store::default_app_store()),
                                                       (dir.path() / "store.json").string());
    modules.add(web_module(module_context, WebSettings{config.dist_dir, store->store(), config.auth, ""}));
    modules.add(auth::auth_module(config.auth, {}, {}).module);
    modules.add(cron::cron_module(module_context, store, dir.path().string(), 1.0).module);
  }

  // Account mode with the operator bound as "Ops"; the gate relays to the stub.
  void enter_account_mode(std::vector<std::string> capabilities = {"account.kanban.read", "account.sessions.read",
                                                                   "account.sessions.control"}) {
    std::map<std::string, brokers::Binding> identities;
    identities["password:password:operator"] = brokers::Binding{"user:ops", std::move(capabilities), "Ops"};
    auto settings = std::shared_ptr<brokers::AccountBrokerSettings>(
        new brokers::AccountBrokerSettings{"/nonexistent/owner.sock", brokers::TransportKey(std::string(32, 'k')),
                                           std::move(identities), std::make_shared<core::Semaphore>(4), ::getuid()});
    config.account_broker = settings;
    auto gate = std::make_shared<brokers::AccountGateState>();
    gate->settings = settings;
    gate->clock = &clock;
    gate->diag = &core::process_diag_output();
    gate->forward = [this](brokers::AccountForwardRequest request) { return relay(std::move(request)); };
    config.account_gate = std::move(gate);
  }

  asio::awaitable<brokers::AccountForwardResult> relay(brokers::AccountForwardRequest request) {
    relayed.push_back(request.method + " " + request.path);
    co_return brokers::AccountReply(http::json_reply(R"({"relayed":true})"));
  }

  http::Reply send(const http::Router& app, const std::string& method, const std::string& target, Headers headers = {},
                   std::string body = {}) {
    auto request = test::make_request(method, target, std::move(headers), std::move(body));
    return test::handle(app, request);
  }

  // Signs in by password and returns the headers of a state-changing call.
  Headers sign_in(const http::Router& app) {
    http::Reply login = send(app, "POST", "/auth/login/password", {{"content-type", "application/json"}},
                             R"({"password":"correct horse"})");
    EXPECT_EQ(login.status, 200);
    std::string line(login.headers.get("set-cookie").value_or(""));
    std::string cookie = line.substr(0, line.find(';'));
    http::Reply me = send(app, "GET", "/api/auth/me", {{"cookie", cookie}});
    EXPECT_EQ(me.status, 200);
    auto csrf = nlohmann::json::parse(me.buffered_body())["csrf_token"].get<std::string>();
    return {{"cookie", cookie}, {"origin", "http://localhost:8080"}, {"x-ombrel-csrf", csrf}};
  }

  static std::string error_of(const http::Reply& reply) {
    auto body = nlohmann::json::parse(reply.buffered_body(), nullptr, false);
    return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : "";
  }

  test::TempDir dir;
  core::ManualClock clock;
  test::TestServiceContext context{test::TestServiceContext::Time::real};
  http::ModuleContext module_context{context, {}};
  ApplicationConfig config;
  ModuleTable modules;
  std::vector<std::string> relayed;
};

TEST_F(AccountModeRoutes, LocalModeAnswersItself) {
  const http::Router app = build_application(config, modules);
  const Headers signed_in = sign_in(app);
  const http::Reply mode = send(app, "GET", "/api/account-mode", signed_in);
  EXPECT_EQ(mode.status, 200);
  EXPECT_EQ(mode.buffered_body(), R"({"mode":"local"})");
  EXPECT_EQ(mode.headers.get("cache-control"), "no-store");
  // No catch-all: the router's ordinary handling.
  const http::Reply missing = send(app, "GET", "/api/nothing-here", signed_in);
  EXPECT_EQ(missing.buffered_body(), "<!doctype html><title>web</title>");
}

TEST_F(AccountModeRoutes, AccountModeTheGateDecidesEveryApiRequest) {
  enter_account_mode();
  const http::Router app = build_application(config, modules);
  const Headers signed_in = sign_in(app);

  const http::Reply mode = send(app, "GET", "/api/account-mode", signed_in);
  EXPECT_EQ(mode.status, 200);
  EXPECT_EQ(mode.headers.get("cache-control"), "no-store");
  auto body = nlohmann::json::parse(mode.buffered_body());
  EXPECT_EQ(body["mode"], "owner_account");
  EXPECT_EQ(body["label"], "Ops");
  auto capabilities = body["desired_capabilities"].get<std::vector<std::string>>();
  std::sort(capabilities.begin(), capabilities.end());
  EXPECT_EQ(capabilities,
            (std::vector<std::string>{"account.kanban.read", "account.sessions.control", "account.sessions.read"}));

  struct Refused {
    std::string method;
    std::string target;
  };
  // The router would answer 405 or its fallback; the gate answers first.
  for (const Refused& r : {Refused{"POST", "/api/account-mode"}, Refused{"HEAD", "/api/account-mode"},
                           Refused{"GET", "/api/nothing-here"}, Refused{"GET", "/api"}, Refused{"DELETE", "/api"},
                           Refused{"PUT", "/api/sessions"}, Refused{"HEAD", "/api/auth/me"}}) {
    SCOPED_TRACE(r.method + " " + r.target);
    const http::Reply reply = send(app, r.method, r.target, signed_in);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(error_of(reply), "route is unavailable in account mode");
    EXPECT_EQ(reply.headers.get("cache-control"), "no-store");
  }

  // Contract routes are relayed, served locally or not: never the local handler.
  EXPECT_EQ(send(app, "GET", "/api/sessions?limit=5", signed_in).buffered_body(), R"({"relayed":true})");
  EXPECT_EQ(send(app, "POST", "/api/sessions", signed_in, "{}").buffered_body(), R"({"relayed":true})");
  EXPECT_EQ(send(app, "GET", "/api/kanban/boards", signed_in).buffered_body(), R"({"relayed":true})");
  const http::Reply ungranted = send(app, "GET", "/api/notes", signed_in);
  EXPECT_EQ(ungranted.status, 403);
  EXPECT_EQ(error_of(ungranted), "account capability is not granted");
  EXPECT_EQ(relayed,
            (std::vector<std::string>{"GET /api/sessions?limit=5", "POST /api/sessions", "GET /api/kanban/boards"}));

  // Local routes and the web client still answer here.
  EXPECT_EQ(send(app, "GET", "/api/auth/me", signed_in).status, 200);
  EXPECT_EQ(send(app, "GET", "/sessions/x").buffered_body(), "<!doctype html><title>web</title>");
  EXPECT_EQ(send(app, "GET", "/health").status, 200);
}

TEST_F(AccountModeRoutes, TheLayersInFrontOfTheGateStillRefuseFirst) {
  enter_account_mode();
  const http::Router app = build_application(config, modules);
  const Headers signed_in = sign_in(app);
  // Authentication before the gate: the gate never sees the anonymous call.
  EXPECT_EQ(send(app, "GET", "/api/nothing-here").status, 401);
  // CSRF before the gate: a cookie alone does not reach it.
  EXPECT_EQ(send(app, "POST", "/api/sessions", {signed_in[0]}, "{}").status, 403);
  EXPECT_TRUE(relayed.empty());
}

TEST_F(AccountModeRoutes, TheCatchAllsAnswerOnlyIfTheGateLetsThemThrough) {
  http::Request request("GET", "/api/anything");
  const http::Reply reply = test::run_sync(brokers::account_gate_unavailable(request));
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.buffered_body(), R"({"error":"account gate unavailable"})");
  EXPECT_EQ(reply.headers.get("cache-control"), "no-store");
}

TEST_F(AccountModeRoutes, TheVoiceTransportReachesTheGateWithItsTrustedOrigin) {
  enter_account_mode({"account.voice.control"});
  const http::Router app = build_application(config, modules);
  Headers upgrade = sign_in(app);
  upgrade.erase(upgrade.begin() + 2);  // a handshake carries no CSRF token
  upgrade.insert(upgrade.end(), {{"connection", "Upgrade"},
                                 {"upgrade", "websocket"},
                                 {"sec-websocket-version", "13"},
                                 {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                 {"sec-websocket-protocol", "om-voice.0f8fad5b-d9cb-469f-a165-70867728950e"}});
  auto request = test::make_request("GET", "/api/collection/voice/sessions/s1/transport", upgrade);
  request.websocket_upgrade_requested = true;
  EXPECT_EQ(test::handle(app, request).buffered_body(), R"({"relayed":true})");
  EXPECT_EQ(relayed, (std::vector<std::string>{"GET /api/collection/voice/sessions/s1/transport"}));

  // From an origin the service does not trust the CSRF layer refuses it.
  upgrade[1].second = "http://elsewhere.example";
  auto untrusted = test::make_request("GET", "/api/collection/voice/sessions/s1/transport", upgrade);
  untrusted.websocket_upgrade_requested = true;
  EXPECT_EQ(test::handle(app, untrusted).status, 403);
  EXPECT_EQ(relayed.size(), 1u);
}

TEST_F(AccountModeRoutes, AccountModeAddsOnlyTheCatchAlls) {
  const AssembledRouters local = assemble_routers(config, modules);
  enter_account_mode();
  const AssembledRouters account = assemble_routers(config, modules);
  auto local_routes = local.application.routes();
  local_routes.emplace_back("*", "/api");
  local_routes.emplace_back("*", "/api/*path");
  // Until a voice route serves it here, the transport's own catch-all.
  local_routes.emplace_back("GET", "/api/collection/voice/sessions/:id/transport");
  auto account_routes = account.application.routes();
  std::sort(local_routes.begin(), local_routes.end());
  std::sort(account_routes.begin(), account_routes.end());
  EXPECT_EQ(account_routes, local_routes);
  EXPECT_EQ(account.owner_route_set.routes(), local.owner_route_set.routes());
}

}  // namespace
}  // namespace ombrel::api
