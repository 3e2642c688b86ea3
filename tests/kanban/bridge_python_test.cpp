#include "api/settings/kanban_settings.hpp"
#include "kanban/bridge/bridge_python.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/fake_tovrin.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::kanban {
namespace {

namespace fs = std::filesystem;
namespace ft = test::fake_tovrin;
using Vars = std::map<std::string, std::string>;

// The places start-up would read from an environment holding `vars`.
KanbanPlaces places_of(Vars vars) {
  return api::read_kanban_places([vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

std::string python_or_error(const Vars& vars) {
  auto r = resolve_kanban_bridge_python(places_of(vars));
  return r ? *r : "error: " + r.error().text;
}

const std::string kMarker = "tovrin_cli/kanban_db.py";

TEST(KanbanBridgeEnvironment, AgentHomeAndInstall) {
  test::TempDir t;
  const std::string home = t.str();
  struct Case {
    std::string name;
    Vars vars;
    std::string agent_home;
  };
  const std::vector<Case> homes = {
      {"default", {{"HOME", home}}, home + "/.tovrin"},
      {"blank TOVRIN_HOME", {{"HOME", home}, {"TOVRIN_HOME", " \t "}}, home + "/.tovrin"},
      {"trailing newline removed", {{"HOME", home}, {"TOVRIN_HOME", "/srv/agent\n"}}, "/srv/agent"},
      {"relative kept", {{"HOME", home}, {"TOVRIN_HOME", " rel/agent "}}, "rel/agent"},
      {"not UTF-8", {{"HOME", home}, {"TOVRIN_HOME", "/srv/\xff"}}, home + "/.tovrin"},
      {"empty HOME", {{"HOME", ""}}, ".tovrin"},
  };
  for (const auto& c : homes) {
    SCOPED_TRACE(c.name);
    auto r = resolve_bridge_agent_home(places_of(c.vars));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.agent_home);
  }

  // The install is recognised by its kanban module, a regular file.
  t.write("elsewhere/tovrin-agent/" + kMarker, "");
  t.mkdir("dir-marker/tovrin-agent/" + kMarker);
  EXPECT_EQ(kanban_agent_dir(places_of({{"HOME", home}, {"TOVRIN_HOME", home + "/elsewhere"}})),
            home + "/elsewhere/tovrin-agent");
  EXPECT_EQ(kanban_agent_dir(places_of({{"HOME", home}, {"TOVRIN_HOME", home + "/dir-marker"}})), std::nullopt);
  EXPECT_EQ(kanban_agent_dir(places_of({{"HOME", home}, {"TOVRIN_AGENT_DIR", "  /missing/dir \n"}})), "/missing/dir");
  // Only the default location holds it while TOVRIN_HOME names another folder.
  t.write(".tovrin/tovrin-agent/" + kMarker, "");
  EXPECT_EQ(kanban_agent_dir(places_of({{"HOME", home}, {"TOVRIN_HOME", home + "/dir-marker"}})),
            home + "/.tovrin/tovrin-agent");

  EXPECT_EQ(kanban_bridge_pythonpath(places_of({{"HOME", home}, {"TOVRIN_KANBAN_BRIDGE_PYTHONPATH", " /a:/b "}})),
            "/a:/b");
  EXPECT_EQ(kanban_bridge_pythonpath(places_of({{"HOME", home}})), home + "/.tovrin/tovrin-agent");
  fs::remove(t.path() / ".tovrin/tovrin-agent" / kMarker);
  EXPECT_EQ(kanban_bridge_pythonpath(places_of({{"HOME", home}, {"TOVRIN_KANBAN_BRIDGE_PYTHONPATH", "  "}})), "");
}

TEST(KanbanBridgeEnvironment, InstallKeyAndGenerations) {
  // printf %s /opt/tovrin/tovrin-agent | sha256sum
  EXPECT_EQ(kanban_install_key("/opt/tovrin/tovrin-agent"), "33869f4d2b1b69ec");

  const std::string hex = "0123456789abcdefABCDEF0123456789";
  struct Case {
    std::string generation;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"generations/" + hex, true},
      {"generations/" + hex + "/", true},
      {"generations//" + hex, true},
      {"generations/./" + hex, true},
      {"generations/" + hex.substr(1), false},
      {"generations/" + hex + "0", false},
      {"generations/" + hex.substr(1) + "g", false},
      {"/generations/" + hex, false},
      {"./generations/" + hex, false},
      {"../generations/" + hex, false},
      {"generations/" + hex + "/bin", false},
      {"generations/../" + hex, false},
      {"other/" + hex, false},
      {hex, false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_runtime_generation(c.generation), c.accepted) << c.generation;
  }
  EXPECT_EQ(split_path_components("/a//b/./c/"), (std::vector<std::string_view>{"/", "a", "b", "c"}));
  EXPECT_EQ(split_path_components("./a"), (std::vector<std::string_view>{".", "a"}));
}

// A fake home whose install holds the kanban module, with a managed runtime
// built by the stand-in's fixture builder.
struct ManagedHome {
  explicit ManagedHome(ft::Json runtime)
      : fake(ft::Json{{"managed_runtime", std::move(runtime)},
                      {"files", {{".tovrin/tovrin-agent/" + kMarker, ""}, {"outside/bin/python", ""}}}}) {}
  Vars vars() const { return {{"HOME", fake.home().home.string()}}; }
  std::string runtime() const { return fake.home().paths["runtime"].get<std::string>(); }
  std::string python() const { return fake.home().paths["runtime_python"].get<std::string>(); }
  ft::FakeTovrin fake;
};

constexpr const char* kGeneration = "generations/0123456789abcdef0123456789abcdef";

TEST(KanbanBridgeEnvironment, ManagedRuntimeTable) {
  ManagedHome selected(ft::Json::object());
  EXPECT_EQ(python_or_error(selected.vars()), selected.python());
  EXPECT_EQ(selected.fake.home().paths["install_key"],
            kanban_install_key(fs::canonical(selected.fake.home().install).string()));

  struct Case {
    std::string name;
    ft::Json runtime;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"selection missing beside a working venv", {{"selected", nullptr}},
       "error: selected Tovrin PM runtime is unreadable"},
      {"malformed", {{"selected_text", "{\"generation\": "}}, "error: selected Tovrin PM runtime is malformed"},
      {"not an object", {{"selected", {kGeneration}}}, "error: selected Tovrin PM runtime has no generation"},
      {"generation not a string", {{"selected", {{"generation", 5}}}},
       "error: selected Tovrin PM runtime has no generation"},
      {"leading ./", {{"selected", {{"generation", std::string("./") + kGeneration}}}},
       "error: selected Tovrin PM generation escapes managed runtime"},
      {"generation folder missing", {{"selected", {{"generation", "generations/ffffffffffffffffffffffffffffffff"}}}},
       "error: selected PM generation missing"},
      {"interpreter missing", {{"interpreter", false}}, "error: selected PM Python interpreter missing"},
      {"generation link leading outside", {{"links", {{kGeneration, "~/outside"}}}},
       "error: selected PM generation escapes managed runtime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagedHome h(c.runtime);
    EXPECT_EQ(python_or_error(h.vars()), c.expected);
  }

  // The runtime entry itself a link to a folder outside the installs.
  ManagedHome escaped(ft::Json::object());
  const fs::path runtime = escaped.runtime();
  fs::rename(runtime, escaped.fake.home().home / "moved-runtime");
  fs::create_symlink(escaped.fake.home().home / "moved-runtime", runtime);
  EXPECT_EQ(python_or_error(escaped.vars()), "error: selected PM runtime escapes Tovrin installs");
  // A dangling runtime link is still an entry: no fallback.
  fs::remove(runtime);
  fs::create_symlink(escaped.fake.home().home / "nowhere", runtime);
  EXPECT_EQ(python_or_error(escaped.vars()), "error: PM runtime directory missing");
}

TEST(KanbanBridgeEnvironment, FallbackCandidates) {
  test::TempDir t;
  const std::string home = t.str();
  const Vars vars = {{"HOME", home}, {"TOVRIN_AGENT_DIR", home + "/install"}};
  EXPECT_EQ(python_or_error(vars), "error: Tovrin bridge Python runtime missing");
  // Chosen last, when nothing before it exists.
  t.write(".tovrin/tovrin-agent/.venv/bin/python", "");
  EXPECT_EQ(python_or_error(vars), home + "/.tovrin/tovrin-agent/.venv/bin/python");
  t.write(".tovrin/tovrin-agent/venv/bin/python", "");
  EXPECT_EQ(python_or_error(vars), home + "/.tovrin/tovrin-agent/venv/bin/python");
  t.write("install/.venv/bin/python", "");
  EXPECT_EQ(python_or_error(vars), home + "/install/.venv/bin/python");
  t.write("install/venv/bin/python", "");
  EXPECT_EQ(python_or_error(vars), home + "/install/venv/bin/python");
  // A dangling link does not exist as a candidate.
  fs::remove(t.path() / "install/venv/bin/python");
  fs::create_symlink(t.path() / "nowhere", t.path() / "install/venv/bin/python");
  EXPECT_EQ(python_or_error(vars), home + "/install/.venv/bin/python");
}

// Ownership is judged against a given effective user id, so the table needs
// root to hand files to other users.
class KanbanBridgeOwnership : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  }
  static constexpr uid_t kUser = 54321;
  static constexpr uid_t kOther = 54322;
};

