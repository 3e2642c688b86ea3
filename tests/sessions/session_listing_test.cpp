#include "sessions/listing/session_listing.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/io_context.hpp>

#include "sessions/route_errors.hpp"
#include "sessions/session_records.hpp"
#include "session_fixture.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/service_context.hpp"
#include "store/store_writes.hpp"

#include <thread>

using namespace ombrel;
using namespace ombrel::sessions;
using ombrel::test::at_seconds;
using ombrel::test::make_message;
using ombrel::test::make_session;
using records::MessageRole;
using records::Session;

namespace {

std::vector<std::string> ids(const std::vector<Session>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

Session automation(std::string id, std::int64_t t) {
  Session s = make_session(std::move(id), "job", t);
  s.automation = true;
  return s;
}

}  // namespace

TEST(SessionListOrder, PinnedThenActivityThenNameThenId) {
  Session old_pinned = make_session("p", "zz", 10);
  old_pinned.pinned = true;
  Session fresh = make_session("f", "a", 20);
  fresh.last_message_at = at_seconds(500);
  Session b1 = make_session("b1", "same", 100);
  Session b0 = make_session("b0", "same", 100);
  Session a = make_session("a", "alpha", 100);
  auto out = order_and_limit_sessions({fresh, b1, a, b0, old_pinned}, std::nullopt);
  EXPECT_EQ(ids(out), (std::vector<std::string>{"p", "f", "a", "b0", "b1"}));
}

TEST(SessionListOrder, AutomationQuota) {
  struct Case {
    const char* what;
    std::vector<Session> input;
    std::optional<std::uint64_t> limit;
    std::vector<std::string> expected;
  };
  std::vector<Session> ten_new_jobs_three_chats;
  for (int i = 0; i < 10; ++i) ten_new_jobs_three_chats.push_back(automation("j" + std::to_string(i), 100 + i));
  for (int i = 0; i < 3; ++i) ten_new_jobs_three_chats.push_back(make_session("c" + std::to_string(i), "chat", 10 + i));
  auto with_pinned_job = ten_new_jobs_three_chats;
  Session pinned_job = automation("pj", 1);
  pinned_job.pinned = true;
  with_pinned_job.push_back(pinned_job);
  Session origin_only = make_session("o", "x", 200);
  origin_only.automation_origin = true;

  const std::vector<Case> cases = {
      {"limit 4: two newest jobs, two newest chats", ten_new_jobs_three_chats, 4, {"j9", "j8", "c2", "c1"}},
      {"a pinned job first and not counted", with_pinned_job, 4, {"pj", "j9", "j8", "c2"}},
      {"limit 1 takes no job while a chat exists", ten_new_jobs_three_chats, 1, {"c2"}},
      {"limit 0 keeps one record", ten_new_jobs_three_chats, 0, {"c2"}},
      {"only jobs: the quota is the limit", {automation("a", 1), automation("b", 2)}, 1, {"b"}},
      {"automation_origin counts as automation", {origin_only, make_session("n", "x", 1)}, 2, {"o", "n"}},
      {"no limit keeps every record", {automation("a", 1), make_session("n", "x", 2)}, std::nullopt, {"n", "a"}},
      {"empty list", {}, 3, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(order_and_limit_sessions(c.input, c.limit)), c.expected) << c.what;
  }
}

// A cached listing follows a chat turn's messages as a rebuild would (the
// changed session enriched again and moved up), or says only a rebuild can:
// a session that may come in, one that moved down a limited listing, one
// left without messages.
TEST(SessionListFollow, FollowsAsARebuildWouldOrSaysItCannot) {
  auto with_messages = [](Session s, std::uint64_t count, std::int64_t last) {
    s.message_count = count;
    s.last_message_at = at_seconds(last);
    s.last_message_role = "assistant";
    return s;
  };
  store::AppStore app = store::default_app_store();
  app.sessions["a"] = with_messages(make_session("a", "alpha", 10), 2, 10);
  app.sessions["b"] = with_messages(make_session("b", "beta", 20), 2, 20);
  app.sessions["o"] = with_messages(make_session("o", "other agent", 5, "other"), 1, 5);
  app.sessions["e"] = make_session("e", "empty", 1);
  const SessionListKey all{std::nullopt, std::nullopt, false};
  const SessionListKey kivo_top2{std::string("kivo"), 2, false};
  const std::vector<Session> cached{app.sessions["b"], app.sessions["a"]};

  // "a" answered: two more messages, the newest activity.
  app.messages["a"] = {make_message("m1", "a", MessageRole::user, "hi", 10),
                       make_message("m4", "a", MessageRole::assistant, "the answer", 40)};
  app.sessions["a"] = with_messages(app.sessions["a"], 4, 40);
  for (const SessionListKey& key : {all, kivo_top2}) {
    std::vector<Session> listed = cached;
    ASSERT_TRUE(follow_listing_changes(app, {"a"}, key, listed));
    EXPECT_EQ(ids(listed), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(listed[0].message_count, 4u);
    EXPECT_EQ(listed[0].last_message_preview, "the answer");
    EXPECT_EQ(listed[1].message_count, 2u) << "the others as they were";
  }

  struct Case {
    const char* what;
    std::function<void(store::AppStore&)> change;
    std::string changed;
    SessionListKey key;
    bool follows;
  };
  const std::vector<Case> cases{
      {"a session of another agent, outside the filter", [](store::AppStore&) {}, "o", kivo_top2, true},
      {"an unlisted session that passes the filter may come in", [](store::AppStore&) {}, "e", all, false},
      {"a listed session gone from the store", [](store::AppStore& s) { s.sessions.erase("b"); }, "b", all, false},
      {"a listed session archived", [](store::AppStore& s) { s.sessions["b"].archived = true; }, "b", all, false},
      {"a listed session left without messages",
       [&](store::AppStore& s) { s.sessions["b"] = with_messages(s.sessions["b"], 0, 20); }, "b", all, false},
      {"a listed session moved down a limited listing",
       [](store::AppStore& s) { s.sessions["b"].last_message_at = at_seconds(2); }, "b", kivo_top2, false},
      {"moving down an unlimited listing is only a new order",
       [](store::AppStore& s) { s.sessions["b"].last_message_at = at_seconds(2); }, "b", all, true},
  };
  for (const Case& c : cases) {
    store::AppStore changed = app;
    c.change(changed);
    std::vector<Session> listed = cached;
    EXPECT_EQ(follow_listing_changes(changed, {c.changed}, c.key, listed), c.follows) << c.what;
  }
}

TEST(SessionMetadataRepair, SweepsSeventySessionsIn32s) {
  store::AppStore app = store::default_app_store();
  for (int i = 0; i < 70; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "s%02d", i);
    app.sessions[id] = make_session(id, "chat", 1);
  }
  Session native = make_session("native:default:x", "n", 1);
  native.source = "native-tovrin";
  app.sessions[native.id] = native;
  // One stale summary among the first batch.
  app.messages["s05"] = {make_message("m1", "s05", MessageRole::user, "hello there", 50)};

  MetadataRepairCursor cursor;
  EXPECT_EQ(repair_session_metadata_batch(app, cursor), (MetadataRepairBatch{32, 1, false}));
  EXPECT_EQ(app.sessions["s05"].message_count, 1u);
  EXPECT_EQ(app.sessions["s05"].last_message_role, "user");
  EXPECT_EQ(repair_session_metadata_batch(app, cursor), (MetadataRepairBatch{32, 0, false}));
  EXPECT_EQ(repair_session_metadata_batch(app, cursor), (MetadataRepairBatch{6, 0, true}));
  EXPECT_EQ(repair_session_metadata_batch(app, cursor), (MetadataRepairBatch{0, 0, true}));
  EXPECT_EQ(cursor.cursor, "s69");
}

TEST(SessionNamesRepair, PlaceholderGetsTitleFromFirstTitledUserMessage) {
  store::AppStore app = store::default_app_store();
  app.sessions["a"] = make_session("a", "New chat", 1);
  app.sessions["b"] = make_session("b", "Kept name", 1);
  app.messages["a"] = {make_message("1", "a", MessageRole::assistant, "Deploy the staging cluster today", 1),
                       make_message("2", "a", MessageRole::user, "hi", 2),
                       make_message("3", "a", MessageRole::user, "deploy the staging cluster today", 3)};
  app.messages["b"] = {make_message("4", "b", MessageRole::user, "deploy the staging cluster today", 3)};
  const auto updated = app.sessions["a"].updated_at;
  EXPECT_EQ(repair_placeholder_session_names(app), 1u);
  EXPECT_NE(app.sessions["a"].name, "New chat");
  EXPECT_EQ(app.sessions["a"].updated_at, updated);
  EXPECT_EQ(app.sessions["b"].name, "Kept name");
  EXPECT_EQ(repair_placeholder_session_names(app), 0u);
}

class SessionListing : public ::testing::Test, public test::SessionsFixture {
 protected:
  std::vector<Session> list(std::optional<std::string> agent = std::nullopt,
                            std::optional<std::uint64_t> limit = std::nullopt, bool archived = false) {
    auto result = test::run_sync(io, list_session_records(ctx, agent, limit, archived));
    if (!result) throw std::runtime_error(result.error().message);
    return *result;
  }
  // Lets the background refresh that a rebuild started run to its end (it
  // empties the cache when it ends); the next minute's rebuilds start none.
  void settle() {
    for (int i = 0; i < 2000 && service().listing().refresh_in_flight(); ++i) {
      test::poll(io);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(service().listing().refresh_in_flight());
  }
  boost::asio::io_context io;
};

TEST_F(SessionListing, CacheHitWithinFiveSecondsMissOnAnyKeyField) {
  app().sessions["a"] = make_session("a", "first", 10);
  list(std::nullopt, 99);
  settle();
  EXPECT_EQ(ids(list()), std::vector<std::string>{"a"});
  app().sessions["b"] = make_session("b", "second", 20);
  clock->advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(ids(list()), std::vector<std::string>{"a"}) << "answered from the cache";
  EXPECT_EQ(ids(list(std::nullopt, 5)), (std::vector<std::string>{"b", "a"})) << "another limit rebuilds";
  EXPECT_EQ(ids(list(std::nullopt, 5, true)), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(ids(list("kivo", 5, true)), (std::vector<std::string>{"b", "a"}));
  app().sessions["c"] = make_session("c", "third", 30);
  EXPECT_EQ(ids(list("kivo", 5, true)).size(), 2u);
  clock->advance(std::chrono::seconds(5));
  EXPECT_EQ(ids(list("kivo", 5, true)).size(), 3u) << "expired after 5 s";
  app().sessions["d"] = make_session("d", "fourth", 40);
  service().invalidate_session_list_cache();
  EXPECT_EQ(ids(list("kivo", 5, true)).size(), 4u);
}

TEST_F(SessionListing, ConcurrentListingsRebuildOnce) {
  // A placeholder whose derived title is again a placeholder is renamed (and
  // the store saved) by every rebuild, so saves count rebuilds.
  app().sessions["a"] = make_session("a", "New chat", 10);
  app().messages["a"] = {make_message("1", "a", MessageRole::user, "new chat", 11)};
  list(std::nullopt, 99);
  settle();
  const int before = *saves;
  ASSERT_EQ(before, 1);

  // Holding the store makes every listing wait behind the first rebuild.
  auto held = ctx.store->try_write(store::StoreWriteKey{});
  std::vector<std::optional<std::vector<Session>>> results(4);
  for (auto& r : results) {
    test::detail::spawn_detached(io, [](SessionsContext c, std::optional<std::vector<Session>>& out) -> boost::asio::awaitable<void> {
      auto got = co_await list_session_records(c, std::nullopt, std::nullopt, false);
      out = got.value();
    }(ctx, r));
  }
  test::poll(io);
  held.reset();
  auto all_done = [&] { return std::all_of(results.begin(), results.end(), [](const auto& r) { return r.has_value(); }); };
  for (int i = 0; i < 2000 && !all_done(); ++i) {
    test::poll(io);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), 1u);
  }
  EXPECT_EQ(*saves, before + 1) << "one rebuild for the whole burst";
}

TEST_F(SessionListing, FailedRepairSaveIs500AndFillsNoCache) {
  app().sessions["a"] = make_session("a", "New chat", 10);
  app().messages["a"] = {make_message("1", "a", MessageRole::user, "plan the quarterly offsite agenda", 11)};
  *fail = true;
  auto result = test::run_sync(io, list_session_records(ctx, std::nullopt, std::nullopt, false));
  ASSERT_FALSE(result);
  EXPECT_EQ(sessions::kSessionErrors.status(result.error().code), 500);
  EXPECT_EQ(result.error().message, "disk full while saving store.json");
  EXPECT_NE(app().sessions["a"].name, "New chat") << "the repair stays in memory";
  *fail = false;
  EXPECT_EQ(list().size(), 1u);
}

TEST_F(SessionListing, EnrichesCopiesAndHidesEmptyNativeSessions) {
  Session chat = make_session("a", "chat", 10);
  chat.source.reset();  // left alone by the metadata sweep
  chat.last_message_at = at_seconds(100);
  chat.model_override = "override-model";
  app().sessions["a"] = chat;
  auto older = make_message("1", "a", MessageRole::assistant, "older reply", 50);
  older.model = "m-actual";
  app().messages["a"] = {older};
  Session empty_native = make_session("native:default:e", "e", 10);
  empty_native.source = "native-tovrin";
  app().sessions[empty_native.id] = empty_native;
  app().messages[empty_native.id] = {make_message("2", empty_native.id, MessageRole::tool, "x", 1),
                                     make_message("3", empty_native.id, MessageRole::user, "  \t", 2)};
  Session talking_native = make_session("native:default:t", "t", 10);
  talking_native.source = "native-tovrin";
  app().sessions[talking_native.id] = talking_native;
  app().messages[talking_native.id] = {make_message("4", talking_native.id, MessageRole::user, "hello", 200)};
  Session db_backed = make_session("native:default:d", "d", 5);
  db_backed.native_path = "/nowhere/state.db";
  app().sessions[db_backed.id] = db_backed;

  auto out = list();
  EXPECT_EQ(ids(out), (std::vector<std::string>{"native:default:t", "a", "native:default:d"}));
  const Session& a = out[1];
  EXPECT_EQ(a.last_message_at, at_seconds(100)) << "an older message does not move last_message_at";
  EXPECT_EQ(a.last_message_preview, "older reply");
  EXPECT_EQ(a.actual_model, "m-actual");
  EXPECT_EQ(a.effective_model, "override-model");
  EXPECT_EQ(out[0].last_message_at, at_seconds(200));
  EXPECT_EQ(out[0].last_message_role, "user");
  EXPECT_FALSE(app().sessions["a"].actual_model) << "the store is not changed";
}

TEST_F(SessionListing, BackgroundRefreshThrottleAndKeyRelease) {
  using Json = nlohmann::json;
  test::fake_tovrin::FakeTovrin platform(Json{
      {"root",
       {{"state_db",
         {{"preset", "full"},
          {"sessions", Json::array({{{"id", "r1"}, {"title", "Fresh title"}, {"started_at", 1700000000}}})},
          {"messages", Json::array({{{"session_id", "r1"}, {"role", "user"}, {"content", "hi"}, {"timestamp", 1700000001}, {"active", 1}},
                                    {{"session_id", "r1"}, {"role", "assistant"}, {"content", "hello"},
                                     {"timestamp", 1700000002}, {"active", 1}}})}}}}}});
  test::ScopedEnv env;
  env.set("HOME", platform.home().home.string());
  refresh_layout();
  Session stored = make_session("native:default:r1", "old", 10);
  stored.source = "native-tovrin";
  stored.tovrin_session_id = "r1";
  stored.pinned = true;
  app().sessions[stored.id] = stored;
  app().messages[stored.id] = {make_message("m", stored.id, MessageRole::user, "hi", 1)};

  // Up to 10 s for a refresh that should run; a refresh that must not run
  // is not even started, so a short look suffices.
  auto wait_for_saves = [&](int n, int rounds = 2000) {
    for (int i = 0; i < rounds && *saves < n; ++i) {
      test::poll(io);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return *saves >= n;
  };
  // The save is counted before the refresh gives its key back; the next
  // listing may only start once it has.
  auto wait_until_idle = [&] {
    for (int i = 0; i < 2000 && service().listing().refresh_in_flight(); ++i) {
      test::poll(io);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !service().listing().refresh_in_flight();
  };
  auto reset_stored = [&] {
    app().sessions[stored.id].message_count = 0;
    app().sessions[stored.id].name = "old";
    service().invalidate_session_list_cache();
  };

  {
    auto cands = select_refresh_candidates(app());
    auto fresh = read_fresh_native_records(cands, *ctx.layout, *ctx.profile_routes, *ctx.clock);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh.begin()->first, "default:r1");
    EXPECT_EQ(fresh.begin()->second.session.message_count, 2u);
  }
  list();
  ASSERT_TRUE(wait_for_saves(1)) << "the refresh applied the database's larger count";
  EXPECT_EQ(app().sessions[stored.id].message_count, 2u);
  EXPECT_EQ(app().sessions[stored.id].name, "Fresh title");
  EXPECT_TRUE(app().sessions[stored.id].pinned) << "the operator's pin stays";
  ASSERT_TRUE(wait_until_idle());

  reset_stored();
  clock->advance(std::chrono::seconds(30));
  list();
  EXPECT_FALSE(service().listing().refresh_in_flight()) << "no second refresh within 60 s";
  EXPECT_FALSE(wait_for_saves(2, 40));
  EXPECT_EQ(app().sessions[stored.id].message_count, 0u);

  // A refresh that is started and then dropped gives its key back.
  clock->advance(std::chrono::seconds(31));
  {
    SessionsContext other = ctx;
    other.service = std::make_shared<SessionsService>(ctx.store, ctx.committer, service().config(), ombrel::test::service_context_on(*clock));
    {
      boost::asio::io_context dropped;
      other.service->start(dropped.get_executor());
      spawn_listing_refresh(other, select_refresh_candidates(app()));
      EXPECT_TRUE(other.service->listing().refresh_in_flight());
    }
    EXPECT_FALSE(other.service->listing().refresh_in_flight());
  }
  clock->advance(std::chrono::seconds(61));
  reset_stored();
  list();
  EXPECT_TRUE(wait_for_saves(2));
  EXPECT_EQ(app().sessions[stored.id].message_count, 2u);
  ASSERT_TRUE(wait_until_idle());

  // Equal counts keep the record unless a placeholder message is stored;
  // then the record and its messages are the platform's again.
  app().sessions[stored.id].name = "old";
  app().messages[stored.id] = {make_message("native:unknown:1", stored.id, MessageRole::user, "?", 1)};
  clock->advance(std::chrono::seconds(61));
  service().invalidate_session_list_cache();
  list();
  EXPECT_TRUE(wait_for_saves(3));
  EXPECT_EQ(app().sessions[stored.id].name, "Fresh title");
  ASSERT_EQ(app().messages[stored.id].size(), 2u);
  EXPECT_EQ(app().messages[stored.id][0].session_id, stored.id);
}

TEST_F(SessionListing, TranscriptBackedVisibilityFollowsTheFile) {
  test::TempDir dir;
  const auto talk = dir.write("talk.json", R"({"messages":[{"role":"user","content":"hello"}]})");
  const auto quiet = dir.write("quiet.json", R"({"messages":[{"role":"tool","content":"out"}]})");
  const auto broken = dir.write("broken.json", "{not json");
  auto add = [&](std::string id, std::optional<std::string> path) {
    Session s = make_session(id, id, 10);
    s.source = "native-tovrin";
    s.tovrin_session_id = id;
    s.native_path = std::move(path);
    app().sessions[id] = s;
  };
  add("talk", talk.string());
  add("quiet", quiet.string());
  add("broken", broken.string());
  add("gone", (dir.path() / "missing.json").string());
  auto listed = ids(list());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"broken", "gone", "talk"})) << "a valid transcript without talk is hidden";

  // A changed file is read again.
  dir.write("quiet.json", R"({"messages":[{"role":"assistant","content":"now there is an answer"}]})");
  service().invalidate_session_list_cache();
  EXPECT_EQ(list().size(), 4u);
}
