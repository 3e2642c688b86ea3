#pragma once

// The chat `Session` (with its messages) of one native session recorded in a
// profile's state.db, under the reference "native:<profile>:<session id>".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time/clock.hpp"
#include "records/work/chat.hpp"
#include "tovrin/native/native_messages.hpp"
#include "tovrin/native/native_state_db.hpp"

namespace ombrel::tovrin {

class ProfileRoutesCache;

inline constexpr std::string_view kNativeSessionSource = "native-tovrin";

struct NativeSessionRecord {
  records::Session session;
  std::vector<records::Message> messages;
  // The session row's source column, trimmed.
  std::optional<std::string> native_source;
};

std::string native_session_ref(std::string_view profile, std::string_view session_id);

// The native metadata document of a session row: title, source, model,
// billing_provider and metadata, each only when the row yields one.
NativeDoc native_metadata_from_row(const StateDbRow& row);
// One message row as a transcript message object.
NativeDoc native_message_object(const StateDbRow& row);

// Opens, reads and closes the database. Nothing when the id is unsafe, the
// database or row cannot be read, or the session has no visible message.
// A default-profile telegram session is routed through `routes`.
std::optional<NativeSessionRecord> build_native_session_record(std::string_view profile, std::string_view agent_id,
                                                               std::string_view state_db_path,
                                                               std::string_view session_id,
                                                               ProfileRoutesCache& routes, const core::Clock& clock);

}  // namespace ombrel::tovrin
