#include "chat/texts/agent_records.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "chat/activity_recorder.hpp"
#include "core/sqlite.hpp"
#include "support/fake_tovrin.hpp"
#include "tovrin/final_answer.hpp"

using namespace ombrel;
using namespace ombrel::chat;
using Json = nlohmann::json;
using ombrel::test::fake_tovrin::FakeTovrin;

namespace {

constexpr const char* kRecordsSid = "20250101_120000_a1b2c3";

FakeTovrin home_with(Json state_db) { return FakeTovrin(Json{{"root", {{"state_db", std::move(state_db)}}}}); }

std::filesystem::path root_home(const FakeTovrin& t) { return t.home().tovrin_home; }

Json message(std::string role, Json content, Json extra = Json::object()) {
  Json row = {{"session_id", kRecordsSid}, {"role", std::move(role)}, {"content", std::move(content)}};
  row.update(extra);
  return row;
}

void exec(const std::filesystem::path& db, std::string_view sql) {
  auto conn = core::SqliteDb::open(db.string(), 0x02 /* read-write */);
  ASSERT_TRUE(conn);
  auto stmt = conn->prepare(sql);
  ASSERT_TRUE(stmt) << stmt.error().message;
  ASSERT_TRUE(stmt->step());
}

std::vector<std::string> texts(const std::vector<json::Value>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(json::to_text(e));
  return out;
}

}  // namespace

TEST(StateDbLaunchMark, Presets) {
  EXPECT_EQ(tovrin::read_state_db_launch_mark(root_home(home_with({{"preset", "full"}}))), 0);
  EXPECT_EQ(tovrin::read_state_db_launch_mark(root_home(home_with(
                {{"preset", "full"}, {"messages", Json::array({message("user", "a"), message("user", "b")})}}))),
            2);
  for (const char* preset : {"corrupt", "directory", "no_sessions_table"}) {
    auto t = home_with({{"preset", preset}});
    bool expect_mark = std::string(preset) == "no_sessions_table";
    EXPECT_EQ(tovrin::read_state_db_launch_mark(root_home(t)).has_value(), expect_mark) << preset;
  }
  FakeTovrin none(Json{{"root", {{"state_db", false}}}});
  EXPECT_FALSE(tovrin::read_state_db_launch_mark(root_home(none)));
  EXPECT_FALSE(new_state_db_cursor(std::nullopt, kRecordsSid));
  auto cursor = new_state_db_cursor(7, kRecordsSid);
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->last_message_id, 7);
  EXPECT_FALSE(cursor->observed_route);
}

TEST(StateDbTailer, RouteOnceThenOnChange) {
  auto t = home_with({{"preset", "full"}, {"sessions", Json::array({{{"id", kRecordsSid}, {"model", "  "}}})}});
  auto cursor = *new_state_db_cursor(0, kRecordsSid);
  EXPECT_EQ(texts(tail_state_db_activity(cursor, root_home(t))),
            std::vector<std::string>{
                R"({"kind":"model_observed","message":"Tovrin selected a provider/model","model":null,"provider":null})"});
  EXPECT_TRUE(tail_state_db_activity(cursor, root_home(t)).empty());
  exec(root_home(t) / "state.db", "UPDATE sessions SET model = ' m1 ', billing_provider = 'p1'");
  EXPECT_EQ(texts(tail_state_db_activity(cursor, root_home(t))),
            std::vector<std::string>{
                R"({"kind":"model_observed","message":"Tovrin selected a provider/model","model":"m1","provider":"p1"})"});
  EXPECT_TRUE(tail_state_db_activity(cursor, root_home(t)).empty());
}

TEST(StateDbTailer, RowEvents) {
  std::string long_answer;
  while (long_answer.size() < 5000) long_answer += "word ";
  Json rows = Json::array({
      message("user", "ignored"),
      message("tool", "ERROR: boom", {{"tool_name", " terminal "}}),
      message("tool", R"({"ok":false,"error":true})", {{"tool_name", ""}}),
      message("tool", "finished without an error", {{"tool_name", "read_file"}}),
      message("assistant", "", {{"reasoning", "thinking"}, {"tool_calls", R"([{"function":{"name":"web_search"}},{"name":"x"}])"}}),
      message("assistant", " [SILENT] "),
      message("assistant", {{"integer", 5}}),  // content that cannot be read: skipped
      message("assistant", long_answer),
      {{"session_id", "20250101_120000_ffffff"}, {"role", "assistant"}, {"content", "other session"}},
  });
  auto t = home_with({{"preset", "full"}, {"messages", rows}});
  auto cursor = *new_state_db_cursor(0, kRecordsSid);
  auto events = texts(tail_state_db_activity(cursor, root_home(t)));
  std::string preview = long_answer.substr(0, 4000) + "\u2026 [truncated]";
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"({"kind":"tool_error","message":"tool terminal failed","source":"state_db","tool_name":"terminal"})",
                        R"({"kind":"tool_error","message":"tool tool failed","source":"state_db","tool_name":"tool"})",
                        R"({"kind":"tool_complete","message":"tool read_file completed","source":"state_db","tool_name":"read_file"})",
                        R"({"kind":"reasoning_unavailable","message":"A safe reasoning summary was not available.","source":"state_db"})",
                        R"({"kind":"tool_start","message":"tool web_search started","source":"state_db","tool_name":"web_search"})",
                        R"({"kind":"tool_start","message":"tool x started","source":"state_db","tool_name":"x"})",
                        json::to_text(json::Value{{"kind", "final_response"}, {"message", preview}, {"source", "state_db"}}),
                    }));
  EXPECT_EQ(cursor.last_message_id, 8);  // the other session's row is not read
}

