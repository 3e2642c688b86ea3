// The doctor's input: the private copy of the plugin folders and its digest
// (checked against an independent script), the configuration generation,
// the cache key, the walk's limits and refusals.

#include "plugins/doctor/doctor_input.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace ombrel::plugins {
namespace {

namespace fs = std::filesystem;

std::string run_text(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
  std::string out;
  char buffer[256];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The digest the independent script computes for `folders` in index order.
std::string script_digest(const std::vector<fs::path>& folders) {
  std::string command = "python3 '" + test::source_dir() + "/tests/plugins/tree_digest_vectors.py'";
  for (const auto& f : folders) command += " '" + f.string() + "'";
  return run_text(command);
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<fs::path> copies_in(const fs::path& tmp) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(tmp)) {
    if (e.path().filename().string().starts_with(kCopyPrefix)) out.push_back(e.path());
  }
  return out;
}

class DoctorInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent = dir.write("agent/tovrin-agent/tovrin", "#!/bin/sh\nexit 0\n");
    fs::permissions(agent, fs::perms::owner_all);
    tmp = dir.mkdir("tmp");
    home = dir.mkdir("home");
    root = home / ".tovrin";
    alpha = root / "plugins" / "alpha";
    write(alpha / "plugin.py", "print('alpha')\n");
    for (const char* name : {".env", ".envrc", ".env.local", "__pycache__/x.pyc", "secrets/key"}) {
      write(alpha / name, "left out");
    }
    for (const char* name : {"env", ".en", "config.env"}) write(alpha / name, name);
    fs::create_directories(alpha / "sub" / "empty");
    write(root / "profiles" / "work" / "plugins" / "beta" / "main.py", "beta");
    write(root / "profiles" / "work" / "config.yaml", "model: x\n");
    fs::create_directories(root / "profiles" / "bare");
    env.path = "/nonexistent:" + agent.parent_path().string();
    env.home = home.string();
    env.tmpdir = tmp.string();
  }
  static void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  std::expected<DoctorInput, DoctorFailureCode> prepare(const WalkLimits& limits = {}) {
    return digest_plugin_tree(env, limits, "/proc");
  }

  test::TempDir dir;
  fs::path agent, tmp, home, root, alpha;
  DoctorEnvironment env;
};

TEST_F(DoctorInputTest, PrivateCopyWithSecretsLeftOutAndAGoldenDigest) {
  auto input = prepare();
  ASSERT_TRUE(input.has_value());
  const fs::path copy = input->copy_dir();
  EXPECT_EQ(copy.parent_path(), tmp);
  EXPECT_EQ(mode_of(copy), 0700u);
  const fs::path a = copy / "plugins" / "0" / "alpha";
  EXPECT_EQ(mode_of(a / "plugin.py"), 0600u);
  for (const char* kept : {"plugin.py", "env", ".en", "config.env", "sub/empty"}) EXPECT_TRUE(fs::exists(a / kept)) << kept;
  for (const char* gone : {".env", ".envrc", ".env.local", "__pycache__", "secrets"}) {
    EXPECT_FALSE(fs::exists(a / gone)) << gone;
  }
  // The plugin folders in path order: .tovrin/plugins, profiles/bare/plugins
  // (missing, but it takes index 1), profiles/work/plugins.
  EXPECT_FALSE(fs::exists(copy / "plugins" / "1"));
  EXPECT_TRUE(fs::exists(copy / "plugins" / "2" / "beta" / "main.py"));
  EXPECT_EQ(input->plugin_digest, script_digest({root / "plugins", root / "profiles" / "bare" / "plugins",
                                                 root / "profiles" / "work" / "plugins"}));
  EXPECT_EQ(input->runtime_sha, core::sha256_hex("#!/bin/sh\nexit 0\n"));
  EXPECT_EQ(input->cache_key,
            core::sha256_hex(input->plugin_digest + input->runtime_sha + input->profile_config_generation));
  ASSERT_EQ(input->command.size(), 63u);
  EXPECT_EQ(input->command[31], fs::canonical(agent).string());
  EXPECT_EQ(input->command[28], agent.parent_path().string());
  EXPECT_EQ(input->command[34], (copy / "plugins").string());
  EXPECT_EQ(input->command[53], input->profile_config_generation);
  input->discard();
  EXPECT_FALSE(fs::exists(copy));
}

TEST_F(DoctorInputTest, MissingFoldersKeepTheirIndex) {
  fs::remove_all(root / "plugins");
  fs::remove_all(root / "profiles" / "bare");
  auto input = prepare();
  ASSERT_TRUE(input.has_value());
  EXPECT_FALSE(fs::exists(input->copy_dir() / "plugins" / "0"));
  EXPECT_TRUE(fs::exists(input->copy_dir() / "plugins" / "1" / "beta" / "main.py"));
  EXPECT_EQ(input->plugin_digest, script_digest({root / "plugins", root / "profiles" / "work" / "plugins"}));
}

TEST_F(DoctorInputTest, TovrinHomeAndItsParentAreRoots) {
  env.tovrin_home = root.string();
  write(home / "plugins" / "gamma" / "g.py", "gamma");
  auto input = prepare();
  ASSERT_TRUE(input.has_value());
  // Roots home and home/.tovrin: home/plugins sorts last (".tovrin" < "plugins").
  const auto dirs = plugin_dirs(plugin_roots(env));
  ASSERT_EQ(dirs.size(), 4u);
  EXPECT_EQ(dirs.back(), home / "plugins");
  EXPECT_EQ(input->plugin_digest, script_digest(dirs));
}

