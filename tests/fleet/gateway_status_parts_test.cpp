// The pieces of the gateway status reply that need no child and no route:
// the environment files' flags, the platform and home rows, the service
// line, the state file's own warnings and where the state files live.

#include "fleet/gateway/gateway_status.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "json/codec.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::fleet {
namespace {

using Json = nlohmann::json;
using Strings = std::vector<std::string>;

GatewayEnvFlags flags_of(std::string_view text) {
  GatewayEnvFlags flags;
  add_gateway_env_lines(text, flags);
  return flags;
}

TEST(GatewayEnvFlags, LinesOfAnEnvironmentFile) {
  const GatewayEnvFlags flags = flags_of(
      "# TELEGRAM_HOME_CHANNEL=1\r\n"
      "export TELEGRAM_HOME_CHANNEL='-100123'\r\n"
      "export export  SLACK_HOME_CHANNEL = \"C1\" \n"
      "DISCORD_HOME_CHANNEL=\"\"\n"
      "MATRIX_HOME_ROOM=''\n"
      // Double quotes come off first, then single ones: a double quote stays.
      "EMAIL_HOME_ADDRESS=\"'\"'\n"
      "no equals sign\n"
      "   \n"
      "SIGNAL_HOME_CHANNEL=x\n"
      "SIGNAL_HOME_CHANNEL=\n"
      "WHATSAPP_HOME_CHANNEL==a=b");
  const GatewayEnvFlags want = {{"TELEGRAM_HOME_CHANNEL", true}, {" SLACK_HOME_CHANNEL", true},
                                {"DISCORD_HOME_CHANNEL", false}, {"MATRIX_HOME_ROOM", false},
                                {"EMAIL_HOME_ADDRESS", true},    {"SIGNAL_HOME_CHANNEL", false},
                                {"WHATSAPP_HOME_CHANNEL", true}};
  EXPECT_EQ(flags, want);
}

TEST(GatewayEnvFlags, ConfigEnvOverDotEnvAndUnreadableFilesSkipped) {
  test::TempDir dir;
  const std::string home = dir.path().string();
  std::ofstream(dir.path() / ".env") << "TELEGRAM_HOME_CHANNEL=1\nSLACK_HOME_CHANNEL=\n";
  std::ofstream(dir.path() / "config.env") << "TELEGRAM_HOME_CHANNEL=''\nSLACK_HOME_CHANNEL=C9\n";
  EXPECT_EQ(read_gateway_env_flags(home),
            (GatewayEnvFlags{{"TELEGRAM_HOME_CHANNEL", false}, {"SLACK_HOME_CHANNEL", true}}));

  // A config.env over the bound, and a .env that is not UTF-8: neither counts.
  std::ofstream(dir.path() / "config.env") << std::string(kAgentFileLimit + 1, '#');
  std::ofstream(dir.path() / ".env") << "SLACK_HOME_CHANNEL=\xff\n";
  EXPECT_EQ(read_gateway_env_flags(home), GatewayEnvFlags{});
}

TEST(GatewayStatusParts, PlatformHomeEnvKeys) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"telegram", "TELEGRAM_HOME_CHANNEL"}, {"Matrix", "MATRIX_HOME_ROOM"},  {"EMAIL", "EMAIL_HOME_ADDRESS"},
      {"qq", "QQBOT_HOME_CHANNEL"},          {"QQBot", "QQBOT_HOME_CHANNEL"}, {"my-bot", "MY_BOT_HOME_CHANNEL"},
      // Only ASCII letters change case; nothing is refused.
      {"caf\u00e9 x.y", "CAF\u00e9 X.Y_HOME_CHANNEL"},
  };
  for (const auto& [platform, key] : cases) {
    EXPECT_EQ(platform_home_env_key(platform), key) << platform;
    EXPECT_EQ(platform_topic_env_key(platform), key + "_THREAD_ID") << platform;
  }
}

Json rows_json(const std::optional<std::string>& config, const GatewayEnvFlags& flags) {
  const auto platforms = gateway_platform_rows(config, flags);
  Json out = Json::parse(json::to_text(platforms));
  EXPECT_EQ(Json::parse(json::to_text(gateway_home_rows(platforms, flags))).size(), platforms.size());
  return out;
}

