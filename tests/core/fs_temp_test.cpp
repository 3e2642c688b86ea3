// The temporaries of atomic writes after a write was cut short: which names
// are the writers' own, the start-up sweep that removes only those, and the
// removal of those still staged when a process ends at once.

#include "core/files/fs_temp.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/files/fs.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ombrel::core;

const TempNamePattern kTabs = default_temp_pattern("terminal-tabs.json");
const TempNamePattern kSecrets{"..env.ombrel.", TempNamePattern::Random::uuid, ".tmp"};

TEST(TempNames, OnlyTheWritersOwnNamesMatch) {
  struct Case {
    const char* name;
    const TempNamePattern* pattern;
    bool ours;
  };
  const Case cases[] = {
      {".terminal-tabs.json.tmp-0123456789abcdef", &kTabs, true},
      {".terminal-tabs.json.tmp-0123456789abcde", &kTabs, false},
      {".terminal-tabs.json.tmp-0123456789abcdef0", &kTabs, false},
      {".terminal-tabs.json.tmp-0123456789ABCDEF", &kTabs, false},
      {".terminal-tabs.json.tmp-0123456789abcdeg", &kTabs, false},
      {"terminal-tabs.json.tmp-0123456789abcdef", &kTabs, false},
      {".terminal-tabs.json", &kTabs, false},
      {"terminal-tabs.json", &kTabs, false},
      {"..env.ombrel.0f8e4b1a-3c2d-4e5f-8a9b-0c1d2e3f4a5b.tmp", &kSecrets, true},
      {"..env.ombrel.0f8e4b1a-3c2d-4e5f-8a9b-0c1d2e3f4a5b.tmpx", &kSecrets, false},
      {"..env.ombrel.0f8e4b1a3c2d4e5f8a9b0c1d2e3f4a5b.tmp", &kSecrets, false},
      {"..env.ombrel.0f8e4b1a-3c2d-4e5f-8a9b-0c1d2e3f4a5.tmp", &kSecrets, false},
      {"..env.ombrel.notes.tmp", &kSecrets, false},
      {".env", &kSecrets, false},
  };
  for (const Case& c : cases) EXPECT_EQ(matches_temp_pattern(c.name, *c.pattern), c.ours) << c.name;
}

TEST(TempNames, TheSweepRemovesOnlyTheWritersOwnFiles) {
  ombrel::test::TempDir dir;
  auto put = [&](const std::string& name) { std::ofstream(dir.path() / name) << "x"; };
  const std::vector<std::string> ours = {".terminal-tabs.json.tmp-0123456789abcdef",
                                         "..env.ombrel.0f8e4b1a-3c2d-4e5f-8a9b-0c1d2e3f4a5b.tmp"};
  const std::set<std::string> kept = {"terminal-tabs.json", ".env", ".terminal-tabs.json.tmp-mine",
                                      "..env.ombrel.mine.tmp", "notes.tmp", ".terminal-tabs.json.tmp-fedcba9876543210",
                                      ".terminal-tabs.json.tmp-00000000000000ff"};
  for (const auto& name : ours) put(name);
  for (const auto& name : {"terminal-tabs.json", ".env", ".terminal-tabs.json.tmp-mine", "..env.ombrel.mine.tmp",
                           "notes.tmp"}) {
    put(name);
  }
  // A link and a folder under a writer's name are nobody's temporaries.
  fs::create_symlink(dir.path() / ".env", dir.path() / ".terminal-tabs.json.tmp-fedcba9876543210");
  fs::create_directory(dir.path() / ".terminal-tabs.json.tmp-00000000000000ff");

  const TempNamePattern patterns[] = {kTabs, kSecrets};
  EXPECT_EQ(sweep_temporaries(dir.path(), patterns), ours.size());
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, kept);
  EXPECT_EQ(sweep_temporaries(dir.path() / "missing", patterns), 0u);
}

// In a child of its own: once abandoned, no write of that process stages
// anything any more.
TEST(TempNamesDeathTest, AbandoningRemovesWhatIsStagedAndRefusesNewStages) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ombrel::test::TempDir dir;
  const fs::path target = dir.path() / "terminal-tabs.json";
  EXPECT_EXIT(
      {
        auto staged = StagedFile::stage(target, "half", AtomicWriteOptions{});
        if (!staged || !fs::exists(dir.path() / staged->temp_name())) std::_Exit(2);
        if (!write_file_atomic(dir.path() / "other", "done", 0600)) std::_Exit(6);
        abandon_staged_files();
        if (fs::exists(dir.path() / staged->temp_name())) std::_Exit(3);
        if (write_file_atomic(target, "late", 0600).has_value()) std::_Exit(4);
        std::size_t entries = 0;
        for (const auto& e : fs::directory_iterator(dir.path())) entries += e.path().filename() != "other" ? 1 : 0;
        std::_Exit(entries == 0 ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

// A temporary staged in a folder held open is removed there, wherever the
// folder's path has gone by then.
TEST(TempNamesDeathTest, AbandoningReachesAFolderHeldOpenWhereverItMoved) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ombrel::test::TempDir dir;
  fs::create_directory(dir.path() / "held");
  EXPECT_EXIT(
      {
        UniqueFd held(::open((dir.path() / "held").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const std::string_view pieces[] = {"half"};
        auto staged = StagedFile::stage_at(held.get(), "notes.md", pieces, AtomicWriteOptions{}, dir.path() / "x");
        if (!staged) std::_Exit(2);
        fs::rename(dir.path() / "held", dir.path() / "moved");
        if (!fs::exists(dir.path() / "moved" / staged->temp_name())) std::_Exit(3);
        abandon_staged_files();
        std::_Exit(fs::is_empty(dir.path() / "moved") ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
