#include "skills/skill_bridge.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/runtime/blocking.hpp"
#include "store/app_store.hpp"
#include "store/handle.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "support/scoped_env.hpp"
#include "skills/route_errors.hpp"
#include "support/store_service.hpp"

namespace ombrel::skills {
namespace {

using Json = nlohmann::json;
namespace ft = test::fake_tovrin;

constexpr double kPatientScale = 12.0;

Json bridge_rule(Json effect) {
  return {{"id", "bridge"}, {"surface", "interp"}, {"match", {{"mode", "c"}}}, {"do", std::move(effect)}};
}

std::string service_cwd() {
  return std::filesystem::current_path().string();
}

class SkillBridgeRun : public ::testing::Test {
 protected:
  explicit SkillBridgeRun(const Json& spec = Json{{"profiles", {{"alpha", Json::object()}, {"beta", Json::object()}}},
                                                  {"dirs", {"proj"}}})
      : platform(spec) {
    store::AppStore app = store::default_app_store();
    for (const char* id : {"alpha", "gamma"}) {
      records::AgentStatus agent;
      agent.id = id;
      agent.name = id;
      app.agents.emplace(id, agent);
    }
    bridge.store = ombrel::test::make_store_service(store::make_store_handle(std::move(app)),
                                                         (platform.home().home / "store.json").string());
    bridge.layout = std::make_shared<const tovrin::Layout>(test::layout_of(platform.env()));
    // A minute instead of 5 s: a loaded machine never meets the bound.
    bridge.duration_scale = kPatientScale;
    bridge.clock = &core::real_clock();
    bridge.pool = &core::default_blocking_pool();
    ft::set_rules(platform.home(), Json::array({bridge_rule({{"stdout", "[]"}, {"exit", 0}})}));
  }

  core::Result<std::vector<EffectiveSkillSummary>> run(std::optional<std::string> agent) {
    return test::run_sync(run_skill_surface_bridge(std::move(agent), bridge));
  }
  std::vector<Json> bridge_calls() { return ft::read_calls(platform.home(), "interp", "call"); }
  std::string home() const { return platform.home().home.string(); }

