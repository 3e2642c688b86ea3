// The agent CLI runners against the stand-in's `tovrin`, found on PATH as the
// service finds it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "admin/cli/cli_runners.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/scoped_env.hpp"
#include "support/wait.hpp"

namespace ombrel::admin {
namespace {

using Json = nlohmann::json;
namespace ft = ombrel::test::fake_tovrin;
using namespace std::chrono_literals;

// The stand-in's environment in the test process, so that `tovrin` is the
// stand-in and the call log is its home's; a service secret it must not see.
class CliRunners : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, value] : platform.env()) env.set(name, value);
    env.set("OMBREL_SESSION_SECRET", "dummy-session-secret");
  }
  void script(const Json& effect, const Json& match = Json::object()) {
    ft::set_rules(platform.home(), Json::array({{{"id", "r"}, {"surface", "cli"}, {"match", match}, {"do", effect}}}));
  }
  Json last_call() {
    auto calls = ft::read_calls(platform.home(), "cli", "call");
    return calls.empty() ? Json() : calls.back();
  }
  // Each nominal limit becomes `wait` of real time.
  static CliTiming timing_for(std::chrono::seconds nominal, std::chrono::milliseconds wait) {
    CliTiming timing;
    timing.scale = std::chrono::duration<double>(wait) / std::chrono::duration<double>(nominal);
    timing.terminate_grace = 200ms;
    return timing;
  }

  ft::FakeTovrin platform;
  ombrel::test::ScopedEnv env;
};

bool process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  return !std::getline(stat, all) || all.substr(all.rfind(')') + 2, 1) == "Z";
}

std::string numbered_lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

TEST_F(CliRunners, FixedCommandOutcomes) {
  struct Case {
    std::string name;
    Json effect;
    bool ok;
    std::optional<std::int32_t> exit_code;
    std::string stdout_text;
  };
  std::string kept = numbered_lines(220);
  kept.pop_back();
  const std::vector<Case> cases = {
      {"exit 0", {{"stdout", "fine\r\n"}, {"exit", 0}}, true, 0, "fine"},
      {"exit 3", {{"stdout", "partial\n"}, {"exit", 3}}, false, 3, "partial"},
      {"killed by a signal", {{"signal", "KILL"}}, false, std::nullopt, ""},
      {"300 lines keep the first 220", {{"stdout", numbered_lines(300)}}, true, 0, kept},
      // One U+FFFD per maximal ill-formed subpart.
      {"invalid UTF-8", {{"stdout", {{"b64", "YfCfmGLAr2PtoIBk"}}}}, true, 0,
       "a\uFFFDb\uFFFD\uFFFDc\uFFFD\uFFFD\uFFFDd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.effect);
    auto r = ombrel::test::run_sync(run_fixed_command({"curator", "status"}, 60, {}));
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.command, "tovrin curator status");
    EXPECT_EQ(r.stdout_text, c.stdout_text);
  }
}

TEST_F(CliRunners, ChildGetsNoServiceSecretAndAnEmptyStandardInput) {
  script({{"stdout", "TOKEN=dummy-abc\n"}, {"stderr", "warn\n"}});
  auto r = ombrel::test::run_sync(run_fixed_command({"doctor", "--live"}, 60, {}));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.stdout_text.find("dummy-abc"), std::string::npos) << r.stdout_text;
  EXPECT_EQ(r.stderr_text, "warn");
  Json call = last_call();
  ASSERT_TRUE(call.is_object());
  EXPECT_EQ(call["argv"], Json::array({call["argv"][0], "doctor", "--live"}));
  EXPECT_FALSE(call["env"].contains("OMBREL_SESSION_SECRET"));
  EXPECT_EQ(call["stdin"]["kind"], "char");
  EXPECT_EQ(call["stdin"]["target"], "/dev/null");
  // A process group of its own.
  EXPECT_EQ(call["pgid"], call["pid"]);
}

TEST_F(CliRunners, MissingExecutable) {
  env.set("PATH", platform.home().home.string() + "/no-bin");
  auto fixed = ombrel::test::run_sync(run_fixed_command({"curator", "status"}, 20, {}));
  EXPECT_FALSE(fixed.ok);
  EXPECT_TRUE(fixed.stdout_text.empty());
  EXPECT_TRUE(fixed.stderr_text.starts_with("failed to run fixed Tovrin command: ")) << fixed.stderr_text;
  EXPECT_TRUE(fixed.stderr_text.ends_with(" (os error 2)")) << fixed.stderr_text;
  EXPECT_EQ(fixed.exit_code, std::nullopt);

  auto parity = ombrel::test::run_sync(run_cli_parity_probe({"tools", "list"}, {}));
  EXPECT_FALSE(parity.ok);
  EXPECT_EQ(parity.stderr_text, "Failed to run tovrin: No such file or directory (os error 2)");

  auto status = ombrel::test::run_sync(run_status_probe("tovrin doctor", {"doctor"}, "default", {}));
  EXPECT_EQ(status.status, "warning");
  EXPECT_EQ(status.summary, "Unable to execute Tovrin CLI: No such file or directory (os error 2)");
  EXPECT_EQ(status.details, "\nFallback: tovrin doctor");
}

