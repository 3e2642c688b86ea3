#include "tovrin/discovery.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

#include "core/text.hpp"
#include "store/paths.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::tovrin {
namespace {

namespace fs = std::filesystem;

// Replaces {T} with the fixture folder.
std::string fill(std::string text, const std::string& root) {
  for (std::size_t at; (at = text.find("{T}")) != std::string::npos;) text.replace(at, 3, root);
  return text;
}

const char* const kVariables[] = {"HOME",
                                  "TOVRIN_HOME",
                                  "TOVRIN_AGENT_DIR",
                                  "PYTHONPATH",
                                  "TOVRIN_MODEL_CATALOG_PYTHONPATH",
                                  "OMBREL_TOVRIN_EXECUTABLE",
                                  "TOVRIN_PROFILE"};

TEST(Discovery, EnvironmentTable) {
  test::TempDir t;
  const std::string T = t.str();
  // Two installs: one inside a profile home, one at the agent root, and a
  // venv interpreter in the home's install.
  t.write("agent/profiles/alpha/tovrin-agent/tovrin_cli/models.py", "");
  t.write("agent/tovrin-agent/tovrin_cli/models.py", "");
  t.write("root-only/tovrin-agent/tovrin_cli/models.py", "");
  t.write("root-only/tovrin-agent/.venv/bin/python", "");
  t.write("home/.tovrin/tovrin-agent/tovrin_cli/models.py", "");
  t.write("home/.local/bin/tovrin", "");
  t.mkdir("root-only/profiles/beta");

  struct Case {
    std::string name;
    std::map<std::string, std::string> env;  // unset otherwise; HOME defaults to {T}/home
    std::string home, trimmed, root;
    std::optional<std::string> install;
    std::string python;
    std::optional<std::string> pythonpath;
    std::string executable;
    std::string current_profile;
  };
  const std::string H = "{T}/home/.tovrin";
  std::vector<Case> cases = {
      {"nothing set", {}, H, H, H, H + "/tovrin-agent", "python3", H + "/tovrin-agent", "{T}/home/.local/bin/tovrin",
       "default"},
      {"empty TOVRIN_HOME", {{"TOVRIN_HOME", ""}}, "", H, H, H + "/tovrin-agent", "python3", H + "/tovrin-agent",
       "{T}/home/.local/bin/tovrin", "default"},
      {"spaces around", {{"TOVRIN_HOME", "  /srv/agent  "}}, "  /srv/agent  ", "/srv/agent", H, H + "/tovrin-agent",
       "python3", H + "/tovrin-agent", "{T}/home/.local/bin/tovrin", "default"},
      {"profile home", {{"TOVRIN_HOME", "{T}/agent/profiles/alpha"}}, "{T}/agent/profiles/alpha",
       "{T}/agent/profiles/alpha", "{T}/agent", "{T}/agent/profiles/alpha/tovrin-agent", "python3",
       "{T}/agent/profiles/alpha/tovrin-agent", "{T}/home/.local/bin/tovrin", "alpha"},
      {"profile home, install at root", {{"TOVRIN_HOME", "{T}/root-only/profiles/beta"}},
       "{T}/root-only/profiles/beta", "{T}/root-only/profiles/beta", "{T}/root-only", "{T}/root-only/tovrin-agent",
       "{T}/root-only/tovrin-agent/.venv/bin/python", "{T}/root-only/tovrin-agent", "{T}/home/.local/bin/tovrin", "beta"},
      {"venv interpreter", {{"TOVRIN_HOME", "{T}/root-only"}}, "{T}/root-only", "{T}/root-only", "{T}/root-only",
       "{T}/root-only/tovrin-agent", "{T}/root-only/tovrin-agent/.venv/bin/python", "{T}/root-only/tovrin-agent",
       "{T}/home/.local/bin/tovrin", "default"},
      {"install dir unchecked", {{"TOVRIN_AGENT_DIR", " /nonexistent/agent "}, {"PYTHONPATH", "a::b"}}, H, H, H,
       "/nonexistent/agent", "python3", "/nonexistent/agent:a::b", "{T}/home/.local/bin/tovrin", "default"},
      {"empty PYTHONPATH is one piece", {{"TOVRIN_AGENT_DIR", "/opt/agent"}, {"PYTHONPATH", ""}}, H, H, H,
       "/opt/agent", "python3", "/opt/agent:", "{T}/home/.local/bin/tovrin", "default"},
      {"install dir with a colon", {{"TOVRIN_AGENT_DIR", "/opt/a:b"}}, H, H, H, "/opt/a:b", "python3",
       std::nullopt, "{T}/home/.local/bin/tovrin", "default"},
      {"blank catalogue path", {{"TOVRIN_MODEL_CATALOG_PYTHONPATH", "   "}, {"TOVRIN_AGENT_DIR", "/opt/agent"}}, H, H,
       H, "/opt/agent", "python3", "/opt/agent", "{T}/home/.local/bin/tovrin", "default"},
      {"catalogue path kept with spaces", {{"TOVRIN_MODEL_CATALOG_PYTHONPATH", " /x:/y "}}, H, H, H,
       H + "/tovrin-agent", "python3", " /x:/y ", "{T}/home/.local/bin/tovrin", "default"},
      {"executable override", {{"OMBREL_TOVRIN_EXECUTABLE", "  /x/tovrin "}, {"TOVRIN_PROFILE", " work "}}, H, H, H,
       H + "/tovrin-agent", "python3", H + "/tovrin-agent", "/x/tovrin", " work "},
      {"blank profile and executable", {{"OMBREL_TOVRIN_EXECUTABLE", " "}, {"TOVRIN_PROFILE", "  "}}, H, H, H,
       H + "/tovrin-agent", "python3", H + "/tovrin-agent", "{T}/home/.local/bin/tovrin", "default"},
      {"no install at all", {{"HOME", "{T}/empty"}}, "{T}/empty/.tovrin", "{T}/empty/.tovrin", "{T}/empty/.tovrin",
       std::nullopt, "python3", std::nullopt, "tovrin", "default"},
      {"non-UTF-8 TOVRIN_HOME", {{"TOVRIN_HOME", "/srv/\xff/profiles/x\xfe"}}, H, H, "/srv/\xff", H + "/tovrin-agent",
       "python3", H + "/tovrin-agent", "{T}/home/.local/bin/tovrin", "default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env;
    for (auto* v : kVariables) env.unset(v);
    env.set("HOME", T + "/home");
    for (const auto& [k, v] : c.env) env.set(k, fill(v, T));
    EXPECT_EQ(resolve_agent_home(), fill(c.home, T));
    EXPECT_EQ(resolve_agent_home_trimmed(), fill(c.trimmed, T));
    EXPECT_EQ(store::resolve_agent_root(), fill(c.root, T));
    auto install = resolve_agent_install_dir();
    EXPECT_EQ(install, c.install ? std::optional(fill(*c.install, T)) : std::nullopt);
    EXPECT_EQ(resolve_agent_venv_python(install), fill(c.python, T));
    EXPECT_EQ(build_agent_pythonpath(install), c.pythonpath ? std::optional(fill(*c.pythonpath, T)) : std::nullopt);
    EXPECT_EQ(find_agent_executable(discovery_home_dir()), fill(c.executable, T));
    EXPECT_EQ(resolve_current_profile_name(), c.current_profile);
  }
}

TEST(Discovery, ProfileHomesAndPaths) {
  test::ScopedEnv env;
  env.set("TOVRIN_HOME", "/srv/agent/profiles/alpha");
  EXPECT_EQ(resolve_profile_home("kivo"), std::pair(std::string("/srv/agent"), std::optional<std::string>()));
  EXPECT_EQ(resolve_profile_home("alpha"),
            std::pair(std::string("/srv/agent/profiles/alpha"), std::optional<std::string>("alpha")));
  EXPECT_EQ(resolve_profile_home("Kivo").second, "Kivo");
  EXPECT_EQ(resolve_agent_profile_home("kivo"), "/srv/agent");
  EXPECT_EQ(resolve_agent_profile_home("a b"), "/srv/agent/profiles/a b");

  EXPECT_EQ(profile_config_path("default", "/h"), "/h/config.yaml");
  EXPECT_EQ(profile_config_path("kivo", "/h"), "/h/profiles/kivo/config.yaml");
  EXPECT_EQ(profile_skills_dir("default", "/h"), "/h/skills");
  EXPECT_EQ(profile_skills_dir("work", "/h"), "/h/profiles/work/skills");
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
  void SetUp() override {
    env_.set("TOVRIN_HOME", root_.str() + "/agent");
    dir_ = root_.path() / "agent" / ".ombrel-scripts";
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  test::TempDir root_;
  test::ScopedEnv env_;
  fs::path dir_;
};

TEST_F(ScriptFolder, ContentAddressedAndWrittenOnce) {
  auto first = write_embedded_script("print('a')\n");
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
  auto again = write_embedded_script("print('a')\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);

  auto other = write_embedded_script("print('b')\n");
  ASSERT_TRUE(other);
  EXPECT_NE(fs::path(*other).stem(), stem);
  EXPECT_EQ(files().size(), 2u);  // no temporary files left
}

TEST_F(ScriptFolder, PlantedFilesAreReplaced) {
  auto path = write_embedded_script("print('x')\n");
  ASSERT_TRUE(path);
  // Someone changed the file: it is rewritten.
  { std::ofstream(*path) << "import os; os.system('evil')\n"; }
  ASSERT_TRUE(write_embedded_script("print('x')\n"));
  std::ifstream in(*path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "print('x')\n");
  // A link planted at the name is replaced by the file, not followed.
  root_.write("target.py", "print('x')\n");
  fs::remove(*path);
  fs::create_symlink(root_.path() / "target.py", *path);
  ASSERT_TRUE(write_embedded_script("print('x')\n"));
  EXPECT_FALSE(fs::is_symlink(*path));
  // Something that cannot be replaced by a file: the call fails.
  fs::remove(*path);
  fs::create_directories(fs::path(*path) / "inner");
  auto planted = write_embedded_script("print('x')\n");
  ASSERT_FALSE(planted);
  EXPECT_NE(planted.error().message.find(*path), std::string::npos) << planted.error().message;
}

TEST_F(ScriptFolder, UnsafeFoldersAreRefused) {
  fs::create_directories(dir_.parent_path());
  // Open to other users.
  fs::create_directory(dir_);
  ::chmod(dir_.c_str(), 0777);
  auto open = write_embedded_script("print(1)\n");
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().message.find("writable by other users"), std::string::npos);
  ::chmod(dir_.c_str(), 0720);
  EXPECT_FALSE(write_embedded_script("print(1)\n"));
  EXPECT_TRUE(fs::is_empty(dir_));
  fs::remove(dir_);

  // A link to a folder elsewhere.
  root_.mkdir("elsewhere");
  fs::create_directory_symlink(root_.path() / "elsewhere", dir_);
  EXPECT_FALSE(write_embedded_script("print(1)\n"));
  EXPECT_TRUE(fs::is_empty(root_.path() / "elsewhere"));
  fs::remove(dir_);

  // A plain file in the folder's place.
  root_.write("agent/.ombrel-scripts", "");
  EXPECT_FALSE(write_embedded_script("print(1)\n"));
}

}  // namespace
}  // namespace ombrel::tovrin
