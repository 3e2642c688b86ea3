// The vision probe through the agent platform's interpreter: the stand-in's
// image routing answers, or a scripted interpreter prints what a test needs.

#include "voice/vision/vision_probe.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../tovrin/platform_env.hpp"
#include "support/layout.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"

namespace ombrel::voice {
namespace {

namespace ft = test::fake_tovrin;
using Json = nlohmann::json;
using namespace std::chrono_literals;

Json vision_module_rule(Json effect) {
  return {{"id", "vision"},
          {"surface", "module"},
          {"match", {{"module", "agent.image_routing"}, {"event", "call"}, {"function", "_lookup_supports_vision"}}},
          {"do", std::move(effect)}};
}

Json script_rule(Json effect) {
  return {{"id", "script"}, {"surface", "interp"}, {"match", {{"mode", "file"}}}, {"do", std::move(effect)}};
}

class VisionProbe : public ::testing::Test {
 protected:
  VisionProbe() : fake_(Json{{"profiles", {{"work", Json::object()}}}}), env_(fake_.env()) {}
  bool probe(std::string profile, std::string provider, std::string model, std::chrono::milliseconds limit = 120s) {
    return test::run_sync(check_model_supports_vision(core::default_blocking_pool(), nullptr, test::shared_layout_from_environment(),
                                                      std::move(profile), std::move(provider), std::move(model), limit));
  }
  std::size_t script_runs() { return ft::read_calls(fake_.home(), "interp", "call").size(); }

  ft::FakeTovrin fake_;
  test::PlatformEnv env_;
};

TEST_F(VisionProbe, AnswersAndTheChildsEnvironment) {
  // The service itself runs with a profile: the default agent's probe must
  // not hand it on.
  env_.env().set("TOVRIN_PROFILE", "work");
  EXPECT_TRUE(probe("kivo", "openrouter", "vendor/model-1"));
  auto calls = ft::read_calls(fake_.home(), "interp", "call");
  ASSERT_EQ(calls.size(), 1u);
  Json env = calls.back().value("env", Json::object());
  EXPECT_EQ(env.value("TOVRIN_HOME", ""), fake_.home().tovrin_home.string());
  EXPECT_EQ(env.value("TOVRIN_ROOT", ""), fake_.home().tovrin_home.string());
  EXPECT_FALSE(env.contains("TOVRIN_PROFILE"));
  EXPECT_EQ(env.value("OM_VISION_PROVIDER", ""), "openrouter");
  EXPECT_EQ(env.value("OM_VISION_MODEL", ""), "vendor/model-1");
  auto asked = ft::module_calls(fake_.home(), "agent.image_routing", "_lookup_supports_vision");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["args"][0], "openrouter");
  EXPECT_EQ(asked[0]["args"][1], "vendor/model-1");

  EXPECT_TRUE(probe("work", "fake", "fake-model"));
  env = ft::read_calls(fake_.home(), "interp", "call").back().value("env", Json::object());
  EXPECT_EQ(env.value("TOVRIN_PROFILE", ""), "work");
  EXPECT_EQ(env.value("TOVRIN_HOME", ""), fake_.home().profiles.at("work").string());
}

TEST_F(VisionProbe, OnlyTrueItselfAndExactlyYes) {
  struct Case {
    std::string name;
    Json rule;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"routing says false", vision_module_rule({{"return", false}}), false},
      {"routing says 1", vision_module_rule({{"return", 1}}), false},
      {"routing raises", vision_module_rule({{"raise", {{"type", "ValueError"}, {"message", "no"}}}}), false},
      {"YES", script_rule({{"stdout", "YES"}, {"exit", 0}}), false},
      {"yes and more", script_rule({{"stdout", "yes please\n"}, {"exit", 0}}), false},
      {"yes with a line end", script_rule({{"stdout", "yes\n"}, {"exit", 0}}), true},
      {"padded yes", script_rule({{"stdout", "  yes \n"}, {"exit", 0}}), true},
      {"yes then a failure", script_rule({{"stdout", "yes\n"}, {"exit", 1}}), false},
      {"killed", script_rule({{"signal", "SIGKILL"}}), false},
  };
  for (const auto& c : cases) {
    ft::set_rules(fake_.home(), Json::array({c.rule}));
    EXPECT_EQ(probe("kivo", "fake", "fake-model"), c.expected) << c.name;
  }
}

TEST_F(VisionProbe, NothingRunsForOddNames) {
  for (const auto& [profile, provider, model] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"kivo", "fake", "fake model"},
           {"kivo", "", "fake-model"},
           {"kivo", "fake", "m\nOM_X=1"},
           {"../kivo", "fake", "fake-model"},
       }) {
    EXPECT_FALSE(probe(profile, provider, model)) << profile << " " << provider << " " << model;
  }
  EXPECT_EQ(script_runs(), 0u);
}

TEST_F(VisionProbe, AHangIsKilledAtTheLimit) {
  ft::set_rules(fake_.home(), Json::array({script_rule({{"hang", true}})}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe("kivo", "fake", "fake-model", 500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

}  // namespace
}  // namespace ombrel::voice
