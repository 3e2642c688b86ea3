// The session routes through a real HTTP server on loopback, as request
// tables; the platform is the stand-in's HOME.

#include "sessions/session_routes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "core/runtime/runtime.hpp"
#include "http/server/server.hpp"
#include "sessions/session_fixture.hpp"
#include "sessions/listing/session_listing.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/scoped_env.hpp"
#include "tovrin/files/model_catalog.hpp"
#include "store/store_writes.hpp"
#include "support/service_context.hpp"

namespace ombrel::sessions {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;
using test::fake_tovrin::FakeTovrin;

const test::HeaderList kJson = {{"content-type", "application/json"}};

Json catalog_with(Json providers, Json models) {
  return Json{{"source", "tovrin_cli.inventory"}, {"providers", std::move(providers)}, {"models", std::move(models)}};
}

class SessionRoutes : public ::testing::Test, public test::SessionsFixture {
 protected:
  SessionRoutes()
      : platform(Json{{"root",
                       {{"state_db",
                         {{"preset", "full"},
                          {"sessions", Json::array({{{"id", "live"}, {"title", "Live one"}}})},
                          {"messages", Json::array({{{"session_id", "live"}, {"role", "user"}, {"content", "hello"},
                                                     {"timestamp", 1700000000}, {"active", 1}}})}}}}},
                      {"profiles", {{"work", {{"soul", "You are **Worker**."}}}}}}) {
    for (const auto& [name, value] : platform.env()) env.set(name, value);
    env.set("HOME", platform.home().home.string());
    refresh_layout();
    app().agents["kivo"].id = "kivo";
    ctx.model_catalog = [this](std::string agent) -> asio::awaitable<Json> {
      catalog_agents.push_back(agent);
      if (platform_catalog) co_return co_await tovrin::run_model_catalog_script(core::default_blocking_pool(), ombrel::core::process_diag_output(), ctx.layout, agent, tovrin::kModelCatalogTimeout);
      co_return catalog;
    };
    register_session_routes(router, ctx);
    server = std::make_unique<http::Server>(runtime, ombrel::test::service_context_on(ombrel::core::real_clock()), http::Router(router));
    if (!server->listen("127.0.0.1", 0)) throw std::runtime_error("cannot listen");
    server->start();
    runtime.start();
    client = std::make_unique<test::HttpClient>("127.0.0.1", server->port());
  }
  ~SessionRoutes() override {
    client.reset();
    server->shutdown();
    server->wait();
    runtime.stop();
    runtime.join();
  }

  test::HttpResponse call(std::string_view method, std::string_view target, std::string_view body = {},
                          const test::HeaderList& headers = kJson) {
    return client->request(method, target, headers, body);
  }
  Json json_of(const test::HttpResponse& r) { return Json::parse(r.body); }
  std::string create(const std::string& name = "chat") {
    auto r = call("POST", "/api/sessions", Json{{"name", name}}.dump());
    if (r.status != 200) throw std::runtime_error(r.body);
    return json_of(r)["id"];
  }
  // The store, read while the server is idle.
  records::Session stored(const std::string& id) {
    auto ref = ctx.store->try_read();
    if (!ref) throw std::logic_error("store is locked");
    return (*ref)->sessions.at(id);
  }

  FakeTovrin platform;
  test::ScopedEnv env;
  Json catalog = Json::object();
  bool platform_catalog = false;  // the stand-in's inventory instead of `catalog`
  std::vector<std::string> catalog_agents;
  http::Router router;
  core::Runtime runtime{1};
  std::unique_ptr<http::Server> server;
  std::unique_ptr<test::HttpClient> client;
};

TEST_F(SessionRoutes, QueryRejections) {
  struct Case {
    const char* query;
    int status;
  } cases[] = {
      {"include_archived=1", 400}, {"include_archived=TRUE", 400}, {"include_archived=yes", 400},
      {"limit=-1", 400},           {"limit=abc", 400},             {"limit=1&limit=2", 400},
      {"limit=%2B2", 200},         {"include_archived=true", 200}, {"unknown=1", 200},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/api/sessions?", "/api/sessions/stats?"}) {
      auto r = call("GET", std::string(path) + c.query);
      EXPECT_EQ(r.status, c.status) << path << c.query << " " << r.body;
      if (c.status == 400) EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << r.body;
    }
  }
}

