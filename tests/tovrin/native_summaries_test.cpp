#include "tovrin/native_summaries.hpp"
#include "tovrin/native_classify.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "json/codec.hpp"
#include "support/fake_tovrin.hpp"
#include "tovrin/state_db.hpp"

using namespace ombrel;
using namespace ombrel::tovrin;
using Json = nlohmann::json;
using ombrel::test::fake_tovrin::FakeTovrin;

namespace {

std::string root_db(const FakeTovrin& t) { return (t.home().tovrin_home / "state.db").string(); }

std::vector<StateDbRow> all_session_rows(core::SqliteDb& db) {
  std::vector<StateDbRow> rows;
  auto stmt = db.prepare(R"(SELECT * FROM "sessions")");
  while (stmt && stmt->step().value_or(false)) {
    StateDbRow row;
    for (int i = 0; i < stmt->column_count(); ++i) row[core::ascii_lower(stmt->column_name(i))] = stmt->column_value(i);
    rows.push_back(std::move(row));
  }
  return rows;
}

struct StatementLog {
  std::vector<std::string> sql;
  StatementLog() {
    core::set_sqlite_statement_hook([this](std::string_view s) { sql.emplace_back(s); });
  }
  ~StatementLog() { core::set_sqlite_statement_hook({}); }
  std::size_t count_prefix(std::string_view prefix) const {
    return std::count_if(sql.begin(), sql.end(), [&](const std::string& s) { return s.starts_with(prefix); });
  }
};

}  // namespace

TEST(NativeSummaries, BatchStatementsFor1201Ids) {
  FakeTovrin t(Json{{"root", {{"state_db", {{"preset", "full"}, {"bulk", {{"sessions", 1201}, {"messages", 2}, {"seed", 7}}}}}}}});
  auto db = tovrin::StateDb::open(root_db(t), tovrin::StateDb::Use::kScan);
  ASSERT_TRUE(db);
  auto rows = all_session_rows(*db);
  ASSERT_EQ(rows.size(), 1201u);
  rows.push_back({{"id", std::string("../x")}});
  rows.push_back({{"id", std::string(".hidden")}});
  rows.push_back({{"id", std::string("")}});
  StatementLog log;
  auto stats = count_native_messages(*db, rows);
  EXPECT_EQ(log.count_prefix(R"(SELECT "session_id", COUNT(*) AS c FROM "messages" WHERE "session_id" IN ()"), 3u);
  EXPECT_EQ(log.count_prefix("SELECT \"id\",\"session_id\",\"role\",\"content\",\"api_content\",\"timestamp\",\"created_at\",\"active\" FROM ( SELECT "), 3u);
  EXPECT_EQ(log.count_prefix("PRAGMA"), 2u);
  EXPECT_EQ(log.sql.size(), 8u);
  EXPECT_EQ(stats.size(), 1201u);
  EXPECT_FALSE(stats.contains("../x"));
  std::string five_hundred = "?";
  for (int i = 1; i < 500; ++i) five_hundred += ",?";
  std::string two_hundred_one = "?";
  for (int i = 1; i < 201; ++i) two_hundred_one += ",?";
  EXPECT_NE(log.sql[1].find(" IN (" + five_hundred + ") "), std::string::npos);
  EXPECT_NE(log.sql[3].find(" IN (" + two_hundred_one + ") "), std::string::npos);
}

TEST(NativeSummaries, BatchedAndPerSessionPathsAgree) {
  for (int seed : {1, 2, 3}) {
    SCOPED_TRACE(seed);
    FakeTovrin t(Json{{"root",
                       {{"state_db",
                         {{"preset", seed == 2 ? "no_active" : "full"},
                          {"seed", Json::array({"active", "sources", "times", "blank_ids"})},
                          {"bulk", {{"sessions", 40}, {"messages", 7}, {"seed", seed}}}}}}}});
    auto db = tovrin::StateDb::open(root_db(t), tovrin::StateDb::Use::kScan);
    ASSERT_TRUE(db);
    ProfileRoutesCache routes(t.home().home.string());
    auto rows = all_session_rows(*db);
    auto stats = count_native_messages(*db, rows);
    std::size_t built = 0;
    for (const auto& row : rows) {
      auto id = first_present_text(row, {"id", "session_id"});
      const NativeMessageStats* s = nullptr;
      if (id) {
        if (auto it = stats.find(*id); it != stats.end()) s = &it->second;
      }
      auto batched = build_native_session_summary("default", "kivo", root_db(t), *db, row, routes, s);
      auto single = build_native_session_summary("default", "kivo", root_db(t), *db, row, routes, nullptr);
      ASSERT_EQ(batched.has_value(), single.has_value()) << id.value_or("?");
      if (!batched) continue;
      ++built;
      // A row without a start time is stamped with the current time on each build.
      if (!first_present_number(row, {"started_at", "created_at", "session_start"})) {
        single->session.created_at = batched->session.created_at;
        if (single->session.updated_at != batched->session.updated_at &&
            !first_present_number(row, {"ended_at", "last_activity_at", "updated_at", "last_updated"})) {
          single->session.updated_at = batched->session.updated_at;
        }
      }
      EXPECT_EQ(json::to_text(batched->session), json::to_text(single->session));
      EXPECT_EQ(batched->native_source, single->native_source);
    }
    EXPECT_GT(built, 20u);
  }
}

