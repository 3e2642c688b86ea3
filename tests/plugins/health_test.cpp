// The health run on a manual clock: when a refresh starts (at most one at a
// time), what the reply shows meanwhile, the 30-second rule and stale
// marking; and the two admin routes in front of it.

#include "plugins/health.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "admin/plugin_health_routes.hpp"
#include "auth/auth_fixture.hpp"
#include "http/routing/route_sets.hpp"
#include "plugins/doctor/doctor_report.hpp"
#include "plugins/service.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "support/service_context.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace ombrel::plugins {
namespace {

namespace fs = std::filesystem;
using records::PluginHealthStatus;

class PluginHealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path bin = tools.mkdir("bin");
    fs::create_symlink("/bin/sh", bin / "sh");
    for (const char* tool : {"bwrap", "prlimit"}) {
      fs::create_symlink(test::fake_tovrin::fakes_dir() / "host_bin" / tool, bin / tool);
    }
    DoctorSettings settings;
    settings.sandbox_path = bin.string();
    // Each preparation is counted and waits for the gate to be open; it
    // ends the run with spawn denied.
    settings.prepare = [this]() -> std::expected<DoctorInput, DoctorFailureCode> {
      ++preparations;
      std::unique_lock lock(gate_mutex);
      gate_changed.wait(lock, [&] { return gate_open; });
      return std::unexpected(DoctorFailureCode::spawn_denied);
    };
    service = std::make_shared<PluginsService>(
        context, std::make_shared<const tovrin::Layout>(test::layout_of({{"HOME", tools.str()}})),
        test::make_state(test::password_config(auth_dir), context.context().clock), tovrin::OpsBridgeOptions{}, 1.0,
        settings);
  }
  void TearDown() override {
    open_gate();
    test::wait_until([&] { return !service->health_refresh_in_progress().load(); });
  }
  records::PluginHealthReport health(bool force) { return io.spawn(run_plugin_health(service, force)).get(); }
  void open_gate() {
    {
      std::lock_guard lock(gate_mutex);
      gate_open = true;
    }
    gate_changed.notify_all();
  }
  // Holds the runs that start from now on in their preparation.
  void close_gate() {
    std::lock_guard lock(gate_mutex);
    gate_open = false;
  }
  void wait_idle() {
    ASSERT_TRUE(test::wait_until([&] { return !service->health_refresh_in_progress().load(); }));
  }
  // Stores `report` as a finished run's, at the clock's present.
  void store(records::PluginHealthReport report) {
    service->health_refresh_in_progress() = true;
    service->finish_health_run(std::move(report));
  }
  records::PluginHealthReport ok_report() {
    records::PluginHealthReport report;
    report.schema_version = 1;
    report.status = PluginHealthStatus::healthy;
    report.generated_at = report_time_text(context.clock().wall_now());
    report.stale_at = report_time_text(context.clock().wall_now() + std::chrono::minutes(15));
    report.diagnostic_code = "ok";
    report.cache_key = std::string(64, 'k');
    return report;
  }

  test::TempDir tools;
  test::TempDir auth_dir;
  ombrel::test::TestServiceContext context;
  ombrel::test::ContextThread io;
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool gate_open = false;
  std::atomic<int> preparations{0};
  std::shared_ptr<PluginsService> service;
};

TEST_F(PluginHealthTest, FirstCallsShareOnePendingRun) {
  EXPECT_FALSE(service->cached_health_report().has_value());
  EXPECT_EQ(service->health_last_run_secs(), 0u);
  const auto first = health(false);
  EXPECT_EQ(first.status, PluginHealthStatus::pending);
  EXPECT_EQ(first.diagnostic_code, "refresh_pending");
  EXPECT_EQ(first.generated_at, first.stale_at);
  EXPECT_EQ(first.generated_at, report_time_text(context.clock().wall_now()));
  EXPECT_TRUE(first.refresh_in_progress);
  EXPECT_TRUE(first.plugins.empty() && first.cache_key.empty());
  EXPECT_EQ(first.isolation_note, kDoctorNotRunNote);
  // A second request and a forced one while the run waits: placeholder, no run.
  EXPECT_TRUE(health(false).refresh_in_progress);
  EXPECT_EQ(health(true).status, PluginHealthStatus::pending);
  ASSERT_TRUE(test::wait_until([&] { return preparations.load() == 1; }));
  open_gate();
  wait_idle();
  EXPECT_EQ(preparations.load(), 1);
  const auto stored = health(false);
  EXPECT_EQ(stored.diagnostic_code, "spawn_denied");
  EXPECT_FALSE(stored.refresh_in_progress);
}

