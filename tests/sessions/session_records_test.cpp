#include "sessions/session_records.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "sessions/route_errors.hpp"
#include "json/codec.hpp"
#include "session_fixture.hpp"
#include "sessions/discovery/native_import.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/scoped_env.hpp"
#include "tovrin/layout.hpp"

using namespace ombrel;
using namespace ombrel::sessions;
using Json = nlohmann::json;
using ombrel::test::fake_tovrin::FakeTovrin;
using ombrel::test::make_message;
using ombrel::test::make_session;
using records::MessageRole;
using records::Session;

namespace {

Json db_with(Json sessions, Json messages) {
  return Json{{"preset", "full"}, {"sessions", std::move(sessions)}, {"messages", std::move(messages)}};
}

Json message_row(const char* session, const char* role, const char* content, long long t) {
  return Json{{"session_id", session}, {"role", role}, {"content", content}, {"timestamp", t}, {"active", 1}};
}

Json transcript(const char* own_id, Json messages) {
  return Json{{"session_id", own_id}, {"session_start", 1700000000}, {"messages", std::move(messages)}};
}

class SessionRecords : public ::testing::Test, public test::SessionsFixture {
 protected:
  explicit SessionRecords(Json spec = Json::object()) : platform(spec) {
    env.set("HOME", platform.home().home.string());
    refresh_layout();
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return test::run_sync(io, std::move(task));
  }
  FakeTovrin platform;
  test::ScopedEnv env;
  boost::asio::io_context io;
};

class CreateSession : public SessionRecords {
 protected:
  CreateSession() : SessionRecords(Json{{"profiles", {{"work", {{"soul", "You are **Worker**."}}}}}}) {
    app().agents["kivo"].id = "kivo";
  }
};

}  // namespace

TEST_F(CreateSession, NewRecordForTheDefaultAgent) {
  auto made = run(create_chat_session(ctx, "", std::nullopt));
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->id.size(), 36u);
  EXPECT_EQ(made->id[14], '4');
  EXPECT_EQ(json::to_text(*made),
            R"({"id":")" + made->id +
                R"(","name":"","agent_id":"kivo","created_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:13:20Z",)"
                R"("message_count":0,"archived":false,"tovrin_session_id":null,"source":"ombrel","automation":false,)"
                R"("automation_origin":false,"mixed_automation":false,"pinned":false})");
  EXPECT_TRUE(app().sessions.contains(made->id));
  EXPECT_EQ(*saves, 1);
}

TEST_F(CreateSession, AgentIdentifierRule) {
  const std::string sixty_four(64, 'a');
  for (std::string bad : {std::string(), std::string(65, 'a'), std::string("-lead"), std::string("a.b"), std::string("a b")}) {
    auto made = run(create_chat_session(ctx, "x", bad));
    ASSERT_FALSE(made) << bad;
    EXPECT_EQ(sessions::kSessionErrors.status(made.error().code), 400);
    EXPECT_EQ(made.error().message, "Invalid agent profile identifier");
  }
  EXPECT_TRUE(tovrin::is_valid_agent_profile_id(sixty_four));
  EXPECT_TRUE(tovrin::is_valid_agent_profile_id("Mixed_Case-9"));
  EXPECT_EQ(*saves, 0);
}

