#include "tovrin/gateways/gateway_probe_helpers.hpp"
#include "tovrin/gateways/gateway_fanout.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <sys/stat.h>

#include "core/process/child_limit.hpp"
#include "core/process/run.hpp"
#include "support/layout.hpp"
#include "support/async.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "http/error_status.hpp"

namespace ombrel::tovrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(GatewayProbeHelpers, SanitizeCommandOutputTable) {
  const std::string k32(32, 'k');
  const std::string k31(31, 'k');
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"OPENAI_API_KEY=abc\nok  done\n", "[REDACTED]\nok done"},
      {"export bot_token=1\n", "[REDACTED]"},
      {"my passwd is x", "[REDACTED]"},
      {"id \"" + k32 + "\",", "id \"[REDACTED]\","},
      {"id \"" + k31 + "\",", "id \"" + k31 + "\","},
      {"x=" + k32, "x=" + k32},
      {"a-" + k31 + "/" + k32, "a-" + k31 + "/" + k32},
      {k32 + ":" + k32, k32 + ":" + k32},
      {"   \n\n\tlast\r\n", "\n\nlast"},
      {"", ""},
      {"\n", ""},
      {"caf\xc3\xa9 \xff ok", "caf\u00e9 \ufffd ok"},
      {"tab\there\u00a0nbsp", "tab here nbsp"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_command_output(c.bytes), c.text) << c.bytes;
}

TEST(GatewayProbeHelpers, GatewayListTable) {
  const std::string check = "\u2713", ballot = "\u2717", dash = "\u2014";
  const std::string text = check + " work (current) " + dash + " PID 4242\n" +  //
                           ballot + " ops " + dash + " stopped\n" +             //
                           check + "   " + dash + " PID 7\n" +                   //
                           ballot + " alpha\n" +                                 //
                           "  " + check + check + " beta " + dash + " PID 4294967296\n" +
                           check + " gamma " + dash + " PID 12 (paused)\n" +      //
                           check + " delta " + dash + " PID -3\n" +              //
                           check + " eps " + dash + " PID +17 \n" +              //
                           ballot + " (cur(current)rent) " + dash + " PID ++5\n" +   //
                           "Profiles:\n" + check + "\n" + ballot + " ops " + dash + " again";
  const std::vector<GatewayListEntry> expected = {
      {"work", "PID 4242", 4242, true, true},   {"ops", "stopped", std::nullopt, false, false},
      {"alpha", "", std::nullopt, false, false}, {"beta", "PID 4294967296", std::nullopt, true, false},
      {"gamma", "PID 12 (paused)", std::nullopt, true, false},
      {"delta", "PID -3", std::nullopt, true, false},
      {"eps", "PID +17", 17, true, false},
      // One pass: what the removal joins up is not removed again.
      {"(current)", "PID ++5", std::nullopt, false, true},
      {"ops", "again", std::nullopt, false, false},
  };
  EXPECT_EQ(parse_gateway_list(text), expected);
}