TEST_F(PluginHealthTest, ConcurrentFirstCallsStartOneRun) {
  std::vector<std::future<records::PluginHealthReport>> replies;
  ombrel::test::ContextThread other;
  for (int i = 0; i < 8; ++i) replies.push_back((i % 2 ? other : io).spawn(run_plugin_health(service, i % 3 == 0)));
  for (auto& r : replies) EXPECT_TRUE(r.get().refresh_in_progress);
  open_gate();
  wait_idle();
  EXPECT_EQ(preparations.load(), 1);
}

TEST_F(PluginHealthTest, RefreshIntervalAndStaleness) {
  open_gate();
  store(ok_report());
  context.clock().advance(std::chrono::seconds(10));
  const auto at_ten = health(false);
  EXPECT_EQ(at_ten.status, PluginHealthStatus::healthy);
  EXPECT_FALSE(at_ten.refresh_in_progress);
  EXPECT_EQ(preparations.load(), 0);
  context.clock().advance(std::chrono::seconds(30));
  const auto at_forty = health(false);
  EXPECT_EQ(at_forty.status, PluginHealthStatus::healthy);
  EXPECT_EQ(at_forty.cache_key, std::string(64, 'k'));
  EXPECT_TRUE(at_forty.refresh_in_progress);
  wait_idle();
  EXPECT_EQ(preparations.load(), 1);

  // An "ok" report past its stale_at is answered "stale"; the stored one
  // keeps its status (looked at while the refresh it started is held).
  store(ok_report());
  context.clock().advance(std::chrono::minutes(15));
  close_gate();
  const auto stale = health(false);
  EXPECT_EQ(stale.status, PluginHealthStatus::stale);
  EXPECT_TRUE(stale.refresh_in_progress);
  EXPECT_EQ(service->cached_health_report()->status, PluginHealthStatus::healthy);
  open_gate();
  wait_idle();

  // A failure report is never stale, only refreshed by the interval.
  store(build_failure_report(DoctorFailureCode::isolation_unavailable, context.clock().wall_now()));
  context.clock().advance(std::chrono::seconds(20));
  const auto failed = health(false);
  EXPECT_EQ(failed.status, PluginHealthStatus::unavailable);
  EXPECT_FALSE(failed.refresh_in_progress);
  context.clock().advance(std::chrono::minutes(20));
  EXPECT_EQ(health(false).status, PluginHealthStatus::unavailable);
  wait_idle();
  EXPECT_EQ(preparations.load(), 3);
}

TEST_F(PluginHealthTest, AdminRoutesCheckTheOriginFirst) {
  open_gate();
  auto admin = std::make_shared<admin::AdminService>(
      context, std::make_shared<const tovrin::Layout>(test::layout_of({{"HOME", tools.str()}})),
      test::make_state(test::password_config(auth_dir), context.context().clock), tovrin::OpsBridgeOptions{},
      nullptr, 1.0, std::string{}, nullptr, admin::AdminSettings{}, service);
  http::Router main, open, owner;
  http::RouteSets sets{main, open, owner};
  admin->register_routes(sets);
  const auto send = [&](const char* method, bool same_origin) {
    http::Request request(method, "/api/tovrin/plugin-health");
    if (same_origin) request.headers.set("origin", "http://localhost:8080");
    // On the context that goes on running: the run it starts outlives the request.
    return io.spawn(main.handle(request)).get();
  };
  for (const char* method : {"GET", "POST"}) {
    const auto refused = send(method, false);
    EXPECT_EQ(refused.status, 403) << method;
    EXPECT_NE(std::string(refused.buffered_body()).find("Tovrin admin request"), std::string::npos)
        << refused.buffered_body();
  }
  EXPECT_FALSE(service->health_refresh_in_progress().load());
  EXPECT_EQ(preparations.load(), 0);
  const auto reply = send("GET", true);
  ASSERT_EQ(reply.status, 200) << reply.buffered_body();
  const std::string body(reply.buffered_body());
  const auto json = nlohmann::json::parse(body);
  EXPECT_EQ(json["status"], "pending");
  EXPECT_EQ(json["refresh_in_progress"], true);
  EXPECT_LT(body.find("\"schema_version\""), body.find("\"status\""));
  EXPECT_LT(body.find("\"refresh_in_progress\""), body.find("\"plugins\""));
  EXPECT_LT(body.find("\"plugins\""), body.find("\"isolation_note\""));
  wait_idle();
  // POST forces a run even right after one.
  EXPECT_EQ(send("POST", true).status, 200);
  wait_idle();
  EXPECT_EQ(preparations.load(), 2);
}

}  // namespace
}  // namespace ombrel::plugins
