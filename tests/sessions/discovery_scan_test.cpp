// The discovery scans on real state.db files built by the platform stand-in:
// the probe's health classes, the automation lookup, and the native scan's
// selection, order, routing and failure counting.

#include "sessions/discovery/discovery_scan.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>

#include "core/sqlite.hpp"
#include "sessions/discovery/discovery_outcome.hpp"
#include "support/layout.hpp"
#include "support/fake_tovrin.hpp"
#include "support/scoped_env.hpp"
#include "support/service_context.hpp"
#include "support/sqlite_statements.hpp"

namespace ombrel::sessions {
namespace {

using Json = nlohmann::json;
using test::fake_tovrin::FakeTovrin;

std::string profile_db(const FakeTovrin& t, const std::string& profile) {
  if (profile == "default") return (t.home().tovrin_home / "state.db").string();
  return (t.home().tovrin_home / "profiles" / profile / "state.db").string();
}

Json row(const std::string& id, const std::string& source, Json extra = Json::object()) {
  Json r = {{"id", id}, {"source", source}, {"message_count", 2}, {"title", "Title " + id}, {"active", 1}};
  r.update(extra);
  return r;
}

Json full_db(Json rows) { return Json{{"preset", "full"}, {"sessions", std::move(rows)}}; }

std::vector<std::string> ids_of(const std::vector<tovrin::NativeSessionRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.session.id);
  return out;
}

// Statements started anywhere in the process, for the tests that look at SQL.
struct StatementLog {
  std::vector<std::string> sql;
  test::ScopedSqliteStatementObserver observing{[this](std::string_view s) { sql.emplace_back(s); }};
};

class DiscoveryScan : public ::testing::Test {
 protected:
  void use(const FakeTovrin& t) {
    layout = std::make_unique<tovrin::Layout>(test::layout_for_home(t.home().home.string()));
    routes = std::make_unique<tovrin::ProfileRoutesCache>(layout->home(), ombrel::core::process_diag_output());
  }
  DiscoveryScanResult scan(const std::optional<std::string>& filter) {
    return run_native_session_scan(*layout, *routes, filter, test::service_context_on(core::real_clock()));
  }
  std::unique_ptr<tovrin::Layout> layout;
  std::unique_ptr<tovrin::ProfileRoutesCache> routes;
};

TEST_F(DiscoveryScan, ProbeSortsFailuresIntoHealthClasses) {
  FakeTovrin t(Json{{"root", {{"state_db", {{"preset", "corrupt"}}}}},
                    {"profiles", {{"work", {{"state_db", full_db(Json::array({row("s1", "telegram")}))}}}}}});
  const std::string missing = (t.home().tovrin_home / "profiles" / "none" / "state.db").string();
  auto lock = test::fake_tovrin::lock_db(profile_db(t, "work"));

  struct Case {
    std::string path;
    std::string line;  // the start of what is written
  } cases[] = {
      {profile_db(t, "default"), "[chat-v3-discovery] outcome=degraded class=malformed_state_db operation=schema_probe path=" +
                                     profile_db(t, "default") + " error=file is not a database"},
      {profile_db(t, "work"), "[chat-v3-discovery] outcome=degraded class=busy_state_db operation=schema_probe path=" +
                                  profile_db(t, "work") + " error=database is locked"},
      {missing, "[chat-v3-discovery] outcome=degraded class=sqlite_open_failed operation=open path=" + missing + "\n"},
  };
  ScanCounters counters;
  std::uint64_t failures = 0;
  for (const auto& c : cases) {
    DiscoveryOutcome outcome;
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(probe_state_db(c.path, core::process_diag_output(), &outcome, &counters));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "no busy waiting";
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.substr(0, c.line.size()), c.line) << err;
    EXPECT_EQ(counters.failures, ++failures);
    EXPECT_EQ(outcome.last(), "degraded");
  }
  EXPECT_EQ(state_db_health_class("Database Disk Image Is Malformed"), "malformed_state_db");
  EXPECT_EQ(state_db_health_class("database table is locked"), "busy_state_db");
  EXPECT_EQ(state_db_health_class("no such table: x"), "sqlite_schema_read_failed");

