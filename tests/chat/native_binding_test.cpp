// Native session existence on platform fixtures, and the check of a chat
// session's native binding: the probe made outside the store lock, applied
// only to the id it probed.

#include "chat/intake/native_binding.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/runtime/blocking.hpp"
#include "store/app_store.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/platform_snapshot.hpp"
#include "tovrin/native/native_resolve.hpp"
#include "store/store_writes.hpp"
#include "support/store_service.hpp"

namespace fs = std::filesystem;
namespace chat = ombrel::chat;
namespace tovrin = ombrel::tovrin;
namespace records = ombrel::records;
namespace store = ombrel::store;
using Kind = chat::NativeBindingCheck::Kind;
using ombrel::test::fake_tovrin::FakeTovrin;
using Json = nlohmann::json;

namespace {

Json transcript(const char* id, const char* form = "prefixed") {
  Json t = {{"id", id}};
  if (std::string(form) != "prefixed") t["form"] = form;
  return t;
}

Json work_profile() {
  Json dir = transcript("dirref", "bare");
  dir["variant"] = "directory";
  return {{"transcripts", Json::array({transcript("abc"), transcript("def", "bare"), transcript("cron_1", "bare"),
                                       transcript(".hidden", "bare"), dir})},
          {"state_db",
           {{"preset", "full"},
            {"sessions", Json::array({{{"id", "db-session"}}, {{"id", "session_cron_9"}}})},
            {"messages", Json::array({{{"session_id", "dirref"}, {"role", "user"}, {"content", "hi"}},
                                      {{"session_id", "msg-only"}, {"role", "user"}, {"content", "hi"}}})}}}};
}

records::Session session(std::string id, std::optional<std::string> native) {
  records::Session s;
  s.id = std::move(id);
  s.agent_id = "work";
  s.tovrin_session_id = std::move(native);
  return s;
}

}  // namespace

