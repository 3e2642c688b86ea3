#include "sessions/maintenance/session_maintenance.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "sessions/route_errors.hpp"
#include "json/codec.hpp"
#include "session_fixture.hpp"
#include "sessions/listing/session_messages.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/scoped_env.hpp"
#include "tovrin/native/native_resolve.hpp"

using namespace ombrel;
using namespace ombrel::sessions;
using Json = nlohmann::json;
using ombrel::test::at_seconds;
using ombrel::test::fake_tovrin::FakeTovrin;
using ombrel::test::make_message;
using ombrel::test::make_session;
using records::MessageRole;
using records::Session;
namespace fs = std::filesystem;

TEST(SessionMaintenanceReply, Texts) {
  EXPECT_EQ(json::to_text(records::session_maintenance_reply(SessionMaintenanceAction::prune, 3, 0, 0)),
            R"({"ok":true,"action":"prune","sessions_seen":3,"stale_cache_removed":0,"names_repaired":0,)"
            R"("message":"Removed 0 stale native cache entries and repaired 0 titles."})");
  EXPECT_EQ(records::session_maintenance_reply(SessionMaintenanceAction::prune, 3, 1, 1).message,
            "Removed 1 stale native cache entry and repaired 1 title.");
  EXPECT_EQ(records::session_maintenance_reply(SessionMaintenanceAction::prune, 3, 2, 2).message,
            "Removed 2 stale native cache entries and repaired 2 titles.");
  EXPECT_EQ(records::session_maintenance_reply(SessionMaintenanceAction::optimize, 3, 0, 0).message,
            "Optimized session cache: removed 0 stale entries and repaired 0 titles.");
  EXPECT_EQ(records::session_maintenance_reply(SessionMaintenanceAction::optimize, 3, 1, 1).message,
            "Optimized session cache: removed 1 stale entry and repaired 1 title.");
  EXPECT_EQ(records::session_maintenance_reply(SessionMaintenanceAction::optimize, 3, 2, 2).message,
            "Optimized session cache: removed 2 stale entries and repaired 2 titles.");
}

TEST(SessionStatsCount, LabelsAndCounters) {
  Session a = make_session("a", "x", 1);
  Session b = make_session("b", "x", 1);
  b.source.reset();
  Session c = make_session("native:kivo:c", "x", 1, "other");
  c.profile = "kivo";
  c.source.reset();
  c.automation_origin = true;
  Session d = make_session("d", "x", 1, "work");
  d.source = "native-tovrin";
  d.profile = "";
  d.mixed_automation = true;
  EXPECT_EQ(json::to_text(count_session_stats({a, b, c, d})),
            R"({"total":4,"ombrel":1,"native":1,"automation":1,"mixed_automation":1,"profiles":{"":1,"kivo":3}})");
}

namespace {

class Maintenance : public ::testing::Test, public test::SessionsFixture {
 protected:
  Maintenance()
      : platform(Json{{"root",
                       {{"state_db", {{"preset", "full"}, {"sessions", Json::array({{{"id", "here"}}})}}}}},
                      {"profiles",
                       {{"work",
                         {{"transcripts", Json::array({{{"id", "abc"}, {"doc", {{"messages", Json::array()}}}}})}}}}}}) {
    env.set("HOME", platform.home().home.string());
    refresh_layout();
  }
  std::string root_db() const { return (platform.home().tovrin_home / "state.db").string(); }
  std::string transcript() const {
    return (platform.home().tovrin_home / "profiles" / "work" / "sessions" / "session_abc.json").string();
  }
  Session native(std::string key, std::optional<std::string> path) {
    Session s = make_session(std::move(key), "n", 1);
    s.source = "native-tovrin";
    s.native_path = std::move(path);
    return s;
  }
  FakeTovrin platform;
  test::ScopedEnv env;
  boost::asio::io_context io;
};

}  // namespace

