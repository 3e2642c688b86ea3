// The skills-root scan over small trees.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "skills/files/skill_scan.hpp"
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

// The scan that reads each SKILL.md as it finds it looks names up through
// links the way a stat does, and reads nothing that is not a regular file.
TEST(SkillScan, ReadingScanFollowsLinksAndReadsOnlyRegularFiles) {
  ombrel::test::TempDir dir;
  const fs::path root = dir.path() / "skills";
  const auto write = [](const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  };
  write(dir.path() / "elsewhere" / "SKILL.md", "linked category");
  write(dir.path() / "elsewhere" / "inner" / "SKILL.md", "inside the linked one");
  write(dir.path() / "target" / "SKILL.md", "linked skill");
  fs::create_directories(root / "cat");
  fs::create_directory_symlink("../elsewhere", root / "linked");
  fs::create_directory_symlink("../../target", root / "cat" / "via-link");
  fs::create_directories(root / "cat" / "dangling");
  fs::create_symlink("nowhere.md", root / "cat" / "dangling" / "SKILL.md");
  fs::create_directories(root / "cat" / "fifo");
  ASSERT_EQ(::mkfifo((root / "cat" / "fifo" / "SKILL.md").c_str(), 0644), 0);
  fs::create_directories(root / "cat" / "folder" / "SKILL.md");
  write(root / "cat" / "long" / "SKILL.md", "0123456789abcdef");
  write(root / "cat" / "plain-file", "not a folder");

  const auto shown = [&](const SkillLocation& l) {
    return l.category + " " + fs::path(l.dir).lexically_relative(root).string();
  };
  auto scanned = scan_skills_with_text(root.string(), 10);
  ASSERT_TRUE(scanned.has_value()) << scanned.error().message;
  std::vector<std::string> got;
  for (const auto& s : *scanned) got.push_back(shown(s.location) + " [" + s.text + "]");
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"cat cat/fifo []", "cat cat/folder []", "cat cat/long [0123456789]",
                                           "cat cat/via-link [linked ski]", "linked linked [linked cat]",
                                           "linked linked/inner [inside the]"}));
  // The plain scan finds the same folders in the same order.
  auto located = scan_skill_categories(root.string());
  ASSERT_TRUE(located.has_value());
  ASSERT_EQ(located->size(), scanned->size());
  for (std::size_t i = 0; i < located->size(); ++i) EXPECT_EQ(shown((*located)[i]), shown((*scanned)[i].location));
}

}  // namespace
}  // namespace ombrel::skills
