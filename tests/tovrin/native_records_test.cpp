#include "tovrin/native/native_records.hpp"
#include "tovrin/native/native_classify.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/codec.hpp"
#include "support/fake_tovrin.hpp"

using namespace ombrel;
using namespace ombrel::tovrin;
using Json = nlohmann::json;
using ombrel::test::fake_tovrin::FakeTovrin;

namespace {

Json db_spec(Json sessions, Json messages, const char* preset = "full") {
  return Json{{"preset", preset}, {"sessions", std::move(sessions)}, {"messages", std::move(messages)}};
}

std::string db_path(const FakeTovrin& t, const std::string& profile) {
  if (profile == "default") return (t.home().tovrin_home / "state.db").string();
  return (t.home().tovrin_home / "profiles" / profile / "state.db").string();
}

}  // namespace

TEST(NativeSessionRecordBuild, WholeRecordGolden) {
  FakeTovrin t(Json{{"profiles",
                     {{"work",
                       {{"state_db",
                         db_spec(Json::array({{{"id", "abc"},
                                               {"title", "  "},
                                               {"display_name", "Weekly sync"},
                                               {"source", " cli "},
                                               {"model", "m-1"},
                                               {"billing_provider", "prov"},
                                               {"started_at", 1700000000250LL},
                                               {"archived", "yes"}}}),
                                 Json::array({{{"session_id", "abc"}, {"role", "user"}, {"content", "hello"},
                                               {"timestamp", 1700000001}, {"created_at", 1}},
                                              {{"session_id", "abc"}, {"role", "assistant"}, {"content", nullptr},
                                               {"api_content", "Done."}, {"timestamp", 1700000002}, {"created_at", 2}},
                                              {{"session_id", "abc"}, {"role", "assistant"}, {"timestamp", 1700000003},
                                               {"tool_calls", "[{\"zeta\": 1, \"alpha\": 2}]"}, {"created_at", 3}},
                                              {{"session_id", "abc"}, {"role", "assistant"}, {"content", "hidden"},
                                               {"timestamp", 1700000004}, {"active", 0}, {"created_at", 4}},
                                              {{"session_id", "abc"}, {"role", "tool"}, {"content", "out"},
                                               {"timestamp", 1700000005}, {"active", nullptr}, {"created_at", 5}},
                                              {{"session_id", "other"}, {"role", "user"}, {"content", "x"},
                                               {"timestamp", 1700000006}, {"created_at", 6}}}))}}}}}});
  ProfileRoutesCache routes(t.home().home.string(), ombrel::core::process_diag_output());
  core::ManualClock clock{core::Clock::WallTime(std::chrono::seconds(1'800'000'000))};
  auto record = build_native_session_record("work", "work", db_path(t, "work"), "abc", routes, clock);
  ASSERT_TRUE(record);
  EXPECT_EQ(json::to_text(record->session),
            R"({"id":"native:work:abc","name":"Weekly sync","agent_id":"work","created_at":"2023-11-14T22:13:20.250Z",)"
            R"("updated_at":"2023-11-14T22:13:22Z","message_count":2,"archived":true,"tovrin_session_id":"abc",)"
            R"("source":"native-tovrin","profile":"work","native_path":")" +
                db_path(t, "work") +
                R"(","automation":false,"automation_origin":false,"mixed_automation":false,)"
                R"("provider_override":"prov","model_override":"m-1","pinned":false,)"
                R"("last_message_at":"2023-11-14T22:13:22Z","last_message_role":"assistant"})");
  ASSERT_EQ(record->messages.size(), 2u);
  EXPECT_EQ(record->messages[1].content, "Done.");
  EXPECT_EQ(record->messages[1].execution_details,
            "[\n  {\n    \"zeta\": 1,\n    \"alpha\": 2\n  }\n]\n[\n  {\n    \"zeta\": 1,\n    \"alpha\": 2\n  }\n]\nout")
      << "tool calls keep the platform's key order";
  EXPECT_EQ(record->messages[0].session_id, "native:work:abc");
  EXPECT_EQ(record->native_source, "cli");
}

TEST(NativeSessionRecordBuild, CountsTitlesTimesAndAbsence) {
  const std::string long_ask = "please summarise the quarterly sales report for the board";
  Json sessions = Json::array({
      {{"id", "derived"}, {"created_at", 1700000000}},
      {{"id", "ms"}, {"started_at", nullptr}, {"created_at", 1700000000}, {"message_count", 3}},
      {{"id", "quiet"}, {"message_count", 0}},
      {{"id", "seven"}, {"message_count", 7}, {"ended_at", 1700000100}},
      {{"id", "frac"}, {"message_count", 0.5}},
      {{"id", "cron"}, {"source", "cron"}},
      {{"id", "n17"}},
  });
  Json messages = Json::array({
      {{"session_id", "derived"}, {"role", "user"}, {"content", long_ask}, {"timestamp", 1700000050}},
      {{"session_id", "quiet"}, {"role", "system"}, {"content", "s"}},
      {{"session_id", "quiet"}, {"role", "tool"}, {"content", "t"}},
      {{"session_id", "seven"}, {"role", "user"}, {"content", "a"}},
      {{"session_id", "seven"}, {"role", "assistant"}, {"content", "b"}},
      {{"session_id", "frac"}, {"role", "user"}, {"content", "a"}},
      {{"session_id", "cron"}, {"role", "user"}, {"content", "You are running as a scheduled cron job."}},
      {{"session_id", "cron"}, {"role", "user"}, {"content", "and what about my own question?"}},
      {{"id", 17}, {"session_id", "n17"}, {"role", "user"}, {"content", "numbered"}},
  });
  FakeTovrin t(Json{{"root", {{"state_db", db_spec(sessions, messages, "no_primary_key")}}}});
  const std::string db = db_path(t, "default");

  ProfileRoutesCache routes(t.home().home.string(), ombrel::core::process_diag_output());

  core::ManualClock clock{core::Clock::WallTime(std::chrono::seconds(1'800'000'000))};
  auto derived = build_native_session_record("default", "kivo", db, "derived", routes, clock);
  ASSERT_TRUE(derived);
  EXPECT_EQ(derived->session.name, "Summarise quarterly sales report board");
  EXPECT_EQ(derived->session.updated_at, derived->messages.back().created_at) << "newest message time";

  auto ms = build_native_session_record("default", "kivo", db, "ms", routes, clock);
  ASSERT_TRUE(ms);
  EXPECT_EQ(ms->session.name, "Tovrin session ms");
  EXPECT_EQ(ms->session.message_count, 3u);
  EXPECT_EQ(ms->session.updated_at, ms->session.created_at);
  EXPECT_EQ(core::format_rfc3339(ms->session.created_at), "2023-11-14T22:13:20Z");

  EXPECT_FALSE(build_native_session_record("default", "kivo", db, "quiet", routes, clock));
  EXPECT_FALSE(build_native_session_record("default", "kivo", db, "frac", routes, clock));
  auto seven = build_native_session_record("default", "kivo", db, "seven", routes, clock);
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->session.message_count, 7u);

  auto cron = build_native_session_record("default", "kivo", db, "cron", routes, clock);
  ASSERT_TRUE(cron);
  EXPECT_FALSE(cron->session.automation);
  EXPECT_TRUE(cron->session.automation_origin);
  EXPECT_TRUE(cron->session.mixed_automation);

  auto n17 = build_native_session_record("default", "kivo", db, "n17", routes, clock);
  ASSERT_TRUE(n17);
  EXPECT_EQ(n17->messages[0].id, "17") << "an integer id becomes its decimal text";

  EXPECT_FALSE(build_native_session_record("default", "kivo", db, "../x", routes, clock));
  EXPECT_FALSE(build_native_session_record("default", "kivo", db, "missing", routes, clock));
  EXPECT_FALSE(build_native_session_record("default", "kivo", db_path(t, "default") + ".nope", "derived", routes, clock));
}

TEST(NativeSessionRecordBuild, MessageObjects) {
  StateDbRow row = {{"id", std::int64_t{17}},
                    {"role", std::string("assistant")},
                    {"content", std::monostate{}},
                    {"api_content", std::string(" Done. ")},
                    {"timestamp", 1.5},
                    {"reasoning", std::numeric_limits<double>::infinity()},
                    {"tool_calls", std::string("not json")},
                    {"tool_name", core::SqliteBlob{"b"}},
                    {"created_at", std::int64_t{9}}};
  EXPECT_EQ(json::dump(native_message_object(row)),
            R"({"id":"17","role":"assistant","api_content":" Done. ","timestamp":1.5,"reasoning":null,)"
            R"("tool_calls":"not json","content":" Done. "})");
  row["tool_calls"] = std::string("[{\"b\": 1, \"a\": [2]}]");
  EXPECT_EQ(json::dump(native_message_object(row)["tool_calls"]), R"([{"b":1,"a":[2]}])");
}

TEST(NativeSessionRecordBuild, TelegramSessionsOfTheDefaultProfileFollowChatRoutes) {
  FakeTovrin t(Json{{"root",
                     {{"profile_routes", Json::array({{{"chat_id", "1001"}, {"profile", "research"}}})},
                      {"state_db", db_spec(Json::array({{{"id", "tg"}, {"source", "telegram"}, {"chat_id", "1001"}}}),
                                           Json::array({{{"session_id", "tg"}, {"role", "user"}, {"content", "hi"}}}))}}}});
  ProfileRoutesCache routes(t.home().home.string(), ombrel::core::process_diag_output());
  core::ManualClock clock{core::Clock::WallTime(std::chrono::seconds(1'800'000'000))};
  auto record = build_native_session_record("default", "kivo", db_path(t, "default"), "tg", routes, clock);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->session.agent_id, "research");
  EXPECT_EQ(record->native_source, "telegram");
}
