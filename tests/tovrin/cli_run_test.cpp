// The `tovrin skills` runner against the stand-in's `tovrin`, found on PATH
// as the service finds it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "redaction/registry.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/scoped_env.hpp"
#include "support/wait.hpp"
#include "tovrin/runners/cli_run.hpp"
#include "http/error_status.hpp"

namespace ombrel::tovrin::cli_run_test {
namespace {

using Json = nlohmann::json;
namespace ft = ombrel::test::fake_tovrin;
using namespace std::chrono_literals;

// The stand-in's environment in the test process, so that `tovrin` is the
// stand-in and the call log is its home's; a service secret it must not see.
class SkillsCli : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, value] : platform.env()) env.set(name, value);
    env.set("OMBREL_SESSION_SECRET", "dummy-session-secret");
  }
  void script(const Json& effect) {
    ft::set_rules(platform.home(),
                  Json::array({{{"id", "r"}, {"surface", "cli"}, {"match", Json::object()}, {"do", effect}}}));
  }

  ft::FakeTovrin platform;
  ombrel::test::ScopedEnv env;
};

bool cli_process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  return !std::getline(stat, all) || all.substr(all.rfind(')') + 2, 1) == "Z";
}

std::string lines_of(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

TEST_F(SkillsCli, EveryLineAndAnyExitIsAResult) {
  script({{"stdout", lines_of(300)}, {"stderr", "password=dummy-pw\n"}, {"exit", 4}});
  auto skills = ombrel::test::run_sync(run_skills_cli({"skills", "update", "demo"}, {}));
  ASSERT_TRUE(skills);
  EXPECT_FALSE(skills->ok);
  EXPECT_EQ(skills->command, "tovrin skills update demo");
  EXPECT_EQ(skills->stdout_text, lines_of(300));
  EXPECT_EQ(skills->stderr_text.find("dummy-pw"), std::string::npos) << skills->stderr_text;
  const Json call = ft::read_calls(platform.home(), "cli", "call").back();
  EXPECT_FALSE(call["env"].contains("OMBREL_SESSION_SECRET"));
  EXPECT_EQ(call["pgid"], call["pid"]);

  ft::clear_rules(platform.home());
  auto install = ombrel::test::run_sync(run_skills_cli({"skills", "install", "hub/x", "--yes"}, {}));
  ASSERT_TRUE(install);
  EXPECT_TRUE(install->ok);
  EXPECT_EQ(install->stdout_text, "Installed hub/x\n");
}

// A flood is read to its end without failing the run (8 MiB are kept, more
// than redaction takes on, so the text shows its limit marker).
TEST_F(SkillsCli, FloodOfOutput) {
  script({{"stdout", {{"text", "ok "}, {"repeat", 3 * 1024 * 1024}}}});
  auto r = ombrel::test::run_sync(run_skills_cli({"skills", "search", "big"}, {}));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->stdout_text, redaction::kLimitExceededText);
}

TEST_F(SkillsCli, MissingExecutable) {
  env.set("PATH", platform.home().home.string() + "/no-bin");
  auto skills = ombrel::test::run_sync(run_skills_cli({"skills", "check", "x"}, {}));
  ASSERT_FALSE(skills);
  EXPECT_EQ(http::common_error_statuses.status(skills.error().code), 500);
  EXPECT_EQ(skills.error().message, "Failed to run tovrin skills command: No such file or directory (os error 2)");
}

// At the limit its text, and the child and the grandchild it left in its
// group are gone. The limit must pass after the grandchild started: on a
// slow machine the run is repeated with a longer limit until it did.
TEST_F(SkillsCli, EndsAtItsLimitWithItsGroup) {
  script({{"grandchild", {{"seconds", 600}}}, {"hang", true}});
  std::vector<int> pids;
  bool grandchild = false;
  for (auto wait = 2500ms; !grandchild && wait <= 40s; wait *= 2) {
    CliTiming timing;
    timing.scale = std::chrono::duration<double>(wait) / std::chrono::duration<double>(kSkillsCommandLimit);
    timing.terminate_grace = 200ms;
    const auto before = ft::read_calls(platform.home()).size();
    auto r = ombrel::test::run_sync(run_skills_cli({"skills", "search", "q"}, timing));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Failed to run tovrin skills command: timed out after 600 seconds");
    auto records = ft::read_calls(platform.home());
    for (std::size_t i = before; i < records.size(); ++i) {
      const bool spawned = records[i].value("surface", "") == "grandchild";
      grandchild = grandchild || spawned;
      if (spawned || records[i].value("kind", "") == "call") pids.push_back(records[i]["pid"].get<int>());
    }
  }
  EXPECT_TRUE(grandchild);
  for (int pid : pids) EXPECT_TRUE(ombrel::test::wait_until([&] { return cli_process_gone(pid); })) << pid;
}

}  // namespace
}  // namespace ombrel::tovrin::cli_run_test
