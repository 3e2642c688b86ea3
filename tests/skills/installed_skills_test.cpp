// The installed-skills listing over the stand-in's skills tree, and the
// SKILL.md description reader.
#include "skills/files/installed_skills.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "skills/files/manifest.hpp"
#include "skills/route_errors.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::skills {
namespace {

namespace ft = test::fake_tovrin;

struct Listed {
  std::string name, category, source;
  bool bundled, can_uninstall;
  std::string description;
  friend bool operator==(const Listed&, const Listed&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Listed& l) {
    return os << l.name << " | " << l.category << " | " << l.source << " | " << l.bundled << l.can_uninstall << " | "
              << l.description;
  }
};

TEST(InstalledSkills, ListsEveryRootSortedByBytesWithHomeWinning) {
  test::TempDir dir;
  const auto home = ft::build_home(dir.path(), {{"skills", "preset"}}, "minimal");
  auto listed = list_installed_skills(test::layout_for_home(home.home.string()));
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  std::vector<Listed> got;
  for (const auto& s : *listed) got.push_back({s.name, s.category, s.source, s.bundled, s.can_uninstall, s.description});
  // Not listed: the skills folder's own SKILL.md, the hidden category, the
  // "default" and hidden profiles, the profile's copy of "shared".
  const std::vector<Listed> want = {
      {"Zed", "Zed", "local", false, true, "upper case first"},
      {"alpha", "alpha", "local", false, true, "Quoted text"},
      {"alpha/nested", "alpha", "local", false, true, ""},
      {"bad-utf8", "bad-utf8", "local", false, true, ""},
      {"big", "big", "local", false, true, "big file inside"},
      {"bundled-one", "bundled-one", "bundled", true, false, "installed by the platform"},
      {"crlf", "crlf", "local", false, true, "'single quotes stay'"},
      {"folded", "folded", "local", false, true, ">"},
      {"loops", "loops", "local", false, true, "links that loop"},
      // A link to the skills folder is followed, as every link of the scan.
      {"loops/up", "loops", "local", false, true, "the skills folder itself"},
      {"only-profile", "only-profile", "profile", false, false, "profile skill"},
      {"shared", "shared", "local", false, true, "home copy"},
      {"times", "times", "local", false, true, "times"},
      {"tools/.hidden", "tools", "local", false, true, "hidden below the first level"},
      {"tools/git", "tools", "local", false, true, "First paragraph line"},
      {"zuzovevu-imports/imported", "zuzovevu-imports", "zuzovevu-import", false, true, "imported"},
  };
  EXPECT_EQ(got, want);
  ASSERT_FALSE(listed->empty());
  EXPECT_EQ((*listed)[1].path, (home.tovrin_home / "skills" / "alpha").string());
}

TEST(InstalledSkills, ManifestNamesSkillsInEveryRootAndImportsStayImports) {
  test::TempDir dir;
  const std::string skills = (dir.path() / ".tovrin" / "skills").string();
  dir.write(".tovrin/skills/.bundled_manifest", "git: 2.0\nplain\n");
  dir.write(".tovrin/skills/zuzovevu-imports/git/SKILL.md", "");
  dir.write(".tovrin/profiles/alpha/skills/dev/git/SKILL.md", "");
  auto listed = list_installed_skills(test::layout_for_home(dir.str()));
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "dev/git");
  EXPECT_EQ((*listed)[0].source, "bundled");
  EXPECT_TRUE((*listed)[0].bundled);
  EXPECT_FALSE((*listed)[0].can_uninstall);
  EXPECT_EQ((*listed)[1].source, "zuzovevu-import");
  EXPECT_TRUE((*listed)[1].bundled);
  EXPECT_FALSE((*listed)[1].can_uninstall);
  EXPECT_EQ(read_skill_manifest_names(skills), (std::set<std::string>{"git"}));
  EXPECT_EQ(json::to_text((*listed)[0]).substr(0, 18), R"({"name":"dev/git",)");
}

TEST(InstalledSkills, NoSkillsIsEmptyAndARootThatIsAFileFailsTheListing) {
  test::TempDir dir;
  auto empty = list_installed_skills(test::layout_for_home(dir.str()));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  dir.write(".tovrin/profiles/alpha/skills/ok/SKILL.md", "");
  dir.write(".tovrin/skills", "a file");
  auto failed = list_installed_skills(test::layout_for_home(dir.str()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(kSkillsErrors.status(failed.error().code), 500);
  EXPECT_TRUE(failed.error().message.starts_with("Failed to read skills root: ")) << failed.error().message;
}

TEST(InstalledSkills, DescriptionComesFromTheFrontMatterOrTheFirstParagraph) {
  const struct {
    std::string text, want;
  } cases[] = {
      {"---\ndescription: \"Quoted\"\n---\n", "Quoted"},
      {"---\ndescription: 'single'\n---\n", "'single'"},
      {"---\ndescription:   spaced  \n---\n", "spaced"},
      {"---\ndescription: first\ndescription: second\n---\n", "second"},
      {"---\nname: x\n---\n# Heading\n\n  Paragraph one  \nline two\n", "Paragraph one"},
      {"---\ndescription: kept\n---\nBody\n", "kept"},
      {"---\ndescription: |\n  literal\n---\n", "|"},
      {"---\r\ndescription: crlf\r\n---\r\n", "crlf"},
      {"No front matter\n", ""},
      {"intro\n---\ndescription: after a line\n---\n", "after a line"},
      {"---\nDescription: upper\n---\nbody\n", "body"},
      {"---\n  description: indented\n---\n", "indented"},
      {"---\nname: x\n---\n---\nafter a second marker\n", "---"},
      {"---\ndescription: never closed\n", "never closed"},
      {"---\n---\n\n# only headings\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(skill_description(c.text), c.want) << c.text;
}

TEST(InstalledSkills, ManifestLinesWithoutAColonNameNothing) {
  EXPECT_EQ(parse_skill_manifest("a: 1\r\nb:\n  c  :x:y\nd\n : e\n\xff: bad\n"), (std::set<std::string>{}));
  EXPECT_EQ(parse_skill_manifest("a: 1\r\nb:\n  c  :x:y\nd\n : e\n"), (std::set<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace ombrel::skills
