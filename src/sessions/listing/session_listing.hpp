#pragma once

// The session list (GET /api/sessions, the voice tools): answered from the
// 5-second list cache, or rebuilt after repairing stored records in place,
// ordered with an automation quota, and followed by a throttled background
// refresh of stored native sessions from the platform's state databases.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/semaphore.hpp"
#include "records/work/chat.hpp"
#include "sessions/session_records.hpp"
#include "store/handle.hpp"
#include "tovrin/native/native_classify.hpp"
#include "tovrin/native/native_records.hpp"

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

// Brings a cached listing made under `key` up to date with the sessions
// `changed` names, as `app` now holds them (a chat turn's messages): each
// listed one is enriched again and the list re-ordered. False when only a
// rebuild can tell the listing (a changed session that may enter it or
// leave it, or one that moved down a limited listing); `listed` is then
// left part-way and is to be dropped. Runs under the store's write lock.
bool follow_listing_changes(const store::AppStore& app, const std::vector<std::string>& changed,
                            const SessionListKey& key, std::vector<records::Session>& listed);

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

// Blocking: the candidates' current records from the state databases, by
// refresh key; default-profile telegram sessions are routed through `routes`.
std::map<std::string, tovrin::NativeSessionRecord> read_fresh_native_records(const std::vector<RefreshCandidate>& candidates,
                                                                     const tovrin::Layout& layout,
                                                                     tovrin::ProfileRoutesCache& routes,
                                                                     const core::Clock& clock);

// Whether a native session's transcript has content, kept per file while its
// device, inode, size and modification time stay (reading one means parsing
// it). Thread-safe; at most 8,192 files, then it starts again.
class NativeContentCache {
 public:
  // A transcript read that meets an oversized file says so on `diag`.
  bool has_content(const records::Session& session, const std::vector<records::Message>* messages,
                   const core::DiagOutput& diag);

 private:
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Entry {
    Stamp stamp;
    bool has_content = true;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// What the listing keeps between requests: one rebuild at a time, the
// metadata repair's cursor over the store, the refresh throttle and the key
// a background refresh holds, and the transcript content answers.
class SessionListingState {
 public:
  core::Semaphore& build_lock() { return build_lock_; }
  // The next metadata repair batch of `store` (under its write lock); a new
  // store starts from the beginning.
  MetadataRepairBatch run_metadata_batch(const store::StoreHandle& handle, store::AppStore& store);
  // Whether a refresh may start at `now` (at most one start a minute); a yes
  // counts as the start.
  bool take_refresh_start(core::Clock::MonoTime now);
  // Takes the refresh key; false when a refresh holds it.
  bool take_refresh_key(std::string key);
  void release_refresh_key(std::string_view key);
  // Whether a background listing refresh holds its key now.
  bool refresh_in_flight() const;
  const std::shared_ptr<NativeContentCache>& content_cache() const { return content_; }

 private:
  core::Semaphore build_lock_{1};
  std::mutex cursor_mutex_;
  std::weak_ptr<store::StoreCell> cursor_owner_;
  MetadataRepairCursor cursor_;
  std::mutex throttle_mutex_;
  std::optional<core::Clock::MonoTime> last_refresh_start_;
  mutable std::mutex inflight_mutex_;
  std::set<std::string, std::less<>> inflight_;
  std::shared_ptr<NativeContentCache> content_ = std::make_shared<NativeContentCache>();
};

// At most one start a minute and one refresh at a time; runs
// run_listing_refresh as the service's background work.
void spawn_listing_refresh(SessionsContext ctx, std::vector<RefreshCandidate> candidates);
boost::asio::awaitable<void> run_listing_refresh(std::string key, std::vector<RefreshCandidate> candidates,
                                                 SessionsContext ctx);

}  // namespace ombrel::sessions