Json row(std::string platform, bool enabled, bool home, bool topic, Strings notes) {
  return {{"platform", std::move(platform)}, {"configured", true}, {"enabled", enabled},
          {"home_configured", home},         {"topic_configured", topic}, {"notes", std::move(notes)}};
}

TEST(GatewayStatusParts, PlatformRows) {
  const std::string disabled = "disabled in config";
  const std::string detected = "detected from home/topic env";
  struct Case {
    std::string name;
    std::optional<std::string> config;
    GatewayEnvFlags flags;
    std::vector<Json> rows;
  };
  const std::vector<Case> cases = {
      {"gateway.platforms over the top level",
       "gateway:\n  platforms:\n    telegram:\n      enabled: false\nplatforms:\n  slack: {}\n",
       {{"TELEGRAM_HOME_CHANNEL", true}},
       {row("telegram", false, true, false, {disabled})}},
      {"top level when gateway has none", "gateway: {}\nplatforms:\n  slack: true\n", {},
       {row("slack", true, false, false, {})}},
      {"enabled by the platform's own words",
       "platforms:\n  a: {enabled: no}\n  b: {enabled: Off}\n  c: {enabled: \"no\"}\n  d: {enabled: 0}\n"
       "  e: {enabled: yes}\n  f: {enabled: [false]}\n",
       {},
       {row("a", false, false, false, {disabled}), row("b", false, false, false, {disabled}),
        row("c", true, false, false, {}), row("d", true, false, false, {}), row("e", true, false, false, {}),
        row("f", true, false, false, {})}},
      {"detected from the topic alone", std::nullopt, {{"DISCORD_HOME_CHANNEL_THREAD_ID", true}},
       {row("discord", true, false, true, {detected})}},
      {"a quotes-only value detects nothing", std::nullopt, {{"TELEGRAM_HOME_CHANNEL", false}}, {}},
      {"qq and qqbot share a variable, neither detected",
       "platforms:\n  qq: {}\n  qqbot: {}\n", {{"QQBOT_HOME_CHANNEL", true}},
       {row("qq", true, true, false, {}), row("qqbot", true, true, false, {})}},
      {"Telegram beside a detected telegram", "platforms:\n  Telegram: {}\n",
       {{"TELEGRAM_HOME_CHANNEL", true}},
       {row("Telegram", true, true, false, {}), row("telegram", true, true, false, {detected})}},
      {"a configured platform hides its detection", "platforms:\n  matrix: {enabled: false}\n",
       {{"MATRIX_HOME_ROOM_THREAD_ID", true}, {"SMS_HOME_CHANNEL", true}},
       {row("matrix", false, false, true, {disabled}), row("sms", true, true, false, {detected})}},
      {"keys that are not strings skipped", "platforms:\n  1: {}\n  \"2\": {}\n  [x]: {}\n", {},
       {row("2", true, false, false, {})}},
      {"unparsable configuration: detection only", "platforms: [\n", {{"EMAIL_HOME_ADDRESS", true}},
       {row("email", true, true, false, {detected})}},
      {"CRLF configuration", "platforms:\r\n  signal:\r\n    enabled: false\r\n", {},
       {row("signal", false, false, false, {disabled})}},
      {"an empty platforms mapping", "platforms: {}\n", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(rows_json(c.config, c.flags), Json(c.rows)) << c.name;
}

TEST(GatewayStatusParts, HomeRows) {
  const GatewayEnvFlags flags = {{"TELEGRAM_HOME_CHANNEL", true}};
  const auto homes = gateway_home_rows(gateway_platform_rows(std::nullopt, flags), flags);
  EXPECT_EQ(json::to_text(homes),
            R"([{"platform":"telegram","env_key":"TELEGRAM_HOME_CHANNEL","configured":true,)"
            R"("thread_env_key":"TELEGRAM_HOME_CHANNEL_THREAD_ID","thread_configured":false}])");
}

TEST(GatewayStatusParts, ServiceLine) {
  using tovrin::GatewayListEntry;
  const std::vector<GatewayListEntry> listed = {{"work", "PID 7", 7u, true, false},
                                                {"default", "stopped", std::nullopt, false, false},
                                                {"", "odd", std::nullopt, false, false}};
  struct Case {
    std::string name;
    std::vector<GatewayListEntry> entries;
    std::optional<std::string> profile;
    Json service;
  };
  const auto line = [](bool running, std::string profile, Json pid, std::string summary) {
    return Json{{"running", running}, {"profile", std::move(profile)}, {"pid", std::move(pid)},
                {"summary", std::move(summary)}, {"raw", "RAW"}};
  };
  std::vector<GatewayListEntry> with_current = listed;
  with_current.push_back({"ops", "PID 9", 9u, true, true});
  const std::vector<Case> cases = {
      {"unset: default", listed, std::nullopt, line(false, "default", nullptr, "stopped")},
      {"named", listed, "work", line(true, "work", 7, "PID 7")},
      {"padded names nothing", listed, " work", line(false, " work", nullptr, "not listed")},
      {"empty finds the empty name", listed, "", line(false, "", nullptr, "odd")},
      {"current wins", with_current, "work", line(true, "ops", 9, "PID 9")},
      {"nothing listed", {}, std::nullopt, line(false, "default", nullptr, "not listed")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Json::parse(json::to_text(gateway_service_state(c.entries, "RAW", c.profile))), c.service) << c.name;
  }
}

TEST(GatewayStatusParts, StateFileWarnings) {
  const std::vector<std::pair<std::optional<std::string>, Strings>> cases = {
      {R"({"pid":123,"gateway_state":"stopped"})", {"gateway_state_stopped"}},
      {R"({"pid":123})", {"gateway_pid_unverifiable"}},
      {R"({"pid":123,"gateway_state":"running"})", {"gateway_pid_unverifiable"}},
      {R"({"pid":123,"gateway_state":7})", {"gateway_pid_unverifiable"}},
      {R"({"pid":4294967295,"gateway_state":"stopped"})", {"gateway_state_stopped"}},
      {R"({"pid":4294967296})", {}},
      {R"({"pid":0,"gateway_state":"stopped"})", {}},
      {R"({"pid":-5})", {}},
      {R"({"pid":"123"})", {}},
      {R"({"pid":123.5})", {}},
      {R"([123])", {}},
      {"not json", {}},
      {std::nullopt, {}},
  };
  for (const auto& [text, warnings] : cases) {
    EXPECT_EQ(gateway_state_warnings(text), warnings) << text.value_or("(absent)");
  }
}

TEST(GatewayStatusParts, RootHome) {
  struct Case {
    std::string agent_home;
    std::optional<std::string> tovrin_root;
    std::optional<std::string> home;
    std::string root;
  };
  const std::vector<Case> cases = {
      {"/x/.tovrin/profiles/work", std::nullopt, "/x", "/x/.tovrin"},
      {"/x/.tovrin/profiles/work", std::nullopt, std::nullopt, "/x/.tovrin"},
      {"/x/.tovrin/profiles/work", "/r", "/x", "/r"},
      {"/x/.tovrin", std::nullopt, "/x", "/x/.tovrin"},
      {"/x/.tovrin", std::nullopt, "/x/", "/x/.tovrin"},
      {"/x/.tovrin-other", std::nullopt, "/x", "/x/.tovrin-other"},
      {"/y/agents/profiles/ops", std::nullopt, "/x", "/y/agents"},
      {"/profiles/ops", std::nullopt, std::nullopt, "/"},
      {"profiles/ops", std::nullopt, std::nullopt, "profiles/ops"},
      {"/y/agent", std::nullopt, "", "/y/agent"},
  };
  for (const auto& c : cases) {
    GatewayStatusSettings settings;
    settings.tovrin_root = c.tovrin_root;
    settings.home = c.home;
    EXPECT_EQ(resolve_status_root_home(c.agent_home, settings), c.root) << c.agent_home;
  }
}

}  // namespace
}  // namespace ombrel::fleet
