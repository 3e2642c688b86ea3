// The assembled application: which routes are guarded, the order of the
// layers and what passes the reply boundary.

#include "api/application.hpp"

#include "audit/ledger/ledger.hpp"
#include "audit/middleware.hpp"
#include "audit/ledger/record.hpp"
#include "audit/service.hpp"
#include "auth_fixture.hpp"
#include "api/modules.hpp"
#include "auth/module.hpp"
#include "cron/module.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"
#include "support/api_router.hpp"
#include "support/service_context.hpp"
#include "support/store_service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ombrel::api {
namespace {

using test::make_request;

class Application : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("dist/index.html", "<!doctype html><title>web</title>");
    config.auth = test::make_state(test::password_config(dir), ombrel::core::real_clock());
    config.port = 8080;
    config.dist_dir = (dir.path() / "dist").string();
    // The modules these checks need, built as start-up builds them.
    auto store = ombrel::test::make_store_service(store::make_store_handle(store::default_app_store()),
                                                       (dir.path() / "store.json").string());
    modules.add(web_module(module_context, WebSettings{config.dist_dir, store->store(), config.auth, ""}));
    modules.add(auth::auth_module(config.auth, {}, {}).module);
    modules.add(cron::cron_module(module_context, store, dir.path().string(), 1.0).module);
  }

  http::Reply send(const http::Router& app, const std::string& method, const std::string& target,
                   std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
    auto request = make_request(method, target, std::move(headers), std::move(body));
    return test::handle(app, request);
  }

  // Signs in by password through the application and returns the cookie
  // and the CSRF token the client is handed.
  std::pair<std::string, std::string> sign_in(const http::Router& app) {
    http::Reply login = send(app, "POST", "/auth/login/password", {{"content-type", "application/json"}},
                             R"({"password":"correct horse"})");
    EXPECT_EQ(login.status, 200);
    std::string line(login.headers.get("set-cookie").value_or(""));
    std::string cookie = line.substr(0, line.find(';'));
    http::Reply me = send(app, "GET", "/api/auth/me", {{"cookie", cookie}});
    EXPECT_EQ(me.status, 200);
    auto body = nlohmann::json::parse(me.buffered_body());
    return {cookie, body["csrf_token"].get<std::string>()};
  }

  test::TempDir dir;
  test::TestServiceContext context{test::TestServiceContext::Time::real};
  http::ModuleContext module_context{context, {}};
  ApplicationConfig config;
  ModuleTable modules;
};

TEST_F(Application, EveryMainRouteIsGuarded) {
  const http::Router app = build_application(config, modules);
  const auto routes = test::module_routers(modules).main.routes();
  ASSERT_FALSE(routes.empty());
  for (const auto& [method, pattern] : routes) {
    std::string target;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      if (pattern[i] == ':' || pattern[i] == '*') {
        target += "x";
        while (i + 1 < pattern.size() && pattern[i + 1] != '/') ++i;
      } else {
        target += pattern[i];
      }
    }
    SCOPED_TRACE(method + " " + target);
    http::Reply reply = send(app, method == "*" ? "POST" : method, target);
    if (target.starts_with("/api/")) {
      EXPECT_EQ(reply.status, 401);
      EXPECT_EQ(reply.buffered_body(), R"({"error":"authentication required"})");
    } else {
      EXPECT_EQ(reply.status, 307);
      EXPECT_TRUE(reply.headers.get("location")->starts_with("/login?next="));
    }
  }
  // And the account-mode route.
  EXPECT_EQ(send(app, "GET", "/api/account-mode").status, 401);
}