TEST_F(SessionRoutes, CreateBodiesAndAgents) {
  struct Case {
    std::string body;
    test::HeaderList headers;
    int status;
    std::string text;  // start of the body
  } cases[] = {
      {R"({"agent_id":"kivo"})", kJson, 422, "Failed to deserialize the JSON body into the target type: missing field `name`"},
      {R"({"name":"a","name":"b"})", kJson, 422, "Failed to deserialize the JSON body into the target type: duplicate field `name`"},
      {R"({"name":"a"})", {{"content-type", "text/plain"}}, 415, "Expected request with `Content-Type: application/json`"},
      {"not json", kJson, 400, "Failed to parse the request body as JSON: "},
      {R"({"name":"a","agent_id":""})", kJson, 400, R"({"error":"Invalid agent profile identifier"})"},
      {R"({"name":"a","agent_id":")" + std::string(65, 'a') + R"("})", kJson, 400, R"({"error":"Invalid agent)"},
      {R"({"name":"a","agent_id":"-x"})", kJson, 400, R"({"error":"Invalid agent)"},
      {R"({"name":"a","agent_id":")" + std::string(64, 'a') + R"("})", kJson, 404, R"({"error":"Agent profile not found"})"},
      {R"({"name":"a","agent_id":null})", kJson, 200, R"({"id":")"},
      {R"({"name":"a","agent_id":"work"})", kJson, 200, R"({"id":")"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/sessions", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_TRUE(r.body.starts_with(c.text)) << c.body << " " << r.body;
  }
}

TEST_F(SessionRoutes, FailedSaveAnswers500WithTheSaveText) {
  *fail = true;
  auto r = call("POST", "/api/sessions", R"({"name":"a"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"disk full while saving store.json"})");
}

