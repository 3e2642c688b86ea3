#include "tovrin/layout.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/layout.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::tovrin {
namespace {

// Replaces {T} with the fixture folder.
std::string fill(std::string text, const std::string& root) {
  for (std::size_t at; (at = text.find("{T}")) != std::string::npos;) text.replace(at, 3, root);
  return text;
}

TEST(Layout, EnvironmentTable) {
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
    test::LayoutEnv env{{"HOME", T + "/home"}};
    for (const auto& [k, v] : c.env) env[k] = fill(v, T);
    const Layout layout = test::layout_of(env);
    EXPECT_EQ(layout.agent_home(), fill(c.home, T));
    EXPECT_EQ(layout.agent_home_trimmed(), fill(c.trimmed, T));
    EXPECT_EQ(layout.root(), fill(c.root, T));
    auto install = layout.install_dir();
    EXPECT_EQ(install, c.install ? std::optional(fill(*c.install, T)) : std::nullopt);
    EXPECT_EQ(layout.interpreter(install), fill(c.python, T));
    EXPECT_EQ(layout.module_path(install), c.pythonpath ? std::optional(fill(*c.pythonpath, T)) : std::nullopt);
    // The three from one look give the same.
    const InstallRuntime runtime = layout.install_runtime();
    EXPECT_EQ(runtime.install, install);
    EXPECT_EQ(runtime.interpreter, layout.interpreter(install));
    EXPECT_EQ(runtime.module_path, layout.module_path(install));
    EXPECT_EQ(layout.executable(), fill(c.executable, T));
    EXPECT_EQ(layout.current_profile(), c.current_profile);
  }
}