TEST(GatewayProbeHelpers, ProfileYamlAndRows) {
  test::TempDir t;
  const tovrin::Layout layout = test::layout_for_home(t.str());
  t.write(".tovrin/profile.yaml", "display_name: ' Root '\ndescription: d\ndescription_auto: true\n");
  t.write(".tovrin/profiles/default/profile.yaml", "display_name: Wrong\n");
  t.write(".tovrin/profiles/work/profile.yaml", "display_name: '   '\ndescription: 5\ndescription_auto: 'true'\n");
  t.write(".tovrin/profiles/bad/profile.yaml", "display_name: [unclosed\n");

  auto root = read_profile_yaml(layout, "default");
  EXPECT_EQ(root.name, "default");
  EXPECT_EQ(root.display_name, "Root");
  EXPECT_EQ(root.description, "d");
  EXPECT_TRUE(root.description_auto);
  EXPECT_FALSE(root.gateway_running);
  EXPECT_FALSE(root.is_default);

  auto work = read_profile_yaml(layout, "work");
  EXPECT_EQ(work.display_name, "");
  EXPECT_EQ(work.description, "");
  EXPECT_FALSE(work.description_auto);
  EXPECT_EQ(build_profile_row("work", work, false, "").display_name, "work");
  EXPECT_EQ(read_profile_yaml(layout, "bad").display_name, "");
  EXPECT_EQ(read_profile_yaml(layout, "missing").name, "missing");

  struct Case {
    std::string name;
    std::optional<TovrinFleetProfilePayload> meta;
    bool running;
    std::optional<std::string> state;
    std::string summary;
    bool row_running, current;
  };
  TovrinFleetProfilePayload overrides{"x", " X ", " d ", true, false, true};
  const std::vector<Case> cases = {
      {"default", std::nullopt, false, "", "Gateway stopped", false, true},
      {"work", std::nullopt, false, " paused ", "Gateway  paused ", false, false},
      {"work", std::nullopt, true, "paused", "Gateway running", true, false},
      {"work", overrides, true, std::nullopt, "Gateway stopped", false, true},
  };
  for (const auto& c : cases) {
    auto row = build_profile_row(c.name, c.meta, c.running, c.state);
    EXPECT_EQ(row.summary, c.summary);
    EXPECT_EQ(row.running, c.row_running);
    EXPECT_EQ(row.current, c.current);
  }
  auto with_meta = build_profile_row("work", overrides, true, std::nullopt);
  EXPECT_EQ(with_meta.display_name, "X");
  EXPECT_EQ(with_meta.description, "d");
  EXPECT_TRUE(with_meta.description_auto);
}

TEST(GatewayProbeHelpers, ProfileYamlValueTable) {
  test::TempDir t;
  const tovrin::Layout layout = test::layout_for_home(t.str());
  struct Case {
    std::string text;
    std::string display_name;
    std::string description;
    bool description_auto;
  };
  const std::vector<Case> cases = {
      {"display_name: !!str 42\ndescription: !custom ' d '\ndescription_auto: !!bool true\n", "42", "d", true},
      {"display_name: 42\ndescription: ~\ndescription_auto: 1\n", "", "", false},
      {"display_name: |\n  two\n  lines\ndescription: [a]\ndescription_auto: false\n", "two\nlines", "", false},
      {"- display_name: listed\n", "", "", false},
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    t.write(".tovrin/profiles/p/profile.yaml", c.text);
    const auto read = read_profile_yaml(layout, "p");
    EXPECT_EQ(read.name, "p");
    EXPECT_EQ(read.display_name, c.display_name);
    EXPECT_EQ(read.description, c.description);
    EXPECT_EQ(read.description_auto, c.description_auto);
    EXPECT_EQ(read.gateway_running, std::nullopt);
    EXPECT_EQ(read.is_default, std::nullopt);
  }
}

TEST(GatewayProbeHelpers, RemoteRowsTable) {
  TovrinFleetStatusPayload empty;
  auto only_default = build_profile_rows(empty, std::nullopt);
  ASSERT_EQ(only_default.size(), 1u);
  EXPECT_EQ(only_default[0].profile_name, "default");
  EXPECT_TRUE(only_default[0].current);
  EXPECT_EQ(only_default[0].summary, "Gateway stopped");

  TovrinFleetStatusPayload status{true, "idle", {" zeta ", "Bad", "alpha", "alpha"}};
  TovrinFleetProfilesPayload profiles{{{"work", "First", "", false, std::nullopt, std::nullopt},
                                       {"work", "Second", "", false, false, true},
                                       {"NOPE", "", "", false, std::nullopt, std::nullopt}}};
  auto rows = build_profile_rows(status, profiles);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].profile_name, "alpha");
  EXPECT_EQ(rows[1].profile_name, "work");
  EXPECT_EQ(rows[1].display_name, "Second");
  EXPECT_FALSE(rows[1].running);
  EXPECT_TRUE(rows[1].current);
  EXPECT_EQ(rows[2].profile_name, "zeta");
  EXPECT_EQ(rows[2].summary, "Gateway running");
}

FleetProfileRow row(std::string name, bool current = false) {
  FleetProfileRow r;
  r.profile_name = std::move(name);
  r.display_name = r.profile_name;
  r.current = current;
  r.running = true;
  r.summary = "Gateway running";
  return r;
}

