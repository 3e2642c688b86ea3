#pragma once

// The chat-v3 session discovery (GET /api/chat-v3/sessions): the store's
// sessions merged with the platform's native sessions. Native records come
// from the engine's cache (30 s fresh, then a fallback), refreshed by one
// scan per key at a time; a request waits at most 1.5 s for a scan, a late
// scan finishes in the background and fills the cache. Every request heals
// the store against the records it uses.

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/time/clock.hpp"
#include "core/service_context.hpp"
#include "core/async/semaphore.hpp"
#include "records/work/chat.hpp"
#include "sessions/discovery/discovery_outcome.hpp"
#include "sessions/discovery/discovery_scan.hpp"
#include "sessions/session_records.hpp"
#include "tovrin/native/native_records.hpp"

namespace ombrel::sessions {

inline constexpr std::chrono::seconds kDiscoveryCacheLifetime{30};
inline constexpr std::chrono::milliseconds kDiscoveryScanTimeout{1500};
// How long a late scan waits for its worker before giving the key up
// (scaled by OMBREL_TEST_DURATION_SCALE).
inline constexpr std::chrono::seconds kDiscoveryWorkerDeadline{60};
inline constexpr std::size_t kDiscoveryMaxKeys = 64;
// Kept answers per key: one per limit and include_archived asked for.
inline constexpr std::size_t kKeptAnswersPerKey = 16;
// Discovery workers (native and automation scans) running at once, per engine.
inline constexpr std::size_t kDiscoveryWorkerSlots = 4;

// The home directory (as path components) and the request's agent filter;
// an absent filter differs from an empty one.
struct DiscoveryKey {
  std::string home;
  std::optional<std::string> agent_id;
  friend auto operator<=>(const DiscoveryKey&, const DiscoveryKey&) = default;
  friend bool operator==(const DiscoveryKey&, const DiscoveryKey&) = default;
};
DiscoveryKey make_discovery_key(std::string_view home, std::optional<std::string> agent_id);

using SharedNativeRecords = std::shared_ptr<const std::vector<tovrin::NativeSessionRecord>>;

// Records as the cache holds them: never changed once stored, so requests
// share them instead of copying. `serial` names one store of the cache (0
// for none): the same serial is the same records.
struct CachedRecords {
  SharedNativeRecords records;
  std::uint64_t serial = 0;
};

struct DiscoveryCacheEntry {
  CachedRecords records;
  core::Clock::MonoTime stored_at;
  core::Clock::MonoTime expires_at;
};

// The limit and include_archived of a request, beside its discovery key.
struct DiscoveryQuery {
  std::optional<std::uint64_t> limit;
  bool include_archived = false;
  friend auto operator<=>(const DiscoveryQuery&, const DiscoveryQuery&) = default;
};

// The two workers the engine runs on the blocking pool; tests put their own.
// An empty one is the platform scan (run_native_session_scan,
// scan_automation_sessions), recording in the engine's outcome register.
struct DiscoveryWorkers {
  std::function<DiscoveryScanResult(const std::optional<std::string>&)> native_scan;
  std::function<std::set<std::string>(const std::vector<AutomationCandidate>&)> automation_scan;
};

// The native records by key, the keys' refresh locks, the worker slots and
// the outcome register. The mutexes guard one map operation or copy each;
// nothing done under them throws past the lock.
class DiscoveryEngine {
 public:
  // The platform scans read under `layout`, route through `routes` and are
  // timed on `clock` (which outlives the scans); a worker's deadline is
  // kDiscoveryWorkerDeadline times `duration_scale`.
  DiscoveryEngine(DiscoveryWorkers workers, std::shared_ptr<const tovrin::Layout> layout,
                  std::shared_ptr<tovrin::ProfileRoutesCache> routes, double duration_scale,
                  const core::ServiceContext& context);

  // The workers' pool and where the discovery's lines go: the context's.
  core::BlockingPool& pool() const { return context_.blocking; }
  const core::DiagOutput& diag() const { return context_.diag; }

  const DiscoveryWorkers& workers() const { return workers_; }
  core::Clock::Duration worker_deadline() const { return worker_deadline_; }

