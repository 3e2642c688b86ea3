#include "store/logs/run_events.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time/clock.hpp"
#include "store/app_store.hpp"
#include "store/persist/save.hpp"
#include "store/store_writes.hpp"
#include "support/async.hpp"
#include "support/wait.hpp"
#include "store_fixture.hpp"
#include "support/store_service.hpp"

namespace store = ombrel::store;
namespace records = ombrel::records;
namespace fs = std::filesystem;
using ombrel::core::ManualClock;
using ombrel::test::StoreEnv;
using ombrel::test::at;
using ombrel::test::file_exists;
using ombrel::test::lines_of;
using ombrel::test::mode_of;
using ombrel::test::run_event;
using ombrel::test::slurp;
using ombrel::test::unique_id;

namespace {

std::vector<std::uint64_t> logged_ids(const std::string& store_path, const std::string& run) {
  std::vector<std::uint64_t> ids;
  auto events = store::load_run_events(store_path, run);
  EXPECT_TRUE(events);
  if (events) {
    for (const auto& e : *events) ids.push_back(e.event_id);
  }
  return ids;
}

std::vector<records::ChatRunEvent> events_upto(const std::string& run, std::uint64_t n) {
  std::vector<records::ChatRunEvent> out;
  for (std::uint64_t i = 1; i <= n; ++i) out.push_back(run_event(run, i));
  return out;
}

}  // namespace

TEST(RunEventLog, FileNamesAndPaths) {
  const std::pair<std::string, std::string> names[] = {
      {"a/b:c", "a_b_c.jsonl"},   {"\xC3\xBC-1", "_-1.jsonl"},          {"run.1_x", "run.1_x.jsonl"},
      {"", "invalid-run-id.jsonl"}, {".", "invalid-run-id.jsonl"},      {"..", "invalid-run-id.jsonl"},
      {"...", "....jsonl"},         {"\xF0\x9F\x98\x80", "_.jsonl"},
  };
  for (const auto& [id, name] : names) EXPECT_EQ(store::run_events_file_name(id), name) << id;
  EXPECT_EQ(store::run_events_log_path("data/store.json", "r"), "data/chat-run-events/r.jsonl");
  EXPECT_EQ(store::run_events_log_path("store.json", "r"), "chat-run-events/r.jsonl");
  EXPECT_EQ(store::run_events_log_path("/store.json", "r"), "/chat-run-events/r.jsonl");
}

TEST(RunEventLog, LinesReadBackSkippingWhatIsNotOneEvent) {
  const std::string good = R"({"event_id":3,"run_id":"r","type":"t","created_at":"2024-01-01T02:00:00+02:00","payload":{"b":1,"a":[2]}})";
  const std::string text = good + "\n\n   \n{}\n" + good + " x\n" + R"({"event_id":4,"run_id":"r",)" + "\r\n" +
                           R"({"event_id":5,"run_id":"r","type":"t","created_at":"2024-01-01T12:00:00.5Z","payload":null})";
  auto events = store::parse_run_event_lines(text);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event_id, 3u);
  EXPECT_EQ(store::encode_run_event_line(events[0]).value(),
            R"({"event_id":3,"run_id":"r","type":"t","created_at":"2024-01-01T00:00:00Z","payload":{"a":[2],"b":1}})");
  EXPECT_EQ(store::encode_run_event_line(events[1]).value(),
            R"({"event_id":5,"run_id":"r","type":"t","created_at":"2024-01-01T12:00:00.500Z","payload":null})");
}

TEST(RunEventLog, PayloadStringsAreRedactedAtAnyDepth) {
  auto e = run_event("r", 1, ombrel::json::parse(R"({"Bearer abc":["x",{"t":"Bearer abcdef"}],"n":1})").value());
  EXPECT_EQ(store::encode_run_event_line(e).value(),
            R"({"event_id":1,"run_id":"r","type":"status","created_at":"2023-11-14T22:13:21Z",)"
            R"("payload":{"Bearer abc":["x",{"t":"[REDACTED]"}],"n":1}})");
}

