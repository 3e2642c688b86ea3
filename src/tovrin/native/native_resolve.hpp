#pragma once

// Native session references ("native:<profile>:<session id>") turned into
// messages: the profile's state.db first, its transcript file only when the
// database does not know the session; and the merge of a native session's
// messages with the messages the service stored for it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/time/clock.hpp"
#include "records/work/chat.hpp"
#include "core/service_context.hpp"

namespace ombrel::tovrin {

class ProfileRoutesCache;

struct NativeSessionId {
  std::string_view profile;
  std::string_view session_id;
};

std::optional<NativeSessionId> parse_native_session_id(std::string_view reference);

// "default" -> "kivo"; any other profile is its own agent.
std::string agent_for_profile_name(std::string_view profile);

struct TranscriptDir {
  std::string profile;
  std::string agent_id;
  std::string path;
};
// <root>/sessions first, then every profile's sessions folder in directory
// order. A profiles folder that cannot be read is said on `diag`.
std::vector<TranscriptDir> transcript_candidate_dirs(std::string_view home, const core::DiagOutput& diag);

std::optional<std::string> find_native_transcript_path_in(std::string_view home, std::string_view profile,
                                                          std::string_view session_id, const core::DiagOutput& diag);

// True when a transcript file or a state.db row names the session. A
// reference that is not an interactive session id (a cron session, "/", "..",
// a leading ".") is refused before any file is looked at. Never fails:
// anything unreadable counts as "does not exist".
// Reads the profile's state.db waiting up to 5 s on its lock (Use::kLookup).
bool native_session_exists(std::string_view profile_home, std::string_view reference);

std::optional<std::vector<records::Message>> load_native_transcript_messages(std::string_view path,
                                                                             std::string_view profile,
                                                                             std::string_view session_id,
                                                                             const core::Clock& clock,
                                                                             const core::DiagOutput& diag);

std::optional<std::vector<records::Message>> resolve_native_session_in(std::string_view home,
                                                                       std::string_view reference,
                                                                       ProfileRoutesCache& routes,
                                                                       const core::Clock& clock,
                                                                       const core::DiagOutput& diag);

std::vector<records::Message> merge_native_and_stored_messages(std::vector<records::Message> native,
                                                               const std::vector<records::Message>& stored);

}  // namespace ombrel::tovrin