  lock.stop();
  ScanCounters opened;
  auto db = probe_state_db(profile_db(t, "work"), core::process_diag_output(), nullptr, &opened);
  ASSERT_TRUE(db);
  EXPECT_EQ(opened.statements, 0u) << "the probe's own statement is not counted";
  auto stmt = db->prepare("SELECT id FROM sessions");
  ASSERT_TRUE(stmt);
  while (stmt->step().value_or(false)) {
  }
  stmt->reset();
  ASSERT_TRUE(stmt->step());
  EXPECT_EQ(opened.statements, 2u) << "one count per start, not per row";
  EXPECT_EQ(opened.failures, 0u);
}

TEST_F(DiscoveryScan, AutomationLookupChunksAndSources) {
  FakeTovrin t(Json{{"root", {{"state_db", full_db(Json::array({row("s-sched", "scheduler"), row("s-tg", "telegram"),
                                                                 {{"id", "s-null"}, {"message_count", 1}}}))}}},
                    {"profiles",
                     {{"legacy", {{"state_db", {{"preset", "legacy_session_id_only"},
                                                {"sessions", Json::array({{{"session_id", "l-1"}, {"source", "cron"}}})}}}}},
                      {"nosource", {{"state_db", {{"preset", "no_source"}, {"sessions", Json::array({{{"id", "n-1"}}})}}}}}}}});
  use(t);
  std::vector<AutomationCandidate> candidates = {
      {"default", "s-sched"}, {"default", "s-tg"}, {"default", "s-null"},  {"legacy", " l-1 "},
      {"legacy", "l-1"},      {"nosource", "n-1"}, {"ghost", "cron_42"},   {" default", "cron_7"},
      {" default", "s-sched"},
  };
  for (int i = 0; i < 1201; ++i) candidates.push_back({"default", "bulk-" + std::to_string(i)});

  StatementLog log;
  testing::internal::CaptureStderr();
  const auto keys = scan_automation_sessions(*layout, candidates, core::process_diag_output());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "unreadable profiles are left out silently";
  EXPECT_EQ(keys, (std::set<std::string>{"default:s-sched", "legacy:l-1", "ghost:cron_42", "default:cron_7"}));

  std::vector<std::size_t> marks;
  bool legacy_seen = false;
  for (const auto& sql : log.sql) {
    if (!sql.starts_with("SELECT")) continue;
    if (sql.find(R"(SELECT "session_id", "source" FROM "sessions" WHERE "session_id" IN ()") == 0) legacy_seen = true;
    if (sql.find(R"(WHERE "id" IN ()") != std::string::npos) {
      marks.push_back(static_cast<std::size_t>(std::count(sql.begin(), sql.end(), '?')));
    }
  }
  std::sort(marks.begin(), marks.end());
  EXPECT_EQ(marks, (std::vector<std::size_t>{201 + 3, 500, 500})) << "1,204 ids of one profile in three statements";
  EXPECT_TRUE(legacy_seen);
}