TEST_F(SessionRoutes, NativeGetIsLivePatchImports) {
  auto live = call("GET", "/api/sessions/native:default:live");
  ASSERT_EQ(live.status, 200) << live.body;
  EXPECT_EQ(json_of(live)["name"], "Live one");
  EXPECT_EQ(json_of(live)["id"], "native:default:live");
  EXPECT_EQ(*saves, 0);
  EXPECT_EQ(ctx.store->try_read().value()->sessions.size(), 0u) << "GET stores nothing";

  auto patched = call("PATCH", "/api/sessions/native:default:live", R"({"name":"Renamed","pinned":true})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(stored("native:default:live").name, "Renamed");
  auto reimported = call("PATCH", "/api/sessions/native:default:live", "{}");
  ASSERT_EQ(reimported.status, 200);
  EXPECT_EQ(json_of(reimported)["name"], "Renamed");
  EXPECT_EQ(json_of(reimported)["pinned"], true);

  EXPECT_EQ(call("GET", "/api/sessions/nope").body, R"({"error":"Session not found: nope"})");
  EXPECT_EQ(call("PATCH", "/api/sessions/nope", "{}").status, 404);
  auto messages = call("GET", "/api/sessions/native:default:live/messages");
  ASSERT_EQ(messages.status, 200);
  EXPECT_EQ(json_of(messages).size(), 1u);
}

TEST_F(SessionRoutes, PatchTable) {
  const std::string id = create();
  const std::string path = "/api/sessions/" + id;
  catalog = catalog_with(Json::array({{{"id", "prov"}, {"usable", true}},
                                      {{"id", "warned"}, {"usable", false}, {"warning", "Sign in again."}}}),
                         Json{{"prov", {"m1", "m2"}}, {"warned", {"w1"}}});
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::optional<std::string> error;
  } cases[] = {
      {"half pair", R"({"provider_override":"prov"})", 400, "Select both provider and model, or clear both overrides."},
      {"null and a string", R"({"provider_override":null,"model_override":"m1"})", 400,
       "Select both provider and model, or clear both overrides."},
      {"blank value", R"({"provider_override":" ","model_override":"m1"})", 400,
       "Select both provider and model, or clear both overrides."},
      {"not in the catalogue", R"({"provider_override":"prov","model_override":"m9"})", 400,
       "prov/m9 is not in the selectable catalog. Refresh the model list and choose an available model; the current "
       "selection was not saved."},
      {"provider with a warning", R"({"provider_override":"warned","model_override":"w1"})", 400,
       "warned/w1 is unavailable for this agent: Sign in again. The current selection was not sent."},
  };
  for (const auto& c : cases) {
    auto r = call("PATCH", path, c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.error) EXPECT_EQ(json_of(r)["error"], *c.error) << c.what;
  }

  records::Session before = stored(id);
  clock->advance(std::chrono::seconds(10));
  auto empty = call("PATCH", path, "{}");
  ASSERT_EQ(empty.status, 200);
  records::Session after = stored(id);
  EXPECT_GT(after.updated_at, before.updated_at);
  after.updated_at = before.updated_at;
  EXPECT_EQ(json::to_text(after), json::to_text(before)) << "an empty body changes only updated_at";

  ASSERT_EQ(call("PATCH", path, R"({"native_path":"/etc/passwd","source":"native-tovrin"})").status, 200);
  EXPECT_FALSE(stored(id).native_path) << "no request body sets native_path";
  EXPECT_EQ(stored(id).source, "ombrel");

  auto nulls = call("PATCH", path, R"({"provider_override":null,"model_override":null,"name":null})");
  ASSERT_EQ(nulls.status, 200);
  EXPECT_FALSE(stored(id).model_switched_at) << "nothing to clear, nothing switched";

  // A new pair: both set, switch time, platform session forgotten.
  {
    auto ref = ctx.store->try_write(store::StoreWriteKey{});
    (*ref)->sessions[id].tovrin_session_id = "native-123";
  }
  clock->advance(std::chrono::seconds(10));
  auto set = call("PATCH", path, R"({"provider_override":"prov","model_override":"m1","name":""})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(json_of(set)["provider_override"], "prov");
  EXPECT_EQ(json_of(set)["model_override"], "m1");
  EXPECT_EQ(json_of(set)["name"], "");
  EXPECT_TRUE(json_of(set)["tovrin_session_id"].is_null());
  const auto switched = stored(id).model_switched_at;
  ASSERT_TRUE(switched);
  EXPECT_EQ(catalog_agents.back(), "kivo");

  {
    auto ref = ctx.store->try_write(store::StoreWriteKey{});
    (*ref)->sessions[id].tovrin_session_id = "native-456";
  }
  clock->advance(std::chrono::seconds(10));
  ASSERT_EQ(call("PATCH", path, R"({"provider_override":"prov","model_override":"m1"})").status, 200);
  EXPECT_EQ(stored(id).model_switched_at, switched) << "equal values are no switch";
  EXPECT_EQ(stored(id).tovrin_session_id, "native-456");

  auto cleared = call("PATCH", path, R"({"provider_override":null,"model_override":null})");
  ASSERT_EQ(cleared.status, 200);
  EXPECT_FALSE(json_of(cleared).contains("provider_override"));
  EXPECT_NE(stored(id).model_switched_at, switched);

  *fail = true;
  auto failed = call("PATCH", path, R"({"pinned":true})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(stored(id).pinned) << "the change stays in memory";
}

TEST_F(SessionRoutes, PatchAgainstThePlatformsCatalogue) {
  const std::string path = "/api/sessions/" + create();
  platform_catalog = true;
  auto set = call("PATCH", path, R"({"provider_override":"fake","model_override":"fake-model-2"})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(json_of(set)["model_override"], "fake-model-2");
  auto refused = call("PATCH", path, R"({"provider_override":"openrouter","model_override":"vendor/model"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(json_of(refused)["error"].get<std::string>().starts_with("openrouter/vendor/model is not in the selectable"));
}

TEST_F(SessionRoutes, ArchiveEmptiesTheListCacheOtherChangesDoNot) {
  // The first listing starts the background refresh, which empties the
  // cache when it ends; the next minute's listings start none.
  call("GET", "/api/sessions?limit=99");
  for (int i = 0; i < 400 && service().listing().refresh_in_flight(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(service().listing().refresh_in_flight());
  const std::string a = create("alpha");
  EXPECT_EQ(json_of(call("GET", "/api/sessions")).size(), 1u);
  const std::string b = create("beta");
  EXPECT_EQ(json_of(call("GET", "/api/sessions")).size(), 1u) << "a new session waits for the cache";
  ASSERT_EQ(call("PATCH", "/api/sessions/" + a, R"({"name":"renamed"})").status, 200);
  EXPECT_EQ(json_of(call("GET", "/api/sessions"))[0]["name"], "alpha");
  ASSERT_EQ(call("PATCH", "/api/sessions/" + a, R"({"archived":true})").status, 200);
  auto listed = json_of(call("GET", "/api/sessions"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], b);
  auto stats = json_of(call("GET", "/api/sessions/stats?include_archived=true"));
  EXPECT_EQ(stats["total"], 2);
  EXPECT_EQ(stats["ombrel"], 2);
  EXPECT_EQ(stats["profiles"], Json({{"kivo", 2}}));
}

TEST_F(SessionRoutes, MaintenanceRoutes) {
  auto prune = call("POST", "/api/sessions/prune");
  ASSERT_EQ(prune.status, 200);
  EXPECT_EQ(prune.body,
            R"({"ok":true,"action":"prune","sessions_seen":0,"stale_cache_removed":0,"names_repaired":0,)"
            R"("message":"Removed 0 stale native cache entries and repaired 0 titles."})");
  auto optimize = call("POST", "/api/sessions/optimize");
  ASSERT_EQ(optimize.status, 200);
  EXPECT_EQ(json_of(optimize)["action"], "optimize");
  EXPECT_EQ(*saves, 2);
}

// The owner broker's route set runs the same handlers in-process without
// layers; they answer as the HTTP port does.
TEST_F(SessionRoutes, InProcessMatchesTheServer) {
  create("alpha");
  auto over_http = call("GET", "/api/sessions?limit=5");
  http::Request request("GET", "/api/sessions?limit=5");
  http::Reply in_process = test::run_sync(router.handle(request));
  EXPECT_EQ(in_process.status, over_http.status);
  EXPECT_EQ(in_process.buffered_body(), over_http.body);

  http::Request bad("POST", "/api/sessions");
  bad.headers.add("content-type", "application/json");
  bad.body = R"({"agent_id":"kivo"})";
  http::Reply refused = test::run_sync(router.handle(bad));
  auto refused_http = call("POST", "/api/sessions", R"({"agent_id":"kivo"})");
  EXPECT_EQ(refused.status, refused_http.status);
  EXPECT_EQ(refused.buffered_body(), refused_http.body);
}

}  // namespace
}  // namespace ombrel::sessions
