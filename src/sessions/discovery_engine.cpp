#include "sessions/discovery_engine.hpp"

#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "chat/run_records.hpp"
#include "core/background.hpp"
#include "core/blocking.hpp"
#include "core/diag.hpp"
#include "core/env.hpp"
#include "sessions/discovery_merge.hpp"
#include "sessions/discovery_outcome.hpp"
#include "sessions/session_listing.hpp"
#include "store/paths.hpp"

namespace ombrel::sessions {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using MonoTime = core::Clock::MonoTime;

// The engine's mutexes guard one map operation or copy each; nothing done
// under them throws past the lock, so none is ever left broken and the
// broken-lock fallbacks of a poisoning runtime cannot arise here.

namespace {

struct DiscoveryCache {
  std::mutex mutex;
  std::map<DiscoveryKey, DiscoveryCacheEntry> entries;
};

struct RefreshLocks {
  std::mutex mutex;
  std::map<DiscoveryKey, std::shared_ptr<core::Semaphore>> locks;
};

DiscoveryCache& discovery_cache() {
  static DiscoveryCache cache;
  return cache;
}

RefreshLocks& discovery_refresh_locks() {
  static RefreshLocks locks;
  return locks;
}

// Never destroyed: a worker thread may still give its slot back at exit.
core::Semaphore& worker_slots() {
  static auto* slots = new core::Semaphore(kDiscoveryWorkerSlots);
  return *slots;
}

// A key's refresh permit with the lock it belongs to (the permit goes first).
struct RefreshHold {
  std::shared_ptr<core::Semaphore> lock;
  core::SemaphorePermit permit;
};

// One worker's shared state: the request's bounded wait and the late scan
// act on the same object; the worker thread fills it and signals once.
template <class R>
struct WorkerJob {
  std::mutex mutex;
  std::optional<R> result;
  std::optional<std::string> failure;
  bool done = false;
  core::Semaphore finished{0};
  MonoTime started{};
};

template <class R, class F>
void start_worker(const std::shared_ptr<WorkerJob<R>>& job, core::SemaphorePermit slot, F fn) {
  core::default_blocking_pool().submit([job, slot = std::move(slot), fn = std::move(fn)]() mutable {
    std::optional<R> result;
    std::optional<std::string> failure;
    try {
      result.emplace(fn());
    } catch (const std::exception& e) {
      failure = fmt::format("scan worker failed: {}", e.what());
    } catch (...) {
      failure = "scan worker failed: unknown exception";
    }
    {
      std::lock_guard lock(job->mutex);
      job->result = std::move(result);
      job->failure = std::move(failure);
      job->done = true;
    }
    slot.release();
    job->finished.release();
  });
}

// A worker slot, waited for until `deadline` at most.
asio::awaitable<std::optional<core::SemaphorePermit>> take_worker_slot(core::Clock& clock, MonoTime deadline) {
  if (auto permit = worker_slots().try_acquire()) co_return std::move(*permit);
  auto won = co_await (worker_slots().acquire() || clock.sleep_until(deadline));
  if (won.index() == 0) co_return std::move(std::get<0>(won));
  co_return std::nullopt;
}

// Whether the job had finished when the wait ended (at `deadline` at most).
template <class R>
asio::awaitable<bool> wait_for_job(WorkerJob<R>& job, core::Clock& clock, MonoTime deadline) {
  co_await (job.finished.acquire() || clock.sleep_until(deadline));
  bool done = false;
  {
    std::lock_guard lock(job.mutex);
    done = job.done;
  }
  co_return done;
}

std::string records_age_line(std::size_t records, const std::string& age) {
  return fmt::format("records={} cache_age_ms={}", records, age);
}

std::int64_t whole_ms(core::Clock::Duration d) {
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

core::Clock::Duration worker_deadline() {
  const auto scaled = std::chrono::duration<double>(kDiscoveryWorkerDeadline) * core::test_duration_scale();
  return std::chrono::duration_cast<core::Clock::Duration>(scaled);
}

asio::awaitable<void> finish_late_discovery_scan(DiscoveryKey key,
                                                 std::shared_ptr<WorkerJob<DiscoveryScanResult>> job,
                                                 std::shared_ptr<RefreshHold> hold, bool started,
                                                 std::function<DiscoveryScanResult()> scan, core::Clock* clock) {
  if (!started) {
    core::SemaphorePermit slot = co_await worker_slots().acquire();
    job->started = clock->mono_now();
    start_worker(job, std::move(slot), std::move(scan));
  }
  const bool finished = co_await wait_for_job(*job, *clock, job->started + worker_deadline());
  if (!finished) {
    // The worker keeps its slot until its thread returns; the key is free again.
    core::write_diag_line("[chat-v3-discovery] outcome=degraded class=worker_join_failed error=scan exceeded 60s");
    co_return;
  }
  std::optional<DiscoveryScanResult> result;
  std::optional<std::string> failure;
  {
    std::lock_guard lock(job->mutex);
    result = std::move(job->result);
    failure = std::move(job->failure);
  }
  if (failure || !result) {
    core::write_diag_line(fmt::format("[chat-v3-discovery] outcome=degraded class=worker_join_failed error={}",
                                      failure.value_or("scan worker returned nothing")));
  } else if (result->failures > 0) {
    core::write_diag_line(fmt::format(
        "[chat-v3-discovery] outcome=degraded class=late_scan_sqlite_degraded failures={}", result->failures));
  } else {
    store_discovery_cache(key, std::move(result->records), clock->mono_now());
    record_discovery_outcome("cache_refreshed");
    core::write_diag_line("[chat-v3-discovery] outcome=cache_refreshed class=late_scan_completed");
  }
  (void)hold;  // released here, after the outcome is handled
}

struct NativeDiscovery {
  std::vector<NativeSessionRecord> records;
  bool ran = false;
  core::Clock::Duration telegram{};
  core::Clock::Duration ombrel{};
  std::uint64_t statements = 0;
};

// Steps 2 to 5: the records from the cache or a scan, with the scan's figures.
asio::awaitable<NativeDiscovery> discover_native_records(const DiscoveryKey& key, core::Clock& clock,
                                                         const DiscoveryWorkers& workers) {
  NativeDiscovery out;
  if (auto fresh = lookup_discovery_cache(key, false, clock.mono_now())) {
    out.records = std::move(*fresh);
    co_return out;
  }
  auto lock = discovery_refresh_lock(key);
  auto permit = lock->try_acquire();
  if (!permit) {
    auto stale = lookup_discovery_cache(key, true, clock.mono_now());
    const std::size_t count = stale ? stale->size() : 0;
    record_discovery_outcome("stale_fallback");
    core::write_diag_line(fmt::format("[chat-v3-discovery] outcome=stale_fallback class=refresh_in_flight {}",
                                      records_age_line(count, discovery_cache_age_ms(key, clock.mono_now()))));
    if (stale) out.records = std::move(*stale);
    co_return out;
  }
  auto hold = std::make_shared<RefreshHold>(RefreshHold{std::move(lock), std::move(*permit)});
  if (auto fresh = lookup_discovery_cache(key, false, clock.mono_now())) {
    out.records = std::move(*fresh);
    co_return out;
  }

  auto stale = lookup_discovery_cache(key, true, clock.mono_now());
  auto job = std::make_shared<WorkerJob<DiscoveryScanResult>>();
  std::function<DiscoveryScanResult()> scan = [fn = workers.native_scan, filter = key.agent_id] { return fn(filter); };
  const MonoTime deadline = clock.mono_now() + kDiscoveryScanTimeout;
  auto slot = co_await take_worker_slot(clock, deadline);
  bool finished = false;
  if (slot) {
    job->started = clock.mono_now();
    start_worker(job, std::move(*slot), scan);
    finished = co_await wait_for_job(*job, clock, deadline);
  }

  if (!finished) {
    core::spawn_background(co_await asio::this_coro::executor, "chat-v3-discovery",
                           [key, job, hold, started = slot.has_value(), scan, clock = &clock] {
                             return finish_late_discovery_scan(key, job, hold, started, scan, clock);
                           });
    hold.reset();
    const std::size_t count = stale ? stale->size() : 0;
    record_discovery_outcome("stale_fallback");
    core::write_diag_line(
        fmt::format("[chat-v3-discovery] outcome=stale_fallback class=scan_timeout timeout_ms={} {}",
                    kDiscoveryScanTimeout.count(),
                    records_age_line(count, discovery_cache_age_ms(key, clock.mono_now()))));
    if (stale) out.records = std::move(*stale);
    co_return out;
  }

  std::optional<DiscoveryScanResult> result;
  std::optional<std::string> failure;
  {
    std::lock_guard guard(job->mutex);
    result = std::move(job->result);
    failure = std::move(job->failure);
  }
  if (failure || !result) {
    const std::size_t count = stale ? stale->size() : 0;
    record_discovery_outcome("stale_fallback");
    core::write_diag_line(fmt::format(
        "[chat-v3-discovery] outcome=stale_fallback class=worker_join_failed error={} {}",
        failure.value_or("scan worker returned nothing"),
        records_age_line(count, discovery_cache_age_ms(key, clock.mono_now()))));
    if (stale) out.records = std::move(*stale);
    co_return out;
  }

  out.ran = true;
  out.telegram = result->telegram_duration;
  out.ombrel = result->ombrel_duration;
  out.statements = result->statements;
  if (result->failures == 0) {
    store_discovery_cache(key, result->records, clock.mono_now());
    out.records = std::move(result->records);
    co_return out;
  }
  out.records = stale ? std::move(*stale) : std::move(result->records);
  record_discovery_outcome("stale_fallback");
  core::write_diag_line(fmt::format("[chat-v3-discovery] outcome=stale_fallback class=sqlite_degraded failures={} {}",
                                    result->failures,
                                    records_age_line(out.records.size(), discovery_cache_age_ms(key, clock.mono_now()))));
  co_return out;
}

// Step 7: the automation keys, when the scan ran and there are candidates.
asio::awaitable<std::set<std::string>> discover_automation_keys(const SessionsContext& ctx, core::Clock& clock,
                                                               const DiscoveryWorkers& workers) {
  std::vector<AutomationCandidate> candidates;
  {
    auto locked = co_await ctx.store->read();
    candidates = collect_automation_candidates(*locked);
  }
  if (candidates.empty()) co_return std::set<std::string>{};

  auto job = std::make_shared<WorkerJob<std::set<std::string>>>();
  const MonoTime deadline = clock.mono_now() + kDiscoveryScanTimeout;
  auto slot = co_await take_worker_slot(clock, deadline);
  bool finished = false;
  if (slot) {
    start_worker(job, std::move(*slot),
                 [fn = workers.automation_scan, candidates = std::move(candidates)] { return fn(candidates); });
    finished = co_await wait_for_job(*job, clock, deadline);
  }
  if (!finished) {
    record_discovery_outcome("stale_fallback");
    core::write_diag_line(fmt::format("[chat-v3-discovery] outcome=stale_fallback class=automation_scan_timeout timeout_ms={}",
                                      kDiscoveryScanTimeout.count()));
    co_return std::set<std::string>{};
  }
  std::optional<std::set<std::string>> result;
  std::optional<std::string> failure;
  {
    std::lock_guard guard(job->mutex);
    result = std::move(job->result);
    failure = std::move(job->failure);
  }
  if (failure || !result) {
    record_discovery_outcome("degraded");
    core::write_diag_line(fmt::format("[chat-v3-discovery] outcome=degraded class=automation_worker_join_failed error={}",
                                      failure.value_or("scan worker returned nothing")));
    co_return std::set<std::string>{};
  }
  co_return std::move(*result);
}

}  // namespace

DiscoveryKey make_discovery_key(std::string_view home, std::optional<std::string> agent_id) {
  // Paths equal component by component give one key.
  std::string normal;
  if (home.starts_with('/')) normal = "/";
  for (std::string_view part : store::path_components(home)) {
    if (part == "/") continue;
    if (!normal.empty() && normal.back() != '/') normal += '/';
    normal += part;
  }
  return DiscoveryKey{std::move(normal), std::move(agent_id)};
}

std::optional<std::vector<NativeSessionRecord>> lookup_discovery_cache(const DiscoveryKey& key, bool allow_stale,
                                                                       MonoTime now) {
  auto& cache = discovery_cache();
  std::lock_guard lock(cache.mutex);
  const auto it = cache.entries.find(key);
  if (it == cache.entries.end()) return std::nullopt;
  if (!allow_stale && !(now < it->second.expires_at)) return std::nullopt;
  return it->second.records;
}

void store_discovery_cache(const DiscoveryKey& key, std::vector<NativeSessionRecord> records, MonoTime now) {
  auto& cache = discovery_cache();
  std::lock_guard lock(cache.mutex);
  auto& entries = cache.entries;
  if (!entries.contains(key) && entries.size() >= kDiscoveryMaxKeys) {
    std::erase_if(entries, [&](const auto& entry) { return !(entry.second.expires_at > now); });
    if (entries.size() >= kDiscoveryMaxKeys) {
      auto earliest = entries.begin();
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->second.expires_at < earliest->second.expires_at) earliest = it;
      }
      entries.erase(earliest);
    }
  }
  entries.insert_or_assign(key, DiscoveryCacheEntry{std::move(records), now, now + kDiscoveryCacheLifetime});
}