TEST_F(DiscoveryScan, NativeScanSelectsOrdersAndRoutes) {
  FakeTovrin t(Json{
      {"root",
       {{"profile_routes", "string"},
        {"state_db",
         full_db(Json::array({row("tg-old", "telegram", {{"updated_at", 1700000100}, {"chat_id", "999"}}),
                              row("tg-routed", "telegram", {{"updated_at", 1700000300}, {"chat_id", "1001"}}),
                              row("tg-new", "telegram", {{"updated_at", 1700000400}}),
                              row("tg-off", "telegram", {{"updated_at", 1700000500}, {"active", 0}}),
                              row("tg-null", "telegram", {{"updated_at", 1700000500}, {"active", nullptr}}),
                              row(" tg-new ", "telegram", {{"updated_at", 1700000350}}),
                              row("om-1", "ombrel", {{"updated_at", 1700000200}}),
                              row("om-cron", "cron", {{"updated_at", 1700000200}}),
                              row("cli-1", "cli", {{"updated_at", 1700000200}})}))}}},
      {"profiles",
       {{"work", {{"state_db", {{"preset", "no_order_columns"},
                                {"sessions", Json::array({{{"session_id", "w-1"}, {"source", "ombrel"}, {"message_count", 1}, {"active", 1}},
                                                          {{"session_id", "w-2"}, {"source", "ombrel"}, {"message_count", 1}, {"active", 1}}})}}}}}}}});
  use(t);
  auto all = scan(std::nullopt);
  EXPECT_EQ(all.failures, 0u);
  EXPECT_GT(all.statements, 0u);
  EXPECT_EQ(ids_of(all.records),
            (std::vector<std::string>{"native:default:tg-new", "native:default:tg-routed", "native:default:tg-old",
                                      "native:default:om-1", "native:work:w-2", "native:work:w-1"}));
  EXPECT_EQ(all.records[0].session.agent_id, "kivo");
  EXPECT_EQ(all.records[1].session.agent_id, "work") << "chat 1001 is routed to work";
  EXPECT_EQ(all.records[0].session.source, "telegram");
  EXPECT_EQ(all.records[3].session.source, "native-tovrin");
  EXPECT_EQ(all.records[4].session.agent_id, "work");
  EXPECT_EQ(scan(std::nullopt).statements, all.statements)
      << "a scan starts from nothing, not from what the last one counted";

  auto work = scan("work");
  EXPECT_EQ(ids_of(work.records),
            (std::vector<std::string>{"native:default:tg-routed", "native:work:w-2", "native:work:w-1"}));
  auto kivo = scan("kivo");
  EXPECT_EQ(ids_of(kivo.records), (std::vector<std::string>{"native:default:tg-new", "native:default:tg-old",
                                                            "native:default:om-1"}));
}

TEST_F(DiscoveryScan, OneBrokenDatabaseOfTwo) {
  FakeTovrin t(Json{{"root", {{"state_db", {{"preset", "corrupt"}}}}},
                    {"profiles", {{"work", {{"state_db", full_db(Json::array({row("w-1", "telegram")}))}}}}}});
  use(t);
  testing::internal::CaptureStderr();
  auto result = scan(std::nullopt);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(result.failures, 2u) << "each half probes the broken file";
  EXPECT_EQ(ids_of(result.records), (std::vector<std::string>{"native:work:w-1"}));
  testing::internal::CaptureStderr();
  EXPECT_EQ(scan(std::nullopt).failures, 2u) << "the next scan counts its own";
  testing::internal::GetCapturedStderr();
}

TEST_F(DiscoveryScan, OnlyTheNewest2000RowsAreRead) {
  FakeTovrin t(Json{{"root", {{"state_db", {{"preset", "full"},
                                            {"bulk", {{"sessions", 2001}, {"messages", 1}, {"seed", 3},
                                                      {"sources", {{"telegram", 1}}}, {"prefix", "b-"}}}}}}}});
  use(t);
  // The oldest row by the ordering column the scan uses.
  std::string oldest;
  {
    auto db = core::SqliteDb::open(profile_db(t, "default"), core::kSqliteOpenReadOnly);
    ASSERT_TRUE(db);
    auto stmt = db->prepare(R"(SELECT id FROM sessions ORDER BY "updated_at" ASC LIMIT 1)");
    ASSERT_TRUE(stmt && stmt->step().value_or(false));
    oldest = std::string(stmt->column_raw_text(0));
  }
  auto result = scan(std::nullopt);
  ASSERT_EQ(result.records.size(), 2000u);
  for (const auto& r : result.records) EXPECT_NE(r.session.tovrin_session_id, oldest);
}

}  // namespace
}  // namespace ombrel::sessions
