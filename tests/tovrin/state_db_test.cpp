#include "tovrin/state/state_db.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/fake_tovrin.hpp"

namespace ombrel::tovrin {
namespace {

namespace ft = test::fake_tovrin;
using namespace std::chrono_literals;

std::int64_t query_only(core::SqliteDb& db) {
  auto stmt = db.prepare("PRAGMA query_only");
  EXPECT_TRUE(stmt);
  auto row = stmt->step();
  EXPECT_TRUE(row && *row);
  return stmt->column_int64(0);
}

TEST(StateDb, EachUseOpensReadOnlyAndOnlyTheFinderIsQueryOnly) {
  ft::FakeTovrin t(nlohmann::json{{"root", {{"state_db", {{"preset", "basic"}}}}}});
  const std::string path = (t.home().tovrin_home / "state.db").string();
  for (auto [use, finder] : {std::pair{StateDb::Use::kScan, false}, std::pair{StateDb::Use::kLookup, false},
                             std::pair{StateDb::Use::kFinalAnswer, true}}) {
    auto db = StateDb::open(path, use);
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ(query_only(*db), finder ? 1 : 0);
    auto write = db->prepare("CREATE TABLE ombrel_probe (x)");
    EXPECT_TRUE(!write || !write->step()) << "a state.db is never written";
  }
  const auto missing = t.home().tovrin_home / "profiles" / "none" / "state.db";
  EXPECT_FALSE(StateDb::open(missing.string(), StateDb::Use::kLookup));
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(StateDb, AScanNeverWaitsForThePlatformsWriter) {
  ft::FakeTovrin t(nlohmann::json{{"root", {{"state_db", {{"preset", "basic"}}}}}});
  const auto path = t.home().tovrin_home / "state.db";
  auto lock = ft::lock_db(path, 60s);
  auto db = StateDb::open(path.string(), StateDb::Use::kScan);
  ASSERT_TRUE(db);
  auto stmt = db->prepare("SELECT count(*) FROM sessions");
  ASSERT_FALSE(stmt && stmt->step()) << "read through the writer's lock";
  lock.stop();
}

}  // namespace
}  // namespace ombrel::tovrin
