#include "tovrin/state/state_db_tail.hpp"

#include <sys/stat.h>

#include "core/sqlite.hpp"
#include "core/text/text.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/state/state_db.hpp"

namespace ombrel::tovrin {

namespace {

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = core::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<ObservedRoute> read_route(core::SqliteDb& db, const std::string& session_id) {
  auto stmt = db.prepare(kRouteSql);
  if (!stmt || !stmt->bind_text(1, session_id)) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto model = stmt->column_text_or_null(0);
  auto provider = stmt->column_text_or_null(1);
  if (!model || !provider) return std::nullopt;
  return ObservedRoute{trimmed_or_none(*model), trimmed_or_none(*provider)};
}

}  // namespace

std::optional<std::int64_t> read_state_db_launch_mark(const std::filesystem::path& profile_home) {
  auto db = StateDb::open(Layout::state_db(profile_home.native()), StateDb::Use::kScan);
  if (!db) return std::nullopt;
  auto stmt = db->prepare(kLaunchMarkSql);
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto mark = stmt->column_integer(0);
  if (!mark) return std::nullopt;
  return *mark;
}

std::optional<StateDbTail> read_state_db_tail(const std::filesystem::path& profile_home, const std::string& session_id,
                                              std::int64_t after_id) {
  auto db = StateDb::open(Layout::state_db(profile_home.native()), StateDb::Use::kScan);
  if (!db) return std::nullopt;
  StateDbTail tail;
  tail.route = read_route(*db, session_id);

  auto stmt = db->prepare(kNewRowsSql);
  if (!stmt || !stmt->bind_text(1, session_id) || !stmt->bind_int64(2, after_id) ||
      !stmt->bind_int64(3, kStateDbTailRows))
    return tail;
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    auto id = stmt->column_integer(0);
    if (!id) continue;
    auto role = stmt->column_text_or_null(1);
    if (!role || !*role) continue;
    std::optional<std::string> texts[5];
    bool readable = true;
    for (int i = 0; i < 5 && readable; ++i) {
      auto column = stmt->column_text_or_null(2 + i);
      if (!column) readable = false;
      else texts[i] = std::move(*column);
    }
    if (!readable) continue;
    tail.rows.push_back(StateDbMessageRow{*id, std::move(**role), texts[0].value_or(""), texts[1].value_or(""),
                                          texts[2].value_or(""), texts[3].value_or(""), texts[4].value_or("")});
  }
  return tail;
}

std::optional<std::uint64_t> session_file_modified(const std::filesystem::path& profile_home,
                                                   const std::string& session_id) {
  auto path = profile_home / "sessions" / (session_id + ".json");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

}  // namespace ombrel::tovrin
