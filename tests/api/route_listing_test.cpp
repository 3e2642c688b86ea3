// Every route the service registers and what guards it, in one checked-in
// listing (tests/api/routes.golden): a policy that changes shows in review.
// Run with OMBREL_UPDATE_GOLDEN=1 to rewrite the listing after a deliberate
// change.

#include "api/application.hpp"
#include "api/modules.hpp"
#include "api/owner_route_set.hpp"

#include "audit/middleware.hpp"
#include "audit/service.hpp"
#include "auth/auth_fixture.hpp"
#include "auth/guard/middleware.hpp"
#include "auth/pairing/pairing.hpp"
#include "brokers/contract/contract.hpp"
#include "core/time/clock.hpp"
#include "files/service.hpp"
#include "mcp/oauth/oauth_client.hpp"
#include "mcp/oauth/oauth_flows.hpp"
#include "store/service.hpp"
#include "support/api_router.hpp"
#include "support/async.hpp"
#include "support/layout.hpp"
#include "support/service_context.hpp"
#include "support/test_paths.hpp"
#include "support/service_context.hpp"
#include "support/store_service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

namespace ombrel::api {
namespace {

std::string golden_path() { return test::source_dir() + "/tests/api/routes.golden"; }

bool is_safe_method(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

std::string reply_kind(http::RouteTraits::ReplyKind kind) {
  switch (kind) {
    case http::RouteTraits::ReplyKind::kStream:
      return "stream";
    case http::RouteTraits::ReplyKind::kUpgrade:
      return "upgrade";
    case http::RouteTraits::ReplyKind::kBuffered:
      break;
  }
  return "buffered";
}

// One line per route: method, path, router, authentication, CSRF, audit
// classification, body limit, reply kind and what the reply boundary leaves
// as the route made it, as the assembled application applies them.
std::string render(const http::Router::RouteInfo& route, bool is_public) {
  std::ostringstream line;
  line << route.method << ' ' << route.pattern;
  const bool internal_files = is_public && route.traits.own_credential == files::kFilesTokenCredential;
  if (internal_files) {
    line << " router=internal-files auth=" << files::kFilesTokenCredential << " csrf=- audit=-";
  } else if (is_public) {
    line << " router=public";

    line << " auth=public csrf=- audit=-";
  } else {
    line << " router=main";
    line << " auth=session/bearer";
    if (!route.traits.own_credential.empty()) line << "+" << route.traits.own_credential;
    const std::string method = route.method == "*" ? "POST" : route.method;
    if (route.traits.own_credential == auth::kVoiceTransportCredential && method == "GET") {
      line << " csrf=origin";
    } else {
      line << " csrf=" << (is_safe_method(method) ? "-" : "origin+token");
    }
    if (auto audit = audit::classify_audit_request(method, route.pattern)) {
      line << " audit=" << (audit->privileged ? "privileged:" : "recorded:") << audit->action << ':' << audit->target;
      if (route.traits.survives_audit_failure) line << "(runs-unrecorded)";
    } else {
      line << " audit=-";
    }
  }
  line << " body=" << route.body_limit << " reply=" << reply_kind(route.traits.reply);
  if (route.traits.in_owner_broker_set) line << " broker-set";
  const redaction::BoundaryExemption& boundary = route.traits.boundary;
  if (boundary.whole_reply) line << " boundary=passes";
  for (std::size_t i = 0; i < boundary.kept_members.size(); ++i) {
    const redaction::KeptMember& kept = boundary.kept_members[i];
    line << (i == 0 ? " boundary-keeps=" : ",") << kept.name;
    if (kept.record_members.empty()) {
      line << '(' << kept.value_prefix << ')';
    } else {
      for (std::size_t m = 0; m < kept.record_members.size(); ++m) {
        line << (m == 0 ? '{' : ',') << kept.record_members[m];
      }
      line << '}';
    }
  }
  return line.str();
}

class RouteListing : public ::testing::Test {
 protected:
  // Every module, built by start-up's own list.
  void SetUp() override {
    dir.write("dist/index.html", "<!doctype html>");
    ModuleSettings settings;
    settings.auth = test::make_state(test::password_config(dir), ombrel::core::real_clock());
    settings.auth->pairing = auth::load_mobile_tokens(dir.path() / "data", clock);
    settings.store = ombrel::test::make_store_service(store::make_store_handle(store::default_app_store()),
                                                           (dir.path() / "data" / "store.json").string());
    auto service_config = std::make_shared<ServiceConfig>();
    service_config->layout = test::shared_layout_from_environment();
    service_config->data_dir = (dir.path() / "data").string();
    service_config->home = dir.path().string();
    settings.config = service_config;
    settings.audit = {dir.path() / "audit" / "security-audit.jsonl", dir.path() / "home" / "logs" / "om-activity.log"};
    settings.voice->layout = service_config->layout;
    settings.oauth_flows = std::make_shared<mcp::McpOauthFlowTable>();
    settings.oauth_http = *mcp::make_mcp_oauth_http_client();
    settings.files = files::FilesSettings{service_config->layout, {}, {}};
    settings.dist_dir = (dir.path() / "dist").string();
    auto built = build_modules(http::ModuleContext{context, [this] { return io.get_executor(); }}, settings);
    ASSERT_TRUE(built.has_value()) << built.error().text();
    modules.emplace(std::move(*built));
    config.auth = settings.auth;
    config.security_audit_layer = audit::security_audit_middleware(modules->audit);
    config.port = 8080;
    config.dist_dir = settings.dist_dir;
  }

  test::TempDir dir;
  core::ManualClock clock;
  test::TestServiceContext context;
  boost::asio::io_context io;
  ApplicationConfig config;
  std::optional<Modules> modules;
};

// The owner broker's route set has no layers: only its limit and reply kind.
std::string render_owner_set(const http::Router::RouteInfo& route) {
  std::ostringstream line;
  line << route.method << ' ' << route.pattern << " router=owner-broker-set body=" << route.body_limit
       << " reply=" << reply_kind(route.traits.reply);
  return line.str();
}

TEST_F(RouteListing, MatchesTheGoldenFile) {
  std::set<std::pair<std::string, std::string>> public_routes;
  for (const auto& route : test::module_routers(modules->table).open.routes()) public_routes.insert(route);
  std::string listing;
  AssembledRouters routers = assemble_routers(config, modules->table);
  for (const auto& route : routers.application.route_listing()) {
    listing += render(route, public_routes.contains({route.method, route.pattern})) + "\n";
  }
  for (const auto& route : routers.owner_route_set.route_listing()) listing += render_owner_set(route) + "\n";
  if (const char* update = std::getenv("OMBREL_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
    std::ofstream(golden_path(), std::ios::binary) << listing;
  }
  std::ifstream in(golden_path(), std::ios::binary);
  ASSERT_TRUE(in) << "missing " << golden_path();
  const std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(listing, golden) << "the routes or their policies changed; review, then rerun with "
                                "OMBREL_UPDATE_GOLDEN=1 to rewrite "
                             << golden_path();
}

TEST_F(RouteListing, EveryMutatingMainRouteIsClassifiedForAudit) {
  for (const auto& route : test::module_routers(modules->table).main.route_listing()) {
    const std::string method = route.method == "*" ? "POST" : route.method;
    if (is_safe_method(method)) continue;
    EXPECT_TRUE(audit::classify_audit_request(method, route.pattern).has_value()) << method << ' ' << route.pattern;
  }
}

TEST_F(RouteListing, TheOwnerRouteSetWithItsPendingRowsIsTheContract) {
  std::multiset<std::pair<std::string, std::string>> served;
  for (const auto& route : assemble_routers(config, modules->table).owner_route_set.routes()) served.insert(route);
  for (const auto& [method, pattern] : pending_owner_route_set_rows()) {
    EXPECT_FALSE(served.contains({std::string(method), std::string(pattern)})) << "pending yet served: " << pattern;
    served.emplace(method, pattern);
  }
  std::multiset<std::pair<std::string, std::string>> contract;
  for (const auto& row : brokers::account_contract_routes()) contract.emplace(row.method, row.path);
  EXPECT_EQ(served, contract);
}

TEST_F(RouteListing, TheOwnerRouteSetAnswersWithoutAnyLayer) {
  http::Router set = assemble_routers(config, modules->table).owner_route_set;
  auto call = [&](http::Request request) {
    // As the owner broker hands a request over: the set's own body limit.
    set.prepare(request);
    if (request.body.size() > request.body_limit()) request.mark_body_limit_exceeded();
    return test::run_sync(set.handle(request));
  };
  const http::Reply off_set = call(http::Request("GET", "/api/tui/tabs"));
  EXPECT_EQ(off_set.status, 404);
  EXPECT_EQ(off_set.buffered_body(), "");
  const http::Reply wrong_method = call(http::Request("PUT", "/api/sessions"));
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.headers.get("allow"), "GET,HEAD,POST");

  // The main router takes 60 MiB on the message routes; the set does not.
  http::Request big("POST", "/api/messages");
  big.headers.set("content-type", "application/json");
  big.body = std::string(3 * 1024 * 1024, ' ');
  big.insert_extension(records::BrokerActor{"broker:acct", nullptr});
  EXPECT_EQ(call(std::move(big)).status, 413);

  // No authentication layer: the handler itself decides who the caller is.
  EXPECT_EQ(call(http::Request("GET", "/api/tovrin/approvals")).buffered_body(),
            R"({"error":"authenticated actor required"})");
  http::Request relayed("GET", "/api/tovrin/approvals");
  relayed.insert_extension(records::BrokerActor{"broker:acct", nullptr});
  const http::Reply listed = call(std::move(relayed));
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.buffered_body(), "[]");
}

}  // namespace
}  // namespace ombrel::api