TEST(RunEventLog, SyncedCountComesFromTheLogAndNeverSkipsBack) {
  StoreEnv env;
  const std::string run = unique_id("count");
  EXPECT_TRUE(store::load_run_events(env.store_path, run)->empty());
  EXPECT_EQ(env.registry().synced_count(env.store_path, run), 0u);

  // Nothing to append creates neither the folder nor the file.
  ASSERT_TRUE(store::append_run_events_durably(env.registry(), env.store_path, run, {}));
  ASSERT_TRUE(store::append_run_event_lines(store::run_events_log_path(env.store_path, run), {}));
  EXPECT_FALSE(file_exists(store::run_events_dir(env.store_path)));
  // The log is written behind the registry's back: look it up afresh.
  env.registry().forget_synced(env.store_path, run);

  fs::create_directories(store::run_events_dir(env.store_path));
  std::string text;
  for (std::uint64_t id : {1, 2, 5}) text += *store::encode_run_event_line(run_event(run, id)) + "\n";
  env.dir.write("data/chat-run-events/" + store::run_events_file_name(run), text);
  EXPECT_EQ(env.registry().synced_count(env.store_path, run), 5u);

  auto appended = store::append_run_events_durably(env.registry(), env.store_path, run, events_upto(run, 6));
  ASSERT_TRUE(appended);
  EXPECT_EQ(*appended, 1u);
  EXPECT_EQ(logged_ids(env.store_path, run), (std::vector<std::uint64_t>{1, 2, 5, 6}));

  env.registry().record_synced(env.store_path, run, 3);
  EXPECT_EQ(env.registry().synced_count(env.store_path, run), 6u) << "recording never lowers the count";
}

TEST(RunEventLog, LogsAndTheirFolderArePrivateWhateverTheUmask) {
  StoreEnv env;
  ombrel::test::ScopedUmask open_umask(0);
  const std::string run = unique_id("private");
  ASSERT_TRUE(store::append_run_events_durably(env.registry(), env.store_path, run, events_upto(run, 2)));
  EXPECT_EQ(mode_of(store::run_events_dir(env.store_path)), 0700u);
  EXPECT_EQ(mode_of(store::run_events_log_path(env.store_path, run)), 0600u);
}

