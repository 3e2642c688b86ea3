#pragma once

// Maintenance of the session table as a whole (placeholder names, stale
// stored copies of native sessions) and its statistics.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "json/codec.hpp"
#include "records/work/chat.hpp"
#include "records/auth/exposure.hpp"
#include "sessions/session_records.hpp"
#include "store/handle.hpp"

namespace ombrel::sessions {

using records::SessionMaintenanceAction;
using records::SessionMaintenanceReply;
using records::SessionStats;

SessionStats count_session_stats(const std::vector<records::Session>& sessions);

// Blocking (file status, transcript lookup, state.db). A stored copy of a
// native session whose platform data is gone. A database-backed copy is
// stale only when its database is missing or reads cleanly without the
// session's row; a busy or unreadable database keeps it. Transcripts are
// looked for under `home` (the layout's home); a profiles folder that cannot
// be read is said on `diag`.
bool is_stale_native_entry(std::string_view home, std::string_view key, const records::Session& session,
                           const core::DiagOutput& diag);

// Under the write lock; the number of records removed with their messages.
// `verdicts` holds tests made before the lock, by key and the native_path
// they were made for; any other record is tested here, under `home`.
std::size_t remove_stale_native_entries(
    store::AppStore& store, std::string_view home, const core::DiagOutput& diag,
    const std::map<std::string, std::pair<std::optional<std::string>, bool>>& verdicts = {});

// The whole maintenance pass of both routes: names, stale entries, save.
boost::asio::awaitable<ApiResult<SessionMaintenanceReply>> run_session_maintenance(const SessionsContext& ctx,
                                                                                   SessionMaintenanceAction action);

}  // namespace ombrel::sessions

