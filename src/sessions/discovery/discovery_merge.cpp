#include "sessions/discovery/discovery_merge.hpp"

#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/crypto/crypto.hpp"
#include "runs/run_records.hpp"
#include "sessions/discovery/discovery_scan.hpp"
#include "sessions/session_identity.hpp"
#include "sessions/listing/session_listing.hpp"
#include "sessions/listing/session_metadata.hpp"
#include "sessions/session_records.hpp"
#include "store/app_store.hpp"

namespace ombrel::sessions {

namespace {

bool any_automation_flag(const records::Session& s) {
  return s.automation || s.automation_origin || s.mixed_automation;
}

bool claims_platform_session(const records::Session& s) {
  return core::is_uuid_text(s.id) && s.source == kOmbrelSessionSource && !any_automation_flag(s);
}

constexpr std::string_view kNativePrefix = "native:";

}  // namespace

std::optional<std::string> stored_session_key(const records::Session& session) {
  if (!session.tovrin_session_id) return std::nullopt;
  return session_key(runs::profile_name_for_agent(session), *session.tovrin_session_id);
}

std::optional<std::string> native_record_key(const records::Session& session) {
  if (!session.tovrin_session_id) return std::nullopt;
  return session_key(session.profile.value_or("default"), *session.tovrin_session_id);
}

bool is_canonical_chat_session(std::string_view profile, std::string_view session_id, std::string_view map_key,
                               const records::Session& session) {
  return session.id == map_key && claims_platform_session(session) && session.tovrin_session_id &&
         *session.tovrin_session_id == session_id && runs::profile_name_for_agent(session) == profile;
}

ClaimedNativeSessions::ClaimedNativeSessions(const records::SessionMap& sessions) {
  for (const auto& [key, s] : sessions) {
    if (s.tovrin_session_id && claims_platform_session(s)) {
      pairs_.emplace(runs::profile_name_for_agent(s), *s.tovrin_session_id);
    }
  }
}

bool ClaimedNativeSessions::claims(const std::string& profile, const std::string& session_id) const {
  return pairs_.contains(std::pair<std::string, std::string>(profile, session_id));
}

std::optional<std::string> native_source_label(const ClaimedNativeSessions& claimed,
                                               const tovrin::NativeSessionRecord& record) {
  if (!record.native_source) return std::nullopt;
  const records::Session& s = record.session;
  if (*record.native_source == kOmbrelSessionSource && s.id.size() > kNativePrefix.size() &&
      s.id.starts_with(kNativePrefix) && !any_automation_flag(s)) {
    if (!s.tovrin_session_id) return std::string(kOmbrelSessionSource);
    if (claimed.claims(runs::profile_name_for_agent(s), *s.tovrin_session_id)) {
      return std::string(kOmbrelSessionSource);
    }
    return std::string(tovrin::kNativeSessionSource);
  }
  return record.native_source;
}

std::optional<std::string> native_source_label(const records::SessionMap& sessions,
                                               const tovrin::NativeSessionRecord& record) {
  return native_source_label(ClaimedNativeSessions(sessions), record);
}

std::size_t repair_native_session_records(store::AppStore& store, const std::vector<tovrin::NativeSessionRecord>& records,
                                          SessionListCache* list_cache) {
  const SessionSummaryRefresh refresh = [list_cache](store::AppStore& app, const std::string& id) {
    if (sync_session_message_metadata(app, id) && list_cache) list_cache->invalidate();
  };
  // The earliest canonical chat session of every (profile, platform id),
  // found in one pass over the store.
  std::map<std::pair<std::string, std::string>, std::string, std::less<>> canonical;
  for (const auto& [key, s] : store.sessions) {
    if (!s.tovrin_session_id || !claims_platform_session(s) || s.id != key) continue;
    auto pair = std::make_pair(runs::profile_name_for_agent(s), *s.tovrin_session_id);
    auto [it, inserted] = canonical.try_emplace(std::move(pair), key);
    if (inserted) continue;
    const records::Session& held = store.sessions.at(it->second);
    if (s.created_at < held.created_at || (s.created_at == held.created_at && s.id < held.id)) it->second = key;
  }

  std::size_t repaired = 0;
  std::unordered_set<std::string> handled;
  for (const tovrin::NativeSessionRecord& record : records) {
    const records::Session& rs = record.session;
    if (record.native_source != kOmbrelSessionSource || any_automation_flag(rs) || !rs.tovrin_session_id) continue;
    const std::string profile = runs::profile_name_for_agent(rs);
    const std::string& platform_id = *rs.tovrin_session_id;
    if (!handled.insert(session_key(profile, platform_id)).second) continue;
    const std::string mirror_id = std::string(kNativePrefix) + profile + ":" + platform_id;
    const auto mirror = store.sessions.find(mirror_id);
    if (mirror == store.sessions.end()) continue;

    if (const auto owner = canonical.find(std::make_pair(profile, platform_id)); owner != canonical.end()) {
      const std::string owner_id = owner->second;
      if (reconcile_session_identity(store, owner_id, platform_id, refresh) && !store.sessions.contains(mirror_id)) {
        ++repaired;
      }
      continue;
    }
    records::Session& m = mirror->second;
    if (m.source == kOmbrelSessionSource && !any_automation_flag(m) && runs::profile_name_for_agent(m) == profile &&
        m.tovrin_session_id == platform_id) {
      m.source = std::string(tovrin::kNativeSessionSource);
      ++repaired;
    }
  }
  return repaired;
}

std::size_t reseed_native_sessions(store::AppStore& store, const std::vector<tovrin::NativeSessionRecord>& records) {
  std::unordered_set<std::string> keys;
  keys.reserve(store.sessions.size() + records.size());
  for (const auto& [id, s] : store.sessions) {
    if (auto key = stored_session_key(s)) keys.insert(std::move(*key));
  }
  const ClaimedNativeSessions claimed(store.sessions);
  std::size_t reseeded = 0;
  for (const tovrin::NativeSessionRecord& record : records) {
    auto key = native_record_key(record.session);
    if (!key || !keys.insert(std::move(*key)).second) continue;
    records::Session copy = record.session;
    copy.source = native_source_label(claimed, record);
    if (record.native_source == "telegram") copy.pinned = true;
    std::string id = copy.id;
    store.sessions.insert_or_assign(std::move(id), std::move(copy));
    ++reseeded;
  }
  return reseeded;
}

std::size_t repair_automation_flags(store::AppStore& store, const std::set<std::string>& automation_keys) {
  if (automation_keys.empty()) return 0;
  std::size_t repaired = 0;
  for (auto& [id, s] : store.sessions) {
    if (s.automation) continue;
    auto key = stored_session_key(s);
    if (!key || !automation_keys.contains(*key)) continue;
    s.automation = true;
    s.automation_origin = true;
    ++repaired;
  }
  return repaired;
}

std::vector<records::Session> merge_discovered_sessions(const store::AppStore& store,
                                                        const std::vector<tovrin::NativeSessionRecord>& records,
                                                        const std::optional<std::string>& agent_filter,
                                                        bool include_archived) {
  std::unordered_set<std::string> archived;
  for (const auto& [id, s] : store.sessions) {
    if (!s.archived) continue;
    if (auto key = stored_session_key(s)) archived.insert(std::move(*key));
  }

  std::vector<records::Session> list;
  FilteredSessionWalk walk(store, agent_filter, include_archived);
  while (auto s = walk.next_filtered_session()) list.push_back(std::move(*s));

  const ClaimedNativeSessions claimed(store.sessions);
  std::unordered_map<std::string, std::string> labels;
  for (const tovrin::NativeSessionRecord& record : records) {
    auto key = native_record_key(record.session);
    if (!key) continue;
    if (auto label = native_source_label(claimed, record)) labels.insert_or_assign(std::move(*key), std::move(*label));
  }

  std::unordered_set<std::string> bound;
  for (records::Session& s : list) {
    auto key = stored_session_key(s);
    if (!key) continue;
    const auto label = labels.find(*key);
    if (label == labels.end()) continue;
    bound.insert(*key);
    if (s.source == tovrin::kNativeSessionSource || s.native_path || s.id.starts_with(kNativePrefix)) {
      s.source = label->second;
      if (label->second == "telegram") s.pinned = true;
    }
  }

  for (const tovrin::NativeSessionRecord& record : records) {
    auto key = native_record_key(record.session);
    if (!key) continue;
    if (!include_archived && archived.contains(*key)) continue;
    if (bound.contains(*key)) continue;
    if (agent_filter && record.session.agent_id != *agent_filter) continue;
    records::Session s = record.session;
    const auto label = labels.find(*key);
    s.source = label != labels.end() ? std::optional<std::string>(label->second) : record.native_source;
    if (s.source == "telegram") s.pinned = true;
    list.push_back(std::move(s));
  }
  return list;
}

}  // namespace ombrel::sessions