TEST_F(CreateSession, ProfileOnDiskIsAdoptedUnknownAgentIs404) {
  const auto before = app().agents.size();
  auto missing = run(create_chat_session(ctx, "x", std::string("ghost")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(sessions::kSessionErrors.status(missing.error().code), 404);
  EXPECT_EQ(missing.error().message, "Agent profile not found");
  EXPECT_EQ(app().agents.size(), before) << "the agent table is unchanged";

  auto made = run(create_chat_session(ctx, "x", std::string("work")));
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->agent_id, "work");
  EXPECT_TRUE(app().agents.contains("work"));
  EXPECT_TRUE(app().activities.empty()) << "the reload's activity records are not taken over";
}

TEST_F(CreateSession, FailedSaveIs500AndKeepsTheRecordInMemory) {
  *fail = true;
  auto made = run(create_chat_session(ctx, "x", std::nullopt));
  ASSERT_FALSE(made);
  EXPECT_EQ(sessions::kSessionErrors.status(made.error().code), 500);
  EXPECT_EQ(made.error().message, "disk full while saving store.json");
  EXPECT_EQ(app().sessions.size(), 1u);
}

TEST_F(SessionRecords, EnsureAndCheckStoredSessions) {
  Session s = make_session("s1", "chat", 1);
  app().sessions["s1"] = s;
  auto found = run(ensure_session_exists(ctx, "s1"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "s1");
  for (const char* unknown : {"nope", "native:x", "native:"}) {
    auto missing = run(ensure_session_exists(ctx, unknown));
    ASSERT_FALSE(missing);
    EXPECT_EQ(sessions::kSessionErrors.status(missing.error().code), 404);
    EXPECT_EQ(missing.error().message, std::string("Session not found: ") + unknown);
  }
  auto bad_agent = run(check_session_agent(ctx, "nope", "-x"));
  ASSERT_FALSE(bad_agent);
  EXPECT_EQ(sessions::kSessionErrors.status(bad_agent.error().code), 400) << "the agent rule comes before the lookup";
  auto other = run(check_session_agent(ctx, "s1", "work"));
  ASSERT_FALSE(other);
  EXPECT_EQ(sessions::kSessionErrors.status(other.error().code), 409);
  EXPECT_EQ(other.error().message, "Session s1 belongs to agent kivo, not work");
  EXPECT_TRUE(run(check_session_agent(ctx, "s1", "kivo")));
}

namespace {

class NativeImport : public SessionRecords {
 protected:
  NativeImport()
      : SessionRecords(Json{
            {"root",
             {{"state_db", db_with(Json::array({{{"id", "db1"}, {"title", "From the database"}},
                                                {{"id", "tg"}, {"source", "telegram"}, {"chat_id", "1001"}}}),
                                   Json::array({message_row("db1", "user", "hello", 1700000001),
                                                message_row("db1", "assistant", "hi", 1700000002),
                                                message_row("tg", "user", "from telegram", 1700000003)}))},
              {"profile_routes", Json::array({{{"chat_id", "1001"}, {"profile", "research"}}})},
              {"transcripts",
               Json::array({{{"id", "t1"}, {"doc", transcript("t1", Json::array({{{"role", "user"}, {"content", "first"}}}))}},
                            {{"id", "x"}, {"doc", transcript("y", Json::array({{{"role", "user"}, {"content", "other"}}}))}},
                            {{"id", "empty"}, {"doc", transcript("empty", Json::array())}},
                            {{"id", "bin"}, {"variant", "non_utf8"}},
                            {{"cron", {{"job", "daily"}, {"stamp", "1"}}}},
                            {{"cron", {{"job", "mixed"}, {"stamp", "2"}, {"human_turn", true}}}},
                            {{"id", "cut"}, {"variant", "malformed"}}})}}},
            {"profiles", {{"research", Json::object()}}}}) {}
};

}  // namespace

TEST_F(NativeImport, DatabaseSessionReimportKeepsOperatorFields) {
  auto first = run(ensure_session_exists(ctx, "native:default:db1"));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->id, "native:default:db1");
  EXPECT_EQ(app().messages["native:default:db1"].size(), 2u);
  Session& stored = app().sessions["native:default:db1"];
  stored.name = "Operator's name";
  stored.pinned = true;
  stored.archived = true;
  stored.message_count = 99;
  auto again = run(ensure_session_exists(ctx, "native:default:db1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->name, "Operator's name");
  EXPECT_TRUE(again->pinned);
  EXPECT_TRUE(again->archived);
  EXPECT_EQ(again->message_count, 2u) << "everything else comes from the database";
  EXPECT_EQ(*saves, 2);
}

TEST_F(NativeImport, RoutedTelegramSessionKeepsSourceAndAnswersTheDatabaseAgent) {
  auto imported = run(ensure_session_exists(ctx, "native:default:tg"));
  ASSERT_TRUE(imported) << imported.error().message;
  EXPECT_EQ(imported->source, "telegram");
  EXPECT_EQ(imported->agent_id, "kivo");
  EXPECT_EQ(app().sessions["native:default:tg"].agent_id, "research");
}

TEST_F(NativeImport, TranscriptImportIsIdempotent) {
  auto first = run(ensure_session_exists(ctx, "native:default:t1"));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->id.size(), 36u);
  EXPECT_EQ(first->source, "native-tovrin");
  EXPECT_EQ(first->tovrin_session_id, "t1");
  EXPECT_EQ(first->message_count, 1u);
  EXPECT_EQ(app().messages[first->id].at(0).session_id, first->id);
  auto second = run(ensure_session_exists(ctx, "native:default:t1"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id);

  // The file session_x.json names itself y: found again by its path.
  auto mismatched = run(ensure_session_exists(ctx, "native:default:x"));
  ASSERT_TRUE(mismatched) << mismatched.error().message;
  EXPECT_EQ(mismatched->tovrin_session_id, "y");
  auto mismatched_again = run(ensure_session_exists(ctx, "native:default:x"));
  ASSERT_TRUE(mismatched_again);
  EXPECT_EQ(mismatched_again->id, mismatched->id);
  EXPECT_EQ(app().sessions.size(), 2u);

  auto empty = run(ensure_session_exists(ctx, "native:default:empty"));
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->message_count, 0u);
  EXPECT_FALSE(empty->last_message_at);
}

TEST_F(NativeImport, ScheduledJobTranscripts) {
  auto job = run(ensure_session_exists(ctx, "native:default:cron_daily_1"));
  ASSERT_TRUE(job) << job.error().message;
  EXPECT_TRUE(job->automation);
  EXPECT_TRUE(job->automation_origin);
  EXPECT_FALSE(job->mixed_automation);
  auto mixed = run(ensure_session_exists(ctx, "native:default:cron_mixed_2"));
  ASSERT_TRUE(mixed) << mixed.error().message;
  EXPECT_FALSE(mixed->automation) << "a human turned it into a conversation";
  EXPECT_TRUE(mixed->automation_origin);
  EXPECT_TRUE(mixed->mixed_automation);
}

TEST_F(NativeImport, RefusedReferencesAndFiles) {
  const std::string sessions_dir = (platform.home().tovrin_home / "sessions").string();
  struct Case {
    std::string reference;
    int status;
    std::string message;
  } cases[] = {
      {"native:default:bin", 400, "Native session could not be imported: " + sessions_dir + "/session_bin.json"},
      {"native:default:cut", 400, "Native session could not be imported: " + sessions_dir + "/session_cut.json"},
      {"native:default:none", 404, "Native session not found: native:default:none"},
  };
  for (const auto& c : cases) {
    auto result = run(ensure_session_exists(ctx, c.reference));
    ASSERT_FALSE(result) << c.reference;
    EXPECT_EQ(sessions::kSessionErrors.status(result.error().code), c.status) << c.reference;
    EXPECT_EQ(result.error().message, c.message);
  }
  // The routines that take any reference refuse one that does not parse;
  // ensure_session_exists looks such an id up as a stored one instead.
  auto dots = import_native_session(app(), read_native_import("native:default:..", ctx.now(), *ctx.layout, *ctx.profile_routes, *ctx.clock, ctx.diag()));
  ASSERT_FALSE(dots);
  EXPECT_EQ(sessions::kSessionErrors.status(dots.error().code), 400);
  EXPECT_EQ(dots.error().message, "Invalid native session reference: native:default:..");
  EXPECT_TRUE(app().sessions.empty());
  EXPECT_EQ(*saves, 0);
}