  ft::FakeTovrin platform;
  SkillBridge bridge;
};

TEST_F(SkillBridgeRun, ProfilesAndTheChildsWholeEnvironment) {
  test::ScopedEnv service_env;
  service_env.set("OMBREL_SECRET_FOR_BRIDGE_TEST", "do-not-pass");
  const std::string root = platform.home().tovrin_home.string();
  struct Case {
    std::optional<std::string> agent;
    std::string profile;
    std::string tovrin_home;
  } cases[] = {
      {std::nullopt, "kivo", root},
      {"kivo", "kivo", root},
      {"alpha", "alpha", root + "/profiles/alpha"},
  };
  for (const auto& c : cases) {
    auto listed = run(c.agent);
    ASSERT_TRUE(listed) << c.profile << ": " << listed.error().message;
    EXPECT_TRUE(listed->empty());
    const Json call = bridge_calls().back();
    EXPECT_EQ(call["env"], (Json{{"HOME", home()},
                                 {"TOVRIN_HOME", c.tovrin_home},
                                 {"TVO_BROKER_PROFILE", c.profile},
                                 {"PYTHONPATH", home() + "/.tovrin/tovrin-agent"},
                                 {"PATH", "/usr/bin:/bin"}}))
        << c.profile;
    EXPECT_EQ(call["argv"][0], home() + "/.tovrin/tovrin-agent/venv/bin/python");
    EXPECT_EQ(call["argv"][1], "-c");
    EXPECT_EQ(call["details"]["script"].get<std::string>().substr(0, 71),
              R"("""Bounded JSON bridge to the installed Tovrin native skill surface.""")");
  }
}

TEST_F(SkillBridgeRun, RefusedIdsTouchNothing) {
  const auto before = bridge_calls().size();
  struct Case {
    std::string agent;
    std::uint16_t status;
    std::string_view message;
  } cases[] = {
      {"-x", 400, tovrin::kInvalidAgentProfileIdMessage},
      {"a.b", 400, tovrin::kInvalidAgentProfileIdMessage},
      {"a b", 400, tovrin::kInvalidAgentProfileIdMessage},
      {"", 400, tovrin::kInvalidAgentProfileIdMessage},
      {"../alpha", 400, tovrin::kInvalidAgentProfileIdMessage},
      {std::string(65, 'a'), 400, tovrin::kInvalidAgentProfileIdMessage},
      // Passes the rule but is unknown to the store (beta has a folder).
      {"A_b-9", 404, kSelectedProfileUnavailable},
      {"x-", 404, kSelectedProfileUnavailable},
      {"beta", 404, kSelectedProfileUnavailable},
      // Known to the store, no folder.
      {"gamma", 404, kSelectedProfileUnavailable},
  };
  for (const auto& c : cases) {
    auto listed = run(c.agent);
    ASSERT_FALSE(listed) << c.agent;
    EXPECT_EQ(kSkillsErrors.status(listed.error().code), c.status) << c.agent;
    EXPECT_EQ(listed.error().message, c.message) << c.agent;
  }
  EXPECT_EQ(bridge_calls().size(), before);
}

TEST_F(SkillBridgeRun, WorkingFolderFromTheProfileConfig) {
  const std::string config = (platform.home().tovrin_home / "profiles/alpha/config.yaml").string();
  struct Case {
    std::string yaml;
    std::string cwd;
  } cases[] = {
      {"terminal:\n  cwd: ~/proj\n", home() + "/proj"},
      {"terminal:\n  cwd: !!str ~/proj\n", home() + "/proj"},
      {"terminal:\n  cwd: " + home() + "/proj\n", home() + "/proj"},
      {"terminal:\n  cwd: proj\n", service_cwd()},
      {"terminal:\n  cwd: ~/missing\n", service_cwd()},
      {"terminal:\n  cwd: ~\n", service_cwd()},
      {"terminal:\n  cwd: 12\n", service_cwd()},
      {"terminal: [\n", service_cwd()},
  };
  for (const auto& c : cases) {
    std::ofstream(config, std::ios::binary | std::ios::trunc) << c.yaml;
    ASSERT_TRUE(run("alpha")) << c.yaml;
    EXPECT_EQ(bridge_calls().back()["cwd"], c.cwd) << c.yaml;
  }
}

TEST_F(SkillBridgeRun, OutputContract) {
  // The six keys before "precedence", then its value and what follows it.
  auto element = [](const std::string& precedence_and_rest, const std::string& before = {}) {
    return R"({)" + before + R"("name":"a","description":"d","category":"c","source":"project","profile":"kivo",)" +
           R"("precedence":)" + precedence_and_rest + "}";
  };
  const std::string good = element(R"(0,"availability":"available")");
  const std::string extra_key = element(R"(3,"availability":"x","more":1)");
  const std::string no_availability = element("0");
  const std::string twice = element(R"(0,"availability":"x")", R"("name":"b",)");
  auto with_precedence = [&](const std::string& p) { return element(p + R"(,"availability":"x")"); };
  struct Case {
    Json effect;
    std::optional<std::size_t> count;  // none: 502 invalid contract
  } cases[] = {
      {{{"stdout", "[]"}, {"exit", 0}}, 0},
      {{{"stdout", " [] \n"}, {"exit", 0}}, 0},
      {{{"stdout", "[" + good + "," + extra_key + "]"}, {"exit", 0}}, 2},
      {{{"stdout", "[] x"}, {"exit", 0}}, std::nullopt},
      {{{"stdout", ""}, {"exit", 0}}, std::nullopt},
      {{{"stdout", "{}"}, {"exit", 0}}, std::nullopt},
      {{{"stdout", "[" + no_availability + "]"}, {"exit", 0}}, std::nullopt},
      {{{"stdout", "[" + twice + "]"}, {"exit", 0}}, std::nullopt},
      {{{"stdout", "[" + with_precedence("-1") + "]"}, {"exit", 0}}, std::nullopt},
      {{{"stdout", "[" + with_precedence("1.5") + "]"}, {"exit", 0}}, std::nullopt},
      {{{"stdout", "[" + with_precedence("\"1\"") + "]"}, {"exit", 0}}, std::nullopt},
  };
  for (const auto& c : cases) {
    ft::set_rules(platform.home(), Json::array({bridge_rule(c.effect)}));
    auto listed = run(std::nullopt);
    if (c.count) {
      ASSERT_TRUE(listed) << c.effect.dump() << ": " << listed.error().message;
      EXPECT_EQ(listed->size(), *c.count) << c.effect.dump();
    } else {
      ASSERT_FALSE(listed) << c.effect.dump();
      EXPECT_EQ(kSkillsErrors.status(listed.error().code), 502) << c.effect.dump();
      EXPECT_EQ(listed.error().message, kResolverInvalidContract) << c.effect.dump();
    }
  }
  ft::set_rules(platform.home(), Json::array({bridge_rule({{"stdout", "[" + good + "]"}, {"exit", 0}})}));
  auto listed = run(std::nullopt);
  ASSERT_TRUE(listed);
  EXPECT_EQ(json::to_text(*listed), "[" + good + "]");
}

TEST_F(SkillBridgeRun, ResolverFailures) {
  ft::set_rules(platform.home(), Json::array({bridge_rule({{"stdout", "[]"}, {"exit", 1}})}));
  auto failed = run(std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(kSkillsErrors.status(failed.error().code), 503);
  EXPECT_EQ(failed.error().message, kResolverUnavailable);

  ft::set_rules(platform.home(), Json::array({bridge_rule({{"hang", true}})}));
  bridge.duration_scale = 0.1;
  auto timed_out = run(std::nullopt);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(kSkillsErrors.status(timed_out.error().code), 504);
  EXPECT_EQ(timed_out.error().message, kResolverUnavailable);
}

// Each stream holds at most 1 MiB: exactly that is an answer (standard
// error is read and ignored), one byte more is none, whatever the exit.
TEST_F(SkillBridgeRun, EachStreamsBound) {
  constexpr int kMiB = 1'048'576;
  auto padded_list = [](int spaces) { return Json::array({"[]", {{"text", " "}, {"repeat", spaces}}}); };
  struct Case {
    const char* what;
    Json effect;
    std::uint16_t status;  // 0: an empty list
  } cases[] = {
      {"standard output of exactly 1 MiB", {{"stdout", padded_list(kMiB - 2)}, {"exit", 0}}, 0},
      {"standard output one byte past", {{"stdout", padded_list(kMiB - 1)}, {"exit", 0}}, 502},
      {"both streams at 1 MiB",
       {{"stdout", padded_list(kMiB - 2)}, {"stderr", {{"text", "e"}, {"repeat", kMiB}}}, {"exit", 0}}, 0},
      {"2 MiB on standard error", {{"stdout", "[]"}, {"stderr", {{"text", "e"}, {"repeat", 2 * kMiB}}}, {"exit", 0}},
       502},
  };
  for (const auto& c : cases) {
    ft::set_rules(platform.home(), Json::array({bridge_rule(c.effect)}));
    auto listed = run(std::nullopt);
    if (c.status == 0) {
      ASSERT_TRUE(listed) << c.what << ": " << listed.error().message;
      EXPECT_TRUE(listed->empty()) << c.what;
    } else {
      ASSERT_FALSE(listed) << c.what;
      EXPECT_EQ(kSkillsErrors.status(listed.error().code), c.status) << c.what;
      EXPECT_EQ(listed.error().message, kResolverUnavailable) << c.what;
    }
  }

  // A valid answer whose writer exits while its own child keeps the pipe:
  // no end of output, so the bound ends the run.
  ft::set_rules(platform.home(),
                Json::array({bridge_rule({{"grandchild", {{"seconds", 60}, {"hold_stdout", true}}},
                                          {"stdout", "[]"},
                                          {"exit", 0}})}));
  bridge.duration_scale = 0.1;
  auto held = run(std::nullopt);
  ASSERT_FALSE(held);
  EXPECT_EQ(kSkillsErrors.status(held.error().code), 504);
  EXPECT_EQ(held.error().message, kResolverUnavailable);
}

TEST(SkillBridgePython, OnlyTheInstallsRegularFiles) {
  ft::FakeTovrin none(Json{{"install", "no_interpreter"}});
  const std::string home = none.home().home.string();
  auto missing = resolve_skill_bridge_python(home);
  ASSERT_FALSE(missing);
  EXPECT_EQ(kSkillsErrors.status(missing.error().code), 503);
  EXPECT_EQ(missing.error().message, kInterpreterUnavailable);
  // A folder where the interpreter should be is no interpreter.
  std::filesystem::create_directories(home + "/.tovrin/tovrin-agent/venv/bin/python");
  EXPECT_FALSE(resolve_skill_bridge_python(home));

  ft::FakeTovrin dot(Json{{"install", "dot_venv_only"}});
  EXPECT_EQ(resolve_skill_bridge_python(dot.home().home.string()).value(),
            dot.home().home.string() + "/.tovrin/tovrin-agent/.venv/bin/python");
}

}  // namespace
}  // namespace ombrel::skills
