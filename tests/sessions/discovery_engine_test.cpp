// The chat-v3 discovery engine with scripted workers: cache lifetimes,
// single-flight refreshes, deadlines, late scans, the worker bound and the
// heal's save. Diagnostic lines are read from standard error.

#include "sessions/discovery/discovery_engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "sessions/route_errors.hpp"
#include "core/time/clock.hpp"
#include "json/codec.hpp"
#include "sessions/session_fixture.hpp"
#include "support/async.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace ombrel::sessions {
namespace {

using namespace std::chrono_literals;

// A native record of this service's own source, as the scan builds it.
tovrin::NativeSessionRecord native_record(const std::string& platform_id, const std::string& source = "ombrel",
                                  const std::string& profile = "default") {
  tovrin::NativeSessionRecord r;
  r.session = test::make_session("native:" + profile + ":" + platform_id, "Native " + platform_id, 1700000100);
  r.session.tovrin_session_id = platform_id;
  r.session.profile = profile;
  r.session.source = "native-tovrin";
  r.native_source = source;
  return r;
}

// A worker the test scripts: its records and failures, an optional delay,
// an optional gate it waits at, or an exception.
struct ScriptedWorker {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<tovrin::NativeSessionRecord> records;
  std::uint64_t failures = 0;
  std::chrono::milliseconds delay{0};
  bool gated = false;
  bool throws = false;
  int calls = 0;
  int running = 0;
  int max_running = 0;
  std::vector<std::optional<std::string>> filters;

  void open_gate() {
    std::lock_guard lock(mutex);
    gated = false;
    cv.notify_all();
  }
  DiscoveryScanResult run(const std::optional<std::string>& filter) {
    std::unique_lock lock(mutex);
    ++calls;
    filters.push_back(filter);
    max_running = std::max(max_running, ++running);
    cv.notify_all();
    cv.wait(lock, [&] { return !gated; });
    const auto delay_now = delay;
    const bool throw_now = throws;
    DiscoveryScanResult result{records, 3ms, 4ms, 17, failures};
    lock.unlock();
    std::this_thread::sleep_for(delay_now);
    lock.lock();
    --running;
    cv.notify_all();
    if (throw_now) throw std::runtime_error("state database vanished");
    return result;
  }
  void wait_for_calls(int n) {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, 20s, [&] { return calls >= n; })) throw std::runtime_error("worker never called");
  }
};

class DiscoveryEngine : public ::testing::Test, public test::SessionsFixture {
 protected:
  DiscoveryEngine() {
    env.set("HOME", home.str());
    env.set("OMBREL_DATA_DIR", home.str() + "/data");
    workers.native_scan = [w = worker](const std::optional<std::string>& f) { return w->run(f); };
    workers.automation_scan = [this](const std::vector<AutomationCandidate>& c) {
      {
        std::unique_lock lock(automation_mutex);
        ++automation_calls;
        automation_cv.notify_all();
        automation_cv.wait(lock, [this] { return !automation_gated; });
      }
      if (automation_throws) throw std::runtime_error("automation probe exploded");
      std::set<std::string> keys;
      for (const auto& candidate : c) {
        if (candidate.session_id.starts_with("cron")) keys.insert(session_key(candidate.profile, candidate.session_id));
      }
      return keys;
    };
    use_service(workers);
    app().sessions["11111111-1111-4111-8111-111111111111"] =
        test::make_session("11111111-1111-4111-8111-111111111111", "Stored chat", 1700000000);
  }
  ~DiscoveryEngine() override {
    worker->open_gate();
    open_automation_gate();
  }
  sessions::DiscoveryEngine& engine() { return service().discovery(); }

