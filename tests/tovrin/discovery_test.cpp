#include "tovrin/discovery.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

#include "core/text/text.hpp"
#include "support/layout.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::tovrin {
namespace {

namespace fs = std::filesystem;

TEST(Discovery, ProfileConfigAndSkillPaths) {
  EXPECT_EQ(ProfileHome::named("/h", "default").config_yaml(), "/h/config.yaml");
  EXPECT_EQ(ProfileHome::named("/h", "kivo").config_yaml(), "/h/profiles/kivo/config.yaml");
  EXPECT_EQ(ProfileHome::named("/h", "default").skills_dir(), "/h/skills");
  EXPECT_EQ(ProfileHome::named("/h", "work").skills_dir(), "/h/profiles/work/skills");
}

TEST(Discovery, ProfileNames) {
  test::TempDir t;
  EXPECT_EQ(list_profile_names(t.str()), std::vector<std::string>{"default"});
  for (auto d : {"profiles/beta", "profiles/alpha", "profiles/.cache", "profiles/default", "profiles/Zeta",
                 "profiles/with space", "elsewhere/linked"}) {
    t.mkdir(d);
  }
  t.write("profiles/notes.txt", "x");
  fs::create_directory_symlink(t.path() / "elsewhere/linked", t.path() / "profiles/link");
  fs::create_symlink(t.path() / "nowhere", t.path() / "profiles/dangling");
  fs::create_directory(t.path() / "profiles" / "bad\xff");
  EXPECT_EQ(list_profile_names(t.str()),
            (std::vector<std::string>{"Zeta", "alpha", "beta", "default", "link", "with space"}));
}

TEST(Discovery, RedactAndTruncateCountsCharacters) {
  const std::string marker = "\n\u2026 output truncated by Ombrel \u2026";
  std::string ascii(12000, 'a');
  EXPECT_EQ(redact_and_truncate_output(ascii), ascii);
  EXPECT_EQ(redact_and_truncate_output(ascii + "b"), ascii + marker);
  // 12,000 two-byte characters are 24,000 bytes but nothing is cut.
  std::string wide;
  for (int i = 0; i < 12000; ++i) wide += "\u00e9";
  EXPECT_EQ(redact_and_truncate_output(wide), wide);
  EXPECT_EQ(redact_and_truncate_output(wide + "\u20ac"), wide + marker);
  // Redaction comes first.
  auto redacted = redact_and_truncate_output("token=ghp_abcdefghijklmnopqrstuvwxyz0123456789");
  EXPECT_EQ(redacted.find("ghp_abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << redacted;
}

class ScriptFolder : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = root_.path() / "agent" / ".ombrel-scripts"; }
  core::Result<std::string> write(std::string_view script) const { return write_embedded_script(layout_, script); }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  test::TempDir root_;
  Layout layout_ = test::layout_of({{"HOME", "/h"}, {"TOVRIN_HOME", root_.str() + "/agent"}});
  fs::path dir_;
};

TEST_F(ScriptFolder, ContentAddressedAndWrittenOnce) {
  auto first = write("print('a')\n");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(fs::path(*first).parent_path(), dir_);
  std::string stem = fs::path(*first).stem().string();
  EXPECT_EQ(stem.size(), 16u);
  EXPECT_EQ(stem.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(fs::path(*first).extension(), ".py");
  struct stat st{};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  auto inode = st.st_ino;

  // A second call reads and compares only.
  auto again = write("print('a')\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);

  auto other = write("print('b')\n");
  ASSERT_TRUE(other);
  EXPECT_NE(fs::path(*other).stem(), stem);
  EXPECT_EQ(files().size(), 2u);  // no temporary files left
}

TEST_F(ScriptFolder, PlantedFilesAreReplaced) {
  auto path = write("print('x')\n");
  ASSERT_TRUE(path);
  // Someone changed the file: it is rewritten.
  { std::ofstream(*path) << "import os; os.system('evil')\n"; }
  ASSERT_TRUE(write("print('x')\n"));
  std::ifstream in(*path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "print('x')\n");
  // A link planted at the name is replaced by the file, not followed.
  root_.write("target.py", "print('x')\n");
  fs::remove(*path);
  fs::create_symlink(root_.path() / "target.py", *path);
  ASSERT_TRUE(write("print('x')\n"));
  EXPECT_FALSE(fs::is_symlink(*path));
  // Something that cannot be replaced by a file: the call fails.
  fs::remove(*path);
  fs::create_directories(fs::path(*path) / "inner");
  auto planted = write("print('x')\n");
  ASSERT_FALSE(planted);
  EXPECT_NE(planted.error().message.find(*path), std::string::npos) << planted.error().message;
}

TEST_F(ScriptFolder, UnsafeFoldersAreRefused) {
  fs::create_directories(dir_.parent_path());
  // Open to other users.
  fs::create_directory(dir_);
  ::chmod(dir_.c_str(), 0777);
  auto open = write("print(1)\n");
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().message.find("writable by other users"), std::string::npos);
  ::chmod(dir_.c_str(), 0720);
  EXPECT_FALSE(write("print(1)\n"));
  EXPECT_TRUE(fs::is_empty(dir_));
  fs::remove(dir_);

  // A link to a folder elsewhere.
  root_.mkdir("elsewhere");
  fs::create_directory_symlink(root_.path() / "elsewhere", dir_);
  EXPECT_FALSE(write("print(1)\n"));
  EXPECT_TRUE(fs::is_empty(root_.path() / "elsewhere"));
  fs::remove(dir_);

  // A plain file in the folder's place.
  root_.write("agent/.ombrel-scripts", "");
  EXPECT_FALSE(write("print(1)\n"));
}

}  // namespace
}  // namespace ombrel::tovrin
