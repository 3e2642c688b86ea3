// The skills-root scan over small trees.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "skills/skill_scan.hpp"
#include "support/temp_dir.hpp"
#include "skills/route_errors.hpp"

namespace ombrel::skills {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "---\n";
}

std::vector<std::string> found_names(const fs::path& root) {
  auto found = scan_skill_categories(root.string());
  EXPECT_TRUE(found.has_value()) << found.error().message;
  std::vector<std::string> out;
  if (!found) return out;
  for (const auto& f : *found) out.push_back(f.category + " " + fs::relative(f.dir, root).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SkillScan, FindsSkillsAtBothLevelsAndSkipsHiddenCategories) {
  ombrel::test::TempDir dir;
  const fs::path root = dir.path() / "skills";
  touch(root / "solo" / "SKILL.md");              // a skill directly under the root
  touch(root / "solo" / "inner" / "SKILL.md");    // and one below it
  touch(root / "web" / "fetch" / "SKILL.md");
  touch(root / "web" / ".hidden" / "SKILL.md");   // hidden names count below the first level
  fs::create_directories(root / "web" / "empty");
  touch(root / ".git" / "x" / "SKILL.md");        // a hidden category is skipped
  touch(root / "web" / "fetch" / "deep" / "SKILL.md");  // too deep
  touch(root / "loose-file");
  fs::create_directories(root / "web" / "dir-skill" / "SKILL.md");  // any kind of entry counts
  EXPECT_EQ(found_names(root), (std::vector<std::string>{"solo solo", "solo solo/inner", "web web/.hidden",
                                                         "web web/dir-skill", "web web/fetch"}));
}

TEST(SkillScan, MissingRootIsEmptyAndUnreadableFoldersAreErrors) {
  ombrel::test::TempDir dir;
  auto missing = scan_skill_categories((dir.path() / "nothing").string());
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());

  touch(dir.path() / "file-root");
  auto file_root = scan_skill_categories((dir.path() / "file-root").string());
  ASSERT_FALSE(file_root.has_value());
  EXPECT_EQ(kSkillsErrors.status(file_root.error().code), 500);
  EXPECT_TRUE(file_root.error().message.starts_with("Failed to read skills root: Not a directory (os error 20)"))
      << file_root.error().message;

  if (::geteuid() == 0) GTEST_SKIP() << "root reads any folder";
  const fs::path root = dir.path() / "skills";
  touch(root / "ok" / "a" / "SKILL.md");
  fs::create_directories(root / "locked");
  ::chmod((root / "locked").c_str(), 0);
  auto locked = scan_skill_categories(root.string());
  ::chmod((root / "locked").c_str(), 0755);
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().message, "Failed to read category dir: Permission denied (os error 13)");
}

}  // namespace
}  // namespace ombrel::skills
