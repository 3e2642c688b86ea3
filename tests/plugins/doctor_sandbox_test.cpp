// The doctor in the host's real sandbox (bwrap and prlimit on the fixed
// PATH): what the stand-in doctor's probe mode could reach from inside, and
// that the sandbox ends when its run is dropped. Skipped, with the reason,
// where the host has no bwrap or its kernel refuses the namespaces.

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "auth/auth_fixture.hpp"
#include "core/process/run.hpp"
#include "plugins/doctor/doctor_run.hpp"
#include "plugins/service.hpp"
#include "support/async.hpp"
#include "support/child_process.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "support/service_context.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace ombrel::plugins {
namespace {

namespace fs = std::filesystem;
using records::PluginHealthStatus;

// Why the real sandbox cannot run here; none when it can.
std::optional<std::string> sandbox_refusal() {
  if (!find_on_path("bwrap", kSandboxPath)) return "no bwrap on " + std::string(kSandboxPath);
  if (!find_on_path("prlimit", kSandboxPath)) return "no prlimit on " + std::string(kSandboxPath);
  core::process::Command probe(*find_on_path("bwrap", kSandboxPath));
  probe.args = {"--unshare-all", "--die-with-parent", "--ro-bind", "/usr", "/usr", "--ro-bind", "/bin", "/bin",
                "--ro-bind", "/lib", "/lib", "--ro-bind-try", "/lib64", "/lib64", "--", "/bin/true"};
  probe.stderr_mode = core::process::OutputMode::kNull;
  auto run = ombrel::test::run_sync(core::process::run(std::move(probe)));
  if (!run || !run->status.success()) return "bwrap cannot make its namespaces on this host";
  return std::nullopt;
}

// A TCP listener on 127.0.0.1 that accepts nothing; its port.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// How many processes run `exe` (by their command lines).
int running(const std::string& exe) {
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

class DoctorSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto refusal = sandbox_refusal()) GTEST_SKIP() << "real sandbox unavailable: " << *refusal;
    // Under /tmp itself, where the sandbox mounts a fresh /tmp of its own: the
    // agent there must still be seen through its binds, and nothing else of
    // the folder (the home beside it).
    std::string pattern = "/tmp/plugin-doctor-sandbox-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    outside = pattern;
    agent_dir = outside / "tovrin-agent";
    fs::create_directories(agent_dir);
    fs::copy_file(test::fake_tovrin::fakes_dir() / "plugin_doctor" / "tovrin", agent_dir / "tovrin");
    home = outside / "home";
    fs::create_directories(home / ".tovrin" / "plugins" / "probe");
    std::ofstream(home / "secret.txt") << "secret";
    std::ofstream(agent_dir / "doctor-probe-read") << (home / "secret.txt").string();
    std::ofstream(agent_dir / "doctor-probe-port") << listener.port();
    settings.env.path = agent_dir.string();
    settings.env.home = home.string();
    settings.env.tmpdir = tmp.str();
    service = std::make_shared<PluginsService>(
        context, std::make_shared<const tovrin::Layout>(test::layout_of({{"HOME", home.string()}})),
        test::make_state(test::password_config(auth_dir), context.context().clock), tovrin::OpsBridgeOptions{}, 1.0,
        settings);
  }
  void TearDown() override {
    if (!outside.empty()) fs::remove_all(outside);
  }
  void mode(const std::string& m) { std::ofstream(agent_dir / "doctor-mode") << m; }

  Listener listener;
  fs::path outside, agent_dir, home;
  test::TempDir tmp;
  test::TempDir auth_dir;
  DoctorSettings settings;
  ombrel::test::TestServiceContext context{ombrel::test::TestServiceContext::Time::real};
  std::shared_ptr<PluginsService> service;
};

TEST_F(DoctorSandboxTest, ProbeFindsNoNetworkReadOnlyInputAndNoHome) {
  mode("probe");
  {
    ombrel::test::ContextThread io;
    service->health_refresh_in_progress() = true;
    io.spawn(run_plugin_doctor(service, true)).get();
  }
  const auto report = service->cached_health_report();
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->diagnostic_code, "ok") << "status " << static_cast<int>(report->status);
  ASSERT_EQ(report->plugins.size(), 1u);
  // Each probe refused is "ok": resolve is the connection, register the
  // write into the plugin copy, teardown the read under HOME.
  for (const auto& stage : report->plugins[0].stages) EXPECT_EQ(stage.status, "ok") << stage.stage;
  EXPECT_EQ(report->plugins[0].status, PluginHealthStatus::healthy);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(DoctorSandboxTest, SandboxEndsWhenTheRunIsDropped) {
  mode("sleep");
  const std::string exe = fs::canonical(agent_dir / "tovrin").string();
  {
    ombrel::test::ContextThread io;
    service->health_refresh_in_progress() = true;
    auto run = io.spawn(run_plugin_doctor(service, true));
    ASSERT_TRUE(ombrel::test::wait_until([&] { return doctors_running(exe) > 0; }));
  }
  // The context is gone with the run: its child, the sandbox and the doctor
  // in it end, and the run's end was recorded all the same.
  EXPECT_TRUE(ombrel::test::wait_until([&] { return running(exe) == 0; }));
  EXPECT_FALSE(service->health_refresh_in_progress().load());
  EXPECT_EQ(service->cached_health_report()->diagnostic_code, "crash");
  EXPECT_TRUE(ombrel::test::wait_until([&] { return fs::is_empty(tmp.path()); }));
}

}  // namespace
}  // namespace ombrel::plugins
