// The doctor run end to end with the stand-in's tools on a test-only sandbox
// PATH (bwrap and prlimit that run the command as given) and its `tovrin`
// doctor: every outcome becomes the report stored, the flag is cleared, the
// end time set, and no private copy is left behind.

#include "plugins/doctor/doctor_run.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "auth/auth_fixture.hpp"
#include "plugins/service.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "support/service_context.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::plugins {
namespace {

namespace fs = std::filesystem;
namespace ft = ombrel::test::fake_tovrin;
using records::PluginHealthStatus;

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A sandbox PATH holding `tools` from the stand-in, and an `sh` that logs
// the tool each probe asks for before running the real shell.
fs::path tool_dir(const test::TempDir& dir, const std::string& name, const std::vector<std::string>& tools) {
  const fs::path bin = dir.mkdir(name);
  const fs::path log = bin / "probes";
  std::ofstream(bin / "sh") << "#!/bin/sh\necho \"$4\" >> '" << log.string() << "'\nexec /bin/sh \"$@\"\n";
  fs::permissions(bin / "sh", fs::perms::owner_all);
  for (const auto& tool : tools) fs::create_symlink(ft::fakes_dir() / "host_bin" / tool, bin / tool);
  return bin;
}

class DoctorRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_dir = dir.mkdir("agent/tovrin-agent");
    fs::copy_file(ft::fakes_dir() / "plugin_doctor" / "tovrin", agent_dir / "tovrin");
    dir.write("home/.tovrin/plugins/alpha/plugin.py", "print('alpha')\n");
    tmp = dir.mkdir("tmp");
    settings.env.path = agent_dir.string();
    settings.env.home = (dir.path() / "home").string();
    settings.env.tmpdir = tmp.string();
    settings.sandbox_path = tool_dir(dir, "bin", {"bwrap", "prlimit"}).string();
  }
  std::shared_ptr<PluginsService> make_service() {
    return std::make_shared<PluginsService>(
        context, std::make_shared<const tovrin::Layout>(test::layout_of({{"HOME", settings.env.home.value()}})),
        test::make_state(test::password_config(auth_dir), context.context().clock), tovrin::OpsBridgeOptions{},
        kScale, settings);
  }
  // One run to its end; the report it stored.
  records::PluginHealthReport run(const std::string& mode, bool force = true) {
    std::ofstream(agent_dir / "doctor-mode") << mode;
    if (!service) service = make_service();
    service->health_refresh_in_progress() = true;
    io.spawn(run_plugin_doctor(service, force)).get();
    EXPECT_FALSE(service->health_refresh_in_progress().load()) << mode;
    EXPECT_GT(service->health_last_run_secs(), 0u) << mode;
    EXPECT_TRUE(copies().empty()) << mode;
    auto report = service->cached_health_report();
    EXPECT_TRUE(report.has_value()) << mode;
    return report.value_or(records::PluginHealthReport{});
  }
  std::vector<fs::path> copies() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp)) out.push_back(e.path());
    return out;
  }
  std::size_t doctor_runs() {
    const std::string log = read_all(agent_dir / "doctor-runs");
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }

  // The 8-second deadline becomes 6 seconds: far beyond what the fakes take
  // on a busy machine, still short of the sleeping doctor's 10.
  static constexpr double kScale = 0.75;
  test::TempDir dir;
  test::TempDir auth_dir;
  fs::path agent_dir, tmp;
  DoctorSettings settings;
  ombrel::test::TestServiceContext context{ombrel::test::TestServiceContext::Time::real};
  ombrel::test::ContextThread io;
  std::shared_ptr<PluginsService> service;
};

TEST_F(DoctorRunTest, HealthyReportCarriesTheServiceDigests) {
  const auto report = run("ok");
  EXPECT_EQ(report.diagnostic_code, "ok");
  EXPECT_EQ(report.status, PluginHealthStatus::healthy);
  ASSERT_EQ(report.plugins.size(), 1u);
  EXPECT_EQ(report.plugins[0].id, "alpha");
  // The executable's own digest, not the doctor's claim.
  EXPECT_EQ(report.runtime_sha, core::sha256_hex(read_all(agent_dir / "tovrin")));
  EXPECT_EQ(report.plugin_digest.size(), 64u);
  EXPECT_EQ(report.cache_key,
            core::sha256_hex(report.plugin_digest + report.runtime_sha + report.profile_config_generation));
  EXPECT_EQ(report.isolation_note, kDoctorRanNote);
}

