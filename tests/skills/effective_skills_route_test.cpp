// The owner broker's GET /api/skills: the platform's own answer through the
// skill surface bridge, beside the HTTP port's folder scan of the same path.
#include "skills/skill_routes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

#include "http/routing/route_sets.hpp"
#include "skills/service.hpp"
#include "store/app_store.hpp"
#include "store/handle.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "support/service_context.hpp"
#include "support/store_service.hpp"

namespace ombrel::skills {
namespace {

using Json = nlohmann::json;
namespace ft = test::fake_tovrin;

Json effective_bridge_rule(Json effect) {
  return {{"id", "bridge"}, {"surface", "interp"}, {"match", {{"mode", "c"}}}, {"do", std::move(effect)}};
}

std::string scanned_skill_md(const std::string& name) {
  return "---\nname: " + name + "\ndescription: Scanned " + name + "\n---\n";
}

struct OwnerAndMain {
  http::Router main, open, owner;
};

class EffectiveSkillsRoute : public ::testing::Test {
 protected:
  EffectiveSkillsRoute()
      : platform(Json{{"profiles", {{"A", Json::object()}}},
                      {"files", {{".tovrin/skills/scanned/SKILL.md", scanned_skill_md("scanned")}}}}) {
    store::AppStore app = store::default_app_store();
    records::AgentStatus agent;
    agent.id = "A";
    agent.name = "A";
    app.agents.emplace("A", agent);
    store = ombrel::test::make_store_service(store::make_store_handle(std::move(app)),
                                                  (platform.home().home / "store.json").string());
    layout = std::make_shared<const tovrin::Layout>(test::layout_of(platform.env()));
  }

  // The bridge's 5 s become a minute (a loaded machine never meets them)
  // or a tenth of a second, for the run that is meant to meet them.
  std::shared_ptr<OwnerAndMain> serve(double duration_scale) {
    auto sets = std::make_shared<OwnerAndMain>();
    services.push_back(std::make_shared<SkillsService>(real_time, store, layout, duration_scale));
    http::RouteSets wired{sets->main, sets->open, sets->owner};
    services.back()->register_routes(wired);
    return sets;
  }
  static http::Reply get(http::Router& router, const std::string& target) {
    http::Request request("GET", target);
    router.prepare(request);
    return test::run_sync(router.handle(request));
  }
  std::vector<Json> bridge_calls() { return ft::read_calls(platform.home(), "interp", "call"); }
  void bridge_answers(Json effect) { ft::set_rules(platform.home(), Json::array({effective_bridge_rule(std::move(effect))})); }