  // A copy of the key's records when they are fresh at `now`, or at all with
  // `allow_stale`.
  std::optional<std::vector<tovrin::NativeSessionRecord>> lookup_cache(const DiscoveryKey& key, bool allow_stale,
                                                               core::Clock::MonoTime now) const;
  // The records themselves, shared, with the serial of their store.
  std::optional<CachedRecords> lookup_shared(const DiscoveryKey& key, bool allow_stale,
                                             core::Clock::MonoTime now) const;
  // Inserts or replaces under a new serial; a new key beyond 64 first
  // evicts the expired entries, then the one expiring first.
  CachedRecords store_cache(const DiscoveryKey& key, std::vector<tovrin::NativeSessionRecord> records,
                            core::Clock::MonoTime now);
  // Whole milliseconds since the entry was stored, or "unknown".
  std::string cache_age_ms(const DiscoveryKey& key, core::Clock::MonoTime now) const;
  // Empties the whole cache (a deleted session must not come back from it).
  void clear_cache();
  std::size_t cache_size() const;

  // The key's single-permit refresh lock. Beyond 64 keys unheld locks are
  // dropped first; when 64 are still held, an unregistered lock.
  std::shared_ptr<core::Semaphore> refresh_lock(const DiscoveryKey& key);
  std::size_t refresh_lock_count() const;

  // The slots of the workers running at once. Shared: a worker thread gives
  // its slot back whenever it returns, the engine gone or not.
  const std::shared_ptr<core::Semaphore>& worker_slots() const { return slots_; }
  std::size_t free_worker_slots() const { return slots_->available(); }

  // What a request knows after healing the store against cached records
  // (`serial`) and finding nothing to change, with the store at `generation`
  // (its write count): while both stay, the heal would again change nothing
  // and the merged answer of a query is the one kept here. A new generation
  // or serial for the key replaces what was kept.
  bool healed(const DiscoveryKey& key, std::uint64_t generation, std::uint64_t serial) const;
  std::optional<std::vector<records::Session>> kept_answer(const DiscoveryKey& key, std::uint64_t generation,
                                                           std::uint64_t serial, const DiscoveryQuery& query) const;
  void keep_answer(const DiscoveryKey& key, std::uint64_t generation, std::uint64_t serial,
                   const DiscoveryQuery& query, std::vector<records::Session> list);

  void record_outcome(std::string_view outcome) { outcome_->record(outcome); }
  std::string last_outcome() const { return outcome_->last(); }

  // {"cache_age_ms", "cache_expires_in_ms", "cache_ttl_ms", "last_outcome",
  //  "records", "scan_timeout_ms", "stale"}; changes nothing.
  nlohmann::ordered_json scan_state(std::string_view home, const std::optional<std::string>& agent_id,
                                    core::Clock::MonoTime now) const;

 private:
  const core::ServiceContext context_;
  std::shared_ptr<DiscoveryOutcome> outcome_ = std::make_shared<DiscoveryOutcome>();
  DiscoveryWorkers workers_;
  core::Clock::Duration worker_deadline_;
  mutable std::mutex cache_mutex_;
  std::map<DiscoveryKey, DiscoveryCacheEntry> cache_;
  std::uint64_t serial_ = 0;
  struct Kept {
    std::uint64_t generation = 0;
    std::uint64_t serial = 0;
    std::map<DiscoveryQuery, std::vector<records::Session>> answers;
  };
  mutable std::mutex kept_mutex_;
  std::map<DiscoveryKey, Kept> kept_;
  mutable std::mutex locks_mutex_;
  std::map<DiscoveryKey, std::shared_ptr<core::Semaphore>> locks_;
  std::shared_ptr<core::Semaphore> slots_ = std::make_shared<core::Semaphore>(kDiscoveryWorkerSlots);
};

// Under the store's read lock: (profile, platform id) of every stored
// session that is not yet automation and is bound to a platform session.
std::vector<AutomationCandidate> collect_automation_candidates(const store::AppStore& store);

// The whole request, on the context's discovery engine: cache or scan,
// automation scan, self-heal (saved; a failed save is a 500 with its text),
// merge, order and limit.
boost::asio::awaitable<ApiResult<std::vector<records::Session>>> discover_chat_sessions(
    const SessionsContext& ctx, std::optional<std::uint64_t> limit, std::optional<std::string> agent_id,
    bool include_archived);

}  // namespace ombrel::sessions
