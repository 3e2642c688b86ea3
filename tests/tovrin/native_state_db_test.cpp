#include "tovrin/native/native_state_db.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/time/time.hpp"
#include "support/fake_tovrin.hpp"
#include "support/sqlite_statements.hpp"
#include "support/temp_dir.hpp"
#include "tovrin/state/state_db.hpp"

namespace fs = std::filesystem;
using namespace ombrel;
using namespace ombrel::tovrin;
using ombrel::test::fake_tovrin::FakeTovrin;
using Json = nlohmann::json;

namespace {

std::string profile_db(const FakeTovrin& t, const std::string& profile) {
  if (profile == "default") return (t.home().tovrin_home / "state.db").string();
  return (t.home().tovrin_home / "profiles" / profile / "state.db").string();
}

std::vector<std::string> names_of(const std::vector<StateDbLocation>& list) {
  std::vector<std::string> out;
  for (const auto& loc : list) out.push_back(loc.profile + "/" + loc.agent_id);
  return out;
}

std::vector<std::string> dir_order(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace

TEST(NativeStateDbListing, RootFirstThenProfilesInDirectoryOrder) {
  FakeTovrin t(Json{{"profiles",
                     {{"work", Json::object()}, {"night", Json::object()}, {"empty", {{"state_db", false}}}}},
                    {"files", {{".tovrin/profiles/notes.txt", "not a profile"}}}});
  // A profile folder whose name is not UTF-8 is passed over.
  fs::path bad = t.home().tovrin_home / "profiles" / std::string("caf\xe9", 4);
  fs::create_directories(bad);
  fs::copy_file(profile_db(t, "work"), bad / "state.db");

  std::vector<std::string> expected = {"default/kivo"};
  for (const auto& name : dir_order(t.home().tovrin_home / "profiles")) {
    if (name == "work" || name == "night") expected.push_back(name + "/" + name);
  }
  auto all = list_state_db_paths_in(t.home().home.string(), std::nullopt);
  EXPECT_EQ(names_of(all), expected);
  EXPECT_EQ(all[0].path, profile_db(t, "default"));

  EXPECT_EQ(names_of(list_state_db_paths_in(t.home().home.string(), "kivo")), std::vector<std::string>{"default/kivo"});
  EXPECT_TRUE(list_state_db_paths_in(t.home().home.string(), "default").empty());
  auto work = list_state_db_paths_in(t.home().home.string(), "work");
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(work[0].path, profile_db(t, "work"));
}

TEST(NativeStateDbListing, RootDatabaseKinds) {
  struct Case {
    const char* preset;
    bool listed;
  } cases[] = {{"directory", false}, {"dangling_symlink", false}, {"symlink_to_file", true}, {"corrupt", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preset);
    FakeTovrin t(Json{{"root", {{"state_db", {{"preset", c.preset}}}}}});
    auto list = list_state_db_paths_in(t.home().home.string(), std::nullopt);
    EXPECT_EQ(list.size(), c.listed ? 1u : 0u);
  }
}

TEST(NativeStateDbListing, HomeWithoutPlatformRootListsNothing) {
  test::TempDir dir;
  EXPECT_TRUE(list_state_db_paths_in(dir.str(), std::nullopt).empty());
}

TEST(NativeStateDbOpen, FailuresAreValues) {
  test::TempDir dir;
  auto missing = tovrin::StateDb::open((dir.path() / "missing.db").string(), tovrin::StateDb::Use::kScan);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(fs::exists(dir.path() / "missing.db")) << "opening must never create the file";

  auto nul = tovrin::StateDb::open(std::string("a\0b", 3), tovrin::StateDb::Use::kScan);
  ASSERT_FALSE(nul);
  EXPECT_NE(nul.error().message.find("NUL"), std::string::npos);

  FakeTovrin t(Json{{"root", {{"state_db", {{"preset", "corrupt"}}}}}});
  auto corrupt = tovrin::StateDb::open(profile_db(t, "default"), tovrin::StateDb::Use::kScan);
  // SQLite reads the header lazily: the open may succeed, every read fails.
  if (corrupt) {
    EXPECT_FALSE(probe_table_columns(*corrupt, "sessions"));
    EXPECT_FALSE(query_state_db_rows(*corrupt, "sessions", "x", true));
  }
}

TEST(NativeStateDbOpen, ReadOnlyConnectionCannotWrite) {
  FakeTovrin t;
  auto db = tovrin::StateDb::open(profile_db(t, "default"), tovrin::StateDb::Use::kScan);
  ASSERT_TRUE(db) << db.error().message;
  auto stmt = db->prepare("DELETE FROM sessions");
  ASSERT_TRUE(stmt);
  auto done = stmt->step();
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().message.find("readonly"), std::string::npos) << done.error().message;
}

TEST(NativeStateDbQuery, StatementPerPreset) {
  struct Case {
    const char* preset;
    const char* sessions_single;
    const char* messages_many;
  } cases[] = {
      {"basic",
       R"(SELECT "id", "title", "source", "model", "billing_provider", "origin_json", "started_at", "ended_at", "archived", "message_count" FROM "sessions" WHERE "id" = ?1 ORDER BY "ended_at" DESC LIMIT 1)",
       R"(SELECT "id", "session_id", "role", "content", "timestamp", "reasoning", "reasoning_content", "reasoning_details", "codex_reasoning_items", "tool_calls", "tool_name", "active" FROM "messages" WHERE "session_id" = ?1 ORDER BY "timestamp" DESC LIMIT 5000)"},
      {"full",
       R"(SELECT "id", "session_id", "title", "display_name", "source", "chat_id", "model", "billing_provider", "origin_json", "metadata", "meta", "started_at", "created_at", "ended_at", "last_activity_at", "updated_at", "last_updated", "active", "archived", "message_count" FROM "sessions" WHERE "session_id" = ?1 ORDER BY "updated_at" DESC LIMIT 1)",
       R"(SELECT "id", "session_id", "role", "content", "api_content", "timestamp", "created_at", "reasoning", "reasoning_content", "reasoning_details", "codex_reasoning_items", "tool_calls", "tool_name", "active" FROM "messages" WHERE "session_id" = ?1 ORDER BY "created_at" DESC LIMIT 5000)"},
      {"upper_case_columns", R"(SELECT "id", "title" FROM "sessions" WHERE "id" = ?1 ORDER BY "id" DESC LIMIT 1)",
       nullptr},
      {"no_order_columns", nullptr, nullptr},
      {"no_sessions_table", "", nullptr},
      {"messages_without_session_id", nullptr,
       R"(SELECT "id", "role", "content", "api_content", "timestamp", "created_at", "reasoning", "reasoning_content", "reasoning_details", "codex_reasoning_items", "tool_calls", "tool_name", "active" FROM "messages" ORDER BY "created_at" DESC LIMIT 5000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preset);
    FakeTovrin t(Json{{"root", {{"state_db", {{"preset", c.preset}}}}}});
    auto db = tovrin::StateDb::open(profile_db(t, "default"), tovrin::StateDb::Use::kScan);
    ASSERT_TRUE(db);
    auto sessions = probe_table_columns(*db, "sessions");
    auto messages = probe_table_columns(*db, "messages");
    ASSERT_TRUE(sessions && messages);
    if (c.sessions_single) {
      auto sql = state_db_select_sql("sessions", *sessions, true);
      EXPECT_EQ(sql.value_or(""), c.sessions_single);
    }
    if (c.messages_many) {
      auto sql = state_db_select_sql("messages", *messages, false);
      EXPECT_EQ(sql.value_or(""), c.messages_many);
    }
  }
}

TEST(NativeStateDbQuery, OrderFallsBackToRowidAndUnknownTablesGiveNothing) {
  std::set<std::string, std::less<>> cols = {"session_id", "title"};
  EXPECT_EQ(state_db_select_sql("sessions", cols, false).value_or(""),
            R"(SELECT "session_id", "title" FROM "sessions" WHERE "session_id" = ?1 ORDER BY rowid DESC LIMIT 5000)");
  EXPECT_FALSE(state_db_select_sql("sessions", {{"unrelated"}}, true));
  EXPECT_FALSE(state_db_select_sql("sqlite_master", {{"name"}}, true));
}

TEST(NativeStateDbQuery, RowsAndAbsentData) {
  FakeTovrin t(Json{{"root",
                     {{"state_db",
                       {{"preset", "full"},
                        {"sessions", {{{"id", "s1"}, {"title", "First"}, {"updated_at", 5}, {"archived", "nan"}}}},
                        {"messages",
                         {{{"session_id", "s1"}, {"role", "user"}, {"content", "a"}, {"created_at", 1}},
                          {{"session_id", "s1"}, {"role", "assistant"}, {"content", "b"}, {"created_at", 2}},
                          {{"session_id", "s2"}, {"role", "user"}, {"content", "c"}, {"created_at", 3}}}}}}}},
                    {"profiles", {{"nosess", {{"state_db", {{"preset", "no_sessions_table"}}}}},
                                  {"noid", {{"state_db", {{"preset", "messages_without_session_id"}}}}}}}});
  auto db = tovrin::StateDb::open(profile_db(t, "default"), tovrin::StateDb::Use::kScan);
  ASSERT_TRUE(db);
  auto rows = query_state_db_rows(*db, "sessions", "s1", true);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(first_present_text((*rows)[0], {"title"}), "First");
  auto archived = first_present_number((*rows)[0], {"archived"});
  ASSERT_TRUE(archived);
  EXPECT_TRUE(std::isnan(*archived));

  auto none = query_state_db_rows(*db, "sessions", "nope", true);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto msgs = query_state_db_rows(*db, "messages", "s1", false);
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ(first_present_text((*msgs)[0], {"content"}), "b") << "newest first";
  EXPECT_FALSE(query_state_db_rows(*db, "other", "s1", false));

  auto nosess = tovrin::StateDb::open(profile_db(t, "nosess"), tovrin::StateDb::Use::kScan);
  ASSERT_TRUE(nosess);
  EXPECT_FALSE(query_state_db_rows(*nosess, "sessions", "s1", true)) << "a missing table gives nothing";
  auto noid = tovrin::StateDb::open(profile_db(t, "noid"), tovrin::StateDb::Use::kScan);
  ASSERT_TRUE(noid);
  EXPECT_FALSE(query_state_db_rows(*noid, "messages", "s1", false)) << "no filter: the bind fails";
}

TEST(NativeStateDbQuery, NonUtf8TextIsDecodedLossily) {
  FakeTovrin t(Json{{"root", {{"state_db", {{"preset", "full"}, {"sessions", {{{"id", "s1"}}}}}}}}});
  // The builder writes JSON text only; put raw bytes in with our own connection.
  {
    auto rw = core::SqliteDb::open(profile_db(t, "default"), 0x02);
    ASSERT_TRUE(rw);
    auto stmt = rw->prepare("UPDATE sessions SET title = CAST(X'4361C3A9FF21' AS TEXT)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->step());
  }
  auto db = tovrin::StateDb::open(profile_db(t, "default"), tovrin::StateDb::Use::kScan);
  auto rows = query_state_db_rows(*db, "sessions", "s1", true);
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ(first_present_text((*rows)[0], {"title"}), "Ca\xc3\xa9\xef\xbf\xbd!");
}

TEST(NativeStateDbQuery, LockedDatabaseFailsAtOnce) {
  FakeTovrin t(Json{{"root", {{"state_db", {{"preset", "full"}, {"sessions", {{{"id", "s1"}}}}}}}}});
  auto lock = test::fake_tovrin::lock_db(profile_db(t, "default"));
  auto db = tovrin::StateDb::open(profile_db(t, "default"), tovrin::StateDb::Use::kScan);
  ASSERT_TRUE(db);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(query_state_db_rows(*db, "sessions", "s1", true));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  auto probe = probe_table_columns(*db, "sessions");
  ASSERT_FALSE(probe);
  EXPECT_NE(probe.error().message.find("locked"), std::string::npos) << probe.error().message;
  lock.stop();
  auto rows = query_state_db_rows(*db, "sessions", "s1", true);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
}

TEST(NativeStateDbQuery, WalDatabasesReadWithAndWithoutSideFiles) {
  for (bool writer_open : {false, true}) {
    SCOPED_TRACE(writer_open);
    FakeTovrin t(Json{{"root",
                       {{"state_db",
                         {{"preset", "full"},
                          {"journal_mode", "wal"},
                          {"wal_writer_open", writer_open},
                          {"sessions", {{{"id", "w1"}, {"title", "In WAL"}}}}}}}}});
    std::string path = profile_db(t, "default");
    EXPECT_EQ(fs::exists(path + "-wal"), writer_open);
    auto db = tovrin::StateDb::open(path, tovrin::StateDb::Use::kScan);
    ASSERT_TRUE(db);
    auto rows = query_state_db_rows(*db, "sessions", "w1", true);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(first_present_text((*rows)[0], {"title"}), "In WAL");
  }
}

TEST(NativeStateDbValues, TextAndNumberReaders) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  StateDbRow row = {{"blank", std::string("  \u3000 ")},
                    {"title", std::string(" Weekly review\n")},
                    {"i", std::int64_t{-42}},
                    {"r1", 1.0},
                    {"r2", 2.5},
                    {"big", 1e21},
                    {"null", std::monostate{}},
                    {"blob", core::SqliteBlob{"x"}},
                    {"t0", std::string("0")},
                    {"yes", std::string("yes")},
                    {"tinf", std::string(" -Infinity ")},
                    {"tnan", std::string("NaN")},
                    {"texp", std::string("+1.5e3")},
                    {"rnan", nan}};
  EXPECT_EQ(first_present_text(row, {"missing", "null", "blob", "blank", "title"}), "Weekly review");
  EXPECT_EQ(first_present_text(row, {"i"}), "-42");
  EXPECT_EQ(first_present_text(row, {"r1"}), "1");
  EXPECT_EQ(first_present_text(row, {"r2"}), "2.5");
  EXPECT_EQ(first_present_text(row, {"big"}), "1000000000000000000000");
  EXPECT_EQ(first_present_text(row, {"blank", "null"}), std::nullopt);

  EXPECT_EQ(first_present_number(row, {"t0"}), 0.0);
  EXPECT_EQ(first_present_number(row, {"yes"}), std::nullopt);
  EXPECT_EQ(first_present_number(row, {"yes", "i"}), -42.0);
  EXPECT_EQ(first_present_number(row, {"texp"}), 1500.0);
  EXPECT_EQ(first_present_number(row, {"tinf"}), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(first_present_number(row, {"tnan"}).value_or(0)));
  EXPECT_TRUE(std::isnan(first_present_number(row, {"rnan"}).value_or(0)));

  for (const char* bad : {"", "+", "1e", "--1", "+-1", "nan(1)", "0x10", "1 2"}) {
    EXPECT_EQ(parse_float_text(bad), std::nullopt) << bad;
  }
}

TEST(NativeStateDbValues, OriginMetadataFirstPresentColumnDecides) {
  EXPECT_EQ(read_origin_metadata({{"origin_json", std::monostate{}}, {"metadata", std::string("{\"a\":1}")}}),
            std::nullopt);
  EXPECT_EQ(read_origin_metadata({{"metadata", std::string("{\"a\":1}")}}), Json({{"a", 1}}));
  EXPECT_EQ(read_origin_metadata({{"origin_json", std::string("not json")}}), Json("not json"));
  EXPECT_EQ(read_origin_metadata({{"meta", std::int64_t{7}}}), Json(7));
  EXPECT_EQ(read_origin_metadata({{"meta", std::numeric_limits<double>::infinity()}}), Json(nullptr));
  EXPECT_EQ(read_origin_metadata({{"title", std::string("{}")}}), std::nullopt);
  // Nesting past the codec's depth limit reads as not JSON.
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  EXPECT_EQ(read_origin_metadata({{"origin_json", deep}}), Json(deep));
}

TEST(NativeStateDbValues, EpochNumbers) {
  struct Case {
    double v;
    const char* expected;  // nullptr: nothing
  } cases[] = {
      {1700000000, "2023-11-14T22:13:20Z"},
      {1700000000250.0, "2023-11-14T22:13:20.250Z"},
      {1700000000.25, "2023-11-14T22:13:20.250Z"},
      {10000000000.0, "2286-11-20T17:46:40Z"},
      {10000000001.0, "1970-04-26T17:46:40.001Z"},
      {0, "1970-01-01T00:00:00Z"},
      {std::numeric_limits<double>::quiet_NaN(), nullptr},
      {std::numeric_limits<double>::infinity(), nullptr},
      {-std::numeric_limits<double>::infinity(), nullptr},
      {1e300, nullptr},
      {-1e300, nullptr},
  };
  for (const auto& c : cases) {
    auto t = epoch_number_to_datetime(c.v);
    if (!c.expected) {
      EXPECT_FALSE(t) << c.v;
    } else {
      ASSERT_TRUE(t) << c.v;
      EXPECT_EQ(core::format_rfc3339(*t), c.expected) << c.v;
    }
  }
}

TEST(NativeStateDbValues, SafeSessionIds) {
  for (const char* ok : {"abc", "20240101_abc-1", "A", "_x"}) EXPECT_TRUE(is_safe_native_session_id(ok)) << ok;
  for (const char* bad : {"", ".hidden", "../x", "a/b", "native:default:x", "a b", "caf\xc3\xa9", "x."}) {
    EXPECT_FALSE(is_safe_native_session_id(bad)) << bad;
  }
}

TEST(NativeStateDbValues, BindTextParams) {
  auto db = core::SqliteDb::open(":memory:", 0x02 | 0x04);
  ASSERT_TRUE(db);
  auto stmt = db->prepare("SELECT ?1 IS NULL, length(?1), ?2");
  ASSERT_TRUE(stmt);
  const std::string one[] = {"x"};
  auto mismatch = bind_text_params(*stmt, one);
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().message.find("invalid parameter count"), std::string::npos);
  const std::string two[] = {"", "b"};
  ASSERT_TRUE(bind_text_params(*stmt, two));
  ASSERT_TRUE(stmt->step().value_or(false));
  EXPECT_EQ(stmt->column_int64(0), 0) << "an empty text is bound as text, not NULL";
  EXPECT_EQ(stmt->column_int64(1), 0);
  EXPECT_EQ(std::get<std::string>(stmt->column_value(2)), "b");
}

TEST(SqliteWrapper, StatementHookSeesEachStart) {
  std::vector<std::string> seen;
  std::optional<test::ScopedSqliteStatementObserver> observing;
  observing.emplace([&](std::string_view sql) { seen.emplace_back(sql); });
  auto db = core::SqliteDb::open(":memory:", 0x02 | 0x04);
  ASSERT_TRUE(db);
  auto stmt = db->prepare("SELECT 1 UNION ALL SELECT 2");
  ASSERT_TRUE(stmt);
  while (stmt->step().value_or(false)) {
  }
  stmt->reset();
  (void)stmt->step();
  observing.reset();
  (void)stmt->step();
  EXPECT_EQ(seen, (std::vector<std::string>{"SELECT 1 UNION ALL SELECT 2", "SELECT 1 UNION ALL SELECT 2"}));
}

TEST(SqliteWrapper, TypedReadsRefuseOtherKinds) {
  auto db = core::SqliteDb::open(":memory:", 0x02 | 0x04);
  ASSERT_TRUE(db);
  auto stmt = db->prepare("SELECT 'text', NULL, 7, 1.5, x'00', ?1");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->bind_double(1, 2.25));
  ASSERT_EQ(stmt->step().value_or(false), true);
  EXPECT_EQ(stmt->column_text_or_null(0).value(), std::optional<std::string>("text"));
  EXPECT_EQ(stmt->column_text_or_null(1).value(), std::nullopt);
  for (int i : {2, 3, 4}) EXPECT_FALSE(stmt->column_text_or_null(i)) << i;
  EXPECT_EQ(stmt->column_integer(2).value(), 7);
  for (int i : {0, 1, 3, 4}) EXPECT_FALSE(stmt->column_integer(i)) << i;
  EXPECT_EQ(stmt->column_double(5), 2.25);
}