  ft::FakeTovrin platform;
  test::TestServiceContext real_time{test::TestServiceContext::Time::real};
  store::StoreServicePtr store;
  std::shared_ptr<const tovrin::Layout> layout;
  std::vector<std::shared_ptr<SkillsService>> services;
};

Json effective_summary(const std::string& name, const std::string& profile, int precedence) {
  return {{"name", name},       {"description", "d " + name}, {"category", "c"},           {"source", "local"},
          {"profile", profile}, {"precedence", precedence},   {"availability", "available"}};
}

TEST_F(EffectiveSkillsRoute, TheQueryPicksTheProfileAndTheListComesBackAsThePlatformOrderedIt) {
  auto sets = serve(12.0);
  // Unsorted, an extra key the reply drops, the keys out of order.
  Json printed = Json::array({effective_summary("zeta", "kivo", 1), effective_summary("alpha", "kivo", 3)});
  printed[0]["extra"] = true;
  bridge_answers({{"stdout", printed.dump()}, {"exit", 0}});
  const std::string expected =
      R"([{"name":"zeta","description":"d zeta","category":"c","source":"local","profile":"kivo","precedence":1,)"
      R"("availability":"available"},{"name":"alpha","description":"d alpha","category":"c","source":"local",)"
      R"("profile":"kivo","precedence":3,"availability":"available"}])";
  struct Case {
    std::string target;
    std::string profile;  // the child's TVO_BROKER_PROFILE
  } cases[] = {
      {"/api/skills", "kivo"},
      {"/api/skills?other=x", "kivo"},
      {"/api/skills?agent_id=%41", "A"},
      {"/api/skills?agent_id=A&other=x", "A"},
  };
  for (const auto& c : cases) {
    const http::Reply reply = get(sets->owner, c.target);
    ASSERT_EQ(reply.status, 200) << c.target << ": " << reply.buffered_body();
    EXPECT_EQ(reply.headers.get("content-type"), "application/json") << c.target;
    EXPECT_EQ(reply.buffered_body(), expected) << c.target;
    EXPECT_EQ(bridge_calls().back()["env"]["TVO_BROKER_PROFILE"], c.profile) << c.target;
  }

  bridge_answers({{"stdout", "[]\n"}, {"exit", 0}});
  const http::Reply empty = get(sets->owner, "/api/skills?agent_id=A");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.buffered_body(), "[]");
}

TEST_F(EffectiveSkillsRoute, RefusalsAndBridgeFailuresKeepTheirStatusAndMessage) {
  auto patient = serve(12.0);
  bridge_answers({{"stdout", "[]"}, {"exit", 0}});
  const auto calls_before = bridge_calls().size();
  struct Case {
    std::string target;
    std::uint16_t status;
    std::string body;  // empty: only the start of the framework's refusal is checked
  } refused[] = {
      {"/api/skills?agent_id=", 400, R"({"error":"Invalid agent profile identifier"})"},
      {"/api/skills?agent_id=a+b", 400, R"({"error":"Invalid agent profile identifier"})"},
      {"/api/skills?agent_id=a%20b", 400, R"({"error":"Invalid agent profile identifier"})"},
      {"/api/skills?agent_id=nobody", 404, R"({"error":"Selected profile is unavailable"})"},
      {"/api/skills?agent_id=A&agent_id=A", 400, ""},
  };
  for (const auto& c : refused) {
    const http::Reply reply = get(patient->owner, c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    if (c.body.empty()) {
      EXPECT_TRUE(reply.buffered_body().starts_with("Failed to deserialize query string: ")) << reply.buffered_body();
    } else {
      EXPECT_EQ(reply.buffered_body(), c.body) << c.target;
    }
  }
  EXPECT_EQ(bridge_calls().size(), calls_before) << "no refused request reaches the platform";

  bridge_answers({{"stdout", "[]"}, {"exit", 1}});
  const http::Reply failed = get(patient->owner, "/api/skills");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.buffered_body(), R"({"error":"Native skill resolver unavailable"})");

  bridge_answers({{"stdout", "[] x"}, {"exit", 0}});
  const http::Reply invalid = get(patient->owner, "/api/skills");
  EXPECT_EQ(invalid.status, 502);
  EXPECT_EQ(invalid.buffered_body(), R"({"error":"Native skill resolver returned an invalid contract"})");

  auto hasty = serve(0.02);
  bridge_answers({{"hang", true}});
  const http::Reply timed_out = get(hasty->owner, "/api/skills");
  EXPECT_EQ(timed_out.status, 504);
  EXPECT_EQ(timed_out.buffered_body(), R"({"error":"Native skill resolver unavailable"})");
}

TEST_F(EffectiveSkillsRoute, TheHttpPortsListingIsStillTheFolderScan) {
  auto sets = serve(12.0);
  bridge_answers({{"stdout", Json::array({effective_summary("native", "kivo", 0)}).dump()}, {"exit", 0}});
  const auto calls_before = bridge_calls().size();
  const http::Reply own = get(sets->main, "/api/skills");
  ASSERT_EQ(own.status, 200) << own.buffered_body();
  EXPECT_NE(own.buffered_body().find("Scanned scanned"), std::string::npos) << own.buffered_body();
  EXPECT_EQ(own.buffered_body().find("native"), std::string::npos) << own.buffered_body();
  EXPECT_EQ(bridge_calls().size(), calls_before);
  EXPECT_EQ(Json::parse(get(sets->owner, "/api/skills").buffered_body())[0]["name"], "native");
}

}  // namespace
}  // namespace ombrel::skills