TEST_F(Maintenance, StaleEntries) {
  Session not_native = make_session("native:default:own", "mine", 1);
  not_native.source.reset();
  Session unparsable = make_session("native:a:b:c", "x", 1);
  unparsable.tovrin_session_id = "c";
  Session bare_native = native("plain", std::nullopt);
  struct Case {
    const char* what;
    Session session;
    bool stale;
  } cases[] = {
      {"transcript present", native("native:work:abc", transcript()), false},
      {"no transcript for the reference", native("native:work:zzz", transcript()), true},
      {"native source without the prefix and without a path", bare_native, false},
      {"a missing file whatever the key", native("plain", "/nonexistent/file.json"), true},
      {"a prefixed key that does not parse", unparsable, true},
      {"not native-like", not_native, false},
      {"database with the row", native("native:default:here", root_db()), false},
      {"database without the row", native("native:default:gone", root_db()), true},
      {"database file gone", native("native:default:here", root_db() + ".missing.db"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_stale_native_entry(ctx.layout->home(), c.session.id, c.session, ombrel::core::process_diag_output()), c.stale) << c.what;

  auto lock = test::fake_tovrin::lock_db(root_db());
  Session busy = native("native:default:gone", root_db());
  EXPECT_FALSE(is_stale_native_entry(ctx.layout->home(), busy.id, busy, ombrel::core::process_diag_output())) << "a locked database keeps the entry";
  lock.stop();
  EXPECT_TRUE(is_stale_native_entry(ctx.layout->home(), busy.id, busy, ombrel::core::process_diag_output()));
}

TEST_F(Maintenance, PruneRemovesStaleEntriesRepairsNamesAndAlwaysSaves) {
  auto empty = test::run_sync(io, run_session_maintenance(ctx, SessionMaintenanceAction::prune));
  ASSERT_TRUE(empty);
  EXPECT_EQ(json::to_text(*empty),
            R"({"ok":true,"action":"prune","sessions_seen":0,"stale_cache_removed":0,"names_repaired":0,)"
            R"("message":"Removed 0 stale native cache entries and repaired 0 titles."})");
  EXPECT_EQ(*saves, 1);

  app().sessions["native:work:abc"] = native("native:work:abc", transcript());
  app().messages["native:work:abc"] = {make_message("m", "native:work:abc", MessageRole::user, "x", 1)};
  app().sessions["native:default:here"] = native("native:default:here", root_db());
  app().sessions["s"] = make_session("s", "New chat", 1);
  app().messages["s"] = {make_message("m2", "s", MessageRole::user, "summarise the incident report", 1)};
  fs::remove(transcript());
  auto pruned = test::run_sync(io, run_session_maintenance(ctx, SessionMaintenanceAction::optimize));
  ASSERT_TRUE(pruned);
  EXPECT_EQ(pruned->sessions_seen, 3u);
  EXPECT_EQ(pruned->stale_cache_removed, 1u);
  EXPECT_EQ(pruned->names_repaired, 1u);
  EXPECT_EQ(pruned->action, "optimize");
  EXPECT_FALSE(app().sessions.contains("native:work:abc"));
  EXPECT_FALSE(app().messages.contains("native:work:abc"));
  EXPECT_TRUE(app().sessions.contains("native:default:here")) << "the database-backed copy stays";

  *fail = true;
  auto failed = test::run_sync(io, run_session_maintenance(ctx, SessionMaintenanceAction::prune));
  ASSERT_FALSE(failed);
  EXPECT_EQ(sessions::kSessionErrors.status(failed.error().code), 500);
  EXPECT_EQ(failed.error().message, "disk full while saving store.json");
}

namespace {

class MessagesView : public ::testing::Test, public test::SessionsFixture {
 protected:
  MessagesView()
      : platform(Json{{"root",
                       {{"state_db",
                         {{"preset", "full"},
                          {"sessions", Json::array({{{"id", "live"}}})},
                          {"messages", Json::array({{{"session_id", "live"}, {"role", "user"}, {"content", "question"},
                                                     {"timestamp", 1700000000}, {"active", 1}},
                                                    {{"session_id", "live"}, {"role", "assistant"}, {"content", "answer"},
                                                     {"timestamp", 1700000100}, {"active", 1}}})}}}}}}) {
    env.set("HOME", platform.home().home.string());
    refresh_layout();
  }
  ApiResult<std::vector<records::Message>> load(const std::string& id) {
    return test::run_sync(io, load_session_messages(ctx, id));
  }
  static std::vector<std::string> contents(const std::vector<records::Message>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.content);
    return out;
  }
  FakeTovrin platform;
  test::ScopedEnv env;
  boost::asio::io_context io;
};

}  // namespace

TEST_F(MessagesView, DecisionTable) {
  app().messages["s"] = {make_message("3", "s", MessageRole::user, "c", 30), make_message("1", "s", MessageRole::user, "a", 10),
                         make_message("2", "s", MessageRole::user, "b", 20)};
  app().messages["native:x"] = {make_message("n", "native:x", MessageRole::user, "kept", 1)};
  app().messages["native:default:gone"] = {make_message("g", "native:default:gone", MessageRole::user, "orphan", 1)};
  app().messages["native:default:empty"] = records::MessageList{};

  EXPECT_EQ(contents(load("s").value()), (std::vector<std::string>{"c", "a", "b"})) << "stored order";
  EXPECT_TRUE(load("nobody").value().empty());
  EXPECT_TRUE(load("Native:default:live").value().empty()) << "the prefix is case-sensitive";
  EXPECT_EQ(contents(load("native:x").value()), std::vector<std::string>{"kept"});
  EXPECT_EQ(contents(load("native:default:gone").value()), std::vector<std::string>{"orphan"});
  EXPECT_TRUE(load("native:default:empty").value().empty()) << "an empty stored list counts";
  EXPECT_EQ(contents(load("native:default:live").value()),
            contents(tovrin::resolve_native_session_in(ctx.layout->home(), "native:default:live", *ctx.profile_routes, *ctx.clock, ombrel::core::process_diag_output()).value()))
      << "native messages alone keep the resolver's order";
  for (const char* missing : {"native:y", "native:default:none"}) {
    auto result = load(missing);
    ASSERT_FALSE(result);
    EXPECT_EQ(sessions::kSessionErrors.status(result.error().code), 404);
    EXPECT_EQ(result.error().message, std::string("Native session not found: ") + missing);
  }
}

TEST_F(MessagesView, MergeKeepsStoredDetailsOnTheNativeMessage) {
  const std::string ref = "native:default:live";
  auto stored = make_message("stored-1", ref, MessageRole::assistant, "answer", 1700000100 + 30);
  stored.execution_details = "ran two tools";
  stored.client_message_id = "client-7";
  auto extra = make_message("stored-2", ref, MessageRole::user, "follow-up", 1700000200);
  app().messages[ref] = {stored, extra};
  auto merged = load(ref).value();
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(contents(merged), (std::vector<std::string>{"question", "answer", "follow-up"}));
  EXPECT_NE(merged[1].id, "stored-1") << "the native id stays";
  EXPECT_EQ(merged[1].created_at, at_seconds(1700000100));
  EXPECT_EQ(merged[1].execution_details, "ran two tools");
  EXPECT_EQ(merged[1].client_message_id, "client-7");
}
