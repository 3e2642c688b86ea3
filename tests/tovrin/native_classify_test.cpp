#include "tovrin/native/native_classify.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "sessions/session_records.hpp"
#include "support/fake_tovrin.hpp"
#include "support/temp_dir.hpp"
#include "tovrin/files/native_files.hpp"
#include "support/service_context.hpp"

using namespace ombrel;
using namespace ombrel::tovrin;
using Json = nlohmann::json;
using ombrel::test::fake_tovrin::FakeTovrin;

TEST(NativeTitle, Table) {
  struct Case {
    Json doc;
    const char* title;
  } cases[] = {
      {{{"name", "  Weekly report  "}}, "Weekly report"},
      {{{"name", "You are running as a scheduled cron job now"}, {"title", "Backup"}}, "Backup"},
      {{{"name", 5}, {"title", "  "}}, "Tovrin session abc"},
      {Json::object(), "Tovrin session abc"},
      {Json::array(), "Tovrin session abc"},
      {{{"messages",
         {{{"role", "user"}, {"content", "You are running as a scheduled cron job: deploy the nightly build"}},
          {{"role", "assistant"}, {"content", "refactor the payment module now"}},
          {{"role", "USER"}, {"content", "ok"}},
          {{"role", "user"}, {"content", {{{"type", "text"}, {"text", "review failing integration tests"}}}}}}}},
       "Review failing integration tests"},
  };
  for (const auto& c : cases) EXPECT_EQ(native_session_title("abc", c.doc), c.title) << c.doc.dump();
}

