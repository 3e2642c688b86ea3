// Creating and deleting agents through the stand-in's command line and its
// profile API, asserted from the call log.

#include "agents/editing/profiles.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "agents/agents_fixture.hpp"
#include "support/server_launcher.hpp"

namespace ombrel::agents {
namespace {

using testing::AgentsServer;
using testing::Json;
namespace ft = testing::ft;

const std::string kIdMessage(tovrin::kProfileIdMessage);

// "profile create x" for every command-line call, in order.
std::vector<std::string> cli_commands(const AgentsServer& s) {
  std::vector<std::string> out;
  for (const auto& call : ft::read_calls(s.platform.home(), "cli", "call")) {
    std::string line;
    const auto& argv = call.at("argv");
    for (std::size_t i = 1; i < argv.size(); ++i) line += (i > 1 ? " " : "") + argv[i].get<std::string>();
    out.push_back(line);
  }
  return out;
}

// "POST /api/profiles" for every request the profile API saw.
std::vector<std::string> api_requests(const AgentsServer& s) {
  std::vector<std::string> out;
  for (const auto& call : ft::read_calls(s.platform.home(), "http", "event")) {
    out.push_back(call.at("details").at("method").get<std::string>() + " " +
                  call.at("details").at("target").get<std::string>());
  }
  return out;
}

std::string error_of(const ombrel::test::HttpResponse& r) { return Json::parse(r.body).at("error"); }

TEST(AgentProfiles, CreateAndDeleteThroughTheCommandLine) {
  struct Case {
    const char* method;
    const char* target;
    Json body;
    int status;
    std::string error;                  // for a refusal
    std::vector<std::string> commands;  // the command-line calls
  } cases[] = {
      {"POST", "/api/agents", {{"name", "  Research-Bot "}}, 200, "", {"profile create research-bot", "profile list"}},
      {"POST", "/api/agents", {{"name", "a_b-1"}, {"clone_from", "   "}}, 200, "", {"profile create a_b-1", "profile list"}},
      {"POST", "/api/agents", {{"name", "twin"}, {"clone_from", " Alpha"}}, 200, "",
       {"profile create twin --clone-from alpha", "profile list"}},
      {"POST", "/api/agents", {{"name", ""}}, 400, kIdMessage, {}},
      {"POST", "/api/agents", {{"name", "-x"}}, 400, kIdMessage, {}},
      {"POST", "/api/agents", {{"name", "_x"}}, 400, kIdMessage, {}},
      {"POST", "/api/agents", {{"name", std::string(65, 'a')}}, 400, kIdMessage, {}},
      {"POST", "/api/agents", {{"name", "a b"}}, 400, kIdMessage, {}},
      {"POST", "/api/agents", {{"name", "ok"}, {"clone_from", "Bad Name"}}, 400, kIdMessage, {}},
      {"POST", "/api/agents", {{"name", "alpha"}}, 409, "", {"profile create alpha"}},
      {"DELETE", "/api/agents/KIVO", nullptr, 400, "Profile 'kivo' cannot be deleted because default/Kivo is protected", {}},
      {"DELETE", "/api/agents/main", nullptr, 400, "Profile 'main' cannot be deleted because default/Kivo is protected", {}},
      {"DELETE", "/api/agents/default", nullptr, 400,
       "Profile 'default' cannot be deleted because default/Kivo is protected", {}},
      {"DELETE", "/api/agents/a%20b", nullptr, 400, kIdMessage, {}},
      {"DELETE", "/api/agents/ghost", nullptr, 502, "", {"profile delete ghost --yes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body.dump());
    AgentsServer s(Json{{"profiles", {{"alpha", Json::object()}}}}, "minimal");
    s.ok("POST", "/api/agents/discover");
    const auto before = s.app().agents.size();
    auto r = s.call(c.method, c.target, c.body.is_null() ? "" : c.body.dump());
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) EXPECT_EQ(error_of(r), c.error);
    EXPECT_EQ(cli_commands(s), c.commands);
    if (c.status != 200) EXPECT_EQ(s.app().agents.size(), before) << "the agent table is unchanged";
  }
}

TEST(AgentProfiles, ACreatedProfileIsListedAndADeletedOneLeavesTableAndGroups) {
  AgentsServer s(Json::object(), "minimal");
  Json list = s.ok("POST", "/api/agents", Json{{"name", "  Research-Bot "}});
  ASSERT_NE(testing::find_id(list, "research-bot"), nullptr) << list;
  EXPECT_EQ(testing::find_id(list, "research-bot")->at("state"), "online") << "the new profile's folder was scanned";

  const std::string group = s.ok("POST", "/api/groups", Json{{"name", "team"}}).at("id");
  s.ok("POST", "/api/agents/group", Json{{"agent_id", "research-bot"}, {"group_id", group}});
  list = s.ok("DELETE", "/api/agents/Research-Bot");
  EXPECT_EQ(testing::find_id(list, "research-bot"), nullptr);
  EXPECT_EQ(cli_commands(s).back(), "profile list");
  EXPECT_TRUE(s.app().groups.at(group).agent_ids.empty());
}

TEST(AgentProfiles, TheProfileApiAndItsFallback) {
  ombrel::test::PortReservation closed;
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed.port());
  struct Case {
    const char* name;
    // The variables to set; "$API" stands for the API's URL.
    ft::Env env;
    Json rules;
    int status;
    std::string error;
    std::vector<std::string> api;
    std::vector<std::string> cli;
  } cases[] = {
      {"api", {{"TOVRIN_PROFILE_API_URL", "$API///"}}, Json::array(), 200, "",
       {"POST /api/profiles", "GET /api/profiles"}, {}},
      {"blank url falls back", {{"TOVRIN_PROFILE_API_URL", "  / "}, {"TOVRIN_DASHBOARD_URL", "$API"}}, Json::array(),
       200, "", {"POST /api/profiles", "GET /api/profiles"}, {}},
      {"refused", {{"TOVRIN_PROFILE_API_URL", refused}}, Json::array(), 200, "", {},
       {"profile create bot", "profile list"}},
      {"409",
       {{"TOVRIN_PROFILE_API_URL", "$API"}},
       Json::array({{{"surface", "http"},
                     {"match", {{"method", "POST"}, {"path", "/api/profiles"}}},
                     {"do", {{"status", 409}, {"body_json", {{"detail", "Profile 'bot' already exists"}}}}}}}),
       409, "Tovrin profile API 409 Conflict: Profile 'bot' already exists", {"POST /api/profiles"}, {}},
      {"500",
       {{"TOVRIN_PROFILE_API_URL", "$API"}},
       Json::array({{{"surface", "http"},
                     {"match", {{"method", "POST"}, {"path", "/api/profiles"}}},
                     {"do", {{"status", 500}, {"body", "boom"}}}}}),
       502, "Tovrin profile API 500 Internal Server Error: boom", {"POST /api/profiles"}, {}},
      {"inventory without the id",
       {{"TOVRIN_PROFILE_API_URL", "$API"}},
       Json::array({{{"surface", "http"},
                     {"match", {{"method", "GET"}, {"path", "/api/profiles"}}},
                     {"do", {{"status", 200}, {"body_json", {{"profiles", {{{"name", "default"}, {"is_default", true}}}}}}}}}}),
       502, "Tovrin profile create completed but canonical inventory did not contain 'bot'",
       {"POST /api/profiles", "GET /api/profiles"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentsServer s(Json::object(), "minimal", false);
    ft::PlatformServer api(s.platform.home(), "local");
    ft::Env env;
    for (auto [k, v] : c.env) {
      if (auto at = v.find("$API"); at != std::string::npos) v.replace(at, 4, api.url());
      env[k] = v;
    }
    s.start(env);
    ft::set_rules(s.platform.home(), c.rules);
    s.ok("POST", "/api/agents/discover");
    const auto before = s.app().agents;
    auto r = s.call("POST", "/api/agents", Json{{"name", "bot"}}.dump());
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) EXPECT_EQ(error_of(r), c.error);
    EXPECT_EQ(api_requests(s), c.api);
    EXPECT_EQ(cli_commands(s), c.cli);
    if (c.status == 200) {
      EXPECT_TRUE(s.app().agents.contains("bot"));
    } else {
      EXPECT_EQ(s.app().agents.size(), before.size()) << "the agent table is unchanged";
    }
  }
}

TEST(AgentProfiles, AHangingCommandLineEndsAtItsDeadline) {
  AgentsServer s(Json{{"rules", Json::array({{{"surface", "cli"},
                                              {"match", {{"command_prefix", {"profile", "create"}}}},
                                              {"do", {{"hang", true}}}}})}},
                 "minimal", false);
  s.start({}, 0.02);  // a 0.3 s deadline
  auto r = s.call("POST", "/api/agents", Json{{"name", "slow"}}.dump());
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(error_of(r), "tovrin profile create slow timed out after 15 seconds");
}

TEST(AgentProfiles, TwoCreatesAtOnceBothEndInTheTable) {
  AgentsServer s(Json::object(), "minimal");
  ombrel::test::HttpClient other("127.0.0.1", s.server->port(), std::chrono::seconds(60));
  ombrel::test::HttpResponse second;
  std::thread t([&] { second = other.request("POST", "/api/agents", testing::kJsonHeaders, R"({"name":"two"})"); });
  auto first = s.call("POST", "/api/agents", R"({"name":"one"})");
  t.join();
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(second.status, 200) << second.body;
  EXPECT_TRUE(s.app().agents.contains("one"));
  EXPECT_TRUE(s.app().agents.contains("two"));
}

}  // namespace
}  // namespace ombrel::agents