// The places start-up names when it finds no install are the ones
// install_dir() looks in, in its order, each once.
TEST(Layout, InstallPlacesAreWhereTheInstallIsLookedFor) {
  test::TempDir t;
  const std::string T = t.str();
  const std::string H = T + "/home/.tovrin/tovrin-agent";
  struct Case {
    std::string name;
    std::optional<std::string> tovrin_home;
    std::vector<std::string> places;
  };
  const std::vector<Case> cases = {
      {"nothing set", std::nullopt, {H}},
      {"the home's own root", T + "/home/.tovrin", {H}},
      {"another root", " /srv/agent ", {"/srv/agent/tovrin-agent", H}},
      {"a profile home", "/srv/agent/profiles/work",
       {"/srv/agent/profiles/work/tovrin-agent", "/srv/agent/tovrin-agent", H}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LayoutEnv env{{"HOME", T + "/home"}};
    if (c.tovrin_home) env["TOVRIN_HOME"] = *c.tovrin_home;
    const Layout layout = test::layout_of(env);
    EXPECT_EQ(layout.install_places(), c.places);
    EXPECT_EQ(layout.install_dir(), std::nullopt);
  }
  // Found in the last place, once it holds an install.
  t.write("home/.tovrin/tovrin-agent/tovrin_cli/models.py", "");
  EXPECT_EQ(test::layout_of({{"HOME", T + "/home"}, {"TOVRIN_HOME", "/srv/agent/profiles/work"}}).install_dir(), H);
}

TEST(Layout, CurrentProfileName) {
  struct Case {
    std::optional<std::string> profile, tovrin_home;
    std::string expected;
  };
  const Case cases[] = {
      {"work", "/srv/agent/profiles/other", "work"},
      {" work ", std::nullopt, " work "},
      {"   ", "/srv/agent/profiles/research", "research"},
      {"", std::nullopt, "default"},
      {"\xff", std::nullopt, "default"},
      {std::nullopt, "/srv/agent/profiles/research/", "research"},
      {std::nullopt, "/srv/agent//profiles//research//", "research"},
      {std::nullopt, "/srv/agent/profiles/./research/.", "research"},
      {std::nullopt, "/srv/agent", "default"},
      {std::nullopt, "/srv/agent/Profiles/research", "default"},
      {std::nullopt, "profiles/work", "work"},
      {std::nullopt, "/srv/agent/profiles/..", "default"},
      {std::nullopt, "/srv/\xff/profiles/work", "default"},
      {std::nullopt, "/", "default"},
      {std::nullopt, "work", "default"},
      {std::nullopt, std::nullopt, "default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile.value_or("<unset>") + " | " + c.tovrin_home.value_or("<unset>"));
    test::LayoutEnv env{{"HOME", "/h"}};
    if (c.profile) env["TOVRIN_PROFILE"] = *c.profile;
    if (c.tovrin_home) env["TOVRIN_HOME"] = *c.tovrin_home;
    EXPECT_EQ(test::layout_of(env).current_profile(), c.expected);
  }
}

TEST(Layout, ProfileHomesAndTheirFiles) {
  const Layout layout = test::layout_of({{"HOME", "/h"}, {"TOVRIN_HOME", "/srv/agent/profiles/alpha"}});
  EXPECT_EQ(layout.profile_home("kivo"), std::pair(std::string("/srv/agent"), std::optional<std::string>()));
  EXPECT_EQ(layout.profile_home("alpha"),
            std::pair(std::string("/srv/agent/profiles/alpha"), std::optional<std::string>("alpha")));
  EXPECT_EQ(layout.profile_home("Kivo").second, "Kivo");
  EXPECT_EQ(layout.profile_home("a b").first, "/srv/agent/profiles/a b");
  EXPECT_EQ(Layout::state_db("/srv/agent/profiles/alpha"), "/srv/agent/profiles/alpha/state.db");
  EXPECT_EQ(Layout::transcripts_dir("/srv/agent"), "/srv/agent/sessions");
  // The listings look under HOME's platform folder, whatever TOVRIN_HOME says.
  EXPECT_EQ(layout.home_root(), "/h/.tovrin");
  EXPECT_EQ(layout.profile_sessions_dir("default"), "/h/.tovrin/sessions");
  EXPECT_EQ(layout.profile_sessions_dir("work"), "/h/.tovrin/profiles/work/sessions");
  EXPECT_EQ(layout.scripts_dir(), "/srv/agent/.ombrel-scripts");
}

// Every entry, files and dangling links too, each with its home and whether
// it is a folder once links are followed: callers choose what they show.
TEST(Layout, ProfileEntriesListEveryEntry) {
  test::TempDir t;
  EXPECT_TRUE(list_profile_entries(t.str()).empty()) << "no profiles folder";
  t.mkdir("profiles/alpha");
  t.mkdir("elsewhere/linked");
  t.write("profiles/notes.txt", "x");
  std::filesystem::create_directory_symlink(t.path() / "elsewhere/linked", t.path() / "profiles/link");
  std::filesystem::create_symlink(t.path() / "nowhere", t.path() / "profiles/dangling");
  std::map<std::string, std::pair<std::string, bool>> seen;
  for (const ProfileEntry& entry : list_profile_entries(t.str())) seen[entry.name] = {entry.home.dir(), entry.is_folder};
  const std::string profiles = t.str() + "/profiles/";
  EXPECT_EQ(seen, (std::map<std::string, std::pair<std::string, bool>>{{"alpha", {profiles + "alpha", true}},
                                                                        {"dangling", {profiles + "dangling", false}},
                                                                        {"link", {profiles + "link", true}},
                                                                        {"notes.txt", {profiles + "notes.txt", false}}}));
}

TEST(Layout, PlatformRoots) {
  struct Case {
    const char* tovrin_home;
    const char* root;       // root()
    const char* home_dir;   // profiles_root(); "" means HOME/.tovrin
  };
  const Case cases[] = {
      {"/srv/agent/profiles/work", "/srv/agent", ""},
      {"/srv/agent/profiles/work/", "/srv/agent", ""},
      {"/profiles/work", "/", ""},
      {"/srv/agent/skills/x", "/srv/agent/skills/x", ""},
      {"/x/.tovrin/profiles/work", "/x/.tovrin", "/x/.tovrin"},
      {"/x/.tovrin/", "/x/.tovrin/", "/x/.tovrin/"},
      {"/x/.tovrin/skills/foo", "/x/.tovrin/skills/foo", "/x/.tovrin"},
      {"agent/.tovrin", "/h/.tovrin", "agent/.tovrin"},
      {"/x/.Tovrin", "/x/.Tovrin", ""},
      {"", "/h/.tovrin", ""},
  };
  for (const Case& c : cases) {
    const Layout layout = test::layout_of({{"HOME", "/h"}, {"TOVRIN_HOME", c.tovrin_home}});
    EXPECT_EQ(layout.root(), c.root) << c.tovrin_home;
    EXPECT_EQ(layout.profiles_root(), *c.home_dir ? c.home_dir : "/h/.tovrin") << c.tovrin_home;
  }
}

TEST(Layout, RootsNeverDoubleTheSeparator) {
  for (auto [home, root] : {std::pair{"/", "/.tovrin"}, std::pair{"", ".tovrin"}, std::pair{"/home/op/", "/home/op/.tovrin"}}) {
    EXPECT_EQ(test::layout_of({{"HOME", home}}).root(), root) << home;
  }
}

// The interpreters that are looked for see a platform installed after the
// layout was resolved; the fixed ones are what start-up made of the
// environment, whatever is on disk.
TEST(Layout, InterpretersLookedForOnEachCallOrFixedAtStartUp) {
  test::TempDir t;
  const std::string T = t.str();
  const Layout layout = test::layout_of({{"HOME", T + "/home"}, {"OMBREL_TOVRIN_RUNTIME_DIR", T + "/runtime"}});
  const Layout overridden = test::layout_of({{"HOME", T + "/home"}, {"TOVRIN_OPS_BRIDGE_PYTHONPATH", " /opt/src "}});
  const std::string install = T + "/home/.tovrin/tovrin-agent";

  const InstallRuntime before = layout.install_runtime();
  EXPECT_EQ(before.install, std::nullopt);
  EXPECT_EQ(before.interpreter, "python3");
  EXPECT_EQ(before.module_path, std::nullopt);
  const InstallRuntime bridge_before = layout.ops_bridge_runtime();
  EXPECT_EQ(bridge_before.install, std::nullopt);
  EXPECT_EQ(bridge_before.interpreter, "python3");
  EXPECT_EQ(bridge_before.module_path, std::nullopt);
  EXPECT_EQ(overridden.ops_bridge_runtime().module_path, "/opt/src");
  EXPECT_EQ(overridden.ops_bridge_runtime().install, std::nullopt);

  t.write("home/.tovrin/tovrin-agent/tovrin_cli/models.py", "");
  t.write("home/.tovrin/tovrin-agent/tovrin_cli/__init__.py", "");
  t.write("home/.tovrin/tovrin-agent/tools/__init__.py", "");
  t.write("home/.tovrin/tovrin-agent/.venv/bin/python", "");

  const InstallRuntime after = layout.install_runtime();
  EXPECT_EQ(after.install, install);
  EXPECT_EQ(after.interpreter, install + "/.venv/bin/python");
  EXPECT_EQ(after.module_path, install);
  const InstallRuntime bridge_after = layout.ops_bridge_runtime();
  EXPECT_EQ(bridge_after.install, install);
  EXPECT_EQ(bridge_after.interpreter, install + "/.venv/bin/python");
  EXPECT_EQ(bridge_after.module_path, install);
  EXPECT_EQ(layout.ops_bridge_interpreter(), install + "/.venv/bin/python");
  EXPECT_EQ(overridden.ops_bridge_runtime().install, install);
  EXPECT_EQ(overridden.ops_bridge_runtime().module_path, "/opt/src");

  // Not looked for: the same paths with or without a file there.
  EXPECT_EQ(layout.approval_interpreter(), T + "/runtime/venv/bin/python");
  EXPECT_EQ(layout.skills_hub_interpreter(), install + "/venv/bin/python");
  EXPECT_EQ(layout.skills_hub_interpreter(), skills_hub_interpreter_in(T + "/home"));
  EXPECT_EQ(test::layout_of({{"HOME", "/h"}}).approval_interpreter(), "/h/.tovrin/tovrin-agent/venv/bin/python");
}

TEST(Layout, HomeFallsBackToUserDatabaseWhenUnsetOrNotUtf8) {
  const Layout unset = test::layout_of({});
  EXPECT_FALSE(unset.home().empty());
  EXPECT_EQ(unset.discovery_home(), unset.home());
  const Layout bytes = test::layout_of({{"HOME", "/ho\xffme"}});
  EXPECT_EQ(bytes.home(), unset.home());
  // The discovery rule keeps HOME's bytes.
  EXPECT_EQ(bytes.discovery_home(), "/ho\xffme");
  EXPECT_EQ(bytes.agent_home(), "/ho\xffme/.tovrin");
}

}  // namespace
}  // namespace ombrel::tovrin
