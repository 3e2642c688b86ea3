// The curator and operation actions against the stand-in's `tovrin`: the
// refusals, the backup before every change, the limits, and one change at a
// time.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <string>
#include <vector>

#include "admin/admin_actions.hpp"
#include "admin/admin_fixture.hpp"
#include "support/scoped_env.hpp"

namespace ombrel::admin::testing {
namespace {

// The runners' limits at `kPercent` % of their nominal length.
template <int kPercent>
class AdminActionsAt : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, value] : server.env) env.set(name, value);
  }
  std::vector<Json> cli_args() {
    std::vector<Json> out;
    for (auto& call : ft::read_calls(server.platform.home(), "cli", "call")) {
      Json argv = call["argv"];
      argv.erase(argv.begin());
      out.push_back(argv);
    }
    return out;
  }
  Json curator(const Json& body) { return server.ok("POST", "/api/tovrin/curator/action", body); }

  AdminServer server{{}, true, kPercent / 100.0};
  ombrel::test::ScopedEnv env;
};

using AdminActions = AdminActionsAt<100>;
// A backup gets 15 s, a run 45 s.
using AdminActionLimits = AdminActionsAt<25>;

TEST_F(AdminActionLimits, RunOutlivesTheBackupsLimit) {
  server.rules(Json::array({{{"id", "slow-run"}, {"surface", "cli"}, {"match", {{"command_prefix", {"curator", "run"}}}},
                             {"do", {{"sleep", 20}, {"stdout", "ran\n"}, {"exit", 0}}}}}));
  Json run = curator({{"action", "run"}, {"confirmation", "RUN CURATOR"}});
  EXPECT_EQ(run["ok"], true) << run.dump();
  EXPECT_EQ(run["result"]["stdout"], "ran");
}

TEST(CuratorSkillNames, RefusedAndAccepted) {
  const std::string allowed_128(128, 'a');
  for (const std::string& name : {std::string("-x"), std::string("."), std::string("a..b"), std::string("a/b"),
                                  std::string("a\\b"), allowed_128 + "a", std::string("a b"), std::string("caf\xc3\xa9")}) {
    auto checked = check_curator_skill_name(name);
    ASSERT_FALSE(checked.has_value()) << name;
    EXPECT_EQ(checked.error().message, "invalid skill name");
  }
  for (const std::string& name : {allowed_128, std::string(".hidden"), std::string("a-b.c:d@e_f"), std::string("x")}) {
    EXPECT_TRUE(check_curator_skill_name(name).has_value()) << name;
  }
}

TEST_F(AdminActions, RefusalsRunNothing) {
  struct Case {
    std::string route;
    Json body;
    std::string refusal;
  };
  const std::string curator = "/api/tovrin/curator/action";
  const std::string operation = "/api/tovrin/admin/operation-action";
  const std::vector<Case> cases = {
      {curator, {{"action", "Run"}, {"confirmation", "RUN CURATOR"}}, "400 unsupported curator action"},
      {curator, {{"action", "run"}, {"confirmation", "run curator"}}, "400 confirmation required: type `RUN CURATOR`"},
      {curator, {{"action", "run"}}, "400 confirmation required: type `RUN CURATOR`"},
      {curator, {{"action", "pin"}, {"skill", "  "}}, "400 skill is required for this curator action"},
      {curator, {{"action", "pin"}, {"skill", nullptr}}, "400 skill is required for this curator action"},
      {curator, {{"action", "archive"}, {"skill", "../x"}, {"confirmation", "ARCHIVE ../x"}}, "400 invalid skill name"},
      {curator, {{"action", "pin"}, {"skill", " web "}, {"confirmation", "PIN  web"}},
       "400 confirmation required: type `PIN web`"},
      {curator, {{"confirmation", "x"}}, "422"},
      {operation, {{"action", "probes"}, {"confirmation", "RUN LIVE PROBES"}}, "400 unsupported admin operation action"},
      {operation, {{"action", "live-probes"}, {"confirmation", "run live probes"}},
       "400 confirmation required: type `RUN LIVE PROBES`"},
  };
  for (const auto& c : cases) {
    const std::string got = server.refusal("POST", c.route, c.body);
    EXPECT_EQ(got.substr(0, c.refusal.size()), c.refusal) << c.body.dump();
  }
  const auto cross = server.call("POST", curator, R"({"action": "backup"})", {{"content-type", "application/json"}});
  EXPECT_EQ(cross.status, 403);
  EXPECT_TRUE(cli_args().empty());
}

