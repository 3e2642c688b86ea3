#include "sessions/discovery/discovery_engine.hpp"

#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/runtime/blocking.hpp"
#include "core/diag.hpp"
#include "runs/run_records.hpp"
#include "sessions/discovery/discovery_merge.hpp"
#include "sessions/service.hpp"
#include "sessions/listing/session_listing.hpp"
#include "store/app_store.hpp"
#include "store/paths.hpp"

namespace ombrel::sessions {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using MonoTime = core::Clock::MonoTime;

// The engine's mutexes guard one map operation or copy each; nothing done
// under them throws past the lock, so none is ever left broken and the
// broken-lock fallbacks of a poisoning runtime cannot arise here.

namespace {

// A worker slot with the semaphore it came from, which it keeps alive (the
// permit goes first).
struct WorkerSlot {
  std::shared_ptr<core::Semaphore> slots;
  core::SemaphorePermit permit;
};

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
void start_worker(core::BlockingPool& pool, const std::shared_ptr<WorkerJob<R>>& job, WorkerSlot slot, F fn) {
  pool.submit([job, slot = std::move(slot), fn = std::move(fn)]() mutable {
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
    slot.permit.release();
    job->finished.release();
  });
}

// A worker slot, waited for until `deadline` at most.
asio::awaitable<std::optional<WorkerSlot>> take_worker_slot(std::shared_ptr<core::Semaphore> slots,
                                                            core::Clock& clock, MonoTime deadline) {
  if (auto permit = slots->try_acquire()) co_return WorkerSlot{slots, std::move(*permit)};
  auto won = co_await (slots->acquire() || clock.sleep_until(deadline));
  if (won.index() == 0) co_return WorkerSlot{slots, std::move(std::get<0>(won))};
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

asio::awaitable<void> finish_late_discovery_scan(std::shared_ptr<SessionsService> service, DiscoveryKey key,
                                                 std::shared_ptr<WorkerJob<DiscoveryScanResult>> job,
                                                 std::shared_ptr<RefreshHold> hold, bool started,
                                                 std::function<DiscoveryScanResult()> scan, core::Clock* clock) {
  DiscoveryEngine& engine = service->discovery();
  if (!started) {
    const auto& slots = engine.worker_slots();
    core::SemaphorePermit permit = co_await slots->acquire();
    job->started = clock->mono_now();
    start_worker(engine.pool(), job, WorkerSlot{slots, std::move(permit)}, std::move(scan));
  }
  const bool finished = co_await wait_for_job(*job, *clock, job->started + engine.worker_deadline());
  if (!finished) {
    // The worker keeps its slot until its thread returns; the key is free again.
    engine.diag().line("[chat-v3-discovery] outcome=degraded class=worker_join_failed error=scan exceeded 60s");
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
    engine.diag().line(fmt::format("[chat-v3-discovery] outcome=degraded class=worker_join_failed error={}",
                                   failure.value_or("scan worker returned nothing")));
  } else if (result->failures > 0) {
    engine.diag().line(fmt::format(
        "[chat-v3-discovery] outcome=degraded class=late_scan_sqlite_degraded failures={}", result->failures));
  } else {
    (void)engine.store_cache(key, std::move(result->records), clock->mono_now());
    engine.record_outcome("cache_refreshed");
    engine.diag().line("[chat-v3-discovery] outcome=cache_refreshed class=late_scan_completed");
  }
  (void)hold;  // released here, after the outcome is handled
}

const SharedNativeRecords& no_records() {
  static const SharedNativeRecords none = std::make_shared<const std::vector<tovrin::NativeSessionRecord>>();
  return none;
}

struct NativeDiscovery {
  // Shared with the cache when they came from it or were stored in it
  // (then `serial` names them), else the request's own.
  SharedNativeRecords records = no_records();
  std::uint64_t serial = 0;
  bool ran = false;
  core::Clock::Duration telegram{};
  core::Clock::Duration ombrel{};
  std::uint64_t statements = 0;
};

void use_cached(NativeDiscovery& out, CachedRecords cached) {
  out.records = std::move(cached.records);
  out.serial = cached.serial;
}

// Steps 2 to 5: the records from the cache or a scan, with the scan's figures.
asio::awaitable<NativeDiscovery> discover_native_records(const std::shared_ptr<SessionsService>& service,
                                                         const DiscoveryKey& key, core::Clock& clock) {
  DiscoveryEngine& engine = service->discovery();
  NativeDiscovery out;
  if (auto fresh = engine.lookup_shared(key, false, clock.mono_now())) {
    use_cached(out, std::move(*fresh));
    co_return out;
  }
  auto lock = engine.refresh_lock(key);
  auto permit = lock->try_acquire();
  if (!permit) {
    auto stale = engine.lookup_shared(key, true, clock.mono_now());
    const std::size_t count = stale ? stale->records->size() : 0;
    engine.record_outcome("stale_fallback");
    engine.diag().line(fmt::format("[chat-v3-discovery] outcome=stale_fallback class=refresh_in_flight {}",
                                   records_age_line(count, engine.cache_age_ms(key, clock.mono_now()))));
    if (stale) use_cached(out, std::move(*stale));
    co_return out;
  }
  auto hold = std::make_shared<RefreshHold>(RefreshHold{std::move(lock), std::move(*permit)});
  if (auto fresh = engine.lookup_shared(key, false, clock.mono_now())) {
    use_cached(out, std::move(*fresh));
    co_return out;
  }

  auto stale = engine.lookup_shared(key, true, clock.mono_now());
  auto job = std::make_shared<WorkerJob<DiscoveryScanResult>>();
  std::function<DiscoveryScanResult()> scan = [fn = engine.workers().native_scan, filter = key.agent_id] {
    return fn(filter);
  };
  const MonoTime deadline = clock.mono_now() + kDiscoveryScanTimeout;
  auto slot = co_await take_worker_slot(engine.worker_slots(), clock, deadline);
  bool finished = false;
  if (slot) {
    job->started = clock.mono_now();
    start_worker(engine.pool(), job, std::move(*slot), scan);
    finished = co_await wait_for_job(*job, clock, deadline);
  }

  if (!finished) {
    // Not started (the service is stopping): the key is free again at once.
    service->spawn("chat-v3-discovery", [service, key, job, hold, started = slot.has_value(), scan, clock = &clock] {
      return finish_late_discovery_scan(service, key, job, hold, started, scan, clock);
    });
    hold.reset();
    const std::size_t count = stale ? stale->records->size() : 0;
    engine.record_outcome("stale_fallback");
    engine.diag().line(
        fmt::format("[chat-v3-discovery] outcome=stale_fallback class=scan_timeout timeout_ms={} {}",
                    kDiscoveryScanTimeout.count(),
                    records_age_line(count, engine.cache_age_ms(key, clock.mono_now()))));
    if (stale) use_cached(out, std::move(*stale));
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
    const std::size_t count = stale ? stale->records->size() : 0;
    engine.record_outcome("stale_fallback");
    engine.diag().line(fmt::format(
        "[chat-v3-discovery] outcome=stale_fallback class=worker_join_failed error={} {}",
        failure.value_or("scan worker returned nothing"),
        records_age_line(count, engine.cache_age_ms(key, clock.mono_now()))));
    if (stale) use_cached(out, std::move(*stale));
    co_return out;
  }

  out.ran = true;
  out.telegram = result->telegram_duration;
  out.ombrel = result->ombrel_duration;
  out.statements = result->statements;
  if (result->failures == 0) {
    use_cached(out, engine.store_cache(key, std::move(result->records), clock.mono_now()));
    co_return out;
  }
  if (stale) {
    use_cached(out, std::move(*stale));
  } else {
    out.records = std::make_shared<const std::vector<tovrin::NativeSessionRecord>>(std::move(result->records));
  }
  engine.record_outcome("stale_fallback");
  engine.diag().line(fmt::format("[chat-v3-discovery] outcome=stale_fallback class=sqlite_degraded failures={} {}",
                                 result->failures,
                                 records_age_line(out.records->size(), engine.cache_age_ms(key, clock.mono_now()))));
  co_return out;
}

// Step 7: the automation keys, when the scan ran and there are candidates.
asio::awaitable<std::set<std::string>> discover_automation_keys(const SessionsContext& ctx, core::Clock& clock) {
  DiscoveryEngine& engine = ctx.sessions().discovery();
  std::vector<AutomationCandidate> candidates;
  {
    auto locked = co_await ctx.store->read();
    candidates = collect_automation_candidates(*locked);
  }
  if (candidates.empty()) co_return std::set<std::string>{};

  auto job = std::make_shared<WorkerJob<std::set<std::string>>>();
  const MonoTime deadline = clock.mono_now() + kDiscoveryScanTimeout;
  auto slot = co_await take_worker_slot(engine.worker_slots(), clock, deadline);
  bool finished = false;
  if (slot) {
    start_worker(engine.pool(), job, std::move(*slot),
                 [fn = engine.workers().automation_scan, candidates = std::move(candidates)] { return fn(candidates); });
    finished = co_await wait_for_job(*job, clock, deadline);
  }
  if (!finished) {
    engine.record_outcome("stale_fallback");
    engine.diag().line(fmt::format("[chat-v3-discovery] outcome=stale_fallback class=automation_scan_timeout timeout_ms={}",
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
    engine.record_outcome("degraded");
    engine.diag().line(fmt::format("[chat-v3-discovery] outcome=degraded class=automation_worker_join_failed error={}",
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

DiscoveryEngine::DiscoveryEngine(DiscoveryWorkers workers, std::shared_ptr<const tovrin::Layout> layout,
                                 std::shared_ptr<tovrin::ProfileRoutesCache> routes, double duration_scale,
                                 const core::ServiceContext& context)
    : context_(context),
      workers_(std::move(workers)),
      worker_deadline_(std::chrono::duration_cast<core::Clock::Duration>(
          std::chrono::duration<double>(kDiscoveryWorkerDeadline) * duration_scale)) {
  // The scans run on pool threads that may outlive the engine: they hold the
  // outcome register, the layout and the routes cache themselves.
  if (!workers_.native_scan) {
    workers_.native_scan = [outcome = outcome_, layout, routes, context](const std::optional<std::string>& filter) {
      return run_native_session_scan(*layout, *routes, filter, context, outcome.get());
    };
  }
  if (!workers_.automation_scan) {
    workers_.automation_scan = [outcome = outcome_, layout,
                                diag = &context.diag](const std::vector<AutomationCandidate>& candidates) {
      return scan_automation_sessions(*layout, candidates, *diag, outcome.get());
    };
  }
}

std::optional<std::vector<tovrin::NativeSessionRecord>> DiscoveryEngine::lookup_cache(const DiscoveryKey& key,
                                                                              bool allow_stale, MonoTime now) const {
  auto found = lookup_shared(key, allow_stale, now);
  if (!found) return std::nullopt;
  return *found->records;
}

std::optional<CachedRecords> DiscoveryEngine::lookup_shared(const DiscoveryKey& key, bool allow_stale,
                                                            MonoTime now) const {
  std::lock_guard lock(cache_mutex_);
  const auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  if (!allow_stale && !(now < it->second.expires_at)) return std::nullopt;
  return it->second.records;
}

CachedRecords DiscoveryEngine::store_cache(const DiscoveryKey& key, std::vector<tovrin::NativeSessionRecord> records,
                                           MonoTime now) {
  CachedRecords stored{std::make_shared<const std::vector<tovrin::NativeSessionRecord>>(std::move(records)), 0};
  std::lock_guard lock(cache_mutex_);
  stored.serial = ++serial_;
  if (!cache_.contains(key) && cache_.size() >= kDiscoveryMaxKeys) {
    std::erase_if(cache_, [&](const auto& entry) { return !(entry.second.expires_at > now); });
    if (cache_.size() >= kDiscoveryMaxKeys) {
      auto earliest = cache_.begin();
      for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (it->second.expires_at < earliest->second.expires_at) earliest = it;
      }
      cache_.erase(earliest);
    }
  }
  cache_.insert_or_assign(key, DiscoveryCacheEntry{stored, now, now + kDiscoveryCacheLifetime});
  return stored;
}

bool DiscoveryEngine::healed(const DiscoveryKey& key, std::uint64_t generation, std::uint64_t serial) const {
  std::lock_guard lock(kept_mutex_);
  const auto it = kept_.find(key);
  return it != kept_.end() && it->second.generation == generation && it->second.serial == serial;
}

std::optional<std::vector<records::Session>> DiscoveryEngine::kept_answer(const DiscoveryKey& key,
                                                                          std::uint64_t generation,
                                                                          std::uint64_t serial,
                                                                          const DiscoveryQuery& query) const {
  std::lock_guard lock(kept_mutex_);
  const auto it = kept_.find(key);
  if (it == kept_.end() || it->second.generation != generation || it->second.serial != serial) return std::nullopt;
  const auto answer = it->second.answers.find(query);
  if (answer == it->second.answers.end()) return std::nullopt;
  return answer->second;
}

void DiscoveryEngine::keep_answer(const DiscoveryKey& key, std::uint64_t generation, std::uint64_t serial,
                                  const DiscoveryQuery& query, std::vector<records::Session> list) {
  std::lock_guard lock(kept_mutex_);
  auto it = kept_.find(key);
  if (it == kept_.end()) {
    // Bounded like the cache; what is dropped is only work to redo.
    if (kept_.size() >= kDiscoveryMaxKeys) kept_.clear();
    it = kept_.emplace(key, Kept{}).first;
  }
  Kept& kept = it->second;
  if (kept.generation != generation || kept.serial != serial) {
    kept = Kept{generation, serial, {}};
  } else if (kept.answers.size() >= kKeptAnswersPerKey && !kept.answers.contains(query)) {
    kept.answers.clear();
  }
  kept.answers.insert_or_assign(query, std::move(list));
}

std::shared_ptr<core::Semaphore> DiscoveryEngine::refresh_lock(const DiscoveryKey& key) {
  std::lock_guard lock(locks_mutex_);
  if (const auto it = locks_.find(key); it != locks_.end()) return it->second;
  if (locks_.size() >= kDiscoveryMaxKeys) {
    std::erase_if(locks_, [](const auto& entry) { return entry.second.use_count() == 1; });
    if (locks_.size() >= kDiscoveryMaxKeys) return std::make_shared<core::Semaphore>(1);
  }
  auto created = std::make_shared<core::Semaphore>(1);
  locks_.emplace(key, created);
  return created;
}

std::size_t DiscoveryEngine::refresh_lock_count() const {
  std::lock_guard lock(locks_mutex_);
  return locks_.size();
}

std::string DiscoveryEngine::cache_age_ms(const DiscoveryKey& key, MonoTime now) const {
  std::lock_guard lock(cache_mutex_);
  const auto it = cache_.find(key);
  if (it == cache_.end()) return "unknown";
  return std::to_string(whole_ms(now - it->second.stored_at));
}

void DiscoveryEngine::clear_cache() {
  std::map<DiscoveryKey, DiscoveryCacheEntry> gone;
  std::lock_guard lock(cache_mutex_);
  gone.swap(cache_);
}

std::size_t DiscoveryEngine::cache_size() const {
  std::lock_guard lock(cache_mutex_);
  return cache_.size();
}

nlohmann::ordered_json DiscoveryEngine::scan_state(std::string_view home, const std::optional<std::string>& agent_id,
                                                   MonoTime now) const {
  const DiscoveryKey key = make_discovery_key(home, agent_id);
  std::optional<std::pair<MonoTime, MonoTime>> times;
  std::size_t records = 0;
  {
    std::lock_guard lock(cache_mutex_);
    if (const auto it = cache_.find(key); it != cache_.end()) {
      times.emplace(it->second.stored_at, it->second.expires_at);
      records = it->second.records.records->size();
    }
  }
  nlohmann::ordered_json state;
  state["cache_age_ms"] = times ? nlohmann::ordered_json(whole_ms(now - times->first)) : nullptr;
  state["cache_expires_in_ms"] = times ? nlohmann::ordered_json(whole_ms(times->second - now)) : nullptr;
  state["cache_ttl_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(kDiscoveryCacheLifetime).count();
  state["last_outcome"] = last_outcome();
  state["records"] = records;
  state["scan_timeout_ms"] = kDiscoveryScanTimeout.count();
  state["stale"] = !times || !(now < times->second);
  return state;
}

std::vector<AutomationCandidate> collect_automation_candidates(const store::AppStore& store) {
  std::vector<AutomationCandidate> candidates;
  for (const auto& [id, s] : store.sessions) {
    if (s.automation || !s.tovrin_session_id) continue;
    candidates.push_back(AutomationCandidate{runs::profile_name_for_agent(s), *s.tovrin_session_id});
  }
  return candidates;
}

asio::awaitable<ApiResult<std::vector<records::Session>>> discover_chat_sessions(
    const SessionsContext& ctx, std::optional<std::uint64_t> limit, std::optional<std::string> agent_id,
    bool include_archived) {
  core::Clock& clock = *ctx.clock;
  SessionsService& service = ctx.sessions();
  const MonoTime start = clock.mono_now();
  const DiscoveryKey key = make_discovery_key(service.layout().home(), agent_id);

  NativeDiscovery native = co_await discover_native_records(ctx.service, key, clock);
  std::set<std::string> automation;
  if (native.ran) automation = co_await discover_automation_keys(ctx, clock);

  // Cached records healed against a store that no writer has had since
  // need no heal: it would change nothing again. Records of their own (a
  // degraded scan without a cache entry) or automation keys always heal.
  DiscoveryEngine& engine = service.discovery();
  const DiscoveryQuery query{limit, include_archived};
  const std::uint64_t seen_generation = ctx.store->writes_granted();
  const bool keepable = native.serial != 0 && automation.empty();
  const bool skip_heal = keepable && engine.healed(key, seen_generation, native.serial);

  std::size_t repaired = 0;
  std::size_t reseeded = 0;
  std::size_t automated = 0;
  std::optional<std::uint64_t> healed_generation;
  if (skip_heal) {
    healed_generation = seen_generation;
  } else {
    std::uint64_t heal_generation = 0;
    auto committed = co_await ctx.committer.commit(
        [&](store::AppStore& app) {
          heal_generation = ctx.store->writes_granted();
          repaired = repair_native_session_records(app, *native.records, &service.list_cache());
          reseeded = reseed_native_sessions(app, *native.records);
          automated = repair_automation_flags(app, automation);
          return store::Mutated<>{{}, repaired > 0 || reseeded > 0 || automated > 0};
        },
        store::Durability::sync);
    if (committed.changed) {
      if (!committed.saved) co_return std::unexpected(core::Error{committed.saved.error().message});
      service.invalidate_session_list_cache();
    } else if (keepable) {
      healed_generation = heal_generation;
    }
  }
  if (reseeded > 0 || automated > 0 || repaired > 0) {
    const std::string& path = service.config().store_path;
    if (reseeded > 0) {
      engine.diag().line(fmt::format("[chat-v3-self-heal] reseeded {} native session(s) into {}", reseeded, path));
    }
    if (automated > 0) {
      engine.diag().line(
          fmt::format("[chat-v3-self-heal] repaired automation for {} session(s) in {}", automated, path));
    }
    if (repaired > 0) {
      engine.diag().line(
          fmt::format("[chat-v3-self-heal] repaired {} Ombrel/native session record(s) in {}", repaired, path));
    }
  }

  std::vector<records::Session> list;
  std::optional<std::vector<records::Session>> kept;
  if (skip_heal) kept = engine.kept_answer(key, seen_generation, native.serial, query);
  if (kept) {
    list = std::move(*kept);
  } else {
    std::uint64_t merged_generation = 0;
    {
      auto locked = co_await ctx.store->read();
      merged_generation = ctx.store->writes_granted();
      list = merge_discovered_sessions(*locked, *native.records, agent_id, include_archived);
    }
    list = order_and_limit_sessions(std::move(list), limit);
    // Kept only when no writer came between the heal that found nothing and
    // this merge: the answer is then that of the healed store.
    if (healed_generation && *healed_generation == merged_generation) {
      engine.keep_answer(key, merged_generation, native.serial, query, list);
    }
  }

  const DiscoveryKey age_key = make_discovery_key(service.layout().home(), agent_id);
  engine.diag().line(fmt::format(
      "[chat-v3-sessions] total_ms={} native_discovery={} sqlite_statements={} native_ms={} telegram_ms={} "
      "ombrel_ms={} native_records={} reseeded={} native_records_repaired={} returned={} cache_age_ms={}",
      whole_ms(clock.mono_now() - start), native.ran ? "ran" : "cached", native.statements,
      whole_ms(native.telegram + native.ombrel), whole_ms(native.telegram), whole_ms(native.ombrel),
      native.records->size(), reseeded, repaired, list.size(), service.discovery().cache_age_ms(age_key, clock.mono_now())));
  co_return list;
}

}  // namespace ombrel::sessions
