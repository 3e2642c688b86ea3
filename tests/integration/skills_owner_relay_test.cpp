// GET /api/skills relayed from an account instance to the owner instance,
// whose broker answers with the skills the platform itself resolves (the
// stand-in's interpreter behind the skill surface bridge), while the owner's
// own HTTP port keeps answering with its folder scan.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "support/broker_pair.hpp"
#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"

namespace effective_skills_pair_test {
namespace {

using namespace std::chrono_literals;
using ombrel::test::BrokerPair;
using ombrel::test::BrokerPairOptions;
using ombrel::test::HttpClient;
using ombrel::test::HttpResponse;
using Json = nlohmann::json;
namespace ft = ombrel::test::fake_tovrin;

Json bridge_rule(Json effect) {
  return {{"id", "bridge"}, {"surface", "interp"}, {"match", {{"mode", "c"}}}, {"do", std::move(effect)}};
}

BrokerPairOptions skills_options() {
  BrokerPairOptions options;
  options.owner_capabilities = {"account.skills.read"};
  options.account_capabilities = {"account.skills.read"};
  return options;
}

Json summary(const std::string& name) {
  return {{"name", name},      {"description", "Native " + name}, {"category", "c"}, {"source", "local"},
          {"profile", "kivo"}, {"precedence", 1},                 {"availability", "available"}};
}

TEST(EffectiveSkillsPair, TheRelayedListingIsThePlatformsAndTheOwnPortsIsTheScan) {
  BrokerPair pair(skills_options());
  REQUIRE_BROKER_PAIR(pair);
  const ft::FakeHome platform = ft::build_home(
      pair.owner().home(),
      Json{{"files", {{".tovrin/skills/scanned/SKILL.md", "---\nname: scanned\ndescription: On disk\n---\n"}}}});
  const Json printed = Json::array({summary("zeta"), summary("alpha")});
  ft::set_rules(platform, Json::array({bridge_rule({{"stdout", printed.dump()}, {"exit", 0}})}));
  ASSERT_TRUE(pair.start_owner()) << pair.owner().child().err();
  ASSERT_TRUE(pair.start_account()) << pair.account().child().err();
  HttpClient http("127.0.0.1", pair.account().port(), 60s);
  const auto op = pair.sign_in(pair.account(), http);
  ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;

  const HttpResponse listed = http.get("/api/skills", op.guarded);
  ASSERT_EQ(listed.status, 200) << listed.body << pair.owner().child().err();
  EXPECT_EQ(Json::parse(listed.body), printed);
  auto calls = ft::read_calls(platform, "interp", "call");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back()["env"]["TVO_BROKER_PROFILE"], "kivo");
  EXPECT_EQ(calls.back()["env"]["TOVRIN_HOME"], platform.tovrin_home.string());

  // The account side passes the owner's statuses on in its own words; what
  // it refuses itself (an empty value, other keys) never reaches the owner.
  // An undecoded "%41" would be no identifier (400); decoded it is an agent
  // the owner's store does not hold (404).
  struct Case {
    std::string target;
    int status;
  } refused[] = {
      {"/api/skills?agent_id=a+b", 400},
      {"/api/skills?agent_id=%41", 404},
  };
  for (const auto& c : refused) {
    const HttpResponse reply = http.get(c.target, op.guarded);
    EXPECT_EQ(reply.status, c.status) << c.target << ": " << reply.body;
  }

  ft::set_rules(platform, Json::array({bridge_rule({{"stdout", "[]"}, {"exit", 0}})}));
  const HttpResponse empty = http.get("/api/skills", op.guarded);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]");

  ft::set_rules(platform, Json::array({bridge_rule({{"stdout", "[]"}, {"exit", 1}})}));
  EXPECT_EQ(http.get("/api/skills", op.guarded).status, 503);

  // The owner's own port: the folder scan, no platform run.
  const auto runs = ft::read_calls(platform, "interp", "call").size();
  HttpClient owner_http("127.0.0.1", pair.owner().port(), 60s);
  const auto owner_op = pair.sign_in(pair.owner(), owner_http);
  const HttpResponse own = owner_http.get("/api/skills", owner_op.guarded);
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_NE(own.body.find("On disk"), std::string::npos) << own.body;
  EXPECT_EQ(own.body.find("Native"), std::string::npos) << own.body;
  EXPECT_EQ(ft::read_calls(platform, "interp", "call").size(), runs);
  ft::end_fakes(platform);
}

TEST(EffectiveSkillsPair, ABridgeTimeoutReachesTheAccountSideAsItsStatus) {
  BrokerPairOptions options = skills_options();
  // The bridge's 5 s become 0.1 s; the stand-in never answers.
  options.owner_env["OMBREL_TEST_DURATION_SCALE"] = "0.02";
  BrokerPair pair(options);
  REQUIRE_BROKER_PAIR(pair);
  const ft::FakeHome platform = ft::build_home(pair.owner().home());
  ft::set_rules(platform, Json::array({bridge_rule({{"hang", true}})}));
  ASSERT_TRUE(pair.start_owner()) << pair.owner().child().err();
  ASSERT_TRUE(pair.start_account()) << pair.account().child().err();
  HttpClient http("127.0.0.1", pair.account().port(), 60s);
  const auto op = pair.sign_in(pair.account(), http);
  ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;

  const HttpResponse timed_out = http.get("/api/skills", op.guarded);
  EXPECT_EQ(timed_out.status, 504) << timed_out.body;
  ft::end_fakes(platform);
}

}  // namespace
}  // namespace effective_skills_pair_test