TEST_F(KanbanBridgeOwnership, ManagedRuntimeTable) {
  const std::string interp = std::string(kGeneration) + "/bin/python";
  const std::string gen = kGeneration;
  struct Case {
    std::string name;
    ft::Json owners;  // paths under the runtime -> uid; the target file is root's
    std::string target_mode;
    std::string expected;  // "" for accepted
  };
  const std::vector<Case> cases = {
      {"all ours, root 0755 target", {{"", kUser}, {gen, kUser}, {interp, kUser}}, "0755", ""},
      {"root 0775 target", {{"", kUser}, {gen, kUser}, {interp, kUser}}, "0775",
       "selected PM interpreter has untrusted base ownership"},
      {"root 0757 target", {{"", kUser}, {gen, kUser}, {interp, kUser}}, "0757",
       "selected PM interpreter has untrusted base ownership"},
      {"runtime of another user", {{"", kOther}, {gen, kUser}, {interp, kUser}}, "0755",
       "selected PM interpreter is owned by another user"},
      {"generation of another user", {{"", kUser}, {gen, kOther}, {interp, kUser}}, "0755",
       "selected PM interpreter is owned by another user"},
      {"interpreter link of another user", {{"", kUser}, {gen, kUser}, {interp, kOther}}, "0755",
       "selected PM interpreter is owned by another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagedHome h(ft::Json{{"links", {{interp, "~/target-python"}}},
                           {"owners", c.owners}});
    const fs::path target = h.fake.home().home / "target-python";
    std::FILE* f = std::fopen(target.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    ::chmod(target.c_str(), static_cast<mode_t>(std::stoi(c.target_mode, nullptr, 8)));
    auto r = resolve_kanban_bridge_python(places_of(h.vars()), kUser);
    if (c.expected.empty()) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(*r, h.runtime() + "/" + interp);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.expected);
    }
  }
}

