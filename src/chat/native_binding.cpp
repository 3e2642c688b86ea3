#include "chat/native_binding.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "chat/model_route.hpp"
#include "chat/session_refs.hpp"
#include "core/blocking.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "sessions/native_state_db.hpp"
#include "store/paths.hpp"
#include "tovrin/state_db.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::chat {

namespace {

bool is_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Only letters, digits, "-" and "_", not starting with ".": a reference that
// passes cannot name a path outside the transcript folder.
bool has_row(core::SqliteDb& db, std::string_view sql, std::string_view reference) {
  auto stmt = db.prepare(sql);
  if (!stmt || !stmt->bind_text(1, reference)) return false;
  const auto row = stmt->step();
  return row && *row;
}

}  // namespace

bool native_session_exists(std::string_view profile_home, std::string_view reference) {
  const std::string_view r = core::trim(reference);
  if (!is_chat_session_id(r) || !has_session_file_name_form(r)) return false;
  // A path with a NUL byte would name another file to the system calls.
  if (profile_home.find('\0') != std::string_view::npos) return false;
  const std::filesystem::path sessions_dir = tovrin::Layout::transcripts_dir(profile_home);
  for (const auto& candidate : list_profile_session_files(sessions_dir, r)) {
    if (is_regular_file(candidate.string())) return true;
  }
  const std::string path = tovrin::Layout::state_db(profile_home);
  if (!is_regular_file(path)) return false;
  auto db = tovrin::StateDb::open(path, tovrin::StateDb::Use::kLookup);
  if (!db) return false;
  return has_row(*db, "SELECT 1 FROM sessions WHERE id = ?1 LIMIT 1", r) ||
         has_row(*db, "SELECT 1 FROM messages WHERE session_id = ?1 LIMIT 1", r);
}

std::optional<std::optional<std::string>> recorded_native_session_id(const store::AppStore& store,
                                                                      const std::string& session_id) {
  const auto found = store.sessions.find(session_id);
  if (found == store.sessions.end()) return std::nullopt;
  const auto& recorded = found->second.tovrin_session_id;
  if (!recorded) return std::optional<std::string>();
  const std::string_view id = core::trim(*recorded);
  if (id.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(id));
}

NativeBindingCheck check_session_native_binding(store::AppStore& store, const std::string& session_id,
                                                const std::optional<NativeSessionProbe>& probe) {
  const auto session = store.sessions.find(session_id);
  if (session == store.sessions.end()) return {};
  const auto recorded = recorded_native_session_id(store, session_id);
  NativeBindingCheck out;
  if (!*recorded) {
    out.kind = NativeBindingCheck::Kind::checked;
    return out;
  }
  const std::string& id = **recorded;
  if (!probe || probe->native_session_id != id) {
    out.kind = NativeBindingCheck::Kind::probe_again;
    out.id_to_probe = id;
    return out;
  }
  out.kind = NativeBindingCheck::Kind::checked;
  out.binding.bound = id;
  if (probe->exists) {
    out.binding.resumable = id;
    return out;
  }
  session->second.tovrin_session_id.reset();
  session->second.updated_at = core::DateTime::from_time_point(std::chrono::system_clock::now());
  out.binding.stale = id;
  return out;
}

boost::asio::awaitable<std::optional<SessionNativeBinding>> check_session_native_binding(
    store::StoreHandle store, std::string session_id, std::string profile_home) {
  std::optional<NativeSessionProbe> probe;
  std::optional<std::string> to_probe;
  {
    auto guard = co_await store->read();
    const auto recorded = recorded_native_session_id(*guard, session_id);
    if (!recorded) co_return std::nullopt;
    to_probe = *recorded;
  }
  for (;;) {
    if (to_probe) {
      const std::string id = *to_probe;
      const bool exists = co_await core::blocking([home = profile_home, id] { return native_session_exists(home, id); });
      probe = NativeSessionProbe{id, exists};
    }
    auto guard = co_await store->write();
    auto check = check_session_native_binding(*guard, session_id, probe);
    switch (check.kind) {
      case NativeBindingCheck::Kind::session_not_found:
        co_return std::nullopt;
      case NativeBindingCheck::Kind::checked:
        co_return std::move(check.binding);
      case NativeBindingCheck::Kind::probe_again:
        to_probe = std::move(check.id_to_probe);
        break;
    }
  }
}

}  // namespace ombrel::chat
