#pragma once

// The agent routes on a real HTTP server on loopback, over a platform HOME
// built by the stand-in, with a store service of their own (store.json in
// the HOME's data folder, no persist worker). The data folder is HOME/data,
// where the "agents" preset puts its avatar files.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>
#include <string>

#include "api/settings/agents_settings.hpp"
#include "agents/routes.hpp"
#include "core/runtime/runtime.hpp"
#include "http/server/server.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"
#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/layout.hpp"
#include "support/service_context.hpp"
#include "tovrin/agents/agent_file_cache.hpp"
#include "store/store_writes.hpp"
#include "support/store_service.hpp"

namespace ombrel::agents::testing {

using Json = nlohmann::json;
namespace ft = ombrel::test::fake_tovrin;

inline const ombrel::test::HeaderList kJsonHeaders = {{"content-type", "application/json"}};

class AgentsServer {
 public:
  // Serves at once unless `serve_now` is false: then call start(), once
  // the test has what the environment should name (a profile API's URL).
  explicit AgentsServer(const Json& spec = Json::object(), const std::string& preset = "agents",
                        bool serve_now = true)
      : platform(spec, preset) {
    if (serve_now) start();
  }
  void start(const ft::Env& extra_env = {}, double duration_scale = 1.0) {
    env = platform.env();
    for (const auto& [k, v] : extra_env) env[k] = v;
    data_dir = platform.home().home.string() + "/data";
    store = ombrel::test::make_store_service(store::make_store_handle(store::default_app_store()),
                                                  data_dir + "/store.json");
    auto routes = std::make_shared<AgentRoutes>();
    routes->store = store;
    routes->layout = std::make_shared<const tovrin::Layout>(ombrel::test::layout_of(env));
    routes->data_dir = data_dir;
    routes->settings = ombrel::api::read_agents_settings(ombrel::test::lookup_of(env));
    routes->duration_scale = duration_scale;
    routes->clock = &context.context().clock;
    routes->pool = &context.context().blocking;
    routes->diag = &context.context().diag;
    routes->file_system = &context.context().files;
    routes->files = std::make_shared<tovrin::AgentFileCache>(files_clock != nullptr ? *files_clock
                                                                                    : context.context().clock);
    register_routes(router, std::move(routes));
    server = std::make_unique<http::Server>(runtime, ombrel::test::service_context_on(ombrel::core::real_clock()), http::Router(router));
    if (!server->listen("127.0.0.1", 0)) throw std::runtime_error("cannot listen");
    server->start();
    runtime.start();
    client = std::make_unique<ombrel::test::HttpClient>("127.0.0.1", server->port(), std::chrono::seconds(60));
  }
  ~AgentsServer() {
    if (!server) return;
    client.reset();
    server->shutdown();
    server->wait();
    runtime.stop();
    runtime.join();
  }

  ombrel::test::HttpResponse call(std::string_view method, std::string_view target, std::string_view body = {}) {
    return client->request(method, target, body.empty() ? ombrel::test::HeaderList{} : kJsonHeaders, body);
  }
  // The reply's JSON, failing the test on another status.
  Json ok(std::string_view method, std::string_view target, const Json& body = nullptr, int status = 200) {
    auto r = call(method, target, body.is_null() ? std::string() : body.dump());
    if (r.status != status) {
      ADD_FAILURE() << method << " " << target << ": " << r.status << " " << r.body;
      return nullptr;
    }
    return r.body.empty() ? Json() : Json::parse(r.body);
  }

  // The store, read while no request runs.
  store::AppStore& app() {
    auto ref = store->store()->try_write(store::StoreWriteKey{});
    if (!ref) throw std::logic_error("store is locked");
    return **ref;
  }

  ft::FakeTovrin platform;
  // Real time: the config backups are named by the wall clock, and a test
  // writes several in a row.
  ombrel::test::TestServiceContext context{ombrel::test::TestServiceContext::Time::real};
  // What the parsed platform files' ages are judged by; the context's clock
  // when none. Set before start().
  core::Clock* files_clock = nullptr;
  ft::Env env;
  std::string data_dir;
  std::shared_ptr<store::StoreService> store;
  http::Router router;
  core::Runtime runtime{2};
  std::unique_ptr<http::Server> server;
  std::unique_ptr<ombrel::test::HttpClient> client;
};

// The ids of a list reply, in order.
inline std::vector<std::string> ids_of(const Json& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.at("id"));
  return out;
}

inline const Json* find_id(const Json& list, std::string_view id) {
  for (const auto& a : list) {
    if (a.at("id") == id) return &a;
  }
  return nullptr;
}

}  // namespace ombrel::agents::testing
