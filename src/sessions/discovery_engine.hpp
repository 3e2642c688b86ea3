#pragma once

// The chat-v3 session discovery (GET /api/chat-v3/sessions): the store's
// sessions merged with the platform's native sessions. Native records come
// from a process-wide cache (30 s fresh, then a fallback), refreshed by one
// scan per key at a time; a request waits at most 1.5 s for a scan, a late
// scan finishes in the background and fills the cache. Every request heals
// the store against the records it uses.

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/semaphore.hpp"
#include "records/chat.hpp"
#include "sessions/discovery_scan.hpp"
#include "sessions/native_records.hpp"
#include "sessions/session_records.hpp"

namespace ombrel::sessions {

inline constexpr std::chrono::seconds kDiscoveryCacheLifetime{30};
inline constexpr std::chrono::milliseconds kDiscoveryScanTimeout{1500};
// How long a late scan waits for its worker before giving the key up
// (scaled by OMBREL_TEST_DURATION_SCALE).
inline constexpr std::chrono::seconds kDiscoveryWorkerDeadline{60};
inline constexpr std::size_t kDiscoveryMaxKeys = 64;
// Discovery workers (native and automation scans) running at once, process-wide.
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

struct DiscoveryCacheEntry {
  std::vector<NativeSessionRecord> records;
  core::Clock::MonoTime stored_at;
  core::Clock::MonoTime expires_at;
};

// A copy of the key's records when they are fresh at `now`, or at all with
// `allow_stale`.
std::optional<std::vector<NativeSessionRecord>> lookup_discovery_cache(const DiscoveryKey& key, bool allow_stale,
                                                                       core::Clock::MonoTime now);
// Inserts or replaces; a new key beyond 64 first evicts the expired entries,
// then the one expiring first.
void store_discovery_cache(const DiscoveryKey& key, std::vector<NativeSessionRecord> records,
                           core::Clock::MonoTime now);
// The key's single-permit refresh lock. Beyond 64 keys unheld locks are
// dropped first; when 64 are still held, an unregistered lock.
std::shared_ptr<core::Semaphore> discovery_refresh_lock(const DiscoveryKey& key);
// Whole milliseconds since the entry was stored, or "unknown".
std::string discovery_cache_age_ms(const DiscoveryKey& key, core::Clock::MonoTime now);

// Empties the whole cache (a deleted session must not come back from it).
void clear_chat_v3_cache();

// {"cache_age_ms", "cache_expires_in_ms", "cache_ttl_ms", "last_outcome",
//  "records", "scan_timeout_ms", "stale"}; changes nothing.
nlohmann::ordered_json chat_v3_scan_state(std::string_view home, const std::optional<std::string>& agent_id,
                                          core::Clock::MonoTime now);

// The two workers the engine runs on the blocking pool; tests put their own.
struct DiscoveryWorkers {
  std::function<DiscoveryScanResult(const std::optional<std::string>&)> native_scan = run_native_session_scan;
  std::function<std::set<std::string>(const std::vector<AutomationCandidate>&)> automation_scan =
      scan_automation_sessions;
};

// Under the store's read lock: (profile, platform id) of every stored
// session that is not yet automation and is bound to a platform session.
std::vector<AutomationCandidate> collect_automation_candidates(const store::AppStore& store);

// The whole request: cache or scan, automation scan, self-heal (saved; a
// failed save is a 500 with its text), merge, order and limit.
boost::asio::awaitable<ApiResult<std::vector<records::Session>>> discover_chat_sessions(
    const SessionsContext& ctx, std::optional<std::uint64_t> limit, std::optional<std::string> agent_id,
    bool include_archived, DiscoveryWorkers workers = {});

// Tests only.
std::size_t discovery_cache_size();
std::size_t discovery_refresh_lock_count();
std::size_t discovery_free_worker_slots();
void reset_discovery_state();

}  // namespace ombrel::sessions
