// The skills catalogue read from a platform home, name normalisation and
// skill mentions in message texts.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "chat/send/skills_catalog.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace chat = ombrel::chat;
using ombrel::test::TempDir;

std::vector<std::pair<std::string, std::string>> names_and_descriptions(const std::vector<chat::SkillCatalogEntry>& c) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : c) {
    EXPECT_EQ(e.kind, chat::ChatScope::skill);
    EXPECT_TRUE(e.aliases.empty());
    out.emplace_back(e.name, e.description);
  }
  return out;
}

TEST(NormalizeSkillName, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"Code Review", "code-review"}, {"code_review", "code-review"}, {"--\u00dcber  Tool!", "ber-tool"},
      {"___", ""},                    {"", ""},                      {"a\xff" "b", "a-b"},
      {"PDF-Tools2", "pdf-tools2"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(chat::normalize_skill_name(in), want) << in;
}

class SkillsHome : public ::testing::Test {
 protected:
  void skill(const std::string& relative, const std::string& content) { home_.write(".tovrin/" + relative + "/SKILL.md", content); }

  TempDir home_;
};

TEST_F(SkillsHome, NoFoldersGiveAnEmptyCatalogue) {
  EXPECT_TRUE(chat::collect_skill_catalog(home_.str()).empty());
  EXPECT_EQ(chat::skill_roots(home_.str()), std::vector<std::string>{home_.str() + "/.tovrin/skills"});
  EXPECT_TRUE(chat::mention_skills_in_text(home_.str(), "/review this").empty());
}

TEST_F(SkillsHome, FrontMatterRootsCategoriesAndReservedNames) {
  skill("skills/pdf-tools", "---\nname: PDF Tools\ndescription: \"Read PDFs\"\n---\nname: ignored\n");
  skill("skills/plain", "no front matter at all\n");
  skill("skills/late", "# Title\r\n---\r\n  name: 'Late One'  \r\ndescription:\r\nname: later\r\n---\r\n");
  skill("skills/status-skill", "---\nname: Status\n---\n");
  skill("skills/petty", "---\nname: pet\n---\n");
  skill("skills/brand-new", "---\nname: NEW\n---\n");
  skill("skills/.hidden", "---\nname: hidden\n---\n");
  skill("skills/writing/blog", "---\ndescription: posts\n---\n");
  skill("skills/writing/deep/too-deep", "");
  skill("skills/shared", "---\ndescription: from the root\n---\n");
  skill("profiles/work/skills/shared", "---\ndescription: from work\n---\n");
  skill("profiles/work/skills/work-only", "");
  skill("profiles/default/skills/default-only", "");
  skill("profiles/.hidden/skills/hidden-profile", "");
  home_.write(".tovrin/skills/not-a-dir", "x");
  home_.mkdir(".tovrin/skills/empty-dir");

  const std::vector<std::pair<std::string, std::string>> want = {
      {"blog", "posts"},   {"later", ""},          {"pdf-tools", "Read PDFs"}, {"plain", ""},
      {"shared", "from the root"}, {"work-only", ""},
  };
  EXPECT_EQ(names_and_descriptions(chat::collect_skill_catalog(home_.str())), want);
  EXPECT_EQ(chat::skill_roots(home_.str()),
            (std::vector<std::string>{home_.str() + "/.tovrin/skills", home_.str() + "/.tovrin/profiles/work/skills"}));
}

TEST_F(SkillsHome, OnlyTheTopOfALargeSkillFileIsRead) {
  std::string big = "---\nname: Big\ndescription: top\n---\n";
  big += std::string(chat::kSkillFileReadCap, 'x');
  big += "\n---\ndescription: beyond the cap\n---\n";
  skill("skills/big", big);
  EXPECT_EQ(names_and_descriptions(chat::collect_skill_catalog(home_.str())),
            (std::vector<std::pair<std::string, std::string>>{{"big", "top"}}));
}

TEST_F(SkillsHome, MentionsFindKnownSkillsOnce) {
  skill("skills/review", "");
  skill("skills/code-review", "");
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"/review this", {"review"}},
      {"please (/review)", {"review"}},
      {"a/review", {}},
      {"x_/review", {}},
      {"x-/review", {}},
      {"//review", {}},
      {"/usr/bin/review", {}},
      {"/Code_Review then /review and /code-review again", {"code-review", "review"}},
      {"/unknown /", {}},
      {"", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(chat::mention_skills_in_text(home_.str(), text), want) << text;
}

}  // namespace
