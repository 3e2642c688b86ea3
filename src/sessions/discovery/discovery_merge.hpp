#pragma once

// Matching the store's sessions with the native records the discovery scan
// found: the self-heal steps (mirror repair, reseed, automation flags), the
// merged answer list and its labels. Every rule works on one session key per
// platform session (discovery_scan.hpp's session_key), so a chat session of
// this service, found again in the platform's database, is shown once.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/work/chat.hpp"
#include "store/handle.hpp"
#include "tovrin/native/native_records.hpp"

namespace ombrel::sessions {

class SessionListCache;

// The store session's key: profile_name_for_agent and tovrin_session_id.
std::optional<std::string> stored_session_key(const records::Session& session);
// A native record's key in the reseed and the merge: its profile field, else
// "default", and its tovrin_session_id.
std::optional<std::string> native_record_key(const records::Session& session);

// The entry under `map_key` is the chat session that owns platform session
// `session_id` of `profile`.
bool is_canonical_chat_session(std::string_view profile, std::string_view session_id, std::string_view map_key,
                               const records::Session& session);

// The (profile, platform id) pairs that a chat session of this service
// claims; built once per pass so the label of every record is one lookup.
class ClaimedNativeSessions {
 public:
  explicit ClaimedNativeSessions(const records::SessionMap& sessions);
  bool claims(const std::string& profile, const std::string& session_id) const;

 private:
  std::set<std::pair<std::string, std::string>, std::less<>> pairs_;
};

// The source a native record is shown and stored with: "ombrel" when a chat
// session claims it (or it has no platform id), "native-tovrin" for an
// unclaimed record of this service's own source, else the platform's source.
std::optional<std::string> native_source_label(const ClaimedNativeSessions& claimed,
                                               const tovrin::NativeSessionRecord& record);
std::optional<std::string> native_source_label(const records::SessionMap& sessions,
                                               const tovrin::NativeSessionRecord& record);

// The three self-heal steps, in this order, under the store's write lock;
// each returns how many sessions it changed. A chat session whose message
// summary the repair rewrites empties `list_cache` (when given) at once.
std::size_t repair_native_session_records(store::AppStore& store, const std::vector<tovrin::NativeSessionRecord>& records,
                                          SessionListCache* list_cache = nullptr);
std::size_t reseed_native_sessions(store::AppStore& store, const std::vector<tovrin::NativeSessionRecord>& records);
std::size_t repair_automation_flags(store::AppStore& store, const std::set<std::string>& automation_keys);

// Under the store's read lock: the filtered store sessions, then the native
// records no listed session represents, relabelled; not yet ordered.
std::vector<records::Session> merge_discovered_sessions(const store::AppStore& store,
                                                        const std::vector<tovrin::NativeSessionRecord>& records,
                                                        const std::optional<std::string>& agent_filter,
                                                        bool include_archived);

}  // namespace ombrel::sessions
