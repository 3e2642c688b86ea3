#pragma once

// The administration routes on a real HTTP server on loopback, over a
// platform HOME built by the stand-in (whose install the real ops bridge
// script runs against), with a password-mode authentication state whose
// served origin is http://localhost:8080.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "api/tool_settings/admin_settings.hpp"
#include "admin/routes.hpp"
#include "auth/auth_fixture.hpp"
#include "core/runtime/runtime.hpp"
#include "cron/service.hpp"
#include "http/server/server.hpp"
#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/layout.hpp"
#include "support/service_context.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"
#include "support/temp_dir.hpp"
#include "support/store_service.hpp"

namespace ombrel::admin::testing {

using Json = nlohmann::json;
namespace ft = ombrel::test::fake_tovrin;

inline const ombrel::test::HeaderList kSameOrigin = {{"origin", "http://localhost:8080"}};
inline const ombrel::test::HeaderList kSameOriginJson = {{"origin", "http://localhost:8080"},
                                                         {"content-type", "application/json"}};

inline Json module_rule(const std::string& id, const std::string& module, Json match, Json effect) {
  match["module"] = module;
  return {{"id", id}, {"surface", "module"}, {"match", std::move(match)}, {"do", std::move(effect)}};
}

class AdminServer {
 public:
  // Without `checkout` the service's HOME is an empty folder and no agent
  // checkout is found, so the bridge cannot run.
  // `duration_scale` shrinks the CLI runners' limits.
  explicit AdminServer(const ft::Env& extra_env = {}, bool checkout = true, double duration_scale = 1.0) {
    env = platform.env();
    if (!checkout) {
      std::filesystem::create_directories(auth_dir.path() / "home");
      env = {{"HOME", (auth_dir.path() / "home").string()}, {"PATH", env["PATH"]}};
    }
    for (const auto& [k, v] : extra_env) env[k] = v;
    layout = std::make_shared<const tovrin::Layout>(ombrel::test::layout_of(env));
    store = ombrel::test::make_store_service(store::make_store_handle(store::default_app_store()),
                                                  store_path().string());
    cron = std::make_shared<cron::CronService>(store, layout->home(), ombrel::test::service_context_on(core::real_clock()));
    service = std::make_shared<const AdminService>(
        context, layout, ombrel::test::make_state(ombrel::test::password_config(auth_dir), ombrel::core::real_clock()), tovrin::OpsBridgeOptions{}, store,
        duration_scale, (auth_dir.path() / "data").string(), cron, ombrel::api::read_admin_settings(ombrel::test::lookup_of(env)));
    register_routes(router, service);
    server = std::make_unique<http::Server>(runtime, ombrel::core::real_clock(), http::Router(router));
    if (!server->listen("127.0.0.1", 0)) throw std::runtime_error("cannot listen");
    server->start();
    runtime.start();
    client = std::make_unique<ombrel::test::HttpClient>("127.0.0.1", server->port(), std::chrono::seconds(90));
  }
  ~AdminServer() {
    client.reset();
    server->shutdown();
    server->wait();
    runtime.stop();
    runtime.join();
  }

  ombrel::test::HttpResponse call(std::string_view method, std::string_view target, std::string_view body = {},
                                  const ombrel::test::HeaderList& headers = kSameOriginJson) {
    return client->request(method, target, headers, body);
  }
  // The reply's JSON, failing the test on another status.
  Json ok(std::string_view method, std::string_view target, const Json& body = nullptr) {
    auto r = call(method, target, body.is_null() ? std::string() : body.dump(),
                  body.is_null() ? kSameOrigin : kSameOriginJson);
    if (r.status != 200) {
      ADD_FAILURE() << method << " " << target << ": " << r.status << " " << r.body;
      return nullptr;
    }
    return Json::parse(r.body);
  }
  // "status message" of an error reply.
  std::string refusal(std::string_view method, std::string_view target, const Json& body = nullptr) {
    auto r = call(method, target, body.is_null() ? std::string() : body.dump(),
                  body.is_null() ? kSameOrigin : kSameOriginJson);
    auto parsed = Json::parse(r.body, nullptr, false);
    const std::string message =
        parsed.is_object() && parsed.contains("error") ? parsed["error"].get<std::string>() : r.body;
    return std::to_string(r.status) + " " + message;
  }

  // The store file; its folder made a plain file makes every save fail.
  std::filesystem::path store_path() const { return auth_dir.path() / "data" / "store.json"; }
  std::filesystem::path tovrin_dir() const { return std::filesystem::path(layout->home()) / ".tovrin"; }
  std::filesystem::path env_file() const { return tovrin_dir() / ".env"; }
  std::filesystem::path catalog_file() const { return tovrin_dir() / "secrets.catalog.json"; }
  std::string slurp(const std::filesystem::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void put(const std::filesystem::path& p, const std::string& text) const {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  void rules(const Json& list) const { ft::set_rules(platform.home(), list); }

  ombrel::test::TempDir auth_dir;
  // Real time: the config backups are named by the wall clock, and a test
  // writes several in a row.
  ombrel::test::TestServiceContext context{ombrel::test::TestServiceContext::Time::real};
  ft::FakeTovrin platform;
  ft::Env env;
  std::shared_ptr<const tovrin::Layout> layout;
  std::shared_ptr<store::StoreService> store;
  std::shared_ptr<cron::CronService> cron;
  std::shared_ptr<const AdminService> service;
  http::Router router;
  core::Runtime runtime{2};
  std::unique_ptr<http::Server> server;
  std::unique_ptr<ombrel::test::HttpClient> client;
};

}  // namespace ombrel::admin::testing
