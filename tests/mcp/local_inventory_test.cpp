#include "api/tool_settings/mcp_settings.hpp"
#include "core/runtime/blocking.hpp"
#include "mcp/inventory/local_inventory.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/time/clock.hpp"
#include "mcp/catalogs/source_gate.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"

namespace ombrel::mcp {
namespace {

namespace ft = test::fake_tovrin;
using ft::Json;
using namespace std::chrono_literals;

std::string merge_manifest(const std::string& name) {
  return "manifest_version: 1\nname: " + name + "\ndescription: Server " + name +
         "\ntransport:\n  type: stdio\n  command: npx\n";
}

McpSettings no_env() {
  return api::read_mcp_settings([](const char*) -> std::optional<std::string> { return std::nullopt; });
}

Json profile_with_config(const std::string& text) { return Json{{"config_text", text}, {"state_db", false}}; }

const std::string kEnabledTable =
    "model: {default: m}\n"
    "mcp_servers:\n"
    "  missing: {command: x}\n"
    "  null_value:\n"
    "  list_value: [a]\n"
    "  scalar_value: text\n"
    "  bool_false: {enabled: false}\n"
    "  bool_true: {enabled: true}\n"
    "  quoted_false: {enabled: \"false\"}\n"
    "  zero: {enabled: 0}\n"
    "  plain_no: {enabled: no}\n"
    "  off_mixed: {enabled: Off}\n"
    "  yes_upper: {enabled: YES}\n"
    "  enabled_null: {enabled: ~}\n"
    "  7: {enabled: false}\n";

// The flag the platform's own loader gives each server: its `enabled` when
// that is a boolean, else true.
TEST(ConfiguredMcpServers, EnabledTableAgreesWithThePlatformLoader) {
  ft::FakeTovrin fake(Json{{"profiles", {{"work", profile_with_config(kEnabledTable)}}}});
  const auto servers = read_configured_mcp_servers(fake.home().tovrin_home, "work");
  const std::map<std::string, bool> expected{
      {"missing", true},  {"null_value", true},   {"list_value", true}, {"scalar_value", true},
      {"bool_false", false}, {"bool_true", true},  {"quoted_false", true}, {"zero", true},
      {"plain_no", false}, {"off_mixed", false},  {"yes_upper", true},  {"enabled_null", true}};
  EXPECT_EQ(servers, expected);

  const Json platform = ft::read_yaml(fake.home().profiles.at("work") / "config.yaml");
  for (const auto& [name, enabled] : expected) {
    ASSERT_TRUE(platform["mcp_servers"].contains(name)) << name;
    const Json& entry = platform["mcp_servers"][name];
    const bool platform_enabled =
        entry.is_object() && entry.contains("enabled") && entry["enabled"].is_boolean() ? entry["enabled"].get<bool>()
                                                                                         : true;
    EXPECT_EQ(enabled, platform_enabled) << name;
  }
}

TEST(ConfiguredMcpServers, ProfileHomeAndBrokenConfigs) {
  const std::string one = "mcp_servers:\n  alpha: {}\n";
  const std::string bomb =
      "mcp_servers:\n  alpha: {}\nx: &a [1,1,1,1,1,1,1,1,1,1]\ny: &b [*a,*a,*a,*a,*a,*a,*a,*a,*a,*a]\n"
      "z: &c [*b,*b,*b,*b,*b,*b,*b,*b,*b,*b]\nw: &d [*c,*c,*c,*c,*c,*c,*c,*c,*c,*c]\nv: [*d,*d,*d,*d,*d,*d,*d,*d,*d,*d]\n";
  ft::FakeTovrin fake(Json{{"root", profile_with_config("mcp_servers:\n  root_server: {}\n")},
                           {"profiles",
                            {{"work", profile_with_config(one)},
                             {"repeated", profile_with_config(one + "  beta: {env: {A: 1, A: 2}}\n")},
                             {"toplevel_repeat", profile_with_config(one + "model: a\nmodel: b\n")},
                             {"listed", profile_with_config("mcp_servers: [alpha]\n")},
                             {"empty", profile_with_config("mcp_servers:\n")},
                             {"tagged", profile_with_config("mcp_servers: !!map {alpha: {}}\n")},
                             {"tags", profile_with_config("mcp_servers:\n  ? [complex]\n  : {}\n  !!str 5: {}\n"
                                                          "  !!int 6: {}\n  t: {enabled: !custom false}\n")},
                             {"two_docs", profile_with_config(one + "---\nx: 1\n")},
                             {"bomb", profile_with_config(bomb)},
                             {"nothing", Json{{"state_db", false}}}}}});
  const auto home = fake.home().tovrin_home;
  const std::map<std::string, bool> alpha{{"alpha", true}};
  EXPECT_EQ(read_configured_mcp_servers(home, "default"), (std::map<std::string, bool>{{"root_server", true}}));
  EXPECT_EQ(read_configured_mcp_servers(home, "work"), alpha);
  EXPECT_EQ(read_configured_mcp_servers(home, "tagged"), alpha);
  // A complex or non-text key is skipped; tags are looked through.
  EXPECT_EQ(read_configured_mcp_servers(home, "tags"), (std::map<std::string, bool>{{"5", true}, {"t", false}}));
  for (const char* profile : {"repeated", "toplevel_repeat", "listed", "empty", "two_docs", "bomb", "nothing",
                              "missing", "../profiles/work", ".."}) {
    EXPECT_TRUE(read_configured_mcp_servers(home, profile).empty()) << profile;
  }
}

// A fake installation with a catalogue and one profile "work".
struct MergeHome {
  MergeHome(Json entries, const std::string& config, const std::string& pyproject = "version = \"0.21.0\"\n")
      : fake(Json{{"optional_mcps", {{"entries", std::move(entries)}, {"pyproject", pyproject}}},
                  {"profiles", {{"work", profile_with_config(config)}}}}) {}
  std::filesystem::path agent_home() const { return fake.home().tovrin_home; }
  OptionalMcpCatalogScan scan() const { return scan_optional_mcps(agent_home(), no_env()).value(); }
  ft::FakeTovrin fake;
};

const records::GatewayProfileRef kWork{"local", "work"};

TEST(ProfileMcpMerge, ReadyReplyMarksConfiguredEntries) {
  MergeHome home(Json{{"a", merge_manifest("alpha")}, {"b", merge_manifest("Beta")}, {"c", merge_manifest("gamma")}},
                 "mcp_servers:\n  alpha: {enabled: false}\n  beta: {}\n  delta: {}\n  gamma:\n");
  const auto scan = home.scan();
  const McpWallTime now = scan.newest_modified + 5s + 123ms;
  const auto answer = merge_profile_mcp_servers(kWork, home.agent_home(), scan, now);
  const auto& r = answer.reply;
  ASSERT_EQ(r.status, records::McpInventoryStatus::ready) << answer.body;
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[0].name, "Beta");
  EXPECT_FALSE(r.entries[0].installed || r.entries[0].enabled);
  EXPECT_EQ(r.entries[1].name, "alpha");
  EXPECT_TRUE(r.entries[1].installed);
  EXPECT_FALSE(r.entries[1].enabled);
  EXPECT_EQ(r.entries[2].name, "gamma");
  EXPECT_TRUE(r.entries[2].installed && r.entries[2].enabled);
  EXPECT_EQ(r.source.kind, "tovrin_approved_catalog");
  EXPECT_EQ(r.source.version, "0.21.0");
  EXPECT_EQ(r.effective_context, kWork);
  EXPECT_EQ(r.diagnostics, std::vector<std::string>{std::string(kLocalProbeDiagnostic)});
  EXPECT_EQ(r.generated_at, mcp_generated_at(now));
  EXPECT_EQ(answer.body, json::to_text(r));
}

// The gate decides before anything else is read: the catalogue below holds
// a broken manifest, which only a load would report.
TEST(ProfileMcpMerge, GateBeforeTheCatalogue) {
  using C = McpInventoryWarningCode;
  struct Case {
    const char* what;
    std::string pyproject;
    std::chrono::nanoseconds age;
    std::optional<C> code;
  };
  const Case cases[] = {
      {"exactly 90 days", "version = \"0.21.0\"\n", kMcpSourceMaxAge, C::malformed_catalog},
      {"90 days and one day", "version = \"0.21.0\"\n", kMcpSourceMaxAge + 24h, C::stale_source},
      {"in the future", "version = \"0.21.0\"\n", -24h, C::malformed_catalog},
      {"version 0.20.4", "version = \"0.20.4\"\n", 0s, C::unsupported_runtime},
  };
  for (const Case& c : cases) {
    MergeHome home(Json{{"a", merge_manifest("alpha")}, {"broken", "manifest_version: 1\n"}}, "mcp_servers: {}\n",
                   c.pyproject);
    const auto scan = home.scan();
    const auto answer = merge_profile_mcp_servers(kWork, home.agent_home(), scan, scan.newest_modified + c.age);
    ASSERT_TRUE(answer.reply.warning) << c.what;
    EXPECT_EQ(answer.reply.warning->code, c.code) << c.what;
    EXPECT_EQ(answer.reply.source.version, scan.version) << c.what;
    EXPECT_TRUE(answer.reply.entries.empty()) << c.what;
    if (c.code == C::malformed_catalog) {
      EXPECT_EQ(answer.reply.warning->message,
                "The approved MCP catalog is malformed or uses an unsupported manifest version.");
    }
  }
}

TEST(ProfileMcpMerge, LocalJobReadsTheClockOnce) {
  MergeHome home(Json{{"a", merge_manifest("alpha")}}, "mcp_servers:\n  alpha: {}\n");
  core::ManualClock clock(std::chrono::system_clock::now() + 1h + 250ms);
  const auto answer =
      test::run_sync(run_local_mcp_inventory(kWork, home.agent_home(), no_env(), clock, core::default_blocking_pool()));
  ASSERT_EQ(answer.reply.status, records::McpInventoryStatus::ready) << answer.body;
  EXPECT_EQ(answer.reply.generated_at,
            mcp_generated_at(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now())));
  ASSERT_EQ(answer.reply.entries.size(), 1u);
  EXPECT_TRUE(answer.reply.entries[0].installed && answer.reply.entries[0].enabled);

  // No catalogue folder: the scan's failure, without a version.
  const core::EnvLookup missing = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "TOVRIN_OPTIONAL_MCPS") return "/nonexistent/optional-mcps";
    return std::nullopt;
  };
  const auto failed = build_local_mcp_inventory(kWork, home.agent_home(), api::read_mcp_settings(missing), clock);
  ASSERT_TRUE(failed.reply.warning);
  EXPECT_EQ(failed.reply.warning->code, McpInventoryWarningCode::unsupported_runtime);
  EXPECT_EQ(failed.reply.warning->message, standard_message(McpInventoryWarningCode::unsupported_runtime));
  EXPECT_FALSE(failed.reply.source.version);
  EXPECT_EQ(failed.reply.effective_context, kWork);
}

}  // namespace
}  // namespace ombrel::mcp
