#pragma once

// The session list (GET /api/sessions, the voice tools): answered from the
// 5-second list cache, or rebuilt after repairing stored records in place,
// ordered with an automation quota, and followed by a throttled background
// refresh of stored native sessions from the platform's state databases.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "records/chat.hpp"
#include "sessions/native_records.hpp"
#include "sessions/session_records.hpp"
#include "store/app_store.hpp"

namespace ombrel::sessions {

inline constexpr std::chrono::seconds kSessionListCacheLifetime{5};
inline constexpr std::chrono::seconds kListingRefreshInterval{60};
inline constexpr std::size_t kMetadataRepairBatch = 32;
inline constexpr std::size_t kMaxRefreshCandidates = 200;

boost::asio::awaitable<ApiResult<std::vector<records::Session>>> list_session_records(
    const SessionsContext& ctx, std::optional<std::string> agent_filter, std::optional<std::uint64_t> limit,
    bool include_archived);

// Pinned first, then newest activity (last_message_at, else updated_at),
// then name, then id.
bool session_list_order(const records::Session& a, const records::Session& b);

// Stable sort by session_list_order, then the limit with its automation
// quota; a limit of 0 keeps one record, as a limit of 1 does.
std::vector<records::Session> order_and_limit_sessions(std::vector<records::Session> sessions,
                                                       std::optional<std::uint64_t> limit);

// Whether a listing with these filters starts from the record.
bool session_passes_filter(const records::Session& session, const std::optional<std::string>& agent_filter,
                           bool include_archived);

// A walk over the session table in its own order, yielding copies of the
// records that pass the filter.
class FilteredSessionWalk {
 public:
  FilteredSessionWalk(const store::AppStore& store, std::optional<std::string> agent_filter, bool include_archived);
  std::optional<records::Session> next_filtered_session();

 private:
  const store::AppStore& store_;
  records::SessionMap::const_iterator it_;
  std::optional<std::string> agent_filter_;
  bool include_archived_;
};

// Under the write lock: placeholder names replaced by titles derived from the
// sessions' first user messages. The number renamed.
std::size_t repair_placeholder_session_names(store::AppStore& store);

struct MetadataRepairCursor {
  std::optional<std::string> cursor;  // the highest id already covered
  bool complete = false;
};

struct MetadataRepairBatch {
  std::size_t scanned = 0;
  std::size_t repaired = 0;
  bool complete = false;
  friend bool operator==(const MetadataRepairBatch&, const MetadataRepairBatch&) = default;
};

// Under the write lock: the next 32 of the service's own sessions (by id)
// get their message summary recomputed.
MetadataRepairBatch repair_session_metadata_batch(store::AppStore& store, MetadataRepairCursor& cursor);

struct RefreshCandidate {
  std::string session_id;
  std::string profile;  // "default" when the record has none
  std::string platform_session_id;
  core::DateTime updated_at;
  bool has_placeholders = false;
};

// Stored native sessions with a platform id, newest updated_at first, at most 200.
std::vector<RefreshCandidate> select_refresh_candidates(const store::AppStore& store);

// Profile and platform id, each trimmed, joined by ":".
std::string refresh_key(const RefreshCandidate& candidate);

// Blocking: the candidates' current records from the state databases, by refresh key.
std::map<std::string, NativeSessionRecord> read_fresh_native_records(const std::vector<RefreshCandidate>& candidates);

// At most one start a minute and one refresh at a time; starts
// run_listing_refresh detached on `executor`.
void spawn_listing_refresh(const boost::asio::any_io_executor& executor, SessionsContext ctx,
                           std::vector<RefreshCandidate> candidates);
boost::asio::awaitable<void> run_listing_refresh(std::string key, std::vector<RefreshCandidate> candidates,
                                                 SessionsContext ctx);
void release_refresh_key(std::string_view key);
// Whether a background listing refresh holds its key now.
bool listing_refresh_in_flight();

// Tests only: forgets the list cache, the refresh throttle and keys, and the
// metadata cursors.
void reset_session_listing_state();

}  // namespace ombrel::sessions