TEST_F(DoctorInputTest, WhatChangesTheDigests) {
  auto base = prepare();
  ASSERT_TRUE(base.has_value());
  struct Digests {
    std::string runtime, tree, generation, key;
  };
  const auto now = [&] {
    auto in = prepare();
    EXPECT_TRUE(in.has_value());
    return Digests{in->runtime_sha, in->plugin_digest, in->profile_config_generation, in->cache_key};
  };
  Digests last{base->runtime_sha, base->plugin_digest, base->profile_config_generation, base->cache_key};
  const auto changed = [&](const char* what, bool runtime, bool tree, bool generation) {
    const Digests next = now();
    EXPECT_EQ(next.runtime != last.runtime, runtime) << what;
    EXPECT_EQ(next.tree != last.tree, tree) << what;
    EXPECT_EQ(next.generation != last.generation, generation) << what;
    EXPECT_EQ(next.key != last.key, runtime || tree || generation) << what;
    last = next;
  };
  const fs::path config = root / "profiles" / "work" / "config.yaml";
  fs::last_write_time(config, fs::last_write_time(config) + std::chrono::seconds(5));
  changed("config touched", false, false, true);
  write(alpha / "plugin.py", "print('alphA')\n");
  changed("one plugin byte", false, true, false);
  write(agent, "#!/bin/sh\nexit 1\n");
  changed("the executable", true, false, false);
  fs::permissions(alpha / "plugin.py", fs::perms::owner_read);
  fs::last_write_time(alpha / "plugin.py", fs::last_write_time(alpha / "plugin.py") + std::chrono::seconds(9));
  changed("chmod and touch", false, false, false);
  fs::create_directories(alpha / "new-empty");
  changed("an empty folder", false, true, false);
  fs::rename(alpha / "env", alpha / "env2");
  changed("a rename", false, true, false);
  write(root / "profiles" / "bare" / "notes.txt", "x");
  changed("a profile without config files", false, false, false);
}

TEST_F(DoctorInputTest, RefusalsLeaveNoCopy) {
  fs::create_symlink("plugin.py", alpha / ".env.link");
  EXPECT_EQ(prepare().error(), DoctorFailureCode::spawn_denied);
  fs::remove(alpha / ".env.link");
  // A link inside a left-out folder is never seen.
  fs::create_symlink("/etc/passwd", alpha / "secrets" / "link");
  EXPECT_TRUE(prepare().has_value());
  EXPECT_EQ(prepare({32, 10'000, 10}).error(), DoctorFailureCode::spawn_denied);
  env.path = "/nonexistent";
  EXPECT_EQ(prepare().error(), DoctorFailureCode::spawn_denied);
  env.path.reset();
  EXPECT_EQ(prepare().error(), DoctorFailureCode::spawn_denied);
  EXPECT_TRUE(copies_in(tmp).empty());
}

TEST(PluginWalk, LimitsAndLinks) {
  test::TempDir dir;
  const auto walk = [&](const fs::path& source, const WalkLimits& limits) {
    static int n = 0;
    core::Sha256 digest;
    WalkCounters counters;
    return walk_plugin_dir(source, dir.path() / ("out" + std::to_string(++n)), counters, digest, 0, {}, limits);
  };
  // Depth: 32 levels below the plugin folder pass, 33 fail.
  fs::path deep = dir.mkdir("deep");
  for (int i = 0; i < 32; ++i) deep /= "d";
  fs::create_directories(deep);
  EXPECT_TRUE(walk(dir.path() / "deep", {}).has_value());
  fs::create_directories(deep / "d");
  EXPECT_EQ(walk(dir.path() / "deep", {}).error(), kDepthLimitError);
  // Entries: 10,000 pass (left-out names counted too), 10,001 fail.
  const fs::path many = dir.mkdir("many");
  for (int i = 0; i < 9'999; ++i) std::ofstream(many / ("f" + std::to_string(i)));
  std::ofstream(many / ".env");
  EXPECT_TRUE(walk(many, {}).has_value());
  std::ofstream(many / "one-more");
  EXPECT_EQ(walk(many, {}).error(), kEntryLimitError);
  // Bytes through the seam: exactly the limit passes, one more fails.
  const fs::path sized = dir.mkdir("sized");
  std::ofstream(sized / "a") << std::string(600, 'a');
  std::ofstream(sized / "b") << std::string(400, 'b');
  EXPECT_TRUE(walk(sized, {32, 10'000, 1000}).has_value());
  EXPECT_EQ(walk(sized, {32, 10'000, 999}).error(), kInputLimitError);
  // A link is refused before its name is tested.
  const fs::path linked = dir.mkdir("linked");
  fs::create_symlink("/etc/hostname", linked / ".env");
  EXPECT_EQ(walk(linked, {}).error(), kSymlinkError);
}

TEST(PluginWalk, RecordsOfAnEmptyFolder) {
  test::TempDir dir;
  dir.mkdir("p/e");
  core::Sha256 walked;
  WalkCounters counters;
  ASSERT_TRUE(walk_plugin_dir(dir.path() / "p", dir.path() / "out", counters, walked, 0, {}).has_value());
  core::Sha256 expected;
  hash_tree_record(expected, "directory_start", "e", {});
  hash_tree_record(expected, "directory_end", "e", {});
  EXPECT_EQ(walked.finish(), expected.finish());
  EXPECT_TRUE(fs::is_directory(dir.path() / "out" / "e"));
  // The record's bytes: three fields, each after its length in 8 bytes.
  core::Sha256 fed;
  hash_tree_record(fed, "tag", "p", "vv");
  EXPECT_EQ(fed.finish(), core::sha256(std::string("\x03\0\0\0\0\0\0\0tag", 11) + std::string("\x01\0\0\0\0\0\0\0p", 9) +
                                       std::string("\x02\0\0\0\0\0\0\0vv", 10)));
}

}  // namespace
}  // namespace ombrel::plugins