TEST(DeriveSessionTitle, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> title;
  } cases[] = {
      {"please summarise the quarterly sales report for the board", "Summarise quarterly sales report board"},
      {"fix it", std::nullopt},
      {"x y", std::nullopt},
      {"go go", "Go go"},
      {"2024 42 report", std::nullopt},
      {"--deploy_ foo-bar", "Deploy foo-bar"},
      {"-_x_- yz", "X yz"},
      {"\u00dfeta tests", "SSeta tests"},
      {"\u00e9t\u00e9 chaud", "\u00c9t\u00e9 chaud"},
      {"one two three four five six seven", "One two three four five six"},
      {"\u3000words\u2003between\u00a0spaces", "Words between spaces"},
      {"(hello) [world]!", "Hello world"},
      {"\xff\xfe bad bytes", "Bad bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(derive_session_title(c.text), c.title) << c.text;

  // Cut at 64 characters, then trailing punctuation is removed before capitalising.
  auto cut = derive_session_title("abcdefghij abcdefghij abcdefghij abcdefghij abcdefghij abcdefghij-x");
  EXPECT_EQ(cut, "Abcdefghij abcdefghij abcdefghij abcdefghij abcdefghij abcdefghi");
  auto dash = derive_session_title("abcdefghij abcdefghij abcdefghij abcdefghij abcdefghij abcdefgh-xyz");
  EXPECT_EQ(dash, "Abcdefghij abcdefghij abcdefghij abcdefghij abcdefghij abcdefgh");
  // A multibyte character at the cut stays whole.
  auto multi = derive_session_title(std::string(60, 'a') + " \u00e9\u00e9\u00e9\u00e9\u00e9");
  ASSERT_TRUE(multi);
  EXPECT_EQ(*multi, "A" + std::string(59, 'a') + " \u00e9\u00e9\u00e9");
}

TEST(AutomationText, Table) {
  for (const char* yes : {" Cron ", "cron_daily_digest", "my-cron-job", "scheduler", "AUTOMATED", "a_cron_b",
                          "Scheduled Task 4", "the scheduled run"}) {
    EXPECT_TRUE(is_automation_text(yes)) << yes;
  }
  for (const char* no : {"chronicle", "schedule", "", "cronjob", "telegram"}) EXPECT_FALSE(is_automation_text(no)) << no;

  EXPECT_TRUE(is_cron_prompt("EXECUTE THE backup SKILL FOR THIS SCHEDULED RUN"));
  EXPECT_TRUE(is_cron_prompt("x You are running as a scheduled cron job."));
  EXPECT_FALSE(is_cron_prompt("execute the plan"));
}

TEST(DetectCronMetadata, Table) {
  const Json four_users = {{"messages",
                            {{{"role", "assistant"}, {"content", "x"}},
                             {{"role", "user"}, {"content", "a"}},
                             {{"role", "system"}, {"content", "b"}},
                             {{"role", "user"}, {"content", "c"}},
                             {{"role", "user"}, {"content", "You are running as a scheduled cron job"}}}}};
  const Json third_user = {{"messages",
                            {{{"role", "assistant"}, {"content", "x"}},
                             {{"role", "user"}, {"content", "a"}},
                             {{"role", "user"}},
                             {{"role", "USER"}, {"content", "You are running as a scheduled cron job"}}}}};
  struct Case {
    std::string id;
    std::string path;
    Json doc;
    bool automated;
  } cases[] = {
      {"cron_5f2a_20240101", "", Json::object(), true},
      {"abc", "/x/sessions/cron_job.json", Json::object(), true},
      {"abc", "/x/cron_job.json/..", Json::object(), false},
      {"abc", "", {{"job_id", nullptr}}, true},
      {"abc", "", {{"automation", "true"}}, false},
      {"abc", "", {{"scheduled", true}}, true},
      {"abc", "", {{"trigger", "scheduler"}}, true},
      {"abc", "", {{"metadata", "cron"}, {"meta", {{"cron", 1}}}}, false},
      {"abc", "", {{"meta", {{"cron", 1}}}}, true},
      {"abc", "", {{"metadata", {{"created_by", "cron"}}}}, true},
      {"abc", "", {{"prompt", "x"}, {"instructions", "zuzovevu scheduled cron"}}, true},
      {"abc", "", four_users, false},
      {"abc", "", third_user, true},
      {"abc", "", Json::object(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_cron_metadata(c.id, c.path, c.doc), c.automated) << c.id << " " << c.path << " " << c.doc.dump();
  }
}

TEST(ContentText, Table) {
  EXPECT_EQ(content_text(Json::parse(R"([{"type": "text", "text": "a"}, "b", {"content": [{"text": "c"}]}])")), "a b c");
  EXPECT_EQ(content_text(Json::array()), std::nullopt);
  EXPECT_EQ(content_text(Json::parse(R"(["  "])")), std::nullopt);
  EXPECT_EQ(content_text(Json("")), "");
  EXPECT_EQ(content_text(Json::parse(R"({"text": 5, "content": "x"})")), std::nullopt);
  EXPECT_EQ(content_text(Json::parse(R"({"content": {"text": "deep"}})")), "deep");
  EXPECT_EQ(content_text(Json::parse(R"([null, 3, "x ", {"text": 1}])")), "x ");
  EXPECT_EQ(content_text(Json(7)), std::nullopt);

  EXPECT_EQ(native_user_texts(Json::parse(R"({"messages": [{"role": "User", "content": "a"}, {"role": "user"},
             {"role": "assistant", "content": "b"}, {"role": "user", "content": ["c"]}]})")),
            (std::vector<std::string>{"a", "c"}));
}

TEST(ProviderFromBaseUrl, Table) {
  struct Case {
    const char* url;
    std::optional<std::string> provider;
  } cases[] = {
      {"https://chatgpt.com/backend-api/codex/responses", "openai-codex"},
      {"https://OPENROUTER.ai/api/v1?anthropic", "openrouter"},
      {"https://api.kimi.com/coding/v1", "kimi-coding"},
      {"https://api.moonshot.cn/v1", "kimi-coding"},
      {"https://api.minimax.io", "minimax"},
      {"https://api.anthropic.com", "anthropic"},
      {"https://api.openai.com/v1", "openai"},
      {"https://generativelanguage.googleapis.com", "google"},
      {"https://api.x.ai/v1", "xai"},
      {"https://open.bigmodel.cn/api", "zai"},
      {"https://api.z.ai/api/paas/v4", "zai"},
      {"https://example.com/glm", "zai"},
      {"https://example.com/v1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(provider_from_base_url(c.url), c.provider) << c.url;
}

TEST(ProfileRoutes, YamlVariants) {
  struct Case {
    const char* variant;
    ProfileRoutes routes;
  } cases[] = {
      {"string", {{"1001", "work"}}},
      {"tagged", {{"1002", "night"}}},
      {"numeric", {}},
      {"duplicate", {{"1004", "night"}}},
      {"missing_profile", {{"1005", "kivo"}}},
      {"default_profile", {{"1006", "kivo"}}},
      {"invalid_profile", {}},
      {"mixed", {{"1001", "work"}, {"1002", "night"}, {"1004", "night"}, {"1005", "kivo"}, {"1006", "kivo"}}},
      {"broken", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    FakeTovrin t(Json{{"root", {{"profile_routes", c.variant}}}});
    EXPECT_EQ(profile_routes_from_config_in(t.home().home.string(), ombrel::core::process_diag_output()), c.routes);
  }
  EXPECT_TRUE(profile_routes_from_yaml("gateway: [1]").empty());
  EXPECT_TRUE(profile_routes_from_yaml("gateway:\n  profile_routes:\n    - chat_id: \"1\"\n      profile: 7\n")
                  .contains("1"));
  EXPECT_EQ(profile_routes_from_yaml("gateway:\n  profile_routes:\n    - chat_id: '9'\n      profile: 7\n").at("9"),
            "kivo");
  EXPECT_TRUE(profile_routes_from_yaml("gateway:\n  profile_routes:\n    - chat_id: null\n    - chat_id: true\n")
                  .empty());
  // Other tags are looked through: the scalar is typed as if it had none.
  EXPECT_EQ(profile_routes_from_yaml("gateway:\n  profile_routes:\n    - chat_id: !custom 77\n"
                                     "    - chat_id: !custom abc\n      profile: !custom night\n"
                                     "    - chat_id: !!int 78\n    - chat_id: '79'\n      profile: !x 1.5\n"),
            (ProfileRoutes{{"abc", "night"}, {"79", "kivo"}}));
}

TEST(ProfileRoutes, CacheFollowsFileChanges) {
  test::TempDir dir;
  ProfileRoutesCache cache(dir.str(), ombrel::core::process_diag_output());
  dir.write(".tovrin/config.yaml", "gateway:\n  profile_routes:\n    - chat_id: \"1\"\n      profile: work\n");
  EXPECT_EQ(cache.routes(), (ProfileRoutes{{"1", "work"}}));
  EXPECT_EQ(cache.routes(), (ProfileRoutes{{"1", "work"}}));
  // Same size, new content: the ctime/mtime change is seen.
  dir.write(".tovrin/config.yaml", "gateway:\n  profile_routes:\n    - chat_id: \"1\"\n      profile: home\n");
  EXPECT_EQ(cache.routes(), (ProfileRoutes{{"1", "home"}}));
  std::filesystem::remove(dir.path() / ".tovrin/config.yaml");
  EXPECT_TRUE(cache.routes().empty());
  // A FIFO in its place is never opened for reading.
  ASSERT_EQ(::mkfifo((dir.path() / ".tovrin/config.yaml").c_str(), 0600), 0);
  EXPECT_TRUE(cache.routes().empty());
  EXPECT_TRUE(profile_routes_from_config_in(dir.str(), ombrel::core::process_diag_output()).empty());
}

TEST(NativeAgentId, TelegramRowsOfTheDefaultProfileFollowRoutes) {
  FakeTovrin t(Json{{"root", {{"profile_routes", Json::array({{{"chat_id", "1001"}, {"profile", "research"}}})}}}});
  const std::string home = t.home().home.string();
  StateDbRow routed = {{"source", std::string("telegram")}, {"chat_id", std::string("1001")}};
  StateDbRow unrouted = {{"source", std::string("telegram")}, {"chat_id", std::string("2")}};
  StateDbRow no_chat = {{"source", std::string(" telegram ")}};
  EXPECT_EQ(native_agent_id("default", "kivo", routed, home, ombrel::core::process_diag_output()), "research");
  EXPECT_EQ(native_agent_id("default", "kivo", unrouted, home, ombrel::core::process_diag_output()), "kivo");
  EXPECT_EQ(native_agent_id("default", "kivo", no_chat, home, ombrel::core::process_diag_output()), "kivo");
  EXPECT_EQ(native_agent_id("work", "work", routed, home, ombrel::core::process_diag_output()), "work");
  EXPECT_EQ(native_agent_id("default", "kivo", StateDbRow{{"source", std::string("cli")}, {"chat_id", std::string("1001")}},
                            home, ombrel::core::process_diag_output()),
            "kivo");
}

TEST(NativeArchived, Table) {
  struct Case {
    StateDbRow row;
    bool archived;
  } cases[] = {
      {{{"archived", std::int64_t{1}}}, true},
      {{{"archived", std::string("1")}}, true},
      {{{"archived", std::string("TRUE")}}, true},
      {{{"archived", std::string(" yes ")}}, true},
      {{{"archived", std::string("nan")}}, true},
      {{{"archived", 1.0}}, true},
      {{{"archived", std::int64_t{0}}}, false},
      {{{"archived", std::string("0")}}, false},
      {{{"archived", std::string("no")}}, false},
      {{{"archived", std::monostate{}}}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_native_archived(c.row), c.archived);
}

TEST(AgentProfileId, Rule) {
  for (const char* ok : {"kivo", "a", "work-2", "_x"}) EXPECT_TRUE(is_valid_agent_profile_id(ok)) << ok;
  EXPECT_TRUE(is_valid_agent_profile_id(std::string(64, 'a')));
  for (const char* bad : {"", "-x", "../x", "a b", "caf\xc3\xa9", "a.b"}) EXPECT_FALSE(is_valid_agent_profile_id(bad)) << bad;
  EXPECT_FALSE(is_valid_agent_profile_id(std::string(65, 'a')));
}

TEST(PlatformFiles, OnlyBoundedRegularFiles) {
  test::TempDir dir;
  test::CollectedDiag diag;
  auto file = dir.write("a.json", "{}");
  EXPECT_EQ(read_platform_file(file.string(), 16, diag), "{}");
  EXPECT_EQ(read_platform_file(file.string(), 1, diag), std::nullopt);
  EXPECT_EQ(read_platform_file(dir.mkdir("d").string(), 16, diag), std::nullopt);
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_platform_file((dir.path() / "fifo").string(), 16, diag), std::nullopt);
  EXPECT_EQ(read_platform_file((dir.path() / "missing").string(), 16, diag), std::nullopt);
  // Only the oversized file is said, on the output it was given.
  EXPECT_EQ(diag.lines(), std::vector<std::string>{"[sessions] Skipping Tovrin file " + file.string() +
                                                   ": larger than 1 bytes"});
}