TEST_F(DoctorRunTest, OutcomeTable) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"exit2", "unsupported_contract"}, {"flood", "output_flood"},         {"sleep", "timeout"},
      {"invalid", "diagnostic_error"},   {"wrong_generation", "diagnostic_error"}, {"unknown-mode", "crash"},
  };
  for (const auto& [mode, code] : table) {
    const auto report = run(mode);
    EXPECT_EQ(report.diagnostic_code, code) << mode;
    EXPECT_TRUE(report.plugins.empty() && report.cache_key.empty()) << mode;
  }
  EXPECT_EQ(doctor_runs(), table.size());
}

TEST_F(DoctorRunTest, FreshReportIsReusedUnlessForced) {
  const auto first = run("ok");
  ASSERT_EQ(first.diagnostic_code, "ok");
  EXPECT_EQ(doctor_runs(), 1u);
  const auto again = run("ok", false);
  EXPECT_EQ(doctor_runs(), 1u);
  EXPECT_EQ(again.generated_at, first.generated_at);
  EXPECT_EQ(again.cache_key, first.cache_key);
  run("ok", true);
  EXPECT_EQ(doctor_runs(), 2u);
  // A changed plugin changes the key: the doctor runs again unforced.
  dir.write("home/.tovrin/plugins/alpha/plugin.py", "print('changed')\n");
  EXPECT_NE(run("ok", false).cache_key, first.cache_key);
  EXPECT_EQ(doctor_runs(), 3u);
}

TEST_F(DoctorRunTest, WithoutBwrapNothingIsPreparedAndPrlimitNotProbed) {
  const fs::path bin = tool_dir(dir, "bin-no-bwrap", {"prlimit"});
  settings.sandbox_path = bin.string();
  const auto report = run("ok");
  EXPECT_EQ(report.diagnostic_code, "isolation_unavailable");
  EXPECT_EQ(report.status, PluginHealthStatus::unavailable);
  EXPECT_EQ(read_all(bin / "probes"), "bwrap\n");
  EXPECT_EQ(doctor_runs(), 0u);
  // bwrap alone is not enough either.
  service.reset();
  settings.sandbox_path = tool_dir(dir, "bin-no-prlimit", {"bwrap"}).string();
  EXPECT_EQ(run("ok").diagnostic_code, "isolation_unavailable");
}

// The probe mode's contrast to the real sandbox's test: without one, the
// doctor reaches the network, writes into the plugin copy and reads the
// account's files, and says so.
TEST_F(DoctorRunTest, ProbeModeSeesEverythingWithoutASandbox) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::ofstream(agent_dir / "doctor-probe-port") << ntohs(addr.sin_port);
  std::ofstream(agent_dir / "doctor-probe-read") << dir.write("home/secret.txt", "secret").string();
  dir.mkdir("home/.tovrin/plugins/probe");
  const auto report = run("probe");
  ::close(listener);
  ASSERT_EQ(report.diagnostic_code, "ok");
  ASSERT_EQ(report.plugins.size(), 1u);
  EXPECT_EQ(report.plugins[0].status, PluginHealthStatus::failed);
  for (const auto& stage : report.plugins[0].stages) {
    const bool probed = stage.stage == "resolve" || stage.stage == "register" || stage.stage == "teardown";
    EXPECT_EQ(stage.status, probed ? "error" : "ok") << stage.stage;
  }
}

TEST_F(DoctorRunTest, PreparationFailuresAndAThrowAreReports) {
  settings.env.path = "/nonexistent";
  EXPECT_EQ(run("ok").diagnostic_code, "spawn_denied");
  service.reset();
  settings.prepare = []() -> std::expected<DoctorInput, DoctorFailureCode> {
    throw std::runtime_error("injected");
  };
  const auto report = run("ok");
  EXPECT_EQ(report.diagnostic_code, "crash");
  EXPECT_EQ(report.status, PluginHealthStatus::diagnostic_error);
  EXPECT_EQ(doctor_runs(), 0u);
}

}  // namespace
}  // namespace ombrel::plugins