TEST(RunEventLog, ALaterProducerThatAppendsFirstTakesTheEarlierEventAlong) {
  // Producers A and B of one run made events 3 and 4; B reached the log
  // first. Each passes the run's events as they were after its own event was
  // added, and B's append carries 3 as well, so A finds nothing left.
  StoreEnv env;
  const std::string run = unique_id("fifo");
  ASSERT_TRUE(store::append_run_events_durably(env.registry(), env.store_path, run, events_upto(run, 2)));
  auto b = store::append_run_events_durably(env.registry(), env.store_path, run, events_upto(run, 4));
  auto a = store::append_run_events_durably(env.registry(), env.store_path, run, events_upto(run, 3));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*b, 2u);
  EXPECT_EQ(*a, 0u);
  EXPECT_EQ(logged_ids(env.store_path, run), (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

TEST(RunEventLog, ConcurrentProducersOfOneRunLoseNoEvent) {
  StoreEnv env;
  const std::string run = unique_id("producers");
  auto handle = store::make_store_handle(store::AppStore{});
  constexpr int kPerProducer = 200;

  auto produce = [&](int n) -> boost::asio::awaitable<void> {
    for (int i = 0; i < n; ++i) {
      {
        auto s = co_await handle->write(store::StoreWriteKey{});
        auto& events = s->chat_run_events[run];
        events.push_back(run_event(run, events.size() + 1));
      }
      auto r = co_await store::sync_run_events_to_log(handle, env.run_events, env.store_path, run);
      EXPECT_TRUE(r);
    }
  };
  {
    ombrel::test::ContextThread t1, t2, t3;
    auto f1 = t1.spawn(produce(kPerProducer));
    auto f2 = t2.spawn(produce(kPerProducer));
    auto f3 = t3.spawn(produce(kPerProducer));
    ombrel::test::get(f1);
    ombrel::test::get(f2);
    ombrel::test::get(f3);
  }
  std::vector<std::uint64_t> expected;
  for (std::uint64_t i = 1; i <= 3 * kPerProducer; ++i) expected.push_back(i);
  EXPECT_EQ(logged_ids(env.store_path, run), expected);
}

TEST(RunEventLog, GroupedAppendsResumeEachProducerOnlyOnceItsLineIsLogged) {
  StoreEnv env;
  const std::string runs[] = {unique_id("grouped-a"), unique_id("grouped-b"), unique_id("grouped-c")};
  constexpr std::uint64_t kPerRun = 120;

  // Producer i of a run passes events 1..i, as a producer that stored event
  // i and saw nothing of its run logged would; the producers of all runs
  // run at once on two threads.
  auto produce = [&](std::string run, std::uint64_t first, std::uint64_t step) -> boost::asio::awaitable<void> {
    for (std::uint64_t i = first; i <= kPerRun; i += step) {
      auto r = co_await store::append_run_events_grouped(env.run_events, env.store_path, run, events_upto(run, i));
      EXPECT_TRUE(r);
      const auto ids = logged_ids(env.store_path, run);
      EXPECT_TRUE(std::find(ids.begin(), ids.end(), i) != ids.end()) << run << " resumed before event " << i;
    }
  };
  {
    ombrel::test::ContextThread t1, t2;
    std::vector<std::future<void>> done;
    for (const auto& run : runs) {
      done.push_back(t1.spawn(produce(run, 1, 2)));
      done.push_back(t2.spawn(produce(run, 2, 2)));
    }
    for (auto& f : done) ombrel::test::get(f);
  }
  std::vector<std::uint64_t> expected;
  for (std::uint64_t i = 1; i <= kPerRun; ++i) expected.push_back(i);
  for (const auto& run : runs) EXPECT_EQ(logged_ids(env.store_path, run), expected) << run;

  // A log that cannot be written fails every producer waiting on it, and
  // nothing is counted as logged.
  const std::string blocked = unique_id("grouped-blocked");
  fs::create_directories(store::run_events_log_path(env.store_path, blocked));
  {
    ombrel::test::ContextThread t;
    auto fail = [&](std::uint64_t n) -> boost::asio::awaitable<bool> {
      co_return !(co_await store::append_run_events_grouped(env.run_events, env.store_path, blocked,
                                                            events_upto(blocked, n)));
    };
    auto f1 = t.spawn(fail(1));
    auto f2 = t.spawn(fail(2));
    EXPECT_TRUE(ombrel::test::get(f1));
    EXPECT_TRUE(ombrel::test::get(f2));
  }
  EXPECT_EQ(env.registry().known_synced_count(env.store_path, blocked).value_or(0), 0u);
}

// Requests that come in a burst (no time passes between them on the
// registry's clock) keep the group writer waiting for the next one, which it
// takes without a new job; the wait ends when its time is up on that clock.
TEST(RunEventLog, TheGroupWriterLingersInABurstUntilItsClockMoves) {
  StoreEnv env;
  ManualClock clock;
  auto registry = ombrel::test::make_run_event_registry(&clock);
  const std::string run = unique_id("linger");
  ombrel::test::ContextThread t;
  {
    auto append = [&](std::uint64_t n) {
      return ombrel::test::get(t.spawn(store::append_run_events_grouped(registry, env.store_path, run,
                                                                         events_upto(run, n))));
    };
    EXPECT_TRUE(append(1));
    EXPECT_TRUE(append(2));
    ombrel::test::wait_or_throw([&] { return clock.sleeper_count() == 1; }, "the writer to linger");
    EXPECT_TRUE(append(3));
    EXPECT_EQ(logged_ids(env.store_path, run), (std::vector<std::uint64_t>{1, 2, 3}));
    ombrel::test::wait_or_throw([&] { return clock.sleeper_count() == 1; }, "the writer to linger again");
    clock.advance(std::chrono::milliseconds(1));
    ombrel::test::wait_or_throw([&] { return clock.sleeper_count() == 0; }, "the writer to end its linger");
  }
}

TEST(RunEventLog, TwoRunIdsOfOneLogFileShareItsLockAndLoseNothing) {
  StoreEnv env;
  const std::string suffix = unique_id("");
  const std::string a = "a/b" + suffix;
  const std::string b = "a_b" + suffix;
  ASSERT_EQ(store::run_events_log_path(env.store_path, a), store::run_events_log_path(env.store_path, b));
  EXPECT_EQ(env.registry().file_lock(env.store_path, a), env.registry().file_lock(env.store_path, b));

  // Big payloads: interleaved writes would cut lines in two.
  constexpr std::uint64_t kEach = 300;
  const std::string filler(6000, 'x');
  auto producer = [&](const std::string& run) {
    for (std::uint64_t id = 1; id <= kEach; ++id) {
      auto event = run_event(run, id, ombrel::json::Value{{"text", filler}});
      auto r = store::append_run_events_durably(env.registry(), env.store_path, run, std::span(&event, 1));
      ASSERT_TRUE(r && *r == 1);
    }
  };
  std::thread ta(producer, a);
  std::thread tb(producer, b);
  ta.join();
  tb.join();

  const auto lines = lines_of(slurp(store::run_events_log_path(env.store_path, a)));
  ASSERT_EQ(lines.size(), 2 * kEach);
  std::vector<std::uint64_t> seen_a, seen_b;
  for (const auto& line : lines) {
    auto e = ombrel::json::from_text<records::ChatRunEvent>(line);
    ASSERT_TRUE(e) << line.substr(0, 80);
    (e->run_id == a ? seen_a : seen_b).push_back(e->event_id);
  }
  std::vector<std::uint64_t> expected;
  for (std::uint64_t id = 1; id <= kEach; ++id) expected.push_back(id);
  EXPECT_EQ(seen_a, expected);
  EXPECT_EQ(seen_b, expected);
  // Each run's count is its own, also when read back from the shared file.
  store::RunEventRegistry fresh(ombrel::test::service_context_on(ombrel::core::real_clock()));
  EXPECT_EQ(fresh.synced_count(env.store_path, a), kEach);
  EXPECT_EQ(fresh.synced_count(env.store_path, b), kEach);

  // Finished runs leave the registries.
  env.registry().release_run(env.store_path, a);
  EXPECT_EQ(env.registry().lock_entries(), 0u);
  EXPECT_EQ(env.registry().count_entries(), 1u);
  env.registry().release_run(env.store_path, b);
  EXPECT_EQ(env.registry().count_entries(), 0u);
}

TEST(RunEventLog, AnEventThatCannotBeEncodedFailsItsAppendAndIsNotMarkedSynced) {
  StoreEnv env;
  const std::string run = unique_id("deep");
  // Nested deeper than the reader takes back: written, it would be lost.
  ombrel::json::Value deep = ombrel::json::Value::array();
  for (int i = 0; i < 200; ++i) deep = ombrel::json::Value::array({deep});
  auto events = events_upto(run, 1);
  events.push_back(run_event(run, 2, deep));
  events.push_back(run_event(run, 3));

  EXPECT_FALSE(store::encode_run_event_line(events[1]));
  testing::internal::CaptureStderr();
  auto r = store::append_run_events_durably(env.registry(), env.store_path, run, events);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("run event 2 cannot be encoded"), std::string::npos) << r.error().message;
  EXPECT_NE(err.find("[chat-run-events] run '" + run + "' events not appended: run event 2"), std::string::npos) << err;
  EXPECT_FALSE(file_exists(store::run_events_log_path(env.store_path, run))) << "nothing is written, not even {}";
  EXPECT_EQ(env.registry().synced_count(env.store_path, run), 0u);

  // The save path reports it the same way and leaves the count alone.
  store::AppStore s;
  s.chat_run_events[run].assign(events.begin(), events.end());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(store::save_store(*env.service, s));
  const std::string save_err = testing::internal::GetCapturedStderr();
  EXPECT_NE(save_err.find("[chat-run-events] failed to sync run '" + run + "' events to disk: run event 2 cannot"),
            std::string::npos)
      << save_err;
  EXPECT_EQ(env.registry().synced_count(env.store_path, run), 0u);
}

TEST(RunEventLog, PruningDeletesOnlyJsonlEntriesOlderThanSevenDays) {
  StoreEnv env;
  const auto now = std::chrono::system_clock::now();
  ManualClock clock(now);
  const std::string dir = store::run_events_dir(env.store_path);
  fs::create_directories(dir);
  const std::string old_run = unique_id("old");
  const auto cutoff = now - std::chrono::seconds(store::kRunEventRetentionSeconds);
  struct Entry {
    std::string name;
    std::chrono::system_clock::time_point mtime;
    bool deleted;
  };
  const Entry entries[] = {
      {old_run + ".jsonl", now - std::chrono::hours(24 * 8), true},
      {"recent.jsonl", now - std::chrono::hours(24 * 6), false},
      {"edge.jsonl", cutoff, false},
      {"r.JSONL", now - std::chrono::hours(24 * 30), false},
      {"r.jsonl.bak", now - std::chrono::hours(24 * 30), false},
      {".jsonl", now - std::chrono::hours(24 * 30), false},
  };
  for (const auto& e : entries) {
    env.dir.write("data/chat-run-events/" + e.name, "{}\n");
    ombrel::test::set_mtime(dir + "/" + e.name, e.mtime);
  }
  env.registry().record_synced(env.store_path, old_run, 9);

  store::prune_run_event_logs(env.registry(), env.store_path, clock);
  for (const auto& e : entries) EXPECT_EQ(file_exists(dir + "/" + e.name), !e.deleted) << e.name;
  EXPECT_EQ(env.registry().synced_count(env.store_path, old_run), 0u) << "its count was forgotten";
}