  std::future<ApiResult<std::vector<records::Session>>> start(std::optional<std::string> agent = std::nullopt,
                                                              std::optional<std::uint64_t> limit = std::nullopt) {
    return io.spawn(discover_chat_sessions(ctx, limit, std::move(agent), false));
  }
  ApiResult<std::vector<records::Session>> discover(std::optional<std::string> agent = std::nullopt) {
    return test::get(start(std::move(agent)));
  }
  // The request's result and what it wrote to standard error.
  std::pair<ApiResult<std::vector<records::Session>>, std::string> discover_logged(
      std::optional<std::string> agent = std::nullopt) {
    testing::internal::CaptureStderr();
    auto result = discover(std::move(agent));
    return {std::move(result), testing::internal::GetCapturedStderr()};
  }
  DiscoveryKey key(std::optional<std::string> agent = std::nullopt) {
    return make_discovery_key(home.str(), std::move(agent));
  }
  static std::vector<std::string> ids(const std::vector<records::Session>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.id);
    return out;
  }
  void open_automation_gate() {
    std::lock_guard lock(automation_mutex);
    automation_gated = false;
    automation_cv.notify_all();
  }
  void wait_for_automation_calls(int n) {
    std::unique_lock lock(automation_mutex);
    if (!automation_cv.wait_for(lock, 20s, [&] { return automation_calls >= n; })) {
      throw std::runtime_error("automation scan never called");
    }
  }
  // Waits (real time) until the outcome register reads `outcome`.
  bool wait_for_outcome(const std::string& outcome) {
    for (int i = 0; i < 400; ++i) {
      if (engine().last_outcome() == outcome) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  test::TempDir home;
  test::ScopedEnv env;
  std::shared_ptr<ScriptedWorker> worker = std::make_shared<ScriptedWorker>();
  std::atomic<int> automation_calls{0};
  // While gated, the automation scan waits for open_automation_gate().
  std::mutex automation_mutex;
  std::condition_variable automation_cv;
  bool automation_gated = false;
  bool automation_throws = false;
  DiscoveryWorkers workers;
  test::ContextThread io;
};

TEST_F(DiscoveryEngine, FreshEntryServesUntilItsLifetimeEnds) {
  worker->records = {native_record("t-1", "telegram")};
  auto [first, log1] = discover_logged();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(ids(*first), (std::vector<std::string>{"native:default:t-1", "11111111-1111-4111-8111-111111111111"}));
  EXPECT_NE(log1.find("native_discovery=ran sqlite_statements=17 native_ms=7 telegram_ms=3 ombrel_ms=4 "
                      "native_records=1 reseeded=1"),
            std::string::npos)
      << log1;
  EXPECT_NE(log1.find("[chat-v3-self-heal] reseeded 1 native session(s) into "), std::string::npos) << log1;

  clock->advance(29s);
  auto [second, log2] = discover_logged();
  ASSERT_TRUE(second);
  EXPECT_EQ(worker->calls, 1);
  EXPECT_NE(log2.find("native_discovery=cached sqlite_statements=0 native_ms=0"), std::string::npos) << log2;
  EXPECT_NE(log2.find("cache_age_ms=29000"), std::string::npos) << log2;
  EXPECT_EQ(log2.find("[chat-v3-self-heal]"), std::string::npos) << "the reseeded session is stored now";

  clock->advance(2s);
  auto [third, log3] = discover_logged();
  EXPECT_EQ(worker->calls, 2);
  EXPECT_NE(log3.find("native_discovery=ran"), std::string::npos) << log3;
}

TEST_F(DiscoveryEngine, ScanStateBeforeAndAfterACleanScan) {
  const nlohmann::ordered_json before = engine().scan_state(home.str(), std::nullopt, clock->mono_now());
  EXPECT_EQ(before.dump(),
            R"({"cache_age_ms":null,"cache_expires_in_ms":null,"cache_ttl_ms":30000,"last_outcome":"unknown",)"
            R"("records":0,"scan_timeout_ms":1500,"stale":true})");
  worker->records = {native_record("a"), native_record("b")};
  ASSERT_TRUE(discover());
  clock->advance(1200ms);
  EXPECT_EQ(engine().scan_state(home.str() + "//", std::nullopt, clock->mono_now()).dump(),
            R"({"cache_age_ms":1200,"cache_expires_in_ms":28800,"cache_ttl_ms":30000,"last_outcome":"unknown",)"
            R"("records":2,"scan_timeout_ms":1500,"stale":false})");
  clock->advance(31s);
  const auto expired = engine().scan_state(home.str(), std::nullopt, clock->mono_now());
  EXPECT_EQ(expired["cache_expires_in_ms"], 0);
  EXPECT_EQ(expired["stale"], true);
  EXPECT_EQ(engine().scan_state(home.str(), "kivo", clock->mono_now())["records"], 0) << "another key";
}

TEST_F(DiscoveryEngine, SecondFirstRequestAnswersFromTheStoreWhileTheScanRuns) {
  worker->records = {native_record("t-1", "telegram")};
  worker->gated = true;
  auto first = start();
  worker->wait_for_calls(1);
  auto [second, log] = discover_logged();
  ASSERT_TRUE(second);
  EXPECT_EQ(ids(*second), (std::vector<std::string>{"11111111-1111-4111-8111-111111111111"}));
  EXPECT_NE(log.find("[chat-v3-discovery] outcome=stale_fallback class=refresh_in_flight records=0 "
                     "cache_age_ms=unknown"),
            std::string::npos)
      << log;
  EXPECT_EQ(engine().last_outcome(), "stale_fallback");
  worker->open_gate();
  auto done = test::get(first);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->size(), 2u);
  EXPECT_EQ(worker->calls, 1);
}