TEST_F(AdminActions, BackupComesFirstAndAFailedOneStopsTheChange) {
  // backup alone: no confirmation, no separate backup record
  Json backup = curator({{"action", " backup "}});
  EXPECT_EQ(backup["ok"], true);
  EXPECT_EQ(backup["backup"], nullptr);
  EXPECT_EQ(backup["result"]["command"], "tovrin curator backup");
  EXPECT_EQ(backup["safety_note"], kCuratorDoneNote);

  // pin with a padded skill: the trimmed name is confirmed and passed
  Json pin = curator({{"action", "pin"}, {"skill", " web.fetch "}, {"confirmation", " PIN web.fetch "}});
  EXPECT_EQ(pin["ok"], true);
  EXPECT_EQ(pin["backup"]["command"], "tovrin curator backup");
  EXPECT_EQ(pin["result"]["command"], "tovrin curator pin web.fetch");

  // run ignores an invalid skill
  Json run = curator({{"action", "run"}, {"skill", "../bad"}, {"confirmation", "RUN CURATOR"}});
  EXPECT_EQ(run["ok"], true) << run.dump();
  EXPECT_EQ(run["result"]["stdout"], "curator run: done");

  // a failed backup: the archive never starts
  server.rules(Json::array({{{"id", "no-backup"}, {"surface", "cli"}, {"match", {{"command_prefix", {"curator", "backup"}}}},
                             {"do", {{"stderr", "disk full\n"}, {"exit", 1}}}}}));
  Json archive = curator({{"action", "archive"}, {"skill", "web"}, {"confirmation", "ARCHIVE web"}});
  EXPECT_EQ(archive, Json::parse(R"({"ok": false,
      "backup": {"ok": false, "command": "tovrin curator backup", "stdout": "", "stderr": "disk full", "exit_code": 1},
      "result": {"ok": false, "command": "tovrin curator archive", "stdout": "",
                 "stderr": "curator action skipped because the pre-action backup failed", "exit_code": null},
      "safety_note": "Fixed Tovrin curator command was not executed because backup failed; no mutation was attempted."})"));

  EXPECT_EQ(cli_args(), (std::vector<Json>{{"curator", "backup"}, {"curator", "backup"}, {"curator", "pin", "web.fetch"},
                                           {"curator", "backup"}, {"curator", "run"}, {"curator", "backup"}}));

  Json probes = server.ok("POST", "/api/tovrin/admin/operation-action",
                          {{"action", " live-probes "}, {"confirmation", "RUN LIVE PROBES "}});
  EXPECT_EQ(probes["ok"], true);
  EXPECT_EQ(probes["result"]["command"], "tovrin doctor --live");
  EXPECT_EQ(probes["safety_note"], kLiveProbesNote);
}

TEST_F(AdminActions, TwoRunsNeverOverlap) {
  server.rules(Json::array({{{"id", "slow"}, {"surface", "cli"}, {"match", {{"command_prefix", {"curator"}}}},
                             {"do", {{"sleep", 0.5}, {"exit", 0}}}}}));
  const Json body = {{"action", "run"}, {"confirmation", "RUN CURATOR"}};
  auto first = std::async(std::launch::async, [&] {
    AdminServer* s = &server;
    ombrel::test::HttpClient client("127.0.0.1", s->server->port(), std::chrono::seconds(90));
    return client.request("POST", "/api/tovrin/curator/action", kSameOriginJson, body.dump()).status;
  });
  EXPECT_EQ(server.call("POST", "/api/tovrin/curator/action", body.dump()).status, 200);
  EXPECT_EQ(first.get(), 200);
  // In log order, every process ends before the next one starts.
  int running = 0;
  int starts = 0;
  for (const auto& record : ft::read_calls(server.platform.home(), "cli")) {
    if (record["kind"] == "call") {
      ++starts;
      EXPECT_EQ(running, 0) << record.dump();
      ++running;
    } else if (record["kind"] == "exiting") {
      --running;
    }
  }
  EXPECT_EQ(starts, 4);
}

}  // namespace
}  // namespace ombrel::admin::testing
