#include "tovrin/native/native_summaries.hpp"
#include "tovrin/native/native_classify.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <span>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/text/text.hpp"
#include "json/codec.hpp"
#include "support/fake_tovrin.hpp"
#include "support/sqlite_statements.hpp"
#include "tovrin/state/state_db.hpp"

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
  test::ScopedSqliteStatementObserver observing{[this](std::string_view s) { sql.emplace_back(s); }};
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
  // Without their own counts, so that every session is counted in batches.
  for (auto& row : rows) row.erase("message_count");
  rows.push_back({{"id", std::string("../x")}});
  rows.push_back({{"id", std::string(".hidden")}});
  rows.push_back({{"id", std::string("")}});
  StatementLog log;
  auto stats = count_native_messages(*db, rows);
  EXPECT_EQ(log.count_prefix(R"(SELECT "session_id", COUNT(*) AS c FROM "messages" WHERE "session_id" IN ()"), 3u);
  EXPECT_EQ(log.count_prefix("SELECT \"session_id\",\"role\",\"content\",\"api_content\",\"timestamp\",\"created_at\",\"active\" FROM ( SELECT "), 3u);
  EXPECT_EQ(log.count_prefix("PRAGMA"), 1u);
  EXPECT_EQ(log.sql.size(), 7u);
  EXPECT_EQ(stats.size(), 1201u);
  EXPECT_FALSE(stats.contains("../x"));
  std::string five_hundred = "?";
  for (int i = 1; i < 500; ++i) five_hundred += ",?";
  std::string two_hundred_one = "?";
  for (int i = 1; i < 201; ++i) two_hundred_one += ",?";
  EXPECT_NE(log.sql[1].find(" IN (" + five_hundred + ") "), std::string::npos);
  EXPECT_NE(log.sql[3].find(" IN (" + two_hundred_one + ") "), std::string::npos);
  for (const std::string& sql : log.sql) {
    if (sql.find("ROW_NUMBER()") != std::string::npos) EXPECT_EQ(sql.find(R"(, "content",)"), std::string::npos) << sql;
  }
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
    ProfileRoutesCache routes(t.home().home.string(), ombrel::core::process_diag_output());
    core::ManualClock clock{core::Clock::WallTime(std::chrono::seconds(1'800'000'000))};
    auto rows = all_session_rows(*db);
    auto stats = count_native_messages(*db, rows);
    std::size_t built = 0;
    for (const auto& row : rows) {
      auto id = first_present_text(row, {"id", "session_id"});
      const NativeMessageStats* s = nullptr;
      if (id) {
        if (auto it = stats.find(*id); it != stats.end()) s = &it->second;
      }
      auto batched = build_native_session_summary("default", "kivo", root_db(t), *db, row, routes, clock, s);
      auto single = build_native_session_summary("default", "kivo", root_db(t), *db, row, routes, clock, nullptr);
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
  ProfileRoutesCache routes(t.home().home.string(), ombrel::core::process_diag_output());
  core::ManualClock clock{core::Clock::WallTime(std::chrono::seconds(1'800'000'000))};
  auto rows = all_session_rows(*db);
  auto find = [&](const char* id) -> const StateDbRow& {
    for (const auto& r : rows) {
      if (first_present_text(r, {"id"}) == id) return r;
    }
    throw std::runtime_error(id);
  };
  {
    StatementLog log;
    auto twelve = build_native_session_summary("default", "kivo", root_db(t), *db, find("twelve"), routes, clock,
                                               std::make_unique<NativeMessageStats>(NativeMessageStats{5, RecentMessageSummary{}}).get());
    ASSERT_TRUE(twelve);
    EXPECT_EQ(twelve->session.message_count, 12u);
    EXPECT_TRUE(log.sql.empty()) << "stats with count and summary: no statement";
  }
  EXPECT_FALSE(build_native_session_summary("default", "kivo", root_db(t), *db, find("half"), routes, clock));
  EXPECT_FALSE(build_native_session_summary("default", "kivo", root_db(t), *db, find("blank"), routes, clock));
  EXPECT_FALSE(build_native_session_summary("default", "kivo", root_db(t), *db, {{"id", std::string("../x")}, {"message_count", std::int64_t{3}}}, routes, clock));

  auto tooly = build_native_session_summary("default", "kivo", root_db(t), *db, find("tooly"), routes, clock);
  ASSERT_TRUE(tooly);
  EXPECT_EQ(tooly->session.message_count, 2u);
  EXPECT_EQ(tooly->session.last_message_role, "assistant");
  EXPECT_EQ(core::format_rfc3339(*tooly->session.last_message_at), "1970-01-01T00:03:20Z");
  EXPECT_EQ(core::format_rfc3339(tooly->session.created_at), "2023-11-14T22:13:20Z");

  auto cron = build_native_session_summary("default", "kivo", root_db(t), *db, find("cron"), routes, clock);
  ASSERT_TRUE(cron);
  EXPECT_FALSE(cron->session.automation);
  EXPECT_TRUE(cron->session.automation_origin);
  EXPECT_TRUE(cron->session.mixed_automation);
  auto hidden = build_native_session_summary("default", "kivo", root_db(t), *db, find("hidden_cron"), routes, clock);
  ASSERT_TRUE(hidden);
  EXPECT_TRUE(hidden->session.automation);
  EXPECT_TRUE(hidden->session.automation_origin);

  auto stats = count_native_messages(*db, rows);
  EXPECT_FALSE(stats.at("blank").message_count);
  EXPECT_EQ(stats.at("blank").recent->latest_role, std::nullopt);
  EXPECT_TRUE(stats.at("blank").recent->last_message_at);
  EXPECT_EQ(stats.at("tooly").message_count, 2u);
}

namespace {

// The statements the summaries ran before they were narrowed, kept here as
// the reference: every row counted, and the 64 newest messages of each
// session read whole (every column, content included) into row maps.
std::map<std::string, NativeMessageStats, std::less<>> reference_stats(core::SqliteDb& db,
                                                                       const std::vector<StateDbRow>& rows) {
  std::map<std::string, NativeMessageStats, std::less<>> out;
  std::vector<std::string> ids;
  for (const auto& row : rows) {
    auto id = first_present_text(row, {"id", "session_id"});
    if (id && is_safe_native_session_id(*id)) ids.push_back(*id);
  }
  auto cols = probe_table_columns(db, "messages");
  if (ids.empty() || !cols || !cols->contains("session_id") || !cols->contains("role")) return out;
  const bool content = cols->contains("content");
  const bool api = cols->contains("api_content");
  const std::string active = cols->contains("active") ? R"( AND "active" != 0)" : "";
  std::string text;
  if (content && api) {
    text = R"(("content" IS NOT NULL AND trim("content") <> '' OR "api_content" IS NOT NULL AND trim("api_content") <> ''))";
  } else if (content || api) {
    const char* c = content ? "content" : "api_content";
    text = fmt::format(R"("{0}" IS NOT NULL AND trim("{0}") <> '')", c);
  }
  std::string list;
  for (const char* c : {"id", "session_id", "role", "content", "api_content", "timestamp", "created_at", "active"}) {
    if (!cols->contains(c)) continue;
    if (!list.empty()) list += ",";
    list += fmt::format("\"{}\"", c);
  }
  std::optional<std::string> order;
  for (const char* c : {"timestamp", "created_at", "id"}) {
    if (!order && cols->contains(c)) order = c;
  }
  for (std::size_t start = 0; start < ids.size(); start += 500) {
    const std::span<const std::string> batch(ids.data() + start, std::min<std::size_t>(500, ids.size() - start));
    std::string marks;
    for (std::size_t i = 0; i < batch.size(); ++i) marks += i ? ",?" : "?";
    if (!text.empty()) {
      auto stmt = db.prepare(fmt::format(
          R"(SELECT "session_id", COUNT(*) AS c FROM "messages" WHERE "session_id" IN ({}) AND lower(trim("role")) IN ('user', 'assistant'){} AND {} GROUP BY "session_id")",
          marks, active, text));
      if (stmt && bind_text_params(*stmt, batch)) {
        while (stmt->step().value_or(false)) {
          if (stmt->column_kind(0) != core::SqliteKind::text) continue;
          out[core::utf8_lossy(stmt->column_raw_text(0))].message_count =
              static_cast<std::uint32_t>(std::clamp<std::int64_t>(stmt->column_int64(1), 0, 4294967295));
        }
      }
    }
    if (!order) continue;
    auto stmt = db.prepare(fmt::format(
        R"(SELECT {} FROM ( SELECT {}, ROW_NUMBER() OVER (PARTITION BY "session_id" ORDER BY "{}" DESC) AS rn FROM "messages" WHERE "session_id" IN ({}){} ) WHERE rn <= 64)",
        list, list, *order, marks, active));
    if (!stmt || !bind_text_params(*stmt, batch)) continue;
    std::map<std::string, std::vector<StateDbRow>, std::less<>> grouped;
    while (stmt->step().value_or(false)) {
      StateDbRow row;
      for (int i = 0; i < stmt->column_count(); ++i) row[core::ascii_lower(stmt->column_name(i))] = stmt->column_value(i);
      if (auto sid = first_present_text(row, {"session_id"})) grouped[*sid].push_back(std::move(row));
    }
    for (const auto& [sid, session_rows] : grouped) {
      RecentMessageSummary s;
      for (const auto& row : session_rows) {
        if (first_present_number(row, {"active"}) == 0.0) continue;
        if (!s.last_message_at) {
          if (auto n = first_present_number(row, {"timestamp", "created_at"})) s.last_message_at = epoch_number_to_datetime(*n);
        }
        auto role = first_present_text(row, {"role"});
        if (!role) continue;
        const std::string lower = core::ascii_lower(*role);
        if (lower != "user" && lower != "assistant") continue;
        auto body = first_present_text(row, {"content", "api_content"});
        if (!body || core::trim(*body).empty()) continue;
        if (!s.latest_role) s.latest_role = lower;
        if (lower == "user") (is_cron_prompt(*body) ? s.has_cron_user_message : s.has_plain_user_message) = true;
      }
      out[sid].recent = s;
    }
  }
  return out;
}

}  // namespace

// The narrowed statements build the same records as the reference, row for
// row, over the stand-in's presets, seed sets (odd value kinds, inactive
// rows, text times) and bulk sessions, with messages whose content is
// blank, Unicode white space only, non-ASCII only or a cron prompt, and
// rows that carry no count of their own.
TEST(NativeSummaries, NarrowedStatementsBuildTheReferenceRecords) {
  const Json odd_messages = Json::array({
      {{"session_id", "odd"}, {"role", "assistant"}, {"content", "\u3000\u00a0 "}, {"timestamp", 5}, {"active", 1}},
      {{"session_id", "odd"}, {"role", "assistant"}, {"content", "\u3042\u3044"}, {"timestamp", 4}, {"active", 1}},
      {{"session_id", "odd"}, {"role", " USER "}, {"content", "\u2003"}, {"api_content", "ZUZOVEVU scheduled cron"},
       {"timestamp", 3}, {"active", 1}},
      {{"session_id", "odd"}, {"role", "user"}, {"content", {{"integer", 7}}}, {"timestamp", 2}, {"active", 1}},
      {{"session_id", "odd"}, {"role", "tool"}, {"content", {{"blob_b64", "AAE="}}}, {"timestamp", 1}, {"active", 1}},
      {{"session_id", "tie"}, {"role", "user"}, {"content", "first"}, {"timestamp", 9}, {"active", 1}},
      {{"session_id", "tie"}, {"role", "assistant"}, {"content", "second"}, {"timestamp", 9}, {"active", 1}},
  });
  const Json odd_sessions = Json::array({{{"id", "odd"}, {"source", "telegram"}, {"started_at", 1}},
                                         {{"id", "tie"}, {"source", "ombrel"}, {"started_at", 1}}});
  const struct {
    const char* preset;
    Json seed;
    int sessions;
    int messages;
  } cases[] = {
      {"full", Json::array({"value_kinds"}), 30, 7},
      {"no_active", Json::array({"times", "sources"}), 30, 5},
      {"no_active", Json::array({"active", "blank_ids"}), 20, 3},
      {"no_billing_base_url", Json::array({"sources"}), 20, 4},
      {"full", Json::array({"active", "times"}), 300, 70},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.preset) + " " + c.seed.dump());
    Json spec{{"preset", c.preset},
              {"seed", c.seed},
              {"bulk", {{"sessions", c.sessions}, {"messages", c.messages}, {"seed", c.sessions}}}};
    if (std::string(c.preset) == "full") {
      spec["sessions"] = odd_sessions;
      spec["messages"] = odd_messages;
    }
    FakeTovrin t(Json{{"root", {{"state_db", spec}}}});
    auto db = tovrin::StateDb::open(root_db(t), tovrin::StateDb::Use::kScan);
    ASSERT_TRUE(db);
    ProfileRoutesCache routes(t.home().home.string(), ombrel::core::process_diag_output());
    core::ManualClock clock{core::Clock::WallTime(std::chrono::seconds(1'800'000'000))};
    auto rows = all_session_rows(*db);
    // Half the rows lose their own count, so both count paths are compared.
    for (std::size_t i = 0; i < rows.size(); i += 2) rows[i].erase("message_count");
    const auto narrowed = count_native_messages(*db, rows);
    const auto reference = reference_stats(*db, rows);
    std::size_t built = 0;
    for (const auto& row : rows) {
      auto id = first_present_text(row, {"id", "session_id"});
      if (!id) continue;
      const auto n = narrowed.find(*id);
      const auto r = reference.find(*id);
      auto ours = build_native_session_summary("default", "kivo", root_db(t), *db, row, routes, clock,
                                               n == narrowed.end() ? nullptr : &n->second);
      auto theirs = build_native_session_summary("default", "kivo", root_db(t), *db, row, routes, clock,
                                                 r == reference.end() ? nullptr : &r->second);
      ASSERT_EQ(ours.has_value(), theirs.has_value()) << *id;
      if (!ours) continue;
      ++built;
      if (!first_present_number(row, {"started_at", "created_at", "session_start"})) {
        ours->session.created_at = theirs->session.created_at;
        ours->session.updated_at = theirs->session.updated_at;
      }
      EXPECT_EQ(json::to_text(ours->session), json::to_text(theirs->session)) << *id;
      if (r != reference.end() && n != narrowed.end()) EXPECT_EQ(n->second.recent, r->second.recent) << *id;
    }
    EXPECT_GT(built, 10u);
  }
}
