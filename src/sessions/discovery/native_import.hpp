#pragma once

// Bringing one native session ("native:<profile>:<session id>") into the
// store: from the profile's state.db when it knows the session, else from
// the session's transcript file. Reading the platform and writing the store
// are two steps, so the platform is never read under the store lock.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "records/work/chat.hpp"
#include "sessions/session_records.hpp"
#include "store/handle.hpp"
#include "tovrin/native/native_messages.hpp"
#include "tovrin/native/native_records.hpp"

namespace ombrel::sessions {

// What the platform said about one reference, read without any store lock.
struct PreparedNativeImport {
  std::string reference;
  // Set when the reference does not parse or nothing on disk knows it; the
  // import fails with it.
  std::optional<core::Error> failure;
  std::string profile;
  std::string session_id;
  // From state.db.
  std::optional<tovrin::NativeSessionRecord> db_record;
  std::string db_agent_id;
  // From a transcript file (when the database did not know the session).
  std::optional<std::string> transcript_path;
  // The transcript's session and messages, or why it cannot be imported; the
  // store may still answer for the file (see import_native_session).
  std::optional<records::Session> transcript_session;
  std::vector<records::Message> transcript_messages;
  std::optional<core::Error> transcript_failure;
};

// Blocking: state.db, then the transcript file. Writes the transcript's
// "[sessions] " lines on `diag` when a file cannot be read. `clock` stamps
// a session that records no time of its own.
PreparedNativeImport read_native_import(std::string_view reference, const core::DateTime& now,
                                        const tovrin::Layout& layout, tovrin::ProfileRoutesCache& routes,
                                        const core::Clock& clock, const core::DiagOutput& diag);

// Under the store's write lock; never saves. A state.db session replaces its
// stored copy (keeping the operator's name, archive and pin flags and
// overrides); a transcript already imported (same platform id and profile,
// or the same file) is answered from the store; otherwise the transcript is
// stored under a new id.
ApiResult<records::Session> import_native_session(store::AppStore& store, PreparedNativeImport prepared);

}  // namespace ombrel::sessions
