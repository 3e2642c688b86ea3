#include "sessions/listing/session_listing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "core/runtime/background.hpp"
#include "core/runtime/blocking.hpp"
#include "core/diag.hpp"
#include "core/async/semaphore.hpp"
#include "core/stable_sort.hpp"
#include "core/text/text.hpp"
#include "sessions/service.hpp"
#include "sessions/listing/session_metadata.hpp"
#include "sessions/maintenance/session_naming.hpp"
#include "store/app_store.hpp"
#include "tovrin/native/native_messages.hpp"
#include "tovrin/native/native_previews.hpp"
#include "tovrin/native/native_state_db.hpp"
#include "tovrin/native/native_summaries.hpp"
#include "tovrin/state/state_db.hpp"
#include "sessions/route_errors.hpp"

namespace ombrel::sessions {

namespace asio = boost::asio;
using records::Message;
using records::Session;

namespace {

bool is_native_session(const Session& s) { return s.source == tovrin::kNativeSessionSource || s.id.starts_with("native:"); }

bool is_automation(const Session& s) { return s.automation || s.automation_origin; }

const core::DateTime& activity_time(const Session& s) { return s.last_message_at ? *s.last_message_at : s.updated_at; }

constexpr std::string_view kGlobalRefreshKey = "global";
constexpr std::size_t kContentCacheMax = 8192;

bool has_db_suffix(std::string_view path) {
  for (std::string_view suffix : {".db", ".db-wal", ".sqlite", ".sqlite3"}) {
    if (path.ends_with(suffix)) return true;
  }
  return false;
}

// One listed record and what its visibility test needs after the lock.
struct ListedCopy {
  Session session;
  std::optional<std::vector<Message>> messages;
};

ListedCopy enrich(const store::AppStore& store, const Session& stored) {
  ListedCopy out{stored, std::nullopt};
  Session& copy = out.session;
  auto found = store.messages.find(stored.id);
  const std::vector<Message>* messages = found == store.messages.end() ? nullptr : &found->second.items();
  if (!copy.native_path && is_native_session(copy) && messages) out.messages = *messages;
  if (messages) {
    if (const Message* latest = latest_stored_message(*messages)) {
      if (!copy.last_message_at || *copy.last_message_at < latest->created_at) {
        copy.last_message_at = latest->created_at;
        copy.last_message_role = std::string(tovrin::role_name(latest->role));
      }
      copy.last_message_preview = tovrin::build_native_session_preview(*latest);
    }
  }
  static const std::vector<Message> kNone;
  tovrin::refresh_session_models(copy, messages ? *messages : kNone);
  return out;
}

// Gives the in-flight key back however the refresh ends, dropped included.
struct RefreshKeyRelease {
  std::shared_ptr<SessionListingState> listing;
  std::string key;
  bool armed = true;
  ~RefreshKeyRelease() {
    if (armed) listing->release_refresh_key(key);
  }
};

}  // namespace

bool NativeContentCache::has_content(const Session& session, const std::vector<Message>* messages,
                                     const core::DiagOutput& diag) {
  if (!session.native_path || has_db_suffix(*session.native_path)) {
    return tovrin::native_session_has_content(session, diag, messages);
  }
  const std::string& path = *session.native_path;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return tovrin::native_session_has_content(session, diag, messages);
  }
  const Stamp stamp{st.st_dev, st.st_ino, st.st_size,
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  {
    std::lock_guard guard(mutex_);
    if (auto it = entries_.find(path); it != entries_.end() && it->second.stamp == stamp) {
      return it->second.has_content;
    }
  }
  const bool result = tovrin::native_session_has_content(session, diag, messages);
  std::lock_guard guard(mutex_);
  if (entries_.size() >= kContentCacheMax) entries_.clear();
  entries_[path] = Entry{stamp, result};
  return result;
}

MetadataRepairBatch SessionListingState::run_metadata_batch(const store::StoreHandle& handle, store::AppStore& store) {
  std::lock_guard guard(cursor_mutex_);
  if (cursor_owner_.expired() || cursor_owner_.lock() != handle) {
    cursor_owner_ = handle;
    cursor_ = MetadataRepairCursor{};
  }
  return repair_session_metadata_batch(store, cursor_);
}

bool SessionListingState::take_refresh_start(core::Clock::MonoTime now) {
  std::lock_guard guard(throttle_mutex_);
  if (last_refresh_start_ && now - *last_refresh_start_ < kListingRefreshInterval) return false;
  last_refresh_start_ = now;
  return true;
}

bool SessionListingState::take_refresh_key(std::string key) {
  std::lock_guard guard(inflight_mutex_);
  return inflight_.insert(std::move(key)).second;
}

void SessionListingState::release_refresh_key(std::string_view key) {
  std::lock_guard guard(inflight_mutex_);
  if (auto it = inflight_.find(key); it != inflight_.end()) inflight_.erase(it);
}

bool SessionListingState::refresh_in_flight() const {
  std::lock_guard guard(inflight_mutex_);
  return inflight_.contains(kGlobalRefreshKey);
}

bool session_list_order(const Session& a, const Session& b) {
  if (a.pinned != b.pinned) return a.pinned;
  const auto& ta = activity_time(a);
  const auto& tb = activity_time(b);
  if (ta != tb) return ta > tb;
  if (a.name != b.name) return a.name < b.name;
  return a.id < b.id;
}

std::vector<Session> order_and_limit_sessions(std::vector<Session> sessions, std::optional<std::uint64_t> limit) {
  if (sessions.size() >= 2) core::stable_sort(sessions.begin(), sessions.end(), &session_list_order);
  if (!limit) return sessions;
  const std::uint64_t n = *limit;
  const bool all_automation = std::all_of(sessions.begin(), sessions.end(), &is_automation);
  std::uint64_t quota = n;
  if (!all_automation) quota = std::min<std::uint64_t>(n == 0 ? 0 : n - 1, std::max<std::uint64_t>(n / 2, 1));
  std::vector<Session> out;
  std::uint64_t automation_kept = 0;
  for (auto& s : sessions) {
    const bool counted = is_automation(s) && !s.pinned;
    if (counted) {
      if (automation_kept >= quota) continue;
      ++automation_kept;
    }
    out.push_back(std::move(s));
    if (out.size() >= n) break;
  }
  return out;
}

bool follow_listing_changes(const store::AppStore& app, const std::vector<std::string>& changed,
                            const SessionListKey& key, std::vector<Session>& listed) {
  for (const std::string& id : changed) {
    auto stored = app.sessions.find(id);
    const bool passes = stored != app.sessions.end() && session_passes_filter(stored->second, key.agent_id,
                                                                              key.include_archived);
    auto at = std::find_if(listed.begin(), listed.end(), [&](const Session& s) { return s.id == id; });
    if (at == listed.end()) {
      // Left out before: by its filters it may come in now (its first
      // message, or room under the limit), which only a rebuild can tell.
      if (passes) return false;
      continue;
    }
    if (!passes) return false;
    Session fresh = enrich(app, stored->second).session;
    // A listed session without messages may be hidden now; one that moved
    // down a limited listing may let another in.
    if (fresh.message_count == 0) return false;
    if (key.limit && session_list_order(*at, fresh)) return false;
    *at = std::move(fresh);
  }
  core::stable_sort(listed.begin(), listed.end(), &session_list_order);
  return true;
}

bool session_passes_filter(const Session& session, const std::optional<std::string>& agent_filter,
                           bool include_archived) {
  if (agent_filter && session.agent_id != *agent_filter) return false;
  return include_archived || !session.archived;
}

FilteredSessionWalk::FilteredSessionWalk(const store::AppStore& store, std::optional<std::string> agent_filter,
                                         bool include_archived)
    : store_(store), it_(store.sessions.begin()), agent_filter_(std::move(agent_filter)),
      include_archived_(include_archived) {}

std::optional<Session> FilteredSessionWalk::next_filtered_session() {
  for (; it_ != store_.sessions.end(); ++it_) {
    if (session_passes_filter(it_->second, agent_filter_, include_archived_)) return (it_++)->second;
  }
  return std::nullopt;
}

std::size_t repair_placeholder_session_names(store::AppStore& store) {
  std::size_t named = 0;
  for (const auto& [id, text] : placeholder_title_candidates(store)) {
    if (apply_derived_title_if_placeholder(store, id, text)) ++named;
  }
  return named;
}

MetadataRepairBatch repair_session_metadata_batch(store::AppStore& store, MetadataRepairCursor& cursor) {
  if (cursor.complete) return {0, 0, true};
  std::vector<std::string> ids;
  for (const auto& [id, s] : store.sessions) {
    if (s.source == kOmbrelSessionSource && (!cursor.cursor || id > *cursor.cursor)) ids.push_back(id);
  }
  if (ids.empty()) {
    cursor.complete = true;
    return {0, 0, true};
  }
  std::sort(ids.begin(), ids.end());
  const std::size_t taken = std::min(ids.size(), kMetadataRepairBatch);
  std::size_t repaired = 0;
  for (std::size_t i = 0; i < taken; ++i) {
    if (sync_session_message_metadata(store, ids[i])) ++repaired;
  }
  cursor.cursor = ids[taken - 1];
  cursor.complete = ids.size() <= kMetadataRepairBatch;
  return {taken, repaired, cursor.complete};
}

namespace {

bool has_placeholder_messages(const store::AppStore& store, const std::string& session_id) {
  auto found = store.messages.find(session_id);
  if (found == store.messages.end()) return false;
  return std::any_of(found->second.begin(), found->second.end(),
                     [](const Message& m) { return m.id.find("native:unknown:") != std::string::npos; });
}

}  // namespace

std::vector<RefreshCandidate> select_refresh_candidates(const store::AppStore& store) {
  std::vector<RefreshCandidate> out;
  for (const auto& [id, s] : store.sessions) {
    if (!(is_native_session(s) || s.native_path) || !s.tovrin_session_id) continue;
    out.push_back(RefreshCandidate{id, s.profile.value_or("default"), *s.tovrin_session_id, s.updated_at,
                                   has_placeholder_messages(store, id)});
  }
  core::stable_sort(out.begin(), out.end(), [](const RefreshCandidate& a, const RefreshCandidate& b) { return a.updated_at > b.updated_at; });
  if (out.size() > kMaxRefreshCandidates) out.resize(kMaxRefreshCandidates);
  return out;
}

std::string refresh_key(const RefreshCandidate& candidate) {
  return fmt::format("{}:{}", core::trim(candidate.profile), core::trim(candidate.platform_session_id));
}

std::map<std::string, tovrin::NativeSessionRecord> read_fresh_native_records(const std::vector<RefreshCandidate>& candidates,
                                                                     const tovrin::Layout& layout,
                                                                     tovrin::ProfileRoutesCache& routes,
                                                                     const core::Clock& clock) {
  std::map<std::string, tovrin::NativeSessionRecord> out;
  std::map<std::string, std::vector<const RefreshCandidate*>> by_profile;
  for (const auto& c : candidates) by_profile[c.profile].push_back(&c);
  for (const auto& location : tovrin::list_state_db_paths_in(layout.home(), std::nullopt)) {
    auto group = by_profile.find(location.profile);
    if (group == by_profile.end()) continue;
    auto db = tovrin::StateDb::open(location.path, tovrin::StateDb::Use::kScan);
    if (!db) continue;
    std::vector<const RefreshCandidate*> plain;
    std::vector<const RefreshCandidate*> with_placeholders;
    for (const auto* c : group->second) (c->has_placeholders ? with_placeholders : plain).push_back(c);

    std::vector<std::pair<const RefreshCandidate*, tovrin::StateDbRow>> found;
    std::vector<tovrin::StateDbRow> rows;
    for (const auto* c : plain) {
      auto row = tovrin::query_state_db_rows(*db, "sessions", c->platform_session_id, true);
      if (!row || row->empty()) continue;
      rows.push_back(row->front());
      found.emplace_back(c, std::move(row->front()));
    }
    if (!found.empty()) {
      auto counts = tovrin::count_native_messages(*db, rows);
      for (const auto& [c, row] : found) {
        const tovrin::NativeMessageStats* stats = nullptr;
        if (auto id = tovrin::first_present_text(row, {"id", "session_id"})) {
          if (auto it = counts.find(*id); it != counts.end()) stats = &it->second;
        }
        if (auto record = tovrin::build_native_session_summary(location.profile, location.agent_id, location.path, *db, row,
                                                       routes, clock, stats)) {
          out.insert_or_assign(refresh_key(*c), std::move(*record));
        }
      }
    }
    for (const auto* c : with_placeholders) {
      if (auto record = tovrin::build_native_session_record(location.profile, location.agent_id, location.path,
                                                    c->platform_session_id, routes, clock)) {
        out.insert_or_assign(refresh_key(*c), std::move(*record));
      }
    }
    // The same profile is read from its first database only.
    by_profile.erase(group);
  }
  return out;
}

void spawn_listing_refresh(SessionsContext ctx, std::vector<RefreshCandidate> candidates) {
  SessionsService& service = ctx.sessions();
  if (!service.listing().take_refresh_start(ctx.clock->mono_now())) return;
  if (!service.listing().take_refresh_key(std::string(kGlobalRefreshKey))) return;
  // The key is owned from here on: by the task, or given back if it cannot start.
  auto release = std::make_shared<RefreshKeyRelease>();
  release->listing = service.listing_ptr();
  release->key = std::string(kGlobalRefreshKey);
  service.spawn("sessions", [release, ctx = std::move(ctx), candidates = std::move(candidates)]() mutable
                -> asio::awaitable<void> {
    // From here run_listing_refresh gives the key back.
    auto started = std::move(release);
    started->armed = false;
    co_await run_listing_refresh(started->key, std::move(candidates), std::move(ctx));
  });
}

asio::awaitable<void> run_listing_refresh(std::string key, std::vector<RefreshCandidate> candidates,
                                          SessionsContext ctx) {
  SessionsService& service = ctx.sessions();
  RefreshKeyRelease release{service.listing_ptr(), std::move(key), true};
  std::map<std::string, tovrin::NativeSessionRecord> fresh;
  try {
    fresh = co_await core::blocking(
        ctx.pool(), [copy = candidates, layout = service.config().layout, routes = service.profile_routes(), clock = &service.clock()] {
          return read_fresh_native_records(copy, *layout, *routes, *clock);
        });
  } catch (const std::exception& e) {
    ctx.diag().line(fmt::format("[sessions] background listing refresh join failed: {}", e.what()));
    co_return;
  }
  auto committed = co_await ctx.committer.commit(
      [&](store::AppStore& app) {
        std::size_t applied = 0;
        for (const auto& c : candidates) {
          auto stored = app.sessions.find(c.session_id);
          if (stored == app.sessions.end()) continue;
          auto record = fresh.find(refresh_key(c));
          if (record == fresh.end()) continue;
          const bool placeholders = has_placeholder_messages(app, c.session_id);
          const Session& f = record->second.session;
          if (!placeholders && !(stored->second.message_count < f.message_count)) continue;
          Session& s = stored->second;
          s.message_count = f.message_count;
          s.updated_at = f.updated_at;
          s.name = f.name;
          s.created_at = f.created_at;
          s.last_message_at = f.last_message_at;
          s.last_message_role = f.last_message_role;
          if (f.source == "telegram" || record->second.native_source == "telegram") s.agent_id = f.agent_id;
          if (placeholders && !record->second.messages.empty()) {
            std::vector<Message> messages = std::move(record->second.messages);
            for (auto& m : messages) m.session_id = c.session_id;
            app.messages.insert_or_assign(c.session_id, std::move(messages));
          }
          ++applied;
        }
        if (applied > 0) {
          ctx.diag().line(fmt::format("[INFO] refreshed {} native session record(s) from state.db", applied));
        }
        return store::Mutated<>{{}, applied > 0};
      },
      store::Durability::sync);
  if (!committed.saved) {
    ctx.diag().line(fmt::format("[sessions] background listing heal failed: {}",
                                kSessionErrors.debug_text(core::Error{committed.saved.error().message})));
  }
  service.invalidate_session_list_cache();
}

namespace {

// The rebuild, in a coroutine of its own so that a cache hit stays small.
asio::awaitable<ApiResult<std::vector<Session>>> rebuild_session_list(const SessionsContext& ctx, SessionListKey key) {
  const std::optional<std::string>& agent_filter = key.agent_id;
  const std::optional<std::uint64_t> limit = key.limit;
  const bool include_archived = key.include_archived;
  SessionsService& service = ctx.sessions();
  core::SemaphorePermit building = co_await service.listing().build_lock().acquire();
  if (auto hit = service.list_cache().lookup(key, ctx.clock->mono_now())) co_return std::move(*hit);

  std::vector<RefreshCandidate> candidates;
  {
    auto committed = co_await ctx.committer.commit(
        [&](store::AppStore& app) {
          const std::size_t names = repair_placeholder_session_names(app);
          const MetadataRepairBatch batch = service.listing().run_metadata_batch(ctx.store, app);
          if (batch.repaired > 0) service.invalidate_session_list_cache();
          if (names > 0) ctx.diag().line(fmt::format("[INFO] repaired {} default Ombrel session name(s)", names));
          if (batch.repaired > 0) {
            ctx.diag().line(
                fmt::format("[INFO] repaired {} Ombrel session message metadata record(s) (scanned {}, complete: {})",
                            batch.repaired, batch.scanned, batch.complete));
          }
          candidates = select_refresh_candidates(app);
          return store::Mutated<>{{}, names > 0 || batch.repaired > 0};
        },
        store::Durability::sync);
    if (!committed.saved) co_return std::unexpected(core::Error{committed.saved.error().message});
  }

  const std::uint64_t read_after = service.list_cache().generation();
  std::vector<ListedCopy> copies;
  {
    auto locked = co_await ctx.store->read();
    FilteredSessionWalk walk(*locked, agent_filter, include_archived);
    while (auto s = walk.next_filtered_session()) copies.push_back(enrich(*locked, *s));
  }
  // Transcript files are read here, after the lock.
  std::vector<Session> list =
      co_await core::blocking(ctx.pool(), [copies = std::move(copies), content = service.listing().content_cache(),
                                           diag = &ctx.diag()]() mutable {
        std::vector<Session> visible;
        visible.reserve(copies.size());
        for (auto& c : copies) {
          if (content->has_content(c.session, c.messages ? &*c.messages : nullptr, *diag)) {
            visible.push_back(std::move(c.session));
          }
        }
        return visible;
      });
  list = order_and_limit_sessions(std::move(list), limit);
  service.list_cache().store(std::move(key), list, ctx.clock->mono_now() + kSessionListCacheLifetime, read_after);
  spawn_listing_refresh(ctx, std::move(candidates));
  co_return list;
}

}  // namespace

asio::awaitable<ApiResult<std::vector<Session>>> list_session_records(const SessionsContext& ctx,
                                                                      std::optional<std::string> agent_filter,
                                                                      std::optional<std::uint64_t> limit,
                                                                      bool include_archived) {
  SessionListKey key{std::move(agent_filter), limit, include_archived};
  if (auto hit = ctx.sessions().list_cache().lookup(key, ctx.clock->mono_now())) co_return std::move(*hit);
  co_return co_await rebuild_session_list(ctx, std::move(key));
}

}  // namespace ombrel::sessions
