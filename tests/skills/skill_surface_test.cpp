// The embedded skill-surface script on the real python3, against the
// stand-in's skill modules.
#include "skills/skill_bridge.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <string>

#include "core/runtime/blocking.hpp"
#include "store/app_store.hpp"
#include "store/handle.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "skills/route_errors.hpp"
#include "support/store_service.hpp"

namespace ombrel::skills {
namespace {

using Json = nlohmann::json;
namespace ft = test::fake_tovrin;

std::string skill_md(const std::string& name, const std::string& description) {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\nBody of " + name + ".\n";
}

Json surface_spec() {
  return Json{
      {"files",
       {
           {"proj/.tovrin/skills/proj-skill/SKILL.md", skill_md("proj-skill", "From the project")},
           {".tovrin/skills/local-skill/SKILL.md", skill_md("local-skill", "Mine")},
           {".tovrin/skills/tools/hub-skill/SKILL.md", skill_md("hub-skill", "From the hub")},
           {".tovrin/skills/tools/hub-skill/.provenance", "hub\n"},
           {".tovrin/skills/one/dup/SKILL.md", skill_md("dup", "First")},
           {".tovrin/skills/two/dup/SKILL.md", skill_md("dup", "Second")},
           {".tovrin/skills/gone/SKILL.md", skill_md("gone", "Cannot be located")},
           {".tovrin/skills/stray/SKILL.md", skill_md("stray", "Located elsewhere")},
           {".tovrin/plugins/a/skills/b/SKILL.md", skill_md("b", "A plugin's")},
           {"ext/ext-skill/SKILL.md", skill_md("ext-skill", "Shared")},
           {"ext/local-skill/SKILL.md", skill_md("local-skill", "Shadowed")},
       }}};
}

Json locate_rule(const std::string& name, Json result) {
  return {{"id", "locate-" + name},
          {"surface", "module"},
          {"match",
           {{"module", "tools.skills_tool"}, {"function", "_locate_skill"}, {"event", "call"},
            {"args", {{"prefix", Json::array({name})}}}}},
          {"do", {{"return", std::move(result)}}}};
}

class SkillSurface : public ::testing::Test {
 protected:
  SkillSurface() : platform(surface_spec()) {
    bridge.store = ombrel::test::make_store_service(store::make_store_handle(store::default_app_store()),
                                                         (platform.home().home / "store.json").string());
    bridge.layout = std::make_shared<const tovrin::Layout>(test::layout_of(platform.env()));
    // A minute instead of 5 s: a loaded machine never meets the bound.
    bridge.duration_scale = 12.0;
    bridge.clock = &core::real_clock();
    bridge.pool = &core::default_blocking_pool();
  }
  // The external folder's absolute path is known once HOME is.
  void SetUp() override {
    const std::string home = platform.home().home.string();
    std::ofstream(platform.home().tovrin_home / "config.yaml", std::ios::trunc)
        << "terminal:\n  cwd: ~/proj\nskills:\n  external_dirs:\n    - " << home << "/ext\n";
  }
  core::Result<std::vector<EffectiveSkillSummary>> run() {
    return test::run_sync(run_skill_surface_bridge(std::nullopt, bridge));
  }

  ft::FakeTovrin platform;
  SkillBridge bridge;
};

TEST_F(SkillSurface, ClassifiesEverySkillInThePlatformsOrder) {
  ft::set_rules(platform.home(),
                Json::array({
                    locate_rule("gone", Json::array({"Skill gone has no readable SKILL.md", nullptr, nullptr})),
                    locate_rule("stray", Json::array({nullptr, "/nowhere/stray", "/nowhere/stray/SKILL.md"})),
                }));
  auto listed = run();
  ASSERT_TRUE(listed) << kSkillsErrors.status(listed.error().code) << " " << listed.error().message;
  Json got = Json::array();
  for (const auto& s : *listed) {
    EXPECT_EQ(s.profile, "kivo");
    got.push_back({s.name, s.category, s.source, s.precedence, s.availability, s.description});
  }
  // Search order: project, active (HOME/.tovrin/skills), external; the
  // platform lists each name once, first found first.
  EXPECT_EQ(got, (Json{
                     {"proj-skill", "uncategorized", "project", 0, "available", "From the project"},
                     {"gone", "uncategorized", "unknown", 3, "unavailable", "Cannot be located"},
                     {"local-skill", "uncategorized", "local", 1, "available", "Mine"},
                     {"dup", "uncategorized", "unknown", 3, "ambiguous", "First"},
                     {"stray", "uncategorized", "unknown", 3, "available", "Located elsewhere"},
                     {"hub-skill", "tools", "hub", 1, "available", "From the hub"},
                     {"ext-skill", "uncategorized", "external", 2, "available", "Shared"},
                     {"a:b", "plugin", "plugin", 2, "available", "A plugin's"},
                 }))
      << got.dump();
}

TEST_F(SkillSurface, PlatformAnswersOutsideItsIndex) {
  auto list_rule = [](Json listing) {
    return Json{{"id", "list"},
                {"surface", "module"},
                {"match", {{"module", "tools.skills_tool"}, {"function", "skills_list"}, {"event", "call"}}},
                {"do", {{"return", listing.dump()}}}};
  };
  ft::set_rules(platform.home(), Json::array({list_rule({{"success", true}, {"skills", {{{"name", "ghost"}}}}})}));
  auto ghost = run();
  ASSERT_TRUE(ghost) << ghost.error().message;
  ASSERT_EQ(ghost->size(), 1u);
  EXPECT_EQ(json::to_text(ghost->front()),
            R"({"name":"ghost","description":"","category":"uncategorized","source":"unknown","profile":"kivo",)"
            R"("precedence":3,"availability":"unavailable"})");

  for (const Json& listing : {Json{{"success", false}}, Json{{"skills", Json::array()}}}) {
    ft::set_rules(platform.home(), Json::array({list_rule(listing)}));
    auto failed = run();
    ASSERT_FALSE(failed) << listing.dump();
    EXPECT_EQ(kSkillsErrors.status(failed.error().code), 503);
    EXPECT_EQ(failed.error().message, kResolverUnavailable);
  }
}

}  // namespace
}  // namespace ombrel::skills