TEST(StateDbTailer, SixtyFourRowsPerCall) {
  Json rows = Json::array();
  for (int i = 0; i < 70; ++i) rows.push_back(message("tool", "ok", {{"tool_name", "t" + std::to_string(i)}}));
  auto t = home_with({{"preset", "full"}, {"messages", rows}});
  auto cursor = *new_state_db_cursor(0, kRecordsSid);
  EXPECT_EQ(tail_state_db_activity(cursor, root_home(t)).size(), 64u);
  EXPECT_EQ(cursor.last_message_id, 64);
  auto rest = tail_state_db_activity(cursor, root_home(t));
  ASSERT_EQ(rest.size(), 6u);
  EXPECT_EQ(rest.back()["tool_name"], "t69");
  EXPECT_TRUE(tail_state_db_activity(cursor, root_home(t)).empty());
}

TEST(StateDbTailer, LockedDatabaseAnswersAtOnce) {
  auto t = home_with({{"preset", "full"},
                      {"sessions", Json::array({{{"id", kRecordsSid}, {"model", "m"}}})},
                      {"messages", Json::array({message("assistant", "hi")})}});
  auto cursor = *new_state_db_cursor(0, kRecordsSid);
  auto lock = test::fake_tovrin::lock_db(root_home(t) / "state.db");
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(tail_state_db_activity(cursor, root_home(t)).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(cursor.last_message_id, 0);
  lock.stop();
  EXPECT_EQ(tail_state_db_activity(cursor, root_home(t)).size(), 2u);
}

TEST(AgentRecordPredicates, Table) {
  struct Case {
    std::string text;
    bool chat_id, banner;
  } cases[] = {
      {"20250101_120000_a1b2c3", true, false},
      {"cron_daily", false, false},
      {"session_CRON_daily", false, false},
      {"session_", false, false},
      {"   ", false, true},
      {"session_session_abc", true, false},
      {"SESSION_abc", true, false},
      {"Query: hi", true, true},
      {"  session_id: 1", true, true},
      {"Session: x", true, true},
      {"\u2695 Tovrin v1", true, true},
      {"Available Tools: x", true, true},
      {"An ordinary answer.", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tovrin::is_chat_session_id(c.text), c.chat_id) << c.text;
    EXPECT_EQ(is_cli_banner_text(c.text), c.banner) << c.text;
  }
  EXPECT_TRUE(tovrin::is_unprocessed_request_placeholder(
      "\n Your request was not processed. Send it again if you still want me to carry it out. "));
  EXPECT_FALSE(tovrin::is_unprocessed_request_placeholder("Your request was not processed."));
}

TEST(SessionFileActivity, MarksWhenWrittenSinceStart) {
  FakeTovrin t;
  auto home = root_home(t);
  std::filesystem::create_directories(home / "sessions");
  auto file = home / "sessions" / (std::string(kRecordsSid) + ".json");
  { std::ofstream(file) << "{}"; }
  struct utimbuf times {1700000100, 1700000100};
  ASSERT_EQ(::utime(file.c_str(), &times), 0);

  test::ActivityRecorder activity;
  EXPECT_FALSE(note_session_file_activity(activity, std::nullopt, home, 0));
  EXPECT_FALSE(note_session_file_activity(activity, std::string("  "), home, 0));
  EXPECT_FALSE(note_session_file_activity(activity, std::string(kRecordsSid), home, 1700000101));
  EXPECT_TRUE(activity.marks.empty());

  activity.last_time = 1700000100;
  EXPECT_TRUE(note_session_file_activity(activity, std::string(kRecordsSid), home, 1700000000));
  ASSERT_EQ(activity.marks.size(), 1u);
  EXPECT_EQ(activity.marks[0].at, 1700000100u);
  EXPECT_EQ(activity.marks[0].label, "session_file_mtime");
  activity.last_time = 1700000200;
  EXPECT_FALSE(note_session_file_activity(activity, std::string(kRecordsSid), home, 1700000000));
  EXPECT_FALSE(note_session_file_activity(activity, std::string("20250101_120000_ffffff"), home, 0));
}

TEST(StateDbTailer, MissingColumns) {
  Json rows = Json::array({message("assistant", "hello")});
  // No sessions.id: no route, the rows still read.
  auto legacy = home_with({{"preset", "legacy_session_id_only"},
                           {"sessions", Json::array({{{"session_id", kRecordsSid}, {"model", "m"}}})},
                           {"messages", rows}});
  auto cursor = *new_state_db_cursor(0, kRecordsSid);
  auto events = tail_state_db_activity(cursor, root_home(legacy));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "final_response");
  // No messages.session_id: nothing, and the cursor stays.
  auto no_column = home_with({{"preset", "messages_without_session_id"}});
  auto other = *new_state_db_cursor(0, kRecordsSid);
  EXPECT_TRUE(tail_state_db_activity(other, root_home(no_column)).empty());
  EXPECT_EQ(other.last_message_id, 0);
}