FleetGatewayProbe probe(std::string id, bool reachable, std::vector<FleetProfileRow> rows) {
  return {{id, id + " label", std::nullopt, GatewayKind::remote}, reachable ? "up" : "down", std::move(rows), reachable};
}

TEST(GatewayProbeHelpers, SnapshotAndLastKnownInventory) {
  LastKnownInventory inventory;
  std::lock_guard lock(inventory.mutex());

  // First fan-out: both reachable; profiles sorted, later duplicates dropped.
  auto first = assemble_fleet_snapshot(
      inventory, {probe("zed", true, {row("b"), row("a", false), row("b", true)}), probe("abc", true, {row("x")})},
      "zed", "2026-01-01T00:00:00Z");
  ASSERT_EQ(first.gateways.size(), 2u);
  EXPECT_EQ(first.gateways[0].gateway_id, "abc");
  ASSERT_EQ(first.gateways[1].profiles.size(), 2u);
  EXPECT_EQ(first.gateways[1].profiles[1].profile_name, "b");
  EXPECT_FALSE(first.gateways[1].profiles[1].current);
  EXPECT_EQ(first.default_context, (FleetContext{"zed", "a"}));
  EXPECT_EQ(first.effective_context, first.default_context);
  EXPECT_EQ(first.gateways[1].last_successful_refresh_at, "2026-01-01T00:00:00Z");

  // Second: zed is down and shows what it had; the context falls to abc.
  auto second = assemble_fleet_snapshot(inventory, {probe("zed", false, {}), probe("abc", true, {row("x"), row("y", true)}), probe("new", false, {row("disk")})},
                                        "zed", "2026-01-01T00:05:00Z");
  ASSERT_EQ(second.gateways.size(), 3u);
  const auto& zed = second.gateways[2];
  EXPECT_EQ(zed.gateway_id, "zed");
  EXPECT_EQ(zed.status_summary, "down");
  EXPECT_FALSE(zed.reachable);
  EXPECT_EQ(zed.last_successful_refresh_at, "2026-01-01T00:00:00Z");
  ASSERT_EQ(zed.profiles.size(), 2u);
  for (const auto& p : zed.profiles) {
    EXPECT_FALSE(p.running);
    EXPECT_FALSE(p.current);
    EXPECT_EQ(p.summary, kLastKnownSummary);
  }
  const auto& fresh = second.gateways[1];
  EXPECT_EQ(fresh.gateway_id, "new");
  EXPECT_EQ(fresh.last_successful_refresh_at, std::nullopt);
  EXPECT_EQ(fresh.profiles.size(), 1u);
  EXPECT_EQ(second.default_context, (FleetContext{"abc", "y"}));

  // Nothing reachable: no context. A reachable gateway without profiles
  // gives none either.
  auto third = assemble_fleet_snapshot(inventory, {probe("zed", false, {})}, "zed", "t3");
  EXPECT_EQ(third.default_context, std::nullopt);
  auto fourth = assemble_fleet_snapshot(inventory, {probe("a", true, {}), probe("b", true, {row("p")})}, "a", "t4");
  EXPECT_EQ(fourth.default_context, std::nullopt);
  EXPECT_EQ(fourth.effective_context, std::nullopt);
}