std::shared_ptr<core::Semaphore> discovery_refresh_lock(const DiscoveryKey& key) {
  auto& registry = discovery_refresh_locks();
  std::lock_guard lock(registry.mutex);
  auto& locks = registry.locks;
  if (const auto it = locks.find(key); it != locks.end()) return it->second;
  if (locks.size() >= kDiscoveryMaxKeys) {
    std::erase_if(locks, [](const auto& entry) { return entry.second.use_count() == 1; });
    if (locks.size() >= kDiscoveryMaxKeys) return std::make_shared<core::Semaphore>(1);
  }
  auto created = std::make_shared<core::Semaphore>(1);
  locks.emplace(key, created);
  return created;
}

std::string discovery_cache_age_ms(const DiscoveryKey& key, MonoTime now) {
  auto& cache = discovery_cache();
  std::lock_guard lock(cache.mutex);
  const auto it = cache.entries.find(key);
  if (it == cache.entries.end()) return "unknown";
  return std::to_string(whole_ms(now - it->second.stored_at));
}

void clear_chat_v3_cache() {
  std::map<DiscoveryKey, DiscoveryCacheEntry> gone;
  auto& cache = discovery_cache();
  std::lock_guard lock(cache.mutex);
  gone.swap(cache.entries);
}

nlohmann::ordered_json chat_v3_scan_state(std::string_view home, const std::optional<std::string>& agent_id,
                                          MonoTime now) {
  const DiscoveryKey key = make_discovery_key(home, agent_id);
  std::optional<std::pair<MonoTime, MonoTime>> times;
  std::size_t records = 0;
  {
    auto& cache = discovery_cache();
    std::lock_guard lock(cache.mutex);
    if (const auto it = cache.entries.find(key); it != cache.entries.end()) {
      times.emplace(it->second.stored_at, it->second.expires_at);
      records = it->second.records.size();
    }
  }
  nlohmann::ordered_json state;
  state["cache_age_ms"] = times ? nlohmann::ordered_json(whole_ms(now - times->first)) : nullptr;
  state["cache_expires_in_ms"] = times ? nlohmann::ordered_json(whole_ms(times->second - now)) : nullptr;
  state["cache_ttl_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(kDiscoveryCacheLifetime).count();
  state["last_outcome"] = discovery_last_outcome();
  state["records"] = records;
  state["scan_timeout_ms"] = kDiscoveryScanTimeout.count();
  state["stale"] = !times || !(now < times->second);
  return state;
}

std::vector<AutomationCandidate> collect_automation_candidates(const store::AppStore& store) {
  std::vector<AutomationCandidate> candidates;
  for (const auto& [id, s] : store.sessions) {
    if (s.automation || !s.tovrin_session_id) continue;
    candidates.push_back(AutomationCandidate{chat::profile_name_for_agent(s), *s.tovrin_session_id});
  }
  return candidates;
}

asio::awaitable<ApiResult<std::vector<records::Session>>> discover_chat_sessions(
    const SessionsContext& ctx, std::optional<std::uint64_t> limit, std::optional<std::string> agent_id,
    bool include_archived, DiscoveryWorkers workers) {
  core::Clock& clock = *ctx.clock;
  const MonoTime start = clock.mono_now();
  const DiscoveryKey key = make_discovery_key(store::home_dir(), agent_id);

  NativeDiscovery native = co_await discover_native_records(key, clock, workers);
  std::set<std::string> automation;
  if (native.ran) automation = co_await discover_automation_keys(ctx, clock, workers);

  std::size_t repaired = 0;
  std::size_t reseeded = 0;
  std::size_t automated = 0;
  {
    auto committed = co_await ctx.committer.commit(
        [&](store::AppStore& app) {
          repaired = repair_native_session_records(app, native.records);
          reseeded = reseed_native_sessions(app, native.records);
          automated = repair_automation_flags(app, automation);
          return store::Mutated<>{{}, repaired > 0 || reseeded > 0 || automated > 0};
        },
        store::Durability::sync);
    if (committed.changed) {
      if (!committed.saved) co_return std::unexpected(http::ApiError{500, committed.saved.error().message});
      invalidate_session_list_cache();
    }
  }
  if (reseeded > 0 || automated > 0 || repaired > 0) {
    const std::string path = store::store_json_path();
    if (reseeded > 0) {
      core::write_diag_line(fmt::format("[chat-v3-self-heal] reseeded {} native session(s) into {}", reseeded, path));
    }
    if (automated > 0) {
      core::write_diag_line(
          fmt::format("[chat-v3-self-heal] repaired automation for {} session(s) in {}", automated, path));
    }
    if (repaired > 0) {
      core::write_diag_line(
          fmt::format("[chat-v3-self-heal] repaired {} Ombrel/native session record(s) in {}", repaired, path));
    }
  }

  std::vector<records::Session> list;
  {
    auto locked = co_await ctx.store->read();
    list = merge_discovered_sessions(*locked, native.records, agent_id, include_archived);
  }
  list = order_and_limit_sessions(std::move(list), limit);

  const DiscoveryKey age_key = make_discovery_key(store::home_dir(), agent_id);
  core::write_diag_line(fmt::format(
      "[chat-v3-sessions] total_ms={} native_discovery={} sqlite_statements={} native_ms={} telegram_ms={} "
      "ombrel_ms={} native_records={} reseeded={} native_records_repaired={} returned={} cache_age_ms={}",
      whole_ms(clock.mono_now() - start), native.ran ? "ran" : "cached", native.statements,
      whole_ms(native.telegram + native.ombrel), whole_ms(native.telegram), whole_ms(native.ombrel),
      native.records.size(), reseeded, repaired, list.size(), discovery_cache_age_ms(age_key, clock.mono_now())));
  co_return list;
}

std::size_t discovery_cache_size() {
  auto& cache = discovery_cache();
  std::lock_guard lock(cache.mutex);
  return cache.entries.size();
}

std::size_t discovery_refresh_lock_count() {
  auto& registry = discovery_refresh_locks();
  std::lock_guard lock(registry.mutex);
  return registry.locks.size();
}

std::size_t discovery_free_worker_slots() { return worker_slots().available(); }

void reset_discovery_state() {
  clear_chat_v3_cache();
  {
    auto& registry = discovery_refresh_locks();
    std::lock_guard lock(registry.mutex);
    registry.locks.clear();
  }
  reset_discovery_outcome();
}

}  // namespace ombrel::sessions
