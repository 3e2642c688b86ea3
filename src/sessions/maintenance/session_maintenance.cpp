#include "sessions/maintenance/session_maintenance.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/runtime/blocking.hpp"
#include "sessions/listing/session_listing.hpp"
#include "store/app_store.hpp"
#include "tovrin/native/native_resolve.hpp"
#include "tovrin/native/native_state_db.hpp"
#include "tovrin/state/state_db.hpp"


namespace ombrel::sessions {

namespace asio = boost::asio;
using records::Session;

SessionStats count_session_stats(const std::vector<Session>& sessions) {
  SessionStats stats;
  for (const auto& s : sessions) {
    ++stats.total;
    if (s.source == kOmbrelSessionSource) ++stats.ombrel;
    if (s.source == "native-tovrin") ++stats.native;
    if (s.automation || s.automation_origin) ++stats.automation;
    if (s.mixed_automation) ++stats.mixed_automation;
    ++stats.profiles[s.profile ? *s.profile : s.agent_id];
  }
  return stats;
}

namespace {

bool is_native_like(std::string_view key, const Session& s) {
  return s.source == "native-tovrin" || s.native_path || (s.tovrin_session_id && key.starts_with("native:"));
}

bool has_db_suffix(std::string_view path) {
  for (std::string_view suffix : {".db", ".db-wal", ".sqlite", ".sqlite3"}) {
    if (path.ends_with(suffix)) return true;
  }
  return false;
}

// True only when the database opened and answered that it has no such row.
bool database_lacks_session(const std::string& path, std::string_view session_id) {
  auto db = tovrin::StateDb::open(path, tovrin::StateDb::Use::kScan);
  if (!db) return false;
  auto columns = tovrin::probe_table_columns(*db, "sessions");
  if (!columns || !columns->contains("id")) return false;
  auto stmt = db->prepare("SELECT 1 FROM sessions WHERE id = ?1 LIMIT 1");
  if (!stmt) return false;
  const std::string keys[] = {std::string(session_id)};
  if (!tovrin::bind_text_params(*stmt, keys)) return false;
  auto row = stmt->step();
  return row && !*row;
}

}  // namespace

bool is_stale_native_entry(std::string_view home, std::string_view key, const Session& session,
                           const core::DiagOutput& diag) {
  if (!is_native_like(key, session)) return false;
  struct stat st{};
  const bool path_missing = session.native_path && ::stat(session.native_path->c_str(), &st) != 0;
  if (!key.starts_with("native:")) return path_missing;
  auto parsed = tovrin::parse_native_session_id(key);
  if (!parsed || path_missing) return true;
  if (session.native_path && has_db_suffix(*session.native_path)) {
    return database_lacks_session(*session.native_path, parsed->session_id);
  }
  return !tovrin::find_native_transcript_path_in(home, parsed->profile, parsed->session_id, diag);
}

std::size_t remove_stale_native_entries(
    store::AppStore& store, std::string_view home, const core::DiagOutput& diag,
    const std::map<std::string, std::pair<std::optional<std::string>, bool>>& verdicts) {
  std::vector<std::string> stale;
  for (const auto& [key, session] : store.sessions) {
    auto known = verdicts.find(key);
    const bool verdict = known != verdicts.end() && known->second.first == session.native_path
                             ? known->second.second && is_native_like(key, session)
                             : is_stale_native_entry(home, key, session, diag);
    if (verdict) stale.push_back(key);
  }
  for (const auto& key : stale) {
    store.sessions.erase(key);
    store.messages.erase(key);
  }
  return stale.size();
}

asio::awaitable<ApiResult<SessionMaintenanceReply>> run_session_maintenance(const SessionsContext& ctx,
                                                                            SessionMaintenanceAction action) {
  // The platform's files are tested first, without the lock; a record whose
  // native_path has changed by the time the write lock is held is tested
  // again under it.
  std::vector<std::pair<std::string, Session>> native_like;
  {
    auto locked = co_await ctx.store->read();
    for (const auto& [key, session] : locked->sessions) {
      if (is_native_like(key, session)) native_like.emplace_back(key, session);
    }
  }
  const std::string home = ctx.layout->home();
  auto verdicts = co_await core::blocking(ctx.pool(), [native_like = std::move(native_like), home, diag = &ctx.diag()] {
    std::map<std::string, std::pair<std::optional<std::string>, bool>> out;
    for (const auto& [key, session] : native_like) {
      out.emplace(key, std::make_pair(session.native_path, is_stale_native_entry(home, key, session, *diag)));
    }
    return out;
  });

  std::uint64_t seen = 0;
  std::uint64_t names = 0;
  std::uint64_t removed = 0;
  auto committed = co_await ctx.committer.commit(
      [&](store::AppStore& app) {
        seen = app.sessions.size();
        names = repair_placeholder_session_names(app);
        removed = remove_stale_native_entries(app, home, ctx.diag(), verdicts);
      },
      store::Durability::sync);
  if (!committed.saved) co_return std::unexpected(core::Error{committed.saved.error().message});
  co_return records::session_maintenance_reply(action, seen, removed, names);
}

}  // namespace ombrel::sessions