// A `tovrin` on PATH that is a small shell script.
class FakeCli : public ::testing::Test {
 protected:
  void install(const std::string& body) {
    auto path = bin_.write("tovrin", "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    env_.set("PATH", bin_.str() + ":/usr/bin:/bin");
  }
  test::TempDir bin_;
  test::ScopedEnv env_;
};

TEST_F(FakeCli, CommandRunnerOutcomes) {
  install("echo \"args=$*\"; echo 'TOKEN=abc' >&2; exit ${EXIT:-0}");
  auto ok = test::run_sync(run_command_with_timeout({"gateway", "list"}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->command, "gateway list");
  EXPECT_EQ(ok->message, "command completed");
  EXPECT_TRUE(ok->success);
  EXPECT_EQ(ok->stdout_text, "args=gateway list");
  EXPECT_EQ(ok->stderr_text, "[REDACTED]");

  env_.set("EXIT", "2");
  auto failed = test::run_sync(run_command_with_timeout({"gateway", "list"}));
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->success);
  EXPECT_EQ(failed->message, "command failed");
  EXPECT_EQ(failed->stdout_text, "args=gateway list");

  env_.set("PATH", bin_.str() + "/none");
  auto missing = test::run_sync(run_command_with_timeout({"gateway", "status"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(http::common_error_statuses.status(missing.error().code), 502);
  EXPECT_EQ(missing.error().message, "failed to run tovrin gateway status: No such file or directory (os error 2)");
}

TEST_F(FakeCli, HangingCommandIsKilledAtTheDeadline) {
  auto pid_file = bin_.path() / "child.pid";
  install("sleep 30 & echo $! > '" + pid_file.string() + "'; wait");
  auto started = std::chrono::steady_clock::now();
  auto r = test::run_sync(run_command_with_timeout({"gateway", "list"}, 300ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(http::common_error_statuses.status(r.error().code), 504);
  EXPECT_EQ(r.error().message, "tovrin gateway list timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The sleeping grandchild went with its group.
  pid_t pid = 0;
  for (int i = 0; i < 100 && pid == 0; ++i) {
    std::ifstream(pid_file) >> pid;
    if (pid == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(pid, 0);
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    gone = !std::getline(stat, all) || all.substr(all.rfind(')') + 2, 1) == "Z";
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

// Every slot of the child limit taken by a child that waits for a file: the
// command waits for one, and answers as its deadline answers when that
// passes first; it never starts.
TEST_F(FakeCli, CommandStillWaitingForASlotAtItsDeadlineTimesOut) {
  const auto ran = bin_.path() / "ran";
  install("touch '" + ran.string() + "'; echo listed");
  core::process::set_child_limit(std::make_shared<core::process::ChildLimit>(1));
  struct Uninstall {
    ~Uninstall() { core::process::set_child_limit(nullptr); }
  } uninstall;
  const auto holding = bin_.path() / "holding";
  const auto go = bin_.path() / "go";
  core::process::Command holder("/bin/sh");
  holder.arg("-c").arg("touch '" + holding.string() + "'; while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done");
  test::ContextThread context;
  auto held = context.spawn(core::process::run(std::move(holder)));
  for (int i = 0; i < 6000 && !fs::exists(holding); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(holding));

  auto waited = test::run_sync(run_command_with_timeout({"gateway", "list"}, 300ms));
  ASSERT_FALSE(waited);
  EXPECT_EQ(http::common_error_statuses.status(waited.error().code), 504);
  EXPECT_EQ(waited.error().message, "tovrin gateway list timed out");
  EXPECT_FALSE(fs::exists(ran));

  std::ofstream(go) << "x";
  ASSERT_TRUE(test::get(held));
  auto after = test::run_sync(run_command_with_timeout({"gateway", "list"}, 60s));
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->stdout_text, "listed");
}

TEST_F(FakeCli, LocalProbeOutcomes) {
  test::TempDir home;
  env_.set("HOME", home.str()).unset("TOVRIN_HOME").unset("TOVRIN_PROFILE");
  home.mkdir(".tovrin/profiles/alpha");
  home.mkdir(".tovrin/profiles/Upper");
  home.write(".tovrin/profiles/alpha/profile.yaml", "display_name: Alpha\n");
  const std::string check = "\u2713", ballot = "\u2717", dash = "\u2014";
  FleetGateway local{"local", "This device", std::nullopt, GatewayKind::local};

  struct Case {
    std::string name;
    std::optional<std::string> script;  // none: no tovrin on PATH
    std::string summary;
    bool reachable;
    std::vector<std::tuple<std::string, bool, bool, std::string>> profiles;  // name, running, current, summary
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "Tovrin local control surface unreachable", false,
       {{"alpha", false, false, "Runtime status unavailable"}, {"default", false, true, "Runtime status unavailable"}}},
      {"exit 1 with rows",
       "echo '" + check + " alpha (current) " + dash + " PID 9'; echo '" + ballot + " beta " + dash + " stopped'; exit 1",
       "Tovrin local control surface unavailable", false,
       {{"alpha", true, true, "PID 9"},
        {"beta", false, false, "stopped"},
        // Without a row, "current" is whether the name is the current profile's.
        {"default", false, true, "Runtime status unavailable"}}},
      {"reachable", "echo '" + ballot + " default " + dash + " stopped'; echo '" + check + " Bad " + dash + " x'",
       "Tovrin local control surface reachable", true,
       {{"alpha", false, false, "Runtime status unavailable"}, {"default", false, false, "stopped"}}},
      {"hangs", "sleep 30", "Tovrin local control surface unreachable", false,
       {{"alpha", false, false, "Runtime status unavailable"}, {"default", false, true, "Runtime status unavailable"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.script) {
      install(*c.script);
    } else {
      env_.set("PATH", bin_.str() + "/none");
    }
    // Generous for a script that answers on a busy machine; a hang meets it.
    FanoutOptions options;
    options.command_deadline = c.name == "hangs" ? 300ms : 10s;
    auto p = test::run_sync(
        probe_gateway(local, test::shared_layout_from_environment(), core::default_blocking_pool(), options));
    EXPECT_EQ(p.status_summary, c.summary);
    EXPECT_EQ(p.reachable, c.reachable);
    std::vector<std::tuple<std::string, bool, bool, std::string>> got;
    for (const auto& r : p.profiles) got.emplace_back(r.profile_name, r.running, r.current, r.summary);
    EXPECT_EQ(got, c.profiles);
    if (!p.profiles.empty()) EXPECT_EQ(p.profiles[0].display_name, "Alpha");
  }

  // The current profile is listed even without a directory or a row.
  env_.set("TOVRIN_PROFILE", "solo");
  env_.set("PATH", bin_.str() + "/none");
  auto p = test::run_sync(probe_gateway(local, test::shared_layout_from_environment(), core::default_blocking_pool()));
  ASSERT_EQ(p.profiles.size(), 3u);
  EXPECT_EQ(p.profiles[2].profile_name, "solo");
  EXPECT_TRUE(p.profiles[2].current);
}

TEST(GatewayFanout, RefreshTimeIsWrittenWithANumericOffset) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("PATH", dir.str() + "/none");  // the local listing cannot start: no wait on it
  auto registry = dir.write("connections.json", R"({"connections":[{"id":"box","kind":"ssh","label":"Box"}]})");
  auto layout = std::make_shared<const Layout>(test::layout_for_home(dir.str()));
  struct Case {
    std::chrono::nanoseconds since_epoch;
    std::string text;
  };
  const std::vector<Case> cases = {
      {std::chrono::seconds(1'700'000'000), "2023-11-14T22:13:20+00:00"},
      {std::chrono::seconds(1'700'000'000) + 250ms, "2023-11-14T22:13:20.250+00:00"},
      {std::chrono::seconds(1'700'000'000) + 1us, "2023-11-14T22:13:20.000001+00:00"},
      {std::chrono::seconds(1'700'000'000) + 7ns, "2023-11-14T22:13:20.000000007+00:00"},
  };
  for (const auto& c : cases) {
    core::ManualClock clock(core::Clock::WallTime(
        std::chrono::duration_cast<core::Clock::WallTime::duration>(c.since_epoch)));
    LastKnownInventory inventory;
    auto snapshot = test::run_sync(probe_all_gateways(inventory, {layout, registry.string()}, clock,
                                                       core::default_blocking_pool()));
    EXPECT_EQ(snapshot.refresh_attempted_at, c.text);
    ASSERT_EQ(snapshot.gateways.size(), 2u);
    EXPECT_EQ(snapshot.gateways[0].status_summary, kSshSummary);
    EXPECT_EQ(snapshot.gateways[1].status_summary, "Tovrin local control surface unreachable");
  }
}

TEST(GatewayFanout, SshGatewayMakesNoRequest) {
  auto p = test::run_sync(
      probe_gateway({"box", "Box", std::nullopt, GatewayKind::ssh}, nullptr, core::default_blocking_pool()));
  EXPECT_EQ(p.status_summary, kSshSummary);
  EXPECT_FALSE(p.reachable);
  EXPECT_TRUE(p.profiles.empty());
  auto no_url = test::run_sync(probe_gateway({"r", "R", std::nullopt, GatewayKind::remote}, nullptr,
                                             core::default_blocking_pool()));
  EXPECT_EQ(no_url.status_summary, "Tovrin endpoint is unavailable");
}

}  // namespace
}  // namespace ombrel::tovrin