TEST_F(CliRunners, StatusProbeOutcomes) {
  struct Case {
    std::string profile;
    Json effect;
    std::vector<std::string> args;
    std::string status;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {"default", {{"stdout", "secret stuff\n"}, {"exit", 0}}, {"doctor"}, "ok",
       "CLI check completed; raw output hidden."},
      {"work", {{"exit", 1}}, {"doctor", "--profile", "work"}, "warning",
       "CLI check exited with exit status: 1; raw output hidden."},
      {"Default", {{"signal", "KILL"}}, {"doctor", "--profile", "Default"}, "warning",
       "CLI check exited with signal: 9 (SIGKILL); raw output hidden."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    script(c.effect);
    auto d = ombrel::test::run_sync(run_status_probe("tovrin doctor", {"doctor"}, c.profile, {}));
    EXPECT_EQ(d.name, "tovrin doctor");
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.summary, c.summary);
    EXPECT_EQ(d.details, kCliRawOutputNote);
    Json argv = last_call()["argv"];
    ASSERT_TRUE(argv.is_array());
    argv.erase(argv.begin());
    EXPECT_EQ(argv, Json(c.args));
  }
  // The stand-in's own answer, with the profile after the command.
  ft::clear_rules(platform.home());
  auto real = ombrel::test::run_sync(run_status_probe("tovrin status --all", {"status", "--all"}, "work", {}));
  EXPECT_EQ(real.status, "ok");
}

TEST_F(CliRunners, ParityOutput) {
  script({{"stdout", {{"bytes", 15000}}}, {"stderr", "password=dummy-pw\n"}});
  auto parity = ombrel::test::run_sync(run_cli_parity_probe({"plugins", "list"}, {}));
  EXPECT_TRUE(parity.ok);
  EXPECT_EQ(parity.command, "tovrin plugins list");
  EXPECT_EQ(parity.stdout_text, std::string(12000, 'x') + "\n\u2026 output truncated by Ombrel \u2026");
  EXPECT_EQ(parity.stderr_text.find("dummy-pw"), std::string::npos) << parity.stderr_text;

}

// At each runner's limit its text, and the child and the grandchild it left
// in its group are gone. The limit must pass after the grandchild started:
// on a slow machine the run is repeated with a longer limit until it did.
TEST_F(CliRunners, EveryRunEndsAtItsLimit) {
  script({{"grandchild", {{"seconds", 600}}}, {"hang", true}});
  struct Case {
    std::string name;
    std::function<std::string(std::chrono::milliseconds)> run;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"fixed",
       [&](auto wait) {
         return ombrel::test::run_sync(run_fixed_command({"curator", "run"}, 180, timing_for(180s, wait))).stderr_text;
       },
       "fixed Tovrin command timed out after 180s"},
      {"status",
       [&](auto wait) {
         return ombrel::test::run_sync(run_status_probe("tovrin doctor", {"doctor"}, "default", timing_for(20s, wait)))
             .summary;
       },
       "Tovrin CLI check timed out after 20s."},
      {"parity",
       [&](auto wait) {
         return ombrel::test::run_sync(run_cli_parity_probe({"mcp", "list"}, timing_for(10s, wait))).stderr_text;
       },
       "Timed out after 10 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> pids;
    bool grandchild = false;
    for (auto wait = 2500ms; !grandchild && wait <= 40s; wait *= 2) {
      const auto before = ft::read_calls(platform.home()).size();
      EXPECT_EQ(c.run(wait), c.text);
      auto records = ft::read_calls(platform.home());
      for (std::size_t i = before; i < records.size(); ++i) {
        const bool spawned = records[i].value("surface", "") == "grandchild";
        grandchild = grandchild || spawned;
        if (spawned || records[i].value("kind", "") == "call") pids.push_back(records[i]["pid"].get<int>());
      }
    }
    EXPECT_TRUE(grandchild);
    for (int pid : pids) EXPECT_TRUE(ombrel::test::wait_until([&] { return process_gone(pid); })) << pid;
  }
}

}  // namespace
}  // namespace ombrel::admin
