// The agent group routes: a scenario of steps over one server, each step
// a request and what it must answer and leave in the store.

#include "agents/groups.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <utility>

#include "agents/agents_fixture.hpp"
#include "http/request.hpp"
#include "json/codec.hpp"
#include "store/app_store.hpp"
#include "support/async.hpp"

namespace ombrel::agents {
namespace {

using testing::AgentsServer;
using testing::Json;

const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

class AgentGroups : public ::testing::Test {
 protected:
  AgentGroups() : s(Json::object(), "minimal") {
    for (const char* id : {"a1", "a2"}) {
      records::AgentStatus agent;
      agent.id = id;
      agent.name = id;
      s.app().agents[id] = agent;
    }
  }
  std::string create(const std::string& name) { return s.ok("POST", "/api/groups", Json{{"name", name}}).at("id"); }
  std::vector<std::string> members(const std::string& group) { return s.app().groups.at(group).agent_ids; }
  std::optional<std::string> group_of(const std::string& agent) { return s.app().agents.at(agent).group_id; }

  AgentsServer s;
};

TEST_F(AgentGroups, CreateUpdateAndDelete) {
  const Json made = s.ok("POST", "/api/groups", Json{{"name", ""}, {"icon", "star"}, {"agent_ids", {"a1"}}});
  EXPECT_TRUE(std::regex_match(made.at("id").get<std::string>(), kUuidV4)) << made;
  EXPECT_EQ(made.at("name"), "");
  for (const char* key : {"description", "icon", "color"}) EXPECT_TRUE(made.at(key).is_null()) << key;
  EXPECT_EQ(made.at("agent_ids"), Json::array());
  EXPECT_EQ(made.at("created_at"), made.at("updated_at"));
  EXPECT_NE(create("same"), create("same"));

  struct Refusal {
    const char* method;
    std::string target;
    std::string body;
    ombrel::test::HeaderList headers;
    int status;
  } refusals[] = {
      {"POST", "/api/groups", "{}", testing::kJsonHeaders, 422},
      {"POST", "/api/groups", R"({"name":"a","name":"b"})", testing::kJsonHeaders, 422},
      {"POST", "/api/groups", R"({"name":"a"})", {}, 415},
      {"PATCH", "/api/groups/nope", "{", testing::kJsonHeaders, 400},
      {"PATCH", "/api/groups/nope", R"({"name":1})", testing::kJsonHeaders, 422},
  };
  const auto groups_before = s.app().groups.size();
  for (const auto& r : refusals) {
    auto reply = s.client->request(r.method, r.target, r.headers, r.body);
    EXPECT_EQ(reply.status, r.status) << r.target << " " << r.body << " " << reply.body;
  }
  EXPECT_EQ(s.app().groups.size(), groups_before);

  const std::string id = s.ok("POST", "/api/groups", Json{{"name", "Ops"}, {"description", "d"}, {"color", "red"}}).at("id");
  const Json before = s.ok("PATCH", "/api/groups/" + id, Json::object());
  const Json after = s.ok("PATCH", "/api/groups/" + id, Json{{"description", nullptr}, {"name", "Ops 2"}});
  EXPECT_EQ(after.at("description"), "d") << "null leaves a field as it is";
  EXPECT_EQ(after.at("color"), "red");
  EXPECT_EQ(after.at("name"), "Ops 2");
  EXPECT_GE(after.at("updated_at").get<std::string>(), before.at("updated_at").get<std::string>());
  EXPECT_EQ(after.at("created_at"), before.at("created_at"));

  auto missing = s.call("PATCH", "/api/groups/nope", "{}");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"Group not found: nope"})");

  s.ok("POST", "/api/agents/group", Json{{"agent_id", "a1"}, {"group_id", id}});
  s.app().agents.at("a2").group_id = "gone";  // names a group that does not exist
  auto deleted = s.call("DELETE", "/api/groups/" + id);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(group_of("a1"), std::nullopt);
  EXPECT_EQ(testing::find_id(s.ok("GET", "/api/groups"), id), nullptr);
  EXPECT_EQ(s.call("DELETE", "/api/groups/" + id).status, 404);
  auto gone = s.call("DELETE", "/api/groups/gone");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"error":"Group not found: gone"})");
  EXPECT_EQ(group_of("a2"), std::nullopt) << "cleared although no such group exists";
}

TEST_F(AgentGroups, Membership) {
  const std::string a = create("A");
  const std::string b = create("B");
  const auto stamps = [&] { return std::pair{s.app().groups.at(a).updated_at, s.app().groups.at(b).updated_at}; };
  const auto stamped = stamps();
  struct Step {
    Json body;
    int status;
    std::vector<std::string> in_a, in_b;
    std::optional<std::string> a1_group, a2_group;
  } steps[] = {
      {{{"agent_id", "a1"}, {"group_id", a}}, 200, {"a1"}, {}, a, std::nullopt},
      {{{"agent_id", "a2"}, {"group_id", a}}, 200, {"a1", "a2"}, {}, a, a},
      {{{"agent_id", "a1"}, {"group_id", a}}, 200, {"a2", "a1"}, {}, a, a},  // to the end, no duplicate
      {{{"agent_id", "a1"}, {"group_id", b}}, 200, {"a2"}, {"a1"}, b, a},
      {{{"agent_id", "a1"}, {"group_id", nullptr}}, 200, {"a2"}, {}, std::nullopt, a},
      {{{"agent_id", "a1"}, {"group_id", b}}, 200, {"a2"}, {"a1"}, b, a},
      {{{"agent_id", "a1"}}, 200, {"a2"}, {}, std::nullopt, a},
      {{{"agent_id", "a2"}, {"group_id", "nowhere"}}, 200, {}, {}, std::nullopt, "nowhere"},
      {{{"agent_id", "ghost"}, {"group_id", b}}, 404, {}, {}, std::nullopt, "nowhere"},  // no group changes
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.body.dump());
    auto r = s.call("POST", "/api/agents/group", step.body.dump());
    EXPECT_EQ(r.status, step.status) << r.body;
    if (step.status == 200) {
      const Json agent = Json::parse(r.body);
      EXPECT_EQ(agent.at("id"), step.body.at("agent_id"));
      EXPECT_EQ(agent.at("group_id"), step.body.value("group_id", Json()));
    } else {
      EXPECT_EQ(r.body, R"({"error":"Agent not found: ghost"})");
    }
    EXPECT_EQ(members(a), step.in_a);
    EXPECT_EQ(members(b), step.in_b);
    EXPECT_EQ(group_of("a1"), step.a1_group);
    EXPECT_EQ(group_of("a2"), step.a2_group);
  }
  EXPECT_EQ(stamps(), stamped) << "membership changes leave updated_at alone";
}