// The same verdict from the process's own effective user id: a child that
// has dropped to an unprivileged user resolves the runtime it owns.
TEST_F(KanbanBridgeOwnership, UnprivilegedProcessRefusesRootTargetWritableByGroup) {
  const std::string interp = std::string(kGeneration) + "/bin/python";
  for (const char* mode : {"0755", "0775"}) {
    SCOPED_TRACE(mode);
    ManagedHome h(ft::Json{{"links", {{interp, "~/target-python"}}},
                           {"owners", {{"", kUser}, {kGeneration, kUser}, {interp, kUser}}}});
    const fs::path home = h.fake.home().home;
    std::FILE* f = std::fopen((home / "target-python").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    ::chmod((home / "target-python").c_str(), static_cast<mode_t>(std::stoi(mode, nullptr, 8)));
    // The unprivileged child must be able to walk down to the runtime.
    const fs::path temp = fs::temp_directory_path();
    for (fs::path p = home; p != temp && p != p.parent_path(); p = p.parent_path()) {
      struct stat st{};
      if (::stat(p.c_str(), &st) == 0) ::chmod(p.c_str(), (st.st_mode & 07777) | 0111);
    }
    const Vars vars = h.vars();
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipe_fds[0]);
      if (::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0) ::_exit(2);
      const std::string result = python_or_error(vars);
      ssize_t written = ::write(pipe_fds[1], result.data(), result.size());
      ::_exit(written == static_cast<ssize_t>(result.size()) ? 0 : 3);
    }
    ::close(pipe_fds[1]);
    std::string result;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) result.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(result, std::string(mode) == "0755" ? h.runtime() + "/" + interp
                                                   : "error: selected PM interpreter has untrusted base ownership");
  }
}

TEST_F(KanbanBridgeOwnership, FallbackVenvTable) {
  struct Case {
    std::string name;
    uid_t link_owner;
    uid_t target_owner;
    std::string target_mode;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"our link to root's 0755", kUser, 0, "0755", true},
      {"root's link to our file", 0, kUser, "0700", true},
      {"our link to root's 0775", kUser, 0, "0775", false},
      {"our link to another user's file", kUser, kOther, "0755", false},
      {"another user's link", kOther, kUser, "0755", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir t;
    auto target = t.write("base/python3", "");
    ::chmod(target.c_str(), static_cast<mode_t>(std::stoi(c.target_mode, nullptr, 8)));
    ASSERT_EQ(::chown(target.c_str(), c.target_owner, 0), 0);
    t.mkdir("install/venv/bin");
    const fs::path link = t.path() / "install/venv/bin/python";
    fs::create_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), c.link_owner, 0), 0);
    auto r = resolve_kanban_bridge_python(places_of({{"HOME", t.str()}, {"TOVRIN_AGENT_DIR", t.str() + "/install"}}),
                                          kUser);
    if (c.trusted) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(*r, link.string());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, "Tovrin bridge Python has untrusted ownership");
    }
  }
}

}  // namespace
}  // namespace ombrel::kanban
