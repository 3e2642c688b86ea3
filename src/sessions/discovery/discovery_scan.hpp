#pragma once

// The chat-v3 discovery's database side: the probe through which its workers
// open a profile's state.db, the automation scan over stored sessions bound to
// platform sessions, and the native session scan (Telegram chats, then
// sessions left by this service's chat runs). Everything here blocks and runs
// on one blocking-pool thread from start to end.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/time/clock.hpp"
#include "core/service_context.hpp"
#include "core/sqlite.hpp"
#include "sessions/discovery/discovery_outcome.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/native/native_classify.hpp"
#include "tovrin/native/native_records.hpp"
#include "tovrin/native/native_state_db.hpp"

namespace ombrel::sessions {

inline constexpr std::size_t kAutomationLookupChunk = 500;
inline constexpr std::size_t kDiscoveryRowLimit = 2000;
// Profile databases one half of the native scan reads at once (the calling
// thread and helpers on the blocking pool), each on its own read-only
// connection: the engine's bound on its workers, kept per scan, so a scan
// of many profiles neither runs them one after the other nor takes a
// thread per profile.
inline constexpr std::size_t kParallelStateDbScans = 4;

// What one scan did: statements started on the connections it probed, and
// databases that could not be opened or probed. Each scan has its own.
struct ScanCounters {
  std::uint64_t statements = 0;
  std::uint64_t failures = 0;
};

// Failure class of a schema probe from the database's error text.
std::string_view state_db_health_class(std::string_view error_text);

// Opens read-only without busy waiting and reads the schema version; nothing
// after counting (in `counters`), recording (in `outcome`) and writing the
// failure (into `held_lines` when given, for the caller to write in its own
// order, else on `diag`). The returned connection counts the statements it starts in
// `counters` (either may be null; `counters` outlives the connection).
std::optional<core::SqliteDb> probe_state_db(std::string_view path, const core::DiagOutput& diag,
                                             DiscoveryOutcome* outcome = nullptr,
                                             ScanCounters* counters = nullptr,
                                             std::vector<std::string>* held_lines = nullptr);

struct AutomationCandidate {
  std::string profile;     // profile_name_for_agent of the stored session
  std::string session_id;  // its tovrin_session_id, untrimmed
  friend bool operator==(const AutomationCandidate&, const AutomationCandidate&) = default;
};

// The trimmed profile and platform id joined by ":".
std::string session_key(std::string_view profile, std::string_view session_id);

// The keys of the candidates that are automation, by their id or by their
// row's source. Never fails; unreadable profiles leave candidates out (a
// line on `diag` says why).
std::set<std::string> scan_automation_sessions(const tovrin::Layout& layout,
                                               const std::vector<AutomationCandidate>& candidates,
                                               const core::DiagOutput& diag, DiscoveryOutcome* outcome = nullptr);

// The sessions rows of one source, newest first, at most 2000 (active ones
// only when the table says). An error only when the columns cannot be probed
// or the statement prepared or bound.
core::SqliteResult<std::vector<tovrin::StateDbRow>> query_sessions_by_source(core::SqliteDb& db, std::string_view source);

// The databases of every profile under `layout`'s home; default-profile
// telegram sessions are routed through `routes`. Degraded probes are recorded
// in `outcome`, statements and failures counted in `counters` (each may be
// null). The databases are read on the context's pool and the scan's lines
// go to its diagnostic output; its clock stamps what records no time.
std::vector<tovrin::NativeSessionRecord> scan_telegram_sessions(const tovrin::Layout& layout,
                                                        tovrin::ProfileRoutesCache& routes,
                                                        const std::optional<std::string>& agent_filter,
                                                        const core::ServiceContext& context,
                                                        DiscoveryOutcome* outcome = nullptr,
                                                        ScanCounters* counters = nullptr);
std::vector<tovrin::NativeSessionRecord> scan_ombrel_sessions(const tovrin::Layout& layout,
                                                      tovrin::ProfileRoutesCache& routes,
                                                      const std::optional<std::string>& agent_filter,
                                                      const core::ServiceContext& context,
                                                      DiscoveryOutcome* outcome = nullptr,
                                                      ScanCounters* counters = nullptr);

struct DiscoveryScanResult {
  std::vector<tovrin::NativeSessionRecord> records;  // Telegram first, then the service's own
  std::chrono::steady_clock::duration telegram_duration{};
  std::chrono::steady_clock::duration ombrel_duration{};
  std::uint64_t statements = 0;
  std::uint64_t failures = 0;
};

// The native session scan worker: both halves timed on the context's clock
// and counted together.
DiscoveryScanResult run_native_session_scan(const tovrin::Layout& layout, tovrin::ProfileRoutesCache& routes,
                                            const std::optional<std::string>& agent_filter,
                                            const core::ServiceContext& context, DiscoveryOutcome* outcome = nullptr);

}  // namespace ombrel::sessions