// The list is sent from a text kept per version of the group table: after
// every kind of change, through the routes or straight on the store, it is
// still the text of the table as it is now.
TEST_F(AgentGroups, TheListFollowsEveryChange) {
  const auto current_text = [&] {
    const store::AppStore& app = s.app();  // read only: leaves the version alone
    std::vector<records::AgentGroup> copies;
    for (const auto& [id, group] : app.groups) copies.push_back(group);
    return json::to_text(copies);
  };
  std::string a, b;
  const std::function<void()> changes[] = {
      [&] { a = create("A"); },
      [&] { b = create("B"); },
      [&] {
        s.ok("PATCH", "/api/groups/" + a, Json{{"name", "A2"}, {"color", "blue"}});
      },
      [&] {
        s.ok("POST", "/api/agents/group", Json{{"agent_id", "a1"}, {"group_id", a}});
      },
      [&] {
        s.ok("POST", "/api/agents/group", Json{{"agent_id", "a1"}, {"group_id", b}});
      },
      [&] { s.app().groups.at(b).description = "set by another part of the service"; },
      [&] { s.app().groups = store::default_app_store().groups; },
      [&] { a = create("C"); },
      [&] { EXPECT_EQ(s.call("DELETE", "/api/groups/" + a).status, 204); },
  };
  std::string previous = s.call("GET", "/api/groups").body;
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(i);
    changes[i]();
    const std::string expected = current_text();
    EXPECT_NE(expected, previous);
    EXPECT_EQ(s.call("GET", "/api/groups").body, expected);
    EXPECT_EQ(s.call("GET", "/api/groups").body, expected) << "the kept text, sent again";
    previous = expected;
  }
}

TEST(AgentGroupMapVersion, EveryPossibleChangeDrawsANewVersion) {
  records::AgentGroupMap map;
  map["g"].name = "G";
  const records::AgentGroupMap::Version v = map.version();
  const records::AgentGroupMap& view = map;
  EXPECT_EQ(view.find("g")->second.name, "G");
  EXPECT_EQ(view.size(), 1u);
  for (const auto& entry : view) EXPECT_EQ(entry.first, "g");
  EXPECT_EQ(map.version(), v) << "reading leaves it";

  records::AgentGroupMap copy = map;
  EXPECT_EQ(copy.version(), v) << "a copy holds the same groups";
  const std::function<void(records::AgentGroupMap&)> changes[] = {
      [](auto& m) { m.find("g")->second.name = "H"; },
      [](auto& m) { m.at("g").color = "red"; },
      [](auto& m) { m.begin()->second.icon = "i"; },
      [](auto& m) { m.insert_or_assign("h", records::AgentGroup{}); },
      [](auto& m) { m.erase("h"); },
      [](auto& m) { m.clear(); },
      [](auto& m) {
        auto read = json::from_text<records::AgentGroupMap>(
            R"({"x":{"id":"x","name":"X","agent_ids":[],"created_at":"2026-01-01T00:00:00Z",)"
            R"("updated_at":"2026-01-01T00:00:00Z"}})");
        ASSERT_TRUE(read) << read.error().message;
        m = std::move(*read);
      },
  };
  records::AgentGroupMap::Version last = copy.version();
  for (const auto& change : changes) {
    change(copy);
    EXPECT_NE(copy.version(), last);
    last = copy.version();
  }
  EXPECT_EQ(map.version(), v) << "changing the copy leaves the source's";
  EXPECT_EQ(std::as_const(copy).at("x").name, "X");

  records::AgentGroupMap moved = std::move(copy);
  EXPECT_EQ(moved.version(), last);
  EXPECT_EQ(copy.version(), nullptr) << "the emptied table matches no version";  // NOLINT(bugprone-use-after-move)
  copy = map;
  EXPECT_EQ(copy.version(), v);
}

TEST_F(AgentGroups, TheOwnerBrokersSetAnswersAsTheMainRouter) {
  EXPECT_EQ(s.call("GET", "/api/groups").body, "[]");
  create("A");
  const http::Router set = s.router.share_marked_routes(&http::RouteTraits::in_owner_broker_set);
  for (const char* target : {"/api/groups", "/api/agents"}) {
    http::Request request("GET", target);
    set.prepare(request);
    const http::Reply relayed = ombrel::test::run_sync(set.handle(request));
    auto direct = s.call("GET", target);
    EXPECT_EQ(relayed.status, direct.status) << target;
    EXPECT_EQ(relayed.buffered_body(), direct.body) << target;
  }
}

}  // namespace
}  // namespace ombrel::agents