TEST(NativeSummaries, EntryRules) {
  FakeTovrin t(Json{{"root",
                     {{"state_db",
                       {{"preset", "full"},
                        {"sessions", Json::array({
                                         {{"id", "twelve"}, {"message_count", 12}},
                                         {{"id", "half"}, {"message_count", 0.5}},
                                         {{"id", "tooly"}, {"started_at", 1.7e12}},
                                         {{"id", "cron"}, {"source", "cron"}, {"started_at", 1}},
                                         {{"id", "hidden_cron"}, {"started_at", 1}},
                                         {{"id", "blank"}, {"started_at", 1}},
                                     })},
                        {"messages",
                         Json::array({
                             {{"session_id", "tooly"}, {"role", "assistant"}, {"content", "reply"}, {"timestamp", 100}, {"active", 1}},
                             {{"session_id", "tooly"}, {"role", "tool"}, {"content", "out"}, {"timestamp", 200}, {"active", 1}},
                             {{"session_id", "tooly"}, {"role", " User "}, {"content", nullptr}, {"api_content", "ok"},
                              {"timestamp", 50}, {"active", 1}},
                             {{"session_id", "tooly"}, {"role", "user"}, {"content", "gone"}, {"timestamp", 300},
                              {"active", 0}},
                             {{"session_id", "cron"}, {"role", "user"}, {"content", "You are running as a scheduled cron job"}, {"timestamp", 1}, {"active", 1}},
                             {{"session_id", "cron"}, {"role", "user"}, {"content", "my own words"}, {"timestamp", 2}, {"active", 1}},
                             {{"session_id", "hidden_cron"}, {"role", "user"}, {"content", "You are running as a scheduled cron job"}, {"timestamp", 1}, {"active", 1}},
                             {{"session_id", "blank"}, {"role", "assistant"}, {"content", "  "}, {"timestamp", 9}, {"active", 1}},
                         })}}}}}});
  auto db = tovrin::StateDb::open(root_db(t), tovrin::StateDb::Use::kScan);
  ASSERT_TRUE(db);
  ProfileRoutesCache routes(t.home().home.string());
  auto rows = all_session_rows(*db);
  auto find = [&](const char* id) -> const StateDbRow& {
    for (const auto& r : rows) {
      if (first_present_text(r, {"id"}) == id) return r;
    }
    throw std::runtime_error(id);
  };
  {
    StatementLog log;
    auto twelve = build_native_session_summary("default", "kivo", root_db(t), *db, find("twelve"), routes,
                                               std::make_unique<NativeMessageStats>(NativeMessageStats{5, RecentMessageSummary{}}).get());
    ASSERT_TRUE(twelve);
    EXPECT_EQ(twelve->session.message_count, 12u);
    EXPECT_TRUE(log.sql.empty()) << "stats with count and summary: no statement";
  }
  EXPECT_FALSE(build_native_session_summary("default", "kivo", root_db(t), *db, find("half"), routes));
  EXPECT_FALSE(build_native_session_summary("default", "kivo", root_db(t), *db, find("blank"), routes));
  EXPECT_FALSE(build_native_session_summary("default", "kivo", root_db(t), *db, {{"id", std::string("../x")}, {"message_count", std::int64_t{3}}}, routes));

  auto tooly = build_native_session_summary("default", "kivo", root_db(t), *db, find("tooly"), routes);
  ASSERT_TRUE(tooly);
  EXPECT_EQ(tooly->session.message_count, 2u);
  EXPECT_EQ(tooly->session.last_message_role, "assistant");
  EXPECT_EQ(core::format_rfc3339(*tooly->session.last_message_at), "1970-01-01T00:03:20Z");
  EXPECT_EQ(core::format_rfc3339(tooly->session.created_at), "2023-11-14T22:13:20Z");

  auto cron = build_native_session_summary("default", "kivo", root_db(t), *db, find("cron"), routes);
  ASSERT_TRUE(cron);
  EXPECT_FALSE(cron->session.automation);
  EXPECT_TRUE(cron->session.automation_origin);
  EXPECT_TRUE(cron->session.mixed_automation);
  auto hidden = build_native_session_summary("default", "kivo", root_db(t), *db, find("hidden_cron"), routes);
  ASSERT_TRUE(hidden);
  EXPECT_TRUE(hidden->session.automation);
  EXPECT_TRUE(hidden->session.automation_origin);

  auto stats = count_native_messages(*db, rows);
  EXPECT_FALSE(stats.at("blank").message_count);
  EXPECT_EQ(stats.at("blank").recent->latest_role, std::nullopt);
  EXPECT_TRUE(stats.at("blank").recent->last_message_at);
  EXPECT_EQ(stats.at("tooly").message_count, 2u);
}