TEST(NativeSessionExists, TranscriptsThenDatabase) {
  FakeTovrin t(Json{{"profiles", {{"work", work_profile()}}}});
  const std::string home = (t.home().tovrin_home / "profiles" / "work").string();
  const auto before = ombrel::test::platform_snapshot(t.home().tovrin_home);
  struct Case {
    const char* reference;
    bool exists;
  } cases[] = {
      {"abc", true},                  // only session_abc.json
      {"session_abc", true},
      {"session_session_abc", true},  // the second candidate drops one prefix
      {"session_def", true},          // only def.json
      {" def\t", true},
      {"db-session", true},
      {"msg-only", true},             // a messages row alone
      {"dirref", true},               // its transcript path is a folder; the database knows it
      {"missing", false},
      {"", false},
      {"   ", false},
      {"session_", false},
      {"cron_1", false},              // a scheduled-job session, although its file exists
      {"session_CRON_9", false},
      {"Cron_x", false},
      {".hidden", false},             // refused although its file exists
      {"session_.hidden", false},
      {"a/b", false},
      {"..", false},
      {"../work/sessions/abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tovrin::native_session_exists(home, c.reference), c.exists) << c.reference;
  EXPECT_FALSE(tovrin::native_session_exists(home + std::string(1, '\0') + "x", "abc"));
  EXPECT_EQ(ombrel::test::platform_snapshot(t.home().tovrin_home), before);
}

TEST(NativeSessionExists, DatabaseLayouts) {
  FakeTovrin t(Json{{"profiles",
                     {{"messages-only",
                       {{"state_db",
                         {{"preset", "no_sessions_table"},
                          {"messages", Json::array({{{"session_id", "m1"}, {"role", "user"}, {"content", "x"}}})}}}}},
                      {"none", {{"state_db", false}}}}}});
  const fs::path profiles = t.home().tovrin_home / "profiles";
  EXPECT_TRUE(tovrin::native_session_exists((profiles / "messages-only").string(), "m1"));
  EXPECT_FALSE(tovrin::native_session_exists((profiles / "messages-only").string(), "m2"));
  EXPECT_FALSE(tovrin::native_session_exists((profiles / "none").string(), "m1"));
  EXPECT_FALSE(fs::exists(profiles / "none" / "state.db"));
  EXPECT_FALSE(tovrin::native_session_exists((profiles / "absent").string(), "m1"));
  EXPECT_FALSE(fs::exists(profiles / "absent"));
}

TEST(SessionNativeBinding, ProbeAppliedOnlyToTheIdItProbed) {
  store::AppStore s;
  for (auto rec : {session("none", std::nullopt), session("blank", "  "), session("live", " abc "),
                   session("gone", "zzz")}) {
    s.sessions.emplace(rec.id, rec);
  }
  const auto before = s.sessions.at("gone").updated_at;
  const auto now = ombrel::core::DateTime::from_time_point(ombrel::core::real_clock().wall_now());

  EXPECT_EQ(chat::check_session_native_binding(s, "unknown", std::nullopt, now).kind, Kind::session_not_found);
  for (const char* id : {"none", "blank"}) {
    const auto check = chat::check_session_native_binding(s, id, std::nullopt, now);
    EXPECT_EQ(check.kind, Kind::checked) << id;
    EXPECT_EQ(check.binding, chat::SessionNativeBinding{}) << id;
  }

  // Bound to another id than the probe's (or no probe yet): probe that one.
  for (const auto& probe : {std::optional<chat::NativeSessionProbe>(), std::optional(chat::NativeSessionProbe{"old", false})}) {
    const auto check = chat::check_session_native_binding(s, "live", probe, now);
    EXPECT_EQ(check.kind, Kind::probe_again);
    EXPECT_EQ(check.id_to_probe, "abc");
  }
  EXPECT_EQ(s.sessions.at("live").tovrin_session_id, " abc ");

  const auto live = chat::check_session_native_binding(s, "live", chat::NativeSessionProbe{"abc", true}, now);
  EXPECT_EQ(live.kind, Kind::checked);
  EXPECT_EQ(live.binding, (chat::SessionNativeBinding{"abc", "abc", std::nullopt}));
  EXPECT_EQ(s.sessions.at("live").tovrin_session_id, " abc ");

  const auto gone = chat::check_session_native_binding(s, "gone", chat::NativeSessionProbe{"zzz", false}, now);
  EXPECT_EQ(gone.binding, (chat::SessionNativeBinding{"zzz", std::nullopt, "zzz"}));
  EXPECT_EQ(s.sessions.at("gone").tovrin_session_id, std::nullopt);
  EXPECT_GT(s.sessions.at("gone").updated_at, before);
}

TEST(SessionNativeBinding, WholeCheckAgainstThePlatform) {
  FakeTovrin t(Json{{"profiles", {{"work", work_profile()}}}});
  const std::string home = (t.home().tovrin_home / "profiles" / "work").string();
  store::AppStore s;
  s.sessions.emplace("live", session("live", "session_abc"));
  s.sessions.emplace("gone", session("gone", "vanished"));
  auto handle = store::make_store_handle(std::move(s));
  auto service = ombrel::test::make_store_service(handle, home + "/store.json");

  const auto live = ombrel::test::run_sync(chat::check_session_native_binding(
      service, "live", home, ombrel::core::real_clock(), ombrel::core::default_blocking_pool()));
  EXPECT_EQ(live, (chat::SessionNativeBinding{"session_abc", "session_abc", std::nullopt}));
  const auto gone = ombrel::test::run_sync(chat::check_session_native_binding(
      service, "gone", home, ombrel::core::real_clock(), ombrel::core::default_blocking_pool()));
  EXPECT_EQ(gone, (chat::SessionNativeBinding{"vanished", std::nullopt, "vanished"}));
  EXPECT_EQ(ombrel::test::run_sync(chat::check_session_native_binding(
                service, "unknown", home, ombrel::core::real_clock(), ombrel::core::default_blocking_pool())),
            std::nullopt);

  const auto stored = ombrel::test::run_sync([](store::StoreHandle h) -> boost::asio::awaitable<records::Session> {
    auto guard = co_await h->read();
    co_return guard->sessions.at("gone");
  }(handle));
  EXPECT_EQ(stored.tovrin_session_id, std::nullopt);
}

TEST(SessionNativeBinding, LockedDatabaseHoldsNoStoreLock) {
  FakeTovrin t(Json{{"profiles", {{"work", work_profile()}}}});
  const fs::path home = t.home().tovrin_home / "profiles" / "work";
  store::AppStore s;
  s.sessions.emplace("s", session("s", "db-session"));  // known to the database only
  auto handle = store::make_store_handle(std::move(s));
  // Held past the first statement's 5 s busy wait only, so the second one
  // runs (and finds no row) once the lock is gone.
  auto lock = ombrel::test::fake_tovrin::lock_db(home / "state.db", std::chrono::seconds(6));

  ombrel::test::ContextThread sender;
  auto service = ombrel::test::make_store_service(handle, (home / "store.json").string());
  auto check = sender.spawn(chat::check_session_native_binding(service, "s", home.string(), ombrel::core::real_clock(),
                                                               ombrel::core::default_blocking_pool()));
  ASSERT_EQ(check.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // The probe waits on the platform's lock; the store stays free meanwhile,
  // for readers and writers alike.
  const auto start = std::chrono::steady_clock::now();
  ombrel::test::run_sync([](store::StoreHandle h) -> boost::asio::awaitable<void> {
    { auto read = co_await h->read(); }
    auto write = co_await h->write(store::StoreWriteKey{});
    write->sessions.at("s").name = "renamed";
  }(handle));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(check.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // After the busy timeout a locked database reads as "does not exist".
  EXPECT_EQ(ombrel::test::get(check), (chat::SessionNativeBinding{"db-session", std::nullopt, "db-session"}));
}