TEST_F(DiscoveryEngine, ScanFailuresDegradeToTheEarlierEntryOrTheIncompleteRecords) {
  worker->records = {native_record("partial")};
  worker->failures = 2;
  auto [first, log1] = discover_logged();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 2u) << "no earlier entry: the incomplete records are used";
  EXPECT_NE(log1.find("outcome=stale_fallback class=sqlite_degraded failures=2 records=1 cache_age_ms=unknown"),
            std::string::npos)
      << log1;
  EXPECT_NE(log1.find("native_discovery=ran"), std::string::npos);
  EXPECT_EQ(engine().cache_size(), 0u) << "a degraded scan is not cached";

  // An earlier entry (expired) wins over the incomplete records.
  engine().store_cache(key(), {native_record("old"), native_record("older")}, clock->mono_now() - 40s);
  auto [second, log2] = discover_logged();
  EXPECT_NE(log2.find("class=sqlite_degraded failures=2 records=2 cache_age_ms=40000"), std::string::npos) << log2;
  EXPECT_NE(log2.find("native_records=2"), std::string::npos) << log2;
}

TEST_F(DiscoveryEngine, AThrowingWorkerFallsBackAndFreesTheKey) {
  worker->throws = true;
  auto [first, log] = discover_logged();
  ASSERT_TRUE(first);
  EXPECT_NE(log.find("outcome=stale_fallback class=worker_join_failed error=scan worker failed: state database "
                     "vanished records=0 cache_age_ms=unknown"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("native_discovery=cached"), std::string::npos);
  worker->throws = false;
  auto [second, log2] = discover_logged();
  EXPECT_EQ(worker->calls, 2) << "the refresh lock was given back";
  EXPECT_EQ(engine().free_worker_slots(), kDiscoveryWorkerSlots);
}

TEST_F(DiscoveryEngine, EachAgentFilterHasItsOwnEntry) {
  for (std::optional<std::string> agent : {std::optional<std::string>(), std::optional<std::string>("kivo"),
                                           std::optional<std::string>(""), std::optional<std::string>("kivo")}) {
    ASSERT_TRUE(discover(agent));
  }
  EXPECT_EQ(worker->calls, 3);
  EXPECT_EQ(worker->filters, (std::vector<std::optional<std::string>>{std::nullopt, "kivo", ""}));
  ASSERT_TRUE(test::get(io.spawn(discover_chat_sessions(ctx, 1, std::nullopt, true))));
  EXPECT_EQ(worker->calls, 3) << "limit and include_archived share the key";
}

TEST_F(DiscoveryEngine, AutomationScanRunsOnlyAfterAScanAndMarksSessions) {
  app().sessions["11111111-1111-4111-8111-111111111111"].tovrin_session_id = "cron_nightly";
  auto [first, log] = discover_logged();
  EXPECT_EQ(automation_calls, 1);
  EXPECT_TRUE(app().sessions["11111111-1111-4111-8111-111111111111"].automation);
  EXPECT_NE(log.find("[chat-v3-self-heal] repaired automation for 1 session(s) in "), std::string::npos) << log;
  ASSERT_TRUE(discover());
  EXPECT_EQ(automation_calls, 1) << "a cached answer never runs the automation scan";
}

TEST_F(DiscoveryEngine, SlowOrFailingAutomationScanSetsNoFlags) {
  app().sessions["11111111-1111-4111-8111-111111111111"].tovrin_session_id = "cron_nightly";
  automation_gated = true;
  testing::internal::CaptureStderr();
  auto slow_request = start();
  wait_for_automation_calls(1);
  // The request's wait for the automation scan began before the scan ran.
  clock->advance(1499ms);
  EXPECT_NE(slow_request.wait_for(20ms), std::future_status::ready) << "still inside the scan's wait";
  clock->advance(1ms);
  auto slow = test::get(slow_request);
  const std::string log1 = testing::internal::GetCapturedStderr();
  EXPECT_NE(log1.find("outcome=stale_fallback class=automation_scan_timeout timeout_ms=1500"), std::string::npos)
      << log1;
  EXPECT_FALSE(app().sessions["11111111-1111-4111-8111-111111111111"].automation);
  open_automation_gate();

  engine().clear_cache();
  automation_throws = true;
  auto [failed, log2] = discover_logged();
  EXPECT_NE(log2.find("outcome=degraded class=automation_worker_join_failed error=scan worker failed: automation "
                      "probe exploded"),
            std::string::npos)
      << log2;
  EXPECT_EQ(engine().last_outcome(), "degraded");
  EXPECT_FALSE(app().sessions["11111111-1111-4111-8111-111111111111"].automation);
}

TEST_F(DiscoveryEngine, SlowScanTimesOutThenTheLateScanFillsTheCache) {
  worker->records = {native_record("late-1"), native_record("late-2")};
  worker->gated = true;
  testing::internal::CaptureStderr();
  auto first_request = start();
  worker->wait_for_calls(1);
  clock->advance(1499ms);
  EXPECT_NE(first_request.wait_for(20ms), std::future_status::ready) << "still inside the scan's wait";
  clock->advance(1ms);
  auto first = test::get(first_request);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 1u);
  EXPECT_NE(log.find("outcome=stale_fallback class=scan_timeout timeout_ms=1500 records=0 cache_age_ms=unknown"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("native_discovery=cached"), std::string::npos);

  // During the late scan the key stays taken.
  auto [during, log_during] = discover_logged();
  EXPECT_NE(log_during.find("class=refresh_in_flight"), std::string::npos) << log_during;

  worker->open_gate();
  ASSERT_TRUE(wait_for_outcome("cache_refreshed"));
  const auto state = engine().scan_state(home.str(), std::nullopt, clock->mono_now());
  EXPECT_EQ(state["records"], 2);
  EXPECT_EQ(state["stale"], false);
  auto [after, log_after] = discover_logged();
  EXPECT_EQ(after->size(), 3u);
  EXPECT_NE(log_after.find("native_discovery=cached"), std::string::npos) << log_after;
  EXPECT_EQ(worker->calls, 1);
}

TEST_F(DiscoveryEngine, AHungWorkerGivesItsKeyUpAtTheWorkerDeadline) {
  worker->gated = true;
  testing::internal::CaptureStderr();
  auto request = start();
  worker->wait_for_calls(1);
  clock->advance(kDiscoveryScanTimeout);
  ASSERT_TRUE(test::get(request));
  EXPECT_TRUE(engine().refresh_lock(key())->available() == 0) << "the late scan holds the key";
  // The worker deadline counts from the scan's start.
  clock->advance(kDiscoveryWorkerDeadline - kDiscoveryScanTimeout - 1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(engine().refresh_lock(key())->available(), 0u) << "still inside the worker deadline";
  clock->advance(1ms);
  test::wait_until([&] { return engine().refresh_lock(key())->available() == 1; });
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(engine().refresh_lock(key())->available(), 1u);
  EXPECT_NE(log.find("[chat-v3-discovery] outcome=degraded class=worker_join_failed error=scan exceeded 60s"),
            std::string::npos)
      << log;
  EXPECT_EQ(engine().free_worker_slots(), kDiscoveryWorkerSlots - 1) << "the hung thread keeps its slot";
  worker->open_gate();
  test::wait_until([this] { return engine().free_worker_slots() == kDiscoveryWorkerSlots; });
  EXPECT_EQ(engine().free_worker_slots(), kDiscoveryWorkerSlots);
  EXPECT_EQ(engine().cache_size(), 0u) << "the eventual result is discarded";
}

TEST_F(DiscoveryEngine, FiveFiltersAtOnceRunAtMostFourWorkers) {
  worker->gated = true;
  std::vector<std::future<ApiResult<std::vector<records::Session>>>> pending;
  for (const char* agent : {"a", "b", "c", "d", "e"}) pending.push_back(start(std::string(agent)));
  worker->wait_for_calls(4);
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(worker->mutex);
    EXPECT_EQ(worker->calls, 4);
  }
  worker->open_gate();
  for (auto& f : pending) EXPECT_TRUE(test::get(f));
  EXPECT_EQ(worker->calls, 5);
  EXPECT_EQ(worker->max_running, 4);
}

TEST_F(DiscoveryEngine, AFailedHealSaveAnswers500WithoutLines) {
  worker->records = {native_record("t-1", "telegram")};
  *fail = true;
  auto [result, log] = discover_logged();
  ASSERT_FALSE(result);
  EXPECT_EQ(sessions::kSessionErrors.status(result.error().code), 500);
  EXPECT_EQ(result.error().message, "disk full while saving store.json");
  EXPECT_EQ(log.find("[chat-v3-self-heal]"), std::string::npos) << log;
  EXPECT_EQ(log.find("[chat-v3-sessions]"), std::string::npos) << log;
}

TEST_F(DiscoveryEngine, CacheAndLockMapsStayAt64Keys) {
  const auto now = clock->mono_now();
  for (int i = 0; i < 64; ++i) engine().store_cache(key("agent-" + std::to_string(i)), {}, now + std::chrono::seconds(i));
  // Full: the expired entry goes first.
  engine().store_cache(key("agent-64"), {}, now + 30s);
  EXPECT_EQ(engine().cache_size(), 64u);
  EXPECT_FALSE(engine().lookup_cache(key("agent-0"), true, now));
  // None expired: the one expiring first goes.
  engine().store_cache(key("agent-65"), {}, now + 30500ms);
  EXPECT_EQ(engine().cache_size(), 64u);
  EXPECT_FALSE(engine().lookup_cache(key("agent-1"), true, now));
  EXPECT_TRUE(engine().lookup_cache(key("agent-2"), true, now));
  // A known key is replaced in place.
  engine().store_cache(key("agent-2"), {native_record("x")}, now + 31s);
  EXPECT_EQ(engine().cache_size(), 64u);
  EXPECT_EQ(engine().lookup_cache(key("agent-2"), false, now + 31s)->size(), 1u);

  std::vector<std::shared_ptr<core::Semaphore>> held;
  for (int i = 0; i < 64; ++i) held.push_back(engine().refresh_lock(key("lock-" + std::to_string(i))));
  auto extra1 = engine().refresh_lock(key("lock-64"));
  auto extra2 = engine().refresh_lock(key("lock-64"));
  EXPECT_NE(extra1, extra2) << "an unregistered lock when 64 are held";
  EXPECT_EQ(engine().refresh_lock_count(), 64u);
  held.resize(10);
  auto registered = engine().refresh_lock(key("lock-64"));
  EXPECT_EQ(registered, engine().refresh_lock(key("lock-64")));
  EXPECT_EQ(engine().refresh_lock_count(), 11u);
}

TEST_F(DiscoveryEngine, DeletionEmptiesTheWholeCache) {
  ASSERT_TRUE(discover());
  ASSERT_TRUE(discover("kivo"));
  EXPECT_EQ(engine().cache_size(), 2u);
  engine().clear_cache();
  EXPECT_EQ(engine().cache_size(), 0u);
  ASSERT_TRUE(discover());
  EXPECT_EQ(worker->calls, 3);
}

// With neither the store nor the cached records changed, a request takes
// no write lock and answers as before; each kind of change (a commit, a
// direct write hold, a new or vanished native session after a refresh) is
// in the very next answer that could show it.
TEST_F(DiscoveryEngine, UnchangedRequestsSkipTheHealAndChangesShowAtOnce) {
  const std::string stored = "11111111-1111-4111-8111-111111111111";
  worker->records = {native_record("t-1", "telegram"), native_record("w-1", "telegram", "work")};
  auto first = discover();
  ASSERT_TRUE(first) << first.error().message;
  auto healed = discover();  // heals against the reseeded store, finds nothing
  ASSERT_TRUE(healed);

  const std::uint64_t writes = ctx.store->writes_granted();
  auto [again, log] = discover_logged();
  ASSERT_TRUE(again);
  EXPECT_EQ(ctx.store->writes_granted(), writes) << "a request that changed nothing took the write lock";
  EXPECT_EQ(json::to_text(*again), json::to_text(*healed));
  EXPECT_NE(log.find("native_discovery=cached sqlite_statements=0 native_ms=0 telegram_ms=0 ombrel_ms=0 "
                     "native_records=2 reseeded=0 native_records_repaired=0 returned=3"),
            std::string::npos)
      << log;
  // Another limit is merged anew, still without the write lock.
  auto limited = test::get(start(std::nullopt, 1));
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 1u);
  EXPECT_EQ(ctx.store->writes_granted(), writes);

  const auto name_of = [&](const std::vector<records::Session>& list, const std::string& id) -> std::string {
    for (const auto& s : list) {
      if (s.id == id) return s.name;
    }
    return "(absent)";
  };
  // A commit renames the stored chat.
  auto renamed = test::get(io.spawn(ctx.committer.commit(
      [&](store::AppStore& a) { a.sessions.at(stored).name = "Renamed chat"; }, store::Durability::sync)));
  ASSERT_TRUE(renamed.saved);
  auto after_commit = discover();
  ASSERT_TRUE(after_commit);
  EXPECT_EQ(name_of(*after_commit, stored), "Renamed chat");

  // A direct write hold archives it.
  app().sessions.at(stored).archived = true;
  auto after_archive = discover();
  ASSERT_TRUE(after_archive);
  EXPECT_EQ(name_of(*after_archive, stored), "(absent)");

  // A new native session, and the work profile gone, at the next refresh.
  worker->records = {native_record("t-1", "telegram"), native_record("t-2", "telegram")};
  clock->advance(31s);
  auto refreshed = discover();
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(name_of(*refreshed, "native:default:t-2"), "Native t-2");
  EXPECT_EQ(name_of(*refreshed, "native:work:w-1"), "Native w-1") << "the reseeded copy stays in the store";
  app().sessions.erase("native:work:w-1");
  auto without_work = discover();
  ASSERT_TRUE(without_work);
  EXPECT_EQ(name_of(*without_work, "native:work:w-1"), "(absent)");
}

}  // namespace
}  // namespace ombrel::sessions
