// The plugin-health routes through the real server binary with the host's
// real sandbox tools: a foreign origin starts nothing, a POST starts the
// sandboxed doctor and answers at once, and the doctor does not outlive the
// server, even one killed outright. Skipped, with the reason, where the host
// has no bwrap or its kernel refuses the namespaces.

#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "core/process/run.hpp"
#include "plugins/doctor/doctor_run.hpp"
#include "support/async.hpp"
#include "support/child_process.hpp"
#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/server_launcher.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
namespace plugins = ombrel::plugins;
using ombrel::test::HttpClient;
using Json = nlohmann::json;

std::optional<std::string> doctor_sandbox_refusal() {
  const auto bwrap = plugins::find_on_path("bwrap", plugins::kSandboxPath);
  if (!bwrap) return "no bwrap on " + std::string(plugins::kSandboxPath);
  if (!plugins::find_on_path("prlimit", plugins::kSandboxPath)) return "no prlimit";
  ombrel::core::process::Command probe(*bwrap);
  probe.args = {"--unshare-all", "--die-with-parent", "--ro-bind", "/usr", "/usr", "--ro-bind", "/bin", "/bin",
                "--ro-bind", "/lib", "/lib", "--ro-bind-try", "/lib64", "/lib64", "--", "/bin/true"};
  probe.stderr_mode = ombrel::core::process::OutputMode::kNull;
  auto run = ombrel::test::run_sync(ombrel::core::process::run(std::move(probe)));
  if (!run || !run->status.success()) return "bwrap cannot make its namespaces on this host";
  return std::nullopt;
}

int processes_running(const std::string& exe) {
  int n = 0;
  for (const auto& line : ombrel::test::running_command_lines()) {
    if (line.find(exe) != std::string::npos) ++n;
  }
  return n;
}

// How many doctors run `exe` (the shell running it, not the sandbox tools
// whose arguments name it): once one runs, the sandbox has set itself up to
// end with its parent.
int doctors_running(const std::string& exe) {
  int n = 0;
  for (const auto& line : ombrel::test::running_command_lines()) {
    if (line.starts_with("/bin/sh" + std::string(1, '\0') + exe)) ++n;
  }
  return n;
}

TEST(PluginHealthServing, TheSandboxedDoctorEndsWithTheServer) {
  if (auto refusal = doctor_sandbox_refusal()) GTEST_SKIP() << "real sandbox unavailable: " << *refusal;
  // Under /tmp itself, where the sandbox mounts a fresh /tmp of its own: the
  // doctor there must still be seen through its binds.
  std::string pattern = "/tmp/plugin-health-serving-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path outside = pattern;
  const fs::path agent = outside / "tovrin-agent";
  fs::create_directories(agent);
  fs::copy_file(ombrel::test::fake_tovrin::fakes_dir() / "plugin_doctor" / "tovrin", agent / "tovrin");
  std::ofstream(agent / "doctor-mode") << "sleep";
  std::ofstream(agent / "doctor-sleep") << 300;
  const std::string exe = fs::canonical(agent / "tovrin").string();

  ombrel::test::ServerLauncher server({{"PATH", agent.string() + ":/usr/local/bin:/usr/bin:/bin"},
                                       {"AUTH_OPERATOR_USERNAME", "operator"},
                                       {"AUTH_PASSWORD", "dummy-operator-password"}});
  ASSERT_TRUE(server.start()) << server.child().err();
  HttpClient http("127.0.0.1", server.port(), std::chrono::seconds(60));
  auto op = ombrel::test::sign_in_operator(http, server.port(), "operator", "dummy-operator-password");
  ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;

  auto foreign = http.get("/api/tovrin/plugin-health", {{"cookie", op.cookie}, {"origin", "http://elsewhere.example"}});
  EXPECT_EQ(foreign.status, 403) << foreign.body;
  auto refused = http.post("/api/tovrin/plugin-health", "", {{"cookie", op.cookie}, {"origin", "http://elsewhere.example"}});
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(processes_running(exe), 0);

  auto started = http.post("/api/tovrin/plugin-health", "", op.guarded);
  ASSERT_EQ(started.status, 200) << started.body;
  const Json reply = Json::parse(started.body);
  EXPECT_EQ(reply["status"], "pending");
  EXPECT_EQ(reply["refresh_in_progress"], true);
  ASSERT_TRUE(ombrel::test::wait_until([&] { return doctors_running(exe) > 0; }, std::chrono::seconds(30)))
      << http.get("/api/tovrin/plugin-health", op.guarded).body << "\n"
      << server.child().err();
  // A second request while the doctor runs starts nothing and still answers at once.
  auto during = http.get("/api/tovrin/plugin-health", op.guarded);
  EXPECT_EQ(Json::parse(during.body)["refresh_in_progress"], true) << during.body;

  // No stop of the server's own: the sandbox ends because its parent died.
  server.child().send_signal(SIGKILL);
  EXPECT_TRUE(ombrel::test::wait_until([&] { return processes_running(exe) == 0; }, std::chrono::seconds(30)))
      << "the sandboxed doctor outlived the server";
  fs::remove_all(outside);
}

}  // namespace