TEST_F(Application, PublicRoutesAndTheWebClientNeedNoSession) {
  const http::Router app = build_application(config, modules);
  EXPECT_EQ(send(app, "GET", "/health").status, 200);
  EXPECT_EQ(send(app, "GET", "/login").status, 200);
  EXPECT_EQ(send(app, "GET", "/auth/login").buffered_body(), "OIDC is not configured");
  EXPECT_EQ(send(app, "POST", "/auth/login/password", {{"content-type", "application/json"}}, "{}").status, 401);
  http::Reply missing = send(app, "GET", "/api/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.buffered_body(), "<!doctype html><title>web</title>");
  http::Reply preflight = send(app, "OPTIONS", "/api/config",
                               {{"origin", "http://ombrel.localhost"}, {"access-control-request-method", "POST"}});
  EXPECT_EQ(preflight.status, 200);
}

TEST_F(Application, SignedInRequests) {
  const http::Router app = build_application(config, modules);
  auto [cookie, csrf] = sign_in(app);
  ASSERT_EQ(csrf.size(), 43u);

  http::Reply mode = send(app, "GET", "/api/account-mode", {{"cookie", cookie}});
  EXPECT_EQ(mode.status, 200);
  EXPECT_EQ(mode.buffered_body(), R"({"mode":"local"})");
  EXPECT_EQ(mode.headers.get("cache-control"), "no-store");

  const std::vector<std::pair<std::string, std::string>> unsafe = {
      {"cookie", cookie}, {"origin", "http://localhost:8080"}, {"x-ombrel-csrf", csrf}};
  EXPECT_EQ(send(app, "POST", "/api/config", {{"cookie", cookie}}).status, 403) << "CSRF before the 405";
  EXPECT_EQ(send(app, "POST", "/api/config", unsafe).status, 405);

  auto redaction_headers = unsafe;
  redaction_headers.emplace_back("content-type", "application/json");
  http::Reply redacted = send(app, "POST", "/api/redaction", redaction_headers,
                              R"({"text":"see /home/op/secret.txt now","path_policy":"label-only"})");
  EXPECT_EQ(redacted.status, 200);
  auto body = nlohmann::json::parse(redacted.buffered_body());
  EXPECT_EQ(body["paths_masked"], 1);
  EXPECT_NE(body["value"].get<std::string>().find("[path:external]"), std::string::npos);
  http::Reply bad_policy = send(app, "POST", "/api/redaction", redaction_headers, R"({"text":"x","path_policy":"Label"})");
  EXPECT_EQ(bad_policy.status, 400);
  EXPECT_EQ(bad_policy.buffered_body(), R"({"error":"invalid path policy"})");
  http::Reply not_json = send(app, "POST", "/api/redaction", unsafe, R"({"text":"x"})");
  EXPECT_EQ(not_json.status, 415);
  http::Reply snapshot = send(app, "GET", "/api/redaction/snapshot", {{"cookie", cookie}});
  EXPECT_EQ(nlohmann::json::parse(snapshot.buffered_body())["builtin_count"], 12);
  http::Reply metrics = send(app, "GET", "/api/redaction/metrics", {{"cookie", cookie}});
  EXPECT_GE(nlohmann::json::parse(metrics.buffered_body())["redaction_calls_total"].get<std::uint64_t>(), 1u);

  http::Reply out = send(app, "POST", "/auth/logout", unsafe);
  EXPECT_EQ(out.status, 307);
  EXPECT_EQ(out.headers.get_all("set-cookie").size(), 2u);
}

TEST_F(Application, SignOutWithABrokenLedger) {
  // The ledger's folder is a file: nothing can be appended.
  dir.write("blocked", "not a folder");
  auto ledger = audit::SecurityAuditLog::create(dir.path() / "blocked" / "audit.jsonl",
                                                std::string(audit::kAuditGenesisHash),
                                                core::real_clock());
  config.security_audit_layer =
      audit::security_audit_middleware(std::make_shared<audit::AuditService>(ledger, dir.path() / "activity.log",
                                                                               core::real_clock()));
  const http::Router app = build_application(config, modules);
  auto [cookie, csrf] = sign_in(app);
  const std::vector<std::pair<std::string, std::string>> unsafe = {
      {"cookie", cookie}, {"origin", "http://localhost:8080"}, {"x-ombrel-csrf", csrf}};
  // A privileged change is refused...
  http::Reply refused = send(app, "POST", "/api/settings/remote/test", unsafe);
  EXPECT_EQ(refused.status, 503);
  // ...but signing out still clears the cookies, and says the audit failed.
  http::Reply out = send(app, "POST", "/auth/logout", unsafe);
  EXPECT_EQ(out.status, 307);
  EXPECT_EQ(out.headers.get("x-security-audit-error"), "write-failed");
  EXPECT_EQ(out.headers.get_all("set-cookie").size(), 2u);
}

TEST_F(Application, AuditedSignOutWithAWorkingLedger) {
  auto ledger = audit::SecurityAuditLog::create(dir.path() / "audit" / "audit.jsonl",
                                                std::string(audit::kAuditGenesisHash),
                                                core::real_clock());
  config.security_audit_layer =
      audit::security_audit_middleware(std::make_shared<audit::AuditService>(ledger, dir.path() / "activity.log",
                                                                               core::real_clock()));
  const http::Router app = build_application(config, modules);
  auto [cookie, csrf] = sign_in(app);
  http::Reply out = send(app, "POST", "/auth/logout",
                         {{"cookie", cookie}, {"origin", "http://localhost:8080"}, {"x-ombrel-csrf", csrf}});
  EXPECT_EQ(out.status, 307);
  EXPECT_FALSE(out.headers.contains("x-security-audit-error"));
  EXPECT_TRUE(out.headers.contains("x-request-id"));
  std::vector<audit::AuditRecord> records;
  ASSERT_TRUE(audit::read_audit_generation(ledger->path(), 1 << 20, records));
  ASSERT_EQ(records.size(), 2u) << "intent and outcome";
  EXPECT_EQ(records[1].action, "auth.logout");
  EXPECT_EQ(records[1].result, "failed") << "a 307 is not a 2xx";
  EXPECT_EQ(records[1].actor.email, "operator@localhost");
}

}  // namespace
}  // namespace ombrel::api
